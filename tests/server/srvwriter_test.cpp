// SPDX-License-Identifier: Apache-2.0
// The writer: reports committed in groups and acknowledged only once their
// group committed; a server killed before the commit acknowledged nothing; a
// database locked by someone else stalls no answer that needs no write; only
// silent sessions make room in a full session table; a client's reports apply
// in the order they came while the decode pool works on several at once. The
// engine's monotonic
// clock is the test's; every wait is for an answer or a hook, bounded.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "SrvDocs.h"
#include "SrvTestUtil.h"

using namespace vyksrv;
using namespace srvtest;

namespace {

const char kWhole[] =
    "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><changeTime>2026-12-01 10:00:00</changeTime>"
    "<software><installedSoft><installSoftItem><name>bash</name><version>5.2</version><installDate/><license/>"
    "</installSoftItem></installedSoft></software></content></msg>";

std::atomic<int64_t> s_ms{int64_t(1) << 40};
int64_t ClockMs() { return s_ms.load(); }

// Holds the first group that carries a report before its commit, until the
// test opens it; counts the jobs of the groups with reports.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, open = false;
  size_t largest = 0;
  void Pass(size_t jobs, size_t bytes) {
    std::unique_lock<std::mutex> lk(mu);
    if (bytes == 0) return;
    largest = std::max(largest, jobs);
    held = true;
    cv.notify_all();
    cv.wait(lk, [this] { return open; });
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(60), [this] { return held; });
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
    cv.notify_all();
  }
};

class Writer : public EngineTest {
 protected:
  EngineOptions Opts() {
    EngineOptions o = Options();
    o.monotonicMs = ClockMs;
    return o;
  }
  int64_t StoredReports() {
    auto admin = Admin();
    int64_t n = 0;
    for (const ClientRow& c : admin->Clients()) n += static_cast<int64_t>(admin->Reports(c.id).size());
    return n;
  }
  // A heartbeat whose answer is the next datagram the agent receives:
  // nothing else was sent to it before.
  void HeartbeatAnsweredFirst(TestAgent& a) {
    const uint32_t id = a.Send(0x1013, "");
    Reply r;
    ASSERT_TRUE(a.Recv(r, 60000));
    EXPECT_EQ(r.dg.head.type, 0x1014);
    EXPECT_EQ(r.dg.head.idLow, id) << "something was answered before the heartbeat";
  }
  void ExpectAck(TestAgent& a, uint32_t id, uint16_t type = 0x1102) {
    Reply r;
    ASSERT_TRUE(a.Recv(r, 60000));
    EXPECT_EQ(r.dg.head.type, type);
    EXPECT_EQ(r.dg.head.idLow, id);
    EXPECT_EQ(r.text.find("<error"), std::string::npos) << r.text;
  }
};

}  // namespace

TEST_F(Writer, AcknowledgesOnlyWhatItsGroupCommitted) {
  Gate gate;
  ASSERT_NO_FATAL_FAILURE(Start(Opts(), [&](CSrvEngine& e) {
    e.onBeforeCommit = [&](size_t jobs, size_t bytes) { gate.Pass(jobs, bytes); };
  }));
  std::vector<std::unique_ptr<TestAgent>> agents;
  for (int i = 0; i < 4; ++i) {
    agents.emplace_back(new TestAgent(Port()));
    Reply r;
    ASSERT_TRUE(agents.back()->Online("writer-" + std::to_string(i), r));
  }
  std::vector<uint32_t> ids;
  for (auto& a : agents) ids.push_back(a->Send(0x1101, kWhole, true));
  ASSERT_TRUE(gate.WaitHeld());
  // The first report is in the held group: its resend is not handled again.
  agents[0]->Send(0x1101, kWhole, true, 1, ids[0]);
  for (auto& a : agents) ASSERT_NO_FATAL_FAILURE(HeartbeatAnsweredFirst(*a));
  EXPECT_EQ(StoredReports(), 0);
  EXPECT_EQ(m_engine->Stats().repeats.load(), 1u);

  gate.Open();
  auto admin = Admin();
  for (size_t i = 0; i < agents.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(ExpectAck(*agents[i], ids[i]));
    ClientRow c;
    ASSERT_TRUE(admin->FindClient("writer-" + std::to_string(i), c));
    EXPECT_EQ(admin->Reports(c.id).size(), 1u) << "acknowledged before its commit";
  }
  EXPECT_EQ(StoredReports(), 4);
  EXPECT_GE(gate.largest, 2u) << "reports that waited were not committed together";
  EXPECT_EQ(admin->MachinesWithPackage("bash", "5.2", false).size(), 4u);  // the rows came with them
}

