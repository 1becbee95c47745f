// SPDX-License-Identifier: Apache-2.0
// The channel against a fake server on 127.0.0.1: building it, the push
// operations with their waits and resends, and stopping a session under a
// push in flight.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <set>
#include <vector>

#include "ChannelTestUtil.h"

namespace {

using fakesrv::Reply;

const std::string kPolicyReq =
    "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><assetNo>A-100</assetNo></content></msg>";

USHORT BoundPort(int sock) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A UDP socket on a port the kernel picks, on every address.
void BindAnyPort(int& sock) {
  sock = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
}

}  // namespace

class Channel : public ChannelTest {};

TEST_F(Channel, BuildWithoutServerAddressFails) {
  g_vykEntry.ulProxyIpV4 = 0;
  EXPECT_FALSE(VykBuildCommChannel());
  EXPECT_EQ(g_eVykOnlineStatus.load(), DOS_PENDING);
  EXPECT_EQ(g_vykEntry.eVYKIPMode.load(), IP_MODE_NONE);
  EXPECT_NE(LogText().find("buldChannel: The proxy ip for ipv4 is null"), std::string::npos);
}

TEST_F(Channel, TakenPortMakesTheBindWorkerTryTheNext) {
  // Another socket holds the first port of the range.
  int other = -1;
  ASSERT_NO_FATAL_FAILURE(BindAnyPort(other));
  const USHORT taken = BoundPort(other);
  ASSERT_LT(taken, 65000);
  VykSetFirstClientPort(taken);

  ASSERT_TRUE(VykBuildCommChannel());
  EXPECT_EQ(g_eVykOnlineStatus.load(), DOS_READY);
  EXPECT_EQ(g_vykEntry.eVYKIPMode.load(), IP_MODE_V4);
  const USHORT used = g_vykSession.usClientPort.load();
  EXPECT_GT(used, taken);
  EXPECT_EQ(BoundPort(g_vykSession.infoSocket.scktLocal), used);
  EXPECT_NE(LogText().find("BindLocalSockThrdEntry bind error inuse."), std::string::npos);
  std::string dotted = g_szProxyIpV4.Get();
  EXPECT_EQ(dotted, "127.0.0.1");
  close(other);
}

TEST_F(Channel, WholeRangeTakenBindsAPortTheSystemPicks) {
  // Another user's sockets on every port of a thousand-port range.
  std::vector<int> held;
  USHORT first = 0;
  for (USHORT base = 31000; base < 60000 && first == 0; base += 1500) {
    for (USHORT p = base; p < base + kVykClientPortCount; ++p) {
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(p);
      if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(s);
        break;
      }
      held.push_back(s);
    }
    if (held.size() == kVykClientPortCount) first = base;
    if (first == 0) {
      for (int s : held) close(s);
      held.clear();
    }
  }
  ASSERT_NE(first, 0) << "no free range of 1000 ports";
  VykSetFirstClientPort(first);

  ASSERT_TRUE(VykBuildCommChannel());
  const USHORT used = BoundPort(g_vykSession.infoSocket.scktLocal);
  EXPECT_TRUE(used < first || used >= first + kVykClientPortCount) << used;
  EXPECT_EQ(g_vykSession.usClientPort.load(), used);
  EXPECT_NE(LogText().find("all taken; bound port " + std::to_string(used) + " instead."), std::string::npos);
  for (int s : held) close(s);
}

