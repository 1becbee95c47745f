// SPDX-License-Identifier: Apache-2.0
// The server's protocol engine over real sockets on 127.0.0.1 and a real
// SQLite file: every datagram here is built and read by the hand encoder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "SrvDocs.h"
#include "SrvTestUtil.h"

using namespace srvtest;
using namespace vyksrv;

namespace {

const char kClient[] = "0123456789abcdef0123456789abcdef";

std::string Between(const std::string& text, const std::string& tag) {
  std::string open = "<" + tag + ">", close = "</" + tag + ">";
  size_t b = text.find(open);
  if (b == std::string::npos) return "<absent>";
  b += open.size();
  return text.substr(b, text.find(close, b) - b);
}

const std::string kWholeDoc = std::string(kDecl) +
                              "<msg><content><changeTime>2026-01-02 03:04:05</changeTime><system><sysInfo>"
                              "<OSUserName>张三</OSUserName><Digest>x</Digest></sysInfo></system><hardware><CPU>"
                              "<CPUItem><name>cpu0</name></CPUItem><CPUItem><name>cpu1</name></CPUItem></CPU>"
                              "</hardware><software><installedSoft>"
                              "<installSoftItem><name>bash</name><version>5.2</version></installSoftItem>"
                              "<installSoftItem><name>编辑器</name><version>1.0</version></installSoftItem>"
                              "</installedSoft></software></content></msg>";

// Goes online (server numbering, automatic registration) and registers.
void Register(TestAgent& a, std::string& assetNo) {
  Reply r;
  ASSERT_TRUE(a.Online(kClient, r));
  assetNo = Between(r.text, "assetNo");
  ASSERT_TRUE(a.Exchange(0x1005, AssetDoc(assetNo, "<type>other</type>"), r));
  ASSERT_EQ(r.dg.head.type, 0x1006);
  ASSERT_EQ(Between(r.text, "waitToAudit"), "false");
}

}  // namespace

class Engine : public EngineTest {};

TEST_F(Engine, OnlineReplyFieldByField) {
  Start(Options());
  TestAgent a(Port());
  uint32_t id = a.Send(0x1001, OnlineDoc(kClient));
  Reply r;
  ASSERT_TRUE(a.Recv(r));
  const handwire::Head& h = r.dg.head;
  EXPECT_EQ(h.magic, 0x3C81C1F5u);
  EXPECT_EQ(h.headLen, 52);
  EXPECT_EQ(h.type, 0x1002);
  EXPECT_EQ(h.idHigh, 0u);
  EXPECT_EQ(h.idLow, id);  // the reply carries the request's packet id
  EXPECT_NE(h.sessHigh | h.sessLow, 0u);
  EXPECT_EQ(h.encrypt, 1);
  EXPECT_EQ(h.compress, 0);
  EXPECT_EQ(h.segCount, 1);
  EXPECT_EQ(h.segSeq, 1);
  EXPECT_EQ(r.dg.body.size() % 8, 0u);
  EXPECT_EQ(Between(r.text, "isAssetExist"), "new");
  EXPECT_EQ(Between(r.text, "assetNoType"), "server");
  EXPECT_EQ(Between(r.text, "assetNo"), "VYK-000001");
  EXPECT_EQ(Between(r.text, "autoRegister"), "true");
  EXPECT_NE(r.text.find("<assetList><assetInfo><vendor>Generic</vendor><type>pc</type>"), std::string::npos);

  // A second online request starts a new session; the client keeps its number.
  Reply r2;
  ASSERT_TRUE(a.Online(kClient, r2));
  EXPECT_NE(std::make_pair(r2.dg.head.sessHigh, r2.dg.head.sessLow), std::make_pair(h.sessHigh, h.sessLow));
  EXPECT_EQ(Between(r2.text, "assetNo"), "VYK-000001");
  auto admin = Admin();
  ClientRow c;
  ASSERT_TRUE(admin->FindClient(kClient, c));
  EXPECT_TRUE(c.online);
  EXPECT_EQ(c.computerName, "pc-01");
  EXPECT_EQ(c.hostId, "HOSTID");
  EXPECT_EQ(c.address, "127.0.0.1:" + std::to_string(a.LocalPort()));
}

