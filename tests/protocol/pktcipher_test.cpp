// SPDX-License-Identifier: Apache-2.0
// The agent's datagrams: hand-built server datagrams through the acceptance
// checks, and our packets read back by the test's own decoder.
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "HandWire.h"
#include "PktProcess.h"
#include "ProtoTestUtil.h"
#include "VykPktQueue.h"

namespace {

// The session the fixture installs; ServerHead stamps it into every datagram so that, by default,
// each one belongs to the current session.
const uint32_t kSessHigh = 0x0000ABCD;
const uint32_t kSessLow = 0x12345678;

// A server datagram in the current session, answering `type`'s pending id.
handwire::Head ServerHead(USHORT type, ULONG idHigh, ULONG idLow, uint8_t encrypt = 0) {
  // encrypt defaults to 0, a plain body. The ULONG ids are narrowed to the 32-bit header fields.
  handwire::Head h;
  h.type = type;
  h.idHigh = static_cast<uint32_t>(idHigh);
  h.idLow = static_cast<uint32_t>(idLow);
  h.sessHigh = kSessHigh;
  h.sessLow = kSessLow;
  h.encrypt = encrypt;
  return h;
}

// Passes raw bytes to VykPktPreProc, which runs the acceptance checks; TRUE means accepted, and
// the tests then find an item queued for the processing thread.
BOOL Feed(const std::vector<uint8_t>& d) { return VykPktPreProc(d.data(), d.size()); }

// Owns the packet CreatePkt returns, together with its length and the error CreatePkt reports
// through the last argument.
struct Built {
  std::unique_ptr<unsigned char[]> pkt;
  size_t len = 0;
  UINT err = 0;
};

Built Create(USHORT type, const std::string& body, unsigned char encrypt = 0, unsigned char compress = 0) {
  Built b;
  b.pkt.reset(CreatePkt(type, reinterpret_cast<const unsigned char*>(body.data()), body.size(), compress, encrypt, 1,
                        1, &b.err));
  // len is 52 header bytes plus the body; for example, the 65455-byte body in
  // BodyLimitBuildsNothingAndTouchesNoState gives 65507. The 28-byte suffix check reads just past
  // this length.
  b.len = 52 + body.size();
  return b;
}

}  // namespace

class PktCipher : public PktTest {
 protected:
  void SetUp() override {
    PktTest::SetUp();
    // Installs the session before each test, so that ServerHead datagrams pass the session
    // comparison.
    SetSessionId(kSessHigh, kSessLow);
  }

  // Puts the policy exchange in flight; returns its id.
  void PendingPolicy(ULONG& high, ULONG& low) {
    // CalcPktId takes the next id for the policy request, and SetProperStateBeforePktSend puts the
    // exchange in flight (state TRYING). A policy reply is accepted only if it carries this id.
    CalcPktId(VYK_POLICY_REQ, high, low);
    SetProperStateBeforePktSend(VYK_POLICY_REQ);
  }
};