TEST_F(Channel, AFloodOfJunkIsCountedNotLoggedLineByLine) {
  static std::atomic<int64_t> now{int64_t(1) << 50};
  VykSetDropLogClock([] { return now.load(); });
  Open();
  const size_t logBefore = LogText().size();
  const uint64_t base = VykForeignDatagramsDropped();
  int junk = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in agent{};
  agent.sin_family = AF_INET;
  agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  agent.sin_port = htons(g_vykSession.usClientPort.load());
  const std::string payload(300, 'j');
  auto flood = [&](int n) {
    for (int i = 0; i < n; ++i) sendto(junk, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&agent), sizeof(agent));
  };
  // In batches far below what the socket buffer holds, each waited for: the
  // count is exact however slowly the receiving thread is scheduled.
  int big = 4 << 20;
  setsockopt(g_vykSession.infoSocket.scktLocal, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  for (int batch = 1; batch <= 100; ++batch) {
    flood(50);
    ASSERT_TRUE(Eventually([&] { return VykForeignDatagramsDropped() >= base + 50u * batch; },
                           std::chrono::seconds(60)))
        << "batch " << batch << ": " << VykForeignDatagramsDropped() - base << " counted";
  }
  now += 1000;
  flood(1);
  ASSERT_TRUE(Eventually([&] { return VykForeignDatagramsDropped() >= base + 5001; }));
  ASSERT_TRUE(Eventually([&] { return LogText().find("dropped 5000 datagrams (1500000 bytes)") != std::string::npos; }));
  const std::string added = LogText().substr(logBefore);
  EXPECT_NE(added.find("dropped 1 datagrams (300 bytes) not from the server; the last from 127.0.0.1:"),
            std::string::npos);
  size_t lines = 0;
  for (size_t at = added.find("not from the server"); at != std::string::npos;
       at = added.find("not from the server", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << "two lines for 5001 datagrams";
  EXPECT_EQ(added.find("rcvfrm len=300"), std::string::npos);
  close(junk);
  VykSetDropLogClock(nullptr);
}

TEST_F(Channel, BindWorkerQuittingWithoutAPortIsAFailure) {
  int other = -1;
  ASSERT_NO_FATAL_FAILURE(BindAnyPort(other));
  VykSetFirstClientPort(BoundPort(other));
  g_bQuitProc = 1;
  EXPECT_FALSE(VykBuildCommChannel());
  EXPECT_EQ(g_eVykOnlineStatus.load(), DOS_PENDING);
  EXPECT_EQ(g_vykEntry.eVYKIPMode.load(), IP_MODE_NONE);
  EXPECT_EQ(g_vykSession.infoSocket.scktLocal, -1);
  close(other);
}

TEST_F(Channel, UnansweredRequestGoesOutFiveTimesWithOneIdThenFails) {
  Open();
  EXPECT_FALSE(PushText(VYK_POLICY_REQ, kPolicyReq));
  EXPECT_EQ(VykLastPushError(), ER_MAX_RESEND);
  m_server->WaitCount(VYK_POLICY_REQ, 5, std::chrono::seconds(2));
  std::vector<fakesrv::Received> sent = m_server->Got(VYK_POLICY_REQ);
  ASSERT_EQ(sent.size(), 5u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.head.idLow, sent[0].head.idLow);
    EXPECT_EQ(r.text, kPolicyReq) << "TEA-enciphered GBK of the document";
  }
  // An unanswered exchange is taken as loss of the session.
  EXPECT_EQ(g_eVykOnlineStatus.load(), DOS_TO_ONLINE);
  EXPECT_EQ(g_statesSecondary.eGetPolicyState.load(), UNIVERSE_IDLE);
}

// The report thread's stop (a registration resetting the report cycle, on the
// processing thread) must not wait out a push whose acknowledgement only that
// thread could handle: an aborted push fails at once and keeps its report.
TEST_F(Channel, AbortedPushGivesUpWithoutResending) {
  Open();
  g_eVykOnlineStatus = DOS_ONLINE;
  m_server->SetResponder([](const fakesrv::Received&, int) { return std::vector<Reply>{}; });
  const std::string report = "<?xml version=\"1.0\" encoding=\"GBK\"?><assetInfo><x>1</x></assetInfo>";
  std::thread reporter([&] {
    VykSetPushAbort([] { return true; });
    EXPECT_FALSE(PushVykPacketCompress(VYK_ASSET_INFO_UP, report.data(), report.size()));
    VykSetPushAbort(nullptr);
  });
  reporter.join();
  m_server->WaitCount(VYK_ASSET_INFO_UP, 1, std::chrono::seconds(2));
  EXPECT_EQ(m_server->Count(VYK_ASSET_INFO_UP), 1u) << "no resend after the abort";
  EXPECT_NE(g_exceptPkt.eAssetInfoAck.load(), UNIVERSE_TRYING);
}

TEST_F(Channel, DroppedAnswersAreResentWithTheSameIdUntilOneArrives) {
  m_server->SetResponder([](const fakesrv::Received&, int nth) {
    return nth < 2 ? std::vector<Reply>{} : std::vector<Reply>{{VYK_POLICY_RSP, fakesrv::Policy(0, 0)}};
  });
  Open();
  EXPECT_TRUE(PushText(VYK_POLICY_REQ, kPolicyReq));
  std::vector<fakesrv::Received> sent = m_server->Got(VYK_POLICY_REQ);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].head.idLow, sent[0].head.idLow);
  EXPECT_EQ(g_eVykOnlineStatus.load(), DOS_ONLINE);
}

