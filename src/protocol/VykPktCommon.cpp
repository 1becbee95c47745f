// SPDX-License-Identifier: Apache-2.0
// Exchange ids and states. The id slots, the packet counter and the session
// id sit behind one lock: push threads take new ids while the receiving
// thread compares and records them.
#include "VykPktCommon.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "TavroUtility.h"
#include "VykAgentUtil.h"
#include "VykPktCipher.h"
#include "VykaSharedMemMng.h"

// Holds the states that the rows of kExchanges point at: a push sets its state to UNIVERSE_TRYING
// before sending, IsPktStateMatched accepts an answer only while it is still TRYING, and
// IsPktMissonDone reports done at UNIVERSE_MATCHED.
SecondaryStates g_statesSecondary;
ExcptionPkt g_exceptPkt;

namespace {

const char* const kTag = "vykPkt";

// Besides the ids and the session id, this lock also guards s_awaiting and s_handled, so one id
// check and its awaiting flag are always read together.
std::mutex s_idLock;
VykSessionPktIds s_ids;
ULONG s_ulSessionIdHigh = 0;
ULONG s_ulSessionIdLow = 0;

// A pointer to one ULONG member of VykSessionPktIds lets a table row name its slot;
// `s_ids.*e.high` then reads or writes that word of the live slots.
typedef ULONG VykSessionPktIds::*IdWord;

// One request/response exchange of the agent.
struct Exchange {
  USHORT req;
  USHORT rsp;
  IdWord high;
  IdWord low;
  std::atomic<EnumUniverseState>* state;  // null: the state lives in the online/registration words
};

// A row's position is its index into s_awaiting. The first three rows have no state pointer
// because their progress lives in g_eVykOnlineStatus and g_eAssetRegStatus instead.
const Exchange kExchanges[] = {
    {VYK_ONLINE_REQ, VYK_ONLINE_RSP, &VykSessionPktIds::ulOnlineIdHigh, &VykSessionPktIds::ulOnlineIdLow, nullptr},
    {VYK_ASSET_DESC_REQ, VYK_ASSET_DESC_RSP, &VykSessionPktIds::ulAssetDescIdHigh,
     &VykSessionPktIds::ulAssetDescIdLow, nullptr},
    {VYK_ASSET_FINAL_REQ, VYK_ASSET_FINAL_RSP, &VykSessionPktIds::ulAssetFinalIdHigh,
     &VykSessionPktIds::ulAssetFinalIdLow, nullptr},
    {VYK_POLICY_REQ, VYK_POLICY_RSP, &VykSessionPktIds::ulPolicyIdHigh, &VykSessionPktIds::ulPolicyIdLow,
     &g_statesSecondary.eGetPolicyState},
    {VYK_HEARTBEAT_REQ, VYK_HEARTBEAT_ACK, &VykSessionPktIds::ulHeartbeatIdHigh,
     &VykSessionPktIds::ulHeartbeatIdLow, &g_statesSecondary.eHeartbeatState},
    {VYK_ASSET_INFO_UP, VYK_ASSET_INFO_ACK, &VykSessionPktIds::ulAssetInfoIdHigh,
     &VykSessionPktIds::ulAssetInfoIdLow, &g_statesSecondary.eTotalAssetReportState},
    {VYK_ASSET_CHANGE_UP, VYK_ASSET_CHANGE_ACK, &VykSessionPktIds::ulAssetChgIdHigh,
     &VykSessionPktIds::ulAssetChgIdLow, &g_statesSecondary.eChgAssetReportState},
    {VYK_SFT_DEPLOY_RSLT_UP, VYK_SFT_DEPLOY_RSLT_ACK, &VykSessionPktIds::ulSftDeployRsltIdHigh,
     &VykSessionPktIds::ulSftDeployRsltIdLow, &g_statesSecondary.eSftDeployRsltReportState},
    {VYK_USB_MON_UP, VYK_USB_MON_ACK, &VykSessionPktIds::ulUsbMonIdHigh, &VykSessionPktIds::ulUsbMonIdLow,
     &g_statesSecondary.eUsbMonReportState},
    {VYK_DEV_MON_UP, VYK_DEV_MON_ACK, &VykSessionPktIds::ulDevMonIdHigh, &VykSessionPktIds::ulDevMonIdLow,
     &g_statesSecondary.eDevMonReportState},
    {VYK_FILE_SEARCH_UP, VYK_FILE_SEARCH_ACK, &VykSessionPktIds::ulFileSearchIdHigh,
     &VykSessionPktIds::ulFileSearchIdLow, &g_statesSecondary.eFileSearchState},
};

// Server-initiated exchanges: the request's id is kept for the answer.
struct ServerExchange {
  USHORT req;
  USHORT rsp;
  IdWord high;
  IdWord low;
};

// A row's position is its index into s_handled. The answer of each exchange reuses the id of the
// request it answers (see CalcPktId) rather than taking a new one.
const ServerExchange kServerExchanges[] = {
    {VYK_ASSET_SCAN_REQ, VYK_ASSET_SCAN_RSP, &VykSessionPktIds::ulAssetScanIdHigh,
     &VykSessionPktIds::ulAssetScanIdLow},
    {VYK_SFT_DEPLOY_TASKS_DOWN, VYK_SFT_DEPLOY_TASKS_RSP, &VykSessionPktIds::ulSftDeployTasksIdHigh,
     &VykSessionPktIds::ulSftDeployTasksIdLow},
    {VYK_FILE_SEARCH_REQ, VYK_FILE_SEARCH_RSP, &VykSessionPktIds::ulFilesearchRIdHigh,
     &VykSessionPktIds::ulFilesearchRIdLow},
};

// These counts size the parallel arrays s_awaiting and s_handled, so adding a table row grows them
// with it.
const size_t kExchangeCount = sizeof(kExchanges) / sizeof(kExchanges[0]);
const size_t kServerExchangeCount = sizeof(kServerExchanges) / sizeof(kServerExchanges[0]);

// An exchange's id awaits its answer from the send of a new id until one
// answer is accepted: a copy of that answer, or a state set back to pending
// without a new request, then matches nothing.
bool s_awaiting[kExchangeCount] = {};

// Ids of server requests already handled in this session, newest last.
const size_t kHandledKept = 64;
// Each deque keeps at most kHandledKept ids and drops the oldest first, so a request whose id was
// pushed out by 64 newer ones of its type is no longer seen as repeated.
std::deque<std::pair<uint32_t, uint32_t>> s_handled[kServerExchangeCount];

// Valid only for pointers into kExchanges, such as those ByRequest and ByResponse return.
size_t IndexOf(const Exchange* e) { return static_cast<size_t>(e - kExchanges); }

// The caller must already hold s_idLock; SetSessionId and ResetSessionPktIds call this under it.
void ForgetHandledLocked() {
  for (auto& ids : s_handled) ids.clear();
}

// Returns null for any type that is not a client-initiated request in kExchanges.
const Exchange* ByRequest(USHORT type) {
  for (const Exchange& e : kExchanges)
    if (e.req == type) return &e;
  return nullptr;
}

const Exchange* ByResponse(USHORT type) {
  for (const Exchange& e : kExchanges)
    if (e.rsp == type) return &e;
  return nullptr;
}

// The wire carries the low 32 bits of each word: compare those, so matching
// keeps working once the counter passes 2^32.
bool SameOnWire(ULONG stored, ULONG received) {
  return static_cast<uint32_t>(stored) == static_cast<uint32_t>(received);
}

}  // namespace

