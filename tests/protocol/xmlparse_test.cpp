// SPDX-License-Identifier: Apache-2.0
// The server's reply documents: one table per method, including the shorter
// replies of older servers.
#include <filesystem>

#include "DevManager.h"
#include "ProtoTestUtil.h"
#include "VykUpcalls.h"
#include "XMLParse.h"

namespace {

// Msg wraps the inner text in an XML prologue that declares GBK and in a msg root. Msg("") gives a
// reply with no content section, which the cases below treat as an older server's reply that
// changes nothing.
std::string Msg(const std::string& inner) { return "<?xml version=\"1.0\" encoding=\"GBK\"?><msg>" + inner + "</msg>"; }
// Content puts the inner text in a content element under msg. The reply methods read their
// elements from there, so a Content reply with an element missing can reset fields that a bare Msg
// reply leaves alone.
std::string Content(const std::string& inner) { return Msg("<content>" + inner + "</content>"); }

// Reads the stored whitelist for one USB class from the global g_devManager. The policy tests use
// it to see what parsing did to that shared state.
std::string WhiteList(EUsbDevType type) {
  std::string out;
  g_devManager.GetWhiteUsblist(out, type);
  return out;
}

// Empties the class's list and then adds one item, unless item is null. The tests seed
// recognisable items so that an untouched list can be told apart from a replaced or emptied one.
void SetWhiteList(EUsbDevType type, const char* item) {
  g_devManager.ClearWhiteUsbPolicy(type);
  if (item) g_devManager.AddWhiteUsbItem(item, type);
}

}  // namespace

// PktTest supplies LogText and m_inst, which the tests below use. Each test gets a fresh parser.
class XmlParse : public PktTest {
 protected:
  CXmlParse m_parser;
};

// Every reply method must return false when the text does not load as XML: an empty string, an
// unclosed element, plain words, and a closing tag that does not match.
TEST_F(XmlParse, MalformedTextFailsEveryMethod) {
  const char* bad[] = {"", "<msg><content>", "not xml", "<msg></content></msg>"};
  for (const char* text : bad) {
    VykErrorInfo err;
    VykOnlineRspInfo online;
    VykAssetDescRspInfo desc;
    std::string s;
    VykPolicyInfo policy;
    VykAssertInfoExtra extra;
    EXPECT_FALSE(m_parser.GetVykExceptionRspInfo(text, err)) << text;
    EXPECT_FALSE(m_parser.GetVykOnLineRspInfo(text, online)) << text;
    EXPECT_FALSE(m_parser.GetVykQueryRspInfo(text, desc)) << text;
    EXPECT_FALSE(m_parser.GetVykRegRspInfo(text, s)) << text;
    EXPECT_FALSE(m_parser.GetVykAssertPolicyRspInfo(text, policy, extra, s)) << text;
    EXPECT_FALSE(m_parser.GetVykHeartRspInfo(text)) << text;
    EXPECT_FALSE(m_parser.GetVykAssetScanInfo(text)) << text;
  }
  // The heartbeat method also accepts a null pointer and reports failure instead of loading it.
  EXPECT_FALSE(m_parser.GetVykHeartRspInfo(nullptr));
  // The online-reply method logs its load failure under this exact text.
  EXPECT_NE(LogText().find("ParseOnLine: FAILED -- Load!"), std::string::npos);
}

