#include "AssetPktMng.h"

#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "CfgFile.h"
#include "RootedPath.h"
#include "TavroUtility.h"
#include "VykAgentUtil.h"
#include "VykClock.h"
#include "VykGlobalData.h"
#include "VykIdentity.h"
#include "VykPktChannel.h"
#include "VykPktCommon.h"

CGuardedText<33> g_szRegAssetNo;

namespace {

const char* const kTag = "vykPkt";
const char* const kXmlHead = "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content>";
const char* const kXmlTail = "</content></msg>";

std::thread s_loopThread;
std::mutex s_loopLock;
std::condition_variable s_loopCv;
bool s_bStopLoop = false;
std::atomic<uint64_t> s_ticks{0};

// Description requests run on threads of their own; each is joined when it
// has ended (or at shutdown), never left behind.
struct DescPush {
  std::thread th;
  std::shared_ptr<std::atomic<bool>> done;
};
std::mutex s_descLock;
std::list<DescPush> s_descPushes;

uint64_t SatMul(uint64_t a, uint64_t b) { return (a != 0 && b > UINT64_MAX / a) ? UINT64_MAX : a * b; }

// One tick of the online loop; false when the loop must end.
bool WaitTick() {
  std::unique_lock<std::mutex> guard(s_loopLock);
  // Slices: the quit flag is set without a notification (the stop of the
  // loop notifies); short ones would wake an idle agent needlessly.
  return !vyk::ClockWaitUntil(vyk::ClockDeadline(1000), [] { return s_bStopLoop || g_bQuitProc.load(); },
                              std::chrono::milliseconds(250), &guard, &s_loopCv);
}

bool LoopStopped() {
  std::lock_guard<std::mutex> guard(s_loopLock);
  return s_bStopLoop || g_bQuitProc.load();
}

void AppendElement(std::string& xml, const char* name, const std::string& value) {
  xml += "<";
  xml += name;
  xml += ">";
  xml += ShiftStringForXmlFine(value);
  xml += "</";
  xml += name;
  xml += ">";
}

void AppendUserName(std::string& xml) {
  std::string user;
  CVykGlobalData::get_tavro_user(user);
  if (!user.empty()) AppendElement(xml, "TavroUserName", user);
}

BOOL PushText(USHORT type, const std::string& xml) {
  return PushVykPacket(type, reinterpret_cast<const unsigned char*>(xml.data()), xml.size(), 0);
}

void ReapDescPushes(bool all) {
  std::list<DescPush> finished;
  {
    std::lock_guard<std::mutex> guard(s_descLock);
    for (auto it = s_descPushes.begin(); it != s_descPushes.end();) {
      if (all || it->done->load()) {
        finished.splice(finished.end(), s_descPushes, it++);
      } else {
        ++it;
      }
    }
  }
  for (DescPush& push : finished) push.th.join();
}

// SentAtAccepted and SentAt ("SECONDS.COUNTER") from the settings file.
void LoadSentAt(CCfgFile& cfg) {
  int accepted = 0;
  g_bSentAtAccepted = cfg.GetValue("SentAtAccepted", accepted) == 0 && accepted == 1 ? TRUE : FALSE;
  char text[64] = {0};
  unsigned long long seconds = 0, counter = 0;
  char tail = 0;
  if (cfg.GetValue("SentAt", text, sizeof text) == 0 && sscanf(text, "%llu.%llu%c", &seconds, &counter, &tail) == 2) {
    g_ulSentAtSeconds = seconds;
    g_ulSentAtCounter = counter;
  }
}

void AssetPktMngThrdEntry() {
  vyk::ClockThread onClock(vyk::ClockThread::kExpected);
  tavro::log(kTag, 4, "[AssetPktMngThrdEntry] HI.");
  g_exceptPkt.reset();
  g_eVykOnlineStatus = DOS_PENDING;
  g_statesSecondary.reset();
  {
    CCfgFile cfg(128);
    cfg.LoadCfgFile(vyk::RootedPath("/etc/Vyk/vykInfo.conf").c_str());
    tavro::log(kTag, 2, "[AssetPktMngThrdEntry]%s", cfg.GetError());
    int remind = 0;
    if (cfg.GetValue("RegRemindInterval", remind) != 0 || remind < 0) {
      tavro::log(kTag, 1, "[AssetPktMngThrdEntry]load config file failed.");
      remind = 0;
    }
    g_dwOnlineUnReqInterVal = static_cast<DWORD>(remind);
    LoadSentAt(cfg);
  }

  DWORD countdown = 0;
  int attempts = 3;
  bool sentOnce = false;      // an online request went out on this loop
  bool silenceNamed = false;  // its silence was explained in the log
  while (WaitTick()) {
    ++s_ticks;
    if (IsVykAgentOnline()) attempts = 3;
    bool entryChanged = false;
    if (UpdateVykEntry()) {
      // Another server has not said that it checks the freshness element.
      g_bSentAtAccepted = FALSE;
      SaveCfgFile();
      entryChanged = true;
    }
    EnumVykOnlineStatus state = g_eVykOnlineStatus.load();
    tavro::log(kTag, 5, "[AssetPktMngThrdEntry]g_eVykOnlineStatus=%d,dwOnlineReqDownCount=%d,bVykEntryChanged=%d",
               static_cast<int>(state), static_cast<int>(countdown), entryChanged ? 1 : 0);

    if (entryChanged || (countdown == 0 && (state == DOS_PENDING || state == DOS_TO_ONLINE))) {
      StopPktSessionThreads();
      VykCloseCommChannel();
      if (LoopStopped()) break;
      if (!VykBuildCommChannel()) {
        countdown = g_dwOnlineReqDownCount.load();
        g_vykEntry.eVYKIPMode = IP_MODE_NONE;
        continue;
      }
      if (!StartPktSessionThreads()) {
        StopPktSessionThreads();
        VykCloseCommChannel();
        g_eVykOnlineStatus = DOS_PENDING;
        g_vykEntry.eVYKIPMode = IP_MODE_NONE;
        countdown = g_dwOnlineReqDownCount.load();
        continue;
      }
      countdown = 0;
    }

    state = g_eVykOnlineStatus.load();
    // An answer came (online, or audit pending): the next silence is new.
    if (state == DOS_ONLINE || state == DOS_REG_PENDING) sentOnce = silenceNamed = false;
    if (state == DOS_READY || ((state == DOS_TO_ONLINE || state == DOS_REG_PENDING) && countdown == 0)) {
      // A request before this one went unanswered: say once what that
      // usually means, since a server with other keys drops it silently.
      if (sentOnce && !silenceNamed) {
        tavro::log(kTag, 1,
                   "[AssetPktMngThrdEntry]no answer to the online request: the server is down or unreachable, "
                   "or its PACKET_KEY or CHECKSUM_SUFFIX differs from this agent's (VykShared.conf).");
        silenceNamed = true;
      }
      sentOnce = true;
      g_statesSecondary.reset();
      tavro::log(kTag, 4, "[AssetPktMngThrdEntry]call SendVykTrapPkt 1001.");
      SendVykTrapPkt();
      if (--attempts > 0) {
        countdown = g_dwOnlineReqDownCount.load();
      } else {
        DWORD remind = g_dwOnlineUnReqInterVal.load();
        countdown = remind != 0 ? SatMul(remind, 60) : SatMul(g_dwOnlineReqDownCount.load(), 10);
        attempts = 1;  // every further unanswered request waits the long pause
      }
    }

    state = g_eVykOnlineStatus.load();
    if ((state == DOS_PENDING || state == DOS_TO_ONLINE || state == DOS_REG_PENDING) && countdown > 0) --countdown;
  }

  StopPktSessionThreads();
  VykCloseCommChannel();
  g_eVykOnlineStatus = DOS_PENDING;
  tavro::log(kTag, 4, "[AssetPktMngThrdEntry] end.");
}

}  // namespace

