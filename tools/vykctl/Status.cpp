// SPDX-License-Identifier: Apache-2.0
// vykctl status: what an administrator asks first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "AssetInfoMng.h"
#include "AssetQueueFormat.h"
#include "CfgFile.h"
#include "DevManager.h"
#include "RootedPath.h"
#include "TavroUtility.h"
#include "VykAgentCommon.h"
#include "VykIdentity.h"
#include "VykInstance.h"
#include "Vykctl.h"

namespace fe {

namespace {

// What an administrator asks first, from the agent's instance lock, its
// published status and its own files. Exit status as `systemctl is-active`
// users expect: 0 running and online, 1 running but offline, 3 not running,
// 4 when it cannot be told (the lock file is not readable: not root).
enum { kStatusOnline = 0, kStatusOffline = 1, kStatusNotRunning = 3, kStatusUnknown = 4 };

// Shows a time as local "YYYY-MM-DD HH:MM:SS". Zero or a negative value, which the callers use for
// "no file" or "no report", reads "never". If the conversion fails, the bare seconds are shown, so
// 1234 would print as "1234".
std::string TimeText(time_t t) {
  if (t <= 0) return "never";
  struct tm tmv;
  char buf[32];
  if (localtime_r(&t, &tmv) == nullptr || strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tmv) == 0)
    return std::to_string(static_cast<long long>(t));
  return buf;
}

// Filled only by ReadQueueFacts: present means a regular file was opened, bytes is its whole size,
// and items counts only the items walked whole before any damage.
struct QueueFacts {
  bool present = false;
  unsigned long long items = 0, bytes = 0;
  bool damaged = false;  // a head or item cut short at the end
};

// Walks the item heads of the report queue (AssetQueueFormat.h) without
// reading the payloads.
QueueFacts ReadQueueFacts(const std::string& path) {
  QueueFacts q;
  // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps a FIFO at this path from blocking the
  // open; a failed open returns the facts all false and zero.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return q;
  struct stat st;
  // Anything but a regular file is closed again and reported as absent.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    q.present = true;
    q.bytes = static_cast<unsigned long long>(st.st_size);
    unsigned long long at = 0;
    // Each item is a head of aimq::kHeadSize bytes followed by the payload length that head
    // encodes, so at jumps from head to head and only the heads are ever read.
    while (at < q.bytes) {
      unsigned char head[aimq::kHeadSize];
      // Fewer bytes left than a whole head, or a short read, ends the walk with damaged set; the
      // items already counted stay counted.
      if (q.bytes - at < aimq::kHeadSize ||
          pread(fd, head, sizeof(head), static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof(head))) {
        q.damaged = true;
        break;
      }
      const unsigned long long len = aimq::DecodeLen(head + aimq::kLenOffset);
      // A zero length counts as damage too, and the bound is the bytes left after this head (the
      // check above keeps that subtraction from wrapping): if 40 bytes remain after the head and
      // it claims 100, the walk stops without counting that item.
      if (len == 0 || len > q.bytes - at - aimq::kHeadSize) {
        q.damaged = true;
        break;
      }
      ++q.items;
      at += aimq::kHeadSize + len;
    }
  }
  close(fd);
  return q;
}

// lstat does not follow a symbolic link; a missing file or one that is not regular gives 0, which
// TimeText shows as "never".
time_t FileMTime(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_mtime : 0;
}

// The last whole report the server acknowledged: the report cycle keeps its
// time as ReportStamp and TotalAssetReported=1 in the settings file (root
// only). -1 when the file cannot be read.
time_t LastWholeReport() {
  const std::string path = vyk::RootedPath("/etc/Vyk/vykInfo.conf");
  // A settings file that does not exist means no report yet (0); any other failure to load it
  // gives -1, which is shown as unknown.
  if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return 0;
  CCfgFile cfg(128);
  if (cfg.LoadCfgFile(path.c_str()) != 0) return -1;
  int reported = 0;
  char stamp[32] = {0};
  // The stamp counts only when TotalAssetReported reads exactly 1; a missing key or any other
  // value gives 0.
  if (cfg.GetValue("TotalAssetReported", reported) != 0 || reported != 1) return 0;
  if (cfg.GetValue("ReportStamp", stamp, sizeof(stamp)) != 0) return 0;
  char* end = nullptr;
  // The stamp must be all decimal digits and above zero: "1234" gives 1234, while "12a", "" or "0"
  // give 0.
  long long t = strtoll(stamp, &end, 10);
  return (end != stamp && *end == '\0' && t > 0) ? static_cast<time_t>(t) : 0;
}

