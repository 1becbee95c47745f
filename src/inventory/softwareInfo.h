// SPDX-License-Identifier: Apache-2.0
// Installed packages, from the rpm database or else the dpkg database. Both
// tools print one line per package with every field in double quotes; a line
// without the expected quoted fields is reported and skipped.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "asset.h"
#include "cmdTool.h"
#include "gatherMethodTable.h"

class CSoftwareInfoGather {
 public:
  typedef int (CSoftwareInfoGather::*Method)(std::vector<CSoftwareInfo>&);

  CSoftwareInfoGather();
  // Tries rpm, then dpkg; replaces `out` with the first list found, -1 (out
  // untouched) when neither works.
  int gather(std::vector<CSoftwareInfo>& out);
  // rpm's dates follow LANG's LC_TIME, so the parse runs under it (for this
  // thread only). An rpm that lists no package fails, so that dpkg is asked.
  int gather_by_rpm(std::vector<CSoftwareInfo>& out);
  int gather_by_dpkg(std::vector<CSoftwareInfo>& out);

 private:
  GatherMethodTable<Method> method_tab;
};

// What both package-list parsers share: the option string, the records, and
// the read loop that reports and skips every line the line parser rejects.
class CSwListParser : public CCmdOutParser {
 public:
  enum { SOFTWARE_NAME = 0, SOFTWARE_VER = 1, SOFTWARE_DATE = 2, SOFTWARE_LIC = 3 };

  explicit CSwListParser(const char* opt) : opt(opt) {}
  int popenParser(FILE* fp) override;
  std::string getOpt() const override { return opt; }
  const std::vector<CSoftwareInfo>& getResult() const { return softwares; }

 protected:
  // Appends the line's record; -1 rejects the line.
  virtual int parseLine(const std::string& line) = 0;

  std::string opt;
  std::vector<CSoftwareInfo> softwares;
};

// "NAME" "VERSION" "INSTALLTIME:date" "LICENSE" per line.
class CRpmSwInfoParser : public CSwListParser {
 public:
  CRpmSwInfoParser();
  int lineParser1(const std::string& line);
  // A date in the current LC_TIME's %c form -> item date form; "" if it is not.
  std::string formatTime(const std::string& text);

 protected:
  int parseLine(const std::string& line) override { return lineParser1(line); }
};

// "Package"<TAB>"Version"<TAB>"db-fsys:Last-Modified"<TAB>"db:Status-Status" per line.
class CDpkgQuerySwInfoParser : public CSwListParser {
 public:
  CDpkgQuerySwInfoParser();
  int lineParser(const std::string& line);

 protected:
  int parseLine(const std::string& line) override { return lineParser(line); }
};
