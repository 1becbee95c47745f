// SPDX-License-Identifier: Apache-2.0
// The handling of the server's replies, one item at a time as the processing
// thread hands them over (no channel: requests a handler sends fail offline).
#include <filesystem>

#include "AssetPktMng.h"
#include "CfgFile.h"
#include "ChannelTestUtil.h"
#include "DevManager.h"
#include "PktProcess.h"
#include "ProtoTestUtil.h"
#include "RootedPath.h"
#include "VykIdentity.h"
#include "VykPolicyInfo.h"
#include "VykUpcalls.h"

namespace {

// Wraps a content fragment in the GBK-declared msg/content envelope that the handlers parse as an
// ordinary reply; for example Doc("<a/>") ends in "<msg><content><a/></content></msg>".
std::string Doc(const std::string& content) {
  return "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content>" + content + "</content></msg>";
}

// Builds a reply whose msg holds an exception section instead of content, with the given code as
// errorCode. ServerErrors and ErrorsThatChangeTheOnlineSchedule check each handler's reaction to
// such a code.
std::string Exception(const std::string& code) {
  return "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><exception><errorCode>" + code +
         "</errorCode><errorMsgZh>zh</errorMsgZh><errorMsgEn>en</errorMsgEn></exception></msg>";
}

// Counts calls of the resetReportCycle upcall. SetUp sets it back to 0, so
// AcknowledgementsAndFinalReplies can tell whether a final reply restarted the report cycle.
std::atomic<int> s_cycleResets{0};

}  // namespace

class Dispatch : public PktTest {
 protected:
  // Sets VYK_IPC_NAMESPACE for the fixture to "dispatch" followed by the process id; for example,
  // pid 4321 gives "dispatch4321".
  ScopedEnv m_ipc{"VYK_IPC_NAMESPACE", ("dispatch" + std::to_string(getpid())).c_str()};

  // Puts the globals the handlers read and write back to one known start. It runs again at the top
  // of each looped case, so it must work when called repeatedly on the same fixture.
  void SetUp() override {
    PktTest::SetUp();
    // The settings file vykInfo.conf is written under root/etc/Vyk, so the directory must exist
    // before any handler saves a number or interval.
    std::filesystem::create_directories(m_inst.root + "/etc/Vyk");
    // Makes settings paths resolve under the instance root; TearDown sets the root back to "/".
    vyk::SetRootDir(m_inst.root);
    // With no IP mode there is no channel: CreatePkt refuses with ER_SEND, so any request a
    // handler sends fails offline.
    g_vykEntry.eVYKIPMode = IP_MODE_NONE;
    g_eVykOnlineStatus = DOS_TO_ONLINE;
    g_eAssetRegStatus = ARS_NO_REG;
    g_eAssetNoType = ASSET_NO_TYPE_UNKNOWN;
    g_szAssetNo.Clear();
    g_szCryptAssetNo.Clear();
    g_szRegAssetNo.Clear();
    g_vykPolicy.Set(VykPolicyInfo());
    g_bAllAssetScanReply = FALSE;
    // Sets the online countdown to 60 so that ErrorsThatChangeTheOnlineSchedule can see a
    // heartbeat error replace it.
    g_dwOnlineReqDownCount = 60;
    g_dwOnlineUnReqInterVal = 0;
    s_cycleResets = 0;
    // A captureless lambda is enough here because the counter is a namespace-scope atomic.
    m_upcalls.resetReportCycle = [] { ++s_cycleResets; };
    SetVykUpcalls(&m_upcalls);
  }
  // Detaches the upcalls first. It then stops the device monitoring a policy reply may have
  // started and any registration dialogue, and clears the scan flag before the root directory is
  // restored.
  void TearDown() override {
    SetVykUpcalls(nullptr);
    StopDevMon(g_devManager, 0);
    StopRegDialoguesIfAny();
    g_bAssetScanPending = FALSE;
    vyk::SetRootDir("/");
    PktTest::TearDown();
  }
  // Reads the whole settings file as text; tests search it for "Key=value" entries, which end in a
  // tab and a newline.
  std::string Settings() const { return ReadFile(m_inst.root + "/etc/Vyk/vykInfo.conf"); }
  // Registered in SetUp through SetVykUpcalls and unregistered in TearDown, so it must live as
  // long as the fixture.
  VykUpcalls m_upcalls;
};