TEST_F(Engine, RegistrationPolicyHeartbeatAndReportStoredAsSent) {
  EngineOptions o = Options();
  WriteFile(m_dir.file("policy.ini"),
            "[common]\nheartbeatInterval = 12\n[device]\nisDisableStore = true\n"
            "[whitelist]\nstorage = 0781 5567; 090C 1000\n");
  o.policyPath = m_dir.file("policy.ini");
  Start(o);
  TestAgent a(Port());
  std::string no;
  Register(a, no);
  Reply r;
  ASSERT_TRUE(a.Exchange(0x1007, AssetDoc(no), r));
  EXPECT_EQ(r.dg.head.type, 0x1008);
  EXPECT_EQ(Between(r.text, "heartbeatInterval"), "12");
  EXPECT_EQ(Between(r.text, "isDisableStore"), "true");
  EXPECT_NE(r.text.find("<whiteUsbStore><whiteUsbStoreItem><venderID>0781</venderID><productID>5567</productID>"
                        "</whiteUsbStoreItem><whiteUsbStoreItem><venderID>090c</venderID>"),
            std::string::npos);

  ASSERT_TRUE(a.Exchange(0x1013, "", r));
  EXPECT_EQ(r.dg.head.type, 0x1014);
  EXPECT_EQ(Between(r.text, "reportAssetInfo"), "false");

  // A whole report, compressed GBK with its trailing NUL, stored as UTF-8.
  ASSERT_TRUE(a.Exchange(0x1101, kWholeDoc, r, true));
  EXPECT_EQ(r.dg.head.type, 0x1102);
  EXPECT_EQ(r.text.find("<exception>"), std::string::npos);
  auto admin = Admin();
  ClientRow c;
  ASSERT_TRUE(admin->FindClientByAssetNo(no, c));
  EXPECT_EQ(c.regState, "registered");
  std::vector<ReportRow> reports = admin->Reports(c.id);
  ASSERT_EQ(reports.size(), 1u);
  ReportRow stored;
  ASSERT_TRUE(admin->GetReport(reports[0].id, stored));
  EXPECT_EQ(stored.kind, "whole");
  EXPECT_EQ(stored.document, kWholeDoc);
  EXPECT_EQ(stored.size, static_cast<int64_t>(kWholeDoc.size()));
}

TEST_F(Engine, AcknowledgementLeavesOnlyAfterTheReportIsCommitted) {
  std::atomic<int> acks{0}, visibleAtSend{0};
  std::string db;
  Start(Options(), [&](CSrvEngine& e) {
    db = DbPath();
    e.onBeforeSend = [&](uint16_t type) {
      if (type != 0x1102 && type != 0x1104) return;
      ++acks;
      // What another process sees at this instant.
      CSqliteStore other;
      std::string err;
      if (!other.Open(db, false, err)) return;
      int n = 0;
      for (const ClientRow& c : other.Clients()) n += static_cast<int>(other.Reports(c.id).size());
      if (n == acks.load()) ++visibleAtSend;
    };
  });
  TestAgent a(Port());
  std::string no;
  Register(a, no);
  Reply r;
  ASSERT_TRUE(a.Exchange(0x1101, kWholeDoc, r, true));
  ASSERT_TRUE(a.Exchange(0x1103, std::string(kDecl) + "<msg><content><software></software></content></msg>", r, true));
  EXPECT_EQ(acks.load(), 2);
  EXPECT_EQ(visibleAtSend.load(), 2);
}

TEST_F(Engine, RepeatedRequestIsAnsweredAgainButStoredOnce) {
  EngineOptions o = Options();
  std::string err;
  ASSERT_TRUE(AddDropSpec(o.faults, "info:1", err));
  Start(o);
  TestAgent a(Port());
  std::string no;
  Register(a, no);
  uint32_t id = a.Send(0x1101, kWholeDoc, true);
  // The report stored and its acknowledgement dropped (both on the engine's
  // thread) before the resend: sent earlier, the resend would find the write
  // in flight and be answered with it, by the one reply the fault drops.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (m_engine->Stats().reports.load() < 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(m_engine->Stats().reports.load(), 1u);
  Reply r;
  EXPECT_FALSE(a.Recv(r, 0));  // the first acknowledgement is dropped
  a.Send(0x1101, kWholeDoc, true, 1, id);  // the agent resends the same packet
  ASSERT_TRUE(a.Recv(r));
  EXPECT_EQ(r.dg.head.type, 0x1102);
  EXPECT_EQ(r.dg.head.idLow, id);
  EXPECT_EQ(m_engine->Stats().repeats.load(), 1u);
  auto admin = Admin();
  ClientRow c;
  ASSERT_TRUE(admin->FindClient(kClient, c));
  EXPECT_EQ(admin->Reports(c.id).size(), 1u);
}

