// SPDX-License-Identifier: Apache-2.0
// Documents kept deflated (as the agent sent them, or deflated here) and read
// back unchanged; the schema step that deflates documents kept as text;
// retention: which reports and events a pass keeps, and a pass during ingest.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SrvAdmin.h"
#include "SrvConfig.h"
#include "SrvInventory.h"
#include "SrvRetention.h"
#include "SrvSqliteStore.h"
#include "SrvStoredDoc.h"
#include "SrvStoreEngines.h"
#include "SrvTestUtil.h"

using namespace srvtest;
using namespace vyksrv;

namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kEpoch = 1800000000;
std::atomic<int64_t> g_now{kEpoch};
int64_t TestNow() { return g_now.load(); }

std::string Pkg(const std::string& name, const std::string& version, const char* type = nullptr) {
  return std::string("<installSoftItem>") + (type ? std::string("<type>") + type + "</type>" : "") + "<name>" + name +
         "</name><version>" + version + "</version></installSoftItem>";
}

// A whole report with `n` as its version of 编辑器 and a change report that
// moves it from n to n+1 (non-ASCII on purpose: the agent's documents are GBK).
std::string Whole(int n) {
  return std::string(kDecl) +
         "<msg><content><changeTime>2026-12-01 10:00:00</changeTime><system><OSInfo><Name>Debian GNU/Linux</Name>"
         "<Version>12</Version></OSInfo><sysInfo><OSUserName>张三</OSUserName></sysInfo></system><hardware><CPU>"
         "<CPUItem><name>cpu0</name></CPUItem></CPU></hardware><software><installedSoft>" +
         Pkg("bash", "5.2") + Pkg("编辑器", std::to_string(n)) + "</installedSoft></software></content></msg>";
}
std::string Change(int n) {
  return std::string(kDecl) + "<msg><content><changeTime>2026-12-02 10:00:00</changeTime><software><installedSoft>" +
         Pkg("编辑器", std::to_string(n), "delete") + Pkg("编辑器", std::to_string(n + 1), "add") +
         "</installedSoft></software></content></msg>";
}

// What the agent sends for a deflated report: the GBK text, NUL-ended.
std::string AgentPayload(const std::string& utf8) { return Zip(ToGbk(utf8) + std::string(1, '\0')); }

std::string Admin(CSrvStore& store, const std::string& command, std::vector<std::string> operands, bool json = true) {
  AdminArgs a;
  a.command = command;
  a.operands = std::move(operands);
  a.json = json;
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  FILE* err = fopen("/dev/null", "w");
  int rc = RunAdminCommand(store, a, out, err);
  fclose(err);
  fclose(out);
  std::string s(buf, len);
  free(buf);
  EXPECT_EQ(rc, 0) << command << ": " << s;
  return s;
}

// The fleet's answers about one client, as an administrator reads them.
std::string Answers(CSrvStore& store, const std::string& client) {
  return Admin(store, "inventory", {client}) + Admin(store, "software", {"编辑器"}) +
         Admin(store, "changes", {client}) + Admin(store, "export", {});
}

class Stored : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    std::string why;
    m_db = StoreLocation(GetParam(), m_dir, why);
    if (m_db.empty()) VYK_SKIP_OR_FAIL_WITHOUT_PG(why);
    ASSERT_NO_FATAL_FAILURE(Open());
  }
  void TearDown() override { g_now = kEpoch; }
  void Open() {
    std::string err;
    m_store = OpenStore(m_db, true, err);
    ASSERT_TRUE(m_store) << err;
    m_store->SetClock(TestNow);
  }
  const std::string& Db() const { return m_db; }
  int64_t Client(const std::string& id) {
    ClientRow c;
    c.clientId = id;
    c.computerName = "pc-" + id;
    c.lastSeen = kEpoch;
    EXPECT_TRUE(m_store->ClientOnline(c, ""));
    return c.id;
  }
  int64_t Store(int64_t client, const std::string& kind, const std::string& doc, bool asAgent = false) {
    ReportRows rows;
    EXPECT_TRUE(ParseReportRows(doc, rows));
    int64_t id = 0;
    EXPECT_TRUE(m_store->StoreReport(client, kind, doc, asAgent ? AgentPayload(doc) : "", rows, id))
        << m_store->LastError();
    return id;
  }

  ScratchDir m_dir;
  std::string m_db;
  std::unique_ptr<CSrvStore> m_store;
};

}  // namespace

