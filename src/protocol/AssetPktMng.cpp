// The online loop is not built yet.
#include "AssetPktMng.h"

CGuardedText<33> g_szRegAssetNo;

BOOL StartAssetPktMngThread() { return FALSE; }
void StopAssetPktMngThread() {}
BOOL SendVykTrapPkt() { return FALSE; }
BOOL SendVykHeartbeat() { return FALSE; }
BOOL SendVykPolicyReqPkt() { return FALSE; }
BOOL SendVykAssetFinalReqPkt(const std::string&) { return FALSE; }
BOOL StartSendVykAssetDescPkt() { return FALSE; }
