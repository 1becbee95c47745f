// SPDX-License-Identifier: Apache-2.0
// Packet types, exchange states, packet and session ids, and the
// acknowledgement flags of the reports.
//
// The ids and the session id are written by the push threads and by the
// receiving thread: every read and write goes through the functions below,
// which hold one lock, so no thread sees half of a pair.
#pragma once

#include <atomic>
#include <cstdint>

#include "VykAgentCommon.h"
#include "VykTypes.h"

enum EnumVykPktType : USHORT {
  VYK_ONLINE_REQ = 0x1001,
  VYK_ONLINE_RSP = 0x1002,
  VYK_ASSET_DESC_REQ = 0x1003,
  VYK_ASSET_DESC_RSP = 0x1004,
  VYK_ASSET_FINAL_REQ = 0x1005,
  VYK_ASSET_FINAL_RSP = 0x1006,
  VYK_POLICY_REQ = 0x1007,
  VYK_POLICY_RSP = 0x1008,
  VYK_HEARTBEAT_REQ = 0x1013,
  VYK_HEARTBEAT_ACK = 0x1014,
  VYK_ASSET_INFO_UP = 0x1101,
  VYK_ASSET_INFO_ACK = 0x1102,
  VYK_ASSET_CHANGE_UP = 0x1103,
  VYK_ASSET_CHANGE_ACK = 0x1104,
  VYK_ASSET_SCAN_REQ = 0x1106,
  VYK_ASSET_SCAN_RSP = 0x1107,
  VYK_SFT_DEPLOY_TASKS_DOWN = 0x1202,
  VYK_SFT_DEPLOY_TASKS_RSP = 0x1203,
  VYK_SFT_DEPLOY_RSLT_UP = 0x1205,
  VYK_SFT_DEPLOY_RSLT_ACK = 0x1206,
  VYK_USB_MON_UP = 0x1301,
  VYK_USB_MON_ACK = 0x1302,
  VYK_DEV_MON_UP = 0x1303,
  VYK_DEV_MON_ACK = 0x1304,
  VYK_FILE_SEARCH_REQ = 0x1306,
  VYK_FILE_SEARCH_RSP = 0x1307,
  VYK_FILE_SEARCH_UP = 0x1309,
  VYK_FILE_SEARCH_ACK = 0x130A,
};

enum EnumEncryptType : unsigned char { ENCRYPT_TYPE_NONE = 0, ENCRYPT_TYPE_TEA = 1 };
enum EnumCompressType : unsigned char { COMPRESS_TYPE_NONE = 0, COMPRESS_TYPE_ZIP = 1, COMPRESS_TYPE_MAX = 2 };

enum EnumUniverseState : int { UNIVERSE_IDLE = 0, UNIVERSE_TRYING = 1, UNIVERSE_MATCHED = 2 };

struct SecondaryStates {
  std::atomic<EnumUniverseState> eHeartbeatState{UNIVERSE_IDLE};
  std::atomic<EnumUniverseState> eGetPolicyState{UNIVERSE_IDLE};
  std::atomic<EnumUniverseState> eTotalAssetReportState{UNIVERSE_IDLE};
  std::atomic<EnumUniverseState> eChgAssetReportState{UNIVERSE_IDLE};
  std::atomic<EnumUniverseState> eSftDeployRsltReportState{UNIVERSE_IDLE};
  std::atomic<EnumUniverseState> eUsbMonReportState{UNIVERSE_IDLE};
  std::atomic<EnumUniverseState> eDevMonReportState{UNIVERSE_IDLE};
  std::atomic<EnumUniverseState> eFileSearchState{UNIVERSE_IDLE};

  void reset();  // every state UNIVERSE_IDLE
};