// Either stored form reads back as the document that was sent, through
// `show` and `inventory`; after the schema step from version 4 the documents
// kept as text read the same, a retention pass deflates them, and every
// answer stays the same.
TEST_P(Stored, DocumentsDeflatedReadBackTheSameAndTheSchemaStepDeflatesOldOnes) {
  const int64_t a = Client("a"), b = Client("b");
  struct Sent {
    int64_t id;
    std::string doc;
    std::string encoding;
  };
  std::vector<Sent> sent;
  for (bool asAgent : {true, false}) {
    const int64_t c = asAgent ? a : b;
    sent.push_back({Store(c, "whole", Whole(1), asAgent), Whole(1), asAgent ? kDocAgentZlib : kDocZlib});
    sent.push_back({Store(c, "change", Change(1), asAgent), Change(1), asAgent ? kDocAgentZlib : kDocZlib});
  }
  auto check = [&]() {
    for (const Sent& s : sent) {
      ReportRow r;
      ASSERT_TRUE(m_store->GetReport(s.id, r));
      EXPECT_EQ(r.document, s.doc) << "#" << s.id;
      EXPECT_EQ(r.size, static_cast<int64_t>(s.doc.size()));
      EXPECT_EQ(RawCount(Db(), "SELECT count(*) FROM reports WHERE encoding='" + s.encoding + "' AND id=" +
                                   std::to_string(s.id)),
                1)
          << "#" << s.id << " " << s.encoding;
    }
  };
  ASSERT_NO_FATAL_FAILURE(check());
  for (const ReportRow& r : m_store->Reports(a)) {
    if (r.kind == "whole") {
      EXPECT_LT(r.stored, r.size);
    }
  }
  const std::string shown = Admin(*m_store, "show", {std::to_string(sent[0].id)}, false);
  EXPECT_NE(shown.find("<OSUserName>张三</OSUserName>"), std::string::npos) << shown;
  std::string before = Admin(*m_store, "show", {std::to_string(sent[0].id)});
  for (const char* c : {"a", "b"}) before += Answers(*m_store, c);
  EXPECT_NE(before.find("\"version\":\"2\""), std::string::npos) << before;

  m_store.reset();
  ASSERT_NO_FATAL_FAILURE(BackToSchema(Db(), 4));
  EXPECT_EQ(RawCount(Db(), "SELECT count(*) FROM reports"), 4);
  ASSERT_NO_FATAL_FAILURE(Open());
  // Read as text after the step, then deflated by a retention pass (two per
  // transaction here); the same answers at every stage.
  auto answers = [&]() {
    std::string a = Admin(*m_store, "show", {std::to_string(sent[0].id)});
    for (const char* c : {"a", "b"}) a += Answers(*m_store, c);
    return a;
  };
  for (Sent& s : sent) s.encoding = kDocText;
  ASSERT_NO_FATAL_FAILURE(check());
  EXPECT_EQ(answers(), before);
  RetentionPolicy p;
  p.batchRows = 2;
  PruneProgress progress;
  ASSERT_TRUE(RunPrunePass(*m_store, p, kEpoch, progress)) << m_store->LastError();
  EXPECT_EQ(progress.documentsDeflated, 4);
  EXPECT_EQ(progress.reportsRemoved, 0);
  for (Sent& s : sent) s.encoding = kDocZlib;
  ASSERT_NO_FATAL_FAILURE(check());
  EXPECT_EQ(answers(), before);
}

TEST(StoredDoc, DamagedOrUnknownDocumentsDoNotDecode) {
  PackedDocument p;
  ASSERT_TRUE(PackDocument("<msg/>", "", p));
  std::string text;
  ASSERT_TRUE(UnpackDocument(p.encoding, p.bytes, text));
  EXPECT_EQ(text, "<msg/>");
  EXPECT_FALSE(UnpackDocument(kDocZlib, p.bytes.substr(0, p.bytes.size() - 3), text));
  EXPECT_FALSE(UnpackDocument("lz4", p.bytes, text));
  EXPECT_FALSE(UnpackDocument(kDocAgentZlib, Zip(std::string("a\0b", 3)), text));  // a NUL inside
}