// The receiving thread's pause after a look that found nothing is real time,
// as its select is: while the clock is held until an answer is read (as a
// driver holds it while a request is in flight), the answer is still read.
TEST_F(Channel, AnAnswerAfterAnIdleLookIsReadWhileTheClockIsHeld) {
  m_server->SetResponder([](const fakesrv::Received&, int) {
    return std::vector<Reply>{{VYK_POLICY_RSP, fakesrv::Policy(0, 0)}};
  });
  const uint64_t received = VykDatagramsReceived();
  m_driver->HoldWhen([received] { return VykDatagramsReceived() == received; });
  auto waitUntil = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  Open();
  // A look that found nothing (after 5 s of real time), so the reader paused.
  ASSERT_TRUE(waitUntil([&] { return LogText().find("select failed with ErrNo 0") != std::string::npos; }));
  std::atomic<int> ok{-1};
  std::thread pusher([&] { ok = PushText(VYK_POLICY_REQ, kPolicyReq); });
  const bool read = waitUntil([&] { return VykDatagramsReceived() > received; });
  m_driver->HoldWhen(nullptr);
  pusher.join();
  EXPECT_TRUE(read) << "the answer waited for the clock";
  EXPECT_EQ(ok.load(), TRUE);
  EXPECT_EQ(m_server->Count(VYK_POLICY_REQ), 1u);
}

TEST_F(Channel, HeartbeatResendsFollowThePolicy) {
  struct Case {
    ULONG count, interval;
    bool answer;
    size_t sends;
    BOOL ok;
    uint64_t took;  // agent's clock from the push to its result
  };
  // A count of 0 still waits one interval after the send: an answer counts
  // (looked for one 100-ms poll after the send).
  const Case cases[] = {{2, 3, false, 3, FALSE, 9000},
                        {0, 2, true, 1, TRUE, 100},
                        {0, 0, false, 1, FALSE, 1000},
                        {1, 1, true, 1, TRUE, 100}};
  vyk::ClockThread onClock;  // time stands still but while this thread waits in a push
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.interval));
    VykPolicyInfo policy;
    policy.vykConmmonPolicy.ulHbMaxRetryCount = c.count;
    policy.vykConmmonPolicy.ulHbRetryInterval = c.interval;
    g_vykPolicy.Set(policy);
    bool answer = c.answer;
    m_server->SetResponder([answer](const fakesrv::Received& r, int) {
      return answer && r.head.type == VYK_HEARTBEAT_REQ ? std::vector<Reply>{{VYK_HEARTBEAT_ACK, ""}}
                                                        : std::vector<Reply>{};
    });
    const size_t before = m_server->Count(VYK_HEARTBEAT_REQ);
    g_eVykOnlineStatus = DOS_ONLINE;
    const uint64_t start = vyk::ClockNowMs();
    EXPECT_EQ(SendVykHeartbeat(), c.ok);
    EXPECT_EQ(vyk::ClockNowMs() - start, c.took);
    std::vector<fakesrv::Received> sent = m_server->Got(VYK_HEARTBEAT_REQ);
    ASSERT_EQ(sent.size() - before, c.sends);
    for (size_t i = before + 1; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].clock - sent[i - 1].clock, c.interval * 1000) << "resent one interval later";
      EXPECT_EQ(sent[i].head.idLow, sent[before].head.idLow);
    }
    EXPECT_EQ(g_eVykOnlineStatus.load(), c.ok ? DOS_ONLINE : DOS_TO_ONLINE);
  }
}

