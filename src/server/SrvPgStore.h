// SPDX-License-Identifier: Apache-2.0
// The PostgreSQL engine of the store: one libpq connection per instance of the
// class, statements prepared once per connection (PQprepare) and run with
// PQexecPrepared, the schema version in the schema_version table, every
// related change in one transaction. Several servers may share one database:
// numbering takes a row lock on its counter for the length of one
// transaction, and the schema steps run under an advisory lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "SrvCommon.h"
#include "SrvRowDiff.h"
#include "SrvStore.h"

struct pg_conn;
struct pg_result;

namespace vyksrv {

// Whether `where` names a PostgreSQL database (postgresql://, postgres://).
bool IsPgUrl(const std::string& where);
// The URL with any password replaced by "***", for logs and messages.
std::string RedactUrl(const std::string& where);

class CPgStore : public CSrvStore {
 public:
  CPgStore() = default;
  ~CPgStore() override;
  CPgStore(const CPgStore&) = delete;
  CPgStore& operator=(const CPgStore&) = delete;

  // Connects and, when `create`, brings the schema to kSchemaVersion (a
  // database of a newer schema is refused either way).
  bool Open(const std::string& url, bool create, std::string& err);
  void Close() override;
  std::unique_ptr<CSrvStore> OpenAnother(std::string& err) override;
  bool BeginGroup() override;
  bool CommitGroup() override;
  void AbortGroup() override;
  bool BeginItem() override;
  bool EndItem(bool keep) override;

  bool FindClient(const std::string& clientId, ClientRow& out) override;
  bool FindClientByAssetNo(const std::string& assetNo, ClientRow& out) override;
  bool GetClient(int64_t id, ClientRow& out) override;
  bool ClientsNamed(const std::string& computerName, int limit, std::vector<ClientRow>& out) override;
  std::vector<ClientRow> Clients() override;
  bool FindClientBySession(const std::string& sessionId, ClientRow& out) override;
  bool GetMeta(const std::string& key, std::string& value) override;
  bool SetMeta(const std::string& key, const std::string& value) override;
  bool Shared() const override { return true; }
  bool ClientOnline(ClientRow& row, const std::string& eventDetail) override;
  bool SaveRegistration(const ClientRow& row, const std::string& eventKind, const std::string& detail) override;
  bool NextAssetNo(const std::string& prefix, std::string& out) override;
  bool Touch(int64_t client, const std::string& address, int64_t now) override;
  bool SetOffline(int64_t client) override;
  int MarkStaleOffline(int64_t cutoff) override;
  int MarkAllOffline() override;
  bool SetReportRequested(int64_t client, bool on, const std::string& eventKind) override;

  bool StoreReport(int64_t client, const std::string& kind, const std::string& doc, const std::string& wire,
                   const ReportRows& rows, int64_t& reportId) override;
  bool CountPolicyRequest(int64_t client, int64_t now) override;
  bool PruneStep(const RetentionPolicy& p, int64_t now, PruneProgress& progress) override;
  std::vector<ReportRow> Reports(int64_t client) override;
  bool GetReport(int64_t id, ReportRow& out) override;
  std::vector<ReportRow> InventoryReports(int64_t client) override;

  std::vector<PackageRow> Packages(int64_t client) override;
  std::vector<InventoryFieldRow> InventoryFields(int64_t client) override;
  std::vector<PackageHolderRow> MachinesWithPackage(const std::string& name, const std::string& version,
                                                    bool like) override;
  std::vector<StaleRow> StaleMachines(int64_t cutoff) override;
  std::vector<SoftwareChangeRow> SoftwareChanges(int64_t client, int64_t since, int64_t until) override;
  std::vector<ExportRow> FleetExport() override;
  bool DeleteClient(int64_t client) override;

  bool AddEvent(int64_t client, const std::string& kind, const std::string& detail) override;
  std::vector<EventRow> Events(int64_t client, int limit) override;

