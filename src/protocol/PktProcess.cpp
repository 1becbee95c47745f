/*
 * Takes the packets the server sends this agent and acts on them. A processing thread bound to one
 * channel generation takes queued items, keeps the types IsOppositePkt lists, and passes them to
 * PktDataFinalProc. That dispatcher sends bodiless packets to ProcSimplePacket and screens bodies
 * for a server error in CanPassPreProcForComplexPkt before handing each reply to its handler. The
 * handlers move the shared online and registration states, the three asset numbers and the report
 * acknowledgement flags, and they start the registration dialogues and the policy request. Scan
 * requests reach the report thread through g_bAssetScanPending, raised only after the answer id is
 * stored.
 */
#include "PktProcess.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "AssetPktMng.h"
#include "CfgFile.h"
#include "DevManager.h"
#include "PktProcessReg.h"
#include "RootedPath.h"
#include "TavroUtility.h"
#include "VykClock.h"
#include "VykIdentity.h"
#include "VykPktChannel.h"
#include "VykPktCommon.h"
#include "UsbMonUp.h"
#include "VykPktQueue.h"
#include "VykPolicyInfo.h"
#include "VykUpcalls.h"
#include "VykaSharedMemMng.h"

// Who assigns asset numbers, as the last online reply said. It is reset to unknown when that reply
// cannot be used, and OnVykAssetDescRsp reads it to choose the next dialogue.
std::atomic<EnumAssetNoType> g_eAssetNoType{ASSET_NO_TYPE_UNKNOWN};
// Set only for server-assigned numbers. When the description reply says the number exists, a TRUE
// value picks automatic confirmation instead of the dialogue.
std::atomic<BOOL> g_bAutoRegister{FALSE};
// The online reply's asset map, stored only when the manual input dialogue is about to start.
CGuardedValue<VykAssetMap> g_assetMap;