// mask is the policy's dwDeviceDisable, and white holds white-list sizes indexed by E_USB_STOR,
// E_USB_OTHER and E_USB_PHONE.
struct PolicyFacts {
  bool stored = false;  // the policy file exists and was read
  DWORD mask = 0;
  size_t white[3] = {0, 0, 0};
};

// Counts the ";"-separated entries of the device manager's white list for one USB class.
size_t CountWhite(EUsbDevType type) {
  std::string text;
  g_devManager.GetWhiteUsblist(text, type);
  std::vector<std::string> ids;
  SplitString(text, ids, ";");
  return ids.size();
}

// The stored device policy, read as the agent reads it at start-up
// (including its fall-back for a damaged file, which depends on whether the
// machine is registered and on the customization's USB default).
PolicyFacts ReadPolicyFacts() {
  PolicyFacts f;
  // A missing or unreadable policy file leaves stored false; AddAgentFacts later tells these two
  // cases apart.
  if (access(vyk::RootedPath("/etc/Vyk/vykDevPolicy.ini").c_str(), R_OK) != 0) return f;
  // The level is put back right after ReadDevicePolicy, before the early return, so the tool's log
  // level is the same whether or not the policy was read.
  const unsigned char level = utl_GetLogLevel();
  utl_SetLogLevel(0);  // the readers' own log lines are for the agent's log
  // The stored check covers the client id with the policy.
  ReadClientId();
  // The asset number is kept encrypted under AssetNo. It is decrypted into g_szAssetNo only when
  // present, non-empty and decryptable; otherwise g_szAssetNo is left as it was.
  CCfgFile info(128);
  char crypt[128] = {0};
  if (info.LoadOwnCfgFile(vyk::RootedPath("/etc/Vyk/vykInfo.conf").c_str()) == 0 &&
      info.GetValue("AssetNo", crypt, sizeof(crypt)) == 0 && crypt[0] != '\0') {
    char plain[decltype(g_szAssetNo)::kSize] = {0};
    int len = sizeof(plain);
    if (utl_decrpt(plain, &len, crypt) == 0) g_szAssetNo.Set(plain);
  }
  VYKOptionsInfo opts;
  // The customization's USB default is copied into g_vykEntry before the policy is read, because
  // the fall-back for a damaged file depends on it.
  if (utl_LoadVYKCusInfo(&opts)) g_vykEntry.ulbMonUsb = static_cast<USHORT>(opts.dwUsbDefault);
  VykDevicePolicyInfo policy;
  std::string message;
  f.stored = ReadDevicePolicy(policy, message) != FALSE;
  utl_SetLogLevel(level);
  if (!f.stored) return f;
  f.mask = policy.dwDeviceDisable;
  // A white list is counted only for a class the mask disables; for any other class the count
  // stays 0.
  f.white[E_USB_STOR] = policy.HaveDisableUsbStorage() ? CountWhite(E_USB_STOR) : 0;
  f.white[E_USB_OTHER] = policy.HaveDisableUsbOther() ? CountWhite(E_USB_OTHER) : 0;
  f.white[E_USB_PHONE] = policy.HaveDisableUsbPhone() ? CountWhite(E_USB_PHONE) : 0;
  return f;
}

// Names each rule type by its index, as BlockedDevice::type is used in AddAgentFacts.
const char* const kClassWords[3] = {"storage", "other", "phone"};

struct BlockedDevice {
  std::string vid, pid;
  int type;
};

