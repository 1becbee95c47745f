// SPDX-License-Identifier: Apache-2.0
// The vykagent program with production timing against vyk-server: the online
// thread started at start-up goes online with the server named in the
// customization, and stops with the agent.
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <memory>

#include "ChannelTestUtil.h"
#include "VykServerProcess.h"
#include "pipc.h"

namespace {

// The agent's log files so far.
std::string AgentLog(const std::string& install) {
  std::string all;
  // The error code keeps a missing log directory from throwing; the result is then just empty.
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(install + "/log", ec))
    if (e.is_regular_file()) all += ReadFile(e.path().string());
  return all;
}

// Polls every 50 ms without blocking; returns the exit status, or -1 when the process ended by a
// signal. On timeout it kills and reaps the process, so no zombie is left, and returns -1.
int WaitExit(pid_t pid, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

TEST(AgentE2e, AgentGoesOnlineWithTheServerAndStops) {
  ScratchInstall inst;
  // The pid in the namespace keeps concurrent test runs from sharing IPC objects.
  const std::string ns = "agente2e" + std::to_string(getpid());
  ScopedEnv installEnv("VYK_INSTALL_DIR", inst.install.c_str());
  ScopedEnv nsEnv("VYK_IPC_NAMESPACE", ns.c_str());
  // A shared_ptr built from nullptr with a deleter still calls the deleter, so the namespace is
  // removed on every exit, including an ASSERT return.
  std::shared_ptr<void> shmCleanup(nullptr, [&ns](void*) { RemoveIpcNamespace(ns); });
  VykServerProcess server(inst.dir.path(), inst.install + "/conf/VykShared.conf", {});
  ASSERT_NE(server.port(), 0);

  CommonCustomInfo common;
  common.strProductName = "Tavro";
  VYKOptionsInfo opts;
  opts.strIP = "127.0.0.1";
  opts.strPort = std::to_string(server.port());
  std::string err;
  // The agent reads the server address and port from this file at start-up.
  ASSERT_EQ(utl_WriteCustomFile((inst.install + "/TavroCustom.xml").c_str(), common, opts, &err), CUS_OK) << err;

  // The environment goes into a map so that VYK_ROOT replaces any inherited value rather than
  // being added twice.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["VYK_ROOT"] = inst.root;
  std::vector<std::string> flat;
  for (auto& kv : env) flat.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp;
  // envp points into the strings of `flat`, which must stay unchanged until posix_spawn has run.
  for (auto& s : flat) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::string bin = std::string(VYK_BUILD_BIN_DIR) + "/vykagent";
  char* argv[] = {&bin[0], nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  // The server numbers the new machine in its online reply.
  const bool online = Eventually([&] { return server.CountInLog("reply 1002 to") >= 1; }, std::chrono::seconds(30));
  // The server's reply alone is not enough; the agent's log must show that it handled the reply.
  const bool handled = Eventually([&] { return AgentLog(inst.install).find("[OnVykOnlineRsp]HI") != std::string::npos; },
                                  std::chrono::seconds(10));
  // Signalling this event asks the agent to stop; the test expects exit status 8.
  PIPC_HANDLE stop = CreateEvent("VYK_MAIN");
  ASSERT_NE(stop, nullptr);
  SetEvent(stop);
  DestroyEvent(stop);
  EXPECT_EQ(WaitExit(pid, std::chrono::seconds(30)), 8);
  shm_unlink(vyk::IpcObjectName(vyk::IpcKind::Event, "VYK_MAIN").c_str());

  // Results are checked only after the agent is stopped, so a failed expectation never leaves it
  // running.
  EXPECT_TRUE(online) << server.Log();
  EXPECT_TRUE(handled) << AgentLog(inst.install);
  const std::string clients = server.Admin({"clients", "--json"});
  EXPECT_NE(clients.find("VYK-"), std::string::npos) << clients;
  const std::string log = AgentLog(inst.install);
  const size_t start = log.find("before StartAssetPktMngThread!");
  const size_t loop = log.find("[AssetPktMngThrdEntry] HI.");
  ASSERT_NE(start, std::string::npos);
  // The asset thread must be started before its loop logs that it has begun.
  EXPECT_LT(start, loop);
  EXPECT_NE(log.find("[AssetPktMngThrdEntry] end."), std::string::npos) << "the loop was joined at shutdown";
}