TEST_F(XmlParse, Exception) {
  // isErr also decides the expected English message at the end of the loop.
  struct {
    const char* name;
    std::string xml;
    BOOL isErr;
    const char* code;
    const char* zh;
  } cases[] = {
      {"no section", Content("<assetNo>1</assetNo>"), FALSE, "", ""},
      {"error", Msg("<exception><errorCode>67596</errorCode><errorMsgZh>\xE9\x87\x8D</errorMsgZh>"
                    "<errorMsgEn>recollect</errorMsgEn></exception>"),
       TRUE, "67596", "\xE9\x87\x8D"},
      {"empty code", Msg("<exception><errorCode></errorCode><errorMsgZh>x</errorMsgZh></exception>"), FALSE, "", ""},
      {"no code", Msg("<exception><errorMsgEn>x</errorMsgEn></exception>"), FALSE, "", ""},
      {"another root", "<reply><exception><errorCode>1</errorCode></exception></reply>", FALSE, "", ""},
  };
  // Every case loads, so every call returns true. bIsErr becomes TRUE only for a msg root holding
  // an exception with a non-empty errorCode. A missing or empty code, or an exception under
  // another root, leaves every string empty.
  for (const auto& c : cases) {
    VykErrorInfo info;
    ASSERT_TRUE(m_parser.GetVykExceptionRspInfo(c.xml.c_str(), info)) << c.name;
    EXPECT_EQ(info.bIsErr, c.isErr) << c.name;
    EXPECT_EQ(info.strErrCode, c.code) << c.name;
    EXPECT_EQ(info.strErrInfoZh, c.zh) << c.name;
    // Only the error case expects errorMsgEn to be read. In "no code" the element exists but still
    // comes back empty, because that reply is not treated as an error.
    EXPECT_EQ(info.strErrInfoEn, c.isErr ? "recollect" : "") << c.name;
  }
}