void SecondaryStates::reset() {
  eHeartbeatState = UNIVERSE_IDLE;
  eGetPolicyState = UNIVERSE_IDLE;
  eTotalAssetReportState = UNIVERSE_IDLE;
  eChgAssetReportState = UNIVERSE_IDLE;
  eSftDeployRsltReportState = UNIVERSE_IDLE;
  eUsbMonReportState = UNIVERSE_IDLE;
  eDevMonReportState = UNIVERSE_IDLE;
  eFileSearchState = UNIVERSE_IDLE;
}

void ExcptionPkt::reset() {
  eAssetInfoAck = UNIVERSE_IDLE;
  eAssetChgAck = UNIVERSE_IDLE;
  eUsbMonAck = UNIVERSE_IDLE;
  eDeviceMonAck = UNIVERSE_IDLE;
  eFileSearchAck = UNIVERSE_IDLE;
  bAssetInfoFine = 1;
  bAssetChgFine = 1;
  bFileSearchNeedFine = 1;
  bNeedReCollect = 0;
  bUsbMonFine = 1;
}

// A USB push resets only the USB flags. Any other type resets everything through reset() while
// saving the two USB flags first and restoring them afterwards, so USB state survives.
void ExcptionPkt::resetFor(USHORT type) {
  if (type == VYK_USB_MON_UP) {
    eUsbMonAck = UNIVERSE_IDLE;
    bUsbMonFine = 1;
    return;
  }
  const EnumUniverseState usbAck = eUsbMonAck.load();
  const BOOL usbFine = bUsbMonFine.load();
  reset();
  eUsbMonAck = usbAck;
  bUsbMonFine = usbFine;
}

