// SPDX-License-Identifier: Apache-2.0
// The command runner: PATH lookup, launching through the shell with fake
// tools first on PATH, and the line-reading convention shared by all parsers.
#include "cmdTool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakeTools.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using vyktest::CwdGuard;
using vyktest::EnvGuard;
using vyktest::Lines;
using vyktest::ScratchDir;

namespace {

// Keeps what it read; answers `result`.
class RecordingParser : public CCmdOutParser {
 public:
  // The option string and the value popenParser returns are fixed here; passing -1 lets a test
  // make the launcher treat the output as rejected.
  explicit RecordingParser(std::string opt, int result = 0) : opt(std::move(opt)), result(result) {}
  // Counts its calls and keeps each piece ReadCmdOutLine yields, line end included, so tests see
  // exactly what the tool printed and whether the parser ran at all.
  int popenParser(FILE* fp) override {
    ++calls;
    std::string piece;
    while (ReadCmdOutLine(fp, piece)) pieces.push_back(piece);
    return result;
  }
  std::string getOpt() const override { return opt; }

  std::string opt;
  int result;
  int calls = 0;
  std::vector<std::string> pieces;
};

// available() always answers true and cmdStr() is the string given. This lets tests reach the
// base-class PATH lookup and hand the launcher an empty command line.
class ProbeTool : public CCmdTool {
 public:
  explicit ProbeTool(CCmdOutParser& p, std::string cmd = "") : p(p), cmd(std::move(cmd)) {}
  bool available() override { return true; }
  std::string cmdStr() override { return cmd; }
  CCmdOutParser& cmdParser() override { return p; }
  CCmdOutParser& p;
  std::string cmd;
};

struct Lookup {
  bool found;
  std::string out;
};

// Calls the base CCmdTool::available(name) rather than the override, and captures what it prints,
// since that line names the directory where the tool was found.
Lookup LookUp(const std::string& name) {
  RecordingParser parser("");
  ProbeTool tool(parser);
  CaptureStdout();
  bool found = tool.CCmdTool::available(name);
  return {found, GetCapturedStdout()};
}

TEST(CmdToolLookup, WorkingDirectoryComesBeforePath) {
  ScratchDir cwd, bin;
  cwd.tool("vyktool", "true");
  bin.tool("vyktool", "true");
  CwdGuard inCwd(cwd.path());
  EnvGuard path("PATH", bin.path());
  Lookup r = LookUp("vyktool");
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.out, "vyktool in working directory\n");
}

TEST(CmdToolLookup, PathPiecesInOrderEmptyOnesKept) {
  ScratchDir cwd, a, b;
  a.tool("vyktool", "true");
  b.tool("vyktool", "true");
  b.write("plainfile", "not executable\n");
  CwdGuard inCwd(cwd.path());
  struct Case {
    std::string path;
    std::string name;
    bool found;
    std::string out;
  } cases[] = {
      {a.path() + ":" + b.path(), "vyktool", true, "vyktool in " + a.path() + "\n"},
      {"/nonexistent::" + b.path(), "vyktool", true, "vyktool in " + b.path() + "\n"},
      {b.path(), "plainfile", false, ""},  // no execute permission
      {"/nonexistent:" + a.path(), "missing", false, ""},
      // the empty piece gives "/" + name: "bin/sh" resolves to /bin/sh there
      {"/nonexistent::" + a.path(), "bin/sh", true, "bin/sh in \n"},
      {"", "vyktool", false, "getenv: not found envrionment PATH\n"},
  };
  // The guard is inside the loop, so PATH goes back to its old value after every case.
  for (const Case& c : cases) {
    EnvGuard path("PATH", c.path);
    Lookup r = LookUp(c.name);
    EXPECT_EQ(r.found, c.found) << c.path << " " << c.name;
    EXPECT_EQ(r.out, c.out) << c.path << " " << c.name;
  }
  // nullptr unsets PATH, and an unset PATH is reported exactly as an empty one is.
  EnvGuard unset("PATH", nullptr);
  Lookup r = LookUp("vyktool");
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.out, "getenv: not found envrionment PATH\n");
}

struct Launch {
  int result;
  std::vector<std::string> out;
};

// A fresh CPopenLauncher runs the tool, and the captured stdout is split into lines without their
// '\n'.
Launch RunTool(CCmdTool& tool) {
  CaptureStdout();
  int result = CPopenLauncher().launch(tool);
  return {result, Lines(GetCapturedStdout())};
}

