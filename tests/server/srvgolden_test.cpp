// SPDX-License-Identifier: Apache-2.0
// Golden datagrams: server messages written out byte by byte from the header
// table and the reply documents (hand encoder, not the server's code) and
// decoded by the agent's side (VykPktPreProc, then CXmlParse); then the
// server's own replies to requests with the agent's packet ids, decoded the
// same way.
#include <gtest/gtest.h>

#include "../protocol/ProtoTestUtil.h"
#include "DevManager.h"
#include "SrvTestUtil.h"
#include "XMLParse.h"

using namespace srvtest;

namespace {

// Session halves carried by every hand-made datagram. OnlineReply expects the agent to adopt
// exactly this pair from the reply. The policy test installs the same pair first, so its replies
// match the agent's session.
const uint32_t kSessHigh = 0x0A0B0C0D, kSessLow = 0x01020304;

// One server datagram as the table says: magic 3C 81 C1 F5, header length
// 00 34, checksum, encryption 01, compression 00, segments 01 01, six zero
// bytes, packet id, session id, type, body length; the body TEA-enciphered GBK.
std::vector<uint8_t> GoldenDatagram(uint16_t type, uint32_t idLow, const std::string& utf8, uint32_t sessHigh = kSessHigh,
                            uint32_t sessLow = kSessLow) {
  // The reply is converted to GBK and then enciphered with the test's own TEA. The body length
  // written at bytes 50–51 is this enciphered size, not the length of the UTF-8 text.
  std::string body = handwire::Tea(ToGbk(utf8));
  // The 52 header bytes are followed by the body. Zero fill supplies the six zero bytes, the high
  // half of the packet id and the checksum slot, which the digest below overwrites last.
  std::vector<uint8_t> d(52 + body.size(), 0);
  // Magic, then header length 0x0034, which is 52, the same fixed size the body is placed after.
  const uint8_t fixed[] = {0x3C, 0x81, 0xC1, 0xF5, 0x00, 0x34};
  memcpy(d.data(), fixed, sizeof(fixed));
  // Bytes 22–25 hold the encryption, compression and two segment bytes, in the order the header
  // comment lists them.
  d[22] = 1;
  d[23] = 0;
  d[24] = 1;
  d[25] = 1;
  // Big-endian store of four bytes. For example, be32(40, 0x0A0B0C0D) leaves 0A 0B 0C 0D in bytes
  // 40–43.
  auto be32 = [&](size_t off, uint32_t v) {
    d[off] = static_cast<uint8_t>(v >> 24);
    d[off + 1] = static_cast<uint8_t>(v >> 16);
    d[off + 2] = static_cast<uint8_t>(v >> 8);
    d[off + 3] = static_cast<uint8_t>(v);
  };
  // Only the low half of the packet id is written. It is the value AgentSends returned, so the
  // reply answers the exchange the agent just marked as trying.
  be32(36, idLow);
  be32(40, sessHigh);
  be32(44, sessLow);
  d[48] = static_cast<uint8_t>(type >> 8);
  d[49] = static_cast<uint8_t>(type);
  // The field holds only the low 16 bits of the size, so the documents here stay far below 65535
  // enciphered bytes.
  d[50] = static_cast<uint8_t>(body.size() >> 8);
  d[51] = static_cast<uint8_t>(body.size());
  memcpy(d.data() + 52, body.data(), body.size());
  // The digest covers a copy of the finished datagram, with its checksum slot still zero, followed
  // by the 28-byte suffix. The digest lands at offset 6, so it must be computed after every other
  // field is in place.
  std::vector<uint8_t> sum(d);
  sum.insert(sum.end(), handwire::kSuffix, handwire::kSuffix + 28);
  MD5Calc(d.data() + 6, sum.data(), sum.size());
  return d;
}

// The agent's acceptance of one datagram; the queued text.
bool AgentTakes(const std::vector<uint8_t>& d, std::string& text) {
  // Pre-processing runs the agent's acceptance checks; the end of the policy test shows a repeated
  // acknowledgement and a foreign session both failing here. Only an accepted datagram queues an
  // item for TakePktDataItem. On either failure, text is left untouched.
  if (!VykPktPreProc(d.data(), d.size())) return false;
  PktDataItem item;
  if (!TakePktDataItem(item)) return false;
  text = item.strXmlData;
  return true;
}

// The agent about to send `type`: its id and the exchange marked trying.
uint32_t AgentSends(USHORT type) {
  // The id is computed before the exchange is marked as trying, mirroring the agent's send path.
  // Only the low half is returned, because GoldenDatagram writes only that half.
  ULONG high = 0, low = 0;
  CalcPktId(type, high, low);
  SetProperStateBeforePktSend(type);
  return static_cast<uint32_t>(low);
}

}  // namespace

