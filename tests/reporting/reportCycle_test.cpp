// SPDX-License-Identifier: Apache-2.0
// The report cycle against fake pushes, a fake collection and a set clock:
// every decision of a cycle and every acknowledgement outcome, one cycle at a
// time, with the real queue, snapshot and settings files in a scratch tree.
#include <dirent.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AssetInfoMng.h"
#include "CfgFile.h"
#include "RootedPath.h"
#include "TavroUtility.h"
#include "VykAgentCommon.h"
#include "VykPktCipher.h"
#include "VykPktCommon.h"
#include "VykPolicyInfo.h"
#include "VykWire.h"
#include "ReportTestUtil.h"
#include "assetXML.h"

namespace {

const time_t kDay = 86400;
const time_t kStart = 1700000000;

// How the fake channel ends one error-aware push, with the flags the
// acknowledgement handling leaves behind.
enum Outcome {
  kAck,        // acknowledged without error
  kLost,       // no acknowledgement (or quitting): the push resets the flags
  kRecollect,  // error 67596: new collection wanted, report not fine
  kUnknown,    // error 67590 and the like: report not fine
  kUnmarked,   // an error that marks nothing
};

struct Sent {
  USHORT type;
  std::string body;  // inflated
  size_t len;
};

struct World {
  std::vector<Sent> sent;
  std::deque<Outcome> outcomes;  // one per error-aware push; empty = kAck
  CAssetInfo next;               // what the collection finds
  int gathers = 0;
  time_t now = kStart;
  unsigned pausedMs = 0;
  unsigned char enc = ENCRYPT_TYPE_TEA;
};
World* W = nullptr;

std::string Inflate(const unsigned char* data, size_t len) {
  std::string out(8 << 20, '\0');
  uLongf outLen = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(&out[0]), &outLen, data, len) != Z_OK) return "<not zlib>";
  out.resize(outLen);
  return out;
}

BOOL FakePushWithErr(USHORT type, const unsigned char* data, size_t len, int compressed) {
  EXPECT_EQ(compressed, 1);
  W->sent.push_back({type, Inflate(data, len), len});
  Outcome o = kAck;
  if (!W->outcomes.empty()) {
    o = W->outcomes.front();
    W->outcomes.pop_front();
  }
  auto notFine = [type] {
    if (type == VYK_ASSET_INFO_UP) g_exceptPkt.bAssetInfoFine = 0;
    if (type == VYK_ASSET_CHANGE_UP) g_exceptPkt.bAssetChgFine = 0;
  };
  switch (o) {
    case kAck:
      return TRUE;
    case kLost:
      g_exceptPkt.reset();
      return FALSE;
    case kRecollect:
      g_exceptPkt.bNeedReCollect = 1;
      notFine();
      return FALSE;
    case kUnknown:
      notFine();
      return FALSE;
    case kUnmarked:
      return FALSE;
  }
  return FALSE;
}

BOOL FakePush(USHORT type, const unsigned char* data, size_t len, int compressed) {
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(compressed, 0);
  W->sent.push_back({type, "", 0});
  return TRUE;
}

time_t FakeNow() { return W->now; }
void FakePause(unsigned ms) { W->pausedMs += ms; }
int FakeGather(CAssetInfo& out) {
  ++W->gathers;
  out = W->next;
  return 0;
}
unsigned char FakeEnc(USHORT) { return W->enc; }

CSoftwareInfo Pkg(const std::string& name, const std::string& version) {
  return {name, version, "2024-03-05T08:09:10", ""};
}

CAssetInfo Machine() {
  CAssetInfo a;
  a.m_oMiscInfo.hostname = "desk-7";
  a.m_oInstalledSoftWares = {Pkg("bash", "5.2"), Pkg("coreutils", "9.1")};
  CProcessInfo p;
  p.name = "sshd";
  p.pid = "712";
  a.m_oProcesses = {p};
  return a;
}

// The encoding time is the only part of a document that moves.
std::string WithoutTime(std::string doc) {
  size_t b = doc.find("<changeTime>");
  size_t e = doc.find("</changeTime>");
  if (b != std::string::npos && e != std::string::npos) doc.erase(b, e - b);
  return doc;
}

// Text no compressor can shrink: a record whose whole report exceeds one
// datagram.
std::string Noise(size_t len, unsigned seed) {
  std::mt19937 gen(seed);
  static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(len, 'x');
  for (char& c : s) c = kAlnum[gen() % (sizeof kAlnum - 1)];
  return s;
}

class ReportCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeAgentScratch("vyk-cycle", false, scratch, install, root));
    ASSERT_TRUE(utl_CreateLog((scratch + "/log").c_str(), 4));

    world = World();
    world.next = Machine();
    cycles = 0;
    W = &world;
    CAssetManager::hooks = {FakePushWithErr, FakePush, FakeNow, FakePause, FakeGather, FakeEnc};

    ResetReportGlobals();
    g_eVykOnlineStatus = DOS_ONLINE;
    g_eAssetRegStatus = ARS_DONE;
    SetPolicy(5, 0);
    ASSERT_EQ(CAssetManager::init(), 0);
    m = std::make_unique<CAssetManager>(CAssetManager::AimFilePath(), CAssetManager::SnapFilePath());
  }

  void TearDown() override {
    m.reset();
    CAssetManager::hooks = CAssetManager::kDefaultHooks;
    W = nullptr;
    g_vykPolicy.Set(VykPolicyInfo());
    g_eVykOnlineStatus = DOS_PENDING;
    g_eAssetRegStatus = ARS_NO_REG;
    vyk::SetRootDir("");
    system(("rm -rf '" + scratch + "'").c_str());
  }

  static void SetPolicy(ULONG period, ULONG days) {
    VykPolicyInfo p;
    p.vykConmmonPolicy.ulAssetChgChkPeriod = period;
    p.vykConmmonPolicy.ulAssetReportInterval = days;
    g_vykPolicy.Set(p);
  }

  // As the thread body starts: bookkeeping and snapshot from disk.
  void Restart() {
    m = std::make_unique<CAssetManager>(CAssetManager::AimFilePath(), CAssetManager::SnapFilePath());
    m->reportInterval = g_iAssetReportInterval;
    m->lastReportTime = g_assetLastReportTime;
    m->loadAssetSnap();
  }

  void Cycles(int n) {
    for (int i = 0; i < n; ++i) m->reportCycle(cycles);
  }

  // Cycles until the change-check period has run out and one check ran.
  void ToNextCheck() {
    const unsigned long period = g_vykPolicy.Get().vykConmmonPolicy.ulAssetChgChkPeriod;
    while (cycles <= period) m->reportCycle(cycles);
    m->reportCycle(cycles);
  }

  // The first whole report, acknowledged: the state every later test starts from.
  void FirstReport() {
    Cycles(1);
    ASSERT_EQ(world.sent.size(), 1u);
    world.sent.clear();
  }

  // A queue item as a previous cycle left it.
  void Queue(char type, const std::string& doc) {
    m->aimItemType = type;
    m->aimItem = doc;
    ASSERT_EQ(m->WriteToAimFile(), 0);
  }

  std::string Setting(const char* key) { return InfoSetting(root, key); }

  std::string Log() {
    std::string all;
    if (DIR* d = opendir((scratch + "/log").c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).find(".log") != std::string::npos)
          all += ReadFile(scratch + "/log/" + e->d_name);
      closedir(d);
    }
    return all;
  }

  std::string Aim() const { return CAssetManager::AimFilePath(); }
  std::string Snap() const { return CAssetManager::SnapFilePath(); }

  std::vector<USHORT> Types() const {
    std::vector<USHORT> t;
    for (const Sent& s : world.sent) t.push_back(s.type);
    return t;
  }

  std::string scratch, install, root;
  World world;
  std::unique_ptr<CAssetManager> m;
  unsigned long cycles = 0;
};

TEST_F(ReportCycleTest, FirstRunSendsTheWholeReportAndEmptiesTheQueue) {
  Cycles(1);
  ASSERT_EQ(Types(), std::vector<USHORT>{VYK_ASSET_INFO_UP});
  CAssetXML enc;
  // The body is the queue item: the document and its zero byte.
  EXPECT_EQ(WithoutTime(world.sent[0].body), WithoutTime(enc.toXML(Machine()) + std::string(1, '\0')));
  EXPECT_EQ(FileSize(Aim()), 0);
  EXPECT_GT(FileSize(Snap()), 0);
  EXPECT_EQ(g_bTotalAssetReported, 1);
  EXPECT_EQ(Setting("TotalAssetReported"), "1");
  EXPECT_EQ(world.pausedMs, 500u);
  EXPECT_EQ(cycles, 0u);
}