uint64_t VykOnlineLoopTicks() { return s_ticks.load(); }

BOOL StartAssetPktMngThread() {
  if (s_loopThread.joinable()) return FALSE;
  {
    std::lock_guard<std::mutex> guard(s_loopLock);
    s_bStopLoop = false;
  }
  s_ticks = 0;
  vyk::ClockExpectThread();
  try {
    s_loopThread = std::thread(AssetPktMngThrdEntry);
  } catch (const std::system_error&) {
    vyk::ClockUnexpectThread();
    utl_WriteLog(kTag, 1, "[StartAssetPktMngThread] Create thread failed!");
    return FALSE;
  }
  return TRUE;
}

void StopAssetPktMngThread() {
  {
    std::lock_guard<std::mutex> guard(s_loopLock);
    s_bStopLoop = true;
  }
  s_loopCv.notify_all();
  if (s_loopThread.joinable()) s_loopThread.join();
  // The loop's end closed the channel, so these pushes end at once.
  ReapDescPushes(true);
}

BOOL SendVykTrapPkt() {
  std::string xml = kXmlHead;
  const std::string assetNo = g_szAssetNo.Get();
  if (!assetNo.empty()) AppendElement(xml, "assetNo", assetNo);
  AppendElement(xml, "clientID", g_szClientId);
  AppendElement(xml, "clientDisVersion", g_szEncryptVer);
  AppendElement(xml, "clientVersion", g_szOldEncryptVer);
  char host[1025] = {0};
  if (gethostname(host, sizeof(host) - 1) != 0) {
    printf("SendVykTrapPkt can't get hostname err:%s\n", strerror(errno));
    snprintf(host, sizeof(host), "%s", "Unknown");
  }
  host[sizeof(host) - 1] = '\0';
  AppendElement(xml, "computerName", host);
  xml += "<fingerprint>";
  AppendElement(xml, "diskDriveID", g_szHostId);
  xml += "</fingerprint>";
  // Only to a server that said it checks it: others see the request unchanged.
  if (g_bSentAtAccepted.load()) AppendElement(xml, "sentAt", NextSentAt(time(nullptr)));
  xml += kXmlTail;
  return PushText(VYK_ONLINE_REQ, xml);
}

