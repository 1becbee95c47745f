// SPDX-License-Identifier: Apache-2.0
// The exchange with the front end: named shared-memory segments and events.
//
// Each topic and direction has one segment holding one fixed record and a
// companion event the writer signals after writing. The front end is a
// separate program built elsewhere, so every offset, width and padding byte of
// the records below is binding (pinned by the static_asserts). Numbers are in
// host order (little-endian x86-64); dw/ul fields are unsigned 64-bit, us
// fields 16-bit; text fields are NUL-terminated and zero-filled after the text
// when the agent writes them. A text field written by the front end may fill
// its field without a NUL: read it with FieldText().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "VykTypes.h"

// Segment and event names, exactly as the front end opens them.
#define VYK_SHM_SRVC2UI_STATUS "Global\\SharedMem_Srvc2Ui_Status"
#define VYK_SHM_SRVC2UI_REG "Global\\SharedMem_Srvc2Ui_REG"
#define VYK_SHM_SRVC2UI_MSGSHOW "Global\\SharedMem_Srvc2Ui_MsgShow"
#define VYK_SHM_UI2SRVC_UICFG "Global\\SharedMem_Ui2Srvc_UiCfg"
#define VYK_SHM_UI2SRVC_REG "Global\\SharedMem_Ui2Srvc_REG"
#define VYK_SHM_TAVRO2VYKA_INFO "Global\\SharedMem_Tavro2Vyka_Info"
#define VYK_EVT_STATUS_CHANGED "Global\\Evnt_BckStatusChanged"
#define VYK_EVT_BCK_TRIG_ASSET_REG "Global\\Evnt_BckTrigAsstReg"
#define VYK_EVT_MSGSHOW_REQ "Global\\Evnt_Srvc2Ui_MsgShowReq"
#define VYK_EVT_UICFG_CHANGED "Global\\Evnt_UiCfgChanged"
#define VYK_EVT_UI_TRIG_ASSET_REG "Global\\Evnt_UiTrigAsstReg"
#define VYK_EVT_TAVRO_INFO_CHG "Global\\TavroInfoChg"
#define VYK_EVT_RESET_INFO "Global\\Event_Vyka2Tavro_Reset_Info"

// Front end to agent: who is logged in and where the server is.
struct ShareMemTavroToVyka {
  char szTavroUserName[129];
  BYTE ucPad1[7];
  ULONG ulProxyIpV4;  // first octet in bits 31-24
  USHORT usProxyPort;
  char szProxyIpV6[64];  // not used by the agent
  BYTE ucPad2[6];
};

// Front end to agent: the log level and language it wants.
struct ShareMemUiToSrvcUiCfg {
  DWORD dwTickCount;  // change mark, new at each write
  DWORD dwLangCode;
  DWORD dwLogLevel;
};

// Agent to front end: the agent's state.
struct ShareMemSrvcToUiStatusInfo {
  DWORD dwTickCount;  // seconds since the epoch, distinct per write
  DWORD dwVykOnlineStatus;
  DWORD dwVykRegStatus;
  char szProxyIpV4[16];
  char szProxyIpV6[64];  // always empty
  DWORD dwVYKIPMode;
  char szAssetNo[33];
  char szAssetNoType[33];  // always empty
  char szAssetOwner[33];
  char szLoginUser[33];  // always empty
  BYTE ucPad1[4];
  DWORD dwLogLevel;
  DWORD dwLanguage;  // always 0
};

// The information of a registration question or answer.
struct AssetDescInfo {
  DWORD dwExtraVal;  // question reason / number status, by operation
  char szAssetID[33];
  char szAssetOwner[33];
  char szAssetGroup[65];
  char szAssetConfig[257];
  char szAssetPosition[257];
  BYTE ucPad1[3];
  DWORD dwAssetType;
  char szAssetVendor[65];
  char szAssetDescription[1025];  // also the text of a hint
  char szAssetToUi[51200];        // vendor and type choice list
  BYTE ucPad2[6];
};

// Registration questions and hints (agent) and answers and orders (front end).
struct ShareMemAssetReg {
  DWORD dwTickCount;
  DWORD dwOpType;  // EnumAssetRegOpType
  AssetDescInfo infoAsset;
};

struct ShareMemSrvcToUiMsgShow {
  DWORD dwTickCount;
  char szMsgShow[1025];
  BYTE ucPad1[7];
};

static_assert(sizeof(ShareMemTavroToVyka) == 216, "front end reads this layout");
static_assert(offsetof(ShareMemTavroToVyka, ulProxyIpV4) == 136, "front end reads this offset");
static_assert(offsetof(ShareMemTavroToVyka, usProxyPort) == 144, "front end reads this offset");
static_assert(offsetof(ShareMemTavroToVyka, szProxyIpV6) == 146, "front end reads this offset");
static_assert(offsetof(ShareMemTavroToVyka, ucPad2) == 210, "front end reads this offset");