TEST_F(Writer, KilledBeforeTheCommitAcknowledgedNothing) {
  const std::string db = DbPath();
  const EngineOptions opts = Opts();
  int ready[2], portPipe[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(portPipe), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The server: reports its port, then stops for good just before the
    // commit of the first group that holds a report.
    CSqliteStore store;
    std::string err;
    if (!store.Open(db, true, err)) _exit(3);
    CSrvEngine engine(store, opts);
    engine.onBeforeCommit = [&](size_t, size_t bytes) {
      if (bytes == 0) return;
      char c = 'x';
      (void)!write(ready[1], &c, 1);
      for (;;) pause();
    };
    if (!engine.Init(err)) _exit(4);
    uint16_t port = engine.Port();
    (void)!write(portPipe[1], &port, sizeof(port));
    engine.Run();
    _exit(0);
  }
  close(ready[1]);
  close(portPipe[1]);
  uint16_t port = 0;
  ASSERT_EQ(read(portPipe[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
  {
    TestAgent a(port);
    Reply r;
    ASSERT_TRUE(a.Online("killed-1", r));
    a.Send(0x1101, kWhole, true);
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(a.Recv(r, 0)) << "acknowledged a report that was never committed";
  }
  close(ready[0]);
  close(portPipe[0]);

  // After the restart the agent, its report still queued, sends it again.
  ASSERT_NO_FATAL_FAILURE(Start(Opts()));
  EXPECT_EQ(StoredReports(), 0);
  TestAgent a(Port());
  Reply r;
  ASSERT_TRUE(a.Online("killed-1", r));
  ASSERT_TRUE(a.Exchange(0x1101, kWhole, r, true));
  EXPECT_EQ(r.dg.head.type, 0x1102);
  EXPECT_EQ(r.text.find("<error"), std::string::npos) << r.text;
  EXPECT_EQ(StoredReports(), 1);
}

TEST_F(Writer, AnExternalWriteLockStallsOnlyWhatNeedsAWrite) {
  ASSERT_NO_FATAL_FAILURE(Start(Opts()));
  TestAgent a(Port()), b(Port()), newcomer(Port());
  Reply r;
  ASSERT_TRUE(a.Online("locked-a", r));
  ASSERT_TRUE(b.Online("locked-b", r));

  // The datagram thread's own connection would wait an hour for the lock: a
  // write there shows as heartbeats left unanswered, without any timing.
  sqlite3_busy_timeout(m_store.Handle(), 3600 * 1000);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(DbPath().c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 60000);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  const uint32_t ida = a.Send(0x1101, kWhole, true);
  const uint32_t idb = b.Send(0x1101, kWhole, true);
  const uint32_t idn = newcomer.Send(0x1001, OnlineDoc("locked-new"));
  // Heartbeats are answered throughout, and nothing that needs a write is.
  for (int round = 0; round < 5; ++round) {
    s_ms += 6000;  // each round's heartbeats update the last contact
    ASSERT_NO_FATAL_FAILURE(HeartbeatAnsweredFirst(a));
    ASSERT_NO_FATAL_FAILURE(HeartbeatAnsweredFirst(b));
  }
  EXPECT_FALSE(newcomer.Recv(r, 0)) << "a new client answered before its row was stored";
  EXPECT_EQ(StoredReports(), 0);
  EXPECT_EQ(sqlite3_get_autocommit(other), 0) << "the lock was not held throughout";

  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_NO_FATAL_FAILURE(ExpectAck(a, ida));
  ASSERT_NO_FATAL_FAILURE(ExpectAck(b, idb));
  ASSERT_NO_FATAL_FAILURE(ExpectAck(newcomer, idn, 0x1002));
  EXPECT_EQ(StoredReports(), 2);
  ClientRow c;
  EXPECT_TRUE(Admin()->FindClient("locked-new", c));
}

TEST_F(Writer, OnlySilentSessionsMakeRoom) {
  EngineOptions o = Opts();
  o.cfg.maxSessions = 2;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  TestAgent a(Port()), b(Port()), c(Port());
  Reply r;
  ASSERT_TRUE(a.Online("room-a", r));
  ASSERT_TRUE(b.Online("room-b", r));

  // Both sessions live: the third is refused, unanswered.
  c.Send(0x1001, OnlineDoc("room-c"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (m_engine->Stats().refused.load() == 0 && std::chrono::steady_clock::now() < until) usleep(10000);
  ASSERT_EQ(m_engine->Stats().refused.load(), 1u);
  EXPECT_FALSE(c.Recv(r, 0));

  // One heartbeat period and its retries (30 + 3 x 5 s) later, only b has
  // been heard: a's session is silent and gives way.
  s_ms += 46 * 1000;
  ASSERT_NO_FATAL_FAILURE(HeartbeatAnsweredFirst(b));
  ASSERT_TRUE(c.Online("room-c", r));
  ASSERT_NO_FATAL_FAILURE(HeartbeatAnsweredFirst(b));
  ASSERT_NO_FATAL_FAILURE(HeartbeatAnsweredFirst(c));
  // a is told its session does not exist.
  ASSERT_TRUE(a.Exchange(0x1101, kWhole, r, true));
  EXPECT_NE(r.text.find("67510"), std::string::npos) << r.text;
}

namespace {

std::string Item(const std::string& name, const std::string& version, const char* type = nullptr) {
  return std::string("<installSoftItem>") + (type ? std::string("<type>") + type + "</type>" : "") + "<name>" + name +
         "</name><version>" + version + "</version><installDate/><license/></installSoftItem>";
}

std::string Report(const std::string& items) {
  return "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><changeTime>2026-12-01 10:00:00</changeTime>"
         "<software><installedSoft>" + items + "</installedSoft></software></content></msg>";
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// A whole report takes the pool far longer than the change reports sent right
// after it: the client's rows still come out as if each was applied in turn,
// while other clients' reports are decoded between them.
TEST_F(Writer, AClientsReportsApplyInTheOrderTheyCame) {
  EngineOptions o = Opts();
  o.cfg.decodeThreads = 3;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  const int kAgents = 4;
  std::vector<std::unique_ptr<TestAgent>> agents;
  // Per agent: a whole report of many packages, then three change reports.
  std::vector<std::vector<std::string>> docs(kAgents);
  for (int i = 0; i < kAgents; ++i) {
    agents.emplace_back(new TestAgent(Port()));
    Reply r;
    ASSERT_TRUE(agents.back()->Online("ordered-" + std::to_string(i), r));
    const std::string p = "p" + std::to_string(i) + "-";
    std::string whole;
    for (int k = 0; k < 3000; ++k) whole += Item(p + std::to_string(k), "1");
    docs[i] = {Report(whole),
               Report(Item(p + "0", "1", "delete") + Item(p + "0", "2", "add") + Item(p + "new", "1", "add")),
               Report(Item(p + "1", "1", "delete") + Item(p + "new", "1", "delete") + Item(p + "new", "2", "add")),
               Report(Item(p + "0", "2", "delete") + Item(p + "0", "3", "add"))};
  }
  std::vector<std::set<uint32_t>> waiting(kAgents);
  for (size_t step = 0; step < docs[0].size(); ++step) {
    for (int i = 0; i < kAgents; ++i)
      waiting[i].insert(agents[i]->Send(step == 0 ? 0x1101 : 0x1103, docs[i][step], true));
  }
  for (int i = 0; i < kAgents; ++i) {
    while (!waiting[i].empty()) {
      Reply r;
      ASSERT_TRUE(agents[i]->Recv(r, 60000)) << "agent " << i << ": " << waiting[i].size() << " unanswered";
      EXPECT_EQ(r.text.find("<error"), std::string::npos) << r.text;
      waiting[i].erase(r.dg.head.idLow);
    }
  }

  auto admin = Admin();
  for (int i = 0; i < kAgents; ++i) {
    // What `inventory` computes from the stored documents.
    std::vector<InventoryDoc> parsed(docs[i].size());
    std::vector<const InventoryDoc*> changes;
    for (size_t k = 0; k < docs[i].size(); ++k) {
      ASSERT_TRUE(ParseInventoryDoc(docs[i][k], parsed[k]));
      if (k > 0) changes.push_back(&parsed[k]);
    }
    std::vector<std::string> expected, stored;
    for (const SoftwareItem& s : ApplySoftwareChanges(parsed[0].software, changes))
      expected.push_back(s.name + " " + s.version);
    ClientRow c;
    ASSERT_TRUE(admin->FindClient("ordered-" + std::to_string(i), c));
    for (const PackageRow& p : admin->Packages(c.id)) stored.push_back(p.name + " " + p.version);
    EXPECT_EQ(Sorted(stored), Sorted(expected)) << "agent " << i;
    std::vector<std::string> history;
    for (const SoftwareChangeRow& h : admin->SoftwareChanges(c.id, 0, INT64_MAX))
      history.push_back(h.change + " " + h.name + " " + h.oldVersion + ">" + h.version);
    const std::string p = "p" + std::to_string(i) + "-";
    EXPECT_EQ(history, (std::vector<std::string>{"changed " + p + "0 1>2", "added " + p + "new >1",
                                                 "removed " + p + "1 >1", "changed " + p + "new 1>2",
                                                 "changed " + p + "0 2>3"}))
        << "agent " << i;
  }
}
