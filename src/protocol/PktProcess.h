// SPDX-License-Identifier: Apache-2.0
// The packet-processing thread: takes the accepted server texts from the
// inbound queue one by one, checks each for a server error section, reacts
// to the error codes and hands error-free replies to one handler per type.
#pragma once

#include <atomic>
#include <string>

#include "VykAgentCommon.h"
#include "VykTypes.h"
#include "XMLParse.h"

// Handler results besides 0.
enum : int {
  PKT_PROC_PARSE_FAILED = 2301,  // the reply failed to parse
  PKT_PROC_NOT_ACTED = 1351,     // a combination the agent does not act upon
};

extern std::atomic<EnumAssetNoType> g_eAssetNoType;  // who assigns the asset number
extern std::atomic<BOOL> g_bAutoRegister;            // the server registers by itself
extern CGuardedValue<VykAssetMap> g_assetMap;        // for the asset-information dialogue

// Starts the processing thread of the current channel generation and keeps
// its handle in g_vykSession (the online loop joins it).
BOOL StartProcessPktThread();

// Dispatch of one item; `text` is null or empty for a body-less reply.
// idHigh/idLow: the packet id of the datagram (a scan request's answer
// carries it).
void PktDataFinalProc(USHORT type, const char* text, ULONG idHigh = 0, ULONG idLow = 0);
BOOL IsOppositePkt(USHORT type);
BOOL CanPassPreProcForComplexPkt(USHORT type, const char* text);
void ProcSimplePacket(USHORT type);
void SetPktIsNotFine(USHORT type);

int OnVykOnlineRsp(const char* text);
int OnVykAssetDescRsp(const char* text);
int OnVykAssetFinalRsp(const char* text);  // text may be null
int OnVykPolicylRsp(const char* text);
int OnVykHeartRsp(const char* text);
int OnVykAssetScanReq(const char* text);

// Enciphers the number into g_szCryptAssetNo and saves the settings file.
BOOL SaveAssetNoEnc(const std::string& assetNo);
// Publishes the status to the front end.
void DealExtraInfo();