static_assert(sizeof(ShareMemUiToSrvcUiCfg) == 24, "front end reads this layout");
static_assert(offsetof(ShareMemUiToSrvcUiCfg, dwLangCode) == 8, "front end reads this offset");
static_assert(offsetof(ShareMemUiToSrvcUiCfg, dwLogLevel) == 16, "front end reads this offset");

static_assert(sizeof(ShareMemSrvcToUiStatusInfo) == 264, "front end reads this layout");
static_assert(offsetof(ShareMemSrvcToUiStatusInfo, dwVykOnlineStatus) == 8, "front end reads this offset");
static_assert(offsetof(ShareMemSrvcToUiStatusInfo, dwVykRegStatus) == 16, "front end reads this offset");
static_assert(offsetof(ShareMemSrvcToUiStatusInfo, szProxyIpV4) == 24, "front end reads this offset");
static_assert(offsetof(ShareMemSrvcToUiStatusInfo, szProxyIpV6) == 40, "front end reads this offset");
static_assert(offsetof(ShareMemSrvcToUiStatusInfo, dwVYKIPMode) == 104, "front end reads this offset");
static_assert(offsetof(ShareMemSrvcToUiStatusInfo, szAssetNo) == 112, "front end reads this offset");
static_assert(offsetof(ShareMemSrvcToUiStatusInfo, szAssetNoType) == 145, "front end reads this offset");
static_assert(offsetof(ShareMemSrvcToUiStatusInfo, szAssetOwner) == 178, "front end reads this offset");
static_assert(offsetof(ShareMemSrvcToUiStatusInfo, szLoginUser) == 211, "front end reads this offset");
static_assert(offsetof(ShareMemSrvcToUiStatusInfo, ucPad1) == 244, "front end reads this offset");
static_assert(offsetof(ShareMemSrvcToUiStatusInfo, dwLogLevel) == 248, "front end reads this offset");
static_assert(offsetof(ShareMemSrvcToUiStatusInfo, dwLanguage) == 256, "front end reads this offset");

static_assert(sizeof(AssetDescInfo) == 52960, "front end reads this layout");
static_assert(offsetof(AssetDescInfo, szAssetID) == 8, "front end reads this offset");
static_assert(offsetof(AssetDescInfo, szAssetOwner) == 41, "front end reads this offset");
static_assert(offsetof(AssetDescInfo, szAssetGroup) == 74, "front end reads this offset");
static_assert(offsetof(AssetDescInfo, szAssetConfig) == 139, "front end reads this offset");
static_assert(offsetof(AssetDescInfo, szAssetPosition) == 396, "front end reads this offset");
static_assert(offsetof(AssetDescInfo, ucPad1) == 653, "front end reads this offset");
static_assert(offsetof(AssetDescInfo, dwAssetType) == 656, "front end reads this offset");
static_assert(offsetof(AssetDescInfo, szAssetVendor) == 664, "front end reads this offset");
static_assert(offsetof(AssetDescInfo, szAssetDescription) == 729, "front end reads this offset");
static_assert(offsetof(AssetDescInfo, szAssetToUi) == 1754, "front end reads this offset");
static_assert(offsetof(AssetDescInfo, ucPad2) == 52954, "front end reads this offset");

static_assert(sizeof(ShareMemAssetReg) == 52976, "front end reads this layout");
static_assert(offsetof(ShareMemAssetReg, dwOpType) == 8, "front end reads this offset");
static_assert(offsetof(ShareMemAssetReg, infoAsset) == 16, "front end reads this offset");

static_assert(sizeof(ShareMemSrvcToUiMsgShow) == 1040, "front end reads this layout");
static_assert(offsetof(ShareMemSrvcToUiMsgShow, szMsgShow) == 8, "front end reads this offset");
static_assert(offsetof(ShareMemSrvcToUiMsgShow, ucPad1) == 1033, "front end reads this offset");

