// SPDX-License-Identifier: Apache-2.0
// Services from "systemctl show" output: the fixture holds blocks with two
// unit names, two ExecStart lines, activating/exited states, no Names line,
// a wrapped line without '=', an empty ExecStart and an unknown key.
#include "serviceInfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "RootedPath.h"
#include "fakeTools.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using vyktest::EnvGuard;
using vyktest::FixturePath;
using vyktest::RootGuard;
using vyktest::ScratchDir;
using vyktest::UtcGuard;

namespace {

// Full signatures exactly as the parsers print them at the start of their trace lines; the
// expected traces below are built from these, so a changed signature shows up as a trace mismatch.
const std::string kParse =
    "int CSystemctlServInfoParser::parseRawServInfo(const std::vector<std::string>&)";
const std::string kPath =
    "static std::string CSystemctlServInfoLineParser::pathLineParse(const std::string&)";
const std::string kName =
    "static std::string CSystemctlServInfoLineParser::nameLineParse(const std::string&)";

// Expected values for one record: name is checked against both name and disName, and time against
// both createTime and modifyTime.
struct Svc {
  std::string name, startMode, state, description, path, time;
};

TEST(ServiceInfoGather, ParsesSystemctlBlocks) {
  UtcGuard utc;
  ScratchDir root, bin;
  // File lookups are rooted at the scratch directory, so the /usr/sbin/sshd named in the fixture
  // resolves to the empty file written below and its times become the sshd record's dates.
  RootGuard rooted(root.path());
  std::filesystem::create_directories(root.path() + "/usr/sbin");
  const std::string sshd = root.write("usr/sbin/sshd", "", 0755);
  // Access and modification times are both set, and under UtcGuard this value renders as
  // 2024-03-05T14:02:11, the time expected for both createTime and modifyTime of sshd.
  struct utimbuf times = {1709647331, 1709647331};  // 2024-03-05 14:02:11 UTC
  ASSERT_EQ(utime(sshd.c_str(), &times), 0);
  // The fake systemctl prints the captured "systemctl show" fixture whatever its arguments;
  // putting its directory first on PATH makes the gatherer find it, which is why the trace opens
  // with "systemctl in <bin>".
  bin.toolPrinting("systemctl", FixturePath("services/systemctl_show.txt"));
  EnvGuard path("PATH", bin.path() + ":/usr/bin:/bin");

  // The list starts with one default record, so the size check below proves a successful gather
  // replaces the contents rather than appending to them.
  std::vector<CServiceInfo> out(1);  // replaced on success
  CaptureStdout();
  ASSERT_EQ(CServiceInfoGather().gather(out), 0);
  const std::string trace = GetCapturedStdout();

  // Records come out in fixture order; only blocks that parse fully are kept.
  const Svc expected[] = {
      {"ssh/sshd", "Auto", "running", "OpenBSD Secure Shell server", "/usr/sbin/sshd",
       "2024-03-05T14:02:11"},
      // two ExecStart lines: both paths, whose joint status then fails
      {"console-setup/keyboard-setup", "Auto", "stopped", "Set console font and keymap",
       "/lib/console-setup/console-setup.sh /bin/setupcon", ""},
      {"apt-daily", "Disabled", "stopped", "Daily apt download activities",
       "/usr/lib/apt/apt.systemd.daily", ""},
      // a unit without Names= is kept with an empty name
      {"", "Disabled", "stopped", "plymouth-quit-wait.service", "", ""},
      // the cron block is dropped for its line without '='
      {"getty@tty1", "Auto", "running", "Getty on tty1", "", ""},
  };
  // Five of the fixture's blocks survive; the cron block's absence is what makes the count five.
  ASSERT_EQ(out.size(), std::size(expected));
  for (size_t i = 0; i < out.size(); ++i) {
    const CServiceInfo& s = out[i];
    const Svc& e = expected[i];
    EXPECT_EQ(s.name, e.name) << i;
    EXPECT_EQ(s.disName, e.name) << i;
    EXPECT_EQ(s.startMode, e.startMode) << i;
    EXPECT_EQ(s.state, e.state) << i;
    EXPECT_EQ(s.description, e.description) << i;
    EXPECT_EQ(s.path, e.path) << i;
    EXPECT_EQ(s.vendor, "Open Source") << i;
    EXPECT_EQ(s.createTime, e.time) << i;
    EXPECT_EQ(s.modifyTime, e.time) << i;
  }

  // clang-format off
  const std::string expectedTrace =
      "systemctl in " + bin.path() + "\n" +
      kParse + ":stat failed on file: /lib/console-setup/console-setup.sh /bin/setupcon\n" +
      kParse + ":stat failed on file: /usr/lib/apt/apt.systemd.daily\n" +
      kParse + ":stat failed on file: \n" +
      kParse + " Invalid line: with a wrapped line\n\n" +
      "EOF\n" +  // the last block ends the output
      kPath + ":\"ExecStart=\n\" no path info!\n" +
      kParse + ": failed to parse line \"ExecStart=\n\"\n" +
      kParse + ": unknown key in line \"FreezerState=running\n\"\n" +
      kParse + ":stat failed on file: \n" +
      "EOF\n";
  // clang-format on
  EXPECT_EQ(trace, expectedTrace);
}

// With PATH holding only an empty directory, systemctl cannot be found: gather returns -1 and the
// caller's two records stay as they were.
TEST(ServiceInfoGather, MissingSystemctlLeavesListUntouched) {
  ScratchDir bin;
  EnvGuard path("PATH", bin.path());
  std::vector<CServiceInfo> out(2);
  CaptureStdout();
  EXPECT_EQ(CServiceInfoGather().gather(out), -1);
  // The capture has to be ended even though the output is not checked.
  GetCapturedStdout();
  EXPECT_EQ(out.size(), 2u);
}

// Each case gives one static line parser, an input line, the value it must return and the exact
// text it must print.
TEST(SystemctlLineParsers, ExtractValues) {
  struct Case {
    // The static members of CSystemctlServInfoLineParser fit this pointer type, so the table can
    // mix them.
    CSystemctlServInfoParser::LineParser parse;
    std::string line;
    std::string value;
    std::string trace;
  } cases[] = {
      {CSystemctlServInfoLineParser::nameLineParse, "Names=dbus.service messagebus.service\n",
       "dbus/messagebus", ""},
      {CSystemctlServInfoLineParser::nameLineParse, "Names=a.service\n", "a", ""},
      {CSystemctlServInfoLineParser::nameLineParse, "Names=", "",
       kName + ":\"Names=\" to short!\n"},
      {CSystemctlServInfoLineParser::nameLineParse, "Names=foo.socket\n", "", ""},
      {CSystemctlServInfoLineParser::pathLineParse,
       "ExecStart={ path=/usr/sbin/sshd ; argv[]=/usr/sbin/sshd -D ; ignore_errors=no }\n",
       "/usr/sbin/sshd", ""},
      {CSystemctlServInfoLineParser::pathLineParse, "ExecStart=", "",
       kPath + ":\"ExecStart=\" to short!\n"},
      {CSystemctlServInfoLineParser::pathLineParse, "ExecStart={ path=;argv[]=x }\n", "",
       kPath + ":\"ExecStart={ path=;argv[]=x }\n\" path info is empty!\n"},
      {CSystemctlServInfoLineParser::pathLineParse, "ExecStart={ path=/bin/true", "/bin/true", ""},
      {CSystemctlServInfoLineParser::descriptionLineParse, "Description=Foo bar\n", "Foo bar", ""},
      // the last line of the output may lack its '\n': nothing is cut then
      {CSystemctlServInfoLineParser::subStateLineParse, "SubState=running", "running", ""},
      {CSystemctlServInfoLineParser::activeStateLineParse, "ActiveState=\n", "", ""},
      {CSystemctlServInfoLineParser::loadStateLineParse, "LoadState=loaded\n", "loaded", ""},
  };
  // Output is captured per call, so each case's trace must match exactly what that one call
  // printed.
  for (const Case& c : cases) {
    CaptureStdout();
    EXPECT_EQ(c.parse(c.line), c.value) << c.line;
    EXPECT_EQ(GetCapturedStdout(), c.trace) << c.line;
  }
}

// text is taken by value so fmemopen gets a writable buffer that lives for the whole parse; the
// parser then reads the FILE as it would read the pipe from systemctl.
std::vector<CServiceInfo> ParseText(std::string text, std::string* trace) {
  FILE* fp = fmemopen(&text[0], text.size(), "r");
  // On fmemopen failure the caller sees no records, and the empty result fails any size assertion.
  if (fp == nullptr) return {};
  CSystemctlServInfoParser parser;
  CaptureStdout();
  int r = parser.popenParser(fp);
  *trace = GetCapturedStdout();
  fclose(fp);
  EXPECT_EQ(r, 0);
  // The parser keeps its records after popenParser returns; getResult hands back the collected
  // list.
  return parser.getResult();
}

// Lines reach the parser in pieces of at most 2047 bytes, so a longer line becomes a first piece
// that still has its key and further pieces that do not.
TEST(SystemctlServInfoParser, LongLinesArriveInPieces) {
  const std::string longDesc(3000, 'x');
  std::string trace;
  // the piece after 2047 bytes has no '=': the whole block goes
  auto out =
      ParseText("Names=a.service\nDescription=" + longDesc + "\n\nNames=b.service\n", &trace);
  // The Description piece continues into a piece of bare 'x' bytes with no '=', so the whole a
  // block is dropped and only b is left.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "b");

  // a continuation piece holding '=' is an unknown key and is skipped
  const std::string withEq = std::string(2035, 'y') + "=z";
  out = ParseText("Names=c.service\nDescription=" + withEq + "\n", &trace);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "c");
  // The description keeps only the first piece's 2035 bytes, because the continuation was skipped
  // as an unknown key.
  EXPECT_EQ(out[0].description, std::string(2035, 'y'));
  EXPECT_NE(trace.find(": unknown key in line \"=z\n\""), std::string::npos) << trace;
}

// Input that is empty or holds only blank lines yields no records, and the parser prints nothing
// but its end-of-input marker.
TEST(SystemctlServInfoParser, EmptyOutputGivesNoRecords) {
  std::string trace;
  EXPECT_TRUE(ParseText("", &trace).empty());
  EXPECT_EQ(trace, "EOF\n");
  EXPECT_TRUE(ParseText("\n\n\n", &trace).empty());
  EXPECT_EQ(trace, "EOF\n");
}

}  // namespace