TEST_F(XmlParse, OnlineReply) {
  // The four assetInfo entries test how the vendor-to-types map is built: a repeated vendor, an
  // empty vendor, and an empty type element.
  const std::string full = Content(
      "<assetNo>A-0001</assetNo><isAssetExist>exist</isAssetExist><assetNoType>server</assetNoType>"
      "<serverVersion>3.2</serverVersion><autoRegister>TRUE</autoRegister>"
      "<unRegRemindInterval>15</unRegRemindInterval><assetStatus>auditSuccess</assetStatus>"
      "<assetList>"
      "<assetInfo><vendor>Dell</vendor><type>pc</type><type>laptop</type></assetInfo>"
      "<assetInfo><vendor></vendor><type>x</type></assetInfo>"
      "<assetInfo><vendor>HP</vendor><type/><type>server</type></assetInfo>"
      "<assetInfo><vendor>Dell</vendor><type>workstation</type></assetInfo>"
      "</assetList>");
  VykOnlineRspInfo info;
  ASSERT_TRUE(m_parser.GetVykOnLineRspInfo(full.c_str(), info));
  EXPECT_EQ(info.strAssetNo, "A-0001");
  EXPECT_EQ(info.strIsAssetExist, "exist");
  EXPECT_EQ(info.strAssetNoType, "server");
  EXPECT_EQ(info.strServerVersion, "3.2");
  EXPECT_EQ(info.strAutoRegister, "TRUE");
  EXPECT_EQ(info.ulRegRemindInterval, 15u);
  EXPECT_EQ(info.eAuditStatus, AUDITSUCCESS);
  // The second Dell entry replaces the first rather than merging with it, so pc and laptop are
  // lost. The entry with an empty vendor is skipped. HP keeps only server because the empty type
  // element is dropped.
  VykAssetMap want = {{"Dell", {"workstation"}}, {"HP", {"server"}}};
  EXPECT_EQ(info.assetMap, want) << "second Dell entry wins, empty vendor and empty type skipped";

  // Every case starts from the preset values keep, 7 and AUDITFAIL, so the expected columns show
  // which fields the parser overwrites and which it leaves as they were.
  struct {
    const char* name;
    std::string xml;
    BOOL ok;
    const char* assetNo;
    ULONG interval;
    EnumAuditResult audit;
  } cases[] = {
      {"older server: number status only", Content("<isAssetExist>noExist</isAssetExist>"), TRUE, "keep", 0,
       AUDITFAIL},
      {"no content", Msg(""), TRUE, "keep", 7, AUDITFAIL},
      {"32-byte number", Content("<assetNo>" + std::string(32, '9') + "</assetNo>"), TRUE,
       "99999999999999999999999999999999", 0, AUDITFAIL},
      {"33-byte number refused", Content("<assetNo>" + std::string(33, '9') + "</assetNo>"), FALSE, "keep", 7,
       AUDITFAIL},
      {"negative interval", Content("<unRegRemindInterval>-5</unRegRemindInterval>"), TRUE, "keep", 0, AUDITFAIL},
      {"words for interval", Content("<unRegRemindInterval>ten</unRegRemindInterval>"), TRUE, "keep", 0,
       AUDITFAIL},
      {"blank before digits", Content("<unRegRemindInterval> 30min</unRegRemindInterval>"), TRUE, "keep", 30,
       AUDITFAIL},
      {"interval too large", Content("<unRegRemindInterval>99999999999999999999999</unRegRemindInterval>"), TRUE,
       "keep", 0, AUDITFAIL},
      {"audit word in another case", Content("<assetStatus>WAITTOAUDIT</assetStatus>"), TRUE, "keep", 0,
       WAITTOAUDIT},
      {"unknown audit word", Content("<assetStatus>maybe</assetStatus>"), TRUE, "keep", 0, AUDITNONE},
  };
  for (const auto& c : cases) {
    VykOnlineRspInfo r;
    r.strAssetNo = "keep";
    r.ulRegRemindInterval = 7;
    r.eAuditStatus = AUDITFAIL;  // kept when the reply has no assetStatus
    // Only the 33-byte asset number makes the call fail. In that case the interval stays 7, so the
    // length check refuses the reply before the interval is written.
    EXPECT_EQ(m_parser.GetVykOnLineRspInfo(c.xml.c_str(), r), c.ok) << c.name;
    // A missing assetNo keeps the caller's value. Exactly 32 bytes is accepted unchanged.
    EXPECT_EQ(r.strAssetNo, c.assetNo) << c.name;
    // When a content section exists, the interval is rewritten even if its element is missing or
    // unreadable. Missing, negative, words and overflow all give 0. " 30min" gives 30: the leading
    // blank is skipped and the trailing letters are ignored. Without a content section the
    // interval stays 7.
    EXPECT_EQ(r.ulRegRemindInterval, c.interval) << c.name;
    // Audit words match regardless of case. An unknown word gives AUDITNONE. A missing assetStatus
    // keeps the preset value.
    EXPECT_EQ(r.eAuditStatus, c.audit) << c.name;
    // None of these replies carries an assetList, and the map is expected to stay empty rather
    // than keep anything.
    EXPECT_TRUE(r.assetMap.empty()) << c.name;
  }
  // The refusal is logged with the byte count and the 32-byte limit.
  EXPECT_NE(LogText().find("assetNo of 33 bytes is longer than 32; reply refused."), std::string::npos);
}

