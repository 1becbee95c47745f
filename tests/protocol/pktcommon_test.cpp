// SPDX-License-Identifier: Apache-2.0
// Exchange ids and states: the tables of each operation.
#include "ProtoTestUtil.h"

namespace {

// StateOf returns the address of one field of g_statesSecondary for each of the eight types in
// kSecondary, and nullptr for any other type. The loops below dereference it without a check, so
// they must pass only kSecondary members.
std::atomic<EnumUniverseState>* StateOf(USHORT type) {
  switch (type) {
    case VYK_POLICY_REQ: return &g_statesSecondary.eGetPolicyState;
    case VYK_HEARTBEAT_REQ: return &g_statesSecondary.eHeartbeatState;
    case VYK_ASSET_INFO_UP: return &g_statesSecondary.eTotalAssetReportState;
    case VYK_ASSET_CHANGE_UP: return &g_statesSecondary.eChgAssetReportState;
    case VYK_SFT_DEPLOY_RSLT_UP: return &g_statesSecondary.eSftDeployRsltReportState;
    case VYK_USB_MON_UP: return &g_statesSecondary.eUsbMonReportState;
    case VYK_DEV_MON_UP: return &g_statesSecondary.eDevMonReportState;
    case VYK_FILE_SEARCH_UP: return &g_statesSecondary.eFileSearchState;
  }
  return nullptr;
}

// This is the same eight types that StateOf handles. Iterating it reaches every secondary state
// and nothing else.
const USHORT kSecondary[] = {VYK_POLICY_REQ,         VYK_HEARTBEAT_REQ, VYK_ASSET_INFO_UP, VYK_ASSET_CHANGE_UP,
                             VYK_SFT_DEPLOY_RSLT_UP, VYK_USB_MON_UP,    VYK_DEV_MON_UP,    VYK_FILE_SEARCH_UP};

}  // namespace

class PktCommon : public PktTest {};

TEST_F(PktCommon, EachRequestWithASecondaryStateRunsItsExchange) {
  for (USHORT req : kSecondary) {
    // The answer type is taken as the request type plus one. Every request in kSecondary is
    // expected to have its response at the next number.
    const USHORT rsp = static_cast<USHORT>(req + 1);
    std::atomic<EnumUniverseState>* state = StateOf(req);
    ULONG h = 0, l = 0;
    // CalcPktId writes the id into h (high word) and l (low word). Nothing is pending yet, so an
    // answer carrying this id is refused on the next line.
    CalcPktId(req, h, l);
    EXPECT_FALSE(IsPktStateMatched(rsp, h, l)) << std::hex << rsp << " before the send";
    // Moving this type's secondary state to UNIVERSE_TRYING is what makes IsPktStateMatched accept
    // the matching answer below.
    SetProperStateBeforePktSend(req);
    EXPECT_EQ(state->load(), UNIVERSE_TRYING) << std::hex << req;
    EXPECT_FALSE(IsPktMissonDone(req));
    // Both words must equal the sent id. Changing either one by one is refused, here and on the
    // next line.
    EXPECT_FALSE(IsPktStateMatched(rsp, h, l + 1)) << std::hex << rsp << " another id";
    EXPECT_FALSE(IsPktStateMatched(rsp, h + 1, l)) << std::hex << rsp << " another high word";
    EXPECT_TRUE(IsPktStateMatched(rsp, h, l)) << std::hex << rsp;
    // Recording the match makes the mission done. Because the state has left UNIVERSE_TRYING, a
    // second answer with the same id is then refused.
    ChangeSecondaryState(rsp, UNIVERSE_MATCHED);
    EXPECT_TRUE(IsPktMissonDone(req));
    EXPECT_FALSE(IsPktStateMatched(rsp, h, l)) << std::hex << rsp << " repeated answer";
    ChangeSecondaryState(req, UNIVERSE_IDLE);  // a request type is not a response: ignored
    EXPECT_EQ(state->load(), UNIVERSE_MATCHED);
  }
  // At least one refused answer must have been logged. The text is searched for as a substring
  // anywhere in the log.
  EXPECT_NE(LogText().find("pktMatch fail at: [1014]."), std::string::npos);
}

