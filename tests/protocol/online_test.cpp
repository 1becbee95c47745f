// SPDX-License-Identifier: Apache-2.0
// The online loop with a fake server: the retry schedule while the server is
// silent, going online, policy and heartbeats at the policy's periods, a new
// server address, and shutdown in the middle of a report.
#include <fstream>

#include "ChannelTestUtil.h"
#include "CfgFile.h"
#include "PktProcess.h"
#include "VykAgentUtil.h"

namespace {

using fakesrv::Reply;

// Answers like a server that knows the machine as asset A-100.
std::vector<Reply> Serve(const fakesrv::Received& r, int policySecs, int hbSecs) {
  switch (r.head.type) {
    case VYK_ONLINE_REQ: return {{VYK_ONLINE_RSP, fakesrv::OnlineDone()}};
    case VYK_POLICY_REQ: return {{VYK_POLICY_RSP, fakesrv::Policy(policySecs, hbSecs)}};
    case VYK_HEARTBEAT_REQ: return {{VYK_HEARTBEAT_ACK, ""}};
    default: return {};
  }
}

}  // namespace

class Online : public ChannelTest {
 protected:
  void SetUp() override {
    m_stamp = [] { return VykOnlineLoopTicks(); };
    ChannelTest::SetUp();
  }
};

TEST_F(Online, SilentServerSeesTheRetryScheduleThenTheAgentGoesOnline) {
  g_dwOnlineReqDownCount = 10;  // pauses of 10 ticks, then 100
  // Time stands still once the fourth request is in, until the server is up.
  m_driver->HoldWhen([this] { return m_server->Count(VYK_ONLINE_REQ) >= 4; });
  ASSERT_TRUE(StartAssetPktMngThread());
  ASSERT_TRUE(m_server->WaitCount(VYK_ONLINE_REQ, 4));
  std::vector<fakesrv::Received> reqs = m_server->Got(VYK_ONLINE_REQ);
  const uint64_t expected[] = {10, 10, 100};
  for (int i = 0; i < 3; ++i) {
    const uint64_t gap = reqs[i + 1].stamp - reqs[i].stamp;
    EXPECT_GE(gap, expected[i] - 1) << i;
    EXPECT_LE(gap, expected[i] + 2) << i;
    // Each unanswered request starts a new session: no session id.
    EXPECT_EQ(reqs[i].head.sessLow, 0u);
    EXPECT_EQ(reqs[i].head.encrypt, 1);
  }
  EXPECT_NE(reqs[0].head.idLow, reqs[1].head.idLow);
  EXPECT_EQ(g_eVykOnlineStatus.load(), DOS_TO_ONLINE);
  // The silence is explained once: down, unreachable, or other keys.
  const std::string log = LogText();
  const std::string why = "no answer to the online request: the server is down or unreachable, or its PACKET_KEY "
                          "or CHECKSUM_SUFFIX differs from this agent's";
  EXPECT_NE(log.find(why), std::string::npos) << log;
  EXPECT_EQ(log.find(why), log.rfind(why)) << "named once";

  // The server comes up.
  m_server->SetResponder([](const fakesrv::Received& r, int) { return Serve(r, 0, 0); });
  m_driver->HoldWhen(nullptr);
  ASSERT_TRUE(Eventually([] { return g_eVykOnlineStatus.load() == DOS_ONLINE; }));
  ASSERT_TRUE(m_server->WaitCount(VYK_POLICY_REQ, 1));
  EXPECT_EQ(m_server->Count(VYK_ONLINE_REQ), 5u);
}

TEST_F(Online, OnlineRequestDocument) {
  g_szAssetNo.Set("A&<1");
  strcpy(g_szClientId, "0123456789ABCDEF0123456789ABCDEF");
  strcpy(g_szEncryptVer, "C1C2");
  strcpy(g_szOldEncryptVer, "D1D2");
  strcpy(g_szHostId, "E1E2");
  ASSERT_TRUE(StartAssetPktMngThread());
  ASSERT_TRUE(m_server->WaitCount(VYK_ONLINE_REQ, 1));
  StopAssetPktMngThread();
  char host[1025] = {0};
  gethostname(host, sizeof(host) - 1);
  const std::string expected = std::string("<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content>") +
                               "<assetNo>A&amp;&lt;1</assetNo><clientID>0123456789ABCDEF0123456789ABCDEF</clientID>"
                               "<clientDisVersion>C1C2</clientDisVersion><clientVersion>D1D2</clientVersion>"
                               "<computerName>" + ShiftStringForXmlFine(host) + "</computerName>"
                               "<fingerprint><diskDriveID>E1E2</diskDriveID></fingerprint></content></msg>";
  EXPECT_EQ(m_server->Got(VYK_ONLINE_REQ)[0].text, expected);
  g_szClientId[0] = g_szEncryptVer[0] = g_szOldEncryptVer[0] = g_szHostId[0] = '\0';
}

