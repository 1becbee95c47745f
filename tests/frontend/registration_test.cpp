// SPDX-License-Identifier: Apache-2.0
// Registration end to end: the agent, vyk-server on a loopback port of its
// own, and vykctl playing the person at the front end. Each test has its own
// installation tree, system root, IPC namespace and server database.
//
// Most tests run the agent's start-up (CVykAgent, linked into this test) in a
// forked child whose agent clock a driver moves, so that the online loop's
// 60-tick pauses take little real time; one runs the vykagent program itself.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "../core/CoreTestUtil.h"
#include "FrontEndTestUtil.h"
#include "PktProcessReg.h"
#include "VykInstance.h"
#include "VykPktChannel.h"
#include "../protocol/ClockDriver.h"

// The agent's start-up, for the forked agents below.
#include "../../src/core/VykAgent.cpp"

extern char** environ;

namespace {

using namespace fe;
using std::chrono::milliseconds;
using std::chrono::seconds;


std::string Bin(const std::string& name) { return std::string(VYK_BUILD_BIN_DIR) + "/" + name; }

// Starts a program with the current environment; its standard output and
// error go to outPath.
pid_t Spawn(const std::vector<std::string>& args, const std::string& outPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Exit status of pid within the limit; -1 (process killed) when it overran.
// No process (pid <= 0) is -2: kill() must never see such a pid, -1 would
// signal every process on the machine.
int WaitExit(pid_t pid, milliseconds limit) {
  if (pid <= 0) return -2;
  int status = 0;
  bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

struct ToolRun {
  int status;
  std::string out;
};

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns = "reg" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    setenv("VYK_IPC_NAMESPACE", ns.c_str(), 1);
    setenv("VYK_INSTALL_DIR", scratch.install.c_str(), 1);
    setenv("VYK_ROOT", scratch.root.c_str(), 1);
    unsetenv("LANG");
  }
  void TearDown() override {
    if (agent > 0) StopAgent();
    for (auto& s : servers) {
      if (s.second <= 0) continue;
      kill(s.second, SIGTERM);
      WaitExit(s.second, seconds(10));
    }
    std::string prefix = "vyk." + ns + ".";
    for (auto& e : std::filesystem::directory_iterator("/dev/shm"))
      if (e.path().filename().string().rfind(prefix, 0) == 0) unlink(e.path().c_str());
    unsetenv("VYK_IPC_NAMESPACE");
    unsetenv("VYK_INSTALL_DIR");
    unsetenv("VYK_ROOT");
  }

  std::string File(const std::string& name) { return scratch.dir.file(name); }

  // vyk-server on a free loopback port with its own database; its port.
  int StartServer(const std::string& name, std::vector<std::string> extra) {
    std::string portFile = File(name + ".port");
    std::vector<std::string> args = {Bin("vyk-server"), "--listen", "127.0.0.1:0", "--port-file", portFile,
                                     "--db", File(name + ".db"), "--shared", scratch.install + "/conf/VykShared.conf",
                                     "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_t pid = Spawn(args, File(name + ".out"));
    EXPECT_GT(pid, 0) << args[0];
    if (pid <= 0) return 0;
    servers[name] = pid;
    int port = 0;
    EXPECT_TRUE(WaitUntil([&] {
      std::ifstream in(portFile);
      return static_cast<bool>(in >> port) && port > 0;
    })) << ReadFile(File(name + ".out"));
    return port;
  }

  // `vyk-server clients --json` of that server's database.
  std::string Clients(const std::string& name) {
    ToolRun r = Tool({Bin("vyk-server"), "clients", "--db", File(name + ".db"), "--json"});
    return r.out;
  }

  // The customization that points the agent at the server.
  void PointAgentAt(int port) {
    CommonCustomInfo common;
    VYKOptionsInfo opts;
    opts.strIP = "127.0.0.1";
    opts.strPort = std::to_string(port);
    std::string err;
    ASSERT_EQ(utl_WriteCustomFile((scratch.install + "/TavroCustom.xml").c_str(), common, opts, &err), 0) << err;
  }

  // The agent's start-up in a child process whose clock a driver moves:
  // time goes on once every request sent has had its answer (or after a
  // three seconds without one: an answer lost). The dialogues wait for the
  // front end on that clock: unless a test wants them to give up, they wait
  // far longer than any test runs.
  void ForkAgent(milliseconds giveUp = std::chrono::hours(100)) {
    fflush(stdout);
    std::string out = File("agent.out");
    agent = fork();
    if (agent == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      vyk::ClockUseManual(1000000);
      AnswerBalance balance;
      ClockDriver driver([&] { return balance.Settled(); }, [&] { balance.Rebase(); }, seconds(3));
      driver.SetPace(20);
      SetRegDialogueGiveUp(giveUp);
      umask(0);
      // As main does: vykctl status tells a running agent by this lock.
      pid_t holder = 0;
      std::string why;
      if (AcquireInstanceLock(&holder, &why) != 0) _exit(10);
      PrepareSettingsDir();
      snprintf(g_szMainPath, sizeof(g_szMainPath), "%s", utl_GetInstallDir());
      if (loggerInit() != 0) _exit(255);
      BOOL ok;
      {
        CVykAgent vyk;
        ok = vyk.StartVykAgent();
      }
      _exit(ok ? 8 : 9);
    }
    ASSERT_GT(agent, 0);
  }

  void StartAgentProgram() {
    agent = Spawn({Bin("vykagent")}, File("agent.out"));
    ASSERT_GT(agent, 0);
  }

  void StopAgent() {
    PIPC_HANDLE stop = CreateEvent("VYK_MAIN");
    if (stop != nullptr) {
      SetEvent(stop);
      DestroyEvent(stop);
    }
    // A collection under way ends first: slow in a sanitizer build on a busy machine.
    EXPECT_EQ(WaitExit(agent, seconds(90)), 8) << AgentLog();
    agent = -1;
  }

  std::string AgentLog() {
    std::string all;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(scratch.install + "/log", ec))
      if (e.is_regular_file()) all += ReadFile(e.path().string());
    return all;
  }

  ToolRun Tool(const std::vector<std::string>& args, milliseconds limit = seconds(60)) {
    std::string out = File("tool.out");
    pid_t pid = Spawn(args, out);
    ToolRun r{pid > 0 ? WaitExit(pid, limit) : -2, ""};
    r.out = ReadFile(out);
    return r;
  }
  ToolRun Vykctl(std::vector<std::string> args, milliseconds limit = seconds(60)) {
    args.insert(args.begin(), Bin("vykctl"));
    return Tool(args, limit);
  }

  Bytes Status() { return ReadRaw(VYK_SHM_SRVC2UI_STATUS, kStatusSize); }
  bool WaitStatus(uint64_t online, uint64_t reg, milliseconds limit = seconds(90)) {
    return WaitUntil(
        [&] {
          Bytes b = Status();
          return !b.empty() && U64At(b, 8) == online && U64At(b, 16) == reg;
        },
        limit);
  }

  ScratchInstall scratch;
  std::string ns;
  pid_t agent = -1;
  std::map<std::string, pid_t> servers;
};

// The agent program itself: a number typed at the front end is accepted by a
// server that lets clients number their assets.
TEST_F(RegistrationTest, TypedNumberRegistersTheMachine) {
  PointAgentAt(StartServer("srv", {"--numbering", "client"}));
  StartAgentProgram();
  ToolRun reg = Vykctl({"register", "--asset-no", "A-1", "--confirm", "--timeout", "60"});
  ASSERT_EQ(reg.status, 0) << reg.out << AgentLog();
  EXPECT_NE(reg.out.find("registered as: A-1"), std::string::npos) << reg.out;

  ToolRun st = Vykctl({"status", "--json"});
  ASSERT_EQ(st.status, 0) << st.out;
  EXPECT_NE(st.out.find("\"registration\":\"registered\""), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("\"asset_no\":\"A-1\""), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("\"online\":\"online\""), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("\"server\":\"127.0.0.1\""), std::string::npos) << st.out;
  ToolRun human = Vykctl({"status"});
  EXPECT_NE(human.out.find("asset number:  A-1"), std::string::npos) << human.out;

  std::string clients = Clients("srv");
  EXPECT_NE(clients.find("\"asset_no\":\"A-1\""), std::string::npos) << clients;
  EXPECT_NE(clients.find("\"registration\":\"registered\""), std::string::npos) << clients;
}

// A number another machine holds is refused as "reduplicate" and asked for
// again; a second number is accepted.
TEST_F(RegistrationTest, TakenNumberRefusedThenSecondNumberAccepted) {
  PointAgentAt(StartServer("srv", {"--numbering", "client"}));
  ForkAgent();
  ASSERT_EQ(Vykctl({"register", "--asset-no", "TAKEN-1", "--confirm"}).status, 0) << AgentLog();
  StopAgent();
  // Another machine: a new client id and no number.
  std::filesystem::remove(scratch.root + "/etc/Vyk/vykClientId.conf");
  std::filesystem::remove(scratch.root + "/etc/Vyk/vykInfo.conf");
  ForkAgent();
  ASSERT_TRUE(WaitStatus(DOS_ONLINE, ARS_WAIT_INPUT_ID)) << AgentLog();

  ToolRun first = Vykctl({"register", "--asset-no", "TAKEN-1", "--confirm", "--json"});
  EXPECT_EQ(first.status, 3) << first.out;
  EXPECT_NE(first.out.find("\"reason\":6"), std::string::npos) << "asked again as taken: " << first.out;
  ToolRun second = Vykctl({"register", "--asset-no", "A-2", "--confirm"});
  ASSERT_EQ(second.status, 0) << second.out << AgentLog();
  EXPECT_NE(second.out.find("A-2"), std::string::npos);
  std::string clients = Clients("srv");
  EXPECT_NE(clients.find("\"asset_no\":\"TAKEN-1\""), std::string::npos) << clients;
  EXPECT_NE(clients.find("\"asset_no\":\"A-2\""), std::string::npos) << clients;
}

// Not confirming a new number asks for a number again.
TEST_F(RegistrationTest, CancelledConfirmationAsksForANumberAgain) {
  PointAgentAt(StartServer("srv", {"--numbering", "client"}));
  ForkAgent();
  ToolRun reg = Vykctl({"register", "--asset-no", "B-1", "--cancel", "--json"});
  EXPECT_EQ(reg.status, 3) << reg.out;
  EXPECT_NE(reg.out.find("\"answer\":\"cancelled\""), std::string::npos) << reg.out;
  size_t firstAsk = reg.out.find("\"question\":\"asset number\"");
  ASSERT_NE(firstAsk, std::string::npos) << reg.out;
  EXPECT_NE(reg.out.find("\"question\":\"asset number\"", firstAsk + 1), std::string::npos) << reg.out;
  EXPECT_TRUE(WaitStatus(DOS_ONLINE, ARS_WAIT_INPUT_ID));
  EXPECT_EQ(Clients("srv").find("B-1"), std::string::npos) << "nothing was registered";
}

// The server numbers and registers the machine by itself.
TEST_F(RegistrationTest, ServerNumbersAndRegistersByItself) {
  PointAgentAt(StartServer("srv", {"--numbering", "server", "--auto-register", "yes"}));
  ForkAgent();
  ToolRun reg = Vykctl({"register", "--json"});
  ASSERT_EQ(reg.status, 0) << reg.out << AgentLog();
  EXPECT_NE(reg.out.find("\"asset_no\":\"VYK-000001\""), std::string::npos) << reg.out;
  EXPECT_EQ(reg.out.find("\"question\""), std::string::npos) << "nobody was asked";
  std::string clients = Clients("srv");
  EXPECT_NE(clients.find("\"asset_type\":\"other\""), std::string::npos) << clients;
}

// Server numbers, information asked of the user; then, with the number lost
// on the machine, the server's description is confirmed.
TEST_F(RegistrationTest, InformationGivenThenDescriptionConfirmed) {
  PointAgentAt(StartServer("srv", {"--numbering", "server", "--auto-register", "no"}));
  ForkAgent();
  ToolRun info = Vykctl({"register", "--type", "laptop", "--vendor", "Generic", "--config", "8 GB <ram>",
                     "--position", "Room 1", "--json"});
  ASSERT_EQ(info.status, 0) << info.out << AgentLog();
  EXPECT_NE(info.out.find("\"choices\":\"Generic:pc;laptop;workstation;server;other\""), std::string::npos)
      << info.out;
  std::string clients = Clients("srv");
  EXPECT_NE(clients.find("\"asset_type\":\"laptop\""), std::string::npos) << clients;
  EXPECT_NE(clients.find("\"vendor\":\"Generic\""), std::string::npos) << clients;
  StopAgent();

  std::filesystem::remove(scratch.root + "/etc/Vyk/vykInfo.conf");
  ForkAgent();
  ASSERT_TRUE(WaitStatus(DOS_ONLINE, ARS_WAIT_CONFIRM_INFO)) << AgentLog();
  ToolRun confirm = Vykctl({"register", "--confirm", "--json"});
  ASSERT_EQ(confirm.status, 0) << confirm.out << AgentLog();
  EXPECT_NE(confirm.out.find("\"question\":\"confirm the asset information\""), std::string::npos) << confirm.out;
  EXPECT_NE(confirm.out.find("\"type\":\"laptop\""), std::string::npos) << confirm.out;
  EXPECT_NE(confirm.out.find("\"config\":\"8 GB <ram>\""), std::string::npos) << confirm.out;
  EXPECT_NE(confirm.out.find("\"asset_no\":\"VYK-000001\""), std::string::npos) << confirm.out;
}

// The final registration waits for the server's audit, then succeeds.
TEST_F(RegistrationTest, AuditWaitsThenSucceeds) {
  PointAgentAt(StartServer("srv", {"--numbering", "server", "--auto-register", "yes", "--audit", "required"}));
  ForkAgent();
  std::string out = File("register.out");
  pid_t reg = Spawn({Bin("vykctl"), "register", "--json", "--timeout", "90"}, out);
  ASSERT_GT(reg, 0);
  // The agent does not publish the wait for the audit; the server shows it.
  ASSERT_TRUE(WaitUntil([&] { return Clients("srv").find("\"audit\":\"wait\"") != std::string::npos; }))
      << Clients("srv") << AgentLog();
  EXPECT_NE(U64At(Status(), 16), static_cast<uint64_t>(ARS_DONE));
  ToolRun audit = Tool({Bin("vyk-server"), "audit", "VYK-000001", "success", "--db", File("srv.db")});
  ASSERT_EQ(audit.status, 0) << audit.out;
  EXPECT_EQ(WaitExit(reg, seconds(60)), 0) << ReadFile(out) << AgentLog();
  EXPECT_NE(ReadFile(out).find("\"asset_no\":\"VYK-000001\""), std::string::npos) << ReadFile(out);
}

// Nobody answers: the dialogue gives up after its (here short) time and the
// agent goes online again, which asks again.
TEST_F(RegistrationTest, FrontEndThatNeverAnswers) {
  PointAgentAt(StartServer("srv", {"--numbering", "client"}));
  ForkAgent(milliseconds(1500));
  uint64_t firstAsk = 0;
  ASSERT_TRUE(WaitUntil([&] {
    Bytes q = ReadRaw(VYK_SHM_SRVC2UI_REG, kRegSize);
    if (q.empty() || U64At(q, 8) != OP_TYPE_INPUT_ID) return false;
    firstAsk = U64At(q, 0);
    return true;
  }, seconds(90))) << AgentLog();
  ASSERT_TRUE(WaitUntil([&] { return AgentLog().find("no asset number after") != std::string::npos; }))
      << AgentLog();
  EXPECT_TRUE(WaitUntil([&] {
    Bytes q = ReadRaw(VYK_SHM_SRVC2UI_REG, kRegSize);
    return U64At(q, 8) == OP_TYPE_INPUT_ID && U64At(q, 0) > firstAsk;
  }, seconds(90))) << "no second question after going online again";
}

// The front end's server address moves the channel to another server; the
// user name and the log level reach the agent at run time.
TEST_F(RegistrationTest, FrontEndMovesTheAgentToAnotherServer) {
  PointAgentAt(StartServer("one", {"--numbering", "server"}));
  int two = StartServer("two", {"--numbering", "server"});
  ForkAgent();
  ASSERT_EQ(Vykctl({"register"}).status, 0) << AgentLog();
  ASSERT_EQ(Clients("two"), "[]\n");

  ToolRun user = Vykctl({"set-user", "alice"});
  ASSERT_EQ(user.status, 0) << user.out;
  ToolRun moved = Vykctl({"set-server", "127.0.0.1", std::to_string(two)});
  ASSERT_EQ(moved.status, 0) << moved.out;
  EXPECT_TRUE(WaitUntil([&] { return Clients("two").find("\"login_user\":\"alice\"") != std::string::npos; },
                        seconds(90)))
      << Clients("two") << AgentLog();
  EXPECT_NE(Clients("two").find("\"asset_no\":\"VYK-000001\""), std::string::npos) << "the number went along";

  ToolRun level = Vykctl({"log-level", "5"});
  EXPECT_EQ(level.status, 0) << level.out;
  EXPECT_NE(Vykctl({"status", "--json"}).out.find("\"log_level\":5"), std::string::npos);
  ToolRun level9 = Vykctl({"log-level", "9"});
  EXPECT_EQ(level9.status, 0) << "9 is taken as 5: " << level9.out;
  // --save also keeps it for the next start.
  ToolRun level3 = Vykctl({"log-level", "3", "--save"});
  EXPECT_EQ(level3.status, 0) << level3.out;
  EXPECT_NE(Vykctl({"status", "--json"}).out.find("\"log_level\":3"), std::string::npos);
  EXPECT_EQ(ReadFile(scratch.install + "/conf/Tavro.conf"), "LOG_LEVEL=3\n");
}

}  // namespace