TEST_F(Engine, InjectedErrorsAnswerTheNamedRequestsOnly) {
  EngineOptions o = Options();
  std::string err;
  ASSERT_TRUE(AddInjectSpec(o.faults, "change:67596:2", err));
  Start(o);
  TestAgent a(Port());
  std::string no;
  Register(a, no);
  const std::string change = std::string(kDecl) + "<msg><content><software></software></content></msg>";
  Reply r;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(a.Exchange(0x1103, change, r, true));
    EXPECT_EQ(r.dg.head.type, 0x1104);
    EXPECT_EQ(Between(r.text, "errorCode"), "67596");
  }
  ASSERT_TRUE(a.Exchange(0x1103, change, r, true));
  EXPECT_EQ(Between(r.text, "errorCode"), "<absent>");
  ASSERT_TRUE(a.Exchange(0x1101, kWholeDoc, r, true));
  EXPECT_EQ(Between(r.text, "errorCode"), "<absent>");
  auto admin = Admin();
  ClientRow c;
  ASSERT_TRUE(admin->FindClient(kClient, c));
  EXPECT_EQ(admin->Reports(c.id).size(), 2u);  // refused reports are not kept

  // A fault given to the running server through the commands table.
  int64_t cmd = 0;
  ASSERT_TRUE(admin->AddCommand("inject-error", 0, "heartbeat:67510", cmd));
  CommandRow row;
  for (int i = 0; i < 3000 && !(admin->GetCommand(cmd, row) && row.state != "pending"); ++i) usleep(10000);
  ASSERT_EQ(row.state, "done") << row.result;
  ASSERT_TRUE(a.Exchange(0x1013, "", r));
  EXPECT_EQ(Between(r.text, "errorCode"), "67510");
}

// The monotonic clock of the engine in the tests that need one.
std::atomic<int64_t> s_testMs{int64_t(1) << 40};
int64_t TestMs() { return s_testMs.load(); }

// Told to go online again, at most once a second per source address and
// never with a datagram larger than the request (no reflection for forged
// sources): a bare heartbeat gets no answer.
TEST_F(Engine, UnknownSessionOrForeignAddressIsToldToGoOnlineAgain) {
  EngineOptions o = Options();
  o.monotonicMs = TestMs;
  Start(o);
  TestAgent a(Port()), other(Port());
  Reply r;
  ASSERT_TRUE(a.Online(kClient, r));
  a.sessLow ^= 1;
  const size_t requestLen = 52 + handwire::Tea(ToGbk(AssetDoc(""))).size();
  ASSERT_TRUE(a.Exchange(0x1007, AssetDoc(""), r));
  EXPECT_EQ(Between(r.text, "errorCode"), "67510");
  EXPECT_EQ(r.dg.head.sessLow, a.sessLow);  // the agent accepts only its own session id
  EXPECT_LE(r.raw.size(), requestLen);
  const uint64_t dropped = m_engine->Stats().dropped.load();
  a.Send(0x1007, AssetDoc(""));  // the same second: not answered
  a.Send(0x1013, "");            // never answered: 52 bytes
  // Both taken by the engine before its clock moves on.
  for (int i = 0; i < 6000 && m_engine->Stats().dropped.load() < dropped + 2; ++i) usleep(10000);
  ASSERT_EQ(m_engine->Stats().dropped.load(), dropped + 2);
  s_testMs += 1000;
  a.Send(0x1013, "");
  uint32_t id = a.Send(0x1007, AssetDoc(""));
  ASSERT_TRUE(a.Recv(r));
  EXPECT_EQ(r.dg.head.idLow, id) << "the first answer after those is this request's";
  // A valid session id from another socket is not that session.
  s_testMs += 1000;
  other.sessHigh = a.sessHigh;
  other.sessLow = a.sessLow ^ 1;
  ASSERT_TRUE(other.Exchange(0x1007, AssetDoc(""), r));
  EXPECT_EQ(Between(r.text, "errorCode"), "67510");
}

