/*
 * Wraps a tinyxml2 document: it loads text or a file, reads a child's text of the current element
 * with an optional byte limit, and flattens XML onto one line. Each load clears the current
 * element, so GetNodeValue returns nothing until a derived class sets it again.
 */
#include "BasedTXmlParser.h"

#include <cstring>

#include "TavroUtility.h"

namespace {

// Longest prefix of at most `limit` bytes that does not end inside a UTF-8
// sequence, so a cut value stays valid text.
size_t Utf8Cut(const char* text, size_t len, size_t limit) {
  if (len <= limit) return len;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

bool CBasedTXmlParser::LoadXml(const char* text) {
  m_curElem = nullptr;
  if (text == nullptr) return false;
  return m_doc.Parse(text) == tinyxml2::XML_SUCCESS;
}

bool CBasedTXmlParser::LoadXmlFromFile(const char* path) {
  m_curElem = nullptr;
  if (path == nullptr) return false;
  return m_doc.LoadFile(path) == tinyxml2::XML_SUCCESS;
}

int CBasedTXmlParser::GetNodeValue(const char* name, std::string& out, size_t limit) {
  out.clear();
  if (m_curElem == nullptr || name == nullptr) return 0;
  const tinyxml2::XMLElement* child = m_curElem->FirstChildElement(name);
  const char* text = child ? child->GetText() : nullptr;
  if (text == nullptr) return 0;
  size_t len = strlen(text);
  size_t keep = limit == 0 ? len : Utf8Cut(text, len, limit);
  if (keep < len) tavro::log("VykaUtil", 4, "GetNodeValue: %s cut from %zu to %zu bytes.", name, len, keep);
  out.assign(text, keep);
  return static_cast<int>(keep);
}

std::string utl_XmlFormat(const std::string& xml) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml.c_str(), xml.size()) == tinyxml2::XML_SUCCESS) {
    tinyxml2::XMLPrinter printer(nullptr, true);
    doc.Print(&printer);
    // CStrSize counts the terminating NUL, hence the minus one; compact printing plus blanking
    // line breaks yields one line.
    std::string out(printer.CStr(), static_cast<size_t>(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0));
    for (char& c : out) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return out;
  }
  std::string out = xml;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return out;
}