TEST_F(Channel, WaitLimitsAreComputedWithoutOverflow) {
  struct Case {
    ULONG count, interval;
    uint64_t thread, caller;
  };
  const Case cases[] = {
      {2, 3, 9000, 10000},  // three sends three seconds apart, one second of margin
      {0, 0, 1000, 2000},   // an interval under a second counts as one second
      {99, 50000, 5000000000ULL, 5000001000ULL},  // past 32 bits
      {ULONG_MAX, ULONG_MAX, UINT64_MAX, UINT64_MAX},  // saturates instead of wrapping to "no limit"
  };
  for (const Case& c : cases) {
    VykPolicyInfo policy;
    policy.vykConmmonPolicy.ulHbMaxRetryCount = c.count;
    policy.vykConmmonPolicy.ulHbRetryInterval = c.interval;
    g_vykPolicy.Set(policy);
    EXPECT_EQ(VykPushThreadLimitMs(VYK_HEARTBEAT_REQ), c.thread) << c.count << "/" << c.interval;
    EXPECT_EQ(VykPushCallerLimitMs(VYK_HEARTBEAT_REQ), c.caller) << c.count << "/" << c.interval;
  }
  EXPECT_EQ(VykPushCallerLimitMs(VYK_POLICY_REQ), 25000u);
  EXPECT_EQ(VykPushCallerLimitMs(VYK_ONLINE_REQ), 10000u);
  EXPECT_GT(VykPushCallerLimitMs(VYK_POLICY_REQ), VykPushThreadLimitMs(VYK_POLICY_REQ));
}

TEST_F(Channel, OfflinePushSendsNothing) {
  Open(DOS_TO_ONLINE);
  const uint64_t sent = VykDatagramsSent();
  EXPECT_FALSE(PushText(VYK_POLICY_REQ, kPolicyReq));
  EXPECT_NE(LogText().find("pushPkt: snd-pkt fail (offline) for [1007] "), std::string::npos);
  EXPECT_EQ(VykDatagramsSent(), sent);
}

TEST_F(Channel, EachPushWaitsForItsOwnExchange) {
  // The server answers heartbeats only: the policy push must not take the
  // heartbeat's completion, nor the heartbeat the policy's failure.
  m_server->SetResponder([](const fakesrv::Received& r, int) {
    return r.head.type == VYK_HEARTBEAT_REQ ? std::vector<Reply>{{VYK_HEARTBEAT_ACK, ""}} : std::vector<Reply>{};
  });
  VykPolicyInfo policy;
  policy.vykConmmonPolicy.ulHbMaxRetryCount = 1;
  policy.vykConmmonPolicy.ulHbRetryInterval = 1;
  g_vykPolicy.Set(policy);
  Open();
  std::atomic<int> policyOk{-1};
  std::thread policyPusher([&] { policyOk = PushText(VYK_POLICY_REQ, kPolicyReq); });
  ASSERT_TRUE(m_server->WaitCount(VYK_POLICY_REQ, 1));
  std::vector<BOOL> beats;
  for (int i = 0; i < 3; ++i) beats.push_back(SendVykHeartbeat());
  policyPusher.join();
  EXPECT_EQ(beats, std::vector<BOOL>(3, TRUE));
  EXPECT_EQ(policyOk.load(), FALSE);
}

