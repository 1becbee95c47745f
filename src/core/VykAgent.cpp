#include "VykAgent.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AssetInfoMng.h"
#include "AssetPktMng.h"
#include "CfgFile.h"
#include "DevManager.h"
#include "ExampleKeys.h"
#include "PktProcessReg.h"
#include "TavroUtility.h"
#include "VykAgentCommon.h"
#include "VykAgentUtil.h"
#include "VykIdentity.h"
#include "VykUpcalls.h"
#include "VykaSharedMemMng.h"
#include "pipc.h"

namespace {

const char* const kTag = "VykAgent";
const char* const kStopEvent = "VYK_MAIN";
const unsigned kQuitGraceSeconds = 3;
const size_t kMaxVersionText = 19;

// LANG values that select the Chinese resource (compared ignoring case).
bool IsChineseLang(const char* lang) {
  static const char* const kChinese[] = {"Zn_CN.UTF-8", "Zh_CN.UTF-8", "zh_CN.gb2312"};
  if (lang == nullptr) return false;
  for (const char* zh : kChinese)
    if (strcasecmp(lang, zh) == 0) return true;
  return false;
}

// The answers to what the lower layers ask against the layer order.
VykUpcalls MakeUpcalls() {
  VykUpcalls up;
  up.askAssetId = StartInputAssetIdProcThread;
  up.askAssetInfo = StartInputAssetInfoProcThread;
  up.regDialogueRunning = IsRegDialogueRunning;
  up.resetReportCycle = [] { CAssetManager::reset(); };
  up.snapshotPath = CAssetManager::SnapFilePath;
  up.requestWholeReport = CAssetManager::requestWholeReport;
  return up;
}
const VykUpcalls s_upcalls = MakeUpcalls();

}  // namespace

int loggerInit() {
  char cfgPath[512];
  snprintf(cfgPath, sizeof(cfgPath), "%s/conf/Tavro.conf", utl_GetInstallDir());
  CCfgFile cfg(30);
  // The file belongs to the front end and may grow past what we keep; the
  // settings read before the cut are still good.
  const int load = cfg.LoadCfgFile(cfgPath);
  if (load != 0 && load != CFG_ERR_CAPACITY) {
    printf("[main]%s\n", cfg.GetError());
    return -1;
  }
  unsigned char level = 0;
  int rc = cfg.GetValue("LOG_LEVEL", level);
  if (rc == CFG_ERR_NO_KEY && load == CFG_ERR_CAPACITY) {
    // The key lies past what was kept: read the whole file for it.
    CCfgFile whole(INT_MAX);
    if (whole.LoadCfgFile(cfgPath) == 0) rc = whole.GetValue("LOG_LEVEL", level);
  }
  if (rc != 0) {
    printf("Get Log level with %d.\n", rc);
    return -1;
  }
  char logDir[512];
  snprintf(logDir, sizeof(logDir), "%s/log/", g_szMainPath);
  if (!utl_CreateLog(logDir, level)) {
    printf("load sys conf info failed.\n");
    return -1;
  }
  RouteStdOutByLogLevel(level);
  return 0;
}