TEST_F(PktCipher, EdgeCasesOfTheDatagram) {
  ULONG h = 0, l = 0;
  PendingPolicy(h, l);
  struct Case {
    const char* name;
    handwire::Head head;
    std::string body;
    bool accepted;
    bool hasText;
  };
  handwire::Head empty = ServerHead(VYK_POLICY_RSP, h, l);
  handwire::Head head60 = empty;
  head60.headLen = 60;
  handwire::Head otherSession = empty;
  // Flipping the lowest bit turns 0x12345678 into 0x12345679: another session.
  otherSession.sessLow ^= 1;
  handwire::Head wrongId = ServerHead(VYK_POLICY_RSP, h, l + 1);
  handwire::Head badSum = empty;
  // The hand-built datagram is left without a valid checksum.
  badSum.goodSum = false;
  const Case cases[] = {
      {"52 bytes, data length 0", empty, "", true, false},
      {"header length 60, 60 bytes", head60, "", true, false},
      {"text body", empty, "<msg/>", true, true},
      {"another session", otherSession, "", false, false},
      {"id of no pending exchange", wrongId, "", false, false},
      {"checksum not filled", badSum, "", false, false},
  };
  for (const Case& c : cases) {
    // Each case answers a request of its own: an id is answered once.
    ULONG ch = 0, cl = 0;
    // An id is answered once, so each case opens a fresh exchange. The original offset from l is
    // kept, so wrongId stays one past the pending id; for example, if cl is 5, wrongId carries 6.
    PendingPolicy(ch, cl);
    handwire::Head head = c.head;
    head.idHigh = static_cast<uint32_t>(ch);
    head.idLow = static_cast<uint32_t>(cl + (c.head.idLow - l));
    // Empties the queue so that TakePktDataItem sees only what this case queued.
    ClearPktDataItems();
    EXPECT_EQ(Feed(handwire::Datagram(head, c.body)), c.accepted ? TRUE : FALSE) << c.name;
    // Only an accepted reply moves the policy exchange to MATCHED; a refused one leaves it TRYING.
    EXPECT_EQ(g_statesSecondary.eGetPolicyState.load(), c.accepted ? UNIVERSE_MATCHED : UNIVERSE_TRYING) << c.name;
    PktDataItem item;
    ASSERT_EQ(TakePktDataItem(item), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(item.usPktType, VYK_POLICY_RSP) << c.name;
      EXPECT_EQ(item.bHasText, c.hasText) << c.name;
      EXPECT_EQ(item.strXmlData, c.body) << c.name;
    }
  }
}

TEST_F(PktCipher, AnyFlippedByteOrAnotherSuffixIsRefused) {
  ULONG h = 0, l = 0;
  PendingPolicy(h, l);
  const std::vector<uint8_t> good = handwire::Datagram(ServerHead(VYK_POLICY_RSP, h, l), "<msg><content/></msg>");
  ASSERT_TRUE(VerifyPkt(good.data(), good.size()));
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<uint8_t> bad = good;
    // XOR with 0x40 changes one byte at a time; each of the good.size() positions, header, body
    // and checksum alike, must make VerifyPkt and Feed refuse.
    bad[i] ^= 0x40;
    EXPECT_FALSE(VerifyPkt(bad.data(), bad.size())) << "byte " << i;
    EXPECT_FALSE(Feed(bad)) << "byte " << i;
  }
  // None of the corrupted copies matched the exchange or queued an item.
  EXPECT_EQ(g_statesSecondary.eGetPolicyState.load(), UNIVERSE_TRYING);
  EXPECT_EQ(PktDataItemCount(), 0u);
  const std::vector<uint8_t> otherSuffix =
      handwire::Datagram(ServerHead(VYK_POLICY_RSP, h, l), "<msg/>", "GnvWOmuECAknaSkxhVURIlHLoRK8");
  EXPECT_FALSE(VerifyPkt(otherSuffix.data(), otherSuffix.size()));
  // Compared whatever the channel's mode.
  g_vykEntry.eVYKIPMode = IP_MODE_NONE;
  // The suffix comparison does not depend on IP mode, but Feed refuses even the good datagram once
  // there is no channel.
  EXPECT_FALSE(VerifyPkt(otherSuffix.data(), otherSuffix.size()));
  EXPECT_FALSE(Feed(good)) << "no channel";
}

TEST_F(PktCipher, OurPacketsReadByTheTestDecoder) {
  struct Case {
    USHORT type;
    std::string body;
    unsigned char encrypt, compress;
  };
  const Case cases[] = {
      {VYK_POLICY_REQ, "<msg><content><assetNo>A1</assetNo></content></msg>", 0, 0},
      {VYK_HEARTBEAT_REQ, "", 1, 0},
      {VYK_ASSET_INFO_UP, std::string("\x78\x9c\x01\x02", 4), 1, 1},
  };
  for (const Case& c : cases) {
    // Each built packet carries idLow equal to before + 1, so CreatePkt advances the shared
    // counter by exactly one.
    ULONG before = GetSessionPktIds().ulPktIdLow;
    Built b = Create(c.type, c.body, c.encrypt, c.compress);
    ASSERT_TRUE(b.pkt) << c.type;
    EXPECT_EQ(b.err, 0u);
    // The 28-byte suffix lies right after the datagram, at offset len.
    EXPECT_EQ(memcmp(b.pkt.get() + b.len, handwire::kSuffix, 28), 0) << "suffix after the datagram";
    handwire::Parsed p;
    ASSERT_TRUE(handwire::Decode(b.pkt.get(), b.len, p)) << c.type;
    EXPECT_EQ(p.head.magic, 0x3C81C1F5u);
    EXPECT_EQ(p.head.type, c.type);
    EXPECT_EQ(p.head.encrypt, c.encrypt);
    EXPECT_EQ(p.head.compress, c.compress);
    EXPECT_EQ(p.head.segCount, 1);
    EXPECT_EQ(p.head.segSeq, 1);
    EXPECT_EQ(p.head.idHigh, 0u);
    EXPECT_EQ(p.head.idLow, before + 1);
    EXPECT_EQ(p.head.sessHigh, kSessHigh);
    EXPECT_EQ(p.head.sessLow, kSessLow);
    EXPECT_EQ(p.body, c.body);
  }
}

