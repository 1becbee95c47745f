// SPDX-License-Identifier: Apache-2.0
// TCP and UDP sockets and the programs that own them, from the output of
// "ss -n -a -t -u -p". The column layout is learnt from ss's title line;
// each later line is split into columns, the owning pid is taken from the
// process column and the program is looked up under /proc. Sockets whose
// program cannot be identified are dropped.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "asset.h"
#include "cmdTool.h"

// A column parser consumes one column at pos, fills its part of the record
// and returns the position just after the column.
typedef const char* (*SsColumnParseFunc)(const char* pos, CConnectInfo& conn);
// A pid extractor returns the pid text of a process column, "" if its form
// does not apply.
typedef std::string (*SsPidParseFunc)(std::string column);

extern const char* const PROC_DIR;  // "/proc/"

class CProcessMethod {
 public:
  static std::string getProcDirForPorcess(unsigned long pid);
  // Program file name / full path of a process from its exe link; 0 or -1.
  static int getProcessNameByPID(unsigned long pid, std::string& name);
  static int getImagePathByPID(unsigned long pid, std::string& path);
};

class CSsColumnParser {
 public:
  static const char* parseNetid(const char* pos, CConnectInfo& conn);
  static const char* parseState(const char* pos, CConnectInfo& conn);
  static const char* parseRecvQ(const char* pos, CConnectInfo& conn);
  static const char* parseSendQ(const char* pos, CConnectInfo& conn);
  static const char* parseLocalAddr(const char* pos, CConnectInfo& conn);
  static const char* parsePeerAddr(const char* pos, CConnectInfo& conn);
  // The process column is ss's last one and runs to the end of the line,
  // since a program name may hold blanks.
  static const char* parseProcessinfo(const char* pos, CConnectInfo& conn);
  static const char* parseUnknown(const char* pos, CConnectInfo& conn);

  // users:(("sshd",pid=812,fd=3))
  static std::string pidParser1(std::string column);
  // users:(("cupsd",612,11)), the form of older ss releases
  static std::string pidParser2(std::string column);

  static const size_t kPidParserSlots = 10;
  static const SsPidParseFunc pidParserTab[kPidParserSlots];
};

class CSsTcpUdpParser : public CCmdOutParser {
 public:
  CSsTcpUdpParser();

  int popenParser(FILE* fp) override;
  std::string getOpt() const override { return opt; }
  const std::vector<CConnectInfo>& getResult() const { return conns; }

  void initFuncTab();
  bool isTitleLine(const std::string& line);
  void dealTitleLine(const std::string& line);
  int dealNormalLine(const std::string& line);
  bool isValid(CConnectInfo& conn);

  std::string opt;
  std::vector<CConnectInfo> conns;
  std::vector<SsColumnParseFunc> lineParseFunc;
  std::vector<std::pair<std::string, SsColumnParseFunc>> funcTab;
};

class CNetUsgeInfoGather {
 public:
  // 0 and out = the sockets found; -1 (out untouched) when ss cannot be run.
  int gather(std::vector<CConnectInfo>& out);
};
