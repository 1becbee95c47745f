// SPDX-License-Identifier: Apache-2.0
// Device manager life cycle: start-up with the stored policy, and the switch
// to each new policy from the server.
#include "DevManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include "RootedPath.h"
#include "ShellRunner.h"
#include "TavroUtility.h"
#include "VykAgentCommon.h"
#include "CfgFile.h"
#include "UsbEventLog.h"
#include "VykAgentUtil.h"
#include "VykGlobalData.h"

namespace {

const char* const kTag = "DevManager";
const char* const kCatchAllFile = "/etc/udev/rules.d/4-enableallusb.rules";
const char* const kCatchAllLine = "ACTION==\"add\" , RUN=\"/bin/sh -c 'echo 1 > /sys/$devpath/authorized'\"";

// Creates the file empty when missing (never through a link); its size.
long TouchRecordFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    tavro::log(kTag, 1, "open record file %s failed: %s", path.c_str(), std::strerror(errno));
    return 0;
  }
  struct stat st;
  long size = fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : 0;
  close(fd);
  return size;
}

// Logs the comparison of one class and tells whether it changed.
bool ClassChanged(const char* what, const char* disableName, const std::string& oldText,
                  const std::string& newText, bool oldBit, bool newBit) {
  tavro::log(kTag, 4, "old %s<%s>,new %s<%s>", what, oldText.c_str(), what, newText.c_str());
  if (oldBit == newBit && oldText == newText) return false;
  tavro::log(kTag, 4, "%s changed", disableName);
  if (newBit) tavro::log(kTag, 4, "%s true", disableName);
  return true;
}

}  // namespace

CDevManager g_devManager;

CDevManager::CDevManager() = default;

CDevManager::~CDevManager() {
  // Never destroyed while the hot-plug thread may still use it.
  StopMon();
}

void CDevManager::Reset() {
  StopMon();
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  m_bStarted = FALSE;
  m_bMonWanted = FALSE;
  m_stDevMngDisable.reset();
  strDevDisableMsg.clear();
  m_lstDevInfo.clear();
  for (WhiteUsbIDList* l : {&m_lstWhiteUsbStorageID, &m_lstBlackUsbStorageID, &m_lstWhiteUsbOtherID,
                            &m_lstBlackUsbOtherID, &m_lstWhiteUsbPhoneID, &m_lstBlackUsbPhoneID})
    l->clear();
  for (std::string& t : m_strRuleText) t.clear();
  m_strFileName.clear();
  m_bFirst = TRUE;
  if (this == &g_devManager) g_usbEventLog.Close();
}

ListDevInfo CDevManager::GetDevList() {
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  return m_lstDevInfo;
}

VykDevicePolicyInfo CDevManager::GetPolicyInForce() {
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  return m_stDevMngDisable;
}

std::string CDevManager::GetDisableMsg() {
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  return strDevDisableMsg;
}

void CDevManager::PrepareRecordFiles() {
  m_strFileName = vyk::RootedPath("/etc/Vyk/DevMonInfoMap.uim");
  m_strUsbFileName = vyk::RootedPath("/etc/Vyk/UDMonInfoMap.uim");
  m_strFileNameTemp = m_strFileName + ".bck";
  m_strUsbFileNameTemp = m_strUsbFileName + ".bck";
  m_dwFileSize = TouchRecordFile(m_strFileName);
  m_dwUsbFileSize = TouchRecordFile(m_strUsbFileName);
  m_bFirst = TRUE;
  OpenUsbEventLog();
}

void CDevManager::OpenUsbEventLog() {
  // The bound comes from the settings file; the default otherwise.
  size_t max = CUsbEventLog::kDefaultMax;
  CCfgFile cfg(128);
  int value = 0;
  if (cfg.LoadCfgFile(vyk::RootedPath("/etc/Vyk/vykInfo.conf").c_str()) == 0 &&
      cfg.GetValue("UsbEventMax", value) == 0 && value > 0)
    max = static_cast<size_t>(value);
  g_usbEventLog.Open(vyk::RootedPath("/etc/Vyk/UDMonInfoMap.uim"), max);
}