// These three exchanges keep no secondary state. SetProperStateBeforePktSend records them in
// g_eVykOnlineStatus and g_eAssetRegStatus, and matching reads those words.
TEST_F(PktCommon, OnlineDescriptionAndFinalUseTheirStateWords) {
  struct {
    USHORT req, rsp;
    EnumVykOnlineStatus online;
    EnumAssetRegStatus reg;
  } cases[] = {
      {VYK_ONLINE_REQ, VYK_ONLINE_RSP, DOS_TO_ONLINE, ARS_DONE},
      {VYK_ASSET_DESC_REQ, VYK_ASSET_DESC_RSP, DOS_ONLINE, ARS_WAIT_ACK_ID},
      {VYK_ASSET_FINAL_REQ, VYK_ASSET_FINAL_RSP, DOS_ONLINE, ARS_WAIT_FINAL_ACK},
  };
  for (auto c : cases) {
    // Every case starts from DOS_ONLINE and ARS_DONE. In that state none of the three responses is
    // pending, so the first check refuses it.
    g_eVykOnlineStatus = DOS_ONLINE;
    g_eAssetRegStatus = ARS_DONE;
    ULONG h = 0, l = 0;
    CalcPktId(c.req, h, l);
    EXPECT_FALSE(IsPktStateMatched(c.rsp, h, l)) << std::hex << c.rsp << " not pending";
    // For example, the online request moves the online word to DOS_TO_ONLINE and leaves ARS_DONE.
    // The description request keeps DOS_ONLINE and sets ARS_WAIT_ACK_ID.
    SetProperStateBeforePktSend(c.req);
    EXPECT_EQ(g_eVykOnlineStatus.load(), c.online);
    EXPECT_EQ(g_eAssetRegStatus.load(), c.reg);
    EXPECT_TRUE(IsPktStateMatched(c.rsp, h, l)) << std::hex << c.rsp;
    EXPECT_FALSE(IsPktStateMatched(c.rsp, h, l - 1)) << std::hex << c.rsp;
  }
  // Server requests always match.
  EXPECT_TRUE(IsPktStateMatched(VYK_ASSET_SCAN_REQ, 9, 9));
  // Requests that come from the server are accepted with any id pair, such as (9, 9) here and (0,
  // 0) on this line.
  EXPECT_TRUE(IsPktStateMatched(VYK_FILE_SEARCH_REQ, 0, 0));
}

// For the description and final requests, IsPktMissonDone depends only on g_eAssetRegStatus.
// Description is unfinished while waiting for its ack id and also in ARS_DONE, and finished in the
// other listed states. Final is finished only in ARS_DONE or ARS_NO_REG among those listed. The
// online request and the scan answer count as done.
TEST_F(PktCommon, MissionDoneTable) {
  struct {
    USHORT type;
    EnumAssetRegStatus reg;
    BOOL done;
  } cases[] = {
      {VYK_ASSET_DESC_REQ, ARS_WAIT_ACK_ID, FALSE},     {VYK_ASSET_DESC_REQ, ARS_WAIT_INPUT_ID, TRUE},
      {VYK_ASSET_DESC_REQ, ARS_WAIT_CONFIRM_INFO, TRUE}, {VYK_ASSET_DESC_REQ, ARS_WAIT_FINAL_ACK, TRUE},
      {VYK_ASSET_DESC_REQ, ARS_NO_REG, TRUE},            {VYK_ASSET_DESC_REQ, ARS_DONE, FALSE},
      {VYK_ASSET_FINAL_REQ, ARS_WAIT_FINAL_ACK, FALSE},  {VYK_ASSET_FINAL_REQ, ARS_DONE, TRUE},
      {VYK_ASSET_FINAL_REQ, ARS_NO_REG, TRUE},           {VYK_ASSET_FINAL_REQ, ARS_WAIT_INPUT_INFO, FALSE},
      {VYK_ONLINE_REQ, ARS_NO_REG, TRUE},                {VYK_ASSET_SCAN_RSP, ARS_NO_REG, TRUE},
  };
  for (auto c : cases) {
    g_eAssetRegStatus = c.reg;
    // std::dec switches back after the hex type, so the registration status prints as a decimal
    // number.
    EXPECT_EQ(IsPktMissonDone(c.type), c.done) << std::hex << c.type << " reg " << std::dec << c.reg;
  }
}

// Every type from 0x1000 up to 0x130F is checked. Each predicate must be TRUE for exactly its
// listed types and FALSE for all others.
TEST_F(PktCommon, TypeClasses) {
  const USHORT nonResend[] = {VYK_ONLINE_REQ, VYK_ASSET_SCAN_RSP, VYK_SFT_DEPLOY_TASKS_RSP, VYK_FILE_SEARCH_RSP};
  const USHORT needExcept[] = {VYK_ASSET_INFO_UP, VYK_ASSET_CHANGE_UP, VYK_USB_MON_UP, VYK_DEV_MON_UP,
                               VYK_FILE_SEARCH_UP};
  for (USHORT t = 0x1000; t < 0x1310; ++t) {
    bool nr = std::find(std::begin(nonResend), std::end(nonResend), t) != std::end(nonResend);
    bool ne = std::find(std::begin(needExcept), std::end(needExcept), t) != std::end(needExcept);
    EXPECT_EQ(IsNonResendPkt(t), nr ? TRUE : FALSE) << std::hex << t;
    EXPECT_EQ(IsPktNeedExcept(t), ne ? TRUE : FALSE) << std::hex << t;
  }
}