TEST_F(Engine, RegistrationDialoguesAndAudit) {
  EngineOptions o = Options();
  o.cfg.auditRequired = true;
  Start(o);
  TestAgent a(Port());
  std::string no;
  Reply r;
  ASSERT_TRUE(a.Online(kClient, r));
  no = Between(r.text, "assetNo");
  ASSERT_TRUE(a.Exchange(0x1005, AssetDoc(no, "<type>laptop</type><vendor>ACME</vendor>"), r));
  EXPECT_EQ(Between(r.text, "waitToAudit"), "true");
  ASSERT_TRUE(a.Online(kClient, r));
  EXPECT_EQ(Between(r.text, "assetStatus"), "waitToAudit");

  auto admin = Admin();
  std::string err;
  ASSERT_TRUE(admin->SetAudit(no, "fail", err)) << err;
  ASSERT_TRUE(a.Online(kClient, r, no));
  EXPECT_EQ(Between(r.text, "assetStatus"), "auditFail");
  EXPECT_FALSE(admin->SetAudit(no, "success", err));  // registering again comes first
  EXPECT_NE(err.find("not waiting for audit"), std::string::npos) << err;

  ASSERT_TRUE(a.Exchange(0x1005, AssetDoc(no, "<type>laptop</type><vendor>ACME</vendor>"), r));
  EXPECT_EQ(Between(r.text, "waitToAudit"), "true");
  ASSERT_TRUE(admin->SetAudit(no, "success", err)) << err;
  ASSERT_TRUE(a.Online(kClient, r));
  EXPECT_EQ(Between(r.text, "assetStatus"), "auditSuccess");
  EXPECT_EQ(Between(r.text, "assetNo"), no);
  ASSERT_TRUE(a.Online(kClient, r, no));
  EXPECT_EQ(Between(r.text, "isAssetExist"), "done");
  // The description the agent gave is what the server now holds.
  ASSERT_TRUE(a.Exchange(0x1003, AssetDoc(no), r));
  EXPECT_EQ(Between(r.text, "isAssetExist"), "exist");
  EXPECT_EQ(Between(r.text, "type"), "laptop");
  EXPECT_EQ(Between(r.text, "vendor"), "ACME");
  EXPECT_FALSE(admin->SetAudit(no, "fail", err));  // decided already
}

TEST_F(Engine, ClientNumbering) {
  EngineOptions o = Options();
  o.cfg.numbering = Numbering::Client;
  Start(o);
  TestAgent a(Port()), b(Port());
  Reply r;
  ASSERT_TRUE(a.Online(kClient, r));
  EXPECT_EQ(Between(r.text, "isAssetExist"), "noExist");
  EXPECT_EQ(Between(r.text, "assetNoType"), "client");
  struct Case {
    const char* number;
    const char* status;
  };
  ASSERT_TRUE(a.Exchange(0x1003, AssetDoc("PC-42"), r));
  EXPECT_EQ(Between(r.text, "isAssetExist"), "new");
  ASSERT_TRUE(a.Exchange(0x1005, AssetDoc("PC-42"), r));
  EXPECT_EQ(Between(r.text, "waitToAudit"), "false");

  ASSERT_TRUE(b.Online("ffffffffffffffffffffffffffffffff", r));
  for (const Case& c : {Case{"PC-42", "reduplicate"}, Case{"PC-43", "new"}, Case{"two words", "invalid"},
                        Case{"", "invalid"}}) {
    ASSERT_TRUE(b.Exchange(0x1003, AssetDoc(c.number), r)) << c.number;
    EXPECT_EQ(Between(r.text, "isAssetExist"), c.status) << c.number;
  }
  // Taking another client's number at the final step is refused.
  ASSERT_TRUE(b.Exchange(0x1005, AssetDoc("PC-42"), r));
  EXPECT_EQ(Between(r.text, "errorCode"), "67508");
  // A registered client that still holds its number is done.
  ASSERT_TRUE(a.Online(kClient, r, "PC-42"));
  EXPECT_EQ(Between(r.text, "isAssetExist"), "done");
}

