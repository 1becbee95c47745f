// SPDX-License-Identifier: Apache-2.0
// Service units from "systemctl show": one block of key=value lines per unit,
// blocks separated by empty lines. Names, Description, ExecStart,
// ActiveState, SubState and LoadState are read; a block with a line without
// '=' is dropped with a message, unknown keys and values that cannot be parsed
// are reported and skipped.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "asset.h"
#include "cmdTool.h"

class CServiceInfoGather {
 public:
  // Replaces `out` with the services found; -1 (out untouched) when
  // systemctl cannot be run.
  int gather(std::vector<CServiceInfo>& out);
};

class CSystemctlServInfoParser : public CCmdOutParser {
 public:
  typedef std::string (*LineParser)(const std::string& line);

  CSystemctlServInfoParser();
  // Always 0: whatever blocks could be read become records.
  int popenParser(FILE* fp) override;
  std::string getOpt() const override;
  const std::vector<CServiceInfo>& getResult() const;

  // Reads the next block's lines (with their '\n'); 0, or -1 when no block
  // is left or the stream failed.
  int readRawServiceInfo(FILE* fp, std::vector<std::string>& lines);
  // Builds one record from a block and appends it; -1 drops the block.
  int parseRawServInfo(const std::vector<std::string>& lines);
  void initLineParserTab();

 private:
  std::string opt;
  std::vector<CServiceInfo> services;
  std::map<std::string, LineParser> lineParserTab;
};

// Value extractors; each takes the whole line (with its '\n') and yields ""
// when the line carries no usable value.
class CSystemctlServInfoLineParser {
 public:
  // "Names=a.service b.service" -> "a/b".
  static std::string nameLineParse(const std::string& line);
  static std::string descriptionLineParse(const std::string& line);
  // "ExecStart={ path=/usr/sbin/sshd ; argv[]=... }" -> "/usr/sbin/sshd".
  static std::string pathLineParse(const std::string& line);
  static std::string activeStateLineParse(const std::string& line);
  static std::string subStateLineParse(const std::string& line);
  static std::string loadStateLineParse(const std::string& line);
};
