// SPDX-License-Identifier: Apache-2.0
// vykctl status as an administrator and a monitoring system use it: against
// no agent (what the agent's files say), and against a running agent under a
// private IPC namespace, online with vyk-server and offline once the server
// is gone. The exit status is what `systemctl is-active` users expect.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../core/CoreTestUtil.h"
#include "../protocol/VykServerProcess.h"
#include "AssetQueueFormat.h"
#include "DevManager.h"
#include "RootedPath.h"
#include "TavroUtility.h"
#include "VykaSharedMemMng.h"
#include "pipc.h"

extern char** environ;

namespace {

const auto kHangGuard = std::chrono::seconds(40);

struct CtlRun {
  int rc = -1;
  std::string out;
};

class VykctlStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    ns = "ctlstatus" + std::to_string(getpid()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
    setenv("VYK_IPC_NAMESPACE", ns.c_str(), 1);
    setenv("VYK_INSTALL_DIR", scratch.install.c_str(), 1);
    setenv("VYK_ROOT", scratch.root.c_str(), 1);
    // The agent collects at once: its tools are silent stand-ins here, and
    // the device-control commands are never the real ones.
    const std::string bin = scratch.dir.file("fakebin");
    std::filesystem::create_directories(bin);
    for (const char* tool : {"systemctl", "ss", "dpkg-query", "rpm", "gsettings", "sudo", "udevadm", "service"}) {
      WriteFile(bin + "/" + tool, "#!/bin/sh\nexit 0\n");
      chmod((bin + "/" + tool).c_str(), 0755);
    }
    oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override {
    if (agent > 0) {
      kill(agent, SIGKILL);
      waitpid(agent, nullptr, 0);
    }
    // Everything the agent and the test made under this namespace.
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/dev/shm", ec))
      if (e.path().filename().string().rfind("vyk." + ns + ".", 0) == 0) std::filesystem::remove(e.path(), ec);
    unsetenv("VYK_IPC_NAMESPACE");
    unsetenv("VYK_INSTALL_DIR");
    unsetenv("VYK_ROOT");
    setenv("PATH", oldPath.c_str(), 1);
  }

  static std::vector<char*> Env(std::vector<std::string>& flat) {
    flat.clear();
    for (char** e = environ; *e; ++e) flat.push_back(*e);
    std::vector<char*> envp;
    for (auto& s : flat) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    return envp;
  }

  CtlRun Vykctl(const std::vector<std::string>& args) {
    std::vector<std::string> all = {std::string(VYK_BUILD_BIN_DIR) + "/vykctl"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    std::vector<std::string> flat;
    std::vector<char*> envp = Env(flat);
    pid_t pid = -1;
    CtlRun r;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.rc = WEXITSTATUS(status);
    return r;
  }

  // Polls `vykctl status --json` until it exits with `rc`.
  CtlRun WaitForStatus(int rc) {
    CtlRun r;
    auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < until) {
      r = Vykctl({"status", "--json"});
      if (r.rc == rc) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return r;
  }

  void StartAgent() {
    std::string bin = std::string(VYK_BUILD_BIN_DIR) + "/vykagent";
    char* argv[] = {&bin[0], nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> flat;
    std::vector<char*> envp = Env(flat);
    ASSERT_EQ(posix_spawn(&agent, bin.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  std::string AgentLog() const {
    std::string all;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(scratch.install + "/log", ec))
      if (e.is_regular_file()) all += ReadFile(e.path().string());
    return all;
  }

  void PointAgentAt(unsigned port) {
    CommonCustomInfo common;
    common.strProductName = "Tavro";
    VYKOptionsInfo opts;
    opts.strIP = "127.0.0.1";
    opts.strPort = std::to_string(port);
    std::string err;
    ASSERT_EQ(utl_WriteCustomFile((scratch.install + "/TavroCustom.xml").c_str(), common, opts, &err), CUS_OK)
        << err;
  }

  ScratchInstall scratch;
  std::string ns, oldPath;
  pid_t agent = -1;
};

// One queue item as the agent writes it (AssetQueueFormat.h), built by hand.
std::string QueueItem(char type, const std::string& payload) {
  std::string item(1, type);
  for (int i = 0; i < 8; ++i) item += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  return item + payload;
}

TEST_F(VykctlStatus, NoAgentIsStatus3AndTheFilesStillTell) {
  const std::string etc = scratch.root + "/etc/Vyk";
  std::filesystem::create_directories(etc);
  std::filesystem::create_directories(scratch.root + "/etc/udev/rules.d");
  std::filesystem::create_directories(scratch.install + "/Data");

  // Last collection: the snapshot's time. Queue: two items and a cut third.
  const std::string snap = scratch.install + "/Data/AssetInfoSnap.xml";
  WriteFile(snap, "<AssetInfo/>");
  struct timeval times[2] = {{1760000000, 0}, {1760000000, 0}};
  ASSERT_EQ(utimes(snap.c_str(), times), 0);
  const std::string queue = QueueItem(1, std::string(40, 'w')) + QueueItem(2, std::string(7, 'c')) +
                            QueueItem(2, std::string(30, 'x')).substr(0, 20);
  WriteFile(scratch.install + "/Data/AssetInfoMap.aim", queue);
  // The last whole report the server acknowledged.
  WriteFile(etc + "/vykInfo.conf", "TotalAssetReported=1\t\nReportDays=7\t\nReportStamp=1750000000\t\n");
  chmod((etc + "/vykInfo.conf").c_str(), 0600);
  // A stored policy: storage and phones blocked, two storage devices let in;
  // its check covers the machine's client id.
  const char* const kId = "00112233445566778899AABBCCDDEEFF";
  WriteFile(etc + "/vykClientId.conf", std::string("ClientId=") + kId + "\t\n");
  chmod((etc + "/vykClientId.conf").c_str(), 0600);
  snprintf(g_szClientId, sizeof(g_szClientId), "%s", kId);
  vyk::SetRootDir(scratch.root);
  ASSERT_TRUE(g_devManager.AddWhiteUsbItem("0781", "5567", E_USB_STOR));
  ASSERT_TRUE(g_devManager.AddWhiteUsbItem("090c", "1000", E_USB_STOR));
  VykDevicePolicyInfo policy;
  policy.dwDeviceDisable = DEV_BIT_REPORT_DEV_INFO | DEV_BIT_DISABLE_USB_STORAGE | DEV_BIT_DISABLE_USB_PHONE;
  ASSERT_TRUE(SaveDevicePolicy(policy, "blocked by policy"));
  vyk::SetRootDir("");
  g_szClientId[0] = '\0';
  char mask[16];
  snprintf(mask, sizeof(mask), "0x%05lX", static_cast<unsigned long>(policy.dwDeviceDisable));
  // Two devices blocked now, by the agent's rule lines.
  const char* rule = "ACTION==\"add\" ,ATTR{idVendor}==\"%s\",ATTR{idProduct}==\"%s\", "
                     "RUN=\"/bin/sh -c 'echo 0 > /sys/$devpath/authorized'\"\t\n";
  char line[256];
  snprintf(line, sizeof(line), rule, "1b1c", "1a0f");
  WriteFile(scratch.root + "/etc/udev/rules.d/1-vykdisablestorage.rules", line);
  snprintf(line, sizeof(line), rule, "12d1", "107e");
  WriteFile(scratch.root + "/etc/udev/rules.d/3-vykdisableusbphone.rules", line);
  // A status record left behind by an agent that died says "online": it
  // must not count.
  ShareMemSrvcToUiStatusInfo stale;
  memset(&stale, 0, sizeof(stale));
  stale.dwVykOnlineStatus = DOS_ONLINE;
  PIPC_HANDLE shm = CreateSharedMem(VYK_SHM_SRVC2UI_STATUS, sizeof(stale));
  ASSERT_NE(shm, nullptr);
  ASSERT_EQ(WriteSharedMem(shm, &stale, sizeof(stale)), 0);
  DestroySharedMem(shm);

  CtlRun json = Vykctl({"status", "--json"});
  EXPECT_EQ(json.rc, 3) << json.out;
  for (const std::string& field : std::vector<std::string>{
       "\"running\":false", "\"pid\":0", "\"last_collection\":1760000000", "\"last_report\":1750000000",
        "\"queue_items\":2", "\"queue_bytes\":" + std::to_string(queue.size()), "\"queue_damaged\":true",
        "\"device_policy_stored\":true", "\"device_policy_mask\":\"" + std::string(mask) + "\"",
        "\"disabled_classes\":[\"usb-storage\",\"usb-phone\"]",
        "\"white_list_storage\":2", "\"white_list_phone\":0",
        std::string("\"blocked\":[{\"vendor\":\"1b1c\",\"product\":\"1a0f\",\"class\":\"storage\"},"
                    "{\"vendor\":\"12d1\",\"product\":\"107e\",\"class\":\"phone\"}]")})
    EXPECT_NE(json.out.find(field), std::string::npos) << field << " in " << json.out;
  EXPECT_EQ(json.out.find("\"online\""), std::string::npos) << "a dead agent's record shown: " << json.out;
  EXPECT_EQ(json.out.back(), '\n');
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << "one JSON object on one line";

  CtlRun text = Vykctl({"status"});
  EXPECT_EQ(text.rc, 3);
  for (const char* l : {"agent:         not running\n", "report queue:  2 items, ",
                        "device policy: usb-storage, usb-phone disabled; white lists: storage 2, other 0, phone 0\n",
                        "blocked now:   1b1c:1a0f (storage), 12d1:107e (phone)\n"})
    EXPECT_NE(text.out.find(l), std::string::npos) << l << " in\n" << text.out;

  EXPECT_EQ(Vykctl({"status", "--bogus"}).rc, 2);
}

// The agent from the repository's tree, which holds the example secrets:
// it says so at start-up. Online with the server (0), offline once the
// server is gone (1), not running after vykctl stop (3).
TEST_F(VykctlStatus, RunningAgentOnlineThenOffline) {
  auto server = std::make_unique<VykServerProcess>(scratch.dir.path(), scratch.install + "/conf/VykShared.conf",
                                                   std::vector<std::string>{});
  ASSERT_NE(server->port(), 0);
  PointAgentAt(server->port());
  StartAgent();

  CtlRun online = WaitForStatus(0);
  ASSERT_EQ(online.rc, 0) << online.out << AgentLog();
  EXPECT_NE(online.out.find("\"running\":true,\"pid\":" + std::to_string(agent) + ","), std::string::npos)
      << online.out;
  EXPECT_NE(online.out.find("\"online\":\"online\""), std::string::npos) << online.out;
  EXPECT_NE(online.out.find("\"server\":\"127.0.0.1\""), std::string::npos) << online.out;

  // The report thread, and only it, collects at nice 19 in the idle I/O class
  // (the rest keeps the nice value the agent started with, this test's).
  errno = 0;
  const std::string startNice = std::to_string(getpriority(PRIO_PROCESS, 0));
  ASSERT_NE(startNice, "19") << "the test must not run at nice 19";
  int idleThreads = 0, idleIo = 0;
  std::error_code ec;
  for (auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(agent) + "/task", ec)) {
    const std::string stat = ReadFile(task.path().string() + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    // Fields after the command: state is field 3, nice field 19.
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    for (int i = 3; i <= 19 && (fields >> field); ++i) {
    }
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (field == "19") {
      ++idleThreads;
      if ((syscall(SYS_ioprio_get, 1, tid) >> 13) == 3) ++idleIo;
    } else if (tid == agent) {
      EXPECT_EQ(field, startNice) << "the main thread keeps its priority";
    }
  }
  EXPECT_GE(idleThreads, 1) << "no thread of the agent at nice 19";
  EXPECT_EQ(idleIo, idleThreads) << "a nice-19 thread outside the idle I/O class";

  const std::string log = AgentLog();
  EXPECT_NE(log.find("L1 initVyka: " + scratch.install +
                     "/conf/VykShared.conf still holds the shipped example PACKET_KEY, CHECKSUM_SUFFIX, "
                     "TEXT_CIPHER_KEY, CUSTOM_SIGN_KEY"),
            std::string::npos)
      << log;

  server->Stop();
  CtlRun offline = WaitForStatus(1);
  EXPECT_EQ(offline.rc, 1) << offline.out << AgentLog();
  EXPECT_NE(offline.out.find("\"running\":true"), std::string::npos) << offline.out;
  // Offline, the likeliest causes are named, keys that differ among them.
  EXPECT_NE(offline.out.find("\"offline_hint\":"), std::string::npos) << offline.out;
  EXPECT_NE(offline.out.find("PACKET_KEY and CHECKSUM_SUFFIX"), std::string::npos) << offline.out;
  EXPECT_EQ(online.out.find("offline_hint"), std::string::npos) << online.out;

  EXPECT_EQ(Vykctl({"stop"}).rc, 0);
  int status = 0;
  ASSERT_EQ(waitpid(agent, &status, 0), agent);
  agent = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 8) << status;
  CtlRun gone = Vykctl({"status"});
  EXPECT_EQ(gone.rc, 3) << gone.out;
  EXPECT_NE(gone.out.find("agent:         not running\n"), std::string::npos) << gone.out;
}

}  // namespace
