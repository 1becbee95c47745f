// SPDX-License-Identifier: Apache-2.0
// The server's store: the operations the engine and the administrator
// commands need (store a report and apply it, record a contact, answer a fleet
// question), not SQL. Each engine implements it with prepared statements and
// its own dialect; the SQLite engine is CSqliteStore (SrvSqliteStore.h), the
// PostgreSQL engine CPgStore (SrvPgStore.h).
// Every operation that changes several rows does so in one transaction; the
// engine acknowledges a report only after StoreReport returned, that is after
// its transaction committed.
//
// Tables (docs/server.md): clients, reports, events, commands, meta,
// usb_events, packages, inventory, software_history.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SrvCommon.h"
#include "SrvConsoleStore.h"
#include "SrvInventory.h"
#include "SrvRowSet.h"
#include "SrvRetention.h"

namespace vyksrv {

constexpr int kSchemaVersion = 6;

struct ClientRow {
  int64_t id = 0;
  std::string clientId;
  std::string hostId;
  std::string assetNo;        // empty: not numbered
  std::string regState;       // new, waiting, registered
  std::string audit;          // none, wait, success, fail
  std::string computerName;
  std::string version;
  std::string owner;
  std::string loginUser;
  std::string address;
  std::string sessionId;
  int64_t firstSeen = 0;
  int64_t lastSeen = 0;
  int64_t lastReport = 0;   // when the last report (whole or change) arrived; 0: never
  int64_t policyRequests = 0;  // policy requests answered, counted rather than logged
  int64_t lastPolicy = 0;
  bool online = false;
  bool reportRequested = false;
  std::string assetType, vendor, config, position, description;
};

// ---- rows of the fleet questions: what the command line and the web
// console render. Times are Unix seconds, 0 for never.

// A machine that has a package (vyk-server software).
struct PackageHolderRow {
  int64_t client = 0;
  std::string assetNo, computerName, clientId;
  std::string name, version, installDate;
  int64_t lastContact = 0;
};

// A machine whose last report is older than asked (vyk-server stale).
struct StaleRow {
  int64_t client = 0;
  std::string assetNo, computerName, clientId;
  int64_t lastReport = 0;
  int64_t lastContact = 0;
  bool online = false;
};

// One software history entry (vyk-server changes).
struct SoftwareChangeRow {
  int64_t id = 0;
  int64_t client = 0;
  std::string assetNo, computerName;
  int64_t time = 0;    // when the report that showed it arrived
  int64_t report = 0;
  std::string change;  // added, removed, changed
  std::string name, version, oldVersion;
};

// One machine of the fleet inventory (vyk-server export).
struct ExportRow {
  int64_t client = 0;
  std::string assetNo, computerName, clientId;
  std::string os, osVersion, cpu, memory;
  int64_t diskTotal = 0;  // sum of the hard disks' sizes as reported
  std::string addresses, macs;  // ", "-separated
  int64_t packages = 0;
  std::string registration;  // new, waiting, registered (with /audit when not none)
  int64_t lastContact = 0;
  int64_t lastReport = 0;
};

// One field of a client's current hardware and system inventory.
struct InventoryFieldRow {
  std::string section;
  int64_t item = 0;
  std::string field, value;
};

struct ReportRow {
  int64_t id = 0;
  int64_t client = 0;
  std::string kind;  // whole, change, scan
  int64_t received = 0;
  int64_t size = 0;      // bytes of the document (UTF-8)
  int64_t stored = 0;    // bytes the store keeps for it (deflated)
  std::string document;  // only filled by GetReport / InventoryReports
};

struct EventRow {
  int64_t id = 0;
  int64_t time = 0;
  int64_t client = 0;
  std::string assetNo;  // of the client, when it has one
  std::string kind, detail;
};

// One USB device event an agent reported (VYK_USB_MON_UP).
struct UsbEventRow {
  int64_t id = 0;
  int64_t client = 0;
  std::string assetNo, computerName;  // of the client, when listed
  std::string recordId;               // the agent's id: one row per record
  int64_t time = 0;                   // when it happened, Unix seconds
  int64_t received = 0;
  std::string action;                 // attached, blocked, readmitted, removed
  std::string vid, pid, serial;
  int64_t devClass = 0;
  std::string interfaceClasses, kind, rule, user;
  int64_t count = 1;                  // BlockedUsbDevices: times blocked
};

struct UsbEventQuery {
  int64_t client = 0;  // 0: every client
  int64_t since = 0;   // events at or after, Unix seconds
  bool blockedOnly = false;
  std::string vid, pid;  // both empty: every device
  int limit = 1000;
};

struct CommandRow {
  int64_t id = 0;
  int64_t created = 0;
  std::string kind;  // scan, request-report, inject-error
  int64_t client = 0;
  std::string arg;
  std::string state;  // pending, done, failed
  std::string result;
};

class CSrvStore : public CConsoleStore {
 public:
  ~CSrvStore() override = default;
  virtual void Close() = 0;
  const std::string& LastError() const { return m_err; }
  // The time reports and events are stamped with (tests and benchmarks
  // drive it); NowSeconds by default.
  void SetClock(int64_t (*now)()) { m_now = now != nullptr ? now : NowSeconds; }
  // Another connection to the same store (the writer thread's).
  virtual std::unique_ptr<CSrvStore> OpenAnother(std::string& err) = 0;
  // A client's stored package rows (handle; name, version, install date,
  // license) and inventory fields (item; section, field, value) as of one
  // snapshot, with its applied report then: what a whole report is compared
  // with, read off the writer. False: not read (an engine without it:
  // HasWholeBasis false, and no connection is opened for it).
  virtual bool HasWholeBasis() const { return false; }
  virtual bool ReadWholeBasis(int64_t client, CStoredRows& packages, CStoredRows& fields, int64_t& appliedReport) {
    (void)client, (void)packages, (void)fields, (void)appliedReport;
    return false;
  }