TEST_F(XmlParse, AssetDescriptionReply) {
  std::string owner;
  // Each escaped triple is one three-byte UTF-8 character, so the owner is 33 bytes, one byte over
  // the 32-byte owner limit.
  for (int i = 0; i < 11; ++i) owner += "\xE5\xBC\xA0";
  const std::string full = Content(
      "<assetNo>ignored</assetNo><isAssetExist>new</isAssetExist><assetInfor><owner>" + owner +
      "</owner><assetGroup>G</assetGroup><config>" + std::string(300, 'c') +
      "</config><position>Room 1</position><type>laptop</type><vendor>Lenovo</vendor><description>" +
      std::string(1100, 'd') + "</description></assetInfor>");
  VykAssetDescRspInfo info;
  ASSERT_TRUE(m_parser.GetVykQueryRspInfo(full.c_str(), info));
  const VykAssetDescInfo& d = info.vykAssetDescInfo;
  EXPECT_EQ(info.strIsAssetExist, "new");
  // This reply's assetNo is ignored, and the field keeps its default.
  EXPECT_EQ(info.strAssetNo, "") << "not read from this reply";
  // A cut at 32 bytes would end two bytes into the eleventh character. The cut therefore falls
  // back to 30 bytes, which is ten whole characters.
  EXPECT_EQ(d.strOwner, owner.substr(0, 30)) << "32 bytes, cut before a split character";
  EXPECT_EQ(d.strAssetGroup, "G");
  // Single-byte text is cut at exactly its own limit: config goes from 300 to 256 bytes and
  // description from 1100 to 1024.
  EXPECT_EQ(d.strCfgDesc, std::string(256, 'c'));
  EXPECT_EQ(d.strLocation, "Room 1");
  EXPECT_EQ(d.strAssetType, "laptop");
  EXPECT_EQ(d.strVendor, "Lenovo");
  EXPECT_EQ(d.strDescription, std::string(1024, 'd'));

  // isAssetExist and owner are each kept when their element is absent. An empty owner element
  // overwrites the field with an empty string.
  struct {
    const char* name;
    std::string xml;
    const char* exist;
    const char* owner;
  } cases[] = {
      {"older server: no description", Content("<isAssetExist>exist</isAssetExist>"), "exist", "keep"},
      {"description only", Content("<assetInfor><owner>Li</owner></assetInfor>"), "keep", "Li"},
      {"empty owner", Content("<assetInfor><owner/></assetInfor>"), "keep", ""},
  };
  for (const auto& c : cases) {
    VykAssetDescRspInfo r;
    r.strIsAssetExist = "keep";
    r.vykAssetDescInfo.strOwner = "keep";
    ASSERT_TRUE(m_parser.GetVykQueryRspInfo(c.xml.c_str(), r)) << c.name;
    EXPECT_EQ(r.strIsAssetExist, c.exist) << c.name;
    EXPECT_EQ(r.vykAssetDescInfo.strOwner, c.owner) << c.name;
  }
}

// waitToAudit is copied verbatim, keeping its case. An empty content section, or none at all,
// keeps the caller's string.
TEST_F(XmlParse, FinalRegistrationReply) {
  struct {
    std::string xml;
    const char* want;
  } cases[] = {
      {Content("<waitToAudit>true</waitToAudit>"), "true"},
      {Content("<waitToAudit>TRUE</waitToAudit>"), "TRUE"},
      {Content(""), "keep"},
      {Msg(""), "keep"},
  };
  for (const auto& c : cases) {
    std::string s = "keep";
    ASSERT_TRUE(m_parser.GetVykRegRspInfo(c.xml.c_str(), s)) << c.xml;
    EXPECT_EQ(s, c.want) << c.xml;
  }
}

