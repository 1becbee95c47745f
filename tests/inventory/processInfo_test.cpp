// SPDX-License-Identifier: Apache-2.0
// The /proc walk on a fake tree (tests/fixtures/proc): which entries count
// as processes, name and directory from the exe link, start time from the
// stat line and the cached boot time.
#include "processInfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "RootedPath.h"
#include "fakeTools.h"

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using vyktest::FixturePath;
using vyktest::ScratchDir;

namespace {

const unsigned long kFakeBootTime = 1797456125;  // btime of the fake /proc/stat

class ProcTreeTest : public testing::Test {
 protected:
  void SetUp() override { vyk::SetRootDir(FixturePath("")); }
  void TearDown() override { vyk::SetRootDir(""); }
};

// What the gatherer should write for a start this many ticks after boot.
std::string StartedAfter(unsigned long long ticks) {
  long hz = sysconf(_SC_CLK_TCK);
  time_t when = static_cast<time_t>(kFakeBootTime + ticks / hz);
  struct tm local;
  localtime_r(&when, &local);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

// First in the file: the boot time is cached for the life of the process,
// and ctest runs each test in a process of its own.
TEST(BootTime, RetriedUntilReadThenCached) {
  ScratchDir root;
  vyk::SetRootDir(root.path());
  CaptureStdout();
  EXPECT_EQ(systemBootTime(), 0u);
  std::string text = GetCapturedStdout();
  EXPECT_THAT(text, HasSubstr("/proc/stat failed:No such file or directory\n"));

  mkdir((root.path() + "/proc").c_str(), 0755);
  root.write("proc/stat", "cpu  1 2 3 4\nctxt 6\n");
  CaptureStdout();
  EXPECT_EQ(systemBootTime(), 0u);
  text = GetCapturedStdout();
  EXPECT_THAT(text, HasSubstr("not find boot time line!\nbtime = 0\n"));

  // First successful read, from several threads at once.
  vyk::SetRootDir(FixturePath(""));
  unsigned long seen[4] = {};
  CaptureStdout();
  std::vector<std::thread> threads;
  for (unsigned long& s : seen) threads.emplace_back([&s] { s = systemBootTime(); });
  for (std::thread& t : threads) t.join();
  GetCapturedStdout();
  for (unsigned long s : seen) EXPECT_EQ(s, kFakeBootTime);

  // Cached: the file is not read again.
  vyk::SetRootDir(root.path());
  EXPECT_EQ(systemBootTime(), kFakeBootTime);
  vyk::SetRootDir("");
}

TEST_F(ProcTreeTest, OnlyNumericEntriesWithAProgram) {
  CProcessInfoGather g;
  const struct {
    const char* name;
    bool process;
  } cases[] = {
      {"1", true},    {"812", true},  {"", false},    {"0", false},    {"1a", false},
      {"self", false}, {"net", false}, {"2", false},   // kernel thread: no exe link
      {"99999", false},                                // gone
  };
  for (const auto& c : cases) EXPECT_EQ(g.isUserSpaceProcess(c.name), c.process) << c.name;
}

TEST_F(ProcTreeTest, GathersEveryUserSpaceProcess) {
  CProcessInfoGather g;
  std::vector<CProcessInfo> out;
  CaptureStdout();
  EXPECT_EQ(g.gather(out), 0);
  std::string text = GetCapturedStdout();

  std::map<std::string, CProcessInfo> byPid;
  for (const CProcessInfo& p : out) byPid[p.pid] = p;
  std::vector<std::string> pids;
  for (const auto& kv : byPid) pids.push_back(kv.first);
  EXPECT_EQ(pids, (std::vector<std::string>{"1", "4321", "5000", "612", "7", "812", "9677",
                                            "9795"}));

  const struct {
    const char* pid;
    const char* name;
    const char* path;
    std::string created;
  } want[] = {
      {"1", "systemd", "/usr/lib/systemd", StartedAfter(16)},
      {"812", "sshd", "/usr/sbin", StartedAfter(1200)},
      // comm "my server": a blank in the command name
      {"9677", "python3.11", "/usr/bin", StartedAfter(2599)},
      // comm "tool) (x" and a program deleted after start
      {"4321", "tool (deleted)", "/opt/app", StartedAfter(300)},
      // stat gone (the process exited): no start time rather than 1970
      {"5000", "gone", "/usr/bin", ""},
      // stat line cut short
      {"7", "trunc", "/usr/bin", ""},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.pid);
    const CProcessInfo& p = byPid[w.pid];
    EXPECT_EQ(p.name, w.name);
    EXPECT_EQ(p.path, w.path);
    EXPECT_EQ(p.creationTime, w.created);
    EXPECT_TRUE(p.cmd.empty() && p.ownUser.empty() && p.physicalMem.empty());
  }
  EXPECT_THAT(text, HasSubstr("find to get process start ticks.\n"));
  EXPECT_THAT(text, HasSubstr("/proc/5000/stat failed:No such file or directory\n"));
}

TEST(ProcStatLine, StartTicks) {
  const struct {
    const char* line;
    bool ok;
    unsigned long long ticks;
  } cases[] = {
      {"17863 (cat) R 17861 17861 5415 0 -1 4194304 101 0 0 0 0 0 0 0 20 0 1 0 61741 3133440 375",
       true, 61741},
      {"9677 (my server) S 1 9677 9677 0 -1 4194560 2250 0 12 0 21 9 0 0 20 0 1 0 2599 14573568",
       true, 2599},
      {"4321 (a) b (c)) S 1 2 3 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 18446744073709551615 1", true,
       18446744073709551615ull},
      {"7 (trunc) S 1 7", false, 0},
      {"7 (x) S 1 2 3 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 -5 1", false, 0},
      {"7 (x) S 1 2 3 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 12ab 1", false, 0},
      {"no parenthesis at all", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    unsigned long long ticks = 0;
    EXPECT_EQ(ParseStatStartTicks(c.line, ticks), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(ticks, c.ticks) << c.line;
    }
  }
}

TEST(ProcWalk, MissingProcGivesAnEmptyList) {
  ScratchDir empty;
  vyk::SetRootDir(empty.path());
  CProcessInfoGather g;
  std::vector<CProcessInfo> out(1);
  CaptureStdout();
  EXPECT_EQ(g.gather(out), 0);
  std::string text = GetCapturedStdout();
  vyk::SetRootDir("");
  EXPECT_TRUE(out.empty());
  EXPECT_THAT(text, HasSubstr(":open /proc failed, No such file or directory\n"));
}

}  // namespace
