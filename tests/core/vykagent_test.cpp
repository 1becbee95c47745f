// SPDX-License-Identifier: Apache-2.0
// The vykagent executable as a supervisor runs it: against a scratch
// installation tree and system root, with a private IPC namespace, stopped
// through the named event "VYK_MAIN".
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestUtil.h"
#include "pipc.h"

extern char** environ;

namespace {

// Generous bounds that only guard against a hung agent.
const auto kHangGuard = std::chrono::seconds(30);

class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ns = "coretest" + std::to_string(getpid()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
    setenv("VYK_IPC_NAMESPACE", ns.c_str(), 1);
    setenv("VYK_INSTALL_DIR", scratch.install.c_str(), 1);
    setenv("VYK_ROOT", scratch.root.c_str(), 1);
    stdoutPath = scratch.dir.path() + "/stdout.txt";
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    RemoveIpcNamespace(ns);
    unsetenv("VYK_IPC_NAMESPACE");
    unsetenv("VYK_INSTALL_DIR");
    unsetenv("VYK_ROOT");
  }

  // Starts the agent with the scratch trees; `lang` nullptr leaves LANG unset.
  void Start(const char* lang) { pid = Spawn(lang); }

  pid_t Spawn(const char* lang) {
    pid_t child = -1;
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env.erase("LANG");
    env.erase("LC_ALL");
    if (lang) env["LANG"] = lang;
    env["VYK_INSTALL_DIR"] = scratch.install;
    env["VYK_ROOT"] = scratch.root;
    env["VYK_IPC_NAMESPACE"] = ns;
    std::vector<std::string> flat;
    for (auto& kv : env) flat.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (auto& s : flat) envp.push_back(&s[0]);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&fa, stderrFd, STDERR_FILENO);
    std::string bin = std::string(VYK_BUILD_BIN_DIR) + "/vykagent";
    char* argv[] = {&bin[0], nullptr};
    EXPECT_EQ(posix_spawn(&child, bin.c_str(), &fa, nullptr, argv, envp.data()), 0) << bin;
    posix_spawn_file_actions_destroy(&fa);
    return child;
  }

  // Exit status, or -1 when the agent did not end in time.
  int WaitExit() { return WaitExit(pid); }
  int WaitExit(pid_t& who) {
    auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      pid_t r = waitpid(who, &status, WNOHANG);
      if (r == who) {
        who = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // Everything written into the log directory so far.
  std::string Log() const {
    std::string all;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(scratch.install + "/log", ec))
      if (e.is_regular_file()) all += ReadFile(e.path().string());
    return all;
  }

  bool WaitForLog(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < until) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // vykctl with args, as the supervisor runs it; its exit status and output.
  int Vykctl(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string cmd = std::string(VYK_BUILD_BIN_DIR) + "/vykctl";
    for (const std::string& a : args) cmd += " " + a;
    cmd += " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) text += buf;
    int status = pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void SignalStop() {
    PIPC_HANDLE stop = CreateEvent("VYK_MAIN");
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(SetEvent(stop), 0);
    DestroyEvent(stop);
  }

  ScratchInstall scratch;
  std::string ns, stdoutPath;
  pid_t pid = -1;
  int stderrFd = -1;  // the agent's standard error when set
};

TEST_F(AgentProcess, NoLogLevelExits255BeforeLogging) {
  WriteFile(scratch.install + "/conf/Tavro.conf", "LANGUAGE=en\n");
  Start(nullptr);
  EXPECT_EQ(WaitExit(), 255);
  std::string out = ReadFile(stdoutPath);
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(Get Log level with -?\d+\.\nlogger init failed\.\n)")))
      << out;
  EXPECT_EQ(Log(), "");
}

// The front end's file may hold more settings than the agent keeps, with
// LOG_LEVEL anywhere in it.
TEST_F(AgentProcess, LongFrontEndConfigStillStarts) {
  std::string keys;
  for (int i = 0; i < 40; ++i) keys += "FRONT_END_KEY_" + std::to_string(i) + "=x\n";
  for (const std::string& conf : {"LOG_LEVEL=4\n" + keys, keys + "LOG_LEVEL=4\n"}) {
    WriteFile(scratch.install + "/conf/Tavro.conf", conf);
    Start(nullptr);
    ASSERT_TRUE(WaitForLog("dbg: initVykaSvc OK.")) << ReadFile(stdoutPath) << Log();
    SignalStop();
    EXPECT_EQ(WaitExit(), 8);
    std::filesystem::remove_all(scratch.install + "/log");
  }
}

TEST_F(AgentProcess, NormalRunStopsOnTheEvent) {
  Start(nullptr);
  ASSERT_TRUE(WaitForLog("dbg: initVykaSvc OK.")) << Log();
  const std::string log = Log();
  size_t start = log.find("-------VYK start------");
  size_t before = log.find("dbg.before initAssetNo.");
  size_t threads = log.find("StartWorkThreads end!");
  ASSERT_NE(start, std::string::npos);
  EXPECT_LT(start, before);
  EXPECT_LT(before, threads);
  EXPECT_NE(log.find("initVyka: client version EN Tavro "), std::string::npos) << log;

  // The settings directory and the client id live under the scratch root.
  const std::string idFile = scratch.root + "/etc/Vyk/vykClientId.conf";
  EXPECT_TRUE(std::regex_match(ReadFile(idFile), std::regex("ClientId=[0-9A-F]{32}\t\n")));
  EXPECT_EQ(FileMode(idFile), 0600u);
  // The instance lock names the agent.
  EXPECT_EQ(ReadFile(scratch.root + "/run/vykagent.pid"), std::to_string(pid) + "\n");
  // The agent clears its umask, yet only root may add or swap settings files.
  EXPECT_EQ(FileMode(scratch.root + "/etc/Vyk"), 0755u);

  SignalStop();
  EXPECT_EQ(WaitExit(), 8);
  EXPECT_NE(Log().find("startVyka: finished releaseVyka, quit now."), std::string::npos);
}

// The Chinese resource here carries a 20-character version text: it is cut
// to 19, and the short form takes characters 12-14 and 17-21 of
// "CH Tavro 0123456789ABCDEFGHI" whatever they are.
TEST_F(AgentProcess, ChineseLanguageChosenIgnoringCase) {
  WriteFile(scratch.install + "/resource/tavro_zh.txt",
            "MAC_LINUX_VERSION_DETAIL_SHOW=0123456789ABCDEFGHIJ\n");
  Start("zh_CN.utf-8");
  ASSERT_TRUE(WaitForLog("dbg: initVykaSvc OK.")) << Log();
  EXPECT_NE(Log().find("initVyka: client version CH Tavro 0123456789ABCDEFGHI, short form V3450-89ABC."),
            std::string::npos)
      << Log();
  SignalStop();
  EXPECT_EQ(WaitExit(), 8);
}

// "zh_CN.utf8" lacks the hyphen, so English is chosen, and its resource is
// missing: start-up fails, the agent does not wait and exits 9, so that a
// supervisor sees the failure (8 is a normal stop).
TEST_F(AgentProcess, MissingResourceFailsStartUp) {
  std::filesystem::remove(scratch.install + "/resource/tavro_en.txt");
  Start("zh_CN.utf8");
  EXPECT_EQ(WaitExit(), 9);
  const std::string log = Log();
  EXPECT_NE(log.find("load res failed."), std::string::npos) << log;
  EXPECT_NE(log.find("startVyka: initVykaSrvc failed."), std::string::npos) << log;
  EXPECT_EQ(log.find("dbg: initVykaSvc OK."), std::string::npos) << log;
  EXPECT_NE(log.find("startVyka: start-up failed, exit status 9."), std::string::npos) << log;
}

// Two agents on one installation: the second refuses at once and the first
// keeps running; vykctl stops the one that runs, and with none running says
// so and leaves no stop pending, so the next start runs. Temporaries a
// crash left are gone once an agent holds the lock.
TEST_F(AgentProcess, SecondAgentRefusesAndStopWithNoneLeavesNothingPending) {
  const std::string staleSettings = scratch.root + "/etc/Vyk/vykInfo.conf.AbC123";
  const std::string staleSnap = scratch.install + "/Data/AssetInfoSnap.xml.XyZ789";
  std::filesystem::create_directories(scratch.root + "/etc/Vyk");
  WriteFile(staleSettings, "AssetNo=\t\n");
  WriteFile(staleSnap, "<half");
  Start(nullptr);
  ASSERT_TRUE(WaitForLog("dbg: initVykaSvc OK.")) << Log();
  EXPECT_FALSE(std::filesystem::exists(staleSettings));
  EXPECT_FALSE(std::filesystem::exists(staleSnap));

  pid_t second = Spawn(nullptr);
  EXPECT_EQ(WaitExit(second), 10);
  EXPECT_NE(Log().find("startVyka: another agent (process " + std::to_string(pid) + ") is running; this one exits"),
            std::string::npos)
      << Log();
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the first agent keeps running";

  std::string said;
  EXPECT_EQ(Vykctl({"stop"}, &said), 0) << said;
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0 + pid) << "stop waited for the agent";
  pid = -1;
  EXPECT_EQ(Vykctl({"stop"}, &said), 0);
  EXPECT_NE(said.find("no agent is running"), std::string::npos) << said;

  std::filesystem::remove_all(scratch.install + "/log");
  Start(nullptr);
  ASSERT_TRUE(WaitForLog("dbg: initVykaSvc OK.")) << Log();
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "no stale stop ended the new start";
  SignalStop();
  EXPECT_EQ(WaitExit(), 8);
}