// Which reports a pass keeps, per schedule: W/C = whole/change report on day
// N. The same schedule on two clients, two rows per transaction.
TEST_P(Stored, RetentionKeepsExactlyTheRightReports) {
  struct Case {
    const char* schedule;
    unsigned long kept, maxDays;
    int64_t nowDay;
    const char* survivors;
    bool rowsBehind;  // the rows not applied from the newest whole report
  } cases[] = {
      {"W0 C1 C2 W7 C8 W14 C15", 1, 0, 16, "W14 C15", false},
      {"W0 C1 C2 W7 C8 W14 C15", 2, 0, 16, "W7 C8 W14 C15", false},
      {"W0 C1 C2 W7 C8 W14 C15", 10, 0, 16, "W0 C1 C2 W7 C8 W14 C15", false},
      {"W0 C1 C2 W7 C8 W14 C15", 10, 10, 16, "W7 C8 W14 C15", false},  // W0 is 16 days old
      {"W0 C1 C2 W7 C8 W14 C15", 10, 5, 16, "W14 C15", false},
      {"W0 C1 C2", 1, 1, 30, "W0 C1 C2", false},  // the newest whole report stays, however old
      {"C0 C1", 1, 1, 30, "C0 C1", false},         // no whole report yet: nothing is older than one
      {"W0 C1 W2 C3", 1, 0, 4, "W0 C1 W2 C3", true},
  };
  RetentionPolicy p;
  p.batchRows = 2;
  p.eventsMaxDays = 0;
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.schedule + std::string(" kept ") + std::to_string(k.kept) + ", days " + std::to_string(k.maxDays));
    std::vector<int64_t> clients = {Client("x" + std::to_string(n)), Client("y" + std::to_string(n))};
    ++n;
    for (int64_t c : clients) {
      std::istringstream in(k.schedule);
      std::string item;
      int version = 0;
      while (in >> item) {
        g_now = kEpoch + std::stoll(item.substr(1)) * kDay;
        Store(c, item[0] == 'W' ? "whole" : "change", item[0] == 'W' ? Whole(++version) : Change(version));
      }
      if (k.rowsBehind) {
        ASSERT_TRUE(RawExec(Db(), "UPDATE clients SET applied_report=0 WHERE id=" + std::to_string(c)));
      }
    }
    p.wholeReportsKept = k.kept;
    p.wholeReportsMaxDays = k.maxDays;
    PruneProgress progress;
    ASSERT_TRUE(RunPrunePass(*m_store, p, kEpoch + k.nowDay * kDay, progress)) << m_store->LastError();
    EXPECT_EQ(progress.clientsSkipped, k.rowsBehind ? 2 : 0);
    for (int64_t c : clients) {
      std::string left;
      for (const ReportRow& r : m_store->Reports(c)) {
        left += std::string(left.empty() ? "" : " ") + (r.kind == "whole" ? "W" : "C") +
                std::to_string((r.received - kEpoch) / kDay);
      }
      EXPECT_EQ(left, k.survivors) << "client #" << c;
    }
  }
}

TEST_P(Stored, EventsKeptUpToTheirAgeAndPolicyRequestsCounted) {
  const int64_t c = Client("a");
  for (int day : {0, 5, 10}) {
    g_now = kEpoch + day * kDay;
    ASSERT_TRUE(m_store->AddEvent(c, "user", "day " + std::to_string(day)));
    ASSERT_TRUE(m_store->CountPolicyRequest(c, g_now));
  }
  RetentionPolicy p;
  p.eventsMaxDays = 7;
  p.batchRows = 1;
  PruneProgress progress;
  ASSERT_TRUE(RunPrunePass(*m_store, p, kEpoch + 12 * kDay, progress));
  std::string left;
  for (const EventRow& e : m_store->Events(c, 100)) left += e.detail + ";";
  EXPECT_EQ(left, "day 10;day 5;");  // newest first
  EXPECT_EQ(progress.eventsRemoved, 1);
  EXPECT_EQ(RawCount(Db(), "SELECT policy_requests FROM clients"), 3);
  EXPECT_EQ(RawCount(Db(), "SELECT last_policy FROM clients"), kEpoch + 10 * kDay);
}

INSTANTIATE_TEST_SUITE_P(Engines, Stored, ::testing::Values(Engine::Sqlite, Engine::Postgres), EngineName);