// Own requests draw from one counter, and the first call yields 1. A server request type still
// advances the counter (to 3) but fills no session slot, so ulAssetScanIdLow stays 0.
TEST_F(PktCommon, IdsOfRequestsAndOfAnswersToServerRequests) {
  ULONG h = 0, l = 0;
  CalcPktId(VYK_POLICY_REQ, h, l);
  EXPECT_EQ(l, 1u);
  CalcPktId(VYK_HEARTBEAT_REQ, h, l);
  EXPECT_EQ(l, 2u);
  CalcPktId(VYK_ASSET_SCAN_REQ, h, l);  // not ours to send, still a fresh id and no slot
  EXPECT_EQ(l, 3u);
  VykSessionPktIds ids = GetSessionPktIds();
  EXPECT_EQ(ids.ulPolicyIdLow, 1u);
  EXPECT_EQ(ids.ulHeartbeatIdLow, 2u);
  EXPECT_EQ(ids.ulAssetScanIdLow, 0u);

  struct {
    USHORT req, rsp;
    // The member pointer picks which field of the GetSessionPktIds snapshot each row checks.
    ULONG VykSessionPktIds::*slot;
  } server[] = {
      {VYK_ASSET_SCAN_REQ, VYK_ASSET_SCAN_RSP, &VykSessionPktIds::ulAssetScanIdLow},
      {VYK_SFT_DEPLOY_TASKS_DOWN, VYK_SFT_DEPLOY_TASKS_RSP, &VykSessionPktIds::ulSftDeployTasksIdLow},
      {VYK_FILE_SEARCH_REQ, VYK_FILE_SEARCH_RSP, &VykSessionPktIds::ulFilesearchRIdLow},
  };
  // n is pre-incremented, so the three server requests store low ids 101, 102 and 103.
  ULONG n = 100;
  for (auto s : server) {
    // The received id is kept in that request's slot. CalcPktId on the response type then returns
    // the stored pair (4, n) instead of drawing from the counter.
    SetPktIdInSessionAfterRcv(s.req, 4, ++n);
    EXPECT_EQ(GetSessionPktIds().*s.slot, n);
    CalcPktId(s.rsp, h, l);
    EXPECT_EQ(h, 4u);
    EXPECT_EQ(l, n);
  }
  SetPktIdInSessionAfterRcv(VYK_POLICY_RSP, 4, 999);  // not a server request: ignored
  EXPECT_EQ(GetSessionPktIds().ulPolicyIdLow, 1u);
  EXPECT_EQ(GetSessionPktIds().ulPktIdLow, 3u) << "answers did not advance the counter";
}

// The expected 0x100000000 only fits because ULONG is 64 bits wide here.
TEST_F(PktCommon, MatchingKeepsWorkingPastTwoToThe32Packets) {
  VykSessionPktIds ids;
  ids.ulPktIdLow = 0xFFFFFFFFul;
  SetSessionPktIds(ids);
  ULONG h = 0, l = 0;
  CalcPktId(VYK_HEARTBEAT_REQ, h, l);
  EXPECT_EQ(l, 0x100000000ul);
  SetProperStateBeforePktSend(VYK_HEARTBEAT_REQ);
  // The id 0x100000000 has low 32 bits 0 and a high word of 0, so an answer carrying (0, 0)
  // matches.
  EXPECT_TRUE(IsPktStateMatched(VYK_HEARTBEAT_ACK, 0, 0)) << "the wire carries the low 32 bits";

  // With the low word all ones and the high word 0, the next id wraps the low word to 0 and
  // carries 1 into the high word.
  ids.ulPktIdHigh = 0;
  ids.ulPktIdLow = ~0ul;
  SetSessionPktIds(ids);
  CalcPktId(VYK_POLICY_REQ, h, l);
  EXPECT_EQ(h, 1u) << "128-bit carry";
  EXPECT_EQ(l, 0u);
}