TEST_F(Online, PolicyAndHeartbeatsFollowThePolicyPeriods) {
  m_server->SetResponder([](const fakesrv::Received& r, int) { return Serve(r, 4, 2); });
  ASSERT_TRUE(StartAssetPktMngThread());
  ASSERT_TRUE(m_server->WaitCount(VYK_HEARTBEAT_REQ, 4));
  ASSERT_TRUE(m_server->WaitCount(VYK_POLICY_REQ, 3));
  EXPECT_EQ(g_eVykOnlineStatus.load(), DOS_ONLINE);
  EXPECT_EQ(g_eAssetRegStatus.load(), ARS_DONE);
  EXPECT_EQ(g_vykPolicy.Get().vykConmmonPolicy.ulHbPeriod, 2u);
  EXPECT_EQ(m_server->Count(VYK_ONLINE_REQ), 1u) << "nothing more from the loop once online";
  // A heartbeat every p + 1 ticks of the periodic thread at the soonest; the
  // policy exchanges and restarts the same thread runs put it back by less
  // than two seconds.
  std::vector<fakesrv::Received> beats = m_server->Got(VYK_HEARTBEAT_REQ);
  for (size_t i = 1; i < beats.size(); ++i) {
    EXPECT_GE(beats[i].clock - beats[i - 1].clock, 3000u);
    EXPECT_LT(beats[i].clock - beats[i - 1].clock, 5000u);
    EXPECT_NE(beats[i].head.idLow, beats[i - 1].head.idLow);
    EXPECT_EQ(beats[i].head.sessLow, fakesrv::kSessLow);
    EXPECT_TRUE(beats[i].text.empty());
  }
  EXPECT_EQ(m_server->Got(VYK_POLICY_REQ)[0].text,
            "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><assetNo>A-100</assetNo></content></msg>");
}

TEST_F(Online, NewServerAddressRebuildsAndGoesOnlineThere) {
  m_server->SetResponder([](const fakesrv::Received& r, int) { return Serve(r, 0, 0); });
  ASSERT_TRUE(StartAssetPktMngThread());
  ASSERT_TRUE(Eventually([] { return g_eVykOnlineStatus.load() == DOS_ONLINE; }));
  fakesrv::FakeServer second(m_stamp);
  second.SetResponder([](const fakesrv::Received& r, int) { return Serve(r, 0, 0); });
  uint64_t changedAt = 0;
  {
    vyk::ClockThread still;  // busy on the clock: no tick between the count and the change
    changedAt = VykOnlineLoopTicks();
    CVykGlobalData::set_server_port(second.port());
  }
  ASSERT_TRUE(second.WaitCount(VYK_ONLINE_REQ, 1));
  EXPECT_LE(second.Got(VYK_ONLINE_REQ)[0].stamp, changedAt + 2);
  ASSERT_TRUE(Eventually([] { return g_eVykOnlineStatus.load() == DOS_ONLINE; }));
  EXPECT_EQ(g_vykEntry.usProxyPort.load(), second.port());
  CCfgFile cfg(128);
  ASSERT_EQ(cfg.LoadCfgFile((m_inst.root + "/etc/Vyk/vykInfo.conf").c_str()), 0) << "settings saved";
  EXPECT_EQ(m_server->Count(VYK_ONLINE_REQ), 1u);
  StopAssetPktMngThread();
}

