/*
 * Reads the server's INI configuration and its policy file into ServerConfig and ServerPolicy,
 * checking each key's value and range and naming the line of the first error. Both parsers work on
 * a copy and assign the result only when the whole text passes, so a bad file leaves the caller's
 * settings untouched. PolicySource holds the current parsed policy and its text: Init loads the
 * file once, Take replaces it from given text, and Refresh re-reads the file only when its size or
 * modification time changed, keeping the last good policy when the file is missing or bad. Each
 * policy taken must also fit one reply datagram.
 */
#include "SrvConfig.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "SrvCommon.h"
#include "SrvDocs.h"

namespace vyksrv {

namespace {

// Caps a white list at 1000 entries, and every seconds setting at 100 days (8,640,000 seconds).
const size_t kMaxWhiteItems = 1000;
const unsigned long kMaxSeconds = 100u * 24 * 3600;

std::string At(const IniEntry& e) { return "line " + std::to_string(e.line) + " (" + e.key + "): "; }

bool Bool(const IniEntry& e, bool& out, std::string& err) {
  if (ParseBool(e.value, out)) return true;
  err = At(e) + "expected true or false";
  return false;
}

// Wraps ParseUInt so a bad value names the line, the key and the upper bound.
bool Num(const IniEntry& e, unsigned long max, unsigned long& out, std::string& err) {
  if (ParseUInt(e.value, max, out)) return true;
  err = At(e) + "expected a whole number up to " + std::to_string(max);
  return false;
}

// Bytes below 0x20 only; DEL and bytes above 0x7F are allowed.
bool HasControl(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

// Splits at any character of seps and trims spaces and tabs, dropping empty pieces: "a, ,b" with
// ",;" gives a and b.
std::vector<std::string> SplitList(const std::string& text, const char* seps) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&]() {
    size_t b = cur.find_first_not_of(" \t");
    if (b != std::string::npos) {
      size_t e = cur.find_last_not_of(" \t");
      out.push_back(cur.substr(b, e - b + 1));
    }
    cur.clear();
  };
  for (char c : text) {
    if (strchr(seps, c) != nullptr) {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  flush();
  return out;
}

bool IsHex4(const std::string& s) {
  return s.size() == 4 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// "vid pid; vid pid" (',' also separates entries); ids are 4 hex digits,
// kept in lower case as the agent reads devices.
bool WhiteList(const IniEntry& e, std::vector<UsbId>& out, std::string& err) {
  std::vector<UsbId> list;
  for (const std::string& item : SplitList(e.value, ";,")) {
    std::vector<std::string> parts = SplitList(item, " \t:");
    // Each entry needs exactly two ids, split on blanks or ':', so "1a2b 3c4d" and "1a2b:3c4d"
    // both pass, while a third word fails the whole line.
    if (parts.size() != 2 || !IsHex4(parts[0]) || !IsHex4(parts[1])) {
      err = At(e) + "white-list entry \"" + Printable(item, 40) + "\" is not \"vid pid\" (4 hex digits each)";
      return false;
    }
    list.push_back({ToLower(parts[0]), ToLower(parts[1])});
  }
  // The count is checked after every entry is parsed; an empty value gives an empty list.
  if (list.size() > kMaxWhiteItems) {
    err = At(e) + "more than " + std::to_string(kMaxWhiteItems) + " entries";
    return false;
  }
  out.swap(list);
  return true;
}

}  // namespace

// Starts from the caller's settings, so keys the text leaves out keep their values; section and
// key names match case-insensitively, values are taken as written except where lowered below.
bool ParseServerConfig(const std::string& text, ServerConfig& cfg, std::string& err) {
  std::vector<IniEntry> entries;
  if (!ParseIni(text, entries, err)) return false;
  ServerConfig c = cfg;
  bool vendorsSeen = false;
  for (const IniEntry& e : entries) {
    std::string sec = ToLower(e.section), key = ToLower(e.key);
    if (sec == "vendors") {
      // The first [vendors] entry empties the inherited vendor list, so the file's vendors replace
      // it rather than add to it; vendor names keep their case.
      if (!vendorsSeen) c.vendors.clear();
      vendorsSeen = true;
      if (HasControl(e.key) || e.key.size() > 64) {
        err = At(e) + "bad vendor name";
        return false;
      }
      std::vector<std::string> types = SplitList(e.value, ",;");
      for (const std::string& t : types) {
        if (HasControl(t) || t.size() > 32) {
          err = At(e) + "bad asset type";
          return false;
        }
      }
      c.vendors.emplace_back(e.key, types);
      continue;
    }
    if (sec == "retention") {
      bool known = false;
      std::string why;
      if (!SetRetentionKey(key, e.value, c.retention, known, why)) {
        err = At(e) + why;
        return false;
      }
      continue;
    }
    if (sec == "store") {
      if (key != "url") {
        err = At(e) + "unknown key in [store]";
        return false;
      }
      if (e.value.empty() || HasControl(e.value)) {
        err = At(e) + "a SQLite file or a postgresql:// URL";
        return false;
      }
      c.storeUrl = e.value;
      continue;
    }
    // registration, server and limits share one key set: any key below is accepted in any of these
    // three sections.
    if (sec != "registration" && sec != "server" && sec != "limits") {
      err = At(e) + "unknown section [" + e.section + "]";
      return false;
    }
    bool ok = true;
    if (key == "numbering") {
      std::string v = ToLower(e.value);
      if (v == "server") {
        c.numbering = Numbering::Server;
      } else if (v == "client") {
        c.numbering = Numbering::Client;
      } else {
        err = At(e) + "expected server or client";
        return false;
      }
    } else if (key == "auto_register") {
      ok = Bool(e, c.autoRegister, err);
    } else if (key == "audit") {
      std::string v = ToLower(e.value);
      if (v == "none") {
        c.auditRequired = false;
      } else if (v == "required") {
        c.auditRequired = true;
      } else {
        err = At(e) + "expected none or required";
        return false;
      }
    } else if (key == "accept_new_numbers") {
      ok = Bool(e, c.acceptNewNumbers, err);
    } else if (key == "asset_prefix") {
      if (e.value.size() > 20 || HasControl(e.value)) {
        err = At(e) + "at most 20 printable characters";
        return false;
      }
      c.assetPrefix = e.value;
    } else if (key == "remind_interval") {
      // Minutes, up to 525600 (365 days).
      ok = Num(e, 525600, c.remindMinutes, err);
    } else if (key == "server_version") {
      if (e.value.size() > 64 || HasControl(e.value)) {
        err = At(e) + "at most 64 printable characters";
        return false;
      }
      c.serverVersion = e.value;
    } else if (key == "encrypt") {
      ok = Bool(e, c.encrypt, err);
    } else if (key == "offline_after") {
      ok = Num(e, kMaxSeconds, c.offlineAfter, err);
    } else if (key == "new_clients_per_source_minute") {
      ok = Num(e, 1000000, c.newClientsPerSourceMinute, err);
    } else if (key == "reports_per_client_minute") {
      ok = Num(e, 1000000, c.reportsPerClientMinute, err);
    } else if (key == "reports_per_source_minute") {
      ok = Num(e, 1000000, c.reportsPerSourceMinute, err);
    } else if (key == "max_report_bytes") {
      // Between 4096 bytes and 256 MiB; the lower bound is checked only after the number parsed.
      ok = Num(e, 256ul << 20, c.maxReportBytes, err);
      if (ok && c.maxReportBytes < 4096) {
        err = At(e) + "at least 4096";
        return false;
      }
    } else if (key == "max_report_elements") {
      ok = Num(e, 100000000, c.maxReportElements, err);
      if (ok && c.maxReportElements < 100) {
        err = At(e) + "at least 100";
        return false;
      }
    } else if (key == "max_sessions") {
      ok = Num(e, 100000000, c.maxSessions, err);
    } else if (key == "group_max_writes") {
      ok = Num(e, 100000, c.groupMaxWrites, err);
      if (ok && c.groupMaxWrites < 1) {
        err = At(e) + "at least 1";
        return false;
      }
    } else if (key == "group_max_wait_ms") {
      ok = Num(e, 10000, c.groupMaxWaitMs, err);
    } else if (key == "writer_queue_bytes") {
      // Between 1 MiB and 64 GiB.
      ok = Num(e, 64ul << 30, c.writerQueueBytes, err);
      if (ok && c.writerQueueBytes < (1ul << 20)) {
        err = At(e) + "at least 1048576";
        return false;
      }
    } else if (key == "decode_threads") {
      unsigned long n = 0;
      // Only lower-case "auto" selects -1, which DecodeThreads turns into a count; a number from 0
      // to 64 is taken as given, and a bad value's error gets " or auto" appended.
      if (e.value == "auto") {
        c.decodeThreads = -1;
      } else if ((ok = Num(e, 64, n, err))) {
        c.decodeThreads = static_cast<int>(n);
      } else {
        err += " or auto";
      }
    } else {
      err = At(e) + "unknown key";
      return false;
    }
    if (!ok) return false;
  }
  // Assigned only after every entry passed.
  cfg = c;
  return true;
}

bool LoadServerConfig(const std::string& path, ServerConfig& cfg, std::string& err) {
  std::string text;
  if (!ReadTextFile(path, text, err)) return false;
  if (!ParseServerConfig(text, cfg, err)) {
    err = path + ": " + err;
    return false;
  }
  return true;
}

bool ParseServerPolicy(const std::string& text, ServerPolicy& policy, std::string& err) {
  std::vector<IniEntry> entries;
  if (!ParseIni(text, entries, err)) return false;
  ServerPolicy p;  // a file states the whole policy: what it leaves out is the default
  // Section and key names are lowered, so PolicyInterval and policyinterval are the same key.
  for (const IniEntry& e : entries) {
    std::string sec = ToLower(e.section), key = ToLower(e.key);
    bool ok = true;
    if (sec == "common") {
      if (key == "policyinterval") {
        ok = Num(e, kMaxSeconds, p.policyInterval, err);
      } else if (key == "heartbeatinterval") {
        ok = Num(e, kMaxSeconds, p.heartbeatInterval, err);
      } else if (key == "reheartbeatcount") {
        ok = Num(e, 100, p.reHeartbeatCount, err);
      } else if (key == "reheartbeatinterval") {
        ok = Num(e, 3600, p.reHeartbeatInterval, err);
      } else {
        err = At(e) + "unknown key in [common]";
        return false;
      }
    } else if (sec == "asset") {
      if (key == "assetchangeinterval") {
        ok = Num(e, kMaxSeconds, p.assetChangeInterval, err);
      } else if (key == "reportassetinfointerval") {
        // This interval is capped at 3650 rather than kMaxSeconds.
        ok = Num(e, 3650, p.reportInterval, err);
      } else if (key == "reportipchange") {
        ok = Bool(e, p.reportIPChange, err);
      } else {
        err = At(e) + "unknown key in [asset]";
        return false;
      }
    } else if (sec == "usb") {
      if (key == "ismonitorusb") {
        ok = Bool(e, p.monitorUsb, err);
      } else if (key == "ismonitorread") {
        ok = Bool(e, p.monitorRead, err);
      } else if (key == "ismonitorusbstoreplug") {
        ok = Bool(e, p.monitorStoragePlug, err);
      } else if (key == "reportusbevents") {
        ok = Bool(e, p.reportUsbEvents, err);
      } else {
        err = At(e) + "unknown key in [usb]";
        return false;
      }
    } else if (sec == "device") {
      if (key == "isdevicereport") {
        ok = Bool(e, p.deviceReport, err);
      } else if (key == "disableinfrared") {
        ok = Bool(e, p.disableInfrared, err);
      } else if (key == "disablebluetooth") {
        ok = Bool(e, p.disableBluetooth, err);
      } else if (key == "isdisableother") {
        ok = Bool(e, p.disableUsbOther, err);
      } else if (key == "isdisablestore") {
        ok = Bool(e, p.disableUsbStorage, err);
      } else if (key == "isdisablephone") {
        ok = Bool(e, p.disableUsbPhone, err);
      } else if (key == "disabledevicewarningmsg") {
        if (e.value.size() > 512 || HasControl(e.value)) {
          err = At(e) + "at most 512 printable bytes";
          return false;
        }
        p.warningMsg = e.value;
      } else {
        err = At(e) + "unknown key in [device]";
        return false;
      }
    } else if (sec == "whitelist") {
      if (key == "storage") {
        // A later storage, other or phone line replaces the earlier list of the same name, since
        // WhiteList swaps its result in.
        ok = WhiteList(e, p.whiteStorage, err);
      } else if (key == "other") {
        ok = WhiteList(e, p.whiteOther, err);
      } else if (key == "phone") {
        ok = WhiteList(e, p.whitePhone, err);
      } else {
        err = At(e) + "unknown key in [whitelist] (storage, other, phone)";
        return false;
      }
    } else {
      err = At(e) + "unknown section [" + e.section + "]";
      return false;
    }
    if (!ok) return false;
  }
  policy = p;
  return true;
}

namespace {
// The policy reply must fit one datagram: checked with the longest extras the
// server puts in (the UTF-8 text is never shorter than its GBK form).
bool FitsOneDatagram(const ServerPolicy& p, std::string& err) {
  // Measures the reply built with fixed extras of 6, 32 and 64 characters; the length is rounded
  // up to a multiple of 8 before the comparison, e.g. 1001 bytes counts as 1008.
  PolicyExtra extra{"server", std::string(32, 'o'), std::string(64, 'u')};
  size_t len = PolicyReplyDoc(p, extra).size();
  if ((len + 7) / 8 * 8 <= vykwire::kMaxBody) return true;
  err = "the policy reply would be " + std::to_string(len) + " bytes, more than one datagram holds (" +
        std::to_string(vykwire::kMaxBody) + "); shorten the white lists";
  return false;
}
}  // namespace

PolicySource::PolicySource(std::string path) : m_path(std::move(path)) {}

// Size plus modification time in nanoseconds identify one state of the file; false when stat
// fails.
bool PolicySource::Stamp(long long& size, long long& mtimeNs) const {
  struct stat st;
  if (stat(m_path.c_str(), &st) != 0) return false;
  size = static_cast<long long>(st.st_size);
  mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return true;
}

// An empty path means no policy file and succeeds with nothing loaded. The stamp is taken before
// the read and kept even if the file then fails; when stat fails it stays -1.
bool PolicySource::Init(std::string& err) {
  if (m_path.empty()) return true;
  std::string text;
  long long size = -1, mtime = -1;
  Stamp(size, mtime);
  m_size = size;
  m_mtimeNs = mtime;
  if (!ReadTextFile(m_path, text, err)) return false;
  ServerPolicy p;
  if (!ParseServerPolicy(text, p, err) || !FitsOneDatagram(p, err)) {
    err = m_path + ": " + err;
    return false;
  }
  m_policy = p;
  m_text = text;
  return true;
}

// Replaces the policy from text given directly, with the same checks; the file stamp is not
// touched, so Refresh re-reads the file only once it changes.
bool PolicySource::Take(const std::string& text, std::string& err) {
  ServerPolicy p;
  if (!ParseServerPolicy(text, p, err) || !FitsOneDatagram(p, err)) return false;
  m_policy = p;
  m_text = text;
  return true;
}

// Returns true only when a new policy was taken. A missing file sets the stamp to -2, which logs
// the loss once and makes the file's return count as a change. The stamp is updated before
// parsing, so a bad file is reported once and not re-read until it changes again.
bool PolicySource::Refresh() {
  if (m_path.empty()) return false;
  long long size = -1, mtime = -1;
  if (!Stamp(size, mtime)) {
    if (m_size != -2) Log(1, "policy file %s is gone; the last policy stays in force", m_path.c_str());
    m_size = -2;
    return false;
  }
  if (size == m_size && mtime == m_mtimeNs) return false;
  m_size = size;
  m_mtimeNs = mtime;
  std::string text, err;
  ServerPolicy p;
  if (!ReadTextFile(m_path, text, err) || !ParseServerPolicy(text, p, err) || !FitsOneDatagram(p, err)) {
    Log(1, "policy file %s not taken, the last policy stays in force: %s", m_path.c_str(), err.c_str());
    return false;
  }
  m_policy = p;
  m_text = text;
  Log(2, "policy file %s re-read", m_path.c_str());
  return true;
}

// A configured count, 0 included, is used as is; auto (-1) uses the core count capped at 4, e.g. 8
// cores give 4 and 2 give 2, and 1 when the core count is unknown.
size_t DecodeThreads(const ServerConfig& cfg) {
  if (cfg.decodeThreads >= 0) return static_cast<size_t>(cfg.decodeThreads);
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : std::min<size_t>(4, cores);
}

}  // namespace vyksrv