TEST(PopenLauncher, RunsFakeToolsFirstOnPath) {
  ScratchDir bin;
  bin.tool("ss", "printf 'one\\ntwo\\n'; exit 3");  // valid output, then an error exit
  bin.tool("rpm", "exit 0");                        // prints nothing
  bin.tool("systemctl", "printf '%s\\n' \"$@\"");   // echoes its arguments
  EnvGuard path("PATH", bin.path() + ":/usr/bin:/bin");

  RecordingParser ss("-tuap");
  CSsTool ssTool(ss.getOpt(), ss);
  Launch r = RunTool(ssTool);
  EXPECT_EQ(r.result, 0);  // the exit status is not looked at
  EXPECT_EQ(ss.pieces, (std::vector<std::string>{"one\n", "two\n"}));
  EXPECT_EQ(r.out, (std::vector<std::string>{"ss in " + bin.path()}));

  RecordingParser rpm("-qa");
  CRpmTool rpmTool(rpm.getOpt(), rpm);
  r = RunTool(rpmTool);
  EXPECT_EQ(r.result, 0);
  // The parser runs once even though the tool printed nothing, and it sees no pieces.
  EXPECT_EQ(rpm.calls, 1);
  EXPECT_TRUE(rpm.pieces.empty());

  // the option string goes to the shell as written, so quoting in it works
  RecordingParser sysctl("-p 'a b' c");
  CSystemctlTool sysTool(sysctl.getOpt(), sysctl);
  // The command line is the tool name, one space, then the option string unchanged.
  EXPECT_EQ(sysTool.cmdStr(), "systemctl -p 'a b' c");
  r = RunTool(sysTool);
  EXPECT_EQ(r.result, 0);
  // The fake systemctl prints each argument on its own line. Three pieces show the shell split the
  // option into -p, "a b" and c.
  EXPECT_EQ(sysctl.pieces, (std::vector<std::string>{"-p\n", "a b\n", "c\n"}));
}

TEST(PopenLauncher, MissingToolAndRejectedOutputFail) {
  ScratchDir bin;
  bin.tool("ss", "echo garbage");
  EnvGuard path("PATH", bin.path());

  // PATH holds only the scratch directory, which has no dpkg-query, so the lookup fails. launch
  // returns -1, prints the whole command line with "is not available!", and never calls the
  // parser.
  RecordingParser dpkg("--show");
  CDpkgQueryTool dpkgTool(dpkg.getOpt(), dpkg);
  Launch r = RunTool(dpkgTool);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.out, (std::vector<std::string>{"dpkg-query --show is not available!"}));
  EXPECT_EQ(dpkg.calls, 0);

  // The parser answers -1, so launch returns -1 and prints "parser: failed!" after the location
  // line, although the parser did read the output.
  RecordingParser ss("-tuap", -1);
  CSsTool ssTool(ss.getOpt(), ss);
  r = RunTool(ssTool);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.out, (std::vector<std::string>{"ss in " + bin.path(), "parser: failed!"}));
  EXPECT_EQ(ss.pieces, (std::vector<std::string>{"garbage\n"}));
}

// A tool's own error output lands after the lines printed before it started,
// also when standard output is a fully buffered file shared with stderr (the
// journal, the inventory tool's diagnostics).
TEST(PopenLauncher, EarlierLinesComeBeforeTheToolsErrors) {
  ScratchDir bin, dir;
  bin.tool("ss", "echo 'ss: complaint' >&2");
  EnvGuard path("PATH", bin.path());
  const std::string file = dir.path() + "/both";

  // Flushing first keeps earlier buffered test output out of the shared file.
  fflush(stdout);
  fflush(stderr);
  // The original descriptors are saved so stdout and stderr can be put back after the launch.
  const int savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(savedOut >= 0 && savedErr >= 0 && fd >= 0);
  // Both descriptors now write to one file, and stdout is fully buffered. "before the tool"
  // therefore comes ahead of the script's stderr line only if it is flushed before the tool
  // starts, which the expected text checks.
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
  setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);

  RecordingParser parser("-n");
  CSsTool tool(parser.getOpt(), parser);
  std::cout << "before the tool\n";
  const int result = CPopenLauncher().launch(tool);
  std::cout << "after the tool\n";
  fflush(stdout);
  // The original stdout and stderr are restored before any EXPECT, so gtest's own output goes to
  // the terminal again.
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);

  EXPECT_EQ(result, 0);
  std::ifstream in(file);
  const std::string both((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(both, "before the tool\nss in " + bin.path() + "\nss: complaint\nafter the tool\n");
}

// An empty command line makes launch throw std::invalid_argument before anything runs, so the
// parser count stays 0.
TEST(PopenLauncher, EmptyCommandLineThrows) {
  RecordingParser parser("");
  ProbeTool tool(parser, "");
  try {
    CPopenLauncher().launch(tool);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "cmd_to_excute");
  }
  EXPECT_EQ(parser.calls, 0);
}

