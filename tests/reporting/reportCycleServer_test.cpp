// SPDX-License-Identifier: Apache-2.0
// The report cycle end to end: the agent's channel, online loop and report
// thread in this process, vyk-server as a child process on 127.0.0.1 (port
// 0), the collection fed by a scratch root and a fake dpkg-query, and the
// clock of the whole-report interval set by the test. The report thread's
// cycles are let through one at a time, so every step is awaited, never
// slept for.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AssetInfoMng.h"
#include "AssetPktMng.h"
#include "CfgFile.h"
#include "PktProcessReg.h"
#include "RootedPath.h"
#include "TavroUtility.h"
#include "VykAgentCommon.h"
#include "VykPktChannel.h"
#include "VykPktCipher.h"
#include "VykPktCommon.h"
#include "VykPktQueue.h"
#include "VykPolicyInfo.h"
#include "VykUpcalls.h"
#include "../protocol/ClockDriver.h"
#include "../protocol/VykServerProcess.h"
#include "ReportTestUtil.h"

namespace {

const std::string kServerBin = std::string(VYK_BUILD_BIN_DIR) + "/vyk-server";
const time_t kDay = 86400;
const char* const kClientId = "0123456789ABCDEF0123456789ABCDEF";

bool WaitFor(const std::function<bool()>& done, int seconds = 90) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The server's command line is the test's instrument, not what it tests
// (its own tests run it under the sanitizers in full): it runs without the
// leak check at its exit, which under the address sanitizer costs about
// half of each of the many runs.
int RunProgram(std::vector<std::string> args, std::string& out) {
  const char* asan = getenv("ASAN_OPTIONS");
  args.insert(args.begin(), {"/usr/bin/env", std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"});
  return vykproc::RunProgram(args, out);
}


struct Report {
  long id;
  std::string kind;
};

// The report thread's cycles, let through one at a time: the one-second
// pause at the top of each cycle waits for a permit. Other pauses wait on the
// agent's clock, which the test's driver moves.
std::atomic<int> s_permits{0};
std::atomic<int> s_waits{0};  // times the thread came back to the top of its loop
std::atomic<time_t> s_now{0};

bool TakePermit() {
  int p = s_permits.load();
  return p > 0 && s_permits.compare_exchange_strong(p, p - 1);
}

void GatedPause(unsigned ms) {
  if (ms < 1000) {
    vyk::ClockWaitUntil(vyk::ClockDeadline(ms), [] { return CAssetManager::stopping(); },
                        std::chrono::milliseconds(2));
    return;
  }
  ++s_waits;
  vyk::ClockWaitUntil(UINT64_MAX, [] { return CAssetManager::stopping() || TakePermit(); },
                      std::chrono::milliseconds(2));
}

time_t TestNow() { return s_now.load(); }

class ReportCycleServerTest : public ::testing::Test {
 protected:
  VykUpcalls m_upcalls;
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeAgentScratch("vyk-e2e", true, scratch, install, root));
    bin = scratch + "/bin";
    std::filesystem::create_directories(bin);
    ASSERT_TRUE(utl_CreateLog((scratch + "/log").c_str(), 4));

    // The only tool: dpkg-query printing the package list of the test.
    WriteFile(bin + "/dpkg-query", "#!/bin/sh\n/bin/cat '" + scratch + "/packages'\n");
    chmod((bin + "/dpkg-query").c_str(), 0755);
    packages = {"bash", "coreutils", "zlib1g"};
    WritePackages();
    oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", bin.c_str(), 1);

    WriteFile(scratch + "/policy.ini",
              // No heartbeat during a test: the agent stays online while the
              // server is down, and reports go on being queued.
              "[common]\npolicyInterval = 3600\nheartbeatInterval = 3600\n"
              "[asset]\nassetChangeInterval = 2\nreportAssetInfoInterval = 3\n");
    db = scratch + "/srv.db";

    snprintf(g_szClientId, sizeof g_szClientId, "%s", kClientId);
    snprintf(g_szHostId, sizeof g_szHostId, "%s", "HOSTID");
    g_szAssetNo.Clear();
    g_szCryptAssetNo.Clear();
    g_szRegAssetNo.Clear();
    ResetReportGlobals();
    g_statesSecondary.reset();
    ResetSessionPktIds();
    g_eVykOnlineStatus = DOS_PENDING;
    g_eAssetRegStatus = ARS_NO_REG;
    vyk::ClockUseManual(1000000);
    // The information dialogue the online reply starts is never answered
    // (the test sends the final request): it must not give up on the
    // driven clock in the middle of a test.
    SetRegDialogueGiveUp(std::chrono::hours(100));
    balance.Rebase();
    driver = std::make_unique<ClockDriver>([this] { return Settled(); }, [this] { balance.Rebase(); },
                                           std::chrono::seconds(20));
    ASSERT_EQ(CAssetManager::init(), 0);

    s_permits = 0;
    s_waits = 0;
    s_now = 1700000000;
    CAssetManager::hooks.now = TestNow;
    CAssetManager::hooks.pause = GatedPause;
    // The server's answers reach the report cycle as in the agent.
    m_upcalls.resetReportCycle = [] { CAssetManager::reset(); };
    m_upcalls.snapshotPath = CAssetManager::SnapFilePath;
    m_upcalls.requestWholeReport = CAssetManager::requestWholeReport;
    SetVykUpcalls(&m_upcalls);
  }

  void TearDown() override {
    StopAgent();
    StopServer();
    driver.reset();
    SetRegDialogueGiveUp(std::chrono::milliseconds(-1));
    CAssetManager::hooks = CAssetManager::kDefaultHooks;
    SetVykUpcalls(nullptr);
    vyk::ClockUseSteady();
    g_vykEntry.reset();
    g_eVykOnlineStatus = DOS_PENDING;
    g_eAssetRegStatus = ARS_NO_REG;
    g_vykPolicy.Set(VykPolicyInfo());
    setenv("PATH", oldPath.c_str(), 1);
    vyk::SetRootDir("");
    std::filesystem::remove_all(scratch);
  }

  void WritePackages() {
    std::string text;
    for (const std::string& p : packages) text += "\"" + p + "\"\t\"1.0\"\t\"1709647331\"\t\"installed\"\n";
    WriteFile(scratch + "/packages.tmp", text);
    rename((scratch + "/packages.tmp").c_str(), (scratch + "/packages").c_str());
  }

  void StartServer(const std::vector<std::string>& extra = {}) {
    const std::string portFile = scratch + "/port";
    unlink(portFile.c_str());
    std::vector<std::string> args = {kServerBin,    "serve",  "--listen", "127.0.0.1:0", "--port-file",
                                     portFile,      "--db",   db,         "--shared",    install + "/conf/VykShared.conf",
                                     "--policy",    scratch + "/policy.ini", "--auto-register", "no", "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    server = vykproc::SpawnChild(args, "", "/dev/null");
    ASSERT_GT(server.pid, 0);
    ASSERT_TRUE(WaitFor([&] { return FileSize(portFile) > 0; }, 20)) << "vyk-server did not start";
    const unsigned port = static_cast<unsigned>(std::stoul(ReadFile(portFile)));
    g_vykEntry.ulProxyIpV4 = 0x7F000001;
    g_vykEntry.usProxyPort = static_cast<USHORT>(port);
    ++serverEpoch;
    serverUp = true;
  }

  void StopServer() {
    serverUp = false;
    vykproc::StopChild(server);
  }

  // Time goes on once every datagram sent to the running server has had one
  // back, and at once while no server runs (nothing can answer). Runs on the
  // driver's thread.
  bool Settled() {
    const int epoch = serverEpoch.load();
    if (epoch != countedEpoch) {
      countedEpoch = epoch;
      balance.Rebase();
    }
    return !serverUp.load() || balance.Settled();
  }

  // The agent goes online; registered already, or registered now the way
  // the confirmation dialogue ends (which resets the asset manager and so
  // starts the report thread).
  void StartAgent() {
    const int waits = s_waits.load();
    ASSERT_TRUE(StartAssetPktMngThread());
    agentRunning = true;
    if (!g_szAssetNo.Empty()) {
      ASSERT_TRUE(WaitFor([] { return IsAssetRegDone() && IsVykAgentOnline(); }));
      ASSERT_EQ(CAssetManager::startReportThread(), 0);
    } else {
      ASSERT_TRUE(WaitFor([] { return IsVykAgentOnline() && !g_szRegAssetNo.Empty(); }));
      ASSERT_TRUE(SendVykAssetFinalReqPkt("<type>other</type>"));
      ASSERT_TRUE(WaitFor([] { return IsAssetRegDone(); }));
    }
    assetNo = g_szAssetNo.Get();
    ASSERT_FALSE(assetNo.empty());
    // The policy reply brings the periods of the cycle.
    ASSERT_TRUE(WaitFor([] { return g_vykPolicy.Get().vykConmmonPolicy.ulAssetReportInterval == 3; }));
    // The report thread waits at the top of its loop for its first cycle.
    ASSERT_TRUE(WaitFor([&] { return s_waits.load() > waits; }));
  }

  // As a stop of the process: the report thread, then the online loop.
  void StopAgent() {
    if (!agentRunning) return;
    s_permits = 0;
    CAssetManager::stopReportThread();
    StopAssetPktMngThread();
    StopRegDialogues();
    agentRunning = false;
    g_eVykOnlineStatus = DOS_PENDING;
    g_eAssetRegStatus = ARS_NO_REG;
    g_exceptPkt.reset();
    g_statesSecondary.reset();
  }

  // Lets n cycles of the report thread run and waits until it is back at
  // the top of its loop.
  void Cycles(int n) {
    const int waits = s_waits.load();
    s_permits += n;
    ASSERT_TRUE(WaitFor([&] { return s_waits.load() >= waits + n; })) << "the report thread did not come back";
  }

  // From a cycle that reported (the counter at 0) to the next change check:
  // the period of the policy (2) runs out, then one more cycle checks.
  void Check() { Cycles(4); }

  std::vector<Report> Reports() {
    std::string out;
    if (RunProgram({kServerBin, "reports", assetNo, "--db", db, "--json"}, out) != 0) return {};
    std::vector<Report> r;
    std::regex item("\\{\"id\":([0-9]+),\"kind\":\"([a-z]+)\"");
    for (std::sregex_iterator it(out.begin(), out.end(), item), e; it != e; ++it)
      r.push_back({std::stol((*it)[1]), (*it)[2]});
    return r;
  }

  static std::string KindsOf(const std::vector<Report>& reports) {
    std::string k;
    for (const Report& r : reports) k += (k.empty() ? "" : ",") + r.kind;
    return k;
  }

  std::string Kinds() { return KindsOf(Reports()); }

  // Each look runs the server's command line (slow under a sanitizer):
  // the reports of the last look are kept for the caller.
  bool WaitKinds(const std::string& kinds, std::vector<Report>* last = nullptr) {
    std::vector<Report> r;
    const bool ok = WaitFor([&] {
      r = Reports();
      return KindsOf(r) == kinds;
    });
    if (last != nullptr) *last = std::move(r);
    return ok;
  }

  std::string Document(long id) {
    std::string out;
    EXPECT_EQ(RunProgram({kServerBin, "show", std::to_string(id), "--db", db, "--json"}, out), 0);
    size_t pos = out.find("\"document\":");
    if (pos == std::string::npos) return "";
    pos += 11;
    return JsonText(out, pos);
  }

  std::string LastDocument() {
    std::vector<Report> r = Reports();
    return r.empty() ? "" : Document(r.back().id);
  }

  int Admin(const std::vector<std::string>& args) {
    std::vector<std::string> full = {kServerBin};
    full.insert(full.end(), args.begin(), args.end());
    full.insert(full.end(), {"--db", db});
    std::string out;
    return RunProgram(full, out);
  }

  std::string Events() {
    std::string out;
    RunProgram({kServerBin, "events", assetNo, "--db", db, "--json"}, out);
    return out;
  }

  std::string Setting(const char* key) { return InfoSetting(root, key); }

  std::string AddPackage(const std::string& name) {
    packages.push_back(name);
    WritePackages();
    return "<installSoftItem><type>add</type><name>" + name + "</name>";
  }

  static std::string WithoutTime(std::string doc) {
    size_t b = doc.find("<changeTime>");
    size_t e = doc.find("</changeTime>");
    if (b != std::string::npos && e != std::string::npos) doc.erase(b, e - b);
    return doc;
  }

  std::string scratch, install, root, bin, db, oldPath, assetNo;
  std::vector<std::string> packages;
  vykproc::ChildProcess server;
  bool agentRunning = false;
  AnswerBalance balance;
  std::atomic<bool> serverUp{false};
  std::atomic<int> serverEpoch{0};
  int countedEpoch = 0;
  std::unique_ptr<ClockDriver> driver;
};

TEST_F(ReportCycleServerTest, WholeReportChangesScansAndTheInterval) {
  StartServer();
  StartAgent();

  // First run: the whole inventory, stored as the encoder made it.
  Cycles(1);
  ASSERT_TRUE(WaitKinds("whole")) << Kinds();
  const std::string stored = LastDocument();
  EXPECT_EQ(WithoutTime(stored), WithoutTime(ReadFile(CAssetManager::SnapFilePath())));
  EXPECT_NE(stored.find("<name>zlib1g</name>"), std::string::npos);
  EXPECT_EQ(FileSize(CAssetManager::AimFilePath()), 0);
  EXPECT_EQ(Setting("TotalAssetReported"), "1");

  // No change: nothing.
  Check();
  EXPECT_EQ(Kinds(), "whole");

  // A package added between two checks: a change report holding it.
  const std::string added = AddPackage("zsh");
  Check();
  ASSERT_TRUE(WaitKinds("whole,change")) << Kinds();
  EXPECT_NE(LastDocument().find(added), std::string::npos);

  // A scan with nothing changed: the no-change document, then the answer.
  ASSERT_EQ(Admin({"scan", assetNo}), 0);
  ASSERT_TRUE(WaitFor([] { return g_bAssetScanPending.load() != 0; }));
  Cycles(1);
  ASSERT_TRUE(WaitKinds("whole,change,scan")) << Kinds();
  const std::string noChange = LastDocument();
  EXPECT_EQ(noChange.find("installedSoft"), std::string::npos);
  EXPECT_NE(noChange.find("<software>"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return Events().find("scan answered") != std::string::npos; })) << Events();
  EXPECT_EQ(g_bAssetScanPending, 0);

  // A scan for everything: a whole report, then the answer.
  ASSERT_EQ(Admin({"scan", assetNo, "--all"}), 0);
  ASSERT_TRUE(WaitFor([] { return g_bAssetScanPending.load() != 0; }));
  Cycles(1);
  ASSERT_TRUE(WaitKinds("whole,change,scan,whole")) << Kinds();
  EXPECT_EQ(g_bAllAssetScanReply, 0);
  EXPECT_EQ(g_bAssetScanPending, 0);

  // The whole-report interval (3 days): due after 4 days, and not again when
  // the clock goes back; the stamps are in the settings file.
  const time_t start = s_now.load();
  EXPECT_EQ(Setting("ReportStamp"), std::to_string(start));
  s_now = start + 4 * kDay;
  Cycles(1);
  ASSERT_TRUE(WaitKinds("whole,change,scan,whole,whole")) << Kinds();
  EXPECT_EQ(Setting("ReportStamp"), std::to_string(start + 4 * kDay));
  s_now = start + kDay;
  Check();
  EXPECT_EQ(Kinds(), "whole,change,scan,whole,whole");
  EXPECT_EQ(Setting("ReportStamp"), std::to_string(start + kDay));
}

// request-report: the answer to the next heartbeat asks for the whole
// inventory, and the next collection sends it whole even though the report
// thread still holds a snapshot in memory.
TEST_F(ReportCycleServerTest, RequestedReportIsWholeAtTheNextCollection) {
  WriteFile(scratch + "/policy.ini",
            "[common]\npolicyInterval = 3600\nheartbeatInterval = 1\n"
            "[asset]\nassetChangeInterval = 2\nreportAssetInfoInterval = 3\n");
  StartServer();
  StartAgent();
  Cycles(1);
  ASSERT_TRUE(WaitKinds("whole")) << Kinds();
  ASSERT_EQ(Admin({"request-report", assetNo}), 0);
  ASSERT_TRUE(WaitFor([] { return FileSize(CAssetManager::SnapFilePath()) == -1; })) << "no heartbeat asked";
  Cycles(1);
  ASSERT_TRUE(WaitKinds("whole,whole")) << Kinds();
  EXPECT_NE(LastDocument().find("<name>zlib1g</name>"), std::string::npos);
}

TEST_F(ReportCycleServerTest, RefusedReports) {
  StartServer();
  StartAgent();
  Cycles(1);
  ASSERT_TRUE(WaitKinds("whole"));

  struct Case {
    const char* what;
    const char* inject;
    bool whole;        // a whole report (the interval ran out) instead of a change
    const char* then;  // what the server holds after the next report
  } cases[] = {
      // Need recollect: queue and snapshot go, the next collection is whole.
      {"change, need recollect", "change:67596", false, "whole"},
      {"whole, need recollect", "info:67596", true, "whole"},
      // Unknown error: a change is dropped alone, a whole report with the queue.
      {"change, unknown error", "change:67501", false, "change"},
      {"whole, unknown error", "info:67501", true, "change"},
  };
  std::string kinds = "whole";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Admin({"inject-error", c.inject}), 0);
    AddPackage("refused" + std::to_string(n));
    if (c.whole) {
      s_now = s_now.load() + 4 * kDay;
      Cycles(1);
    } else {
      Check();
    }
    EXPECT_EQ(Kinds(), kinds);  // refused: nothing stored
    EXPECT_EQ(g_exceptPkt.bNeedReCollect, 0);
    EXPECT_EQ(g_exceptPkt.bAssetInfoFine, 1);
    EXPECT_EQ(g_exceptPkt.bAssetChgFine, 1);