class Golden : public PktTest {};

TEST_F(Golden, OnlineReply) {
  // The agent must be waiting on this exchange before the reply arrives; otherwise the reply's id
  // would match nothing pending.
  uint32_t id = AgentSends(VYK_ONLINE_REQ);
  std::string text;
  ASSERT_TRUE(AgentTakes(GoldenDatagram(0x1002, id,
                                "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><assetNo>VYK-000007</assetNo>"
                                "<isAssetExist>new</isAssetExist><assetNoType>server</assetNoType>"
                                "<serverVersion>1</serverVersion><autoRegister>true</autoRegister>"
                                "<assetList><assetInfo><vendor>联想</vendor><type>pc</type><type>laptop</type>"
                                "</assetInfo></assetList></content></msg>"),
                         text));
  ULONG high = 0, low = 0;
  // Accepting the online reply stores the header's session halves as the agent's session; no other
  // call in this test sets them.
  GetSessionId(high, low);
  EXPECT_EQ(high, kSessHigh);
  EXPECT_EQ(low, kSessLow);
  CXmlParse p;
  VykOnlineRspInfo info;
  ASSERT_TRUE(p.GetVykOnLineRspInfo(text.c_str(), info));
  EXPECT_EQ(info.strAssetNo, "VYK-000007");
  // The Calc helpers turn the reply strings "new", "server" and "true" into the agent's enum
  // values and flag.
  EXPECT_EQ(CalcAssetNoStatus(info.strIsAssetExist), ASSET_ID_NEW);
  EXPECT_EQ(CalcAssetNoType(info.strAssetNoType), ASSET_NO_TYPE_SERVER);
  EXPECT_TRUE(CalcAssetAutoRegister(info.strAutoRegister));
  // The vendor name is the map key, and its two <type> elements collect into one list in document
  // order.
  ASSERT_EQ(info.assetMap.count("联想"), 1u);
  EXPECT_EQ(info.assetMap["联想"], (std::list<std::string>{"pc", "laptop"}));
}