TEST_F(PktCipher, OnlineRequestIsTeaAndStartsANewSession) {
  // Even with the encryption type set to NONE, an online request goes out with encrypt 1 and a
  // zero session. Building it clears the session and puts later requests back on TEA.
  SetPktEncryType(ENCRYPT_TYPE_NONE);
  Built b = Create(VYK_ONLINE_REQ, "xx", ENCRYPT_TYPE_NONE);
  ASSERT_TRUE(b.pkt);
  handwire::Parsed p;
  ASSERT_TRUE(handwire::Decode(b.pkt.get(), b.len, p));
  EXPECT_EQ(p.head.encrypt, 1);
  EXPECT_EQ(p.head.sessHigh, 0u);
  EXPECT_EQ(p.head.sessLow, 0u);
  EXPECT_EQ(GetPktEncryType(VYK_POLICY_REQ), ENCRYPT_TYPE_TEA);
  ULONG sh = 1, sl = 1;
  GetSessionId(sh, sl);
  EXPECT_EQ(sh + sl, 0u);
  // The online request's id is recorded, so that its reply can be matched.
  EXPECT_EQ(GetSessionPktIds().ulOnlineIdLow, p.head.idLow);
}

TEST_F(PktCipher, SessionIdAndEncryptionFromTheServer) {
  // The online reply brings a new session id and the server's encryption choice.
  ULONG h = 0, l = 0;
  CalcPktId(VYK_ONLINE_REQ, h, l);
  SetProperStateBeforePktSend(VYK_ONLINE_REQ);
  // The online reply brings session 7/0x99 and encrypt 0. Both are adopted, except that online
  // requests stay TEA.
  handwire::Head rsp = ServerHead(VYK_ONLINE_RSP, h, l, 0);
  rsp.sessHigh = 7;
  rsp.sessLow = 0x99;
  ASSERT_TRUE(Feed(handwire::Datagram(rsp, "<msg/>")));
  ULONG sh = 0, sl = 0;
  GetSessionId(sh, sl);
  EXPECT_EQ(sh, 7u);
  EXPECT_EQ(sl, 0x99u);
  EXPECT_EQ(GetPktEncryType(VYK_HEARTBEAT_REQ), ENCRYPT_TYPE_NONE) << "server chose no encryption";
  EXPECT_EQ(GetPktEncryType(VYK_ONLINE_REQ), ENCRYPT_TYPE_TEA) << "online requests stay TEA";

  // Any other type with a session id of its own is dropped.
  PendingPolicy(h, l);
  // Still carries kSessHigh/kSessLow, the session replaced above, so it is dropped.
  handwire::Head policy = ServerHead(VYK_POLICY_RSP, h, l);  // the old session
  EXPECT_FALSE(Feed(handwire::Datagram(policy, "")));
  policy.sessHigh = 7;
  policy.sessLow = 0x99;
  policy.encrypt = 1;
  // In the new session, with a TEA body built by the test, the reply is accepted and its encrypt
  // flag switches later requests back to TEA.
  EXPECT_TRUE(Feed(handwire::Datagram(policy, handwire::Tea("<msg>p</msg>"))));
  EXPECT_EQ(GetPktEncryType(VYK_HEARTBEAT_REQ), ENCRYPT_TYPE_TEA);
  PktDataItem item;
  // The queue is FIFO: the online reply comes out first, then the deciphered policy body.
  ASSERT_TRUE(TakePktDataItem(item));  // the online reply
  ASSERT_TRUE(TakePktDataItem(item));
  EXPECT_EQ(item.strXmlData, "<msg>p</msg>") << "deciphered, padding dropped";
}

