// SPDX-License-Identifier: Apache-2.0
// The store's logic above SQL, the same on both engines.
#include "SrvStore.h"

#include "SrvCommon.h"
#include "SrvStoreRows.h"

namespace vyksrv {

// Tries "#<row id>" first, then asset number, then client id, then computer name; the first form
// that names a client wins.
bool CSrvStore::ResolveClient(const std::string& text, ClientRow& out, std::string& err) {
  if (text.size() > 1 && text[0] == '#') {
    unsigned long id = 0;
    // The bound keeps the parsed id within int64_t; a text like "#x" or an unknown id gives "no
    // client #x".
    if (ParseUInt(text.substr(1), 0x7fffffffffffffffUL, id) && GetClient(static_cast<int64_t>(id), out)) return true;
    err = "no client " + text;
    return false;
  }
  if (FindClientByAssetNo(text, out) || FindClient(text, out)) return true;
  std::vector<ClientRow> named;
  // Asking for two is enough to tell one match from several without reading them all.
  if (!ClientsNamed(text, 2, named)) {
    err = LastError();
    return false;
  }
  if (named.size() == 1) {
    out = named[0];
    return true;
  }
  err = named.empty() ? "no client with asset number, client id or computer name \"" + Printable(text) + "\""
                      : "computer name \"" + Printable(text) + "\" is not unique; give the asset number or client id";
  return false;
}

bool CSrvStore::SetAudit(const std::string& assetNo, const std::string& state, std::string& err) {
  ClientRow c;
  if (!FindClientByAssetNo(assetNo, c)) {
    err = "no client holds asset number \"" + Printable(assetNo) + "\"";
    return false;
  }
  // Only a client in "waiting" takes an audit decision; any other registration state is refused
  // with its current states in the message.
  if (c.regState != "waiting") {
    err = "client " + Printable(assetNo) + " is not waiting for audit (registration " + c.regState +
          (c.audit != "none" ? ", audit " + c.audit : "") + ")";
    return false;
  }
  c.audit = state;
  // A passed audit completes the registration that waited for it; a failed
  // one sends the client back to registering.
  if (state == "success") c.regState = "registered";
  // Any state other than "success" or "fail" is recorded as the audit but leaves regState
  // unchanged.
  if (state == "fail") c.regState = "new";
  if (!SaveRegistration(c, "audit", state)) {
    err = LastError();
    return false;
  }
  return true;
}

bool CSrvStore::BuildRowsFromReports(const std::vector<int64_t>& ids) {
  for (int64_t id : ids) {
    ReportRow r;  // one document at a time: a fleet's reports do not fit in memory
    if (!GetReport(id, r)) return false;
    ReportRows rows;
    // An unreadable document is skipped with a log line, while a failed read or apply returns
    // false at once.
    if (!ParseReportRows(r.document, rows)) {
      Log(1, "store: report #%lld is not a readable report; left out of the inventory rows",
          static_cast<long long>(r.id));
      continue;
    }
    if (!ApplyReportInTx(r.client, r.id, r.received, r.kind == "whole", rows)) return false;
  }
  if (!ids.empty()) Log(2, "store: inventory rows built from %zu stored report(s)", ids.size());
  return true;
}

// Wraps the name in % and puts a backslash before each %, _ and \, so "50%_a" becomes "%50\%\_a%".
std::string LikePattern(const std::string& name) {
  std::string pattern = "%";
  for (char c : name) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

std::string UsbBlockedDetail(const UsbEventRow& u) {
  // For example "1234:5678 serial X (storage, rule1) at <time>"; empty serial and rule are left
  // out.
  return u.vid + ":" + u.pid + (u.serial.empty() ? "" : " serial " + u.serial) + " (" + u.kind +
         (u.rule.empty() ? "" : ", " + u.rule) + ") at " + FormatTime(u.time);
}

std::string UsbDroppedDetail(int64_t dropped) {
  return std::to_string(dropped) + " event(s) dropped by the agent (record file full)";
}

}  // namespace vyksrv
