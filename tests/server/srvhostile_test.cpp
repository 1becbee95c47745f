// SPDX-License-Identifier: Apache-2.0
// The engine against peers that replay, forge and flood: captured datagrams
// sent again, online requests from elsewhere, documents built to inflate,
// and more requests than a source or client may make. The engine's monotonic
// clock is the test's; every wait is for an answer, bounded.
#include <gtest/gtest.h>

#include <atomic>

#include "SrvDocs.h"
#include "SrvTestUtil.h"

using namespace srvtest;
using namespace vyksrv;

namespace {

const char kClient[] = "0123456789abcdef0123456789abcdef";

std::atomic<int64_t> s_ms{int64_t(1) << 40};
int64_t ClockMs() { return s_ms.load(); }
std::atomic<int64_t> s_wall{0};
int64_t WallSeconds() { return s_wall.load(); }

std::string Between(const std::string& text, const std::string& tag) {
  std::string open = "<" + tag + ">", close = "</" + tag + ">";
  size_t b = text.find(open);
  if (b == std::string::npos) return "<absent>";
  b += open.size();
  return text.substr(b, text.find(close, b) - b);
}

std::string WholeDoc(const std::string& software) {
  return std::string(kDecl) + "<msg><content><software><installedSoft><installSoftItem><name>" + software +
         "</name><version>1</version></installSoftItem></installedSoft></software></content></msg>";
}

std::string FreshOnlineDoc(const std::string& sentAt) {
  std::string doc = OnlineDoc(kClient);
  return doc.insert(doc.find("</content>"), "<sentAt>" + sentAt + "</sentAt>");
}

// The events of the client, oldest first, as "kind detail".
std::vector<std::string> EventsOf(CSrvStore& store, int64_t client) {
  std::vector<std::string> out;
  for (const EventRow& e : store.Events(client, 1000)) out.insert(out.begin(), e.kind);
  return out;
}

class Hostile : public EngineTest {
 protected:
  EngineOptions Opts() {
    EngineOptions o = Options();
    o.monotonicMs = ClockMs;
    return o;
  }
  // Online and registered; the client's row id.
  int64_t Register(TestAgent& a) {
    Reply r;
    EXPECT_TRUE(a.Online(kClient, r));
    EXPECT_TRUE(a.Exchange(0x1005, AssetDoc(Between(r.text, "assetNo"), "<type>other</type>"), r));
    ClientRow c;
    EXPECT_TRUE(Admin()->FindClient(kClient, c));
    return c.id;
  }
  // The next datagram `a` receives answers packet id `id`: everything sent
  // before that request was left unanswered.
  void NextAnswerIs(TestAgent& a, uint32_t id) {
    Reply r;
    ASSERT_TRUE(a.Recv(r));
    EXPECT_EQ(r.dg.head.idLow, id);
  }
};

}  // namespace

TEST_F(Hostile, ReplayedReportsAreNeverStoredAgain) {
  Start(Opts());
  TestAgent a(Port());
  const int64_t client = Register(a);
  Reply r;
  const uint32_t older = a.Send(0x1101, WholeDoc("old"), true);
  ASSERT_TRUE(a.Recv(r));
  const uint32_t newer = a.Send(0x1101, WholeDoc("new"), true);
  ASSERT_TRUE(a.Recv(r));
  struct Case {
    const char* name;
    uint32_t id;
  } cases[] = {
      {"an older report id", older},
      {"the same id (a genuine resend)", newer},
      {"an older report id again", older},
  };
  for (const Case& c : cases) {
    a.Send(0x1101, WholeDoc(c.id == older ? "old" : "new"), true, 1, c.id);
    ASSERT_TRUE(a.Recv(r)) << c.name;
    EXPECT_EQ(r.dg.head.idLow, newer) << c.name << ": the cached answer, nothing new";
  }
  auto admin = Admin();
  std::vector<ReportRow> reports = admin->Reports(client);
  ASSERT_EQ(reports.size(), 2u);
  ReportRow last;
  ASSERT_TRUE(admin->GetReport(std::max(reports[0].id, reports[1].id), last));
  EXPECT_NE(last.document.find("<name>new</name>"), std::string::npos) << "the picture is not rolled back";
  EXPECT_EQ(m_engine->Stats().refused.load(), 2u);
}