// ResetStateAfterPktMissionFail is applied to one failed type and error at a time. ER_NOMEM and
// ER_PKT_TOO_LARGE change nothing. ER_SEND sets DOS_PENDING. An unanswered policy, heartbeat,
// description or online request sets DOS_TO_ONLINE. A failed description or final request sets
// ARS_NO_REG.
TEST_F(PktCommon, ResetAfterAFailedExchange) {
  struct Case {
    const char* name;
    USHORT type;
    UINT err;
    EnumVykOnlineStatus online;
    EnumAssetRegStatus reg;
    EnumUniverseState state;  // of the type's exchange
  };
  const Case cases[] = {
      {"no memory", VYK_POLICY_REQ, ER_NOMEM, DOS_ONLINE, ARS_DONE, UNIVERSE_TRYING},
      {"too large", VYK_ASSET_INFO_UP, ER_PKT_TOO_LARGE, DOS_ONLINE, ARS_DONE, UNIVERSE_TRYING},
      {"send failed", VYK_POLICY_REQ, ER_SEND, DOS_PENDING, ARS_DONE, UNIVERSE_IDLE},
      {"send failed, change report", VYK_ASSET_CHANGE_UP, ER_SEND, DOS_PENDING, ARS_DONE, UNIVERSE_IDLE},
      {"unanswered policy", VYK_POLICY_REQ, ER_MAX_RESEND, DOS_TO_ONLINE, ARS_DONE, UNIVERSE_IDLE},
      {"unanswered heartbeat", VYK_HEARTBEAT_REQ, ER_SEND_BLOCK, DOS_TO_ONLINE, ARS_DONE, UNIVERSE_IDLE},
      {"unanswered change report", VYK_ASSET_CHANGE_UP, ER_MAX_RESEND, DOS_ONLINE, ARS_DONE, UNIVERSE_IDLE},
      {"unanswered description", VYK_ASSET_DESC_REQ, ER_MAX_RESEND, DOS_TO_ONLINE, ARS_NO_REG, UNIVERSE_TRYING},
      {"final, send failed", VYK_ASSET_FINAL_REQ, ER_SEND, DOS_PENDING, ARS_NO_REG, UNIVERSE_TRYING},
      {"online request", VYK_ONLINE_REQ, ER_MAX_RESEND, DOS_TO_ONLINE, ARS_DONE, UNIVERSE_TRYING},
  };
  for (const Case& c : cases) {
    g_eVykOnlineStatus = DOS_ONLINE;
    g_eAssetRegStatus = ARS_DONE;
    // All eight states are set to UNIVERSE_TRYING first, so any state the reset touches besides
    // the failed type's own shows up in the inner loop.
    for (USHORT t : kSecondary) *StateOf(t) = UNIVERSE_TRYING;
    ResetStateAfterPktMissionFail(c.type, c.err);
    EXPECT_EQ(g_eVykOnlineStatus.load(), c.online) << c.name;
    EXPECT_EQ(g_eAssetRegStatus.load(), c.reg) << c.name;
    for (USHORT t : kSecondary) {
      // Description, final and online are not in kSecondary, so their state column is never read.
      // For those cases, all eight states must stay UNIVERSE_TRYING.
      EnumUniverseState want = t == c.type ? c.state : UNIVERSE_TRYING;
      EXPECT_EQ(StateOf(t)->load(), want) << c.name << " state of " << std::hex << t;
    }
  }
}

// g_exceptPkt.reset() sets eAssetChgAck to UNIVERSE_IDLE, the three "fine" flags to 1 and
// bNeedReCollect to 0. Only some of these fields are moved away from their reset values
// beforehand.
TEST_F(PktCommon, ResetsOfTheRecords) {
  g_exceptPkt.eAssetChgAck = UNIVERSE_MATCHED;
  g_exceptPkt.bAssetInfoFine = FALSE;
  g_exceptPkt.bNeedReCollect = TRUE;
  g_exceptPkt.reset();
  EXPECT_EQ(g_exceptPkt.eAssetChgAck.load(), UNIVERSE_IDLE);
  EXPECT_EQ(g_exceptPkt.bAssetInfoFine.load(), 1);
  EXPECT_EQ(g_exceptPkt.bAssetChgFine.load(), 1);
  EXPECT_EQ(g_exceptPkt.bFileSearchNeedFine.load(), 1);
  EXPECT_EQ(g_exceptPkt.bNeedReCollect.load(), 0);
  // g_statesSecondary.reset() must return all eight states to UNIVERSE_IDLE, whatever they held
  // before.
  for (USHORT t : kSecondary) *StateOf(t) = UNIVERSE_MATCHED;
  g_statesSecondary.reset();
  for (USHORT t : kSecondary) EXPECT_EQ(StateOf(t)->load(), UNIVERSE_IDLE);
}
