// SPDX-License-Identifier: Apache-2.0
// The asset registration dialogue: at most one thread of each kind asks the
// front end (or answers by itself) and ends by sending the matching request.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "VykAgentCommon.h"
#include "VykTypes.h"
#include "VykUpcalls.h"  // EnumRegDialogKind
#include "VykaSharedMemMng.h"
#include "XMLParse.h"

// Reasons of an asset-number question besides ASSET_ID_INVALID and
// ASSET_ID_TAKEN (the server refused the number).
enum : int { REG_REASON_FIRST = 0, REG_REASON_UI_ERROR = 7 };

// Starters. Each does nothing (and reports success) while a dialogue of its
// kind runs; FALSE when its thread could not be started (the dialogue then
// gives up).
BOOL StartInputAssetIdProcThread(int reason);
BOOL StartInputAssetInfoProcThread();
BOOL StartConfirmAssetInfoProcThread(const VykAssetDescRspInfo& reply, int status);
BOOL StartAutoAssetInfoProcThread();
BOOL StartAutoConfirmAssetInfoProcThread();

BOOL IsRegDialogueRunning(EnumRegDialogKind kind);

// The choice list of an information question: "A:x;y^B:z" for vendors A
// (types x, y) and B (type z), cut to fit szAssetToUi.
std::string BuildAssetChoiceList(const VykAssetMap& map);
// The assetInfor fragment of the final request from the front end's answer;
// values escaped, an unknown type number sent as "other".
std::string BuildAssetInfoFragment(const AssetDescInfo& info);

// Tells every dialogue to give up and waits for them to end (after the quit
// flag, or in tests); afterwards dialogues may start again.
void StopRegDialogues();

// How long a dialogue waits for a usable answer, on the agent clock: about
// five minutes; a negative value restores that.
void SetRegDialogueGiveUp(std::chrono::milliseconds giveUp);

// The requests a dialogue ends with (StartSendVykAssetDescPkt and
// SendVykAssetFinalReqPkt unless replaced here; empty functions restore them).
void SetRegRequestSenders(std::function<BOOL()> sendDesc, std::function<BOOL(const std::string&)> sendFinal);