BOOL CVykAgent::InitVykAgent() {
  tavro::log(kTag, 4, "dbg.before initAssetNo.");
  if (!GetClientId()) return FALSE;
  InitAssetNo();

  char resPath[512];
  snprintf(resPath, sizeof(resPath), "%s/resource/tavro_en.txt", utl_GetInstallDir());

  vyk::WarnIfExampleSharedKeys();
  int err = 0;
  if (!utl_InitVerifyAndLoad(&err)) {
    tavro::log(kTag, 1, "[CVykAgent::InitVykAgent()]verify TavroCustom.xml failed with err %d", err);
    return FALSE;
  }
  CommonCustomInfo* common = nullptr;
  if (!utl_LoadComnCusInfo(&common) || common == nullptr) {
    tavro::log(kTag, 1, "[utl_LoadComnCusInfo] FAILED!");
    return FALSE;
  }

  // A customized area fixes the language to English.
  memcpy(g_szClientVer, "EN ", 3);
  if (common->ulAreaKey == 0 && IsChineseLang(getenv("LANG"))) {
    snprintf(resPath, sizeof(resPath), "%s/resource/tavro_zh.txt", utl_GetInstallDir());
    memcpy(g_szClientVer, "CH ", 3);
  }

  if (!utl_LoadResource(resPath)) {
    tavro::log(kTag, 1, "load res failed.");
    return FALSE;
  }

  std::string version = utl_GetRealStr("MAC_LINUX_VERSION_DETAIL_SHOW");
  if (version.size() > kMaxVersionText) {
    tavro::log(kTag, 1, "initVyka: version text \"%s\" longer than %d characters, cut.",
               version.c_str(), static_cast<int>(kMaxVersionText));
    version.resize(kMaxVersionText);
  }
  snprintf(g_szClientVer + 3, sizeof(g_szClientVer) - 3, "Tavro %s", version.c_str());
  static_assert(sizeof(g_szEncryptVer) >= utl_EncrptRoom(sizeof(g_szClientVer) - 1) &&
                    sizeof(g_szOldEncryptVer) >= utl_EncrptRoom(sizeof(g_szOldClientVer) - 1),
                "the enciphered version strings must hold the longest versions");
  int rc = utl_encrpt(g_szEncryptVer, sizeof(g_szEncryptVer), g_szClientVer,
                      static_cast<int>(strlen(g_szClientVer)));
  if (rc != 0) {
    tavro::log(kTag, 1, "initVyka: encrypt-ver failed with InnErr %u.", static_cast<unsigned>(rc));
    return FALSE;
  }

  // The short form takes these positions whatever they hold (the buffer is
  // long enough for both pieces even when the version text is short).
  snprintf(g_szOldClientVer, sizeof(g_szOldClientVer), "V%.3s0-%.5s", g_szClientVer + 12,
           g_szClientVer + 17);
  tavro::log(kTag, 2, "initVyka: client version %s, short form %s.", g_szClientVer, g_szOldClientVer);
  rc = utl_encrpt(g_szOldEncryptVer, sizeof(g_szOldEncryptVer), g_szOldClientVer,
                  static_cast<int>(strlen(g_szOldClientVer)));
  if (rc != 0) {
    tavro::log(kTag, 1, "initVyka: encrypt-oldver failed with InnErr %u.", static_cast<unsigned>(rc));
    return FALSE;
  }

  if (!InitVykEntry()) {
    tavro::log(kTag, 2, "initVyka: initVykEntry failed.");
    return FALSE;
  }
  if (!InitGetVykHostID()) {
    tavro::log(kTag, 2, "initVyka: InitGetVykHostID failed.");
    return FALSE;
  }

  if (CAssetManager::init() < 0) {
    tavro::log(kTag, 2, "%s asset manager init failed.", "initVyka: ");
    return FALSE;
  }
  // The creators log their own failures.
  if (!CreateSrvcToUiSharedMems() || !CreateUiToSrvcSharedMems()) return FALSE;
  // The segments outlive an agent: replace what the previous run left there
  // (its state, an open question) before the front end reads it.
  WriteStatusInfoToUi();
  WriteInfoToUiReg(OP_TYPE_IDLE, nullptr);

  tavro::log(kTag, 4, "dbg.before starting workThrds.");
  return StartWorkThreads();
}

BOOL CVykAgent::StartWorkThreads() {
  tavro::log(kTag, 4, "HI StartWorkThreads!");
  // Device monitoring first, so the stored policy applies before anything
  // else runs; its result is not examined.
  g_devManager.StartMon();
  tavro::log(kTag, 4, "before StartThreadFetchTavroInfo!");
  if (!StartThreadFetchTavroInfo()) return FALSE;
  tavro::log(kTag, 4, "before EvntSetProxyInfoFromTavro!");
  if (!EvntSetProxyInfoFromTavro()) tavro::log(kTag, 1, "MainStartThreds: set evnt to tavro fail");
  tavro::log(kTag, 4, "before StartAssetPktMngThread!");
  if (!StartAssetPktMngThread()) return FALSE;
  tavro::log(kTag, 4, "before StartThreadSyncUiCfg!");
  StartThreadSyncUiCfg();
  tavro::log(kTag, 4, "before StartThreadFetchAssetRegOrder!");
  if (!StartThreadFetchAssetRegOrder()) return FALSE;
  tavro::log(kTag, 4, "before start asset report thread!");
  if (CAssetManager::startReportThread() < 0) {
    tavro::log(kTag, 1, "start report thread failed.");
    return FALSE;
  }
  tavro::log(kTag, 4, "StartWorkThreads end!");
  return TRUE;
}

BOOL CVykAgent::StartVykAgent() {
  SetVykUpcalls(&s_upcalls);
  BOOL ok = InitVykAgent();
  if (ok) {
    tavro::log(kTag, 2, "dbg: initVykaSvc OK.");
    PIPC_HANDLE stop = CreateEvent(kStopEvent);
    if (stop == nullptr) {
      // Without its stop event the agent could never be stopped; a wait on
      // nothing must not pass for a stop either.
      tavro::log(kTag, 1, "startVyka: create event %s failed, %s; start-up stops.", kStopEvent, strerror(errno));
      ok = FALSE;
    } else {
      int rc = WaitEvent(stop, -1);
      tavro::log(kTag, 2, "startVyka: stop event returned %d, quitting.", rc);
    }
    g_bQuitProc = 1;
    StopAssetPktMngThread();
    sleep(kQuitGraceSeconds);
    StopFrontEndThreads();
    StopRegDialogues();
    // The report thread may be writing the queue: let it finish its step.
    CAssetManager::stopReportThread();
    if (stop != nullptr) DestroyEvent(stop);
  } else {
    tavro::log(kTag, 2, "startVyka: initVykaSrvc failed.");
  }
  ReleaseVykAgent();
  tavro::log(kTag, 4, "startVyka: finished releaseVyka, quit now.");
  return ok;
}

BOOL CVykAgent::ReleaseVykAgent() {
  g_devManager.StopMon();
  return TRUE;
}

BOOL CVykAgent::StopVykAgent() {
  tavro::log(kTag, 4, "stopVykaSrvc: event already set.");
  return TRUE;
}