TEST_F(Channel, DatagramsFromAnyoneButTheServerAreDropped) {
  Open();
  std::atomic<int> ok{-1};
  std::thread pusher([&] { ok = PushText(VYK_POLICY_REQ, kPolicyReq); });
  ASSERT_TRUE(m_server->WaitCount(VYK_POLICY_REQ, 1));
  // A well-formed answer from another port of the same host.
  int intruder = socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<uint8_t> d =
      fakesrv::FakeServer::Build(m_server->Got(VYK_POLICY_REQ)[0].head, Reply{VYK_POLICY_RSP, fakesrv::Policy(1, 1)});
  sockaddr_in to = m_server->peer();
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(intruder, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  pusher.join();
  close(intruder);
  EXPECT_EQ(ok.load(), FALSE);
  EXPECT_NE(LogText().find("not from the server"), std::string::npos);
  EXPECT_EQ(g_vykPolicy.Get().vykConmmonPolicy.ulHbPeriod, 0u);
}

TEST_F(Channel, StopDuringAPushEndsItWithoutTouchingTheNewSession) {
  Open();
  const int threadsBefore = ThreadCount();
  std::atomic<int> ok{-1};
  std::thread pusher([&] { ok = PushText(VYK_POLICY_REQ, kPolicyReq); });
  ASSERT_TRUE(m_server->WaitCount(VYK_POLICY_REQ, 1));
  // The push ends with the agent's clock standing still: it waits out nothing.
  m_driver->HoldWhen([] { return true; });
  const uint64_t stoppedAt = vyk::ClockNowMs();
  StopPktSessionThreads();
  VykCloseCommChannel();
  // A new channel of its own before the old push is seen to end.
  ASSERT_TRUE(VykBuildCommChannel());
  pusher.join();
  EXPECT_EQ(ok.load(), FALSE);
  EXPECT_EQ(vyk::ClockNowMs(), stoppedAt);
  EXPECT_EQ(g_eVykOnlineStatus.load(), DOS_READY) << "an older push's failure resets nothing";
  EXPECT_EQ(g_statesSecondary.eGetPolicyState.load(), UNIVERSE_TRYING);
  EXPECT_EQ(ThreadCount(), threadsBefore - 4) << "session threads joined, no push thread left";
  EXPECT_EQ(m_server->Count(VYK_POLICY_REQ), 1u);
}

TEST_F(Channel, QueuedTextsOfAnEarlierChannelAreNotActedOn) {
  // An online reply left from an earlier session.
  PutPktDataItem(VYK_ONLINE_RSP, fakesrv::OnlineDone().c_str());
  ASSERT_TRUE(VykBuildCommChannel());
  EXPECT_EQ(PktDataItemCount(), 0u);
  ASSERT_TRUE(StartPktSessionThreads());
  // The processing thread has been through whole waits for inbound items.
  const uint64_t started = vyk::ClockNowMs();
  ASSERT_TRUE(Eventually([&] { return vyk::ClockNowMs() >= started + 3000; }));
  EXPECT_EQ(g_eVykOnlineStatus.load(), DOS_READY);
}

TEST_F(Channel, ReportAcknowledgementsReachTheFlags) {
  struct Case {
    const char* name;
    USHORT up, ack;
    const char* answer;  // nullptr: no acknowledgement at all
    BOOL ok;
    BOOL infoFine, chgFine, recollect;
  };
  const Case cases[] = {
      {"empty acknowledgement", VYK_ASSET_INFO_UP, VYK_ASSET_INFO_ACK, "", TRUE, 1, 1, 0},
      {"recollect", VYK_ASSET_CHANGE_UP, VYK_ASSET_CHANGE_ACK, "67596", FALSE, 1, 0, 1},
      {"unknown error", VYK_ASSET_INFO_UP, VYK_ASSET_INFO_ACK, "67501", FALSE, 0, 1, 0},
      {"error that marks nothing", VYK_ASSET_CHANGE_UP, VYK_ASSET_CHANGE_ACK, "67579", FALSE, 1, 1, 0},
      // Matched but not parseable: the wait is bounded and counts as a failed push.
      {"broken acknowledgement", VYK_ASSET_INFO_UP, VYK_ASSET_INFO_ACK, "<msg><exception>", FALSE, 1, 1, 0},
      {"acknowledgement lost for good", VYK_ASSET_CHANGE_UP, VYK_ASSET_CHANGE_ACK, nullptr, FALSE, 1, 1, 0},
  };
  Open();
  const std::string report = "<?xml version=\"1.0\" encoding=\"GBK\"?><assetInfo><x>1</x></assetInfo>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_exceptPkt.reset();
    g_eVykOnlineStatus = DOS_ONLINE;
    std::string body;
    if (c.answer != nullptr) body = (*c.answer >= '0' && *c.answer <= '9') ? fakesrv::Except(c.answer) : c.answer;
    const bool answer = c.answer != nullptr;
    const USHORT ack = c.ack;
    m_server->SetResponder([=](const fakesrv::Received&, int) {
      return answer ? std::vector<Reply>{{ack, body}} : std::vector<Reply>{};
    });
    const size_t before = m_server->Count(c.up);
    EXPECT_EQ(PushVykPacketCompress(c.up, report.data(), report.size()), c.ok);
    EXPECT_EQ(g_exceptPkt.bAssetInfoFine.load(), c.infoFine);
    EXPECT_EQ(g_exceptPkt.bAssetChgFine.load(), c.chgFine);
    EXPECT_EQ(g_exceptPkt.bNeedReCollect.load(), c.recollect);
    EXPECT_NE(g_exceptPkt.eAssetInfoAck.load(), UNIVERSE_TRYING);
    EXPECT_NE(g_exceptPkt.eAssetChgAck.load(), UNIVERSE_TRYING);
    std::vector<fakesrv::Received> sent = m_server->Got(c.up);
    ASSERT_EQ(sent.size(), before + 1) << "a change report is sent once, an answered total report once";
    EXPECT_EQ(sent.back().text, report);
    EXPECT_EQ(sent.back().head.compress, 1);
  }
}
