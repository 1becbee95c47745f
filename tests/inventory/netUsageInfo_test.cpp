// SPDX-License-Identifier: Apache-2.0
// The ss connection parser: column layout from the title line, data lines,
// pid extraction and the /proc lookups, on captured ss output and a fake
// /proc tree (tests/fixtures/proc).
#include "netUsageInfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "RootedPath.h"
#include "fakeTools.h"

using testing::HasSubstr;
using testing::Not;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using vyktest::EnvGuard;
using vyktest::FixturePath;
using vyktest::ScratchDir;

namespace {

const SsColumnParseFunc kNetid = &CSsColumnParser::parseNetid;
const SsColumnParseFunc kState = &CSsColumnParser::parseState;
const SsColumnParseFunc kRecvQ = &CSsColumnParser::parseRecvQ;
const SsColumnParseFunc kSendQ = &CSsColumnParser::parseSendQ;
const SsColumnParseFunc kLocal = &CSsColumnParser::parseLocalAddr;
const SsColumnParseFunc kPeer = &CSsColumnParser::parsePeerAddr;
const SsColumnParseFunc kProcess = &CSsColumnParser::parseProcessinfo;
const SsColumnParseFunc kUnknown = &CSsColumnParser::parseUnknown;

class SsParserTest : public testing::Test {
 protected:
  void SetUp() override { vyk::SetRootDir(FixturePath("")); }
  void TearDown() override { vyk::SetRootDir(""); }

  // Runs the parser over a fixture file; returns what it printed.
  std::string ParseFixture(CSsTcpUdpParser& parser, const std::string& name) {
    FILE* fp = fopen(FixturePath("ss/" + name).c_str(), "r");
    EXPECT_NE(fp, nullptr) << name;
    if (fp == nullptr) return "";
    CaptureStdout();
    EXPECT_EQ(parser.popenParser(fp), 0);
    fclose(fp);
    return GetCapturedStdout();
  }
};

struct Conn {
  const char* protocol;
  const char* state;
  const char* srcAddr;
  const char* srcPort;
  const char* dstAddr;
  const char* dstPort;
  const char* pid;
  const char* procPath;
  const char* procName;
};

void ExpectConns(const std::vector<CConnectInfo>& got, const std::vector<Conn>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].protocol, want[i].protocol);
    EXPECT_EQ(got[i].state, want[i].state);
    EXPECT_EQ(got[i].srcAddr, want[i].srcAddr);
    EXPECT_EQ(got[i].srcPort, want[i].srcPort);
    EXPECT_EQ(got[i].dstAddr, want[i].dstAddr);
    EXPECT_EQ(got[i].dstPort, want[i].dstPort);
    EXPECT_EQ(got[i].pid, want[i].pid);
    EXPECT_EQ(got[i].procPath, want[i].procPath);
    EXPECT_EQ(got[i].procName, want[i].procName);
  }
}

TEST(SsTitleLine, LayoutFollowsTheTitle) {
  struct Case {
    const char* title;
    std::vector<SsColumnParseFunc> layout;
  } cases[] = {
      // older ss: the process column has no title and follows the last one
      {"Netid State Recv-Q Send-Q Local Address:Port Peer Address:Port\n",
       {kNetid, kState, kRecvQ, kSendQ, kLocal, kPeer, kProcess}},
      // newer ss titles it "Process", ...
      {"Netid State  Recv-Q Send-Q Local Address:Port  Peer Address:Port Process      \n",
       {kNetid, kState, kRecvQ, kSendQ, kLocal, kPeer, kProcess}},
      // ... glued to the peer title when the columns are narrow
      {"Netid State  Recv-Q Send-Q Local Address:Port Peer Address:PortProcess\n",
       {kNetid, kState, kRecvQ, kSendQ, kLocal, kPeer, kProcess}},
      // a word of unknown meaning takes a column of its own
      {"Netid\tState Recv-Q Send-Q Local Address:Port Peer Address:Port Extra\n",
       {kNetid, kState, kRecvQ, kSendQ, kLocal, kPeer, kUnknown, kProcess}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    CSsTcpUdpParser parser;
    CaptureStdout();
    EXPECT_TRUE(parser.isTitleLine(c.title));
    parser.dealTitleLine(c.title);
    GetCapturedStdout();
    EXPECT_EQ(parser.lineParseFunc, c.layout);
  }
}

TEST(SsTitleLine, NeedsEveryTitle) {
  CSsTcpUdpParser parser;
  CaptureStdout();
  EXPECT_FALSE(parser.isTitleLine("State Recv-Q Send-Q Local Address:Port Peer Address:Port\n"));
  EXPECT_FALSE(parser.isTitleLine("Netid State Recv-Q Send-Q Local Address:Port\n"));
  std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("no Netid, not a title line\n"));
  EXPECT_THAT(out, HasSubstr("no Peer Address:Port, not a title line\n"));
}

