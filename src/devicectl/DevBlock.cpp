// SPDX-License-Identifier: Apache-2.0
// Blocking: one udev rule line per blocked vendor/product pair in the
// class's rule file, udev replayed for the pair, and the bluetooth switch.
#include <unistd.h>

#include <mutex>

#include "DevManager.h"
#include "RootedPath.h"
#include "ShellRunner.h"
#include "TavroUtility.h"
#include "VykAgentUtil.h"

namespace {

const char* const kTag = "DevManager";

// Indexed by the type that WriteRuleFile and DevRuleFilePath take, 0 to 2. udev reads rule files
// in name order, so these come before the manager's 4-enableallusb.rules, whose later RUN writes 1
// back to authorized.
const char* const kRuleFiles[3] = {
    "/etc/udev/rules.d/1-vykdisablestorage.rules",
    "/etc/udev/rules.d/2-vykdisableusbother.rules",
    "/etc/udev/rules.d/3-vykdisableusbphone.rules",
};
const char* const kBluetoothd = "/usr/lib/bluetooth/bluetoothd";

// s_seamLock guards s_pause. When s_pause is empty, DevPause falls back to sleep.
std::mutex s_seamLock;
DevPauseFn s_pause;

// Builds the line for one pair. For vid 0781 and pid 5567, udev writes 0 to the device's
// authorized attribute on each add of that device. Both texts go unquoted into the rule and its
// shell command, so only IsDeviceId-checked values may reach it.
std::string BlockRuleLine(const std::string& vid, const std::string& pid) {
  return "ACTION==\"add\" ,ATTR{idVendor}==\"" + vid + "\",ATTR{idProduct}==\"" + pid +
         "\", RUN=\"/bin/sh -c 'echo 0 > /sys/$devpath/authorized'\"";
}

}  // namespace

const char* DevRuleFilePath(int type) { return (type >= 0 && type < 3) ? kRuleFiles[type] : ""; }

// Swaps the pause function under the lock and returns the old one. Passing an empty one restores
// sleep.
DevPauseFn SetDevPauseFn(DevPauseFn fn) {
  std::lock_guard<std::mutex> guard(s_seamLock);
  DevPauseFn previous = std::move(s_pause);
  s_pause = std::move(fn);
  return previous;
}

// Copies the function under the lock and calls it outside, so a long pause never blocks
// SetDevPauseFn.
void DevPause(unsigned int seconds) {
  DevPauseFn fn;
  {
    std::lock_guard<std::mutex> guard(s_seamLock);
    fn = s_pause;
  }
  if (fn)
    fn(seconds);
  else
    sleep(seconds);
}

// type must be 0 to 2, because it indexes kRuleFiles unchecked. m_strRuleText changes only after
// the file was replaced, so the next append builds on what the file really holds.
BOOL CDevManager::WriteRuleFile(int type, const std::string& text) {
  std::string path = vyk::RootedPath(kRuleFiles[type]);
  if (utl_WriteFileAtomic(path, text, 0644, nullptr) != 0) {
    tavro::log(kTag, 1, "write rule file %s failed.", path.c_str());
    return FALSE;
  }
  m_strRuleText[type] = text;
  return TRUE;
}

// TRUE only when the policy's class bit is set and UpdateBlackUsbItem adds the pair now. A
// white-listed pair, an already black-listed pair, or a hub or unknown kind gives FALSE, so
// BlockingPass also asks IsInBlackUsbItem.
BOOL CDevManager::IsNeedDisableDevice(_SDeviceInfo dev, int kind) {
  tavro::log(kTag, 4, "[IsNeedDisableDevice]DevClass<0x%x>,InterfaceNum<%d>,vid:pid<%s:%s>,devTpye<%d>",
             static_cast<unsigned>(dev.nDevClass), dev.nInterfaceNum, dev.strVid.c_str(), dev.strPid.c_str(),
             getUSBDevType(dev));
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  const char* flag = nullptr;
  EUsbDevType type;
  switch (kind) {
    case USB_KIND_STORAGE:
      if (!m_stDevMngDisable.HaveDisableUsbStorage()) return FALSE;
      type = E_USB_STOR;
      flag = "bNeedDisableStorage";
      break;
    case USB_KIND_OTHER:
      if (!m_stDevMngDisable.HaveDisableUsbOther()) return FALSE;
      type = E_USB_OTHER;
      flag = "bNeedDisableOthers";
      break;
    case USB_KIND_PHONE:
      if (!m_stDevMngDisable.HaveDisableUsbPhone()) return FALSE;
      type = E_USB_PHONE;
      flag = "bNeedDisablePhone";
      break;
    default:
      return FALSE;
  }
  if (!UpdateBlackUsbItem(dev.strVid.c_str(), dev.strPid.c_str(), type)) return FALSE;
  tavro::log(kTag, 4, "%s", flag);
  return TRUE;
}

