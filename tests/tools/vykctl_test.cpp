// SPDX-License-Identifier: Apache-2.0
// The control tool against a stand-in agent: a process holding the instance
// lock under a scratch root and waiting on "VYK_MAIN" in this run's own IPC
// namespace.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../platform/PlatformTestUtil.h"
#include "RootedPath.h"
#include "VykInstance.h"
#include "pipc.h"

namespace {

// Runs vykctl with args; its exit status, or -1.
int Vykctl(std::vector<std::string> args) {
  std::string tool = std::string(VYK_BUILD_BIN_DIR) + "/vykctl";
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class VykctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    std::string ns = "ctl" + std::to_string(getpid()) + "_" + std::to_string(rd() % 1000000);
    setenv("VYK_IPC_NAMESPACE", ns.c_str(), 1);
    setenv("VYK_ROOT", root.path().c_str(), 1);
    vyk::SetRootDir(root.path());
    unsetenv("MAINPID");
  }
  void TearDown() override {
    RemoveEvent("VYK_MAIN");
    unsetenv("MAINPID");
    unsetenv("VYK_ROOT");
    vyk::SetRootDir("");
  }

  // A stand-in agent: takes the instance lock, then either waits for the
  // stop event (and exits 8 after a short grace) or, with consume false,
  // ends on its own after a moment without ever waiting, like an agent whose
  // start-up failed. Returns once it holds the lock.
  pid_t StandIn(bool consume) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      pid_t holder = 0;
      std::string why;
      if (AcquireInstanceLock(&holder, &why) != 0) _exit(3);
      PIPC_HANDLE ev = consume ? CreateEvent("VYK_MAIN") : nullptr;
      if (write(ready[1], "r", 1) != 1) _exit(4);
      if (!consume) {
        usleep(300 * 1000);
        _exit(9);
      }
      if (ev == nullptr || WaitEvent(ev, 20000) != 0) _exit(1);
      usleep(300 * 1000);
      _exit(8);
    }
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1) << "the stand-in did not take the lock";
    close(ready[0]);
    return child;
  }

  // The stand-in's exit status once vykctl returned (it must be gone), or -1.
  static int Gone(pid_t child) {
    int status = 0;
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r != child) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  ScratchDir root;
};

TEST_F(VykctlTest, StopSignalsTheRunningAgentAndWaitsForIt) {
  pid_t agent = StandIn(true);
  ASSERT_GT(agent, 0);
  EXPECT_EQ(InstanceLockHolder(nullptr), agent);
  EXPECT_EQ(Vykctl({"stop"}), 0);
  EXPECT_EQ(Gone(agent), 8) << "stop returned before the agent ended";
  EXPECT_EQ(InstanceLockHolder(nullptr), 0);

  PIPC_HANDLE ev = CreateEvent("VYK_MAIN");
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(SetEvent(ev), 0);
  ASSERT_EQ(Vykctl({"reset"}), 0);
  EXPECT_EQ(WaitEvent(ev, 0), 1) << "reset must drop the pending stop";
  DestroyEvent(ev);
}

// With no agent running, stop says so and leaves no signal pending (a stale
// one would end the next start at once), also clearing one left earlier.
TEST_F(VykctlTest, StopWithNoAgentRunningLeavesNothingPending) {
  PIPC_HANDLE ev = CreateEvent("VYK_MAIN");
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(Vykctl({"stop"}), 0);
  EXPECT_EQ(WaitEvent(ev, 0), 1);
  ASSERT_EQ(SetEvent(ev), 0);
  ASSERT_EQ(Vykctl({"stop"}), 0);
  EXPECT_EQ(WaitEvent(ev, 0), 1);

  // An agent that ends without ever waiting on the event leaves it clear too.
  pid_t failing = StandIn(false);
  ASSERT_GT(failing, 0);
  EXPECT_EQ(Vykctl({"stop"}), 0);
  EXPECT_EQ(Gone(failing), 9);
  EXPECT_EQ(WaitEvent(ev, 0), 1);
  DestroyEvent(ev);
}

TEST_F(VykctlTest, BadCommandLinesGiveUsageAndStatus2) {
  const std::vector<std::vector<std::string>> bad = {
      {}, {"bogus"}, {"stop", "now"}, {"stop", "--wait"}, {"stop", "--wait", "12x"},
      {"stop", "--wait", "-5"}, {"reset", "all"},
  };
  for (const auto& args : bad) EXPECT_EQ(Vykctl(args), 2) << (args.empty() ? "" : args[0]);
  EXPECT_EQ(Vykctl({"--help"}), 0);
  PIPC_HANDLE ev = CreateEvent("VYK_MAIN");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(WaitEvent(ev, 0), 1) << "a rejected command line signals nothing";
  DestroyEvent(ev);
}

// systemd's ExecStop: $MAINPID names the agent, and stop returns only once
// the agent has finished its grace period and exited. A --wait naming some
// other process waits for the agent instead of for nothing.
TEST_F(VykctlTest, StopWaitsForTheMainProcessToExit) {
  pid_t agent = StandIn(true);
  ASSERT_GT(agent, 0);
  setenv("MAINPID", std::to_string(agent).c_str(), 1);
  EXPECT_EQ(Vykctl({"stop"}), 0);
  EXPECT_EQ(Gone(agent), 8) << "stop returned before the agent ended";
  unsetenv("MAINPID");

  pid_t other = fork();
  if (other == 0) {
    usleep(20 * 1000 * 1000);
    _exit(0);
  }
  ASSERT_GT(other, 0);
  agent = StandIn(true);
  ASSERT_GT(agent, 0);
  EXPECT_EQ(Vykctl({"stop", "--wait", std::to_string(other)}), 0);
  EXPECT_EQ(Gone(agent), 8);
  EXPECT_EQ(kill(other, 0), 0) << "the other process is left alone";
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

}  // namespace