TEST(SsPidParsers, BothForms) {
  struct Case {
    const char* column;
    const char* pid1;
    const char* pid2;
  } cases[] = {
      {"users:((\"sshd\",pid=812,fd=3))", "812", "pid=812"},
      // several processes share the socket: the first one counts
      {"users:((\"python3\",pid=9795,fd=4),(\"python3\",pid=9753,fd=4))", "9795", "pid=9795"},
      {"users:((\"cupsd\",612,11))", "", "612"},
      // quotes protect commas and parentheses inside the program name
      {"users:((\"a,(b\",77,5))", "", "77"},
      // cut off inside the pid: a partial number could name another process
      {"users:((\"sshd\",pid=81", "", ""},
      {"users:((\"sshd\",612", "", ""},
      {"", "", ""},
      // a program name is another user's text: "pid=" inside it is not the pid
      {"users:((\"pid=1858,x\",pid=4242,fd=3))", "4242", "pid=4242"},
      // ss cuts names at ')' but keeps their quotes: the name ends at the last quote before it
      {"users:((\"a\",pid=1,\",pid=4242,fd=3))", "4242", "pid=1"},
      {"users:((\"a\"\",pid=4074,fd=3))", "4074", "pid=4074"},
      {"users:((\"pid=1858,x", "", ""},  // cut inside the name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    CaptureStdout();
    EXPECT_EQ(CSsColumnParser::pidParser1(c.column), c.pid1);
    EXPECT_EQ(CSsColumnParser::pidParser2(c.column), c.pid2);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(out.find("pidParser1(std::string) parse failed.") != std::string::npos,
              std::string(c.pid1).empty());
  }
  EXPECT_EQ(CSsColumnParser::pidParserTab[0], &CSsColumnParser::pidParser1);
  EXPECT_EQ(CSsColumnParser::pidParserTab[1], &CSsColumnParser::pidParser2);
  for (size_t i = 2; i < CSsColumnParser::kPidParserSlots; ++i) {
    EXPECT_EQ(CSsColumnParser::pidParserTab[i], nullptr);
  }
}

TEST_F(SsParserTest, CurrentSsOutput) {
  CSsTcpUdpParser parser;
  std::string out = ParseFixture(parser, "ss_process_title.txt");
  const char* py = "/usr/bin/python3.11";
  ExpectConns(parser.getResult(),
              {
                  {"udp", "UNCONN", "127.0.0.1", "40127", "0.0.0.0", "*", "9795", py, "python3.11"},
                  {"udp", "UNCONN", "[::1]", "40124", "[::]", "*", "9677", py, "python3.11"},
                  {"tcp", "LISTEN", "127.0.0.1", "40123", "0.0.0.0", "*", "9677", py, "python3.11"},
                  {"tcp", "LISTEN", "0.0.0.0", "40126", "0.0.0.0", "*", "9795", py, "python3.11"},
                  {"tcp", "ESTAB", "127.0.0.1", "40123", "127.0.0.1", "42768", "9677", py,
                   "python3.11"},
                  {"tcp", "ESTAB", "127.0.0.1", "42768", "127.0.0.1", "40123", "9677", py,
                   "python3.11"},
                  {"tcp", "LISTEN", "*", "40125", "*", "*", "9677", py, "python3.11"},
              });
  // The socket without a process column is dropped.
  EXPECT_THAT(out, HasSubstr("isValid(CConnectInfo&): no process name.\n"));
  // The program name "my server" holds a blank; the process column still
  // reaches the end of the line.
  EXPECT_THAT(out, Not(HasSubstr("Can't parse")));
  EXPECT_THAT(out, HasSubstr("LINE:Netid State"));
  EXPECT_THAT(out, HasSubstr("EOF\n"));
}