TEST_F(Golden, PolicyReplyWithWhiteListsHeartbeatAckAndErrorAnswer) {
  // This test never goes online, so the agent's session is set directly to the pair GoldenDatagram
  // writes by default.
  SetSessionId(kSessHigh, kSessLow);
  uint32_t id = AgentSends(VYK_POLICY_REQ);
  std::string text;
  ASSERT_TRUE(AgentTakes(
      GoldenDatagram(0x1008, id,
             "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><commonPolicy><policyInterval>300</policyInterval>"
             "<heartbeatInterval>30</heartbeatInterval><reHeartbeatCount>3</reHeartbeatCount>"
             "<reheartbeatInterval>5</reheartbeatInterval></commonPolicy><assetPolicy>"
             "<assetChangeInterval>600</assetChangeInterval><reportAssetInfoInterval>7</reportAssetInfoInterval>"
             "<USB><isMonitorUSB>true</isMonitorUSB></USB><device><isDeviceReport>true</isDeviceReport>"
             "<usb><isDisableStore>true</isDisableStore><isDisablePhone>true</isDisablePhone>"
             "<whiteUsbStore><whiteUsbStoreItem><venderID>0781</venderID><productID>5567</productID>"
             "</whiteUsbStoreItem></whiteUsbStore><whiteUsbPhone><whiteUsbPhoneItem><venderID>18d1</venderID>"
             "<productID>4ee7</productID></whiteUsbPhoneItem></whiteUsbPhone></usb>"
             "<disableDeviceWarningMsg>不允许</disableDeviceWarningMsg></device></assetPolicy></content></msg>"),
      text));
  CXmlParse p;
  VykPolicyInfo policy;
  VykAssertInfoExtra extra;
  std::string warning;
  ASSERT_TRUE(p.GetVykAssertPolicyRspInfo(text.c_str(), policy, extra, warning));
  EXPECT_EQ(policy.vykConmmonPolicy.ulHbPeriod, 30u);
  EXPECT_EQ(policy.vykConmmonPolicy.ulAssetReportInterval, 7u);
  // The whole disable mask is compared exactly, so a bit gained or lost from any of the document's
  // switches fails the test.
  EXPECT_EQ(policy.devPolicy.dwDeviceDisable, 0x1u | 0x4000 | 0x100 | 0x20000);
  EXPECT_EQ(warning, "不允许");
  std::string list;
  // Parsing the policy also fills the global g_devManager's whitelists as a side effect; each
  // entry reads "vendor product".
  g_devManager.GetWhiteUsblist(list, E_USB_STOR);
  EXPECT_EQ(list, "0781 5567");
  list.clear();
  g_devManager.GetWhiteUsblist(list, E_USB_PHONE);
  EXPECT_EQ(list, "18d1 4ee7");

  // Each reply follows its own AgentSends, giving it a fresh id and an exchange marked as trying.
  id = AgentSends(VYK_HEARTBEAT_REQ);
  ASSERT_TRUE(AgentTakes(GoldenDatagram(0x1014, id,
                                "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content>"
                                "<reportAssetInfo>true</reportAssetInfo></content></msg>"),
                         text));
  EXPECT_NE(text.find("<reportAssetInfo>true</reportAssetInfo>"), std::string::npos);

  id = AgentSends(VYK_ASSET_CHANGE_UP);
  ASSERT_TRUE(AgentTakes(GoldenDatagram(0x1104, id,
                                "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><exception><errorCode>67596</errorCode>"
                                "<errorMsgZh>重新采集</errorMsgZh><errorMsgEn>collect again</errorMsgEn></exception></msg>"),
                         text));
  VykErrorInfo err;
  // An <exception> body goes through a separate parser call; bIsErr, the code and the Chinese
  // message come from its elements.
  ASSERT_TRUE(p.GetVykExceptionRspInfo(text.c_str(), err));
  EXPECT_TRUE(err.bIsErr);
  EXPECT_EQ(err.strErrCode, "67596");
  EXPECT_EQ(err.strErrInfoZh, "重新采集");

  // The same acknowledgement again, or one for another session, is dropped.
  EXPECT_FALSE(AgentTakes(GoldenDatagram(0x1104, id, "<msg/>"), text));
  // A fresh exchange, so the id is valid and the only thing wrong is a session low half one above
  // kSessLow.
  id = AgentSends(VYK_ASSET_CHANGE_UP);
  EXPECT_FALSE(AgentTakes(GoldenDatagram(0x1104, id, "<msg/>", kSessHigh, kSessLow + 1), text));
}