TEST_F(Engine, ScanAndReportRequestFromTheAdministrator) {
  Start(Options());
  TestAgent a(Port());
  std::string no;
  Register(a, no);
  auto admin = Admin();
  ClientRow c;
  ASSERT_TRUE(admin->FindClient(kClient, c));

  ASSERT_TRUE(admin->SetReportRequested(c.id, true, "report requested"));
  // The engine reads the flag with its command poll: heartbeats until one
  // answer asks.
  Reply r;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    ASSERT_TRUE(a.Exchange(0x1013, "", r));
  } while (Between(r.text, "reportAssetInfo") != "true" && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(Between(r.text, "reportAssetInfo"), "true");
  ASSERT_TRUE(admin->GetClient(c.id, c));
  EXPECT_FALSE(c.reportRequested);  // cleared before the answer left
  ASSERT_TRUE(a.Exchange(0x1013, "", r));
  EXPECT_EQ(Between(r.text, "reportAssetInfo"), "false");  // asked once

  int64_t cmd = 0;
  ASSERT_TRUE(admin->AddCommand("scan-all", c.id, "", cmd));
  ASSERT_TRUE(a.Recv(r, 2000));  // well within a second of the poll
  EXPECT_EQ(r.dg.head.type, 0x1106);
  EXPECT_EQ(r.dg.head.sessLow, a.sessLow);
  EXPECT_EQ(Between(r.text, "scanAllAsset"), "true");
  uint32_t scanId = r.dg.head.idLow;
  CommandRow row;
  for (int i = 0; i < 3000 && !(admin->GetCommand(cmd, row) && row.state != "pending"); ++i) usleep(10000);
  EXPECT_EQ(row.state, "done");
  EXPECT_EQ(row.result, "scan request sent to 127.0.0.1:" + std::to_string(a.LocalPort()));

  ASSERT_TRUE(a.Exchange(0x1103, std::string(kDecl) + "<msg><content><software></software></content></msg>", r, true));
  a.Send(0x1107, "", false, 1, scanId);  // the answer carries the request's id
  for (int i = 0; i < 3000; ++i) {
    bool answered = false;
    for (const EventRow& e : admin->Events(c.id, 10)) answered |= e.kind == "scan answered";
    if (answered) break;
    usleep(10000);
  }
  std::vector<ReportRow> reports = admin->Reports(c.id);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, "scan");
  bool answered = false;
  for (const EventRow& e : admin->Events(c.id, 10)) answered |= e.kind == "scan answered";
  EXPECT_TRUE(answered);

  // A client without a session cannot be scanned.
  ClientRow known;
  known.clientId = "known-from-an-earlier-run";
  known.lastSeen = 1;
  ASSERT_TRUE(admin->ClientOnline(known, "test"));
  ASSERT_TRUE(admin->AddCommand("scan", known.id, "", cmd));
  for (int i = 0; i < 3000 && !(admin->GetCommand(cmd, row) && row.state != "pending"); ++i) usleep(10000);
  EXPECT_EQ(row.state, "failed");
}

TEST_F(Engine, UnreadableReportIsRefusedWithAnAnalysisError) {
  Start(Options());
  TestAgent a(Port());
  std::string no;
  Register(a, no);
  Reply r;
  ASSERT_TRUE(a.Exchange(0x1101, "<msg><content>cut sho", r, true));
  EXPECT_EQ(Between(r.text, "errorCode"), "67591");
  ASSERT_TRUE(a.Exchange(0x1103, "not a document", r));
  EXPECT_EQ(Between(r.text, "errorCode"), "67591");
}