TEST_F(Hostile, ReplayedOnlineRequestsDoNotMoveTheSession) {
  Start(Opts());
  TestAgent a(Port()), intruder(Port(), 0x7F000002), later(Port(), 0x7F000003);
  const int64_t client = Register(a);
  auto admin = Admin();
  const size_t events = EventsOf(*admin, client).size();
  Reply r;

  // Without freshness, from another address while the session is live: no
  // answer, and the agent's session goes on.
  intruder.Send(0x1001, OnlineDoc(kClient));
  ASSERT_TRUE(a.Exchange(0x1013, "", r));
  EXPECT_EQ(r.dg.head.type, 0x1014);
  EXPECT_EQ(Between(r.text, "errorCode"), "<absent>");

  // The genuine agent going online again, changing nothing: no event.
  ASSERT_TRUE(a.Online(kClient, r));
  EXPECT_EQ(Between(r.text, "acceptsSentAt"), "true");
  EXPECT_EQ(EventsOf(*admin, client).size(), events);

  // Freshness from elsewhere before the server holds a value for the client:
  // the address still decides.
  intruder.Send(0x1001, FreshOnlineDoc("1766000000.9"));
  // With freshness: a value not newer than the last accepted is a replay,
  // from anywhere; a newer one is accepted.
  ASSERT_TRUE(a.Exchange(0x1001, FreshOnlineDoc("1766000000.3"), r));
  const uint32_t session = r.dg.head.sessLow;
  struct Case {
    const char* name;
    TestAgent* from;
    const char* sentAt;
  } replays[] = {
      {"the same value, elsewhere", &intruder, "1766000000.3"},
      {"the same value, same address", &a, "1766000000.3"},
      {"an older counter", &a, "1766000000.2"},
      {"older seconds", &intruder, "1765999999.9"},
      {"not a value", &intruder, "soon"},
  };
  for (const Case& c : replays) c.from->Send(0x1001, FreshOnlineDoc(c.sentAt));
  a.sessHigh = r.dg.head.sessHigh;
  a.sessLow = session;
  ASSERT_TRUE(a.Exchange(0x1013, "", r)) << "the session accepted last is still the agent's";
  EXPECT_EQ(Between(r.text, "errorCode"), "<absent>");
  ASSERT_TRUE(a.Exchange(0x1001, FreshOnlineDoc("1766000000.4"), r));
  EXPECT_EQ(m_engine->Stats().refused.load(), 7u);

  // A machine whose address changed gets through once its old session fell
  // silent for a heartbeat period and its retries.
  s_ms += 3600 * 1000;
  ASSERT_TRUE(later.Online(kClient, r));
}

TEST_F(Hostile, InflationAndElementBombsAreRefused) {
  EngineOptions o = Opts();
  o.cfg.maxReportBytes = 1 << 20;
  o.cfg.maxReportElements = 1000;
  Start(o);
  TestAgent a(Port());
  const int64_t client = Register(a);
  Reply r;
  // 32 MiB of one letter: a datagram of a few tens of KB.
  const std::string inflated = std::string(kDecl) + "<msg>" + std::string(32 << 20, 'x') + "</msg>";
  ASSERT_TRUE(a.Exchange(0x1101, inflated, r, true));
  EXPECT_EQ(Between(r.text, "errorCode"), "67591");
  std::string elements = std::string(kDecl) + "<msg>";
  for (int i = 0; i < 2000; ++i) elements += "<a/>";
  ASSERT_TRUE(a.Exchange(0x1101, elements + "</msg>", r, true));
  EXPECT_EQ(Between(r.text, "errorCode"), "67591");
  ASSERT_TRUE(a.Exchange(0x1101, WholeDoc("fits"), r, true));
  EXPECT_EQ(Between(r.text, "errorCode"), "<absent>");
  EXPECT_EQ(Admin()->Reports(client).size(), 1u);
}