TEST(GsettingsToolRunAs, UserNameReachesSudoAsOneWord) {
  ScratchDir bin;
  bin.tool("sudo", "printf '%s\\n' \"$@\"");
  bin.tool("gsettings", "true");
  EnvGuard path("PATH", bin.path());

  // The name holds a quote, a command substitution, backquotes, double quotes and a glob. The fake
  // sudo echoes its arguments, so the expected pieces show the name arrives as one unchanged
  // argument and nothing in it ran.
  const std::string user = "al'ice $(touch pwned); `id` \"x\" *";
  RecordingParser parser("list-recursively org.gnome.desktop.screensaver");
  CGsettingsToolRunAs tool(user, parser.getOpt(), parser);
  {
    // With the working directory set to bin, a command substitution that ran would create the file
    // checked below.
    CwdGuard inBin(bin.path());  // a stray "pwned" would land here
    Launch r = RunTool(tool);
    EXPECT_EQ(r.result, 0);
  }
  EXPECT_EQ(parser.pieces,
            (std::vector<std::string>{"-u\n", user + "\n", "-H\n", "gsettings\n",
                                      "list-recursively\n", "org.gnome.desktop.screensaver\n"}));
  EXPECT_FALSE(std::ifstream(bin.path() + "/pwned").good());
}

TEST(GsettingsToolRunAs, NeedsBothSudoAndGsettings) {
  // Each round has only one of sudo and gsettings on PATH. Either way launch fails, and the
  // message shows the full sudo command with the user in single quotes.
  for (const char* present : {"sudo", "gsettings"}) {
    ScratchDir bin;
    bin.tool(present, "true");
    EnvGuard path("PATH", bin.path());
    RecordingParser parser("get org.gnome.desktop.session idle-delay");
    CGsettingsToolRunAs tool("alice", parser.getOpt(), parser);
    Launch r = RunTool(tool);
    EXPECT_EQ(r.result, -1) << present;
    EXPECT_EQ(r.out.back(),
              "sudo -u 'alice' -H gsettings get org.gnome.desktop.session idle-delay "
              "is not available!")
        << present;
    EXPECT_EQ(parser.calls, 0);
  }
}

// The option is empty. The expected output below shows popenParser printing each piece after
// "|->\t" and ending with "|->EOF".
class EchoParser : public CDumpParser {
 public:
  std::string getOpt() const override { return ""; }
};

// The first read stops after 2047 'a's and prints a newline of its own. The "b" piece keeps its
// '\n' and gains another, giving the blank line, and "last" has no line end, so it gets one.
TEST(DumpParser, LongLinesArriveInPiecesOf2047) {
  std::string text = std::string(2047, 'a') + std::string(10, 'b') + "\nlast";
  FILE* fp = fmemopen(&text[0], text.size(), "r");
  ASSERT_NE(fp, nullptr);
  EchoParser dump;
  CaptureStdout();
  EXPECT_EQ(dump.popenParser(fp), 0);
  std::string out = GetCapturedStdout();
  fclose(fp);
  EXPECT_EQ(out, "|->\t" + std::string(2047, 'a') + "\n" +  // first piece, no line end of its own
                     "|->\t" + std::string(10, 'b') + "\n\n" + "|->\tlast\n" + "|->EOF\n");
}

TEST(ReadCmdOutLine, KeepsEmbeddedNulBytes) {
  std::string text("ab\0cd\n", 6);
  FILE* fp = fmemopen(&text[0], text.size(), "r");
  ASSERT_NE(fp, nullptr);
  std::string piece;
  ASSERT_TRUE(ReadCmdOutLine(fp, piece));
  // The piece equals all six bytes, so the NUL in the middle does not end it. The next read at end
  // of file returns false.
  EXPECT_EQ(piece, text);
  EXPECT_FALSE(ReadCmdOutLine(fp, piece));
  fclose(fp);
}

}  // namespace