// Each case feeds one online reply through the same entry the processing thread uses. It then
// checks the online status, the registration state, the number type, the kept registration number
// and one expected log line.
TEST_F(Dispatch, OnlineReplies) {
  // Without a channel the requests a handler sends fail: the policy request
  // of a registered machine drops the agent to DOS_PENDING (nothing to send on).
  struct Case {
    const char* name;
    std::string content;
    EnumVykOnlineStatus online;
    EnumAssetRegStatus reg;
    EnumAssetNoType noType;
    // The registration number expected in g_szRegAssetNo afterwards; "" means none is kept.
    const char* regNo;
    const char* log;  // a line the case must write
  };
  // In these cases, "done" and "auditSuccess" both reach ARS_DONE, "waitToAudit" gives
  // DOS_REG_PENDING, and an exist/new reply without a number stays DOS_ONLINE and logs errInn
  // 1351.
  const Case cases[] = {
      {"client number the server knows as done", "<assetNo>C-1</assetNo><isAssetExist>done</isAssetExist>"
       "<assetNoType>client</assetNoType>", DOS_PENDING, ARS_DONE, ASSET_NO_TYPE_UNKNOWN, "", "[1007,1614]"},
      {"client number exists but is empty", "<isAssetExist>exist</isAssetExist><assetNoType>client</assetNoType>",
       DOS_ONLINE, ARS_NO_REG, ASSET_NO_TYPE_UNKNOWN, "", "failed with errInn 1351."},
      {"client number to be described", "<assetNo>C-7</assetNo><isAssetExist>exist</isAssetExist>"
       "<assetNoType>client</assetNoType>", DOS_PENDING, ARS_NO_REG, ASSET_NO_TYPE_CLIENT, "C-7", "[1003,1614]"},
      {"server audit pending", "<assetNo>S-1</assetNo><assetNoType>server</assetNoType>"
       "<assetStatus>waitToAudit</assetStatus>", DOS_REG_PENDING, ARS_NO_REG, ASSET_NO_TYPE_UNKNOWN, "", nullptr},
      {"server number without a number", "<assetNoType>server</assetNoType><isAssetExist>new</isAssetExist>",
       DOS_ONLINE, ARS_NO_REG, ASSET_NO_TYPE_UNKNOWN, "", "failed with errInn 1351."},
      {"server number of another status", "<assetNo>S-4</assetNo><assetNoType>server</assetNoType>"
       "<isAssetExist>invalid</isAssetExist>", DOS_ONLINE, ARS_NO_REG, ASSET_NO_TYPE_UNKNOWN, "S-4",
       "g_eAssetNoType = ASSET_NO_TYPE_UNKNOWN."},
      {"unknown number type", "<isAssetExist>new</isAssetExist>", DOS_ONLINE, ARS_NO_REG, ASSET_NO_TYPE_UNKNOWN, "",
       "failed with errInn 1351."},
      {"server audit passed", "<assetNo>S-2</assetNo><assetNoType>server</assetNoType>"
       "<assetStatus>auditSuccess</assetStatus>", DOS_PENDING, ARS_DONE, ASSET_NO_TYPE_UNKNOWN, "S-2", "[1007,1614]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's SetUp already ran once, but each case needs the same fresh globals, so it is
    // called again per case.
    SetUp();
    PktDataFinalProc(VYK_ONLINE_RSP, Doc(c.content).c_str());
    // Must come before the checks, so that anything the handler started on the packet thread has
    // finished.
    StopAssetPktMngThread();  // joins a description request sent on its own thread
    EXPECT_EQ(g_eVykOnlineStatus.load(), c.online);
    EXPECT_EQ(g_eAssetRegStatus.load(), c.reg);
    EXPECT_EQ(g_eAssetNoType.load(), c.noType);
    EXPECT_EQ(g_szRegAssetNo.Get(), c.regNo);
    // A null log means the case checks no line.
    if (c.log) {
      EXPECT_NE(LogText().find(c.log), std::string::npos) << c.log;
    }
  }
  // The audited number was stored enciphered.
  EXPECT_EQ(g_szAssetNo.Get(), "S-2");
  // The last case (S-2, audit passed) left its number, and the settings hold AssetNo= followed by
  // the enciphered form held in g_szCryptAssetNo rather than the plain number.
  EXPECT_NE(Settings().find("AssetNo=" + g_szCryptAssetNo.Get()), std::string::npos);
}

TEST_F(Dispatch, TooLongAssetNumberIsRefusedNotCut) {
  // 40 sevens: too long to store, and the test expects the number refused whole rather than
  // truncated, leaving no number and no ARS_DONE.
  const std::string longNo(40, '7');
  PktDataFinalProc(VYK_ONLINE_RSP, Doc("<assetNo>" + longNo + "</assetNo><assetNoType>server</assetNoType>"
                                       "<assetStatus>auditSuccess</assetStatus>").c_str());
  EXPECT_TRUE(g_szAssetNo.Empty());
  EXPECT_NE(g_eAssetRegStatus.load(), ARS_DONE);
}

// Every length the reply may carry is saved enciphered and read back at the
// next start, whoever numbers the machine; a number that could not be saved
// never counts as registered.
TEST_F(Dispatch, AssetNumbersOfEveryLengthSurviveARestart) {
  // Lengths 1, 16, 17 and 32, each through the server path (an online reply with auditSuccess) and
  // the client path (a final reply after a registration number is set), give eight runs.
  for (size_t len : {1u, 16u, 17u, 32u}) {
    for (bool server : {true, false}) {
      // A run of S or C of the given length; for example, length 17 on the client path gives 17
      // C's.
      const std::string number(len, server ? 'S' : 'C');
      SCOPED_TRACE(number);
      SetUp();
      if (server) {
        PktDataFinalProc(VYK_ONLINE_RSP, Doc("<assetNo>" + number + "</assetNo><assetNoType>server</assetNoType>"
                                             "<assetStatus>auditSuccess</assetStatus>").c_str());
      } else {
        // The final reply registers whatever is in g_szRegAssetNo; without it the handler logs "no
        // asst-id" and does nothing.
        g_szRegAssetNo.Set(number);
        PktDataFinalProc(VYK_ASSET_FINAL_RSP, Doc("<waitToAudit>false</waitToAudit>").c_str());
      }
      StopAssetPktMngThread();
      EXPECT_EQ(g_eAssetRegStatus.load(), ARS_DONE);
      // Dropping the in-memory copies and the state then calling InitAssetNo acts as a restart.
      // The check passes only if the saved enciphered number reads back equal.
      g_szAssetNo.Clear();
      g_szCryptAssetNo.Clear();
      g_eAssetRegStatus = ARS_NO_REG;
      InitAssetNo();
      EXPECT_EQ(g_szAssetNo.Get(), number);
      EXPECT_EQ(g_eAssetRegStatus.load(), ARS_DONE);
    }
  }
  // None of the eight saves may log an encryption failure.
  EXPECT_EQ(LogText().find("Encrypt fail"), std::string::npos);

  // The settings file cannot be replaced (its place is a directory).
  SetUp();
  // Replacing the settings file with a non-empty directory makes saving fail, which shows that an
  // unsaved number never counts as registered.
  std::filesystem::remove(m_inst.root + "/etc/Vyk/vykInfo.conf");
  std::filesystem::create_directories(m_inst.root + "/etc/Vyk/vykInfo.conf/x");
  PktDataFinalProc(VYK_ONLINE_RSP, Doc("<assetNo>S-5</assetNo><assetNoType>server</assetNoType>"
                                       "<assetStatus>auditSuccess</assetStatus>").c_str());
  EXPECT_NE(g_eAssetRegStatus.load(), ARS_DONE);
  // After a failed save, the server path sets the status back to DOS_TO_ONLINE.
  EXPECT_EQ(g_eVykOnlineStatus.load(), DOS_TO_ONLINE) << "goes online again to save it then";
  g_szRegAssetNo.Set("C-5");
  PktDataFinalProc(VYK_ASSET_FINAL_RSP, Doc("<waitToAudit>false</waitToAudit>").c_str());
  EXPECT_NE(g_eAssetRegStatus.load(), ARS_DONE);
  // The client path logs its failed save under Proc1006.
  EXPECT_NE(LogText().find("Proc1006: savNo failed."), std::string::npos);
}

// An unRegRemindInterval of 5 in an online reply goes into g_dwOnlineUnReqInterVal and is saved as
// "RegRemindInterval=5", followed by a tab and a newline.
TEST_F(Dispatch, RemindIntervalFromTheOnlineReplyIsSaved) {
  PktDataFinalProc(VYK_ONLINE_RSP, Doc("<isAssetExist>done</isAssetExist><assetNoType>client</assetNoType>"
                                       "<unRegRemindInterval>5</unRegRemindInterval>").c_str());
  EXPECT_EQ(g_dwOnlineUnReqInterVal.load(), 5u);
  EXPECT_NE(Settings().find("RegRemindInterval=5\t\n"), std::string::npos);
}

// Each case sends one exception code on one reply type, starting from DOS_ONLINE with both
// acknowledgements TRYING. For example, the VYK_ASSET_CHANGE_ACK case stays online, clears only
// the change flag, asks for a recollection and marks the change acknowledgement MATCHED.
TEST_F(Dispatch, ServerErrors) {
  struct Case {
    USHORT type;
    const char* code;
    EnumVykOnlineStatus online;
    BOOL infoFine, chgFine, recollect;
    EnumUniverseState infoAck, chgAck;
  };
  const Case cases[] = {
      {VYK_ASSET_CHANGE_ACK, "67596", DOS_ONLINE, 1, 0, 1, UNIVERSE_TRYING, UNIVERSE_MATCHED},
      {VYK_ASSET_INFO_ACK, "67591", DOS_ONLINE, 0, 1, 0, UNIVERSE_MATCHED, UNIVERSE_TRYING},
      {VYK_ASSET_INFO_ACK, "67579", DOS_ONLINE, 1, 1, 0, UNIVERSE_MATCHED, UNIVERSE_TRYING},
      {VYK_POLICY_RSP, "67631", DOS_TO_ONLINE, 1, 1, 0, UNIVERSE_TRYING, UNIVERSE_TRYING},
      {VYK_HEARTBEAT_ACK, "67510", DOS_TO_ONLINE, 1, 1, 0, UNIVERSE_TRYING, UNIVERSE_TRYING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Resets the error state before each case so that no flag carries over from the previous code.
    g_exceptPkt.reset();
    g_exceptPkt.eAssetInfoAck = UNIVERSE_TRYING;
    g_exceptPkt.eAssetChgAck = UNIVERSE_TRYING;
    g_eVykOnlineStatus = DOS_ONLINE;
    PktDataFinalProc(c.type, Exception(c.code).c_str());
    EXPECT_EQ(g_eVykOnlineStatus.load(), c.online);
    EXPECT_EQ(g_exceptPkt.bAssetInfoFine.load(), c.infoFine);
    EXPECT_EQ(g_exceptPkt.bAssetChgFine.load(), c.chgFine);
    EXPECT_EQ(g_exceptPkt.bNeedReCollect.load(), c.recollect);
    EXPECT_EQ(g_exceptPkt.eAssetInfoAck.load(), c.infoAck);
    EXPECT_EQ(g_exceptPkt.eAssetChgAck.load(), c.chgAck);
  }
  // One of the cases above left m_bNoPolicy set; it is cleared before the next check.
  EXPECT_EQ(g_devManager.m_bNoPolicy.load(), TRUE);
  g_devManager.m_bNoPolicy = FALSE;
  // A policy reply with an exception is not applied.
  PktDataFinalProc(VYK_POLICY_RSP, Exception("67501").c_str());
  // bReceivePolicy stays at the default policy's 0, so the exception reply was not applied.
  EXPECT_EQ(g_vykPolicy.Get().devPolicy.bReceivePolicy, 0);
}

// A policy exception clears both numbers, and the empty number is saved too, as "AssetNo="
// followed by a tab and a newline.
TEST_F(Dispatch, ErrorsThatChangeTheOnlineSchedule) {
  g_szAssetNo.Set("N-1");
  g_szRegAssetNo.Set("N-1");
  g_eVykOnlineStatus = DOS_ONLINE;
  PktDataFinalProc(VYK_POLICY_RSP, Exception("67580").c_str());
  EXPECT_TRUE(g_szAssetNo.Empty());
  EXPECT_TRUE(g_szRegAssetNo.Empty());
  EXPECT_NE(Settings().find("AssetNo=\t\n"), std::string::npos);

  PktDataFinalProc(VYK_HEARTBEAT_ACK, Exception("67573").c_str());
  // With the remind interval still 0 from SetUp, this heartbeat error sets the online countdown to
  // 3600.
  EXPECT_EQ(g_dwOnlineReqDownCount.load(), 3600u);
  g_dwOnlineUnReqInterVal = 5;
  PktDataFinalProc(VYK_HEARTBEAT_ACK, Exception("67573").c_str());
  // With the remind interval 5, the same error sets the countdown to 300 instead.
  EXPECT_EQ(g_dwOnlineReqDownCount.load(), 300u);
  EXPECT_EQ(g_eVykOnlineStatus.load(), DOS_TO_ONLINE);
}

TEST_F(Dispatch, PolicyReplyIsAppliedAndStartsTheHeartbeat) {
  // Set to idle first, so that MATCHED afterwards can only come from the policy reply.
  g_statesSecondary.eHeartbeatState = UNIVERSE_IDLE;
  const std::string policy = Doc(
      "<commonPolicy><policyInterval>30</policyInterval><heartbeatInterval>10</heartbeatInterval>"
      "<reHeartbeatCount>2</reHeartbeatCount><reheartbeatInterval>3</reheartbeatInterval></commonPolicy>"
      "<assetInfo><owner>me</owner><loginOSOrder>1</loginOSOrder></assetInfo>");
  PktDataFinalProc(VYK_POLICY_RSP, policy.c_str());
  VykPolicyInfo got = g_vykPolicy.Get();
  EXPECT_EQ(got.vykConmmonPolicy.ulPolicyPeriod, 30u);
  EXPECT_EQ(got.vykConmmonPolicy.ulHbPeriod, 10u);
  EXPECT_EQ(got.devPolicy.bReceivePolicy, 1);
  EXPECT_EQ(g_statesSecondary.eHeartbeatState.load(), UNIVERSE_MATCHED);
  EXPECT_EQ(g_devManager.m_RecPolicy.load(), TRUE);
  EXPECT_EQ(g_ExtrInfo.Get().strOwner, "me");
  // A later reply without the login order clears the earlier one.
  PktDataFinalProc(VYK_POLICY_RSP, Doc("<commonPolicy><policyInterval>31</policyInterval></commonPolicy>").c_str());
  EXPECT_EQ(g_ExtrInfo.Get().strLoginOSOrder, "");
  EXPECT_EQ(g_vykPolicy.Get().vykConmmonPolicy.ulHbPeriod, 0u) << "each reply starts from the defaults";
}

TEST_F(Dispatch, AcknowledgementsAndFinalReplies) {
  g_exceptPkt.eAssetInfoAck = UNIVERSE_TRYING;
  // A null text, as the processing thread passes for a datagram without a body, counts as a
  // successful acknowledgement.
  PktDataFinalProc(VYK_ASSET_INFO_ACK, nullptr);
  EXPECT_EQ(g_exceptPkt.eAssetInfoAck.load(), UNIVERSE_IDLE) << "an empty acknowledgement is success";
  g_exceptPkt.eAssetChgAck = UNIVERSE_TRYING;
  PktDataFinalProc(VYK_ASSET_CHANGE_ACK, Doc("").c_str());
  EXPECT_EQ(g_exceptPkt.eAssetChgAck.load(), UNIVERSE_IDLE);

  // Final reply: "true" waits for the audit, anything else (even "TRUE") registers.
  g_szRegAssetNo.Set("R-9");
  // Only the exact "true" waits for the audit: DOS_REG_PENDING, with no registration and no cycle
  // reset.
  PktDataFinalProc(VYK_ASSET_FINAL_RSP, Doc("<waitToAudit>true</waitToAudit>").c_str());
  EXPECT_EQ(g_eVykOnlineStatus.load(), DOS_REG_PENDING);
  EXPECT_EQ(g_eAssetRegStatus.load(), ARS_NO_REG);
  EXPECT_EQ(s_cycleResets.load(), 0);
  PktDataFinalProc(VYK_ASSET_FINAL_RSP, Doc("<waitToAudit>TRUE</waitToAudit>").c_str());
  EXPECT_EQ(g_eAssetRegStatus.load(), ARS_DONE);
  EXPECT_EQ(s_cycleResets.load(), 1) << "the new number starts the report cycle afresh";
  EXPECT_EQ(g_szAssetNo.Get(), "R-9");
  EXPECT_FALSE(g_szCryptAssetNo.Empty());
  // With no registration number, a final reply leaves ARS_WAIT_FINAL_ACK as it was and logs "no
  // asst-id".
  g_szRegAssetNo.Clear();
  g_eAssetRegStatus = ARS_WAIT_FINAL_ACK;
  PktDataFinalProc(VYK_ASSET_FINAL_RSP, nullptr);
  EXPECT_EQ(g_eAssetRegStatus.load(), ARS_WAIT_FINAL_ACK);
  EXPECT_NE(LogText().find("Proc1006: no asst-id."), std::string::npos);
}

TEST_F(Dispatch, ScanRequestIsPublishedAfterItIsParsed) {
  // The pending flag is set by this handler after parsing, not when the datagram is accepted; a
  // true scanAllAsset asks for everything.
  PktDataFinalProc(VYK_ASSET_SCAN_REQ, Doc("<scanAllAsset>true</scanAllAsset>").c_str());
  EXPECT_TRUE(g_bAssetScanPending.load());
  EXPECT_TRUE(g_bAllAssetScanReply.load());
  // A second one while the first waits changes nothing.
  PktDataFinalProc(VYK_ASSET_SCAN_REQ, Doc("<scanAllAsset>false</scanAllAsset>").c_str());
  EXPECT_TRUE(g_bAllAssetScanReply.load());
  // One without a body asks for the differences.
  g_bAssetScanPending = FALSE;
  // A request without a body sets the all-assets flag false, asking only for the differences.
  PktDataFinalProc(VYK_ASSET_SCAN_REQ, nullptr);
  EXPECT_TRUE(g_bAssetScanPending.load());
  EXPECT_FALSE(g_bAllAssetScanReply.load());
  // One that does not parse is still answered, with the differences.
  g_bAssetScanPending = FALSE;
  g_bAllAssetScanReply = TRUE;
  // Truncated XML still marks a scan pending, with the all-assets flag false.
  PktDataFinalProc(VYK_ASSET_SCAN_REQ, "<msg><content>");
  EXPECT_TRUE(g_bAssetScanPending.load());
  EXPECT_FALSE(g_bAllAssetScanReply.load());
}

TEST_F(Dispatch, OnlyRepliesReachTheHandlers) {
  // TRUE for the server's scan request; FALSE for the agent's own online request and scan
  // response.
  EXPECT_TRUE(IsOppositePkt(VYK_ASSET_SCAN_REQ));
  EXPECT_FALSE(IsOppositePkt(VYK_ONLINE_REQ));
  EXPECT_FALSE(IsOppositePkt(VYK_ASSET_SCAN_RSP));
}