// Checks the white list first, then the black list, both ignoring case. A match in either returns
// FALSE, so a pair gets at most one rule line. The format check comes later, so an unlisted pair
// in upper case is refused.
BOOL CDevManager::UpdateBlackUsbItem(const char* vid, const char* pid, EUsbDevType type) {
  WhiteUsbIDList* white = WhiteListOf(type);
  WhiteUsbIDList* black = BlackList(type);
  if (white == nullptr || black == nullptr || vid == nullptr || pid == nullptr) {
    tavro::log(kTag, 2, "CDevManager::UpdateBlackUsbItem unknown usb dev type, eUsbDevType=%d",
               static_cast<int>(type));
    return FALSE;
  }
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  const std::string v(vid), p(pid);
  for (const SWhiteUsbID& id : *white) {
    tavro::log(kTag, 4, "Current vid/pid<%s:%s>,WhiteList vid/pid<%s:%s>", vid, pid, id.strVid.c_str(),
               id.strPid.c_str());
    if (SameIdIgnoringCase(v, id.strVid) && SameIdIgnoringCase(p, id.strPid)) {
      tavro::log(kTag, 4, "bInWhite = TRUE");
      return FALSE;
    }
  }
  for (const SWhiteUsbID& id : *black) {
    tavro::log(kTag, 4, "Current vid/pid<%s:%s>,BlackList vid/pid<%s:%s>", vid, pid, id.strVid.c_str(),
               id.strPid.c_str());
    if (SameIdIgnoringCase(v, id.strVid) && SameIdIgnoringCase(p, id.strPid)) return FALSE;
  }
  // Only "%04x" texts reach the rule file.
  if (!IsDeviceId(v) || !IsDeviceId(p)) {
    tavro::log(kTag, 1, "[UpdateBlackUsbItem]refused vid/pid<%s:%s>: not 4 lower-case hex digits.", vid, pid);
    return FALSE;
  }
  tavro::log(kTag, 2, "[UpdateBlackUsbItem]BlackList add vid/pid<%s:%s>", vid, pid);
  // Not black-listed unless the rule is really in the file, so the next
  // arrival of the pair tries again.
  if (!WriteRuleFile(type, m_strRuleText[type] + BlockRuleLine(v, p) + "\t\n")) return FALSE;
  black->push_front(SWhiteUsbID{v, p});
  return TRUE;
}

// Modes: 0 removes, pauses three seconds, reloads the rules and adds; 1 only removes; 2 reloads
// and adds; any other mode does nothing. Returns TRUE whenever the ids pass, whatever the commands
// do.
BOOL CDevManager::ReloadUdev(_SDeviceInfo dev, int mode) {
  if (!IsDeviceId(dev.strVid) || !IsDeviceId(dev.strPid)) {
    tavro::log(kTag, 1, "[ReloadUdev]refused vid/pid<%s:%s>: not 4 lower-case hex digits.", dev.strVid.c_str(),
               dev.strPid.c_str());
    return FALSE;
  }
  const std::string match = " --attr-match=idVendor=" + dev.strVid + " --attr-match=idProduct=" + dev.strPid;
  const std::string removeCmd = "udevadm trigger -c remove" + match;
  const std::string addCmd = "udevadm trigger -c add" + match;
  // The rules are reloaded before the add is replayed, so udev judges the new event by the current
  // rule files.
  const std::string reloadCmd = "udevadm control --reload-rules";
  switch (mode) {
    case 0:
      tavro::log(kTag, 2, "[ReloadUdev]removeCmd<%s>", removeCmd.c_str());
      vyk::RunShell(removeCmd);
      DevPause(3);
      vyk::RunShell(reloadCmd);
      tavro::log(kTag, 2, "[ReloadUdev]addCmd<%s>", addCmd.c_str());
      vyk::RunShell(addCmd);
      break;
    case 1:
      vyk::RunShell(removeCmd);
      break;
    case 2:
      vyk::RunShell(reloadCmd);
      tavro::log(kTag, 2, "[ReloadUdev]addCmd<%s>", addCmd.c_str());
      vyk::RunShell(addCmd);
      break;
    default:
      break;
  }
  return TRUE;
}

// Clears or sets the daemon's execute bit, then stops or starts the service. The command results
// are not checked.
void CDevManager::SwitchBluetooth(bool disable) {
  tavro::log(kTag, 1, "HaveDisableBluetooth changed");
  const std::string daemon = vyk::ShellPath(kBluetoothd);
  // In sequence: the service must not start before the daemon is executable.
  if (disable) {
    tavro::log(kTag, 1, "HaveDisableBluetooth true");
    vyk::RunShell("chmod -x " + daemon);
    vyk::RunShell("service bluetooth stop");
  } else {
    tavro::log(kTag, 1, "HaveDisableBluetooth false");
    vyk::RunShell("chmod +x " + daemon);
    vyk::RunShell("service bluetooth start");
  }
  DevPause(1);
}