namespace {

const char* const kTag = "vykPkt";
const char* const kInfoFile = "/etc/Vyk/vykInfo.conf";

// Compares LANG case-insensitively against the list. An unset LANG counts as not Chinese, so the
// English hint is used.
bool IsChineseLang() {
  static const char* const kChinese[] = {"Zn_CN.UTF-8", "Zh_CN.UTF-8", "zh_CN.gb2312"};
  const char* lang = getenv("LANG");
  if (lang == nullptr) return false;
  for (const char* zh : kChinese)
    if (strcasecmp(lang, zh) == 0) return true;
  return false;
}

// The acknowledgement flag of a report's answer, or null.
std::atomic<EnumUniverseState>* AckFlagOfAnswer(USHORT type) {
  // The five report answers map to flags in g_exceptPkt. A clean answer stores UNIVERSE_IDLE and
  // an error answer stores UNIVERSE_MATCHED; any other type gets null.
  switch (type) {
    case VYK_ASSET_INFO_ACK: return &g_exceptPkt.eAssetInfoAck;
    case VYK_ASSET_CHANGE_ACK: return &g_exceptPkt.eAssetChgAck;
    case VYK_USB_MON_ACK: return &g_exceptPkt.eUsbMonAck;
    case VYK_DEV_MON_ACK: return &g_exceptPkt.eDeviceMonAck;
    case VYK_FILE_SEARCH_ACK: return &g_exceptPkt.eFileSearchAck;
    default: return nullptr;
  }
}

// The decimal error code, or -1 when it is not a number.
long ErrCodeOf(const std::string& text) {
  // "12" gives 12. "", "12a", "x" and values out of the range of long (errno set) all give -1.
  if (text.empty()) return -1;
  errno = 0;
  char* end = nullptr;
  long code = strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return -1;
  return code;
}

// Declared ahead because PktDataFinalProc and the error paths use them before their definitions
// below.
void PublishAssetScan();
void PublishDiffScan();
// The packet id of the scan request being handled.
ULONG s_scanIdHigh = 0, s_scanIdLow = 0;

// The online reply says whether this server checks <sentAt>; a policy reply
// may only say that it does.
void RememberSentAtAccepted(bool accepted) {
  const BOOL want = accepted ? TRUE : FALSE;
  // The exchange returns the old value, so an unchanged answer neither logs nor rewrites the
  // settings file; only a change is saved.
  if (g_bSentAtAccepted.exchange(want) == want) return;
  utl_WriteLog(kTag, 2, "[OnVykOnlineRsp]server %s the freshness element.", accepted ? "checks" : "does not check");
  SaveCfgFile();
}

void GoOnlineAgain() {
  // DOS_TO_ONLINE makes the online loop close and rebuild the channel and send the online request
  // again once its countdown is zero.
  g_eVykOnlineStatus = DOS_TO_ONLINE;
  WriteStatusInfoToUi();
}

void PktProcThrdEntry(uint64_t gen) {
  vyk::ClockThread onClock(vyk::ClockThread::kExpected);
  utl_WriteLog(kTag, 4, "[PktProcThrdEntry]\tHI-----------!");
  // The thread also ends when the online status drops to DOS_PENDING, which the online loop
  // answers by rebuilding the channel and starting new session threads.
  while (!VykSessionStopped(gen)) {
    if (g_eVykOnlineStatus.load() == DOS_PENDING) break;
    if (PktDataItemCount() == 0) {
      // Woken by the receiving thread when it queues an item, so an idle
      // agent does not poll the queue ten times a second.
      VykWaitUnlessStopped(1000, gen, [] { return PktDataItemCount() > 0; });
      continue;
    }
    // A 10 ms pause before each item; it returns false once the session of this generation stops.
    if (!VykSleepUnlessStopped(10, gen)) break;
    PktDataItem item;
    if (!TakePktDataItem(item)) continue;
    // Types outside the list are taken off the queue and dropped.
    if (IsOppositePkt(item.usPktType)) {
      utl_WriteLog(kTag, 5, "[PktProcThrdEntry] PktDataFinalProc usPktType = %x, itr->pszXmlData = %s!",
                   item.usPktType, item.bHasText ? item.strXmlData.c_str() : "(null)");
      PktDataFinalProc(item.usPktType, item.bHasText ? item.strXmlData.c_str() : nullptr, item.ulPktIdHigh,
                       item.ulPktIdLow);
    }
  }
  utl_WriteLog(kTag, 4, "[PktProcThrdEntry] end.");
}

}  // namespace

BOOL StartProcessPktThread() {
  // The generation is captured here so the thread stops with this channel. ClockExpectThread is
  // undone if the thread cannot be created.
  const uint64_t gen = VykChannelGeneration();
  vyk::ClockExpectThread();
  try {
    g_vykSession.m_pthProcessPkt = std::thread(PktProcThrdEntry, gen);
  } catch (const std::system_error&) {
    vyk::ClockUnexpectThread();
    utl_WriteLog(kTag, 1, "[StartProcessPktThread] Create thread failed!");
    return FALSE;
  }
  return TRUE;
}

BOOL IsOppositePkt(USHORT type) {
  utl_WriteLog(kTag, 4, "[IsOppositePkt] usPktType=%x", type);
  switch (type) {
    case VYK_ONLINE_RSP:
    case VYK_ASSET_DESC_RSP:
    case VYK_ASSET_FINAL_RSP:
    case VYK_POLICY_RSP:
    case VYK_HEARTBEAT_ACK:
    case VYK_ASSET_INFO_ACK:
    case VYK_ASSET_CHANGE_ACK:
    case VYK_ASSET_SCAN_REQ:
    case VYK_SFT_DEPLOY_TASKS_DOWN:
    case VYK_SFT_DEPLOY_RSLT_ACK:
    case VYK_USB_MON_ACK:
    case VYK_DEV_MON_ACK:
    case VYK_FILE_SEARCH_REQ:
    case VYK_FILE_SEARCH_ACK:
      utl_WriteLog(kTag, 4, "[IsOppositePkt] return TRUE");
      return TRUE;
    default:
      return FALSE;
  }
}