// An answer to a server request takes the stored request id and leaves the counter alone. Every
// other type advances the counter pair with utl_AddLonglongByOne and uses the new value. A client
// request listed in kExchanges also records that id in its slot and marks it awaiting, so only
// this latest id can match the reply.
void CalcPktId(USHORT type, ULONG& high, ULONG& low) {
  std::lock_guard<std::mutex> guard(s_idLock);
  for (const ServerExchange& e : kServerExchanges) {
    if (e.rsp == type) {
      high = s_ids.*e.high;
      low = s_ids.*e.low;
      return;
    }
  }
  utl_AddLonglongByOne(s_ids.ulPktIdHigh, s_ids.ulPktIdLow);
  high = s_ids.ulPktIdHigh;
  low = s_ids.ulPktIdLow;
  if (const Exchange* e = ByRequest(type)) {
    s_ids.*e->high = high;
    s_ids.*e->low = low;
    s_awaiting[IndexOf(e)] = true;
  }
}

// Server request types only; other types are ignored. The id is appended to the history even when
// already present, as two 32-bit words because the wire carries 32 bits per word.
void SetPktIdInSessionAfterRcv(USHORT type, ULONG high, ULONG low) {
  std::lock_guard<std::mutex> guard(s_idLock);
  for (size_t i = 0; i < kServerExchangeCount; ++i) {
    const ServerExchange& e = kServerExchanges[i];
    if (e.req == type) {
      s_ids.*e.high = high;
      s_ids.*e.low = low;
      auto& handled = s_handled[i];
      handled.emplace_back(static_cast<uint32_t>(high), static_cast<uint32_t>(low));
      if (handled.size() > kHandledKept) handled.pop_front();
      return;
    }
  }
}

// Unlike SetPktIdInSessionAfterRcv, this adds nothing to the history, so the answer's id can
// change without making it count as another handled request.
void SetAnswerIdOfServerReq(USHORT type, ULONG high, ULONG low) {
  std::lock_guard<std::mutex> guard(s_idLock);
  for (size_t i = 0; i < kServerExchangeCount; ++i) {
    const ServerExchange& e = kServerExchanges[i];
    if (e.req == type) {
      s_ids.*e.high = high;
      s_ids.*e.low = low;
      return;
    }
  }
}

// Only the low 32 bits of each word are compared, as they are stored. Types outside
// kServerExchanges always return FALSE.
BOOL IsServerPktRepeated(USHORT type, ULONG high, ULONG low) {
  std::lock_guard<std::mutex> guard(s_idLock);
  for (size_t i = 0; i < kServerExchangeCount; ++i) {
    if (kServerExchanges[i].req != type) continue;
    const auto id = std::make_pair(static_cast<uint32_t>(high), static_cast<uint32_t>(low));
    const auto& handled = s_handled[i];
    return std::find(handled.begin(), handled.end(), id) != handled.end() ? TRUE : FALSE;
  }
  return FALSE;
}

// The table is constant, so the lookup needs no lock. Once cleared, IsPktStateMatched rejects this
// exchange until CalcPktId issues a new id.
void MarkPktAnswered(USHORT type) {
  const Exchange* e = ByResponse(type);
  if (e == nullptr) return;
  std::lock_guard<std::mutex> guard(s_idLock);
  s_awaiting[IndexOf(e)] = false;
}

// Rows without a state pointer and types not in kExchanges change nothing here.
void SetProperStateBeforePktSend(USHORT type) {
  if (type == VYK_ONLINE_REQ) {
    g_eVykOnlineStatus = DOS_TO_ONLINE;
  } else if (type == VYK_ASSET_DESC_REQ) {
    g_eAssetRegStatus = ARS_WAIT_ACK_ID;
  } else if (type == VYK_ASSET_FINAL_REQ) {
    g_eAssetRegStatus = ARS_WAIT_FINAL_ACK;
  } else if (const Exchange* e = ByRequest(type)) {
    if (e->state) *e->state = UNIVERSE_TRYING;
  }
  tavro::log(kTag, 4, "[SetProperStateBeforePktSend]g_eVykOnlineStatus=%d", static_cast<int>(g_eVykOnlineStatus));
}

// Example: a heartbeat sent with id (0,7) leaves its state TRYING, its slot at (0,7) and its
// awaiting flag set; an ACK carrying (0,7) matches, but after MarkPktAnswered the same ACK fails.
// Any type that is not a response in kExchanges returns TRUE.
BOOL IsPktStateMatched(USHORT type, ULONG high, ULONG low) {
  const Exchange* e = ByResponse(type);
  if (e == nullptr) return TRUE;  // server requests
  bool pending;
  if (type == VYK_ONLINE_RSP) {
    pending = g_eVykOnlineStatus == DOS_TO_ONLINE;
  } else if (type == VYK_ASSET_DESC_RSP) {
    pending = g_eAssetRegStatus == ARS_WAIT_ACK_ID;
  } else if (type == VYK_ASSET_FINAL_RSP) {
    pending = g_eAssetRegStatus == ARS_WAIT_FINAL_ACK;
  } else {
    // The three rows whose state pointer is null are handled above, so this one is non-null.
    pending = e->state->load() == UNIVERSE_TRYING;
  }
  bool same = false;
  if (pending) {
    std::lock_guard<std::mutex> guard(s_idLock);
    same = s_awaiting[IndexOf(e)] && SameOnWire(s_ids.*e->high, high) && SameOnWire(s_ids.*e->low, low);
  }
  if (!same) tavro::log(kTag, 2, "pktMatch fail at: [%x].", type);
  return same ? TRUE : FALSE;
}