// A FIFO planted at the client-id file hung the agent before its stop event
// existed: it is refused at once and start-up fails visibly.
// Under systemd, with the shipped level: the journal (standard error, named
// by JOURNAL_STREAM) gets the key events with their priorities and none of
// the detail.
TEST_F(AgentProcess, JournalGetsTheShippedLevelsLines) {
  WriteFile(scratch.install + "/conf/Tavro.conf", ReadFile(std::string(VYK_INSTALL_TREE) + "/conf/Tavro.conf"));
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  struct stat st;
  ASSERT_EQ(fstat(sv[1], &st), 0);
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  setenv("JOURNAL_STREAM", stream.c_str(), 1);
  stderrFd = sv[1];
  Start(nullptr);
  unsetenv("JOURNAL_STREAM");
  close(sv[1]);
  ASSERT_TRUE(WaitForLog("dbg: initVykaSvc OK.")) << Log();
  SignalStop();
  EXPECT_EQ(WaitExit(), 8);
  std::string journal;
  char buf[4096];
  ssize_t n;
  while ((n = read(sv[0], buf, sizeof buf)) > 0) journal.append(buf, static_cast<size_t>(n));
  close(sv[0]);
  EXPECT_NE(journal.find("<6>[VykAgent] -------VYK start------\n"), std::string::npos) << journal;
  EXPECT_NE(journal.find("<6>[VykAgent] dbg: initVykaSvc OK.\n"), std::string::npos) << journal;
  // The example secrets of the source tree are a warning worth a notice.
  EXPECT_NE(journal.find("<5>[VykAgent] initVyka: "), std::string::npos) << journal;
  EXPECT_EQ(journal.find("<7>"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("\n[") , std::string::npos) << "every line carries a priority: " << journal;
}

TEST_F(AgentProcess, FifoAtClientIdFileFailsStartUpWithoutHanging) {
  std::filesystem::create_directories(scratch.root + "/etc/Vyk");
  const std::string idFile = scratch.root + "/etc/Vyk/vykClientId.conf";
  ASSERT_EQ(mkfifo(idFile.c_str(), 0600), 0);
  Start(nullptr);
  EXPECT_EQ(WaitExit(), 9);
  const std::string log = Log();
  EXPECT_NE(log.find("refused " + idFile + ": a FIFO"), std::string::npos) << log;
  EXPECT_NE(log.find("start-up stops"), std::string::npos) << log;
  struct stat st;
  ASSERT_EQ(lstat(idFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "nothing replaced what may hold the identity";
}

}  // namespace

namespace {

enum class Planted { File, Dir, Link, Fifo };

// Plants `kind` at `path` as another user (nobody) would; a link points at
// `target`, which must stay as it is.
void Plant(Planted kind, const std::string& path, const std::string& target) {
  const uid_t nobody = 65534;
  switch (kind) {
    case Planted::File: {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      ASSERT_GE(fd, 0) << path;
      ASSERT_EQ(write(fd, "planted", 7), 7);
      ASSERT_EQ(fchown(fd, nobody, nobody), 0);
      ASSERT_EQ(fchmod(fd, 0666), 0);
      close(fd);
      break;
    }
    case Planted::Dir:
      ASSERT_EQ(mkdir(path.c_str(), 0777), 0) << path;
      WriteFile(path + "/inside", "planted");
      ASSERT_EQ(chown((path + "/inside").c_str(), nobody, nobody), 0);
      ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
      ASSERT_EQ(chmod(path.c_str(), 0777), 0);
      break;
    case Planted::Link:
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
      ASSERT_EQ(lchown(path.c_str(), nobody, nobody), 0);
      break;
    case Planted::Fifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0666), 0) << path;
      ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
      ASSERT_EQ(chmod(path.c_str(), 0666), 0);
      break;
  }
}

}  // namespace