TEST_F(XmlParse, PolicyReplyFull) {
  // Each class gets a distinct item so that the test can see which lists the reply replaced,
  // emptied or left alone.
  SetWhiteList(E_USB_STOR, "dead beef");
  SetWhiteList(E_USB_OTHER, "1111 2222");
  SetWhiteList(E_USB_PHONE, "3333 4444");
  const std::string xml = Content(
      "<commonPolicy><policyInterval>300</policyInterval><heartbeatInterval>60</heartbeatInterval>"
      "<reHeartbeatCount>2</reHeartbeatCount><reheartbeatInterval>3</reheartbeatInterval></commonPolicy>"
      "<assetPolicy><assetChangeInterval>600</assetChangeInterval>"
      "<reportAssetInfoInterval>7</reportAssetInfoInterval><reportIPChange>True</reportIPChange>"
      "<USB><isMonitorUSB>TRUE</isMonitorUSB><isMonitorRead>true</isMonitorRead>"
      "<isMonitorUSBStorePlug>true</isMonitorUSBStorePlug></USB>"
      "<device><isDeviceReport>true</isDeviceReport><disableDeviceWarningMsg>No USB</disableDeviceWarningMsg>"
      "<infrared><isDisable>true</isDisable></infrared><bluetooth><isDisable>true</isDisable></bluetooth>"
      "<usb><isDisableOther>true</isDisableOther><isDisableStore>true</isDisableStore>"
      "<isDisablePhone>false</isDisablePhone>"
      "<whiteUsbStore><whiteUsbStoreItem><venderID>0781</venderID><productID>5567</productID></whiteUsbStoreItem>"
      "<whiteUsbStoreItem><venderID>090C</venderID><productID>1000</productID></whiteUsbStoreItem>"
      "<whiteUsbStoreItem><venderID>0781</venderID><productID>5567</productID></whiteUsbStoreItem>"
      "</whiteUsbStore>"
      "<whiteUsbOther></whiteUsbOther>"
      "<whiteUsbPhone><whiteUsbPhoneItem><venderID>05ac</venderID><productID>12a8</productID>"
      "</whiteUsbPhoneItem></whiteUsbPhone>"
      "</usb></device></assetPolicy>"
      "<assetInfo><assetNoType>client</assetNoType><owner>Wang</owner><loginUser>wang</loginUser>"
      "<loginOSOrder>1</loginOSOrder><loginOSOrderPercent>50%</loginOSOrderPercent></assetInfo>");
  VykPolicyInfo policy;
  VykAssertInfoExtra extra;
  std::string warning;
  ASSERT_TRUE(m_parser.GetVykAssertPolicyRspInfo(xml.c_str(), policy, extra, warning));
  const VykCommonPolicyInfo& c = policy.vykConmmonPolicy;
  EXPECT_EQ(c.ulPolicyPeriod, 300u);
  EXPECT_EQ(c.ulHbPeriod, 60u);
  EXPECT_EQ(c.ulHbMaxRetryCount, 2u);
  EXPECT_EQ(c.ulHbRetryInterval, 3u);
  EXPECT_EQ(c.ulAssetChgChkPeriod, 600u);
  EXPECT_EQ(c.ulAssetReportInterval, 7u);
  // The value True yields 1 here, so reportIPChange is read regardless of case.
  EXPECT_EQ(c.ulAssetChangeForIP, 1u);
  EXPECT_EQ(policy.usbPolicy.bMonEnabled, 1);
  EXPECT_EQ(policy.usbPolicy.bMonRead, 1);
  EXPECT_EQ(policy.usbPolicy.bMonStoragePlug, 1);
  // The expected mask is seven bits combined. The word cases in the next test tie 0x100 to
  // isDisableStore true and 0x4000 to isMonitorUSB TRUE.
  EXPECT_EQ(policy.devPolicy.dwDeviceDisable, 0x1u | 0x80 | 0x100 | 0x400 | 0x800 | 0x4000 | 0x10000);
  EXPECT_EQ(policy.devPolicy.bReceivePolicy, 1);
  // With no reportUsbEvents element, the field stays 0.
  EXPECT_EQ(policy.devPolicy.bReportUsbEvents, 0) << "not asked for: off";
  // The warning comes from disableDeviceWarningMsg. The asset number type, owner, login user and
  // login order fields come from the assetInfo section.
  EXPECT_EQ(warning, "No USB");
  EXPECT_EQ(extra.strAssetNoType, "client");
  EXPECT_EQ(extra.strOwner, "Wang");
  EXPECT_EQ(extra.strLoginUser, "wang");
  EXPECT_EQ(extra.strLoginOSOrder, "1");
  EXPECT_EQ(extra.strLoginOSOrderPercent, "50%");
  // Entries are stored as a vendor and a product joined by a space and separated by ';', in sorted
  // order, with the repeated 0781 5567 kept once. The seeded item is gone because the list is
  // replaced as a whole.
  EXPECT_EQ(WhiteList(E_USB_STOR), "0781 5567;090C 1000") << "sorted, duplicate dropped";
  // Other devices are blocked, and the whiteUsbOther element is empty, so the stored list is
  // emptied.
  EXPECT_EQ(WhiteList(E_USB_OTHER), "") << "blocked with an empty list: emptied";
  // isDisablePhone is false, so the phone list is never parsed. The missing ParsewhiteUsbPhone log
  // line shows this.
  EXPECT_EQ(WhiteList(E_USB_PHONE), "3333 4444") << "phones not blocked: list untouched";
  const std::string log = LogText();
  EXPECT_NE(log.find("ParsewhiteUsbSto: SUCCEED -- Parse!"), std::string::npos);
  EXPECT_NE(log.find("ParsewhiteUsbOther: SUCCEED -- Parse!"), std::string::npos);
  EXPECT_EQ(log.find("ParsewhiteUsbPhone: "), std::string::npos);
}