TEST(RetentionConfig, KeysOfTheSection) {
  ServerConfig cfg;
  std::string err;
  ASSERT_TRUE(ParseServerConfig("[retention]\nwhole_reports_kept = 2\nWhole_Reports_Max_Days = 30\n"
                                "events_max_days = 0\nprune_interval = 600\nprune_batch_rows = 10\n",
                                cfg, err))
      << err;
  EXPECT_EQ(cfg.retention.wholeReportsKept, 2u);
  EXPECT_EQ(cfg.retention.wholeReportsMaxDays, 30u);
  EXPECT_EQ(cfg.retention.eventsMaxDays, 0u);
  EXPECT_EQ(cfg.retention.pruneInterval, 600u);
  EXPECT_EQ(cfg.retention.batchRows, 10u);
  for (const char* bad : {"whole_reports_kept = 0", "events_max_days = -1", "keep = 3"}) {
    ServerConfig c;
    EXPECT_FALSE(ParseServerConfig(std::string("[retention]\n") + bad + "\n", c, err)) << bad;
    EXPECT_NE(err.find("line 2"), std::string::npos) << err;
  }
}

// Reports stored by the engine while passes run on another connection: the
// newest whole report and the change after it stay as the agent sent them,
// every acknowledged report is in the history, and the answers do not move
// with a later pass.
class RetentionIngest : public EngineTest {};

TEST_F(RetentionIngest, PruneDuringIngestLosesNoAcknowledgedReport) {
  Start(Options());
  TestAgent agent(Port());
  Reply r;
  ASSERT_TRUE(agent.Online("0123456789abcdef0123456789abcdef", r));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(agent.Exchange(0x1007, AssetDoc(""), r));
    ASSERT_EQ(r.dg.head.type, 0x1008);
  }

  RetentionPolicy p;
  p.wholeReportsKept = 1;
  p.batchRows = 1;
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread pruner([&] {
    auto store = Admin();
    while (!stop) {
      PruneProgress progress;
      EXPECT_TRUE(RunPrunePass(*store, p, NowSeconds(), progress)) << store->LastError();
      ++passes;
      std::this_thread::yield();
    }
  });
  std::vector<std::string> sent;
  for (int n = 1; n <= 4; ++n) {
    for (bool whole : {true, false}) {
      const std::string doc = whole ? Whole(n) : Change(n);
      ASSERT_TRUE(agent.Exchange(whole ? 0x1101 : 0x1103, doc, r, true));
      ASSERT_EQ(r.text.find("<exception>"), std::string::npos) << r.text;
      sent.push_back(doc);
    }
  }
  // Two more passes start after the last acknowledgement (bounded wait).
  const int seen = passes.load();
  for (int i = 0; i < 3000 && passes.load() < seen + 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  pruner.join();
  ASSERT_GE(passes.load(), seen + 2);

  auto admin = Admin();
  const std::string before = Answers(*admin, "#1");
  std::vector<ReportRow> kept = admin->Reports(1);
  ASSERT_EQ(kept.size(), 2u);
  for (size_t i = 0; i < kept.size(); ++i) {
    ReportRow full;
    ASSERT_TRUE(admin->GetReport(kept[i].id, full));
    EXPECT_EQ(full.document, sent[sent.size() - 2 + i]);
    EXPECT_LT(full.stored, full.size);
  }
  EXPECT_EQ(RawCount(DbPath(), "SELECT count(*) FROM reports WHERE encoding<>'zlib-gbk'"), 0);
  // Each change report's entry (the whole reports agree with the rows they replace).
  EXPECT_EQ(admin->SoftwareChanges(1, 0, INT64_MAX).size(), 4u);
  EXPECT_NE(before.find("\"version\":\"5\""), std::string::npos) << before;

  PruneProgress last;
  ASSERT_TRUE(RunPrunePass(*admin, p, NowSeconds(), last));
  EXPECT_EQ(last.reportsRemoved, 0);
  EXPECT_EQ(Answers(*admin, "#1"), before);
  EXPECT_EQ(RawCount(DbPath(), "SELECT policy_requests FROM clients"), 2);
  EXPECT_EQ(RawCount(DbPath(), "SELECT count(*) FROM events WHERE kind LIKE 'policy%'"), 0);
}