TEST_F(PktCipher, TeaBodiesPadToWholeBlocks) {
  // Bodies are padded up to a multiple of 8: 100 becomes 104, 96 stays 96 and 1 becomes 8. The
  // result must equal the test's own TEA and decipher back to the plaintext.
  for (auto sizes : {std::make_pair(100u, 104u), std::make_pair(96u, 96u), std::make_pair(1u, 8u)}) {
    std::string plain(sizes.first, 'x');
    unsigned char* out = nullptr;
    size_t outLen = 0;
    ASSERT_TRUE(EncryPkt(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), 1, out, outLen));
    std::unique_ptr<unsigned char[]> owned(out);
    EXPECT_EQ(outLen, sizes.second);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outLen), handwire::Tea(plain));
    unsigned char* back = nullptr;
    size_t backLen = 0;
    ASSERT_TRUE(DecryPkt(out, outLen, 1, back, backLen));
    std::unique_ptr<unsigned char[]> ownedBack(back);
    EXPECT_EQ(backLen, sizes.second);
    // The buffer is one byte longer than backLen. Because the byte after the plaintext is NUL,
    // reading it as a C string gives back exactly the plaintext; for example, with 1 byte in 8,
    // the string stops after that byte.
    EXPECT_EQ(back[backLen], 0) << "NUL after the plaintext";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back)), plain);
  }
  unsigned char* out = nullptr;
  size_t outLen = 0;
  // Twelve bytes, 1 followed by zeros: used for the refusals below.
  const unsigned char twelve[12] = {1};
  // 12 is not a multiple of 8; method 2 cannot be deciphered and method 0 cannot be enciphered; an
  // empty input is refused.
  EXPECT_FALSE(DecryPkt(twelve, 12, 1, out, outLen)) << "not whole blocks";
  EXPECT_FALSE(DecryPkt(twelve, 8, 2, out, outLen)) << "unknown method";
  EXPECT_FALSE(EncryPkt(twelve, 8, 0, out, outLen)) << "unknown method";
  EXPECT_FALSE(EncryPkt(twelve, 0, 1, out, outLen)) << "empty";
}

TEST_F(PktCipher, ABodyThatCannotBeDecodedChangesNoState) {
  ULONG h = 0, l = 0;
  PendingPolicy(h, l);
  SetPktEncryType(ENCRYPT_TYPE_NONE);
  // Enciphered but not whole blocks: the decipher would read past the body.
  EXPECT_FALSE(Feed(handwire::Datagram(ServerHead(VYK_POLICY_RSP, h, l, 1), std::string(12, 'z'))));
  EXPECT_EQ(g_statesSecondary.eGetPolicyState.load(), UNIVERSE_TRYING) << "still pending";
  EXPECT_EQ(GetPktEncryType(VYK_POLICY_REQ), ENCRYPT_TYPE_NONE);
  // An encryption type nobody knows is not adopted.
  EXPECT_FALSE(Feed(handwire::Datagram(ServerHead(VYK_POLICY_RSP, h, l, 2), std::string(16, 'z'))));
  EXPECT_EQ(GetPktEncryType(VYK_POLICY_REQ), ENCRYPT_TYPE_NONE);
  EXPECT_EQ(g_statesSecondary.eGetPolicyState.load(), UNIVERSE_TRYING);

  // A scan request whose body does not decode leaves the pending flag clear and records no scan
  // id.
  handwire::Head scan = ServerHead(VYK_ASSET_SCAN_REQ, 0, 0x55, 1);
  EXPECT_FALSE(Feed(handwire::Datagram(scan, std::string(12, 'z'))));
  EXPECT_FALSE(g_bAssetScanPending.load()) << "scan flag stays clear";
  EXPECT_EQ(GetSessionPktIds().ulAssetScanIdLow, 0u);

  // A new session id is adopted only with a reply that decodes.
  CalcPktId(VYK_ONLINE_REQ, h, l);
  SetProperStateBeforePktSend(VYK_ONLINE_REQ);
  handwire::Head online = ServerHead(VYK_ONLINE_RSP, h, l, 1);
  online.sessLow = 0x4242;
  // Nine bytes is not whole blocks, so the session id in this reply (0x4242) must not replace
  // kSessLow, and nothing is queued.
  EXPECT_FALSE(Feed(handwire::Datagram(online, std::string(9, 'z'))));
  ULONG sh = 0, sl = 0;
  GetSessionId(sh, sl);
  EXPECT_EQ(sl, kSessLow);
  EXPECT_EQ(PktDataItemCount(), 0u);
  EXPECT_NE(LogText().find("is not whole blocks"), std::string::npos);
}