void PktDataFinalProc(USHORT type, const char* text, ULONG idHigh, ULONG idLow) {
  utl_WriteLog(kTag, 4, "[PktDataFinalProc]HI usPktType = %x", type);
  // The id is kept before any check, so a scan answered through PublishDiffScan from any path
  // below still carries this request's id.
  if (type == VYK_ASSET_SCAN_REQ) {
    s_scanIdHigh = idHigh;
    s_scanIdLow = idLow;
  }
  // A null or empty body skips the error screen entirely.
  if (text == nullptr || *text == '\0') {
    utl_WriteLog(kTag, 1, "[PktDataFinalProc]param null,call ProcSimplePacket.");
    ProcSimplePacket(type);
    return;
  }
  if (!CanPassPreProcForComplexPkt(type, text)) {
    utl_WriteLog(kTag, 1, "[PktDataFinalProc]call CanPassPreProcForComplexPkt FALSE.");
    // An accepted scan request is answered whatever its body: without a
    // readable wish it is a scan of the differences.
    if (type == VYK_ASSET_SCAN_REQ) PublishDiffScan();
    return;
  }
  utl_WriteLog(kTag, 5, "[PktDataFinalProc]usPktType=%d.", type);
  int rc = 0;
  switch (type) {
    case VYK_ONLINE_RSP: rc = OnVykOnlineRsp(text); break;
    case VYK_ASSET_DESC_RSP: rc = OnVykAssetDescRsp(text); break;
    case VYK_ASSET_FINAL_RSP: rc = OnVykAssetFinalRsp(text); break;
    case VYK_POLICY_RSP: rc = OnVykPolicylRsp(text); break;
    case VYK_HEARTBEAT_ACK: rc = OnVykHeartRsp(text); break;
    case VYK_ASSET_SCAN_REQ: rc = OnVykAssetScanReq(text); break;
    default:
      // The remaining accepted types reach here. A report acknowledgement with a clean body clears
      // its flag to idle, and a type with no flag, such as a file search request, is left alone.
      if (std::atomic<EnumUniverseState>* flag = AckFlagOfAnswer(type)) flag->store(UNIVERSE_IDLE);
      break;
  }
  // A handler's failure code is only logged; the packet is not retried.
  if (rc != 0) utl_WriteLog(kTag, 1, "pktFinalProc[%x]: failed with errInn %u.", type, static_cast<unsigned>(rc));
}

void ProcSimplePacket(USHORT type) {
  switch (type) {
    case VYK_ASSET_INFO_ACK:
    case VYK_ASSET_CHANGE_ACK:
    case VYK_USB_MON_ACK:
    case VYK_DEV_MON_ACK:
      // Each of these four types has a flag, so the pointer cannot be null here.
      AckFlagOfAnswer(type)->store(UNIVERSE_IDLE);
      break;
    case VYK_ASSET_FINAL_RSP:
      // A bodiless final reply is taken as a registration that does not wait for audit.
      OnVykAssetFinalRsp(nullptr);
      break;
    case VYK_ASSET_SCAN_REQ:
      // No body: a scan of the differences.
      PublishDiffScan();
      break;
    default:
      break;
  }
}

// Marks the report whose answer carried an error as not fine. Types without a fine flag, including
// the device report, are ignored.
void SetPktIsNotFine(USHORT type) {
  switch (type) {
    case VYK_ASSET_INFO_ACK: g_exceptPkt.bAssetInfoFine = FALSE; break;
    case VYK_ASSET_CHANGE_ACK: g_exceptPkt.bAssetChgFine = FALSE; break;
    case VYK_FILE_SEARCH_ACK: g_exceptPkt.bFileSearchNeedFine = FALSE; break;
    case VYK_USB_MON_ACK: g_exceptPkt.bUsbMonFine = FALSE; break;
    default: break;
  }
}