TEST_F(SsParserTest, GluedTitleAndOldForm) {
  CSsTcpUdpParser glued;
  ParseFixture(glued, "ss_glued_title.txt");
  ExpectConns(glued.getResult(), {{"tcp", "LISTEN", "0.0.0.0", "22", "0.0.0.0", "*", "812",
                                   "/usr/sbin/sshd", "sshd"}});

  CSsTcpUdpParser old;
  std::string out = ParseFixture(old, "ss_old_form.txt");
  ExpectConns(old.getResult(),
              {
                  {"tcp", "LISTEN", "*", "22", "*", "*", "812", "/usr/sbin/sshd", "sshd"},
                  {"tcp", "LISTEN", "::", "631", "::", "*", "612", "/usr/sbin/cupsd", "cupsd"},
              });
  // The line before the title is skipped, not taken for one.
  EXPECT_THAT(out, HasSubstr("no Netid, not a title line\nSKIP\n"));
  // The truncated last line yields no pid and is dropped.
  EXPECT_THAT(out, HasSubstr(": Not found pid from <users:((\"sshd\",pid=81>\n"));
}

TEST_F(SsParserTest, DataLineEdges) {
  CSsTcpUdpParser parser;
  CaptureStdout();
  parser.dealTitleLine("Netid State Recv-Q Send-Q Local Address:Port Peer Address:Port\n");
  // A pid whose program is gone, and a column without a port.
  EXPECT_EQ(parser.dealNormalLine("tcp LISTEN 0 5 *:22 *:* users:((\"ghost\",pid=4242,fd=3))\n"),
            -1);
  EXPECT_EQ(parser.dealNormalLine("udp UNCONN 0 0 [::]:5353 peer users:((\"sshd\",pid=812,fd=3))\n"),
            0);
  std::string out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("readlink: No such file or directory\n"));
  EXPECT_THAT(out, HasSubstr("parseProcessinfo(char*, CConnectInfo&): get process path failed.\n"));
  EXPECT_THAT(out, HasSubstr("No dst port info\n"));
  ExpectConns(parser.getResult(),
              {{"udp", "UNCONN", "[::]", "5353", "peer", "", "812", "/usr/sbin/sshd", "sshd"}});

  // A title line cut before its end leaves no process column: the extra
  // column is reported once and the record judged on what was parsed.
  CSsTcpUdpParser cut;
  CaptureStdout();
  cut.dealTitleLine("Netid State Recv-Q Send-Q Local Address:Port Peer Address:Port");
  EXPECT_EQ(cut.dealNormalLine("tcp LISTEN 0 5 *:22 *:* users:((\"sshd\",pid=812,fd=3))\n"), -1);
  out = GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("int CSsTcpUdpParser::dealNormalLine(char*): Can't parse remianning "
                             "characters <users:((\"sshd\",pid=812,fd=3))>\n"));
  EXPECT_THAT(out, HasSubstr("connection information not valid.\n"));
}

TEST_F(SsParserTest, GathererRunsSsFromPath) {
  ScratchDir bin;
  bin.toolPrinting("ss", FixturePath("ss/ss_glued_title.txt"));
  EnvGuard path("PATH", bin.path() + ":" + getenv("PATH"));
  std::vector<CConnectInfo> out;
  CaptureStdout();
  EXPECT_EQ(CNetUsgeInfoGather().gather(out), 0);
  GetCapturedStdout();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].procName, "sshd");
}

TEST_F(SsParserTest, GathererWithoutSsKeepsTheList) {
  ScratchDir empty;
  EnvGuard path("PATH", empty.path());
  std::vector<CConnectInfo> out(1);
  out[0].pid = "1";
  CaptureStdout();
  EXPECT_EQ(CNetUsgeInfoGather().gather(out), -1);
  std::string text = GetCapturedStdout();
  EXPECT_THAT(text, HasSubstr("ss -n -a -t -u -p is not available!\n"));
  EXPECT_THAT(text, HasSubstr("int CNetUsgeInfoGather::gather(std::vector<CConnectInfo, "
                              "std::allocator<CConnectInfo> >&) ss get connection information "
                              "failed.\n"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].pid, "1");
}

}  // namespace