TEST_F(PktCipher, ScanRequestKeepsItsIdAndRefusesASecondOne) {
  handwire::Head scan = ServerHead(VYK_ASSET_SCAN_REQ, 0, 0x77);
  ASSERT_TRUE(Feed(handwire::Datagram(scan, "<msg><content><scanAllAsset>true</scanAllAsset></content></msg>")));
  // The datagram is accepted, but the pending flag is still clear, because the processing thread
  // sets it only after parsing.
  EXPECT_FALSE(g_bAssetScanPending.load()) << "marked pending by the processing thread, after parsing";
  g_bAssetScanPending = TRUE;
  scan.idLow = 0x78;
  // With a scan already pending, a second request is refused at acceptance and the refusal is
  // logged.
  EXPECT_FALSE(Feed(handwire::Datagram(scan, "<msg/>")));
  EXPECT_NE(LogText().find("previous one is still pending."), std::string::npos);

  ULONG counter = GetSessionPktIds().ulPktIdLow;
  // The scan response reuses the request's id, 0x77, and does not take a new one from the counter.
  Built rsp = Create(VYK_ASSET_SCAN_RSP, "<msg/>");
  ASSERT_TRUE(rsp.pkt);
  handwire::Parsed p;
  ASSERT_TRUE(handwire::Decode(rsp.pkt.get(), rsp.len, p));
  EXPECT_EQ(p.head.idLow, 0x77u) << "answers with the request's id";
  EXPECT_EQ(GetSessionPktIds().ulPktIdLow, counter) << "counter not advanced";
  // Only the first request was queued.
  EXPECT_EQ(PktDataItemCount(), 1u);
}

// Requests queued before the processing thread handles them: each keeps its
// own id, a second one is refused while the first waits, and one whose body
// is no readable request is still answered (as a scan of the differences).
TEST_F(PktCipher, EveryAcceptedScanRequestIsAnsweredWithItsOwnId) {
  // Drains the queue the way the processing thread does, passing null text for an item without a
  // body and handing on each item's ids.
  auto processQueue = [] {
    PktDataItem item;
    while (TakePktDataItem(item))
      PktDataFinalProc(item.usPktType, item.bHasText ? item.strXmlData.c_str() : nullptr, item.ulPktIdHigh,
                       item.ulPktIdLow);
  };
  // Builds a scan response and returns the id in its header, or 0 if it could not be built or
  // decoded.
  auto answerId = [] {
    Built rsp = Create(VYK_ASSET_SCAN_RSP, "<msg/>");
    handwire::Parsed p;
    if (!rsp.pkt || !handwire::Decode(rsp.pkt.get(), rsp.len, p)) return 0u;
    return p.head.idLow;
  };
  handwire::Head scan = ServerHead(VYK_ASSET_SCAN_REQ, 0, 0x10);
  // Both requests pass acceptance because nothing is pending yet. The handler then keeps the first
  // (0x10, all assets) and refuses the second while the first waits.
  ASSERT_TRUE(Feed(handwire::Datagram(scan, "<msg><content><scanAllAsset>true</scanAllAsset></content></msg>")));
  scan.idLow = 0x11;
  ASSERT_TRUE(Feed(handwire::Datagram(scan, "<msg><content><scanAllAsset>false</scanAllAsset></content></msg>")));
  processQueue();
  EXPECT_TRUE(g_bAssetScanPending.load());
  EXPECT_TRUE(g_bAllAssetScanReply.load()) << "the first request's wish";
  EXPECT_EQ(answerId(), 0x10u) << "the scan performed is answered with its own id";
  EXPECT_NE(LogText().find("OnVykAssetScanReq: previous one is still pending."), std::string::npos);

  struct Case {
    const char* what;
    std::string body;
  } const cases[] = {
      {"not well-formed", "<msg><content><scanAllAsset>true"},
      {"an exception section", "<msg><exception><errorCode>99999</errorCode></exception></msg>"},
      {"no body", ""},
  };
  // Ids 0x21, 0x22 and 0x23. Each body is accepted and queued, then answered as a differences scan
  // with all-assets false, under its own id.
  uint32_t id = 0x20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_bAssetScanPending = FALSE;
    g_bAllAssetScanReply = TRUE;
    scan.idLow = ++id;
    ASSERT_TRUE(Feed(handwire::Datagram(scan, c.body)));
    processQueue();
    EXPECT_TRUE(g_bAssetScanPending.load());
    EXPECT_FALSE(g_bAllAssetScanReply.load());
    EXPECT_EQ(answerId(), id);
  }
  // Clears the pending flag left set by the last case.
  g_bAssetScanPending = FALSE;
}

