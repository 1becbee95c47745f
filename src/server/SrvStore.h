// SPDX-License-Identifier: Apache-2.0
// The server's embedded store: one SQLite file in WAL mode, schema version in
// PRAGMA user_version, prepared statements only, every related change in one
// transaction. The engine acknowledges a report only after StoreReport
// returned, that is after its transaction committed.
//
// Tables (docs/server.md): clients, reports, events, commands, meta,
// usb_events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vyksrv {

constexpr int kSchemaVersion = 2;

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
  bool online = false;
  bool reportRequested = false;
  std::string assetType, vendor, config, position, description;
};

struct ReportRow {
  int64_t id = 0;
  int64_t client = 0;
  std::string kind;  // whole, change, scan
  int64_t received = 0;
  int64_t size = 0;
  std::string document;  // only filled by GetReport / ReportsWithDocs
};

struct EventRow {
  int64_t id = 0;
  int64_t time = 0;
  int64_t client = 0;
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

class CSrvStore {
 public:
  CSrvStore() = default;
  ~CSrvStore();
  CSrvStore(const CSrvStore&) = delete;
  CSrvStore& operator=(const CSrvStore&) = delete;

  // Opens (creating when asked) and brings the schema to kSchemaVersion.
  // A file of a newer schema is refused.
  bool Open(const std::string& path, bool create, std::string& err);
  void Close();
  const std::string& LastError() const { return m_err; }

  // ---- clients
  bool FindClient(const std::string& clientId, ClientRow& out);
  bool FindClientByAssetNo(const std::string& assetNo, ClientRow& out);
  bool GetClient(int64_t id, ClientRow& out);
  // An asset number, a client id, "#<row id>" or a computer name held by
  // exactly one client.
  bool ResolveClient(const std::string& text, ClientRow& out, std::string& err);
  std::vector<ClientRow> Clients();

  // The online request: creates or updates the client (identity, address,
  // session, online, last seen) and logs an "online" event (none when
  // `eventDetail` is empty), in one transaction. `row` comes back as stored.
  bool ClientOnline(ClientRow& row, const std::string& eventDetail);
  // Saves the registration fields of `row` (asset number, states, asset
  // description) with an event.
  bool SaveRegistration(const ClientRow& row, const std::string& eventKind, const std::string& detail);
  // The next server-assigned number: prefix + 6 digits, never one in use.
  bool NextAssetNo(const std::string& prefix, std::string& out);
  bool Touch(int64_t client, const std::string& address, int64_t now);
  bool SetOffline(int64_t client);
  // Clients silent since before `cutoff` go offline; returns how many.
  int MarkStaleOffline(int64_t cutoff);
  int MarkAllOffline();
  bool SetAudit(const std::string& assetNo, const std::string& state, std::string& err);
  bool SetReportRequested(int64_t client, bool on, const std::string& eventKind);

  // ---- reports
  // Stores the document and its event in one committed transaction.
  bool StoreReport(int64_t client, const std::string& kind, const std::string& doc, int64_t& reportId);
  std::vector<ReportRow> Reports(int64_t client);
  bool GetReport(int64_t id, ReportRow& out);
  // The newest whole report of the client and every change or scan report
  // after it, in order, with their documents.
  std::vector<ReportRow> InventoryReports(int64_t client);

  // ---- events
  bool AddEvent(int64_t client, const std::string& kind, const std::string& detail);
  std::vector<EventRow> Events(int64_t client, int limit);

  // ---- USB device events (SrvUsbStore.cpp)
  // Stores a batch in one transaction: records already stored (a resend)
  // are skipped, each new "blocked" record and the agent's dropped count
  // are logged as events. `added` counts the new rows.
  bool StoreUsbEvents(int64_t client, const std::vector<UsbEventRow>& rows, int64_t dropped, int& added);
  // Oldest first, at most q.limit (the newest of them).
  std::vector<UsbEventRow> UsbEvents(const UsbEventQuery& q);
  // The devices blocked on one client: one row per vid, pid and serial with
  // the last time and how often, newest first.
  std::vector<UsbEventRow> BlockedUsbDevices(int64_t client);

  // ---- commands the administrator tools queue for the running server
  bool AddCommand(const std::string& kind, int64_t client, const std::string& arg, int64_t& id);
  std::vector<CommandRow> PendingCommands();
  bool FinishCommand(int64_t id, bool ok, const std::string& result);
  bool GetCommand(int64_t id, CommandRow& out);
  // Withdraws a command nobody took; false when the server took it meanwhile.
  bool CancelCommand(int64_t id, const std::string& why);

  sqlite3* Handle() { return m_db; }

 private:
  bool Exec(const char* sql);
  bool Migrate();
  bool Begin();
  bool Commit();
  void Rollback();
  sqlite3_stmt* Prepare(const char* sql);
  bool Fail(const char* what);
  // The one client whose `column` equals `key`.
  template <typename Key>
  bool OneClient(const char* column, const Key& key, const char* what, ClientRow& out);
  bool EventInTx(int64_t client, const std::string& kind, const std::string& detail);

  sqlite3* m_db = nullptr;
  std::string m_err;
};

}  // namespace vyksrv