TEST_F(ReportCycleTest, NotRegisteredIdlesAndAZeroPeriodBecomesTheDefault) {
  SetPolicy(0, 0);
  g_eAssetRegStatus = ARS_WAIT_FINAL_ACK;
  Cycles(3);
  EXPECT_EQ(world.gathers, 0);
  EXPECT_EQ(g_vykPolicy.Get().vykConmmonPolicy.ulAssetChgChkPeriod, 0u);

  g_eAssetRegStatus = ARS_DONE;
  FirstReport();
  EXPECT_EQ(g_vykPolicy.Get().vykConmmonPolicy.ulAssetChgChkPeriod, 600u);
  Cycles(600);  // C runs 1..600: no check yet
  EXPECT_EQ(world.gathers, 1);
  Cycles(2);
  EXPECT_EQ(world.gathers, 2);
}

TEST_F(ReportCycleTest, ChangeChecks) {
  FirstReport();
  // Nothing happens within the period.
  Cycles(5);
  EXPECT_EQ(world.gathers, 1);
  EXPECT_TRUE(world.sent.empty());

  // A check without a software change sends and queues nothing, even when
  // the volatile lists moved.
  world.next.m_oProcesses.clear();
  ToNextCheck();
  EXPECT_EQ(world.gathers, 2);
  EXPECT_TRUE(world.sent.empty());
  EXPECT_EQ(FileSize(Aim()), 0);
  EXPECT_NE(Log().find("deal no change."), std::string::npos);
  EXPECT_NE(Log().find("no change and not deal asset scan, do nothing."), std::string::npos);

  // A package added: a change report holding it.
  world.next.m_oInstalledSoftWares.push_back(Pkg("zsh", "5.9"));
  ToNextCheck();
  ASSERT_EQ(Types(), std::vector<USHORT>{VYK_ASSET_CHANGE_UP});
  const std::string& doc = world.sent[0].body;
  EXPECT_NE(doc.find("<installedSoft><installSoftItem><type>add</type><name>zsh</name><version>5.9</version>"),
            std::string::npos);
  EXPECT_EQ(doc.find("<name>bash</name>"), std::string::npos);
  EXPECT_EQ(FileSize(Aim()), 0);
  EXPECT_EQ(g_bTotalAssetReported, 1);
}

TEST_F(ReportCycleTest, ScanAnswers) {
  FirstReport();
  struct Case {
    const char* what;
    BOOL all;
    bool changed;
    std::vector<USHORT> types;
    const char* bodyHas;
    const char* bodyLacks;
  } cases[] = {
      // Nothing changed: the no-change document (volatile lists), then the answer.
      {"no change", 0, false, {VYK_ASSET_CHANGE_UP, VYK_ASSET_SCAN_RSP}, "<process><processItem>", "installedSoft"},
      // A change: the difference, then the answer.
      {"change", 0, true, {VYK_ASSET_CHANGE_UP, VYK_ASSET_SCAN_RSP}, "<type>add</type>", "<system>"},
      // scanAllAsset: the whole inventory, then the answer.
      {"all", 1, false, {VYK_ASSET_INFO_UP, VYK_ASSET_SCAN_RSP}, "<system>", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world.sent.clear();
    world.pausedMs = 0;
    if (c.changed) world.next.m_oInstalledSoftWares.push_back(Pkg("tool" + std::to_string(n++), "1"));
    g_bAllAssetScanReply = c.all;
    g_bAssetScanPending = 1;
    Cycles(1);
    ASSERT_EQ(Types(), c.types);
    EXPECT_NE(world.sent[0].body.find(c.bodyHas), std::string::npos);
    if (c.bodyLacks) {
      EXPECT_EQ(world.sent[0].body.find(c.bodyLacks), std::string::npos);
    }
    EXPECT_EQ(g_bAssetScanPending, 0);
    EXPECT_EQ(g_bAssetScanDealing, 0);
    EXPECT_EQ(g_bAllAssetScanReply, 0);
    EXPECT_EQ(world.pausedMs, c.changed || c.all ? 500u : 100u);
  }
}

// The test's own strict GBK decoder: "" for bytes that are no GBK text.
std::string StrictGbkToUtf8(std::string gbk) {
  while (!gbk.empty() && gbk.back() == '\0') gbk.pop_back();
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "";
  std::string out(gbk.size() * 2 + 16, '\0');
  char* in = &gbk[0];
  size_t inLeft = gbk.size();
  char* to = &out[0];
  size_t toLeft = out.size();
  const size_t rc = iconv(cd, &in, &inLeft, &to, &toLeft);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || inLeft != 0) return "";
  out.resize(out.size() - toLeft);
  return out;
}