// Captured datagrams sent again: each is acted on once at most.
TEST_F(PktCipher, ReplayedRepliesAndServerRequestsAreRefused) {
  ULONG h = 0, l = 0;
  CalcPktId(VYK_ONLINE_REQ, h, l);
  SetProperStateBeforePktSend(VYK_ONLINE_REQ);
  const std::vector<uint8_t> online = handwire::Datagram(ServerHead(VYK_ONLINE_RSP, h, l), "<msg/>");
  // The online reply, the policy reply and the scan request are each accepted once. The queue is
  // then emptied so the replays can be counted.
  ASSERT_TRUE(Feed(online));
  PendingPolicy(h, l);
  const std::vector<uint8_t> policy = handwire::Datagram(ServerHead(VYK_POLICY_RSP, h, l), "<msg/>");
  ASSERT_TRUE(Feed(policy));
  const std::vector<uint8_t> scan =
      handwire::Datagram(ServerHead(VYK_ASSET_SCAN_REQ, 0, 0x91), "<msg><content/></msg>");
  ASSERT_TRUE(Feed(scan));
  ClearPktDataItems();

  struct Case {
    // The name used in failure messages.
    const char* name;
    // Refers to the vectors above, which outlive the loop.
    const std::vector<uint8_t>& datagram;
    // Makes the exchange look pending again before the replay, so that only the handled-id check
    // can refuse it.
    void (*before)();
  };
  const Case cases[] = {
      // Error 67510 puts the online exchange back to pending without a new request.
      {"online reply after the session was refused", online, [] { g_eVykOnlineStatus = DOS_TO_ONLINE; }},
      {"policy reply once its exchange is pending again", policy,
       [] { g_statesSecondary.eGetPolicyState = UNIVERSE_TRYING; }},
      {"scan request with a handled id", scan, [] {}},
  };
  for (const Case& c : cases) {
    c.before();
    EXPECT_FALSE(Feed(c.datagram)) << c.name;
    // Each datagram is fed twice, and both copies must be refused.
    EXPECT_FALSE(Feed(c.datagram)) << c.name;
  }
  // No replayed datagram reached the queue.
  EXPECT_EQ(PktDataItemCount(), 0u);
  EXPECT_NE(LogText().find("already handled; dropped."), std::string::npos);

  // A new attempt takes a new id, whose answer is accepted; a new session
  // forgets the handled server ids.
  CalcPktId(VYK_ONLINE_REQ, h, l);
  SetProperStateBeforePktSend(VYK_ONLINE_REQ);
  // A new online request takes a new id, and its reply is accepted.
  EXPECT_TRUE(Feed(handwire::Datagram(ServerHead(VYK_ONLINE_RSP, h, l), "<msg/>")));
  // The scan id 0x91 is accepted again in a new session, because the handled server ids are
  // forgotten.
  SetSessionId(kSessHigh, kSessLow + 1);
  handwire::Head next = ServerHead(VYK_ASSET_SCAN_REQ, 0, 0x91);
  next.sessLow = kSessLow + 1;
  EXPECT_TRUE(Feed(handwire::Datagram(next, "<msg><content/></msg>")));
}