// dwOpType values; 5, 11, 14 and 17 are not assigned.
enum EnumAssetRegOpType : DWORD {
  OP_TYPE_IDLE = 0,               // agent: no question
  OP_TYPE_INPUT_ID = 1,           // agent: ask for an asset number
  OP_TYPE_UP_ID = 2,              // front end: the number entered
  OP_TYPE_CONFIRM_INFO = 3,       // agent: ask to confirm the information shown
  OP_TYPE_ACK_INFO = 4,           // front end: confirmed
  OP_TYPE_CANCEL_INFO = 6,        // front end: not confirmed
  OP_TYPE_INPUT_INFO = 7,         // agent: ask for the asset information
  OP_TYPE_UP_INFO = 8,            // front end: the information entered
  OP_TYPE_UI_DOWN = 9,            // front end: it closed the dialogue
  OP_TYPE_CANCEL_ID = 10,         // front end: number entry cancelled
  OP_TYPE_CANCEL_INPUT_INFO = 12, // front end: information entry cancelled
  OP_TYPE_SOFT_INFO_CHG = 13,     // agent: notice, empty information
  OP_TYPE_UI_HINT = 15,           // agent: show szAssetDescription
  OP_TYPE_REG_RESUME_ID = 16,     // front end: ask for the number again
  OP_TYPE_REG_RESUME_INFO = 18,   // front end: ask for the information again
};

// The text of a field that another process filled: up to the first NUL, or
// the whole field when it has none.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// Copies text into a field NUL-terminated and zero-filled. FALSE (field
// cleared) when the text does not fit.
template <size_t N>
BOOL SetFieldText(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  if (text.size() >= N) return FALSE;
  std::memcpy(field, text.data(), text.size());
  return TRUE;
}

// The first at most maxBytes bytes of text, shortened so that no UTF-8
// character is split.
std::string CutUtf8(const std::string& text, size_t maxBytes);

// Start-up, in this order; FALSE fails the start-up (failures are logged).
BOOL CreateSrvcToUiSharedMems();
BOOL CreateUiToSrvcSharedMems();

// Publishing. Each record is filled, written and signalled under its own
// lock, so writers on several threads never mix their fields.
void WriteStatusInfoToUi();
// Questions and hints of the registration dialogue. Only OP_TYPE_IDLE,
// OP_TYPE_INPUT_ID, OP_TYPE_CONFIRM_INFO, OP_TYPE_INPUT_INFO,
// OP_TYPE_SOFT_INFO_CHG and OP_TYPE_UI_HINT are written.
void WriteInfoToUiReg(DWORD opType, const AssetDescInfo* info);
// Publishes a hint (at most 1024 bytes of it).
void SendHint(const std::string& text);
void WriteMsgShowToUi(const std::string& text);
// Asks the front end to write its information record again.
BOOL EvntSetProxyInfoFromTavro();

// The three threads waiting for the front end's signals.
BOOL StartThreadFetchTavroInfo();
BOOL StartThreadSyncUiCfg();
BOOL StartThreadFetchAssetRegOrder();
// Stops and joins the three threads (each notices within its wait slice);
// afterwards they may be started again.
void StopFrontEndThreads();

// The front-end configuration last taken (tick 0, language 1033, level 2 at
// start).
ShareMemUiToSrvcUiCfg GetUiCfg();

// ------------------------------------------------ answers to the dialogue
// Front-end answers are handed to the waiting dialogue of their kind, so an
// answer meant for one dialogue is never taken or cleared by another.
enum EnumRegAnswerKind { REG_ANSWER_ID = 0, REG_ANSWER_INFO = 1, REG_ANSWER_CONFIRM = 2, REG_ANSWER_KINDS = 3 };

// Called by a dialogue when it asks its question: drops an answer of its kind
// left from before.
void ClearRegAnswer(EnumRegAnswerKind kind);
// Waits until the agent clock (VykClock.h) reaches deadlineMs for an answer
// of this kind; TRUE and the record copied out (the hand-over flag cleared
// under the same lock) when one came. Returns FALSE early when woken, when the
// agent quits, or when stop() holds.
BOOL TakeRegAnswer(EnumRegAnswerKind kind, ShareMemAssetReg& out, uint64_t deadlineMs,
                   const std::function<bool()>& stop = nullptr);
// Wakes every waiting dialogue (used when the dialogues are told to stop).
void WakeRegDialogues();

// --------------------------------------------------------- for the tests
// The pause between writing a record and signalling it (500 ms for the status
// and registration records, 1 s for the message record when left at 0).
void SetUiSignalPauseForTest(std::chrono::milliseconds pause);
// When set, called with the segment's (or event's) name in place of that
// pause: a test holds a writer there for as long as it needs.
void SetUiSignalGateForTest(std::function<void(const char*)> gate);
// Records the front end signalled that the order thread has dealt with
// (handed over, started a dialogue, or passed over as already seen).
uint64_t RegRecordsHandledForTest();
// Configuration records the configuration thread has read and applied (or
// passed over).
uint64_t UiCfgRecordsHandledForTest();
// Forgets the configuration and registration records taken so far.
void ResetFrontEndStateForTest();