namespace {

std::string PairKey(int kind, const std::string& vid, const std::string& pid) {
  std::string key = std::to_string(kind) + ":" + vid + ":" + pid;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

const char* KindName(int kind) {
  switch (kind) {
    case USB_KIND_STORAGE: return "storage";
    case USB_KIND_OTHER: return "other";
    case USB_KIND_PHONE: return "phone";
    case USB_KIND_HUB: return "hub";
    default: return "unknown";
  }
}

}  // namespace

std::set<std::string> CDevManager::BlockedPairs() {
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  std::set<std::string> pairs;
  for (int t = E_USB_STOR; t <= E_USB_PHONE; ++t)
    for (const SWhiteUsbID& id : *BlackList(static_cast<EUsbDevType>(t)))
      pairs.insert(PairKey(t + 1, id.strVid, id.strPid));
  return pairs;
}

void CDevManager::RecordUsbEvent(const _SDeviceInfo& dev, int kind, const char* action) {
  {
    std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
    if (!m_stDevMngDisable.bReportUsbEvents) return;
  }
  SUsbEvent ev;
  ev.strAction = action;
  ev.strVid = dev.strVid;
  ev.strPid = dev.strPid;
  ev.strSerial = dev.strSerial;
  ev.nDevClass = dev.nDevClass;
  ev.strInterfaceClasses = dev.strInterfaceClasses;
  ev.strKind = KindName(kind);
  if (std::strcmp(action, "blocked") == 0) {
    std::string rule = DevRuleFilePath(kind - 1);
    ev.strRule = rule.substr(rule.rfind('/') + 1);
  }
  CVykGlobalData::get_tavro_user(ev.strUser);
  if (!g_usbEventLog.Record(ev))
    tavro::log(kTag, 1, "[RecordUsbEvent]%s %s:%s not recorded", action, dev.strVid.c_str(), dev.strPid.c_str());
}

void CDevManager::StartMon() {
  tavro::log(kTag, 4, "HI StartMon!");
  m_bMonWanted = TRUE;
  VykDevicePolicyInfo policy = g_vykPolicy.Get().devPolicy;
  std::string msg;
  ReadDevicePolicy(policy, msg);
  g_vykPolicy.Update([&policy](VykPolicyInfo& p) { p.devPolicy = policy; });
  {
    std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
    // A catch-all left by a crash would override every block rule.
    std::string catchAll = vyk::RootedPath(kCatchAllFile);
    if (unlink(catchAll.c_str()) == 0)
      tavro::log(kTag, 1, "removed stale %s", catchAll.c_str());
    else if (errno != ENOENT)
      tavro::log(kTag, 1, "remove stale %s failed: %s", catchAll.c_str(), std::strerror(errno));
    for (int t = E_USB_STOR; t <= E_USB_PHONE; ++t) {
      WriteRuleFile(t, "");
      ClearBlackUsbPolicy(static_cast<EUsbDevType>(t));
    }
  }
  StartMon(policy, msg.c_str());
  m_bStarted = TRUE;
  // A stick plugged in while the agent was down (at boot, before it started)
  // is held to the stored policy as well; otherwise it would stay usable
  // until a policy reply happened to change its class.
  {
    std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
    getDevListUpdate(m_lstDevInfo);
    const std::set<std::string> none;
    BlockingPass(&none);
  }
}

void CDevManager::BlockingPass(const std::set<std::string>* before) {
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  // Every attached device that must be blocked is replayed, also a pair
  // blocked before: the catch-all may have let it in during the switch.
  std::set<std::string> replayed;
  for (const _SDeviceInfo& dev : m_lstDevInfo) {
    int kind = getUSBDevType(dev);
    bool block = IsNeedDisableDevice(dev, kind) || IsInBlackUsbItem(dev, kind);
    if (!block || !replayed.insert(dev.strVid + ":" + dev.strPid).second) continue;
    ReloadUdev(dev, kind == USB_KIND_PHONE ? 0 : 2);
    if (before != nullptr && before->count(PairKey(kind, dev.strVid, dev.strPid)) == 0)
      RecordUsbEvent(dev, kind, "blocked");
  }
}

void CDevManager::StartMon(const VykDevicePolicyInfo& policy, const char* warning) {
  tavro::log(kTag, 4, "HI StartMon 2!");
  if (warning == nullptr) warning = "";
  if (!m_bMonWanted.load()) {
    // Device control starts with the agent's start-up; a policy handed over
    // before it (a program or test without that start-up) is only recorded:
    // no command, no device pass, no hot-plug thread.
    std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
    m_stDevMngDisable = policy;
    strDevDisableMsg = warning;
    tavro::log(kTag, 2, "[StartMon 2]monitoring not started, policy recorded.");
    return;
  }

  const VykDevicePolicyInfo old = GetPolicyInForce();
  if (policy.dwDeviceDisable != old.dwDeviceDisable) {
    tavro::log(kTag, 1, "dwdisable changed");
    if (policy.HaveDisableBluetooth() != old.HaveDisableBluetooth()) SwitchBluetooth(policy.HaveDisableBluetooth());
  }
  const bool storChanged =
      ClassChanged("WhiteStorage", "HaveDisableUsbStorage", old.strWhiteStorage, policy.strWhiteStorage,
                   old.HaveDisableUsbStorage(), policy.HaveDisableUsbStorage());
  const bool otherChanged = ClassChanged("strWhiteOther", "HaveDisableUsbOther", old.strWhiteOther,
                                         policy.strWhiteOther, old.HaveDisableUsbOther(), policy.HaveDisableUsbOther());
  const bool phoneChanged = ClassChanged("strWhitePhone", "HaveDisableUsbPhone", old.strWhitePhone,
                                         policy.strWhitePhone, old.HaveDisableUsbPhone(), policy.HaveDisableUsbPhone());
  const bool changed[3] = {storChanged, otherChanged, phoneChanged};

  {
    // Held across the whole switch: an arrival decides either before it or
    // after it, never while the catch-all is in place.
    std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
    m_stDevMngDisable.dwDeviceDisable = policy.dwDeviceDisable;
    m_stDevMngDisable.bReceivePolicy = policy.bReceivePolicy;
    m_stDevMngDisable.strWhiteStorage = policy.strWhiteStorage;
    m_stDevMngDisable.strWhiteOther = policy.strWhiteOther;
    m_stDevMngDisable.strWhitePhone = policy.strWhitePhone;
    m_stDevMngDisable.bReportUsbEvents = policy.bReportUsbEvents;
    strDevDisableMsg = warning;

    if (m_bStarted.load() && (storChanged || otherChanged || phoneChanged)) {
      const std::set<std::string> before = BlockedPairs();
      getDevListUpdate(m_lstDevInfo);
      for (int t = E_USB_STOR; t <= E_USB_PHONE; ++t) {
        if (!changed[t]) continue;
        WriteRuleFile(t, "");
        ClearBlackUsbPolicy(static_cast<EUsbDevType>(t));
      }
      const std::string catchAll = vyk::RootedPath(kCatchAllFile);
      if (utl_WriteFileAtomic(catchAll, std::string(kCatchAllLine) + "\t\n", 0644, nullptr) != 0)
        tavro::log(kTag, 1, "write %s failed: %s", catchAll.c_str(), std::strerror(errno));

      // Re-admission: devices of a changed class that are allowed now.
      for (const _SDeviceInfo& dev : m_lstDevInfo) {
        int kind = getUSBDevType(dev);
        switch (kind) {
          case USB_KIND_STORAGE:
            if (storChanged && !(policy.HaveDisableUsbStorage() && !IsInWhiteUsbItem(dev, kind))) ReloadUdev(dev, 2);
            break;
          case USB_KIND_OTHER:
            if (otherChanged && !(policy.HaveDisableUsbOther() && !IsInWhiteUsbItem(dev, kind))) ReloadUdev(dev, 2);
            break;
          case USB_KIND_PHONE:
            if (phoneChanged && !(policy.HaveDisableUsbPhone() && !IsInWhiteUsbItem(dev, kind))) ReloadUdev(dev, 0);
            break;
          default:
            break;
        }
      }
      // udevadm trigger only queues the events: they must have run while
      // the catch-all is still there.
      vyk::RunShell("udevadm settle");
      vyk::RunShell("rm -f " + vyk::ShellPath(kCatchAllFile));
      struct stat st;
      if (lstat(catchAll.c_str(), &st) == 0) {
        tavro::log(kTag, 1, "%s still present after rm, unlinking it", catchAll.c_str());
        if (unlink(catchAll.c_str()) != 0)
          tavro::log(kTag, 1, "unlink %s failed: %s", catchAll.c_str(), std::strerror(errno));
      }
      // Enumerated again: a device that came in while the catch-all was in
      // place is attached now and must be seen by the blocking pass.
      getDevListUpdate(m_lstDevInfo);
      BlockingPass(&before);
      // Blocked before the switch and not after it: let in again.
      std::set<std::string> seen;
      for (const _SDeviceInfo& dev : m_lstDevInfo) {
        const int kind = getUSBDevType(dev);
        const std::string key = PairKey(kind, dev.strVid, dev.strPid);
        if (before.count(key) != 0 && !IsInBlackUsbItem(dev, kind) && seen.insert(key).second)
          RecordUsbEvent(dev, kind, "readmitted");
      }
    }
  }
  tavro::log(kTag, 4, "HI StartMon end!");

  if (!m_bIsMon.load()) {
    tavro::log(kTag, 4, "[StartMon 2]create DevMonHotPlug.");
    std::lock_guard<std::mutex> thrdGuard(m_thrdLock);
    if (m_strFileName.empty()) PrepareRecordFiles();
    // A thread that ended by itself is collected before a new one starts.
    if (m_thrdHotPlug.joinable()) m_thrdHotPlug.join();
    m_bStopMon = FALSE;
    if (this == &g_devManager) {
      // Stopped at exit before the logger and the other statics it uses are
      // destroyed (handlers registered after their construction run first).
      static std::once_flag s_atExit;
      std::call_once(s_atExit, [] { std::atexit([] { g_devManager.StopMon(); }); });
    }
    // Set before the thread runs, so that a thread failing at once clears it.
    m_bIsMon = TRUE;
    try {
      m_thrdHotPlug = std::thread(DevMonHotPlug, this);
    } catch (const std::system_error&) {
      m_bIsMon = FALSE;
      tavro::log(kTag, 1, "create-Thrd [DevMonHotPlug] failed.");
    }
  } else {
    tavro::log(kTag, 4, "[StartMon] devMon thread is running!");
  }
}
