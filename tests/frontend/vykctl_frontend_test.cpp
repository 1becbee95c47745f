// SPDX-License-Identifier: Apache-2.0
// vykctl's front-end commands against the agent's segments made in this
// process: hints as they come, and command lines it refuses.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "FrontEndTestUtil.h"
#include "VykaSharedMemMng.h"

extern char** environ;

namespace {

using namespace fe;

// Runs vykctl with its standard output in outPath and standard error and input on /dev/null.
// Without async it waits and returns the exit code, or -1 when the spawn fails or a signal ends
// the tool. With async it stores the pid and returns 0 at once, and the caller must reap the
// child.
int RunVykctl(std::vector<std::string> args, const std::string& outPath, pid_t* async = nullptr) {
  args.insert(args.begin(), std::string(VYK_BUILD_BIN_DIR) + "/vykctl");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  // The pointers go into args, which is this function's own copy and lives until the spawn is
  // done.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  if (async != nullptr) {
    *async = pid;
    return 0;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class VykctlFrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUiSignalPauseForTest(std::chrono::milliseconds(0)); }
  void TearDown() override { SetUiSignalPauseForTest(std::chrono::milliseconds(-1)); }
  IpcSandbox sandbox;
  std::string out = sandbox.dir() + "/out.txt";
};

TEST_F(VykctlFrontEndTest, HintShowsHintsAsTheyCome) {
  ASSERT_TRUE(CreateSrvcToUiSharedMems());
  // Sent before the tool starts. The tool shows only hints that come after it, so this one must
  // never appear.
  SendHint("old hint");
  pid_t pid = -1;
  ASSERT_EQ(RunVykctl({"hint", "--json"}, out, &pid), 0);
  // Hints keep coming until the tool shows one (it takes only new ones).
  ASSERT_TRUE(WaitUntil([&] {
    // Sending again and again covers the time vykctl needs to attach. Each hint is 2000
    // characters, but the check below expects exactly 1024, so the tool shows at most 1024 of
    // them.
    SendHint(std::string(2000, 'x'));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return ReadFile(out).find("xxx") != std::string::npos;
  }));
  std::string text = ReadFile(out);
  EXPECT_EQ(text.find("old hint"), std::string::npos) << "a hint from before was shown";
  EXPECT_NE(text.find("{\"hint\":\"" + std::string(1024, 'x') + "\"}\n"), std::string::npos) << text;
  // SIGINT ends the watching tool, which must then exit with 0.
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(VykctlFrontEndTest, RefusedCommandLines) {
  // Each command line must be refused with exit 2. Examples are port 0 or 65536, an address part
  // of 300, a 129-character user, a 33-character asset number, a 1025-character description, and
  // --confirm together with --cancel.
  const std::vector<std::vector<std::string>> usage = {
      {"set-server"}, {"set-server", "10.0.0.300"}, {"set-server", "10.0.0.1", "0"},
      {"set-server", "10.0.0.1", "65536"}, {"set-server", "10.0.0.1", "9029", "x"},
      {"set-user", std::string(129, 'u')}, {"set-user"}, {"log-level", "x"}, {"log-level", "-1"},
      {"status", "extra"}, {"register", "--asset-no", std::string(33, '1')}, {"register", "--asset-no", ""},
      {"register", "--type", "tablet"}, {"register", "--confirm", "--cancel"},
      {"register", "--description", std::string(1025, 'd')}, {"register", "--timeout", "0"}, {"hint", "x"},
  };
  for (const auto& args : usage) EXPECT_EQ(RunVykctl(args, out), 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  // No segments are made in this test, so these two run with no agent present.
  EXPECT_EQ(RunVykctl({"status"}, out), 3) << "no agent: status 3, as systemctl is-active says";
  EXPECT_EQ(RunVykctl({"log-level", "3"}, out), 1) << "no agent: no configuration segment";
}

}  // namespace