// Objects another user planted at the agent's names before it starts: the
// stop event, a segment the agent makes, the front end's segment it only
// reads, and the device-policy file. Each run plants every kind once, at a
// different place; the agent runs, nothing is followed or waited on, and
// vykctl stops it with the status of a normal stop.
TEST_F(AgentProcess, ObjectsPlantedAtItsNamesNeitherStopNorHoldTheAgent) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's objects needs root";
  const std::string target = scratch.dir.path() + "/target";
  WriteFile(target, "keep");
  std::filesystem::create_directories(scratch.root + "/etc/Vyk");
  const std::string places[] = {
      "/dev/shm" + vyk::IpcObjectName(vyk::IpcKind::Event, "VYK_MAIN"),
      "/dev/shm" + vyk::IpcObjectName(vyk::IpcKind::SharedMem, "Global\\SharedMem_Srvc2Ui_Status"),
      "/dev/shm" + vyk::IpcObjectName(vyk::IpcKind::SharedMem, "Global\\SharedMem_Tavro2Vyka_Info"),
      scratch.root + "/etc/Vyk/vykDevPolicy.ini",
  };
  const Planted kinds[] = {Planted::File, Planted::Dir, Planted::Link, Planted::Fifo};

  // vykctl reset, the unit's first step, replaces a link at the stop event.
  Plant(Planted::Link, places[0], target);
  std::string said;
  EXPECT_EQ(Vykctl({"reset"}, &said), 0) << said;
  struct stat st;
  ASSERT_EQ(lstat(places[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  RemoveIpcNamespace(ns);

  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    for (int p = 0; p < 4; ++p) Plant(kinds[(run + p) % 4], places[p], target);
    Start(nullptr);
    ASSERT_TRUE(WaitForLog("dbg: initVykaSvc OK.")) << Log();
    ASSERT_TRUE(WaitForLog("[FetchTavroInfoThrdEntry]ReadSharedMem")) << Log();
    EXPECT_EQ(Vykctl({"stop"}, &said), 0) << said;
    EXPECT_EQ(WaitExit(), 8) << Log();
    EXPECT_EQ(ReadFile(target), "keep") << "a planted link was followed";
    for (int p = 0; p < 2; ++p) {
      ASSERT_EQ(lstat(places[p].c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0) << places[p] << " not replaced";
    }
    EXPECT_EQ(Log().find("stop event returned -1"), std::string::npos) << Log();
    RemoveIpcNamespace(ns);
    std::filesystem::remove_all(places[3]);
    std::filesystem::remove_all(scratch.install + "/log");
  }
}
