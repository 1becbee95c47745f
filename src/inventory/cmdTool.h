// SPDX-License-Identifier: Apache-2.0
// Running a system tool through the shell and parsing what it prints.
//
// A tool (CCmdTool) knows its program name, whether it can be found and its
// full command line; a parser (CCmdOutParser) knows the options its command
// needs and turns the command's standard output into records; the launcher
// finds the tool, starts it with popen and hands the stream to the parser.
// Diagnostics go to standard output, one message per line.
//
// Usage: build the parser, build the tool from parser.getOpt() and the parser,
// call CPopenLauncher().launch(tool); take the parser's records only when the
// result is not negative. The parser must outlive the tool.
#pragma once

#include <cstdio>
#include <string>

class CCmdOutParser {
 public:
  // Reads the whole output; a negative result rejects it.
  virtual int popenParser(FILE* fp) = 0;
  // A copy of the option string this parser's command needs.
  virtual std::string getOpt() const = 0;
  virtual ~CCmdOutParser() {}
};

// Echoes the output ("|->\t<piece>"), then "|->EOF" and/or "|->ERROR".
// A base for diagnostic parsers; getOpt() is left to them.
class CDumpParser : public CCmdOutParser {
 public:
  int popenParser(FILE* fp) override;
};

class CCmdTool {
 public:
  virtual bool available() = 0;
  virtual std::string cmdStr() = 0;
  virtual CCmdOutParser& cmdParser() = 0;
  virtual ~CCmdTool() {}

  // Whether `name` can be executed: first relative to the working
  // directory, then in each directory of PATH in order (empty pieces kept).
  bool available(const std::string& name);
};

// Tool whose command line is `program` + " " + args.
class CNamedCmdTool : public CCmdTool {
 public:
  CNamedCmdTool(const char* program, const std::string& args, CCmdOutParser& parser)
      : args(args), parser(parser), program(program) {}
  using CCmdTool::available;
  bool available() override { return available(program); }
  std::string cmdStr() override { return std::string(program) + " " + args; }
  CCmdOutParser& cmdParser() override { return parser; }

 protected:
  std::string args;
  CCmdOutParser& parser;

 private:
  const char* program;
};

class CSsTool : public CNamedCmdTool {
 public:
  CSsTool(const std::string& args, CCmdOutParser& parser) : CNamedCmdTool("ss", args, parser) {}
};

class CSystemctlTool : public CNamedCmdTool {
 public:
  CSystemctlTool(const std::string& args, CCmdOutParser& parser)
      : CNamedCmdTool("systemctl", args, parser) {}
};

class CDpkgQueryTool : public CNamedCmdTool {
 public:
  CDpkgQueryTool(const std::string& args, CCmdOutParser& parser)
      : CNamedCmdTool("dpkg-query", args, parser) {}
};

class CRpmTool : public CNamedCmdTool {
 public:
  CRpmTool(const std::string& args, CCmdOutParser& parser) : CNamedCmdTool("rpm", args, parser) {}
};

class CGsettingsTool : public CNamedCmdTool {
 public:
  CGsettingsTool(const std::string& args, CCmdOutParser& parser)
      : CNamedCmdTool("gsettings", args, parser) {}
};

// gsettings run as another user with that user's home:
// "sudo -u '<user>' -H gsettings <args>". The user name is one single-quoted
// shell word, so no character of it can change the command.
class CGsettingsToolRunAs : public CGsettingsTool {
 public:
  CGsettingsToolRunAs(const std::string& user, const std::string& args, CCmdOutParser& parser)
      : CGsettingsTool(args, parser), user(user) {}
  using CCmdTool::available;
  bool available() override;
  std::string cmdStr() override;

 private:
  std::string user;
};

class CPopenLauncher {
 public:
  // 0 when the command was started and its output accepted by the parser,
  // -1 otherwise (the exit status is not looked at). Throws
  // std::invalid_argument("cmd_to_excute") for an available tool with an
  // empty command line.
  int launch(CCmdTool& tool);
};

// The calling order of every gatherer: the tool is built from the parser's
// own option string, so the command carries exactly what the parser expects.
template <class Tool>
int LaunchWithParser(CCmdOutParser& parser) {
  Tool tool(parser.getOpt(), parser);
  return CPopenLauncher().launch(tool);
}

// Reads one piece of output the way every parser does: at most 2047 bytes,
// up to and including '\n'. False when nothing more could be read.
bool ReadCmdOutLine(FILE* fp, std::string& line);