TEST_F(Hostile, LimitsPerSourceAndPerClient) {
  EngineOptions o = Opts();
  o.cfg.newClientsPerSourceMinute = 3;
  o.cfg.reportsPerClientMinute = 2;
  Start(o);
  TestAgent a(Port()), b(Port());
  Reply r;
  const int64_t client = Register(b);  // the first new client of 127.0.0.1 this minute
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(a.Online("client-" + std::to_string(i), r)) << i;
  a.Send(0x1001, OnlineDoc("client-3"));  // the fourth
  ASSERT_NO_FATAL_FAILURE(NextAnswerIs(a, a.Send(0x1001, OnlineDoc("client-0"))));  // a known one still may
  ASSERT_TRUE(b.Exchange(0x1101, WholeDoc("1"), r, true));
  ASSERT_TRUE(b.Exchange(0x1103, WholeDoc("2"), r, true));
  b.Send(0x1103, WholeDoc("3"), true);  // unanswered: the agent keeps it and sends it later
  ASSERT_NO_FATAL_FAILURE(NextAnswerIs(b, b.Send(0x1013, "")));
  s_ms += 60 * 1000;
  ASSERT_TRUE(b.Exchange(0x1103, WholeDoc("3"), r, true));
  s_ms += 60 * 1000;
  ASSERT_TRUE(a.Online("client-3", r)) << "a new minute";
  EXPECT_EQ(Admin()->Reports(client).size(), 3u);
  EXPECT_EQ(m_engine->Stats().refused.load(), 2u);
}

// Sessions age by the monotonic clock: the wall clock jumping two hours
// ends none of them.
TEST_F(Hostile, AWallClockJumpEndsNoSession) {
  EngineOptions o = Opts();
  s_wall = time(nullptr);
  o.wallSeconds = WallSeconds;
  o.sessionIdleSeconds = 600;
  o.commandPollMs = 20;
  Start(o);
  TestAgent a(Port());
  Register(a);
  s_wall += 2 * 3600;
  // Housekeeping runs once a monotonic second: let one pass, then wait for
  // the engine to have run it (a command round trip orders after it).
  s_ms += 1000;
  auto admin = Admin();
  int64_t cmd = 0;
  ASSERT_TRUE(admin->AddCommand("drop", 0, "info:0", cmd));
  CommandRow row;
  for (int i = 0; i < 3000 && !(admin->GetCommand(cmd, row) && row.state != "pending"); ++i) {
    s_ms += 20;
    usleep(10000);
  }
  ASSERT_NE(row.state, "pending");
  Reply r;
  ASSERT_TRUE(a.Exchange(0x1013, "", r));
  EXPECT_EQ(Between(r.text, "errorCode"), "<absent>") << "the session is still there";
}

// Junk and a replayed stale heartbeat at flood rate: counted, one log line a
// second with the count, and nothing sent back to the (maybe forged) source.
TEST_F(Hostile, AFloodIsLoggedOnceASecondAndNotAnswered) {
  Start(Opts());
  TestAgent flood(Port());
  flood.sessHigh = 0x1234;  // a session the server does not know: a stale heartbeat
  flood.sessLow = 0x5678;
  const uint64_t base = m_engine->Stats().dropped.load();
  testing::internal::CaptureStderr();
  for (int batch = 1; batch <= 50; ++batch) {
    for (int i = 0; i < 50; ++i) {
      flood.SendRaw(std::vector<uint8_t>(60, static_cast<uint8_t>(i)));
      flood.Send(0x1013, "");
    }
    // In batches the socket buffer holds, each waited for: the count is exact.
    for (int i = 0; i < 6000 && m_engine->Stats().dropped.load() < base + 100u * batch; ++i) usleep(5000);
    ASSERT_EQ(m_engine->Stats().dropped.load(), base + 100u * batch);
  }
  s_ms += 1000;
  flood.SendRaw(std::vector<uint8_t>(60, 0));
  for (int i = 0; i < 6000 && m_engine->Stats().dropped.load() < base + 5001; ++i) usleep(5000);
  const std::string said = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = said.find("dropped "); at != std::string::npos; at = said.find("dropped ", at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << said;
  EXPECT_NE(said.find("dropped 1 datagram(s) since the last such line"), std::string::npos) << said;
  EXPECT_NE(said.find("dropped 5000 datagram(s) since the last such line"), std::string::npos) << said;
  Reply r;
  EXPECT_FALSE(flood.Recv(r, 200)) << "a bare heartbeat is never answered with more bytes";
}