TEST_F(XmlParse, PolicyReplyWordsAndOlderServers) {
  struct Case {
    const char* name;
    std::string xml;
    DWORD mask;
    BOOL monEnabled;
    ULONG hbPeriod;
    const char* storageList;
    // Defaults to 0, so only the two reportUsbEvents cases need to set it.
    BOOL reportUsbEvents = 0;
  };
  const std::string usb = "<assetPolicy><device><usb>";
  const std::string usbEnd = "</usb></device></assetPolicy>";
  const std::string storeList =
      "<whiteUsbStore><whiteUsbStoreItem><venderID>aaaa</venderID><productID>bbbb</productID>"
      "</whiteUsbStoreItem></whiteUsbStore>";
  // Without a USB section, bMonEnabled is expected to be 1. Any USB section whose isMonitorUSB is
  // not TRUE gives 0. Unlike the storage switch, the monitor switch accepts the upper-case word.
  const Case cases[] = {
      {"empty content", Content(""), 0, 1, 0, "dead beef"},
      {"no content", Msg(""), 0, 1, 0, "dead beef"},
      {"TRUE does not disable storage", Content(usb + "<isDisableStore>TRUE</isDisableStore>" + storeList + usbEnd),
       0, 1, 0, "dead beef"},
      {"list present, storage allowed", Content(usb + "<isDisableStore>false</isDisableStore>" + storeList + usbEnd),
       0, 1, 0, "dead beef"},
      {"storage blocked", Content(usb + "<isDisableStore>true</isDisableStore>" + storeList + usbEnd), 0x100, 1, 0,
       "aaaa bbbb"},
      {"storage blocked, no list", Content(usb + "<isDisableStore>true</isDisableStore>" + usbEnd), 0x100, 1, 0, ""},
      {"USB section without monitor", Content("<assetPolicy><USB></USB></assetPolicy>"), 0, 0, 0, "dead beef"},
      {"TRUE monitors USB", Content("<assetPolicy><USB><isMonitorUSB>TRUE</isMonitorUSB></USB></assetPolicy>"),
       0x4000, 1, 0, "dead beef"},
      {"numbers that do not parse",
       Content("<commonPolicy><heartbeatInterval>-60</heartbeatInterval><policyInterval>x</policyInterval>"
               "</commonPolicy>"),
       0, 1, 0, "dead beef"},
      {"server asks for USB events",
       Content("<assetPolicy><USB><reportUsbEvents>True</reportUsbEvents></USB></assetPolicy>"), 0, 0, 0,
       "dead beef", 1},
      {"USB events switched off",
       Content("<assetPolicy><USB><reportUsbEvents>false</reportUsbEvents></USB></assetPolicy>"), 0, 0, 0,
       "dead beef", 0},
      {"TRUE does not report devices", Content("<assetPolicy><device><isDeviceReport>TRUE</isDeviceReport>"
                                               "</device></assetPolicy>"),
       0, 1, 0, "dead beef"},
  };
  for (const Case& c : cases) {
    // The list is reseeded each time because the blocked-storage cases replace it.
    SetWhiteList(E_USB_STOR, "dead beef");
    VykPolicyInfo policy;
    policy.vykConmmonPolicy.ulPolicyPeriod = 5;  // a number element that is missing gives 0 only in its section
    VykAssertInfoExtra extra;
    extra.strOwner = "keep";
    std::string warning = "keep";
    ASSERT_TRUE(m_parser.GetVykAssertPolicyRspInfo(c.xml.c_str(), policy, extra, warning)) << c.name;
    // Storage counts as blocked only when the word is lowercase true. Only then is the storage
    // list replaced, and it is emptied when the reply carries no list.
    EXPECT_EQ(policy.devPolicy.dwDeviceDisable, c.mask) << c.name;
    EXPECT_EQ(policy.usbPolicy.bMonEnabled, c.monEnabled) << c.name;
    // A heartbeat value of -60 does not parse and gives 0, the same as a missing value.
    EXPECT_EQ(policy.vykConmmonPolicy.ulHbPeriod, c.hbPeriod) << c.name;
    // bReceivePolicy is 1 after every reply, even one with no content section.
    EXPECT_EQ(policy.devPolicy.bReceivePolicy, 1) << c.name;
    EXPECT_EQ(policy.devPolicy.bReportUsbEvents, c.reportUsbEvents) << c.name;
    EXPECT_EQ(WhiteList(E_USB_STOR), c.storageList) << c.name;
    // No case carries assetInfo or a warning text, so the caller's strings must survive.
    EXPECT_EQ(extra.strOwner, "keep") << c.name;
    EXPECT_EQ(warning, "keep") << c.name;
    bool commonSection = c.xml.find("<commonPolicy>") != std::string::npos;
    // Only the unparsable-numbers case has a commonPolicy section. There the policy interval "x"
    // gives 0, and every other case keeps the preset 5.
    EXPECT_EQ(policy.vykConmmonPolicy.ulPolicyPeriod, commonSection ? 0u : 5u) << c.name;
  }
  SetWhiteList(E_USB_STOR, nullptr);
}

