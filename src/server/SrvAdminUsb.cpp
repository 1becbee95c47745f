// SPDX-License-Identifier: Apache-2.0
// `vyk-server usb`: the USB device events the agents reported, and the
// blocked devices of one machine for `show`.
#include <cstring>
#include <ctime>

#include "SrvAdmin.h"
#include "SrvFleet.h"
#include "SrvCommon.h"

namespace vyksrv {

namespace {

// Joins the cells with commas, each passed through CsvQuote, and ends the line with CR LF, so the
// csv header and every row share one line format.
std::string CsvLine(const std::vector<std::string>& cells) {
  std::string l;
  for (size_t i = 0; i < cells.size(); ++i) l += (i ? "," : "") + CsvQuote(cells[i]);
  return l + "\r\n";
}

std::string Printable(const std::string& s) {
  std::string out;
  for (char c : s) out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  return out;
}

// Empty cells show as a single '-' so a blank field still shows as a column entry in the table.
std::string Dash(const std::string& s) { return s.empty() ? "-" : Printable(s); }

// A machine without an asset number is named by its client id, e.g. client 17 prints as "#17".
std::string Machine(const UsbEventRow& r) {
  return r.assetNo.empty() ? "#" + std::to_string(r.client) : r.assetNo;
}

// One event as a JSON object; times go through FormatTime, so an unset time of 0 appears as the
// string "-", and client and device_class are the only bare numbers.
std::string EventJson(const UsbEventRow& r) {
  return "{\"time\":" + JsonString(FormatTime(r.time)) + ",\"client\":" + std::to_string(r.client) +
         ",\"asset_no\":" + JsonString(r.assetNo) + ",\"computer_name\":" + JsonString(r.computerName) +
         ",\"action\":" + JsonString(r.action) + ",\"vid\":" + JsonString(r.vid) + ",\"pid\":" + JsonString(r.pid) +
         ",\"serial\":" + JsonString(r.serial) + ",\"device_class\":" + std::to_string(r.devClass) +
         ",\"interface_classes\":" + JsonString(r.interfaceClasses) + ",\"kind\":" + JsonString(r.kind) +
         ",\"rule\":" + JsonString(r.rule) + ",\"user\":" + JsonString(r.user) + ",\"received\":" +
         JsonString(FormatTime(r.received)) + ",\"record_id\":" + JsonString(r.recordId) + "}";
}

// Exactly four hexadecimal digits in either case; the caller lowers the case afterwards.
bool IsHex4(const std::string& s) {
  return s.size() == 4 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

// Reads the date first; if text remains, it must be a space and HH:MM:SS, or failing that HH:MM
// (seconds then stay 0), with nothing after. A date alone means midnight, since the struct starts
// zeroed.
bool ParseAdminDate(const std::string& text, int64_t& out) {
  struct tm tmv;
  memset(&tmv, 0, sizeof(tmv));
  const char* end = strptime(text.c_str(), "%Y-%m-%d", &tmv);
  if (end == nullptr) return false;
  if (*end != '\0') {
    const char* rest = strptime(end, " %H:%M:%S", &tmv);
    if (rest == nullptr) rest = strptime(end, " %H:%M", &tmv);
    if (rest == nullptr || *rest != '\0') return false;
  }
  tmv.tm_isdst = -1;  // local time, as the tables print it
  time_t t = mktime(&tmv);
  // mktime returns -1 for a time it cannot represent, which is refused as a bad date; setting
  // tm_isdst to -1 above lets mktime decide daylight saving itself.
  if (t == static_cast<time_t>(-1)) return false;
  out = static_cast<int64_t>(t);
  return true;
}

// Builds one query from the options: blocked only, limit, since, device, client. Every malformed
// option is a usage error (2), while a client that does not resolve is a failure (1).
int CmdUsb(CSrvStore& store, const AdminArgs& a, FILE* out, FILE* err) {
  if (a.operands.size() > 1) {
    fprintf(err, "vyk-server: usb takes at most one client (see vyk-server --help)\n");
    return 2;
  }
  UsbEventQuery q;
  q.blockedOnly = a.blocked;
  // Without --limit the usb list shows up to 1000 events, not the shared default of 50.
  q.limit = a.limitSet ? a.limit : 1000;
  if (!a.since.empty() && !ParseAdminDate(a.since, q.since)) {
    fprintf(err, "vyk-server: --since wants YYYY-MM-DD [HH:MM[:SS]], not %s\n", a.since.c_str());
    return 2;
  }
  if (!a.device.empty()) {
    // With no colon the pid is empty and fails IsHex4 below, so "abcd" alone is a usage error;
    // "abcd:ef01:2" fails too, as the pid keeps everything after the first colon.
    size_t colon = a.device.find(':');
    q.vid = a.device.substr(0, colon);
    q.pid = colon == std::string::npos ? "" : a.device.substr(colon + 1);
    if (!IsHex4(q.vid) || !IsHex4(q.pid)) {
      fprintf(err, "vyk-server: --device wants VID:PID, four hexadecimal digits each, not %s\n", a.device.c_str());
      return 2;
    }
    // Lowered so ABCD:EF01 and abcd:ef01 select the same device.
    for (std::string* id : {&q.vid, &q.pid})
      for (char& c : *id) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  if (a.operands.size() == 1) {
    ClientRow c;
    std::string why;
    if (!store.ResolveClient(a.operands[0], c, why)) {
      fprintf(err, "vyk-server: %s\n", why.c_str());
      return 1;
    }
    q.client = c.id;
  }
  std::vector<UsbEventRow> rows = store.UsbEvents(q);
  // JSON output is one array on one line; an empty result prints [].
  if (a.json) {
    std::string j = "[";
    for (size_t i = 0; i < rows.size(); ++i) j += (i ? "," : "") + EventJson(rows[i]);
    fprintf(out, "%s]\n", j.c_str());
    return 0;
  }
  if (a.csv) {
    std::string c = CsvLine({"time", "asset_no", "computer_name", "client", "action", "vid", "pid", "serial",
                             "device_class", "interface_classes", "kind", "rule", "user"});
    for (const UsbEventRow& r : rows) {
      c += CsvLine({FormatTime(r.time), r.assetNo, r.computerName, std::to_string(r.client), r.action, r.vid, r.pid,
                    r.serial, std::to_string(r.devClass), r.interfaceClasses, r.kind, r.rule, r.user});
    }
    fputs(c.c_str(), out);
    return 0;
  }
  std::vector<std::vector<std::string>> t;
  for (const UsbEventRow& r : rows) {
    t.push_back({FormatTime(r.time), Machine(r), Dash(r.computerName), r.action, r.vid + ":" + r.pid, Dash(r.serial),
                 Dash(r.kind), Dash(r.rule), Dash(r.user)});
  }
  fputs(FormatTable({"TIME", "ASSET NO", "COMPUTER", "ACTION", "DEVICE", "SERIAL", "KIND", "RULE", "USER"}, t).c_str(),
        out);
  // The table is still printed when empty, followed by this note.
  if (rows.empty()) fputs("(no USB events)\n", out);
  return 0;
}

// One machine's blocked devices for show: each row gives the device, the time it was last blocked
// and how many times, as BlockedUsbDevices returns them. No devices give a single line and no
// table.
std::string BlockedUsbTable(CSrvStore& store, int64_t client) {
  std::vector<UsbEventRow> rows = store.BlockedUsbDevices(client);
  if (rows.empty()) return "blocked USB devices: none reported\n";
  std::vector<std::vector<std::string>> t;
  for (const UsbEventRow& r : rows) {
    t.push_back({r.vid + ":" + r.pid, Dash(r.serial), Dash(r.kind), Dash(r.rule), FormatTime(r.time),
                 std::to_string(r.count)});
  }
  return "blocked USB devices:\n" + FormatTable({"DEVICE", "SERIAL", "KIND", "RULE", "LAST BLOCKED", "TIMES"}, t);
}

// Same rows as BlockedUsbTable as a JSON array with no trailing newline; no devices give [].
std::string BlockedUsbJson(CSrvStore& store, int64_t client) {
  std::vector<UsbEventRow> rows = store.BlockedUsbDevices(client);
  std::string j = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const UsbEventRow& r = rows[i];
    j += std::string(i ? "," : "") + "{\"vid\":" + JsonString(r.vid) + ",\"pid\":" + JsonString(r.pid) +
         ",\"serial\":" + JsonString(r.serial) + ",\"kind\":" + JsonString(r.kind) + ",\"rule\":" +
         JsonString(r.rule) + ",\"last_blocked\":" + JsonString(FormatTime(r.time)) + ",\"times\":" +
         std::to_string(r.count) + "}";
  }
  return j + "]";
}

}  // namespace vyksrv