std::string NextSentAt(time_t now) {
  uint64_t seconds = g_ulSentAtSeconds.load();
  uint64_t counter = g_ulSentAtCounter.load();
  // Newer than the last one sent even when the clock went back or stood still.
  if (now > 0 && static_cast<uint64_t>(now) > seconds) {
    seconds = static_cast<uint64_t>(now);
    counter = 0;
  } else {
    ++counter;
  }
  g_ulSentAtSeconds = seconds;
  g_ulSentAtCounter = counter;
  // Saved before it is sent: a restart never sends the same value again.
  SaveCfgFile();
  return std::to_string(seconds) + "." + std::to_string(counter);
}

BOOL SendVykHeartbeat() { return PushVykPacket(VYK_HEARTBEAT_REQ, nullptr, 0, 0); }

BOOL SendVykPolicyReqPkt() {
  std::string xml = kXmlHead;
  AppendElement(xml, "assetNo", g_szAssetNo.Get());
  AppendUserName(xml);
  xml += kXmlTail;
  return PushText(VYK_POLICY_REQ, xml);
}

BOOL SendVykAssetFinalReqPkt(const std::string& assetInfor) {
  std::string xml = kXmlHead;
  AppendElement(xml, "assetNo", g_szRegAssetNo.Get());
  AppendUserName(xml);
  // A fragment built (and escaped) by the registration dialogue.
  if (!assetInfor.empty()) xml += "<assetInfor>" + assetInfor + "</assetInfor>";
  xml += kXmlTail;
  return PushText(VYK_ASSET_FINAL_REQ, xml);
}

BOOL StartSendVykAssetDescPkt() {
  ReapDescPushes(false);
  std::string xml = kXmlHead;
  const std::string regNo = g_szRegAssetNo.Get();
  if (!regNo.empty()) AppendElement(xml, "assetNo", regNo);
  AppendUserName(xml);
  xml += kXmlTail;

  DescPush push;
  push.done = std::make_shared<std::atomic<bool>>(false);
  vyk::ClockExpectThread();
  try {
    push.th = std::thread([xml, done = push.done] {
      vyk::ClockThread onClock(vyk::ClockThread::kExpected);
      PushText(VYK_ASSET_DESC_REQ, xml);
      done->store(true);
    });
  } catch (const std::system_error&) {
    vyk::ClockUnexpectThread();
    tavro::log(kTag, 1, "StartSendVykAssetDescPkt: create thread failed.");
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(s_descLock);
  s_descPushes.push_back(std::move(push));
  return TRUE;
}