TEST_F(Engine, RandomDatagramsLeaveItServing) {
  EngineOptions o = Options();
  o.cfg.reportsPerClientMinute = 0;  // the flood below comes in the client's own session
  Start(o);
  TestAgent junk(Port()), a(Port());
  std::mt19937 rng(12345);
  // Sent in batches the socket buffer holds, each waited for: a busy machine
  // that runs the server late loses none of them.
  uint64_t sent = m_engine->Stats().received.load();
  auto sendBatched = [&](TestAgent& from, const std::vector<uint8_t>& d) {
    from.SendRaw(d);
    if (++sent % 50 != 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m_engine->Stats().received.load() < sent && std::chrono::steady_clock::now() < until) usleep(1000);
  };
  // A valid datagram to mutate, so that many get past the first checks.
  handwire::Head h;
  h.type = 0x1013;
  std::vector<uint8_t> good = handwire::Datagram(h, "");
  for (int i = 0; i < 10000; ++i) {
    std::vector<uint8_t> d;
    switch (i % 3) {
      case 0:
        d.resize(rng() % 200);
        for (uint8_t& b : d) b = static_cast<uint8_t>(rng());
        break;
      case 1:
        d = good;
        d[rng() % d.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        break;
      default:
        d = good;
        d.resize(52 + rng() % 600);
        for (size_t k = 22; k < d.size(); ++k) d[k] = static_cast<uint8_t>(rng());
        break;
    }
    sendBatched(junk, d);
  }
  std::string no;
  Register(a, no);
  sent = m_engine->Stats().received.load();
  // Then datagrams that pass the checksum, in the client's own session:
  // random types, flags and bodies (some TEA, some zlib, some GBK text).
  const uint16_t types[] = {0x1001, 0x1003, 0x1005, 0x1007, 0x1013, 0x1101, 0x1103, 0x1107, 0x1002, 0x7777};
  for (int i = 0; i < 2000; ++i) {
    handwire::Head h2;
    h2.type = types[rng() % 10];
    h2.encrypt = static_cast<uint8_t>(rng() % 3);
    h2.compress = static_cast<uint8_t>(rng() % 3);
    h2.idLow = 100000 + i;
    h2.sessHigh = a.sessHigh;
    h2.sessLow = a.sessLow;
    std::string body;
    switch (rng() % 4) {
      case 0:
        body.resize(rng() % 300);
        for (char& c : body) c = static_cast<char>(rng());
        break;
      case 1:
        body = handwire::Tea(ToGbk("<msg><content><assetNo>" + std::to_string(rng()) + "</assetNo></content>"));
        break;
      case 2:
        body = Zip(std::string(rng() % 5000, static_cast<char>('a' + rng() % 26)));
        break;
      default:
        body = handwire::Tea(Zip("<msg><content><clientID>x" + std::to_string(rng()) + "</clientID></content></msg>"));
        break;
    }
    sendBatched(a, handwire::Datagram(h2, body));
  }
  Reply r;
  while (a.Recv(r, 300)) {
  }
  ASSERT_TRUE(a.Online(kClient, r));
  ASSERT_TRUE(a.Exchange(0x1101, kWholeDoc, r, true));
  EXPECT_EQ(r.dg.head.type, 0x1102);
  EXPECT_EQ(Between(r.text, "errorCode"), "<absent>");
  EXPECT_GE(m_engine->Stats().dropped.load(), 5000u);
}

// An agent set up with another installation's keys: the server says which
// key differs instead of a bare drop, and goes on serving.
TEST_F(Engine, AgentWithOtherKeysIsNamedAsSuch) {
  // The test's clock: the drop lines, one a second at most, each get theirs.
  static std::atomic<int64_t> s_ms{1000000};
  EngineOptions o = Options();
  o.monotonicMs = [] { return s_ms.load(); };
  Start(o);
  TestAgent a(Port());
  handwire::Head h;
  h.type = 0x1001;
  h.encrypt = 1;
  const std::string doc = ToGbk(OnlineDoc(kClient));
  const unsigned int otherKey[4] = {0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10};
  testing::internal::CaptureStderr();
  auto waitDropped = [this](uint64_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m_engine->Stats().dropped.load() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  a.SendRaw(handwire::Datagram(h, handwire::Tea(doc), "ThisIsAnotherSitesSuffix0000"));
  waitDropped(1);
  s_ms += 2000;
  a.SendRaw(handwire::Datagram(h, handwire::Tea(doc, otherKey)));
  waitDropped(2);
  // One answered exchange after the drops: the engine's thread has written their lines.
  Reply r;
  EXPECT_TRUE(a.Online(kClient, r)) << "still serving";
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("checksum mismatch from an address without a session: its CHECKSUM_SUFFIX (or PACKET_KEY) "
                     "differs from this server's"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("(deciphered with this server's PACKET_KEY: the agent's differs)"), std::string::npos) << log;
}