BOOL CanPassPreProcForComplexPkt(USHORT type, const char* text) {
  CXmlParse parser;
  VykErrorInfo err;
  // An unparseable body and an error body both return FALSE, so no handler runs on either.
  if (!parser.GetVykExceptionRspInfo(text, err)) {
    utl_WriteLog(kTag, 1, "preProc4Cmplx[%x]: invalid data.", type);
    return FALSE;
  }
  if (!err.bIsErr) return TRUE;

  utl_WriteLog(kTag, 2, "preProc4Cmplx[%x]: got except ErrNo: %s", type, err.strErrCode.c_str());
  // A failed policy request always sends the agent back online, whatever the code.
  if (type == VYK_POLICY_RSP) g_eVykOnlineStatus = DOS_TO_ONLINE;
  switch (ErrCodeOf(err.strErrCode)) {
    case SVR_ERR_UNKNOW:
    case SVR_ERR_CLIENT_PACKET_RESOLV:
    case SVR_ERR_ASSET_PKT_ANALYSE:
      SetPktIsNotFine(type);
      break;
    case SVR_ERR_ASSET_NEED_RECOLLECT:
      g_exceptPkt.bNeedReCollect = TRUE;
      SetPktIsNotFine(type);
      break;
    case SVR_ERR_ASSET_MULTI_OS: {
      DWORD remind = g_dwOnlineUnReqInterVal.load();
      // The countdown is in loop ticks. A reminder of 5 minutes gives 300, and no reminder gives
      // 3600.
      g_dwOnlineReqDownCount = remind != 0 ? remind * 60 : 3600;
      GoOnlineAgain();
      break;
    }
    case SVR_ERR_SESSION_NOT_EXIST:
    case SVR_ERR_CLIENT_VER_FORMAT:
    case SVR_ERR_CLIENT_VER_DECODE:
      GoOnlineAgain();
      break;
    case SVR_ERR_ASSET_NOT_EXIST:
      // An unknown asset also marks the report not fine, then falls through to clear the numbers.
      SetPktIsNotFine(type);
      [[fallthrough]];
    case SVR_ERR_CLIENT_NOT_MANAGE:
      // All three numbers are cleared and saved before going online again, so the next online
      // request carries no asset number.
      g_szAssetNo.Clear();
      g_szCryptAssetNo.Clear();
      g_szRegAssetNo.Clear();
      SaveCfgFile();
      GoOnlineAgain();
      break;
    case SVR_ERR_CLIENT_ORN_NOT_ON_LINE:
    case SVR_ERR_CLIENT_ORN_USER_NOT_MATCH:
    case SVR_ERR_CLIENT_USER_NOT_IN_PLAT: {
      const bool zh = IsChineseLang();
      std::string hint;
      // Only the hint in the chosen language is sent; if that text is empty, none is shown. The
      // input dialogue starts either way.
      if (zh && !err.strErrInfoZh.empty()) hint = err.strErrInfoZh;
      else if (!zh && !err.strErrInfoEn.empty()) hint = err.strErrInfoEn;
      if (!hint.empty()) SendHint(hint);
      StartInputAssetIdProcThread(7);
      break;
    }
    case SVR_ERR_ASSET_NO_POLICY:
      g_devManager.m_bNoPolicy = TRUE;
      break;
    default:
      break;
  }
  // The waiting report push then reports failure.
  if (std::atomic<EnumUniverseState>* flag = AckFlagOfAnswer(type)) flag->store(UNIVERSE_MATCHED);
  return FALSE;
}