// A program named with a character GBK lacks: both answers to a scan (no
// change, and the changed software) are GBK as declared, the character sent
// as a reference, never as UTF-8 bytes read as GBK.
TEST_F(ReportCycleTest, ScanAnswersAreGbkEvenForCharactersGbkLacks) {
  world.next.m_oProcesses[0].name = "emoji\xF0\x9F\x92\xA5x";
  FirstReport();
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed software" : "unchanged");
    world.sent.clear();
    if (changed) world.next.m_oInstalledSoftWares.push_back(Pkg("zsh", "5.9"));
    g_bAssetScanPending = 1;
    Cycles(1);
    ASSERT_EQ(Types(), (std::vector<USHORT>{VYK_ASSET_CHANGE_UP, VYK_ASSET_SCAN_RSP}));
    const std::string& body = world.sent[0].body;
    EXPECT_EQ(body.rfind("<?xml version=\"1.0\" encoding=\"GBK\"?>", 0), 0u);
    const std::string text = StrictGbkToUtf8(body);
    ASSERT_FALSE(text.empty()) << "not GBK";
    EXPECT_NE(text.find("<name>emoji&#x1F4A5;x</name>"), std::string::npos) << text;
    EXPECT_EQ(text.find("\xE9\xA6\x83"), std::string::npos) << "UTF-8 bytes read as GBK";
  }
}

TEST_F(ReportCycleTest, WholeScanWishWaitsForItsScan) {
  FirstReport();
  // The wish is read before the scan is taken: a change check in between
  // leaves it for the scan.
  g_bAllAssetScanReply = 1;
  world.next.m_oInstalledSoftWares.push_back(Pkg("zsh", "5.9"));
  ToNextCheck();
  EXPECT_EQ(Types(), std::vector<USHORT>{VYK_ASSET_CHANGE_UP});
  EXPECT_EQ(g_bAllAssetScanReply, 1);
  world.sent.clear();
  g_bAssetScanPending = 1;
  Cycles(1);
  EXPECT_EQ(Types(), (std::vector<USHORT>{VYK_ASSET_INFO_UP, VYK_ASSET_SCAN_RSP}));
}

TEST_F(ReportCycleTest, ScanWhileOfflineWaitsForTheServer) {
  FirstReport();
  g_eVykOnlineStatus = DOS_TO_ONLINE;
  g_bAssetScanPending = 1;
  Cycles(3);
  EXPECT_EQ(world.gathers, 1);
  EXPECT_EQ(g_bAssetScanPending, 1);
  EXPECT_EQ(g_bAssetScanDealing, 0);
  EXPECT_TRUE(world.sent.empty());
  g_eVykOnlineStatus = DOS_ONLINE;
  Cycles(1);
  EXPECT_EQ(Types(), (std::vector<USHORT>{VYK_ASSET_CHANGE_UP, VYK_ASSET_SCAN_RSP}));
  EXPECT_EQ(g_bAssetScanPending, 0);
}

