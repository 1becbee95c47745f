// SPDX-License-Identifier: Apache-2.0
// The online loop, channel and dispatch against the reference server
// (vyk-server as a child process on 127.0.0.1): going online, registering,
// policy and heartbeats at the policy's periods, a server that comes up late,
// and the server's fault injection for lost and refused answers.
#include <arpa/inet.h>
#include <sys/socket.h>

#include "ChannelTestUtil.h"
#include "VykServerProcess.h"

namespace {

const std::string kReport =
    "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><software><installedSoft><installSoftItem>"
    "<name>zsh</name><version>5.9</version></installSoftItem></installedSoft></software></content></msg>";

// A UDP port nothing listens on right now.
unsigned FreePort() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

}  // namespace

class ServerE2e : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    g_szAssetNo.Clear();
    g_szRegAssetNo.Clear();
    g_eAssetRegStatus = ARS_NO_REG;
    strcpy(g_szClientId, "00112233445566778899AABBCCDDEEFF");
  }
  void TearDown() override {
    StopAssetPktMngThread();
    StopRegDialoguesIfAny();
    m_running = nullptr;
    m_driver.reset();
    m_srv.reset();
    g_szClientId[0] = '\0';
    ChannelTest::TearDown();
  }

  void StartServer(const std::vector<std::string>& extra, unsigned port = 0) {
    m_srv = std::make_unique<VykServerProcess>(m_inst.dir.path(), m_inst.install + "/conf/VykShared.conf", extra, port);
    m_running = m_srv.get();
    g_vykEntry.usProxyPort = m_srv->port();
  }

  // The server numbers the machine and registers it without asking: the
  // automatic registration sends the final request with the type "other".
  void Register() {
    ASSERT_TRUE(Eventually([] { return IsAssetRegDone() == TRUE; }, std::chrono::seconds(60))) << m_srv->Log();
    EXPECT_EQ(g_szAssetNo.Get().rfind("VYK-", 0), 0u) << g_szAssetNo.Get();
  }

  // vyk-server runs in another process: time goes on once every datagram
  // sent has had one back or was dropped by the server's fault injection,
  // and at once while no server runs (nothing can answer).
  bool Settled() override {
    VykServerProcess* srv = m_running.load();
    if (srv == nullptr) return true;
    if (srv != m_counted) {  // what went to no server is not awaited
      m_counted = srv;
      m_balance.Rebase();
    }
    if (!m_balance.dropped) {
      m_balance.dropped = [this] {
        VykServerProcess* s = m_running.load();
        // The log is read at most every 20 ms of real time.
        auto now = std::chrono::steady_clock::now();
        if (s != nullptr && now - m_droppedAt > std::chrono::milliseconds(20)) {
          m_dropped = s->CountInLog("fault: reply");
          m_droppedAt = now;
        }
        return m_dropped;
      };
    }
    return m_balance.Settled();
  }
  void Rebase() override { m_balance.Rebase(); }
  std::chrono::milliseconds Patience() override { return std::chrono::seconds(20); }

  std::atomic<VykServerProcess*> m_running{nullptr};  // m_srv, for the driver's thread
  VykServerProcess* m_counted = nullptr;  // driver's thread only, like the two below
  uint64_t m_dropped = 0;
  std::chrono::steady_clock::time_point m_droppedAt{};
  AnswerBalance m_balance;
  std::unique_ptr<VykServerProcess> m_srv;
};