int OnVykOnlineRsp(const char* text) {
  utl_WriteLog(kTag, 4, "[OnVykOnlineRsp]HI---------.");
  CXmlParse parser;
  VykOnlineRspInfo info;
  if (!parser.GetVykOnLineRspInfo(text, info)) return PKT_PROC_PARSE_FAILED;

  // Online is set first, and the registration number and auto flag are cleared, so nothing from an
  // earlier registration carries into this reply.
  g_eVykOnlineStatus = DOS_ONLINE;
  g_szRegAssetNo.Clear();
  g_bAutoRegister = FALSE;
  RememberSentAtAccepted(info.bAcceptsSentAt);
  const EnumAssetNoType type = CalcAssetNoType(info.strAssetNoType);
  EnumAssetNoStatus status = CalcAssetNoStatus(info.strIsAssetExist);

  // 0 keeps the current reminder. A stored 10 with a reply of 15 updates and saves the value; a
  // stored 10 with a reply of 10 changes nothing. An unreadable file counts as 0, so a nonzero
  // reply is saved.
  if (info.ulRegRemindInterval != 0) {
    CCfgFile cfg(128);
    int stored = 0;
    if (cfg.LoadCfgFile(vyk::RootedPath(kInfoFile).c_str()) != 0 || cfg.GetValue("RegRemindInterval", stored) != 0) {
      utl_WriteLog(kTag, 1, "load config file failed.");
      stored = 0;
    }
    if (stored < 0 || static_cast<ULONG>(stored) != info.ulRegRemindInterval) {
      g_dwOnlineUnReqInterVal = info.ulRegRemindInterval;
      SaveCfgFile();
    }
  }
  utl_WriteLog(kTag, 5, "[OnVykOnlineRsp]first eAssetNoType = %d,vykOnlineRspInfo.eAuditStatus = %d.",
               static_cast<int>(type), static_cast<int>(info.eAuditStatus));

  if (type == ASSET_NO_TYPE_SERVER) {
    // While audit is pending, the online loop keeps re-sending the online request whenever its
    // countdown runs out.
    if (info.eAuditStatus == WAITTOAUDIT) {
      g_eVykOnlineStatus = DOS_REG_PENDING;
      g_eAssetRegStatus = ARS_NO_REG;
      return 0;
    }
    // A failed audit is handled below as a new number.
    if (info.eAuditStatus == AUDITFAIL) {
      status = ASSET_ID_NEW;
    } else if (info.eAuditStatus == AUDITSUCCESS) {
      // Set fails for a number too long for the 33-byte buffers; then neither number is trusted.
      if (!g_szAssetNo.Set(info.strAssetNo) || !g_szRegAssetNo.Set(info.strAssetNo)) {
        utl_WriteLog(kTag, 1, "[OnVykOnlineRsp]asset number of %zu bytes is too long, ignored.",
                     info.strAssetNo.size());
        return PKT_PROC_NOT_ACTED;
      }
      g_eVykOnlineStatus = DOS_ONLINE;
      if (!SaveAssetNoEnc(info.strAssetNo)) {
        utl_WriteLog(kTag, 2, "Proc1002: savNo failed.");
        // Not registered while the number is not kept: going online again
        // brings the number back and saves it then.
        g_eAssetRegStatus = ARS_NO_REG;
        GoOnlineAgain();
        return PKT_PROC_NOT_ACTED;
      }
      // After success the countdown is set to 60 ticks.
      g_dwOnlineReqDownCount = 60;
      status = ASSET_ID_DONE;
    }
  }
  utl_WriteLog(kTag, 5, "[OnVykOnlineRsp]after first eAssetNoStatus = %d.", static_cast<int>(status));

  // Only a done number leads to the policy request; every other status goes on to the registration
  // paths.
  if (status == ASSET_ID_DONE) {
    // The key event the shipped level shows for going online.
    utl_WriteLog(kTag, 2, "[OnVykOnlineRsp]online as asset %s.", g_szAssetNo.Get().c_str());
    if (g_eAssetRegStatus.load() != ARS_DONE) g_eAssetRegStatus = ARS_DONE;
    WriteStatusInfoToUi();
    SendVykPolicyReqPkt();
    return 0;
  }
  utl_WriteLog(kTag, 5,
               "[OnVykOnlineRsp]before redo eAssetNoType = %d,eAssetNoStatus = %d "
               "vykOnlineRspInfo.strAssetNo.length() = %d.",
               static_cast<int>(type), static_cast<int>(status), static_cast<int>(info.strAssetNo.size()));
  if (type == ASSET_NO_TYPE_UNKNOWN) return PKT_PROC_NOT_ACTED;

  // kSize counts the terminator: 32 bytes fit and 33 are refused.
  if (info.strAssetNo.size() >= CGuardedText<33>::kSize) {
    utl_WriteLog(kTag, 1, "[OnVykOnlineRsp]asset number of %zu bytes is too long, ignored.", info.strAssetNo.size());
    g_eAssetNoType = ASSET_NO_TYPE_UNKNOWN;
    return PKT_PROC_NOT_ACTED;
  }

  // Client-assigned numbers: an unknown number asks the user for one (argument 0), and a known one
  // asks the server to describe it.
  if (type == ASSET_NO_TYPE_CLIENT) {
    g_eAssetNoType = ASSET_NO_TYPE_CLIENT;
    if (status == ASSET_ID_NO_EXIST) {
      g_eAssetRegStatus = ARS_NO_REG;
      WriteStatusInfoToUi();
      StartInputAssetIdProcThread(0);
    } else if (!info.strAssetNo.empty() && status == ASSET_ID_EXIST) {
      g_eAssetRegStatus = ARS_NO_REG;
      WriteStatusInfoToUi();
      g_szRegAssetNo.Set(info.strAssetNo);
      StartSendVykAssetDescPkt();
    } else {
      g_eAssetNoType = ASSET_NO_TYPE_UNKNOWN;
      return PKT_PROC_NOT_ACTED;
    }
    return 0;
  }

  // Numbers assigned by the server.
  if (info.strAssetNo.empty()) return PKT_PROC_NOT_ACTED;
  g_eAssetNoType = ASSET_NO_TYPE_SERVER;
  g_szRegAssetNo.Set(info.strAssetNo);
  g_bAutoRegister = CalcAssetAutoRegister(info.strAutoRegister);
  if (status == ASSET_ID_NO_EXIST || status == ASSET_ID_NEW) {
    // Written before the dialogue starts: the dialogue moves the state on,
    // and its answer must not be overwritten here.
    g_eAssetRegStatus = ARS_NO_REG;
    // Auto-registration skips the manual dialogue, so the asset map is stored only for the
    // dialogue.
    if (g_bAutoRegister.load()) {
      StartAutoAssetInfoProcThread();
    } else {
      g_assetMap.Set(info.assetMap);
      WriteStatusInfoToUi();
      StartInputAssetInfoProcThread();
    }
  } else if (status == ASSET_ID_EXIST) {
    g_eAssetRegStatus = ARS_NO_REG;
    WriteStatusInfoToUi();
    StartSendVykAssetDescPkt();
  } else {
    g_eAssetNoType = ASSET_NO_TYPE_UNKNOWN;
    utl_WriteLog(kTag, 1, "[OnVykOnlineRsp]g_eAssetNoType = ASSET_NO_TYPE_UNKNOWN.");
    return PKT_PROC_NOT_ACTED;
  }
  return 0;
}