// Outcome flags of the report exchanges the server may answer with an error.
struct ExcptionPkt {
  std::atomic<EnumUniverseState> eAssetInfoAck{UNIVERSE_IDLE};
  std::atomic<EnumUniverseState> eAssetChgAck{UNIVERSE_IDLE};
  std::atomic<EnumUniverseState> eUsbMonAck{UNIVERSE_IDLE};
  std::atomic<EnumUniverseState> eDeviceMonAck{UNIVERSE_IDLE};
  std::atomic<EnumUniverseState> eFileSearchAck{UNIVERSE_IDLE};
  std::atomic<BOOL> bAssetInfoFine{1};
  std::atomic<BOOL> bAssetChgFine{1};
  std::atomic<BOOL> bFileSearchNeedFine{1};
  std::atomic<BOOL> bNeedReCollect{0};
  // Cleared when the server cannot read a USB event batch.
  std::atomic<BOOL> bUsbMonFine{1};

  void reset();
  // After a failed push of `type`: the flags of that push only, since the
  // USB events and the inventory reports are pushed at the same time.
  void resetFor(USHORT type);
};

// Per-exchange packet ids; each slot a (high, low) pair of 64-bit words, the
// last pair the session's 128-bit packet counter.
struct VykSessionPktIds {
  ULONG ulOnlineIdHigh = 0, ulOnlineIdLow = 0;
  ULONG ulAssetDescIdHigh = 0, ulAssetDescIdLow = 0;
  ULONG ulAssetFinalIdHigh = 0, ulAssetFinalIdLow = 0;
  ULONG ulHeartbeatIdHigh = 0, ulHeartbeatIdLow = 0;
  ULONG ulPolicyIdHigh = 0, ulPolicyIdLow = 0;
  ULONG ulSftDeployRsltIdHigh = 0, ulSftDeployRsltIdLow = 0;
  ULONG ulAssetInfoIdHigh = 0, ulAssetInfoIdLow = 0;
  ULONG ulAssetChgIdHigh = 0, ulAssetChgIdLow = 0;
  ULONG ulUsbMonIdHigh = 0, ulUsbMonIdLow = 0;
  ULONG ulDevMonIdHigh = 0, ulDevMonIdLow = 0;
  ULONG ulAssetScanIdHigh = 0, ulAssetScanIdLow = 0;
  ULONG ulSftDeployTasksIdHigh = 0, ulSftDeployTasksIdLow = 0;
  ULONG ulFilesearchRIdHigh = 0, ulFilesearchRIdLow = 0;
  ULONG ulFileSearchIdHigh = 0, ulFileSearchIdLow = 0;
  ULONG ulPktIdHigh = 0, ulPktIdLow = 0;
};

extern SecondaryStates g_statesSecondary;
extern ExcptionPkt g_exceptPkt;

// Exchange ids and states.
void CalcPktId(USHORT type, ULONG& high, ULONG& low);
void SetPktIdInSessionAfterRcv(USHORT type, ULONG high, ULONG low);
// Only the id the answer to server request `type` carries (the request was
// recorded as handled when it was accepted).
void SetAnswerIdOfServerReq(USHORT type, ULONG high, ULONG low);
void SetProperStateBeforePktSend(USHORT type);
// True only for the pending exchange's id, and only until one answer to it
// has been accepted (MarkPktAnswered).
BOOL IsPktStateMatched(USHORT type, ULONG high, ULONG low);
void MarkPktAnswered(USHORT type);
// True when a server request of this type with this id was already handled
// in the current session (a new session id forgets them).
BOOL IsServerPktRepeated(USHORT type, ULONG high, ULONG low);
void ChangeSecondaryState(USHORT type, EnumUniverseState state);
BOOL IsPktMissonDone(USHORT type);
BOOL IsNonResendPkt(USHORT type);
BOOL IsPktNeedExcept(USHORT type);
void ResetStateAfterPktMissionFail(USHORT type, UINT err);

// The session id the server gave in its online reply; 0,0 before.
void GetSessionId(ULONG& high, ULONG& low);
void SetSessionId(ULONG high, ULONG low);
// A copy of every id slot (tests, diagnostics).
VykSessionPktIds GetSessionPktIds();
// All ids and the session id back to 0 (tests).
void ResetSessionPktIds();
// Replaces every id slot (tests: a counter near a word boundary).
void SetSessionPktIds(const VykSessionPktIds& ids);