  // ---- groups (the writer): many operations in one transaction, each item
  // in a savepoint of its own, so that one that fails is undone alone. Inside
  // a group every operation below joins the group's transaction.
  virtual bool BeginGroup() = 0;
  // False: nothing of the group is stored.
  virtual bool CommitGroup() = 0;
  virtual void AbortGroup() = 0;
  virtual bool BeginItem() = 0;
  // Keeps or undoes the item; false when the group's transaction is lost.
  virtual bool EndItem(bool keep) = 0;

  // ---- clients
  virtual bool FindClient(const std::string& clientId, ClientRow& out) = 0;
  virtual bool FindClientByAssetNo(const std::string& assetNo, ClientRow& out) = 0;
  virtual bool GetClient(int64_t id, ClientRow& out) = 0;
  // An asset number, a client id, "#<row id>" or a computer name held by
  // exactly one client.
  bool ResolveClient(const std::string& text, ClientRow& out, std::string& err);
  // At most `limit` clients of that computer name; false on a failure.
  virtual bool ClientsNamed(const std::string& computerName, int limit, std::vector<ClientRow>& out) = 0;
  virtual std::vector<ClientRow> Clients() = 0;
  // The client whose current session is `sessionId` (SessionText).
  virtual bool FindClientBySession(const std::string& sessionId, ClientRow& out) = 0;
  // Whether other servers may share the database at the same time: each
  // server then takes over a session another one opened, and marks offline
  // only by silence.
  virtual bool Shared() const { return false; }
  // A server-wide value of the meta table (e.g. "policy": the policy text
  // the servers of a shared database hand out); false when not set.
  virtual bool GetMeta(const std::string& key, std::string& value) = 0;
  virtual bool SetMeta(const std::string& key, const std::string& value) = 0;

  // The online request: creates or updates the client (identity, address,
  // session, online, last seen) and logs an "online" event (none when
  // `eventDetail` is empty), in one transaction. `row` comes back as stored.
  virtual bool ClientOnline(ClientRow& row, const std::string& eventDetail) = 0;
  // Saves the registration fields of `row` (asset number, states, asset
  // description) with an event.
  virtual bool SaveRegistration(const ClientRow& row, const std::string& eventKind, const std::string& detail) = 0;
  // The next server-assigned number: prefix + 6 digits, never one in use.
  virtual bool NextAssetNo(const std::string& prefix, std::string& out) = 0;
  virtual bool Touch(int64_t client, const std::string& address, int64_t now) = 0;
  virtual bool SetOffline(int64_t client) = 0;
  // Clients silent since before `cutoff` go offline; returns how many.
  virtual int MarkStaleOffline(int64_t cutoff) = 0;
  virtual int MarkAllOffline() = 0;
  // An audit decision on a client waiting for one (registration fields and
  // an "audit" event).
  bool SetAudit(const std::string& assetNo, const std::string& state, std::string& err);
  virtual bool SetReportRequested(int64_t client, bool on, const std::string& eventKind) = 0;
  // A policy request: counted on the client with its time, not logged.
  virtual bool CountPolicyRequest(int64_t client, int64_t now) = 0;