int OnVykAssetDescRsp(const char* text) {
  CXmlParse parser;
  VykAssetDescRspInfo info;
  if (!parser.GetVykQueryRspInfo(text, info)) return PKT_PROC_PARSE_FAILED;
  const EnumAssetNoStatus status = CalcAssetNoStatus(info.strIsAssetExist);
  // A new or existing number goes to confirmation; automatic confirmation needs an existing,
  // server-assigned number with auto-registration on.
  if (status == ASSET_ID_NEW || status == ASSET_ID_EXIST) {
    g_eAssetRegStatus = ARS_WAIT_CONFIRM_INFO;
    if (status == ASSET_ID_EXIST && g_eAssetNoType.load() == ASSET_NO_TYPE_SERVER && g_bAutoRegister.load()) {
      StartAutoConfirmAssetInfoProcThread();
    } else {
      StartConfirmAssetInfoProcThread(info, status);
    }
  } else if ((status == ASSET_ID_INVALID || status == ASSET_ID_TAKEN) &&
             g_eAssetNoType.load() == ASSET_NO_TYPE_CLIENT) {
    // An invalid or taken client number reopens input, passing the status to the dialogue.
    StartInputAssetIdProcThread(status);
  } else {
    g_eAssetRegStatus = ARS_NO_REG;
    // Anything else drops to DOS_PENDING. The processing thread then exits at its next pass, and
    // the online loop rebuilds the channel.
    g_eVykOnlineStatus = DOS_PENDING;
    WriteStatusInfoToUi();
  }
  return 0;
}