  bool StoreUsbEvents(int64_t client, const std::vector<UsbEventRow>& rows, int64_t dropped, int& added) override;
  std::vector<UsbEventRow> UsbEvents(const UsbEventQuery& q) override;
  std::vector<UsbEventRow> BlockedUsbDevices(int64_t client) override;

  bool AddCommand(const std::string& kind, int64_t client, const std::string& arg, int64_t& id) override;
  std::vector<CommandRow> PendingCommands() override;
  std::vector<int64_t> ReportRequestedClients() override;
  bool FinishCommand(int64_t id, bool ok, const std::string& result, bool& taken) override;
  bool GetCommand(int64_t id, CommandRow& out) override;
  bool CancelCommand(int64_t id, const std::string& why) override;

  // The web console's (SrvConsoleStore.h).
  bool EnsureConsoleTables(std::string& err) override;
  bool SaveWebUser(const WebUser& user, std::string& err) override;
  bool LoadWebUser(const std::string& name, WebUser& out) override;
  bool ConsoleClients(const ClientQuery& q, int64_t staleCutoff, ClientCounts& counts,
                      std::vector<ClientRow>& page) override;
  std::vector<ReportRow> ReportsFromWhole(int64_t client, int wholeReports) override;
  std::vector<ReportRow> ChangeReportsSince(int64_t since, int limit) override;
  std::vector<std::pair<int64_t, int64_t>> NewestWholeReports() override;
  std::vector<ReportRow> RecentReports(int64_t client, int limit) override;
  DeleteOutcome DeleteOfflineClient(int64_t client, const std::string& detail) override;

  // A parameter of a statement: text, a number, or SQL NULL.
  struct Arg {
    Arg(const std::string& s) : text(s) {}  // NOLINT: implicit by design
    Arg(const char* s) : text(s) {}         // NOLINT
    Arg(int64_t v) : text(std::to_string(v)) {}  // NOLINT
    Arg(int v) : text(std::to_string(v)) {}      // NOLINT
    static Arg Null() {
      Arg a("");
      a.null = true;
      return a;
    }
    std::string text;
    bool null = false;
  };
  class Result;  // a statement's outcome (SrvPgStore.cpp)

 private:
  // Runs `sql` ($1, $2, ... parameters) as a statement prepared once per
  // connection. A broken connection is reset once outside a transaction.
  Result Run(const std::string& sql, const std::vector<Arg>& args);
  // Statements without parameters: transaction control and schema steps.
  bool Exec(const char* sql);
  bool Migrate(bool create);
  bool Begin();
  bool Commit();
  void Rollback();
  bool Fail(const char* what);
  // The rows of `sql`, each read by `read` from a PgRow (SrvPgStore.cpp);
  // empty with LastError set on a failure.
  template <typename T, typename Read>
  std::vector<T> Query(const char* what, const std::string& sql, const std::vector<Arg>& args, Read read);
  bool OneClient(const char* column, const Arg& key, ClientRow& out);
  bool EventInTx(int64_t client, const std::string& kind, const std::string& detail);
  bool ApplyReportInTx(int64_t client, int64_t report, int64_t received, bool whole, const ReportRows& rows) override;
  // Schema step 3 on every stored report.
  bool BuildRowsFromStoredReports();
  // `sql` with the client as $1 and the fields' four columns as arrays $2-$5.
  bool RunFields(const char* sql, int64_t client, const std::vector<FieldRow>& fields);
  // As the SQLite engine's: `budget` documents kept as text deflated in one
  // transaction (how many, -1 on failure).
  int CompressStoredDocuments(int budget);
  // Names no package row holds any more removed, in one transaction (the
  // retention pass; SQLite removes them by trigger).
  bool SweepPackageNames();

  pg_conn* m_conn = nullptr;
  std::unordered_map<std::string, std::string> m_kept;  // SQL -> statement name
  // Kept from one whole report to the next: no heap work per stored row.
  CStoredRows m_storedPackages, m_storedFields;
  bool m_inTx = false;
  std::string m_url;
};

}  // namespace vyksrv