// The vendor/product pairs the agent's block rules name now.
std::vector<BlockedDevice> ReadBlockedDevices() {
  std::vector<BlockedDevice> out;
  // There is one rule file per type, from E_USB_STOR to E_USB_PHONE. A file that cannot be opened
  // is skipped; the "e" mode sets close-on-exec.
  for (int type = E_USB_STOR; type <= E_USB_PHONE; ++type) {
    FILE* fp = fopen(vyk::RootedPath(DevRuleFilePath(type)).c_str(), "re");
    if (fp == nullptr) continue;
    char line[512];
    while (fgets(line, sizeof(line), fp) != nullptr) {
      const char* v = strstr(line, "ATTR{idVendor}==\"");
      const char* p = strstr(line, "ATTR{idProduct}==\"");
      // Only a line naming both attributes counts, and each value runs to its next quote:
      // ATTR{idVendor}=="abcd" with ATTR{idProduct}=="1234" gives abcd and 1234. Pairs that
      // IsDeviceId rejects are dropped. A line longer than the buffer is read in pieces, each
      // matched on its own.
      if (v == nullptr || p == nullptr) continue;
      v += strlen("ATTR{idVendor}==\"");
      p += strlen("ATTR{idProduct}==\"");
      std::string vid(v, strcspn(v, "\"")), pid(p, strcspn(p, "\""));
      if (IsDeviceId(vid) && IsDeviceId(pid)) out.push_back({vid, pid, type});
    }
    fclose(fp);
  }
  return out;
}

void AddAgentFacts(Output& out) {
  // The install directory is filled in when the main path is empty, before the asset manager's
  // file paths are asked for.
  if (g_szMainPath[0] == '\0') snprintf(g_szMainPath, sizeof(g_szMainPath), "%s", utl_GetInstallDir());
  const time_t collected = FileMTime(CAssetManager::SnapFilePath());
  out.Text("", "collected", TimeText(collected))
      .Number("last_collection", nullptr, static_cast<unsigned long long>(collected));
  const time_t reported = LastWholeReport();
  out.Text("", "last report",
           reported < 0 ? "unknown (settings not readable)" : TimeText(reported))
      .Number("last_report", nullptr, static_cast<unsigned long long>(reported < 0 ? 0 : reported));

  const QueueFacts q = ReadQueueFacts(CAssetManager::AimFilePath());
  // For example, 1 whole item in 52 bytes reads "1 item, 52 bytes", and 3 items in 200 bytes with
  // a cut-short tail read "3 items, 200 bytes (damaged tail)".
  std::string queue = std::to_string(q.items) + (q.items == 1 ? " item, " : " items, ") +
                      std::to_string(q.bytes) + " bytes" + (q.damaged ? " (damaged tail)" : "");
  out.Text("", "report queue", queue)
      .Number("queue_items", nullptr, q.items)
      .Number("queue_bytes", nullptr, q.bytes)
      .Raw("queue_damaged", nullptr, "", q.damaged ? "true" : "false");

  const PolicyFacts pol = ReadPolicyFacts();
  // This policy carries only the stored mask, so its Have... tests answer for that mask; with no
  // stored policy the mask is 0 and every test is false.
  VykDevicePolicyInfo probe;
  probe.dwDeviceDisable = pol.mask;
  struct {
    bool on;
    const char* word;
  } const classes[] = {{probe.HaveDisableUsbStorage(), "usb-storage"}, {probe.HaveDisableUsbOther(), "usb-other"},
                       {probe.HaveDisableUsbPhone(), "usb-phone"},     {probe.HaveDisableBluetooth(), "bluetooth"},
                       {probe.HaveDisableInfrared(), "infrared"}};
  std::string disabled, disabledJson = "[";
  // The separator goes in only after a first entry ("[" alone has size 1): storage and bluetooth
  // disabled give "usb-storage, bluetooth" and ["usb-storage","bluetooth"].
  for (const auto& c : classes) {
    if (!c.on) continue;
    disabled += (disabled.empty() ? "" : ", ") + std::string(c.word);
    disabledJson += (disabledJson.size() > 1 ? "," : "") + Json(c.word);
  }
  disabledJson += "]";
  std::string policyText;
  // Without a stored policy, a missing file means nothing is disabled, while a file that is
  // present but was not read leaves the policy unknown.
  if (!pol.stored) {
    const std::string file = vyk::RootedPath("/etc/Vyk/vykDevPolicy.ini");
    policyText = (access(file.c_str(), F_OK) != 0 && errno == ENOENT) ? "none stored (nothing disabled)"
                                                                      : "unknown (not readable)";
  } else {
    policyText = (disabled.empty() ? std::string("nothing disabled") : disabled + " disabled") +
                 "; white lists: storage " + std::to_string(pol.white[E_USB_STOR]) + ", other " +
                 std::to_string(pol.white[E_USB_OTHER]) + ", phone " + std::to_string(pol.white[E_USB_PHONE]);
  }
  char mask[16];
  // The mask prints with at least five uppercase hex digits, so a mask of 0x1A prints as 0x0001A.
  snprintf(mask, sizeof(mask), "0x%05lX", static_cast<unsigned long>(pol.mask));
  out.Text("", "device policy", policyText)
      .Raw("device_policy_stored", nullptr, "", pol.stored ? "true" : "false")
      .Text("device_policy_mask", nullptr, mask)
      .Raw("disabled_classes", nullptr, "", disabledJson)
      .Number("white_list_storage", nullptr, pol.white[E_USB_STOR])
      .Number("white_list_other", nullptr, pol.white[E_USB_OTHER])
      .Number("white_list_phone", nullptr, pol.white[E_USB_PHONE]);

  std::string blocked, blockedJson = "[";
  for (const BlockedDevice& d : ReadBlockedDevices()) {
    blocked += (blocked.empty() ? "" : ", ") + d.vid + ":" + d.pid + " (" + kClassWords[d.type] + ")";
    // Each rule shows as "abcd:1234 (storage)" in text and as
    // {"vendor":"abcd","product":"1234","class":"storage"} in JSON.
    blockedJson += (blockedJson.size() > 1 ? "," : "") + std::string("{\"vendor\":") + Json(d.vid) +
                   ",\"product\":" + Json(d.pid) + ",\"class\":" + Json(kClassWords[d.type]) + "}";
  }
  blockedJson += "]";
  // When there are no rules, the text reads "none" and the JSON is [].
  out.Raw("blocked", "blocked now", blocked.empty() ? "none" : blocked, blockedJson);
}

}  // namespace