TEST_F(Online, StopDuringAReportLeavesNoThreadAndKeepsTheReport) {
  m_server->SetResponder([](const fakesrv::Received& r, int) { return Serve(r, 0, 0); });
  const int threadsBefore = ThreadCount();
  ASSERT_TRUE(StartAssetPktMngThread());
  ASSERT_TRUE(Eventually([] { return g_eVykOnlineStatus.load() == DOS_ONLINE; }));
  std::atomic<int> ok{-1};
  const std::string report = "<assetInfo/>";
  std::thread reporter([&] { ok = PushVykPacketCompress(VYK_ASSET_INFO_UP, report.data(), report.size()); });
  ASSERT_TRUE(m_server->WaitCount(VYK_ASSET_INFO_UP, 1));
  // Shutdown is prompt: it ends with the agent's clock standing still.
  m_driver->HoldWhen([] { return true; });
  const uint64_t stoppedAt = vyk::ClockNowMs();
  g_bQuitProc = 1;
  StopAssetPktMngThread();
  reporter.join();
  EXPECT_EQ(vyk::ClockNowMs(), stoppedAt);
  EXPECT_EQ(ok.load(), FALSE) << "an unacknowledged report stays queued";
  EXPECT_EQ(g_exceptPkt.bAssetInfoFine.load(), TRUE);
  EXPECT_EQ(g_exceptPkt.bNeedReCollect.load(), FALSE);
  StopDevMon(g_devManager, 0);  // the policy reply started device monitoring: not ours to count
  EXPECT_EQ(ThreadCount(), threadsBefore);
  EXPECT_NE(LogText().find("[AssetPktMngThrdEntry] end."), std::string::npos);
}

TEST_F(Online, FreshnessElementOnlyOnceTheServerSaidItChecksIt) {
  m_server->SetResponder([](const fakesrv::Received& r, int) -> std::vector<Reply> {
    if (r.head.type != VYK_ONLINE_REQ) return Serve(r, 0, 0);
    std::string doc = fakesrv::OnlineDone();
    doc.insert(doc.find("<content>") + 9, "<acceptsSentAt>true</acceptsSentAt>");
    return {{VYK_ONLINE_RSP, doc}};
  });
  ASSERT_TRUE(StartAssetPktMngThread());
  ASSERT_TRUE(m_server->WaitCount(VYK_ONLINE_REQ, 1));
  EXPECT_EQ(m_server->Got(VYK_ONLINE_REQ)[0].text.find("<sentAt>"), std::string::npos)
      << "nothing new before the server said so";
  ASSERT_TRUE(Eventually([] { return g_bSentAtAccepted.load() == TRUE; }));
  // Two more attempts (as after error 67510): each newer than the last.
  std::vector<std::string> sent;
  for (size_t n = 2; n <= 3; ++n) {
    g_eVykOnlineStatus = DOS_TO_ONLINE;
    ASSERT_TRUE(m_server->WaitCount(VYK_ONLINE_REQ, n));
    const std::string text = m_server->Got(VYK_ONLINE_REQ)[n - 1].text;
    const size_t b = text.find("<sentAt>"), e = text.find("</sentAt>");
    ASSERT_NE(b, std::string::npos) << text;
    EXPECT_NE(text.find("</fingerprint><sentAt>"), std::string::npos);
    sent.push_back(text.substr(b + 8, e - b - 8));
    ASSERT_TRUE(Eventually([] { return g_eVykOnlineStatus.load() == DOS_ONLINE; }));
  }
  StopAssetPktMngThread();
  EXPECT_NE(sent[0], sent[1]);
  CCfgFile cfg(128);
  ASSERT_EQ(cfg.LoadCfgFile(vyk::RootedPath("/etc/Vyk/vykInfo.conf").c_str()), 0);
  int accepted = 0;
  char last[64] = {0};
  EXPECT_EQ(cfg.GetValue("SentAtAccepted", accepted), 0);
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(cfg.GetValue("SentAt", last, sizeof last), 0);
  EXPECT_EQ(sent[1], last) << "saved before it was sent";
  g_bSentAtAccepted = FALSE;
}

TEST(SentAt, EachValueIsNewerThanTheLast) {
  struct Case {
    uint64_t seconds, counter;
    time_t now;
    const char* next;
  } cases[] = {
      {100, 7, 200, "200.0"},  // the clock moved on
      {100, 7, 100, "100.8"},  // the same second
      {100, 7, 50, "100.8"},   // the clock went back
      {0, 0, 0, "0.1"},        // no clock at all
  };
  for (const Case& c : cases) {
    g_ulSentAtSeconds = c.seconds;
    g_ulSentAtCounter = c.counter;
    EXPECT_EQ(NextSentAt(c.now), c.next) << c.seconds << "." << c.counter << " at " << c.now;
  }
  g_ulSentAtSeconds = 0;
  g_ulSentAtCounter = 0;
}