// Keyed by response type; rows without a state and unknown types are ignored.
void ChangeSecondaryState(USHORT type, EnumUniverseState state) {
  const Exchange* e = ByResponse(type);
  if (e && e->state) *e->state = state;
}

// Keyed by request type. A description request counts as done once registration has moved past
// ARS_WAIT_ACK_ID or dropped to ARS_NO_REG. The online request and unlisted types return TRUE.
BOOL IsPktMissonDone(USHORT type) {
  if (type == VYK_ASSET_DESC_REQ) {
    EnumAssetRegStatus s = g_eAssetRegStatus;
    return s == ARS_WAIT_INPUT_ID || s == ARS_WAIT_CONFIRM_INFO || s == ARS_WAIT_FINAL_ACK || s == ARS_NO_REG;
  }
  if (type == VYK_ASSET_FINAL_REQ) {
    EnumAssetRegStatus s = g_eAssetRegStatus;
    return s == ARS_DONE || s == ARS_NO_REG;
  }
  const Exchange* e = ByRequest(type);
  if (e && e->state) return e->state->load() == UNIVERSE_MATCHED;
  return TRUE;
}

BOOL IsNonResendPkt(USHORT type) {
  return type == VYK_ONLINE_REQ || type == VYK_ASSET_SCAN_RSP || type == VYK_SFT_DEPLOY_TASKS_RSP ||
         type == VYK_FILE_SEARCH_RSP;
}

BOOL IsPktNeedExcept(USHORT type) {
  return type == VYK_ASSET_INFO_UP || type == VYK_ASSET_CHANGE_UP || type == VYK_USB_MON_UP ||
         type == VYK_DEV_MON_UP || type == VYK_FILE_SEARCH_UP;
}

// A failed change report with an error other than ER_SEND only sets its state back to idle.
// Otherwise ER_SEND sets the online status to DOS_PENDING and any other error sets it to
// DOS_TO_ONLINE before the type's own state is reset. The UI is refreshed on both paths.
void ResetStateAfterPktMissionFail(USHORT type, UINT err) {
  // Nothing was sent: a packet that could not be built leaves the session as it is.
  if (err == ER_NOMEM || err == ER_PKT_TOO_LARGE) return;
  if (err != ER_SEND && type == VYK_ASSET_CHANGE_UP) {
    g_statesSecondary.eChgAssetReportState = UNIVERSE_IDLE;
  } else {
    g_eVykOnlineStatus = err == ER_SEND ? DOS_PENDING : DOS_TO_ONLINE;
    if (type == VYK_ASSET_DESC_REQ || type == VYK_ASSET_FINAL_REQ) {
      g_eAssetRegStatus = ARS_NO_REG;
    } else if (const Exchange* e = ByRequest(type)) {
      if (e->state) *e->state = UNIVERSE_IDLE;
    }
  }
  WriteStatusInfoToUi();
}

void GetSessionId(ULONG& high, ULONG& low) {
  std::lock_guard<std::mutex> guard(s_idLock);
  high = s_ulSessionIdHigh;
  low = s_ulSessionIdLow;
}

// Only a different session id clears the handled history; setting the same id again keeps it.
void SetSessionId(ULONG high, ULONG low) {
  std::lock_guard<std::mutex> guard(s_idLock);
  if (high != s_ulSessionIdHigh || low != s_ulSessionIdLow) ForgetHandledLocked();
  s_ulSessionIdHigh = high;
  s_ulSessionIdLow = low;
}

VykSessionPktIds GetSessionPktIds() {
  std::lock_guard<std::mutex> guard(s_idLock);
  return s_ids;
}

// The awaiting flags are cleared as well, so no reply sent before the reset can match.
void ResetSessionPktIds() {
  std::lock_guard<std::mutex> guard(s_idLock);
  s_ids = VykSessionPktIds();
  s_ulSessionIdHigh = 0;
  s_ulSessionIdLow = 0;
  std::fill(std::begin(s_awaiting), std::end(s_awaiting), false);
  ForgetHandledLocked();
}

// Leaves the awaiting flags and the handled history as they are.
void SetSessionPktIds(const VykSessionPktIds& ids) {
  std::lock_guard<std::mutex> guard(s_idLock);
  s_ids = ids;
}