// The report cycle as the agent's seam shows it: its snapshot, and how often
// a whole report was asked for.
std::string s_snap;
// The upcall lambdas below read and increment these file-scope variables rather than capturing
// locals.
int s_wholeAsked = 0;

// reportAssetInfo true, in either case, deletes the snapshot file and asks exactly once for a
// whole report. false, or a missing element, does neither.
TEST_F(XmlParse, HeartbeatReplyMayAskForAWholeReport) {
  s_snap = m_inst.dir.file("AssetInfoSnap.xml");
  const std::string snap = s_snap;
  VykUpcalls up;
  up.snapshotPath = [] { return s_snap; };
  up.requestWholeReport = [] { ++s_wholeAsked; };
  // The upcalls are installed for this test only and are cleared at its end.
  SetVykUpcalls(&up);
  struct {
    std::string xml;
    bool removed;
  } cases[] = {
      {Content("<reportAssetInfo>TRUE</reportAssetInfo>"), true},
      {Content("<reportAssetInfo>true</reportAssetInfo>"), true},
      {Content("<reportAssetInfo>false</reportAssetInfo>"), false},
      {Content(""), false},
      {Msg(""), false},
  };
  for (const auto& c : cases) {
    // The snapshot is rewritten before each case because the removal cases delete it.
    WriteFile(snap, "<snap/>");
    s_wholeAsked = 0;
    ASSERT_TRUE(m_parser.GetVykHeartRspInfo(c.xml.c_str())) << c.xml;
    EXPECT_EQ(!std::filesystem::exists(snap), c.removed) << c.xml;
    EXPECT_EQ(s_wholeAsked, c.removed ? 1 : 0) << c.xml << ": the snapshot held in memory stays too";
  }
  std::filesystem::remove(snap);
  // With the snapshot already gone, the same reply still succeeds.
  EXPECT_TRUE(m_parser.GetVykHeartRspInfo(Content("<reportAssetInfo>true</reportAssetInfo>").c_str()))
      << "no snapshot to remove";
  SetVykUpcalls(nullptr);
  // With no upcalls installed, the reply is still accepted.
  EXPECT_TRUE(m_parser.GetVykHeartRspInfo(Content("<reportAssetInfo>true</reportAssetInfo>").c_str()))
      << "no report cycle installed";
}

