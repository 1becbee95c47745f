// The control tool against a stand-in agent: a process waiting on "VYK_MAIN"
// in this run's own IPC namespace.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    unsetenv("MAINPID");
  }
  void TearDown() override {
    RemoveEvent("VYK_MAIN");
    unsetenv("MAINPID");
  }
};

TEST_F(VykctlTest, StopSignalsTheStopEventAndResetClearsIt) {
  PIPC_HANDLE ev = CreateEvent("VYK_MAIN");
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(Vykctl({"stop"}), 0);
  EXPECT_EQ(WaitEvent(ev, 0), 0);

  ASSERT_EQ(Vykctl({"stop"}), 0);
  ASSERT_EQ(Vykctl({"reset"}), 0);
  EXPECT_EQ(WaitEvent(ev, 0), 1) << "reset must drop the pending stop";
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
// the agent has finished its grace period and exited.
TEST_F(VykctlTest, StopWaitsForTheMainProcessToExit) {
  pid_t agent = fork();
  if (agent == 0) {
    PIPC_HANDLE ev = CreateEvent("VYK_MAIN");
    if (ev == nullptr || WaitEvent(ev, 20000) != 0) _exit(1);
    usleep(300 * 1000);
    _exit(8);
  }
  ASSERT_GT(agent, 0);
  setenv("MAINPID", std::to_string(agent).c_str(), 1);
  EXPECT_EQ(Vykctl({"stop"}), 0);
  int status = 0;
  EXPECT_EQ(waitpid(agent, &status, WNOHANG), agent) << "stop returned before the agent ended";
  if (status == 0) waitpid(agent, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 8);
}

}  // namespace