// The server's own replies, to requests carrying the agent's ids, accepted by
// the agent's checks and read by its parser.
class ServerToAgent : public PktTest {
 protected:
  // The store is opened and the policy file written before the engine is built from both, and the
  // engine serves only after that. The whitelist line repeats one device in upper case.
  void SetUp() override {
    PktTest::SetUp();
    std::string err;
    ASSERT_TRUE(m_store.Open(m_inst.dir.file("srv.db"), true, err)) << err;
    vyksrv::EngineOptions o;
    // Port 0 lets the system choose; TestAgent later reads the chosen port back through Port().
    o.listen = "127.0.0.1:0";
    o.keys = TestKeys();
    WriteFile(m_inst.dir.file("policy.ini"),
              "[common]\nheartbeatInterval = 20\n[device]\nisDisableOther = true\n"
              "[whitelist]\nother = 046d c52b; 046D C52B; 1050 0407\n");
    o.policyPath = m_inst.dir.file("policy.ini");
    m_engine.reset(new vyksrv::CSrvEngine(m_store, o));
    ASSERT_NO_FATAL_FAILURE(StartServing(m_engine, m_thread));
  }
  // Serving stops before the base teardown runs, in the reverse order of SetUp.
  void TearDown() override {
    StopServing(m_engine, m_thread);
    PktTest::TearDown();
  }
  // Sends as the agent would (its id, its session) and feeds the answer to
  // the agent's acceptance.
  bool RoundTrip(TestAgent& a, USHORT type, const std::string& doc, std::string& text) {
    uint32_t id = AgentSends(type);
    ULONG high = 0, low = 0;
    GetSessionId(high, low);
    a.sessHigh = static_cast<uint32_t>(high);
    a.sessLow = static_cast<uint32_t>(low);
    a.Send(type, doc, false, 1, id);
    Reply r;
    return a.Recv(r) && AgentTakes(r.raw, text);
  }

  vyksrv::CSqliteStore m_store;
  std::unique_ptr<vyksrv::CSrvEngine> m_engine;
  std::thread m_thread;
};

// The steps run in order, because the session and the asset number come from the online reply and
// every later request carries them.
TEST_F(ServerToAgent, OnlineRegistrationPolicyAndHeartbeat) {
  TestAgent a(m_engine->Port());
  std::string text;
  ASSERT_TRUE(RoundTrip(a, VYK_ONLINE_REQ, OnlineDoc("abcdefabcdefabcdefabcdefabcdef01"), text));
  CXmlParse p;
  VykOnlineRspInfo online;
  ASSERT_TRUE(p.GetVykOnLineRspInfo(text.c_str(), online));
  EXPECT_EQ(CalcAssetNoStatus(online.strIsAssetExist), ASSET_ID_NEW);
  EXPECT_EQ(CalcAssetNoType(online.strAssetNoType), ASSET_NO_TYPE_SERVER);
  // The server's reply carries exactly one vendor entry.
  EXPECT_EQ(online.assetMap.size(), 1u);

  ASSERT_TRUE(RoundTrip(a, VYK_ASSET_FINAL_REQ, AssetDoc(online.strAssetNo, "<type>other</type>"), text));
  std::string wait;
  ASSERT_TRUE(p.GetVykRegRspInfo(text.c_str(), wait));
  // The registration reply's wait value is parsed as the literal string "false".
  EXPECT_EQ(wait, "false");

  ASSERT_TRUE(RoundTrip(a, VYK_POLICY_REQ, AssetDoc(online.strAssetNo), text));
  VykPolicyInfo policy;
  VykAssertInfoExtra extra;
  std::string warning;
  ASSERT_TRUE(p.GetVykAssertPolicyRspInfo(text.c_str(), policy, extra, warning));
  // heartbeatInterval comes from policy.ini, while the policy period of 300 is not set there and
  // comes from the server.
  EXPECT_EQ(policy.vykConmmonPolicy.ulHbPeriod, 20u);
  EXPECT_EQ(policy.vykConmmonPolicy.ulPolicyPeriod, 300u);
  // An exact mask again. It differs from the golden test's because this policy.ini sets
  // isDisableOther and neither storage nor phone switch.
  EXPECT_EQ(policy.devPolicy.dwDeviceDisable, 0x1u | 0x4000 | 0x80);
  EXPECT_TRUE(policy.usbPolicy.bMonEnabled);
  EXPECT_EQ(extra.strAssetNoType, "server");
  std::string list;
  g_devManager.GetWhiteUsblist(list, E_USB_OTHER);
  // The three ini entries reduce to two, joined with ';' and no space.
  EXPECT_EQ(list, "046d c52b;1050 0407");  // lower-cased by the server, duplicates gone

  ASSERT_TRUE(RoundTrip(a, VYK_HEARTBEAT_REQ, "", text));
  EXPECT_NE(text.find("<reportAssetInfo>false</reportAssetInfo>"), std::string::npos);
}