int OnVykAssetFinalRsp(const char* text) {
  const std::string regNo = g_szRegAssetNo.Get();
  // A reply with no number under registration is ignored.
  if (regNo.empty()) {
    utl_WriteLog(kTag, 2, "Proc1006: no asst-id.");
    return 0;
  }
  if (text != nullptr) {
    CXmlParse parser;
    std::string waitToAudit;
    if (!parser.GetVykRegRspInfo(text, waitToAudit)) return PKT_PROC_PARSE_FAILED;
    // Only the exact text "true" means waiting for audit.
    if (waitToAudit == "true") {
      utl_WriteLog(kTag, 2, "Proc1006: waitToAudit");
      g_eAssetRegStatus = ARS_NO_REG;
      g_eVykOnlineStatus = DOS_REG_PENDING;
      return 0;
    }
  }
  // The number counts only once its enciphered form is saved. A save failure leaves the agent
  // unregistered and sends it back online.
  g_szAssetNo.Set(regNo);
  if (!SaveAssetNoEnc(regNo)) {
    utl_WriteLog(kTag, 2, "Proc1006: savNo failed.");
    // A registration whose number is lost at the next start is not done.
    g_eAssetRegStatus = ARS_NO_REG;
    GoOnlineAgain();
    return 0;
  }
  g_eAssetRegStatus = ARS_DONE;
  utl_WriteLog(kTag, 2, "Proc1006: registered as %s.", regNo.c_str());
  WriteStatusInfoToUi();
  SendVykPolicyReqPkt();
  // The countdown is set to 60 ticks, and the report cycle restarts for the new number.
  g_dwOnlineReqDownCount = 60;
  GetVykUpcalls().resetReportCycle();
  return 0;
}

int OnVykPolicylRsp(const char* text) {
  VykPolicyInfo policy;
  // The login OS order fields are cleared in the shared store before parsing. If parsing fails,
  // they stay cleared and the old policy stays in force.
  g_ExtrInfo.Update([](VykAssertInfoExtra& extra) {
    extra.strLoginOSOrder.clear();
    extra.strLoginOSOrderPercent.clear();
  });
  utl_WriteLog(kTag, 4, "[OnVykPolicylRsp]Proc1008 HI--------.");
  CXmlParse parser;
  VykAssertInfoExtra extra = g_ExtrInfo.Get();
  std::string warning;
  if (!parser.GetVykAssertPolicyRspInfo(text, policy, extra, warning)) return PKT_PROC_PARSE_FAILED;
  g_ExtrInfo.Set(extra);
  // A policy reply can only switch the freshness element on, never off.
  if (CXmlParse().AcceptsSentAt(text)) RememberSentAtAccepted(true);
  utl_WriteLog(kTag, 5, "[OnVykPolicylRsp]after GetVykAssertPolicyRspInfo eHeartbeatState = %d.",
               static_cast<int>(g_statesSecondary.eHeartbeatState.load()));
  g_vykPolicy.Set(policy);
  // The first policy starts the heartbeat.
  EnumUniverseState idle = UNIVERSE_IDLE;
  // The compare-exchange acts only on idle, so a later policy leaves a heartbeat already under way
  // as it is.
  g_statesSecondary.eHeartbeatState.compare_exchange_strong(idle, UNIVERSE_MATCHED);

  if (!policy.usbPolicy.bMonEnabled) utl_WriteLog(kTag, 4, "[OnVykPolicylRsp]need StopMon.");
  utl_WriteLog(kTag, 5, "[OnVykPolicylRsp]bMonEnabled=%d, bMonRead=%d,bMonStoragePlug=%d.",
               policy.usbPolicy.bMonEnabled, policy.usbPolicy.bMonRead, policy.usbPolicy.bMonStoragePlug);
  g_devManager.m_RecPolicy = TRUE;
  SetUsbEventsAsked(policy.devPolicy.bReportUsbEvents != 0);
  // The device policy and its warning are saved before the monitor starts with them.
  SaveDevicePolicy(policy.devPolicy, warning);
  g_devManager.StartMon(policy.devPolicy, warning.c_str());
  DealExtraInfo();
  return 0;
}

