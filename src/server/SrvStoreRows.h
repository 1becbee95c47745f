// SPDX-License-Identifier: Apache-2.0
// The store's rows read from a statement's result, shared by both engines:
// each engine runs its own SQL with the columns in the order given here and
// hands a row that answers Text(col), Int(col) and Blob(col) (SQLite's kept
// statement, PostgreSQL's result row).
#pragma once

#include <cstdint>
#include <string>

#include "SrvCommon.h"
#include "SrvStore.h"
#include "SrvStoredDoc.h"

namespace vyksrv {

constexpr char kClientCols[] =
    "id, client_id, host_id, asset_no, reg_state, audit, computer_name, version, owner, login_user, address, "
    "session_id, first_seen, last_seen, online, report_requested, asset_type, vendor, config, position, "
    "description, last_report, policy_requests, last_policy";

template <typename Row>
ClientRow ReadClient(Row&& r) {  // kClientCols
  ClientRow c;
  c.id = r.Int(0);
  c.clientId = r.Text(1);
  c.hostId = r.Text(2);
  c.assetNo = r.Text(3);
  c.regState = r.Text(4);
  c.audit = r.Text(5);
  c.computerName = r.Text(6);
  c.version = r.Text(7);
  c.owner = r.Text(8);
  c.loginUser = r.Text(9);
  c.address = r.Text(10);
  c.sessionId = r.Text(11);
  c.firstSeen = r.Int(12);
  c.lastSeen = r.Int(13);
  c.online = r.Int(14) != 0;
  c.reportRequested = r.Int(15) != 0;
  c.assetType = r.Text(16);
  c.vendor = r.Text(17);
  c.config = r.Text(18);
  c.position = r.Text(19);
  c.description = r.Text(20);
  c.lastReport = r.Int(21);
  c.policyRequests = r.Int(22);
  c.lastPolicy = r.Int(23);
  return c;
}

// kReportCols[, document, encoding]
constexpr char kReportCols[] = "id, client, kind, received, size, length(document)";
template <typename Row>
ReportRow ReadReport(Row&& r, bool withDocument) {
  ReportRow out;
  out.id = r.Int(0);
  out.client = r.Int(1);
  out.kind = r.Text(2);
  out.received = r.Int(3);
  out.size = r.Int(4);
  out.stored = r.Int(5);
  if (withDocument && !UnpackDocument(r.Text(7), r.Blob(6), out.document)) {
    out.document.clear();  // read as an unreadable document
    Log(1, "store: the document of report #%lld does not decode (%s)", static_cast<long long>(out.id),
        Printable(r.Text(7), 20).c_str());
  }
  return out;
}

// id, created, kind, client, arg[, state, result]
template <typename Row>
CommandRow ReadCommand(Row&& r, bool withOutcome) {
  CommandRow c;
  c.id = r.Int(0);
  c.created = r.Int(1);
  c.kind = r.Text(2);
  c.client = r.Int(3);
  c.arg = r.Text(4);
  if (withOutcome) {
    c.state = r.Text(5);
    c.result = r.Text(6);
  }
  return c;
}

// id, time, client, kind, detail, asset number
template <typename Row>
EventRow ReadEvent(Row&& r) {
  EventRow e;
  e.id = r.Int(0);
  e.time = r.Int(1);
  e.client = r.Int(2);
  e.kind = r.Text(3);
  e.detail = r.Text(4);
  e.assetNo = r.Text(5);
  return e;
}

// The tables holding a client's rows, in the order DeleteClient empties
// them (the clients row goes last).
constexpr const char* kClientRowTables[] = {"software_history", "packages", "inventory", "reports",
                                            "events",           "commands", "usb_events"};

// The detail of the "report" event of a stored report.
inline std::string ReportEventDetail(const std::string& kind, int64_t id, size_t bytes) {
  return kind + " #" + std::to_string(id) + ", " + std::to_string(bytes) + " bytes";
}

// ---- fleet questions

// The text a LIKE ... ESCAPE '\' matches `name` anywhere in.
std::string LikePattern(const std::string& name);

// client, asset number, computer name, client id, name, version, install
// date, last contact
template <typename Row>
PackageHolderRow ReadHolder(Row&& r) {
  PackageHolderRow h;
  h.client = r.Int(0);
  h.assetNo = r.Text(1);
  h.computerName = r.Text(2);
  h.clientId = r.Text(3);
  h.name = r.Text(4);
  h.version = r.Text(5);
  h.installDate = r.Text(6);
  h.lastContact = r.Int(7);
  return h;
}

// client, asset number, computer name, client id, last report, last seen,
// online
template <typename Row>
StaleRow ReadStale(Row&& r) {
  StaleRow s;
  s.client = r.Int(0);
  s.assetNo = r.Text(1);
  s.computerName = r.Text(2);
  s.clientId = r.Text(3);
  s.lastReport = r.Int(4);
  s.lastContact = r.Int(5);
  s.online = r.Int(6) != 0;
  return s;
}

// id, client, asset number, computer name, time, report, change, name,
// version, old version
template <typename Row>
SoftwareChangeRow ReadChange(Row&& r) {
  SoftwareChangeRow s;
  s.id = r.Int(0);
  s.client = r.Int(1);
  s.assetNo = r.Text(2);
  s.computerName = r.Text(3);
  s.time = r.Int(4);
  s.report = r.Int(5);
  s.change = r.Text(6);
  s.name = r.Text(7);
  s.version = r.Text(8);
  s.oldVersion = r.Text(9);
  return s;
}

// client, asset number, computer name, client id, OS, OS version, CPU,
// memory, disk total, addresses, MACs, packages, registration state, audit,
// last seen, last report
template <typename Row>
ExportRow ReadExport(Row&& r) {
  ExportRow e;
  e.client = r.Int(0);
  e.assetNo = r.Text(1);
  e.computerName = r.Text(2);
  e.clientId = r.Text(3);
  e.os = r.Text(4);
  e.osVersion = r.Text(5);
  e.cpu = r.Text(6);
  e.memory = r.Text(7);
  e.diskTotal = r.Int(8);
  e.addresses = r.Text(9);
  e.macs = r.Text(10);
  e.packages = r.Int(11);
  const std::string audit = r.Text(13);
  e.registration = r.Text(12) + (audit != "none" ? "/" + audit : "");
  e.lastContact = r.Int(14);
  e.lastReport = r.Int(15);
  return e;
}

// ---- USB device events

constexpr char kUsbCols[] =
    "u.id, u.client, coalesce(c.asset_no,''), c.computer_name, u.record_id, u.time, u.received, u.action, u.vid,"
    " u.pid, u.serial, u.dev_class, u.interface_classes, u.kind, u.rule, u.\"user\"";

template <typename Row>
UsbEventRow ReadUsb(Row&& r) {  // kUsbCols
  UsbEventRow u;
  u.id = r.Int(0);
  u.client = r.Int(1);
  u.assetNo = r.Text(2);
  u.computerName = r.Text(3);
  u.recordId = r.Text(4);
  u.time = r.Int(5);
  u.received = r.Int(6);
  u.action = r.Text(7);
  u.vid = r.Text(8);
  u.pid = r.Text(9);
  u.serial = r.Text(10);
  u.devClass = r.Int(11);
  u.interfaceClasses = r.Text(12);
  u.kind = r.Text(13);
  u.rule = r.Text(14);
  u.user = r.Text(15);
  return u;
}

// vid, pid, serial, kind, rule, last time, count
template <typename Row>
UsbEventRow ReadBlocked(Row&& r, int64_t client) {
  UsbEventRow u;
  u.client = client;
  u.action = "blocked";
  u.vid = r.Text(0);
  u.pid = r.Text(1);
  u.serial = r.Text(2);
  u.kind = r.Text(3);
  u.rule = r.Text(4);
  u.time = r.Int(5);
  u.count = r.Int(6);
  return u;
}

// The detail of the event a blocked device's record is logged with.
std::string UsbBlockedDetail(const UsbEventRow& u);
// The detail of the event for records the agent had to drop.
std::string UsbDroppedDetail(int64_t dropped);

}  // namespace vyksrv