int Status(int argc, char** argv) {
  bool json = HasFlag(argc, argv, "--json");
  // argc counts the words after "status". So "status --json" passes, while "status x" or "status
  // --json x" print usage and give 2.
  if (argc > (json ? 1 : 0)) {
    Usage(stderr);
    return 2;
  }
  std::string why;
  // A negative holder means the lock could not be read, with why set; 0 means no holder; otherwise
  // it is the agent's process id.
  const pid_t pid = InstanceLockHolder(&why);
  Output out(json);
  int rc = kStatusNotRunning;
  if (pid < 0) {
    fprintf(stderr, "vykctl: cannot tell whether the agent runs: %s\n", why.c_str());
    out.Text("agent", "agent", "unknown").Raw("running", nullptr, "", "null").Number("pid", nullptr, 0);
    rc = kStatusUnknown;
  } else if (pid == 0) {
    out.Text("agent", "agent", "not running").Raw("running", nullptr, "", "false").Number("pid", nullptr, 0);
  } else {
    out.Text("agent", "agent", "running (process " + std::to_string(pid) + ")")
        .Raw("running", nullptr, "", "true")
        .Number("pid", nullptr, static_cast<unsigned long long>(pid));
    // A running agent counts as offline until its published record says it is online.
    rc = kStatusOffline;
  }
  // The published record outlives an agent that died: only a running
  // agent's is shown.
  ShareMemSrvcToUiStatusInfo st;
  // With pid -1 the record is still shown when present, but rc stays 4, because only an agent
  // known to be running can be online.
  if (pid != 0 && ReadRecord(VYK_SHM_SRVC2UI_STATUS, &st)) {
    AddStatus(out, st);
    if (pid > 0 && st.dwVykOnlineStatus == DOS_ONLINE) rc = kStatusOnline;
  } else if (pid > 0) {
    fprintf(stderr, "vykctl: no status published yet (segment \"%s\" not found)\n", VYK_SHM_SRVC2UI_STATUS);
    out.Text("online", "online", OnlineWord(DOS_PENDING));
  }
  // The file facts are added whatever the agent's state, so a stopped agent still shows its last
  // collection, queue and policy.
  AddAgentFacts(out);
  out.Print();
  return rc;
}

}  // namespace fe