// Each outcome of a pushed queue head, for a whole and a change item, with a
// second item queued behind it.
TEST_F(ReportCycleTest, AcknowledgementOutcomes) {
  struct Case {
    const char* what;
    char type;
    Outcome outcome;
    long queueLeft;  // items left: -1 the queue file is gone
    bool snapGone;   // snapshot deleted (and the next collection whole)
    int pushes;
  } cases[] = {
      {"whole acknowledged", ASSET_INFO_TYPE_TOTAL, kAck, 0, false, 2},
      {"whole lost", ASSET_INFO_TYPE_TOTAL, kLost, 2, false, 1},
      {"whole need recollect", ASSET_INFO_TYPE_TOTAL, kRecollect, -1, true, 1},
      {"whole unknown error", ASSET_INFO_TYPE_TOTAL, kUnknown, -1, false, 1},
      {"whole unmarked error", ASSET_INFO_TYPE_TOTAL, kUnmarked, 2, false, 1},
      {"change acknowledged", ASSET_INFO_TYPE_CHANGE, kAck, 0, false, 2},
      {"change lost", ASSET_INFO_TYPE_CHANGE, kLost, 2, false, 1},
      {"change need recollect", ASSET_INFO_TYPE_CHANGE, kRecollect, -1, true, 1},
      {"change unknown error", ASSET_INFO_TYPE_CHANGE, kUnknown, 1, false, 1},
      {"change unmarked error", ASSET_INFO_TYPE_CHANGE, kUnmarked, 2, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    FirstReport();
    g_bTotalAssetReported = 1;
    Queue(c.type, "<first/>");
    Queue(ASSET_INFO_TYPE_CHANGE, "<second/>");
    world.outcomes = {c.outcome};
    m->sendAssetInfo();

    EXPECT_EQ(static_cast<int>(world.sent.size()), c.pushes);
    EXPECT_EQ(world.sent[0].type, c.type == ASSET_INFO_TYPE_TOTAL ? VYK_ASSET_INFO_UP : VYK_ASSET_CHANGE_UP);
    if (c.queueLeft < 0) {
      EXPECT_EQ(FileSize(Aim()), -1);
    } else {
      int left = 0;
      while (m->readFromAimFile() > 0 && m->removeAimItem() == 0) ++left;
      EXPECT_EQ(left, c.queueLeft);
    }
    if (c.queueLeft == 1) {
      EXPECT_EQ(world.sent[0].body, std::string("<first/>") + '\0');
    }
    EXPECT_EQ(FileSize(Snap()) < 0, c.snapGone);
    EXPECT_EQ(m->m_oAssetSnap.empty(), c.snapGone);
    EXPECT_EQ(g_bTotalAssetReported, c.snapGone ? 0 : 1);
    // Every flag is back at rest for the next report.
    EXPECT_EQ(g_exceptPkt.bAssetInfoFine, 1);
    EXPECT_EQ(g_exceptPkt.bAssetChgFine, 1);
    EXPECT_EQ(g_exceptPkt.bNeedReCollect, 0);

    // A later collection is whole exactly when a recollection was asked.
    world.sent.clear();
    if (FileSize(Aim()) >= 0) {
      ASSERT_EQ(m->removeAimFile(), 0);
    }
    world.next.m_oInstalledSoftWares.push_back(Pkg("zsh", "5.9"));
    if (c.snapGone) {
      Cycles(1);
    } else {
      ToNextCheck();
    }
    ASSERT_FALSE(world.sent.empty());
    EXPECT_EQ(world.sent[0].type, c.snapGone ? VYK_ASSET_INFO_UP : VYK_ASSET_CHANGE_UP);
  }
}

TEST_F(ReportCycleTest, ItemTooLargeForOneDatagramIsDroppedAndTheNextGoesOut) {
  FirstReport();
  Queue(ASSET_INFO_TYPE_TOTAL, "<big>" + Noise(120000, 1) + "</big>");
  Queue(ASSET_INFO_TYPE_CHANGE, "<next/>");
  g_bAssetScanDealing = 1;  // the end of the queue is reached: the scan is answered
  m->sendAssetInfo();
  g_bAssetScanDealing = 0;
  EXPECT_EQ(Types(), (std::vector<USHORT>{VYK_ASSET_CHANGE_UP, VYK_ASSET_SCAN_RSP}));
  EXPECT_EQ(world.sent[0].body, std::string("<next/>") + '\0');
  EXPECT_EQ(FileSize(Aim()), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("L1 CAssetManager::sendAssetInfo aim item T = 1 too large for one packet, "), std::string::npos)
      << log;
}

TEST_F(ReportCycleTest, WireSizeCountsTheCipherPadding) {
  struct Case {
    unsigned char enc;
    size_t len, onWire;
  } cases[] = {
      {ENCRYPT_TYPE_NONE, 65455, 65455},  // the largest body
      {ENCRYPT_TYPE_TEA, 65448, 65448},
      {ENCRYPT_TYPE_TEA, 65449, 65456},  // padded past the limit
      {ENCRYPT_TYPE_TEA, 1, 8},
  };
  for (const Case& c : cases) {
    world.enc = c.enc;
    EXPECT_EQ(CAssetManager::wireBodyLen(VYK_ASSET_INFO_UP, c.len), c.onWire) << c.len;
  }
  EXPECT_EQ(vykwire::kMaxBody, 65455u);
}

// A local user's programs must not silence the reports: fields are cut, and
// a document that still does not fit goes without processes and connections,
// never without the installed software.
TEST_F(ReportCycleTest, LongOrManyProcessesNeverSilenceTheReports) {
  // Thousands of processes with long paths: the whole report leaves them out.
  CAssetInfo crowded = Machine();
  for (unsigned i = 0; i < 3000; ++i) {
    CProcessInfo p;
    p.name = "p" + std::to_string(i);
    p.path = "/" + Noise(200, i);
    crowded.m_oProcesses.push_back(p);
  }
  CConnectInfo conn;
  conn.procName = "p1";
  crowded.m_oConnections = {conn};
  world.next = crowded;
  Cycles(1);
  ASSERT_EQ(Types(), (std::vector<USHORT>{VYK_ASSET_INFO_UP}));
  const std::string& whole = world.sent[0].body;
  EXPECT_LE(world.sent[0].len, vykwire::kMaxBody);
  EXPECT_NE(whole.find("coreutils"), std::string::npos) << "the software is never the part left out";
  EXPECT_EQ(whole.find("<process>"), std::string::npos);
  EXPECT_NE(whole.find("processes and connections left out"), std::string::npos);
  EXPECT_NE(Log().find("does not fit one packet; 3001 processes and 1 connections left out."), std::string::npos);
  world.sent.clear();

  // One process with a 4 KB path of two-byte characters: cut at 256 bytes on
  // a character boundary, and the scan is answered with it.
  CAssetInfo longPath = Machine();
  longPath.m_oProcesses[0].path = "/";
  for (int i = 0; i < 2048; ++i) longPath.m_oProcesses[0].path += "\xc3\xa9";
  world.next = longPath;
  g_bAssetScanPending = 1;
  Cycles(1);
  EXPECT_EQ(Types(), (std::vector<USHORT>{VYK_ASSET_CHANGE_UP, VYK_ASSET_SCAN_RSP}));
  ASSERT_EQ(m->m_oAsset.m_oProcesses.size(), 1u);
  std::string cut = "/";
  for (int i = 0; i < 127; ++i) cut += "\xc3\xa9";
  EXPECT_EQ(m->m_oAsset.m_oProcesses[0].path, cut);
  ASSERT_FALSE(world.sent.empty());
  EXPECT_NE(world.sent[0].body.find("sshd"), std::string::npos);
  EXPECT_EQ(world.sent[0].body.find("left out"), std::string::npos);
}

TEST_F(ReportCycleTest, WholeReportInterval) {
  SetPolicy(5, 3);
  // The first check starts the interval and saves its stamp.
  FirstReport();
  EXPECT_EQ(Setting("ReportDays"), "3");
  EXPECT_EQ(Setting("ReportStamp"), std::to_string(kStart));

  // The settings file is left alone while nothing changes.
  const std::string settings = root + "/etc/Vyk/vykInfo.conf";
  ASSERT_EQ(unlink(settings.c_str()), 0);
  world.now = kStart + kDay;
  Cycles(3);
  EXPECT_EQ(FileSize(settings), -1);

  // Four days on: the snapshot goes and a whole report is sent; its stamp
  // survives a restart, which then sends nothing.
  world.now = kStart + 4 * kDay;
  Cycles(1);
  EXPECT_EQ(Types(), std::vector<USHORT>{VYK_ASSET_INFO_UP});
  EXPECT_NE(Log().find("4.000000 days after last report.interval 3."), std::string::npos);
  EXPECT_EQ(Setting("ReportStamp"), std::to_string(kStart + 4 * kDay));
  world.sent.clear();
  Restart();
  Cycles(3);
  EXPECT_TRUE(world.sent.empty());

  // The clock went back: the interval starts again from now, also on disk.
  world.now = kStart;
  Cycles(1);
  EXPECT_EQ(Setting("ReportStamp"), std::to_string(kStart));
  Restart();
  world.now = kStart + 2 * kDay;
  Cycles(1);
  EXPECT_TRUE(world.sent.empty());
  world.now = kStart + 3 * kDay;
  Cycles(1);
  EXPECT_EQ(Types(), std::vector<USHORT>{VYK_ASSET_INFO_UP});
}

TEST_F(ReportCycleTest, HugeIntervalFromTheServerStaysPositive) {
  SetPolicy(5, 1ul << 40);
  FirstReport();
  world.now = kStart + 400 * kDay;
  Cycles(2);
  EXPECT_TRUE(world.sent.empty());
  EXPECT_EQ(g_iAssetReportInterval, INT_MAX);
  EXPECT_EQ(Setting("ReportDays"), std::to_string(INT_MAX));
}

TEST_F(ReportCycleTest, OfflineCollectsAtMostOncePerPeriod) {
  g_eVykOnlineStatus = DOS_TO_ONLINE;
  // First start offline: the whole report is collected and queued at once.
  Cycles(1);
  EXPECT_EQ(world.gathers, 1);
  EXPECT_TRUE(world.sent.empty());
  EXPECT_GT(FileSize(Aim()), 0);

  // A snapshot that keeps vanishing (say the disk is full) costs one
  // collection per period, not one per second.
  for (int i = 0; i < 14; ++i) {
    unlink(Snap().c_str());
    Cycles(1);
  }
  EXPECT_EQ(world.gathers, 3);

  // A whole report due while offline collects nothing either.
  SetPolicy(5, 1);
  g_assetLastReportTime = kStart - 10 * kDay;
  Restart();
  Cycles(30);
  EXPECT_EQ(world.gathers, 3);

  // Back online: the due whole report replaces what was queued and goes out.
  g_eVykOnlineStatus = DOS_ONLINE;
  Cycles(1);
  EXPECT_EQ(world.gathers, 4);
  EXPECT_EQ(Types(), std::vector<USHORT>{VYK_ASSET_INFO_UP});
  EXPECT_EQ(FileSize(Aim()), 0);
}

TEST_F(ReportCycleTest, QueuedReportsSurviveARestartAndGoOutInOrder) {
  FirstReport();
  // The server stops answering: each check queues its change behind the head.
  for (int i = 0; i < 3; ++i) {
    world.outcomes = {kLost};
    world.next.m_oInstalledSoftWares.push_back(Pkg("p" + std::to_string(i), "1"));
    ToNextCheck();
  }
  // Each check tried the head once and kept it.
  ASSERT_EQ(world.sent.size(), 3u);
  for (const Sent& s : world.sent) EXPECT_NE(s.body.find("<name>p0</name>"), std::string::npos);
  world.sent.clear();

  Restart();
  world.next.m_oInstalledSoftWares.push_back(Pkg("p3", "1"));
  ToNextCheck();
  ASSERT_EQ(world.sent.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(world.sent[i].type, VYK_ASSET_CHANGE_UP);
    EXPECT_NE(world.sent[i].body.find("<name>p" + std::to_string(i) + "</name>"), std::string::npos) << i;
  }
  EXPECT_EQ(FileSize(Aim()), 0);
}

void CrashNow() { _exit(0); }

TEST_F(ReportCycleTest, CrashBetweenQueueAndSnapshotLosesNothing) {
  FirstReport();
  int n = 0;
  for (BOOL all : {0, 1}) {
    SCOPED_TRACE(all ? "whole (a scan's)" : "change");
    world.sent.clear();
    world.next.m_oInstalledSoftWares.push_back(Pkg("new" + std::to_string(n++), "1"));
    g_bAllAssetScanReply = all;
    g_bAssetScanPending = all;
    // Killed as soon as the report is on disk (forked: the child works on
    // these very files).
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
          CAssetManager::beforeAimReplaceHook = CrashNow;
          if (all)
            Cycles(1);
          else
            ToNextCheck();
          _exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    // The change is queued (the whole report not yet in place of the
    // queue) and the snapshot, which matches neither, is gone.
    EXPECT_EQ(FileSize(Aim()) > 0, !all);
    EXPECT_LT(FileSize(Snap()), 0);

    // Started again: a whole report replaces the queue, holding the change.
    g_bAllAssetScanReply = 0;
    g_bAssetScanPending = 0;
    Restart();
    Cycles(1);
    ASSERT_EQ(Types(), std::vector<USHORT>{VYK_ASSET_INFO_UP});
    EXPECT_NE(world.sent[0].body.find("<name>new" + std::to_string(n - 1) + "</name>"), std::string::npos);
    EXPECT_EQ(FileSize(Aim()), 0);
    EXPECT_GT(FileSize(Snap()), 0);
  }
}

TEST_F(ReportCycleTest, ReportTheQueueCannotTakeIsCollectedAgainNextPeriod) {
  FirstReport();
  // The queue path is taken by something the agent refuses to write.
  unlink(Aim().c_str());
  ASSERT_EQ(mkdir(Aim().c_str(), 0700), 0);
  world.next.m_oInstalledSoftWares.push_back(Pkg("zsh", "5.9"));
  ToNextCheck();
  EXPECT_EQ(world.gathers, 2);
  EXPECT_TRUE(world.sent.empty());
  EXPECT_NE(Log().find("append to aim file failed."), std::string::npos);
  // The snapshot did not move on past the report that was not queued.
  EXPECT_LT(FileSize(Snap()), 0);

  // No new try every second; the next one after a period, whole.
  Cycles(3);
  EXPECT_EQ(world.gathers, 2);
  ASSERT_EQ(rmdir(Aim().c_str()), 0);
  ToNextCheck();
  EXPECT_EQ(world.gathers, 3);
  ASSERT_EQ(Types(), std::vector<USHORT>{VYK_ASSET_INFO_UP});
  EXPECT_NE(world.sent[0].body.find("<name>zsh</name>"), std::string::npos);
}

// The thread itself: reset stops it wherever it is, and a new one takes over.
class ReportThreadTest : public ReportCycleTest {
 protected:
  static std::mutex lock;
  static std::condition_variable cv;
  static bool inGather;
  static bool release;

  // A collection that waits until it is released or the thread is stopped.
  static int SlowGather(CAssetInfo& out) {
    std::unique_lock<std::mutex> l(lock);
    inGather = true;
    cv.notify_all();
    while (!release && !CAssetManager::stopping()) cv.wait_for(l, std::chrono::milliseconds(5));
    out = Machine();
    return 0;
  }
  static void ShortPause(unsigned) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};
std::mutex ReportThreadTest::lock;
std::condition_variable ReportThreadTest::cv;
bool ReportThreadTest::inGather = false;
bool ReportThreadTest::release = false;

TEST_F(ReportThreadTest, StopAndResetEndTheThreadWhereverItIs) {
  // The fakes recording into `world` must not run on the thread.
  CAssetManager::hooks = CAssetManager::kDefaultHooks;
  CAssetManager::hooks.gather = SlowGather;
  CAssetManager::hooks.pause = ShortPause;
  inGather = false;
  release = false;

  // Idle (not registered) with the scan-dealing flag left set: stopping
  // clears it, or the next thread would idle for ever.
  g_eAssetRegStatus = ARS_WAIT_FINAL_ACK;
  ASSERT_EQ(CAssetManager::startReportThread(), 0);
  g_bAssetScanDealing = 1;
  EXPECT_EQ(CAssetManager::stopReportThread(), 0);
  EXPECT_EQ(g_bAssetScanDealing, 0);
  EXPECT_EQ(CAssetManager::stopReportThread(), 0);  // a second stop is harmless

  // In the middle of the collection for a scan: reset waits for the step to
  // end, then clears the files and bookkeeping and starts a new thread; the
  // scan stays pending for it.
  g_eAssetRegStatus = ARS_DONE;
  g_iAssetReportInterval = 4;
  g_assetLastReportTime = kStart;
  g_bAssetScanPending = 1;
  ASSERT_EQ(CAssetManager::startReportThread(), 0);
  {
    std::unique_lock<std::mutex> l(lock);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [] { return inGather; }));
    inGather = false;
  }
  EXPECT_EQ(g_bAssetScanDealing, 1);
  g_eVykOnlineStatus = DOS_TO_ONLINE;  // the new thread leaves the scan alone
  EXPECT_EQ(CAssetManager::reset(), 0);
  EXPECT_EQ(g_bAssetScanPending, 1);
  EXPECT_EQ(Setting("ReportDays"), "0");
  EXPECT_EQ(Setting("ReportStamp"), "0");

  // The new thread collects (first start, offline) and queues.
  {
    std::unique_lock<std::mutex> l(lock);
    release = true;
  }
  for (int i = 0; i < 6000 && FileSize(Aim()) <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(FileSize(Aim()), 0);
  EXPECT_EQ(CAssetManager::stopReportThread(), 0);
}

}  // namespace
