// SPDX-License-Identifier: Apache-2.0
// The online loop and the requests the agent composes itself.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "VykAgentCommon.h"
#include "VykTypes.h"

BOOL StartAssetPktMngThread();
void StopAssetPktMngThread();  // joins the online loop after the quit flag is set
// Ticks the online loop has begun since it started (tests, diagnostics).
uint64_t VykOnlineLoopTicks();

// The online request; with <sentAt> once the server said it checks it.
BOOL SendVykTrapPkt();
// The next freshness value "SECONDS.COUNTER", newer than every one sent
// before (also across restarts: it is saved in the settings file first).
std::string NextSentAt(time_t now);
BOOL SendVykHeartbeat();
BOOL SendVykPolicyReqPkt();
BOOL SendVykAssetFinalReqPkt(const std::string& assetInfor);
// Pushes the description request from its own thread and returns at once.
BOOL StartSendVykAssetDescPkt();

// The number under registration (at most 32 bytes).
extern CGuardedText<33> g_szRegAssetNo;