    // The next report shows what the refusal left behind: a recollection
    // starts at once (no snapshot), otherwise at the next check.
    const std::string added = AddPackage("next" + std::to_string(n++));
    if (std::string(c.then) == "whole") {
      EXPECT_EQ(FileSize(CAssetManager::SnapFilePath()), -1);
      Cycles(1);
    } else {
      Check();
    }
    kinds += std::string(",") + c.then;
    std::vector<Report> stored;
    ASSERT_TRUE(WaitKinds(kinds, &stored)) << KindsOf(stored);
    const std::string doc = Document(stored.back().id);
    EXPECT_NE(doc.find(std::string(c.then) == "change" ? added : "<name>" + packages.back() + "</name>"),
              std::string::npos);
  }
}

TEST_F(ReportCycleServerTest, ReportsQueuedWhileTheServerIsDownAllArriveInOrder) {
  StartServer();
  StartAgent();
  Cycles(1);
  ASSERT_TRUE(WaitKinds("whole"));

  // The server goes down: each check queues its change report behind the
  // previous one, whose push finds no acknowledgement.
  StopServer();
  for (int i = 1; i <= 3; ++i) {
    AddPackage("p" + std::to_string(i));
    Check();
  }
  EXPECT_GT(FileSize(CAssetManager::AimFilePath()), 0);

  // The agent restarts, the server comes back: the queue goes out in order.
  StopAgent();
  StartServer();
  EXPECT_EQ(Kinds(), "whole");
  StartAgent();
  AddPackage("p4");
  Check();
  ASSERT_TRUE(WaitKinds("whole,change,change,change,change")) << Kinds();
  std::vector<Report> r = Reports();
  for (int i = 1; i <= 4; ++i) {
    const std::string doc = Document(r[i].id);
    EXPECT_NE(doc.find("<name>p" + std::to_string(i) + "</name>"), std::string::npos) << i;
  }
  EXPECT_EQ(FileSize(CAssetManager::AimFilePath()), 0);
}

TEST_F(ReportCycleServerTest, AReportTooLargeForOneDatagramIsDroppedAndTheNextGoesOut) {
  // Package names no compressor can shrink much: the whole report is far
  // beyond one datagram.
  unsigned seed = 7;
  for (int i = 0; i < 6000; ++i) {
    std::string name;
    for (int k = 0; k < 14; ++k) {
      seed = seed * 1103515245u + 12345u;
      name += "abcdefghijklmnopqrstuvwxyz0123456789"[(seed >> 16) % 36];
    }
    packages.push_back(name);
  }
  WritePackages();
  StartServer();
  StartAgent();
  Cycles(1);
  EXPECT_EQ(FileSize(CAssetManager::AimFilePath()), 0);
  EXPECT_EQ(Kinds(), "");
  EXPECT_NE(ReadFile(scratch + "/log/reportCycleServer_test.log").find("too large for one packet"), std::string::npos);

  const std::string added = AddPackage("zsh");
  Check();
  ASSERT_TRUE(WaitKinds("change")) << Kinds();
  EXPECT_NE(LastDocument().find(added), std::string::npos);
}

}  // namespace