// Only lowercase true leaves the flag TRUE. TRUE, false and a missing element each store FALSE.
TEST_F(XmlParse, ScanRequest) {
  struct {
    std::string xml;
    BOOL all;
  } cases[] = {
      {Content("<scanAllAsset>true</scanAllAsset>"), TRUE},
      {Content("<scanAllAsset>TRUE</scanAllAsset>"), FALSE},
      {Content("<scanAllAsset>false</scanAllAsset>"), FALSE},
      {Content(""), FALSE},
      {Msg(""), FALSE},
  };
  for (const auto& c : cases) {
    // The flag is set to TRUE before each call, so a FALSE result shows that the parser wrote it.
    g_bAllAssetScanReply = TRUE;
    ASSERT_TRUE(m_parser.GetVykAssetScanInfo(c.xml.c_str())) << c.xml;
    EXPECT_EQ(g_bAllAssetScanReply.load(), c.all) << c.xml;
  }
  // At least one case in the loop logs this old-server line.
  EXPECT_NE(LogText().find("CXmlParse::GetVykAssetScanInfo(): Old server, will send 1103!"), std::string::npos);
}

// The word tables match regardless of case. reduplicate maps to ASSET_ID_TAKEN. Unknown words,
// including exists and the empty string, map to the NONE, UNKNOWN or OTHER value.
TEST(XmlValueWords, Table) {
  struct {
    const char* word;
    EnumAssetNoStatus status;
  } status[] = {{"new", ASSET_ID_NEW},       {"DONE", ASSET_ID_DONE},        {"noexist", ASSET_ID_NO_EXIST},
                {"Invalid", ASSET_ID_INVALID}, {"reduplicate", ASSET_ID_TAKEN}, {"exist", ASSET_ID_EXIST},
                {"", ASSET_ID_NONE},         {"exists", ASSET_ID_NONE}};
  for (auto s : status) EXPECT_EQ(CalcAssetNoStatus(s.word), s.status) << s.word;
  EXPECT_EQ(CalcAssetNoType("Client"), ASSET_NO_TYPE_CLIENT);
  EXPECT_EQ(CalcAssetNoType("SERVER"), ASSET_NO_TYPE_SERVER);
  EXPECT_EQ(CalcAssetNoType("user"), ASSET_NO_TYPE_UNKNOWN);
  // Only a true word in any case turns auto-registration on. yes does not.
  EXPECT_EQ(CalcAssetAutoRegister("True"), TRUE);
  EXPECT_EQ(CalcAssetAutoRegister("yes"), FALSE);
  EXPECT_EQ(CalcAuditStatus("auditfail"), AUDITFAIL);
  struct {
    const char* word;
    EnumAssetType type;
    const char* back;
  } types[] = {{"pc", ASSET_TYPE_PC, "pc"},
               {"Laptop", ASSET_TYPE_LAPT0P, "laptop"},
               {"WORKSTATION", ASSET_TYPE_WORKSTATION, "workstation"},
               {"server", ASSET_TYPE_SERVER, "server"},
               {"tablet", ASSET_TYPE_OTHER, "other"},
               {"", ASSET_TYPE_OTHER, "other"}};
  for (auto t : types) {
    EXPECT_EQ(GetAssetType(t.word), t.type) << t.word;
    // The reverse lookup gives the lowercase type name, and any unknown type gives other.
    EXPECT_STREQ(GetAssetTypeStr(GetAssetType(t.word)), t.back) << t.word;
  }
  // Values outside the enum, such as -1 and 9, also give other instead of failing.
  EXPECT_STREQ(GetAssetTypeStr(-1), "other");
  EXPECT_STREQ(GetAssetTypeStr(9), "other");
}