TEST_F(ServerE2e, GoesOnlineRegistersFetchesPolicyAndHeartBeats) {
  StartServer({});
  ASSERT_TRUE(StartAssetPktMngThread());
  Register();
  // policyInterval 3, heartbeatInterval 2: both keep coming.
  ASSERT_TRUE(Eventually([&] { return m_srv->CountInLog("reply 1014 to") >= 3; })) << m_srv->Log();
  ASSERT_TRUE(Eventually([&] { return m_srv->CountInLog("reply 1008 to") >= 3; })) << m_srv->Log();
  EXPECT_EQ(g_eVykOnlineStatus.load(), DOS_ONLINE);
  EXPECT_EQ(g_vykPolicy.Get().vykConmmonPolicy.ulHbPeriod, 2u);
  // An online request whose answer came late may be sent again; what must
  // hold is that the agent works in the session the server holds for it.
  EXPECT_GE(m_srv->CountInLog("reply 1002 to"), 1u);
  ULONG high = 0, low = 0;
  GetSessionId(high, low);
  char session[17];
  snprintf(session, sizeof session, "%08x%08x", static_cast<unsigned>(high), static_cast<unsigned>(low));

  const std::string clients = m_srv->Admin({"clients", "--json"});
  EXPECT_NE(clients.find(g_szAssetNo.Get()), std::string::npos) << clients;
  EXPECT_NE(clients.find("registered"), std::string::npos) << clients;
  // Policy requests are counted on the client, not logged.
  EXPECT_NE(clients.find("\"policy_requests\":"), std::string::npos) << clients;
  EXPECT_EQ(clients.find("\"policy_requests\":0,"), std::string::npos) << clients;
  const std::string events = m_srv->Admin({"events", "--json"});
  EXPECT_NE(events.find(std::string("session ") + session), std::string::npos) << session << events;
  // The settings file holds the number, enciphered.
  EXPECT_NE(ReadFile(m_inst.root + "/etc/Vyk/vykInfo.conf").find("AssetNo=" + g_szCryptAssetNo.Get() + "\t\n"),
            std::string::npos);
}

TEST_F(ServerE2e, ServerDownAtStartThenUp) {
  const unsigned port = FreePort();
  g_vykEntry.usProxyPort = static_cast<USHORT>(port);
  g_dwOnlineReqDownCount = 5;  // 5 ticks between the first attempts, then 50
  ASSERT_TRUE(StartAssetPktMngThread());
  ASSERT_TRUE(Eventually([] { return VykOnlineLoopTicks() >= 12; }));
  EXPECT_EQ(g_eVykOnlineStatus.load(), DOS_TO_ONLINE);
  StartServer({}, port);
  ASSERT_EQ(m_srv->port(), port);
  ASSERT_TRUE(Eventually([] { return !g_szRegAssetNo.Empty(); })) << m_srv->Log();
  EXPECT_EQ(g_eVykOnlineStatus.load(), DOS_ONLINE);
}

TEST_F(ServerE2e, LostAndRefusedAnswers) {
  StartServer({"--drop", "policy:2", "--drop", "info:5", "--inject-error", "change:67596"});
  ASSERT_TRUE(StartAssetPktMngThread());
  Register();
  // The first policy request lost two answers: resent with its packet id, answered the third time.
  ASSERT_TRUE(Eventually([] { return g_vykPolicy.Get().vykConmmonPolicy.ulHbPeriod == 2; })) << m_srv->Log();
  EXPECT_EQ(m_srv->CountInLog("request 1007 (packet id"), 2u) << m_srv->Log();
  // The pushes below are the only reports: none spent the dropped answers first.
  ASSERT_EQ(m_srv->CountInLog("request 1101"), 0u) << m_srv->Log();

  // A whole report whose acknowledgement never comes: sent five times, failed.
  EXPECT_FALSE(PushVykPacketCompress(VYK_ASSET_INFO_UP, kReport.data(), kReport.size()));
  EXPECT_EQ(VykLastPushError(), ER_MAX_RESEND);
  EXPECT_TRUE(Eventually([&] { return m_srv->CountInLog("request 1101 (packet id") >= 4; }));
  EXPECT_EQ(m_srv->CountInLog("request 1101 (packet id"), 4u) << "four resends of one request";
  EXPECT_EQ(g_exceptPkt.bAssetInfoFine.load(), TRUE) << "the report stays queued";

  // A change report refused with "collect again".
  ASSERT_TRUE(Eventually([] { return IsVykAgentOnline() == TRUE; }));
  EXPECT_FALSE(PushVykPacketCompress(VYK_ASSET_CHANGE_UP, kReport.data(), kReport.size()));
  EXPECT_EQ(g_exceptPkt.bNeedReCollect.load(), TRUE);
  EXPECT_EQ(g_exceptPkt.bAssetChgFine.load(), FALSE);
  EXPECT_EQ(g_exceptPkt.eAssetChgAck.load(), UNIVERSE_IDLE);
}