int OnVykHeartRsp(const char* text) {
  CXmlParse parser;
  return parser.GetVykHeartRspInfo(text) ? 0 : PKT_PROC_PARSE_FAILED;
}

// A scan request is handed to the report thread only once what it asks for
// is known: g_bAllAssetScanReply first, then the pending flag (release), which
// the report thread reads before it acts.
// The answer carries the id of the request being published (the session's
// slot may already hold a later request's id, refused below).
namespace {
void PublishAssetScan() {
  // The id is stored before the release store of the pending flag, so the report thread, reading
  // with acquire, sees it.
  SetAnswerIdOfServerReq(VYK_ASSET_SCAN_REQ, s_scanIdHigh, s_scanIdLow);
  g_bAssetScanPending.store(TRUE, std::memory_order_release);
}

void PublishDiffScan() {
  // While a scan is pending, a new request is not published, and the stored answer id is kept.
  if (g_bAssetScanPending.load(std::memory_order_acquire)) {
    utl_WriteLog(kTag, 4, "OnVykAssetScanReq: previous one is still pending.");
    return;
  }
  g_bAllAssetScanReply = FALSE;
  PublishAssetScan();
}
}  // namespace

int OnVykAssetScanReq(const char* text) {
  // A pending scan is checked before parsing, so the parser never changes a request that is
  // already published.
  if (g_bAssetScanPending.load(std::memory_order_acquire)) {
    utl_WriteLog(kTag, 4, "OnVykAssetScanReq: previous one is still pending.");
    return 0;
  }
  CXmlParse parser;
  if (!parser.GetVykAssetScanInfo(text)) {
    // Answered all the same, as a scan of the differences.
    PublishDiffScan();
    return PKT_PROC_PARSE_FAILED;
  }
  PublishAssetScan();
  return 0;
}

BOOL SaveAssetNoEnc(const std::string& assetNo) {
  // An empty number is refused before enciphering.
  if (assetNo.empty()) {
    utl_WriteLog(kTag, 1, "saveNo: invalid param.");
    return FALSE;
  }
  // Room for the longest number the reply may carry, as the cipher writes it.
  static_assert(decltype(g_szCryptAssetNo)::kSize >= utl_EncrptRoom(decltype(g_szAssetNo)::kSize - 1),
                "the enciphered asset number must fit");
  // The buffer is the size of g_szCryptAssetNo, which the assert ties to the cipher's room for the
  // longest number.
  char crypt[decltype(g_szCryptAssetNo)::kSize] = {0};
  int rc = utl_encrpt(crypt, sizeof(crypt), assetNo.c_str(), static_cast<int>(assetNo.size()));
  if (rc != 0) {
    utl_WriteLog(kTag, 1, "saveNo: Encrypt fail with ErrNo:%d", rc);
    return FALSE;
  }
  g_szCryptAssetNo.Set(crypt);
  // FALSE when the settings file is not written, even though g_szCryptAssetNo already holds the
  // new value.
  if (!SaveCfgFile()) {
    utl_WriteLog(kTag, 1, "saveNo: settings file not written.");
    return FALSE;
  }
  return TRUE;
}

void DealExtraInfo() { WriteStatusInfoToUi(); }
