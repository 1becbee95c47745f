// SPDX-License-Identifier: Apache-2.0
// Base of the agent's XML readers over tinyxml2: the derived class walks the
// document and sets a current element, GetNodeValue reads its children.
#pragma once

#include <string>

#include <tinyxml2.h>

class CBasedTXmlParser {
 public:
  CBasedTXmlParser() = default;
  virtual ~CBasedTXmlParser() = default;

  bool LoadXml(const char* text);
  bool LoadXmlFromFile(const char* path);

  // Text of child `name` of the current element, cut to `limit` bytes (0 =
  // all; a cut never splits a UTF-8 sequence and is logged at level 4); empty
  // when absent or when there is no current element. Returns the number of characters written.
  int GetNodeValue(const char* name, std::string& out, size_t limit = 0);

 protected:
  tinyxml2::XMLDocument m_doc;
  tinyxml2::XMLElement* m_curElem = nullptr;
};
