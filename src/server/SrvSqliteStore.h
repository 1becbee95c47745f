// SPDX-License-Identifier: Apache-2.0
// The SQLite engine of the store: one file in WAL mode, schema version in
// PRAGMA user_version, prepared statements only, every related change in one
// transaction.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "SrvCommon.h"
#include "SrvRowSet.h"
#include "SrvStore.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vyksrv {

class CSqliteStore : public CSrvStore {
 public:
  CSqliteStore() = default;
  ~CSqliteStore() override;
  CSqliteStore(const CSqliteStore&) = delete;
  CSqliteStore& operator=(const CSqliteStore&) = delete;

  // Opens (creating when asked) and brings the schema to kSchemaVersion.
  // A file of a newer schema is refused.
  bool Open(const std::string& path, bool create, std::string& err);
  void Close() override;
  std::unique_ptr<CSrvStore> OpenAnother(std::string& err) override;
  bool HasWholeBasis() const override { return true; }
  bool ReadWholeBasis(int64_t client, CStoredRows& packages, CStoredRows& fields, int64_t& appliedReport) override;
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
  bool ClientOnline(ClientRow& row, const std::string& eventDetail) override;
  bool SaveRegistration(const ClientRow& row, const std::string& eventKind, const std::string& detail) override;
  bool NextAssetNo(const std::string& prefix, std::string& out) override;
  bool Touch(int64_t client, const std::string& address, int64_t now) override;
  bool SetOffline(int64_t client) override;
  int MarkStaleOffline(int64_t cutoff) override;
  int MarkAllOffline() override;
  bool SetReportRequested(int64_t client, bool on, const std::string& eventKind) override;
  bool CountPolicyRequest(int64_t client, int64_t now) override;
  bool PruneStep(const RetentionPolicy& p, int64_t now, PruneProgress& progress) override;

  bool StoreReport(int64_t client, const std::string& kind, const std::string& doc, const std::string& wire,
                   const ReportRows& rows, int64_t& reportId) override;
  std::vector<ReportRow> Reports(int64_t client) override;
  bool GetReport(int64_t id, ReportRow& out) override;
  std::vector<ReportRow> InventoryReports(int64_t client) override;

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

  std::vector<PackageRow> Packages(int64_t client) override;
  std::vector<InventoryFieldRow> InventoryFields(int64_t client) override;
  std::vector<PackageHolderRow> MachinesWithPackage(const std::string& name, const std::string& version,
                                                    bool like) override;
  std::vector<StaleRow> StaleMachines(int64_t cutoff) override;
  std::vector<SoftwareChangeRow> SoftwareChanges(int64_t client, int64_t since, int64_t until) override;
  std::vector<ExportRow> FleetExport() override;
  bool DeleteClient(int64_t client) override;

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

  class Stmt;  // a kept prepared statement in use (SrvSqliteStore.cpp)
  // The connection, for tests that reach under the store.
  sqlite3* Handle() { return m_db; }

 private:
  bool Exec(const char* sql);
  bool Migrate();
  bool Begin();
  bool Commit();
  void Rollback();
  bool Fail(const char* what);
  // The one client whose `column` equals `key`.
  template <typename Key>
  bool OneClient(const char* column, const Key& key, const char* what, ClientRow& out);
  bool EventInTx(int64_t client, const std::string& kind, const std::string& detail);
  bool ApplyReportInTx(int64_t client, int64_t report, int64_t received, bool whole, const ReportRows& rows) override;
  // A client's stored package rows and inventory fields, in the caller's transaction.
  bool ReadRowsInTx(int64_t client, CStoredRows& packages, CStoredRows& fields);
  // Schema step 3 on every stored report.
  bool BuildRowsFromStoredReports();
  // Schema step 5, continued by the retention passes: deflates at most
  // `budget` documents still kept as text, in one transaction; how many, or
  // -1 on failure.
  int CompressStoredDocuments(int budget);
  // Prepared once per connection, finalized by Close.
  sqlite3_stmt* Kept(const std::string& sql);

  std::unordered_map<std::string, sqlite3_stmt*> m_kept;
  // Kept from one whole report to the next: no heap work per stored row.
  CStoredRows m_storedPackages, m_storedFields;

  sqlite3* m_db = nullptr;
  std::string m_path;
};

}  // namespace vyksrv