  // ---- reports
  // Stores the document and its event, and applies it to the client's rows
  // and software history (`rows`, read from the document by ParseReportRows),
  // in one committed transaction. A report whose rows.request the client
  // already sent is not stored again: `reportId` is the stored one's.
  // `wire`: the deflated payload the document was inflated from, kept as it
  // is (empty: the document is deflated here).
  virtual bool StoreReport(int64_t client, const std::string& kind, const std::string& doc, const std::string& wire,
                           const ReportRows& rows, int64_t& reportId) = 0;
  virtual std::vector<ReportRow> Reports(int64_t client) = 0;
  virtual bool GetReport(int64_t id, ReportRow& out) = 0;
  // The newest whole report of the client and every change or scan report
  // after it, in order, with their documents.
  virtual std::vector<ReportRow> InventoryReports(int64_t client) = 0;

  // ---- the current inventory as rows (kept by StoreReport)
  virtual std::vector<PackageRow> Packages(int64_t client) = 0;
  virtual std::vector<InventoryFieldRow> InventoryFields(int64_t client) = 0;

  // ---- fleet questions, each answered from indexed tables
  // Machines with the package: exact name, or with `like` a substring of it
  // (case-insensitive for ASCII); an empty version matches any.
  virtual std::vector<PackageHolderRow> MachinesWithPackage(const std::string& name, const std::string& version,
                                                            bool like) = 0;
  // Machines whose last report arrived before `cutoff` (or never), oldest first.
  virtual std::vector<StaleRow> StaleMachines(int64_t cutoff) = 0;
  // Software history of one client (0: every client) received in
  // [since, until), oldest first.
  virtual std::vector<SoftwareChangeRow> SoftwareChanges(int64_t client, int64_t since, int64_t until) = 0;
  virtual std::vector<ExportRow> FleetExport() = 0;

  // Removes the client with its reports, events, commands, rows and history
  // in one transaction.
  virtual bool DeleteClient(int64_t client) = 0;

  // ---- retention
  // One transaction of a pass (RunPrunePass): removes at most p.batchRows
  // reports beyond what `p` keeps, or events older than it keeps, or deflates
  // as many documents still kept as text; `progress` says which and moves on.
  // A client's reports are only removed when its rows were applied from its
  // newest whole report (checked in the same transaction).
  virtual bool PruneStep(const RetentionPolicy& p, int64_t now, PruneProgress& progress) = 0;

  // ---- events
  virtual bool AddEvent(int64_t client, const std::string& kind, const std::string& detail) = 0;
  virtual std::vector<EventRow> Events(int64_t client, int limit) = 0;

  // ---- USB device events
  // Stores a batch in one transaction: records already stored (a resend)
  // are skipped, each new "blocked" record and the agent's dropped count
  // are logged as events. `added` counts the new rows.
  virtual bool StoreUsbEvents(int64_t client, const std::vector<UsbEventRow>& rows, int64_t dropped, int& added) = 0;
  // Oldest first, at most q.limit (the newest of them).
  virtual std::vector<UsbEventRow> UsbEvents(const UsbEventQuery& q) = 0;
  // The devices blocked on one client: one row per vid, pid and serial with
  // the last time and how often, newest first.
  virtual std::vector<UsbEventRow> BlockedUsbDevices(int64_t client) = 0;

  // ---- commands the administrator tools queue for the running server
  virtual bool AddCommand(const std::string& kind, int64_t client, const std::string& arg, int64_t& id) = 0;
  virtual std::vector<CommandRow> PendingCommands() = 0;
  // The clients whose next heartbeat answer asks for a whole report (read
  // with the pending commands: the engine keeps the flag with the session).
  virtual std::vector<int64_t> ReportRequestedClients() = 0;
  // Takes a pending command with its outcome, in one statement: `taken` is
  // false when it is no longer pending (another server took it, or it was
  // withdrawn), so one outcome stands and the command runs once. False on
  // a failure of the store.
  virtual bool FinishCommand(int64_t id, bool ok, const std::string& result, bool& taken) = 0;
  virtual bool GetCommand(int64_t id, CommandRow& out) = 0;
  // Withdraws a command nobody took; false when the server took it meanwhile.
  virtual bool CancelCommand(int64_t id, const std::string& why) = 0;

 protected:
  // A report's rows and history, inside the caller's transaction.
  virtual bool ApplyReportInTx(int64_t client, int64_t report, int64_t received, bool whole,
                               const ReportRows& rows) = 0;
  // Schema step 3: the rows and history of the stored reports `ids` (all of
  // them, in order), inside the step's transaction.
  bool BuildRowsFromReports(const std::vector<int64_t>& ids);

  std::string m_err;
  int64_t (*m_now)() = NowSeconds;
  bool m_group = false;  // a group's transaction is open: operations nest as savepoints
};

// Opens the store at `where` (a SQLite file path, or a postgresql:// URL for
// the PostgreSQL engine, SrvPgStore.h), creating it when asked,
// and brings its schema up to date; null with `err` set when it cannot.
std::unique_ptr<CSrvStore> OpenStore(const std::string& where, bool create, std::string& err);

}  // namespace vyksrv
