/*
 * Defines the process-wide state declared in the header, with its starting values. The text arrays
 * start empty, the enumerations start at DOS_PENDING and ARS_NO_REG, and the online countdown
 * starts at 60. Both predicates load their state once and compare it with its final value.
 */
#include "VykAgentCommon.h"

char g_szMainPath[260] = {0};
char g_szClientVer[29] = {0};
char g_szEncryptVer[89] = {0};
char g_szOldClientVer[26] = {0};
char g_szOldEncryptVer[83] = {0};
char g_szClientId[33] = {0};
char g_szHostId[101] = {0};

std::atomic<BOOL> g_bQuitProc{0};
CGuardedText<33> g_szAssetNo;
CGuardedText<97> g_szCryptAssetNo;
std::atomic<EnumVykOnlineStatus> g_eVykOnlineStatus{DOS_PENDING};
std::atomic<EnumAssetRegStatus> g_eAssetRegStatus{ARS_NO_REG};
VykEntry g_vykEntry;
CGuardedText<16> g_szProxyIpV4;
std::atomic<DWORD> g_dwOnlineReqDownCount{60};
std::atomic<DWORD> g_dwOnlineUnReqInterVal{0};
std::atomic<BOOL> g_bSentAtAccepted{0};
std::atomic<uint64_t> g_ulSentAtSeconds{0};
std::atomic<uint64_t> g_ulSentAtCounter{0};
CGuardedText<16> g_szQirServerIp;
CGuardedText<16> g_szQirServerPort;
CGuardedValue<VykAssertInfoExtra> g_ExtrInfo;

std::atomic<BOOL> g_bTotalAssetReported{0};
std::atomic<int> g_iAssetReportInterval{0};
std::atomic<time_t> g_assetLastReportTime{0};
std::atomic<BOOL> g_bAssetScanPending{0};
std::atomic<BOOL> g_bAssetScanDealing{0};
std::atomic<BOOL> g_bAllAssetScanReply{0};

BOOL IsVykAgentOnline() { return g_eVykOnlineStatus.load() == DOS_ONLINE ? TRUE : FALSE; }

BOOL IsAssetRegDone() { return g_eAssetRegStatus.load() == ARS_DONE ? TRUE : FALSE; }