TEST_F(PktCipher, BodyLimitBuildsNothingAndTouchesNoState) {
  SetSessionId(5, 6);
  struct {
    size_t len;
    bool built;
  } cases[] = {{65455, true}, {65456, false}, {65529, false}, {70000, false}};
  for (auto c : cases) {
    ULONG counter = GetSessionPktIds().ulPktIdLow;
    Built b = Create(VYK_ONLINE_REQ, std::string(c.len, 'a'), 1);
    EXPECT_EQ(static_cast<bool>(b.pkt), c.built) << c.len;
    if (c.built) {
      handwire::Parsed p;
      ASSERT_TRUE(handwire::Decode(b.pkt.get(), b.len, p));
      EXPECT_EQ(b.len, 65507u);
      EXPECT_EQ(p.head.dataLen, 65455);
      // A built online request clears the session, so it is set back to 5/6 before the next case.
      SetSessionId(5, 6);
      continue;
    }
    EXPECT_EQ(b.err, ER_PKT_TOO_LARGE) << c.len;
    EXPECT_EQ(GetSessionPktIds().ulPktIdLow, counter) << c.len;
    ULONG sh = 0, sl = 0;
    GetSessionId(sh, sl);
    // A refused online request leaves the session at 5/6 and the id counter where it was.
    EXPECT_EQ(sl, 6u) << "the online request did not clear the session";
    // A failed push of it leaves the online state alone.
    ResetStateAfterPktMissionFail(VYK_ONLINE_REQ, b.err);
    EXPECT_EQ(g_eVykOnlineStatus.load(), DOS_ONLINE);
  }
  EXPECT_NE(LogText().find("exceeds the 65455 bytes of one datagram"), std::string::npos);
}

TEST_F(PktCipher, NoPacketOutsideIPv4Mode) {
  // Outside IPv4 mode CreatePkt returns no packet and ER_SEND, and the counter stays at 0.
  g_vykEntry.eVYKIPMode = IP_MODE_NONE;
  Built b = Create(VYK_POLICY_REQ, "<msg/>");
  EXPECT_FALSE(b.pkt);
  EXPECT_EQ(b.err, ER_SEND);
  EXPECT_EQ(GetSessionPktIds().ulPktIdLow, 0u);
}

TEST_F(PktCipher, TwoThreadsBuildingAtOnceGetDistinctIds) {
  // Two builders of 300 packets each must get 600 distinct ids, and the counter must end at 600.
  const int kPerThread = 300;
  std::vector<uint32_t> ids[2];
  std::atomic<bool> go{false};
  auto worker = [&](int n) {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i) {
      Built b = Create(n ? VYK_HEARTBEAT_REQ : VYK_POLICY_REQ, "");
      ASSERT_TRUE(b.pkt);
      handwire::Parsed p;
      ASSERT_TRUE(handwire::Decode(b.pkt.get(), b.len, p));
      ids[n].push_back(p.head.idLow);
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  // The receiving thread compares ids meanwhile.
  std::thread reader([&] {
    while (!go) std::this_thread::yield();
    // Reads the pending ids while the builders change them; only the distinct ids and the final
    // count are checked.
    for (int i = 0; i < kPerThread; ++i) (void)IsPktStateMatched(VYK_POLICY_RSP, 0, static_cast<ULONG>(i));
  });
  go = true;
  a.join();
  b.join();
  reader.join();
  std::set<uint32_t> all(ids[0].begin(), ids[0].end());
  all.insert(ids[1].begin(), ids[1].end());
  EXPECT_EQ(all.size(), 2u * kPerThread);
  EXPECT_EQ(GetSessionPktIds().ulPktIdLow, 2u * kPerThread);
}
