/*
 * OpenStore returns the PostgreSQL store for a URL that IsPgUrl accepts and an SQLite file store
 * otherwise; Open checks the file, switches it to WAL and migrates it to kSchemaVersion.
 * Parameterised queries go through Kept, which prepares each distinct SQL text once and caches it
 * in m_kept until Close, and through Stmt, which resets the statement when it goes out of scope.
 * Writes that span several statements run between Begin and Commit or Rollback; while a group
 * opened by BeginGroup is open these become the savepoint op, and BeginItem/EndItem nest an item
 * savepoint inside the group. StoreReport stores the packed document, answers a resent request
 * with the earlier id, and has ApplyReportInTx bring the package and inventory rows, the software
 * history and the client's stamps up to that report in the same transaction. The other methods
 * read and update clients, events, meta and the command queue, and Fail records and logs SQLite's
 * message.
 */
#include "SrvSqliteStore.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>

#include "SrvCommon.h"
#include "SrvPgStore.h"
#include "SrvRowDiff.h"
#include "SrvStoreRows.h"
#include "SrvSqliteStmt.h"
#include "SrvStoredDoc.h"

namespace vyksrv {

namespace {

// Version 1. Later versions add a step below and raise kSchemaVersion.
const char kSchemaV1[] =
    "CREATE TABLE clients("
    " id INTEGER PRIMARY KEY,"
    " client_id TEXT NOT NULL UNIQUE,"
    " host_id TEXT NOT NULL DEFAULT '',"
    " asset_no TEXT UNIQUE,"
    " reg_state TEXT NOT NULL DEFAULT 'new' CHECK(reg_state IN ('new','waiting','registered')),"
    " audit TEXT NOT NULL DEFAULT 'none' CHECK(audit IN ('none','wait','success','fail')),"
    " computer_name TEXT NOT NULL DEFAULT '',"
    " version TEXT NOT NULL DEFAULT '',"
    " owner TEXT NOT NULL DEFAULT '',"
    " login_user TEXT NOT NULL DEFAULT '',"
    " address TEXT NOT NULL DEFAULT '',"
    " session_id TEXT NOT NULL DEFAULT '',"
    " first_seen INTEGER NOT NULL,"
    " last_seen INTEGER NOT NULL,"
    " online INTEGER NOT NULL DEFAULT 0,"
    " report_requested INTEGER NOT NULL DEFAULT 0,"
    " asset_type TEXT NOT NULL DEFAULT '',"
    " vendor TEXT NOT NULL DEFAULT '',"
    " config TEXT NOT NULL DEFAULT '',"
    " position TEXT NOT NULL DEFAULT '',"
    " description TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE reports("
    " id INTEGER PRIMARY KEY,"
    " client INTEGER NOT NULL REFERENCES clients(id),"
    " kind TEXT NOT NULL CHECK(kind IN ('whole','change','scan')),"
    " received INTEGER NOT NULL,"
    " document TEXT NOT NULL,"
    " size INTEGER NOT NULL);"
    "CREATE INDEX reports_by_client ON reports(client, id);"
    "CREATE TABLE events("
    " id INTEGER PRIMARY KEY,"
    " time INTEGER NOT NULL,"
    " client INTEGER REFERENCES clients(id),"
    " kind TEXT NOT NULL,"
    " detail TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX events_by_client ON events(client, id);"
    "CREATE TABLE commands("
    " id INTEGER PRIMARY KEY,"
    " created INTEGER NOT NULL,"
    " kind TEXT NOT NULL,"
    " client INTEGER REFERENCES clients(id),"
    " arg TEXT NOT NULL DEFAULT '',"
    " state TEXT NOT NULL DEFAULT 'pending' CHECK(state IN ('pending','done','failed')),"
    " result TEXT NOT NULL DEFAULT '',"
    " done INTEGER);"
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "INSERT INTO meta(key, value) VALUES('next_asset_seq', '1');";

// Version 3: the current inventory as rows, the software history, and the
// indexes the fleet questions and the offline sweep read.
const char kSchemaV3[] =
    "ALTER TABLE clients ADD COLUMN last_report INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX clients_by_last_report ON clients(last_report);"
    "CREATE INDEX clients_online_by_last_seen ON clients(last_seen) WHERE online=1;"
    "CREATE TABLE packages("
    " client INTEGER NOT NULL REFERENCES clients(id),"
    " name TEXT NOT NULL,"
    " version TEXT NOT NULL,"
    " install_date TEXT NOT NULL DEFAULT '',"
    " license TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX packages_by_name ON packages(name, version);"
    "CREATE INDEX packages_by_client ON packages(client, name);"
    "CREATE TABLE inventory("
    " client INTEGER NOT NULL REFERENCES clients(id),"
    " section TEXT NOT NULL,"
    " item INTEGER NOT NULL,"
    " field TEXT NOT NULL,"
    " value TEXT NOT NULL,"
    " PRIMARY KEY(client, section, item, field)) WITHOUT ROWID;"
    "CREATE TABLE software_history("
    " id INTEGER PRIMARY KEY,"
    " client INTEGER NOT NULL REFERENCES clients(id),"
    " report INTEGER NOT NULL,"
    " time INTEGER NOT NULL,"
    " change TEXT NOT NULL CHECK(change IN ('added','removed','changed')),"
    " name TEXT NOT NULL,"
    " version TEXT NOT NULL,"
    " old_version TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX history_by_client ON software_history(client, time);"
    "CREATE INDEX history_by_time ON software_history(time);"
    "CREATE INDEX commands_pending ON commands(state) WHERE state='pending';";

// Version 4: several servers on one database. A report remembers the request
// that carried it, and a session is found by its id.
const char kSchemaV4[] =
    "ALTER TABLE reports ADD COLUMN request TEXT;"
    "CREATE UNIQUE INDEX reports_by_request ON reports(client, request) WHERE request IS NOT NULL;"
    "CREATE INDEX clients_by_session ON clients(session_id) WHERE session_id<>'';";

// Version 5: documents deflated (the ones stored as text are deflated after
// the step, a few per transaction), what retention reads, and policy
// requests counted per client instead of one event each.
const char kSchemaV5[] =
    "ALTER TABLE reports ADD COLUMN encoding TEXT NOT NULL DEFAULT 'text'"
    " CHECK(encoding IN ('text','zlib','zlib-gbk'));"
    "CREATE INDEX reports_as_text ON reports(id) WHERE encoding='text';"
    "CREATE INDEX reports_whole ON reports(client, id) WHERE kind='whole';"
    "CREATE INDEX events_by_time ON events(time);"
    "ALTER TABLE clients ADD COLUMN applied_report INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE clients ADD COLUMN policy_requests INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE clients ADD COLUMN last_policy INTEGER NOT NULL DEFAULT 0;"
    "UPDATE clients SET applied_report=coalesce((SELECT max(id) FROM reports WHERE client=clients.id), 0),"
    " policy_requests=(SELECT count(*) FROM events WHERE client=clients.id AND kind='policy sent'),"
    " last_policy=coalesce((SELECT max(time) FROM events WHERE client=clients.id AND kind='policy sent'), 0);"
    "DELETE FROM events WHERE kind='policy sent';";

// Version 6: what `export` and `software --like` read instead of every
// package row. The count is set by the apply; the names follow the package
// rows through triggers, so every path that adds or removes a package (the
// apply, delete-client, the console) keeps them.
const char kSchemaV6[] =
    "ALTER TABLE clients ADD COLUMN package_count INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE package_names(name TEXT PRIMARY KEY) WITHOUT ROWID;"
    "CREATE TRIGGER package_name_added AFTER INSERT ON packages BEGIN"
    " INSERT OR IGNORE INTO package_names(name) VALUES(NEW.name); END;"
    "CREATE TRIGGER package_name_removed AFTER DELETE ON packages BEGIN"
    " DELETE FROM package_names WHERE name=OLD.name AND NOT EXISTS(SELECT 1 FROM packages WHERE name=OLD.name); END;"
    "CREATE INDEX clients_report_requested ON clients(id) WHERE report_requested=1;"
    "UPDATE clients SET package_count=(SELECT count(*) FROM packages WHERE client=clients.id);"
    "INSERT INTO package_names(name) SELECT DISTINCT name FROM packages;";

}  // namespace

// Version 2 (SrvUsbStore.cpp).
extern const char kSchemaUsbEvents[];

// On failure the result is nullptr and err holds the reason. The unique_ptr of the concrete store
// converts to the CSrvStore pointer on return.
std::unique_ptr<CSrvStore> OpenStore(const std::string& where, bool create, std::string& err) {
  if (IsPgUrl(where)) {
    std::unique_ptr<CPgStore> pg(new CPgStore);
    if (!pg->Open(where, create, err)) return nullptr;
    return pg;
  }
  std::unique_ptr<CSqliteStore> s(new CSqliteStore);
  if (!s->Open(where, create, err)) return nullptr;
  return s;
}

// Close finalizes every cached statement before the connection closes.
CSqliteStore::~CSqliteStore() { Close(); }

void CSqliteStore::Close() {
  // Every kept statement is finalized before sqlite3_close_v2, and m_kept is emptied, so a store
  // that Open reuses prepares its statements again on the new connection.
  for (auto& kv : m_kept) sqlite3_finalize(kv.second);
  m_kept.clear();
  if (m_db != nullptr) {
    sqlite3_close_v2(m_db);
    m_db = nullptr;
  }
}

// Always returns false, so callers write "return Fail(...)" or "ok || Fail(...)". With no
// connection the message reads "no database".
bool CSqliteStore::Fail(const char* what) {
  m_err = std::string(what) + ": " + (m_db ? sqlite3_errmsg(m_db) : "no database");
  Log(1, "store: %s", m_err.c_str());
  return false;
}

// Keyed by the exact SQL text, so two spellings of one query are two cache entries. A failed
// prepare is not cached and returns nullptr without calling Fail; callers that test the Stmt call
// Fail themselves, which then reads the message the failed prepare left in sqlite3_errmsg.
sqlite3_stmt* CSqliteStore::Kept(const std::string& sql) {
  auto it = m_kept.find(sql);
  if (it != m_kept.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (m_db == nullptr || sqlite3_prepare_v3(m_db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
    return nullptr;
  m_kept.emplace(sql, st);
  return st;
}

// sqlite3_exec runs every statement in a ';'-separated string, which is how the schema strings run
// in one call. The message SQLite allocates is copied into m_err and then freed.
bool CSqliteStore::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(m_db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    m_err = msg ? msg : sqlite3_errmsg(m_db);
    sqlite3_free(msg);
    Log(1, "store: %s", m_err.c_str());
    return false;
  }
  return true;
}

// BEGIN IMMEDIATE takes the write lock at once, so a busy database waits in
// the busy handler here rather than failing at the first write. Inside a
// group an operation's transaction is a savepoint of the group's.
bool CSqliteStore::Begin() { return Exec(m_group ? "SAVEPOINT op" : "BEGIN IMMEDIATE"); }
// A failed commit rolls back here, so a caller that gets false never has an open transaction left
// to end.
bool CSqliteStore::Commit() {
  if (Exec(m_group ? "RELEASE op" : "COMMIT")) return true;
  Rollback();
  return false;
}
// A no-op when autocommit is on, that is when no transaction is open, including after SQLite has
// already rolled one back on its own. In a group only the op savepoint is undone and then
// released, so the group's outer transaction stays open.
void CSqliteStore::Rollback() {
  if (m_db == nullptr || sqlite3_get_autocommit(m_db)) return;
  if (m_group) {
    sqlite3_exec(m_db, "ROLLBACK TO op; RELEASE op", nullptr, nullptr, nullptr);
  } else {
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

// A second connection to the same file. create is false, so the file must already exist and no
// quick_check runs; Migrate still runs and returns at once when the version is current.
std::unique_ptr<CSrvStore> CSqliteStore::OpenAnother(std::string& err) {
  std::unique_ptr<CSqliteStore> s(new CSqliteStore);
  if (!s->Open(m_path, false, err)) return nullptr;
  return s;
}

// Only one group at a time. m_group is set only after BEGIN IMMEDIATE succeeds, and from then on
// Begin, Commit and Rollback work on the op savepoint.
bool CSqliteStore::BeginGroup() {
  if (m_group) return Fail("a group is already open");
  if (!Exec("BEGIN IMMEDIATE")) return false;
  m_group = true;
  return true;
}

// m_group is cleared first, so a failed commit still leaves the store out of group mode.
// Autocommit being on here means SQLite ended the transaction after an error, and everything
// written since BeginGroup is lost.
bool CSqliteStore::CommitGroup() {
  if (!m_group) return Fail("no group is open");
  m_group = false;
  if (sqlite3_get_autocommit(m_db)) return Fail("the group's transaction was lost");
  if (Exec("COMMIT")) return true;
  if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

// Undoes everything since BeginGroup, including op savepoints that were already released into the
// group.
void CSqliteStore::AbortGroup() {
  m_group = false;
  if (m_db != nullptr && !sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Fails outside a group, so items can only nest inside a group's transaction.
bool CSqliteStore::BeginItem() { return m_group && Exec("SAVEPOINT item"); }

bool CSqliteStore::EndItem(bool keep) {
  // Some errors (disk full, I/O) end the whole transaction.
  if (!m_group || sqlite3_get_autocommit(m_db)) return false;
  // With keep false the item's changes are undone first; in both cases the savepoint is then
  // released so the next BeginItem starts clean.
  if (!keep && !Exec("ROLLBACK TO item")) return false;
  return Exec("RELEASE item");
}

bool CSqliteStore::Open(const std::string& path, bool create, std::string& err) {
  Close();
  m_path = path;
  // FULLMUTEX puts the connection in serialized mode so it can be used from several threads;
  // CREATE is added only when the caller asks for a new file to be allowed.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
    err = path + ": " + (m_db ? sqlite3_errmsg(m_db) : "cannot open");
    Close();
    return false;
  }
  // A locked database is retried for up to 5000 ms before a statement fails with busy.
  sqlite3_busy_timeout(m_db, 5000);
  sqlite3_extended_result_codes(m_db, 1);
  // A damaged page would otherwise fail every later request while the
  // server runs on and exits 0: the server refuses to start instead.
  if (create) {
    std::string damage;
    {
      // quick_check returns one row, "ok", when it finds no damage; otherwise each row describes a
      // problem.
      Stmt st(this, "PRAGMA quick_check");
      int rc = st ? st.Step() : SQLITE_ERROR;
      // Collects the non-ok rows joined by "; " and stops reading once the text reaches 512
      // characters, so the last row read can carry it past that length.
      for (; rc == SQLITE_ROW && damage.size() < 512; rc = st.Step()) {
        const std::string row = st.Text(0);
        if (row != "ok") damage += (damage.empty() ? "" : "; ") + row;
      }
      // When stepping ends in an error before any damage was collected, that error message becomes
      // the reason to refuse the file.
      if (rc != SQLITE_ROW && rc != SQLITE_DONE && damage.empty()) damage = sqlite3_errmsg(m_db);
    }
    if (!damage.empty()) {
      err = path + ": the database is damaged (quick_check: " + damage + "); restore it from a backup";
      Close();
      return false;
    }
  }
  // WAL: the server writes while administrator commands read. FULL: a commit
  // is on disk before the acknowledgement leaves.
  if (!Exec("PRAGMA journal_mode=WAL") || !Exec("PRAGMA synchronous=FULL") || !Exec("PRAGMA foreign_keys=ON") ||
      !Migrate()) {
    err = path + ": " + m_err;
    Close();
    return false;
  }
  return true;
}

// Migrates inside one transaction from the stored user_version to kSchemaVersion, so a failure at
// any step leaves the file at its old version.
bool CSqliteStore::Migrate() {
  int version = 0;
  {
    Stmt st(this, "PRAGMA user_version");
    if (!st || st.Step() != SQLITE_ROW) return Fail("read schema version");
    version = static_cast<int>(st.Int(0));
  }
  // A file written by a newer server is refused rather than opened with a schema this code does
  // not know.
  if (version > kSchemaVersion) {
    m_err = "schema version " + std::to_string(version) + " is newer than this server's " +
            std::to_string(kSchemaVersion);
    return false;
  }
  if (version == kSchemaVersion) return true;
  // Reached only when the stored version is older than kSchemaVersion.
  if (!Begin()) return false;
  // A brand-new file has user_version 0 and runs every step. Example: a version 4 file runs only
  // kSchemaV5 and kSchemaV6; a version 2 file runs kSchemaV3 through kSchemaV6 and then rebuilds
  // the rows from its stored reports.
  if (version < 1 && !Exec(kSchemaV1)) {
    Rollback();
    return false;
  }
  // Version 2 is the USB events schema, defined in another source file.
  if (version < 2 && !Exec(kSchemaUsbEvents)) {
    Rollback();
    return false;
  }
  // Every step's tables first: the rows are built by today's code.
  if ((version < 3 && !Exec(kSchemaV3)) || (version < 4 && !Exec(kSchemaV4)) || (version < 5 && !Exec(kSchemaV5)) ||
      (version < 6 && !Exec(kSchemaV6)) || (version < 3 && !BuildRowsFromStoredReports())) {
    // The row rebuild runs only after every schema step, because the code that builds rows writes
    // columns and tables that the later steps add.
    Rollback();
    return false;
  }
  char sql[64];
  snprintf(sql, sizeof(sql), "PRAGMA user_version=%d", kSchemaVersion);
  if (!Exec(sql)) {
    Rollback();
    return false;
  }
  // The documents kept as text are deflated by the retention passes, a
  // batch per transaction: a fleet's reports would hold the start for long.
  return Commit();
}

// Report ids are read in ascending order so later reports apply over earlier ones. The SELECT is
// finished and reset at the end of its block before BuildRowsFromReports runs its own statements.
bool CSqliteStore::BuildRowsFromStoredReports() {
  std::vector<int64_t> ids;
  {
    Stmt st(this, "SELECT id FROM reports ORDER BY id");
    if (!st) return Fail("read stored reports");
    while (st.Step() == SQLITE_ROW) ids.push_back(st.Int(0));
  }
  return BuildRowsFromReports(ids) || Fail("build inventory rows");
}

// Deflates up to budget documents still stored as text in one transaction and returns how many it
// did: 0 once none are left, -1 on any failure after rolling back.
int CSqliteStore::CompressStoredDocuments(int budget) {
  if (!Begin()) return -1;
  std::vector<std::pair<int64_t, std::string>> docs;
  {
    Stmt st(this, "SELECT id, document FROM reports WHERE encoding='text' ORDER BY id LIMIT ?");
    if (!st) {
      Fail("documents to deflate");
      Rollback();
      return -1;
    }
    st.Bind(1, static_cast<int64_t>(budget));
    while (st.Step() == SQLITE_ROW) docs.emplace_back(st.Int(0), st.Blob(1));
  }
  for (const auto& d : docs) {
    PackedDocument packed;
    // The encoding='text' condition limits the update to a row that is still marked as text.
    Stmt up(this, "UPDATE reports SET document=?, encoding=? WHERE id=? AND encoding='text'");
    if (!PackDocument(d.second, std::string(), packed) || !up ||
        up.BindBlob(1, packed.bytes).Bind(2, std::string(packed.encoding)).Bind(3, d.first).Step() != SQLITE_DONE) {
      Fail("deflate stored documents");
      Rollback();
      return -1;
    }
  }
  // A failed Commit has already rolled back, so -1 needs no further cleanup.
  return Commit() ? static_cast<int>(docs.size()) : -1;
}

// Shared by the single-client lookups; Key picks the int64 or string Bind overload. column always
// comes from the callers' fixed names. False without Fail means no row matched; false after Fail
// means the statement did not prepare.
template <typename Key>
bool CSqliteStore::OneClient(const char* column, const Key& key, const char* what, ClientRow& out) {
  std::string sql = std::string("SELECT ") + kClientCols + " FROM clients WHERE " + column + "=?";
  Stmt st(this, sql.c_str());
  if (!st) return Fail(what);
  st.Bind(1, key);
  if (st.Step() != SQLITE_ROW) return false;
  out = ReadClient(st);
  return true;
}

bool CSqliteStore::FindClient(const std::string& clientId, ClientRow& out) {
  return OneClient("client_id", clientId, "find client", out);
}

bool CSqliteStore::FindClientByAssetNo(const std::string& assetNo, ClientRow& out) {
  // SaveRegistration stores an empty asset number as NULL, so an empty key is answered as not
  // found without a query.
  if (assetNo.empty()) return false;
  return OneClient("asset_no", assetNo, "find asset", out);
}

bool CSqliteStore::GetClient(int64_t id, ClientRow& out) { return OneClient("id", id, "get client", out); }

bool CSqliteStore::GetMeta(const std::string& key, std::string& value) {
  Stmt st(this, "SELECT value FROM meta WHERE key=?");
  if (!st) return Fail("read meta");
  if (st.Bind(1, key).Step() != SQLITE_ROW) return false;
  value = st.Text(0);
  return true;
}

bool CSqliteStore::SetMeta(const std::string& key, const std::string& value) {
  Stmt st(this, "INSERT INTO meta(key, value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  return (st && st.Bind(1, key).Bind(2, value).Step() == SQLITE_DONE) || Fail("write meta");
}

bool CSqliteStore::FindClientBySession(const std::string& sessionId, ClientRow& out) {
  // An empty session_id means no session and many clients share it (MarkAllOffline clears them all
  // to ''), so it is never looked up.
  if (sessionId.empty()) return false;
  return OneClient("session_id", sessionId, "find session", out);
}

// Appends to out without clearing it; at most limit clients with exactly that computer name, in no
// stated order.
bool CSqliteStore::ClientsNamed(const std::string& computerName, int limit, std::vector<ClientRow>& out) {
  Stmt st(this, std::string("SELECT ") + kClientCols + " FROM clients WHERE computer_name=? LIMIT ?");
  if (!st) return Fail("clients by name");
  st.Bind(1, computerName).Bind(2, static_cast<int64_t>(limit));
  while (st.Step() == SQLITE_ROW) out.push_back(ReadClient(st));
  return true;
}

std::vector<ClientRow> CSqliteStore::Clients() {
  std::vector<ClientRow> out;
  std::string sql = std::string("SELECT ") + kClientCols + " FROM clients ORDER BY id";
  Stmt st(this, sql.c_str());
  if (!st) {
    Fail("list clients");
    return out;
  }
  while (st.Step() == SQLITE_ROW) out.push_back(ReadClient(st));
  return out;
}

// Inserts into whatever transaction is open, or runs alone in autocommit when none is. The time
// comes from m_now; a client id of 0 or less is stored as NULL, so events about the server as a
// whole still satisfy the foreign key.
bool CSqliteStore::EventInTx(int64_t client, const std::string& kind, const std::string& detail) {
  Stmt st(this, "INSERT INTO events(time, client, kind, detail) VALUES(?,?,?,?)");
  if (!st) return Fail("add event");
  st.Bind(1, m_now());
  if (client > 0) {
    st.Bind(2, client);
  } else {
    sqlite3_bind_null(st.get(), 2);
  }
  st.Bind(3, kind).Bind(4, detail);
  if (st.Step() != SQLITE_DONE) return Fail("add event");
  return true;
}

// Writes the event with no transaction of its own.
bool CSqliteStore::AddEvent(int64_t client, const std::string& kind, const std::string& detail) {
  return EventInTx(client, kind, detail);
}

// Upsert by client_id in one transaction. first_seen is set only when the row is inserted; an
// existing row keeps it, along with its registration fields, and gets the new host, name, version,
// address, session and last_seen and is marked online.
bool CSqliteStore::ClientOnline(ClientRow& row, const std::string& eventDetail) {
  if (!Begin()) return false;
  bool ok = true;
  {
    Stmt up(this,
            "INSERT INTO clients(client_id, host_id, computer_name, version, address, session_id, first_seen,"
            " last_seen, online) VALUES(?,?,?,?,?,?,?,?,1)"
            " ON CONFLICT(client_id) DO UPDATE SET host_id=excluded.host_id,"
            " computer_name=excluded.computer_name, version=excluded.version, address=excluded.address,"
            " session_id=excluded.session_id, last_seen=excluded.last_seen, online=1");
    ok = static_cast<bool>(up);
    if (ok) {
      up.Bind(1, row.clientId).Bind(2, row.hostId).Bind(3, row.computerName).Bind(4, row.version);
      up.Bind(5, row.address).Bind(6, row.sessionId).Bind(7, row.lastSeen).Bind(8, row.lastSeen);
      ok = up.Step() == SQLITE_DONE;
    }
  }
  ClientRow stored;
  // Reread to learn the row's id and the stored columns the upsert left alone; the caller's row is
  // replaced only after the commit succeeds.
  if (ok) ok = FindClient(row.clientId, stored);
  // The online event is written only when a detail is given.
  if (ok && !eventDetail.empty()) ok = EventInTx(stored.id, "online", eventDetail);
  if (!ok) {
    Fail("client online");
    Rollback();
    return false;
  }
  if (!Commit()) return false;
  row = stored;
  return true;
}

// The update and its event commit together or not at all.
bool CSqliteStore::SaveRegistration(const ClientRow& r, const std::string& eventKind, const std::string& detail) {
  if (!Begin()) return false;
  bool ok;
  {
    Stmt st(this,
            "UPDATE clients SET asset_no=?, reg_state=?, audit=?, owner=?, login_user=?, asset_type=?, vendor=?,"
            " config=?, position=?, description=? WHERE id=?");
    ok = static_cast<bool>(st);
    if (ok) {
      // An empty asset number is stored as NULL, so the UNIQUE asset_no column admits any number
      // of unnumbered clients, while a number another client already holds fails the step and
      // rolls the event back with it.
      st.BindNullIfEmpty(1, r.assetNo).Bind(2, r.regState).Bind(3, r.audit).Bind(4, r.owner);
      st.Bind(5, r.loginUser).Bind(6, r.assetType).Bind(7, r.vendor).Bind(8, r.config);
      st.Bind(9, r.position).Bind(10, r.description).Bind(11, r.id);
      ok = st.Step() == SQLITE_DONE;
    }
  }
  if (ok) ok = EventInTx(r.id, eventKind, detail);
  if (!ok) {
    Fail("save registration");
    Rollback();
    return false;
  }
  return Commit();
}

// BEGIN IMMEDIATE holds the write lock from the counter read to its update, so two connections
// never read the same sequence value. The number is not written to any client here; only the
// counter moves past it.
bool CSqliteStore::NextAssetNo(const std::string& prefix, std::string& out) {
  if (!Begin()) return false;
  int64_t seq = 1;
  {
    Stmt st(this, "SELECT value FROM meta WHERE key='next_asset_seq'");
    if (st && st.Step() == SQLITE_ROW) seq = std::stoll("0" + st.Text(0));
  }
  std::string candidate;
  // Numbers are zero-padded to at least six digits and any already held by a client is skipped.
  // Example: prefix "PC" and seq 42 try "PC000042"; if that is taken, "PC000043"; the counter then
  // stores the chosen seq plus one.
  for (;; ++seq) {
    char digits[32];
    snprintf(digits, sizeof(digits), "%06lld", static_cast<long long>(seq));
    candidate = prefix + digits;
    Stmt st(this, "SELECT 1 FROM clients WHERE asset_no=?");
    if (!st) {
      Rollback();
      return Fail("next asset number");
    }
    st.Bind(1, candidate);
    if (st.Step() != SQLITE_ROW) break;
  }
  Stmt upd(this, "UPDATE meta SET value=? WHERE key='next_asset_seq'");
  if (!upd || upd.Bind(1, std::to_string(seq + 1)).Step() != SQLITE_DONE) {
    Rollback();
    return Fail("next asset number");
  }
  // out is set only after the counter update commits.
  if (!Commit()) return false;
  out = candidate;
  return true;
}

// Marks the client online with a new last_seen and address; an unknown id changes no row and still
// returns true.
bool CSqliteStore::Touch(int64_t client, const std::string& address, int64_t now) {
  Stmt st(this, "UPDATE clients SET last_seen=?, address=?, online=1 WHERE id=?");
  if (!st) return Fail("touch");
  st.Bind(1, now).Bind(2, address).Bind(3, client);
  return st.Step() == SQLITE_DONE || Fail("touch");
}

bool CSqliteStore::SetOffline(int64_t client) {
  Stmt st(this, "UPDATE clients SET online=0 WHERE id=?");
  if (!st) return Fail("set offline");
  st.Bind(1, client);
  return st.Step() == SQLITE_DONE || Fail("set offline");
}

// Returns how many clients it took offline, and 0 on failure as well, after Fail has logged.
int CSqliteStore::MarkStaleOffline(int64_t cutoff) {
  Stmt st(this, "UPDATE clients SET online=0 WHERE online=1 AND last_seen<?");
  if (!st) return Fail("mark offline"), 0;
  st.Bind(1, cutoff);
  if (st.Step() != SQLITE_DONE) return Fail("mark offline"), 0;
  return sqlite3_changes(m_db);
}

// Also clears every session id, so FindClientBySession finds no client until each one starts a new
// session. Returns the number of rows changed.
int CSqliteStore::MarkAllOffline() {
  Stmt st(this, "UPDATE clients SET online=0, session_id='' WHERE online=1 OR session_id<>''");
  if (!st || st.Step() != SQLITE_DONE) return Fail("mark offline"), 0;
  return sqlite3_changes(m_db);
}

bool CSqliteStore::SetReportRequested(int64_t client, bool on, const std::string& eventKind) {
  if (!Begin()) return false;
  bool ok;
  {
    Stmt st(this, "UPDATE clients SET report_requested=? WHERE id=?");
    // Exactly one changed row is required, so an unknown client id fails and no event is written
    // for it.
    ok = st && st.Bind(1, on ? 1 : 0).Bind(2, client).Step() == SQLITE_DONE && sqlite3_changes(m_db) == 1;
  }
  if (ok && !eventKind.empty()) ok = EventInTx(client, eventKind, "");
  if (!ok) {
    Fail("request report");
    Rollback();
    return false;
  }
  return Commit();
}

// The document is packed before the transaction begins, so a document that does not pack takes no
// write lock.
bool CSqliteStore::StoreReport(int64_t client, const std::string& kind, const std::string& doc,
                               const std::string& wire, const ReportRows& rows, int64_t& reportId) {
  PackedDocument packed;
  if (!PackDocument(doc, wire, packed)) {
    m_err = "store report: the document does not deflate";
    return false;
  }
  if (!Begin()) return false;
  int64_t now = m_now();
  bool ok;
  bool stored = false;
  {
    // The partial unique index on (client, request) makes a request stored before insert nothing
    // here instead of failing; an empty request is bound as NULL and so never conflicts. size
    // records the length of doc before packing.
    Stmt st(this,
            "INSERT INTO reports(client, kind, received, document, size, request, encoding) VALUES(?,?,?,?,?,?,?)"
            " ON CONFLICT DO NOTHING");
    ok = static_cast<bool>(st);
    if (ok) {
      st.Bind(1, client).Bind(2, kind).Bind(3, now).BindBlob(4, packed.bytes);
      st.Bind(5, static_cast<int64_t>(doc.size())).BindNullIfEmpty(6, rows.request);
      st.Bind(7, std::string(packed.encoding));
      ok = st.Step() == SQLITE_DONE;
      stored = ok && sqlite3_changes(m_db) == 1;
    }
  }
  // No row inserted means this request was already stored: the open transaction holds nothing, so
  // it is rolled back and the earlier report's id is returned as success.
  if (ok && !stored) {
    // Sent again (its acknowledgement was lost): the stored one answers.
    Stmt st(this, "SELECT id FROM reports WHERE client=? AND request=?");
    ok = st && st.Bind(1, client).Bind(2, rows.request).Step() == SQLITE_ROW;
    const int64_t earlier = ok ? st.Int(0) : 0;
    if (!ok) {
      Fail("store report");
      Rollback();
      return false;
    }
    Rollback();
    reportId = earlier;
    return true;
  }
  // The report row, its applied rows and history, and its event commit together, so the stamps
  // never point at a report whose rows were not written.
  int64_t id = ok ? sqlite3_last_insert_rowid(m_db) : 0;
  if (ok) ok = ApplyReportInTx(client, id, now, kind == "whole", rows);
  if (ok) ok = EventInTx(client, "report", ReportEventDetail(kind, id, doc.size()));
  if (!ok) {
    Fail("store report");
    Rollback();
    return false;
  }
  if (!Commit()) return false;
  reportId = id;
  return true;
}

// Fills the two buffers with the client's package and inventory rows. View returns a view into the
// current row, valid only until the next Step, so each value is handed to Add while its row is
// current. A step error returns false without Fail.
bool CSqliteStore::ReadRowsInTx(int64_t client, CStoredRows& packages, CStoredRows& fields) {
  // Into buffers kept from report to report: no string per stored row.
  packages.Clear();
  {
    Stmt st(this, "SELECT rowid, name, version, install_date, license FROM packages WHERE client=?");
    if (!st) return false;
    st.Bind(1, client);
    int rc = SQLITE_ROW;
    while ((rc = st.Step()) == SQLITE_ROW) packages.Add(st.Int(0), 0, st.View(1), st.View(2), st.View(3), st.View(4));
    if (rc != SQLITE_DONE) return false;
  }
  fields.Clear();
  Stmt st(this, "SELECT section, item, field, value FROM inventory WHERE client=?");
  if (!st) return false;
  st.Bind(1, client);
  int rc = SQLITE_ROW;
  while ((rc = st.Step()) == SQLITE_ROW) fields.Add(0, st.Int(1), st.View(0), st.View(2), st.View(3));
  return rc == SQLITE_DONE;
}

// A plain BEGIN takes no write lock: the read transaction keeps applied_report and the rows from
// one snapshot. The transaction is ended whatever the reads returned.
bool CSqliteStore::ReadWholeBasis(int64_t client, CStoredRows& packages, CStoredRows& fields, int64_t& appliedReport) {
  // One read transaction: the stamp and the rows of one snapshot.
  if (!Exec("BEGIN")) return false;
  bool ok;
  {
    Stmt st(this, "SELECT applied_report FROM clients WHERE id=?");
    ok = st && st.Bind(1, client).Step() == SQLITE_ROW;
    if (ok) appliedReport = st.Int(0);
  }
  ok = ok && ReadRowsInTx(client, packages, fields);
  Exec("COMMIT");
  return ok;
}

// Runs inside the caller's transaction and writes only rows; any false return leaves the caller to
// roll back. A whole report replaces the client's rows by a diff against them, a change report
// edits only what it names.
bool CSqliteStore::ApplyReportInTx(int64_t client, int64_t report, int64_t received, bool whole,
                                   const ReportRows& rows) {
  auto addPackage = [&](const PackageRow& p) {
    Stmt ins(this, "INSERT INTO packages(client, name, version, install_date, license) VALUES(?,?,?,?,?)");
    return ins && ins.Bind(1, client).Bind(2, p.name).Bind(3, p.version).Bind(4, p.installDate).Bind(5, p.license)
                          .Step() == SQLITE_DONE;
  };
  // A field repeated in one item keeps its first value (the primary key).
  auto addField = [&](const FieldRow& f) {
    Stmt ins(this, "INSERT OR IGNORE INTO inventory(client, section, item, field, value) VALUES(?,?,?,?,?)");
    return ins && ins.Bind(1, client).Bind(2, f.section).Bind(3, f.item).Bind(4, f.field).Bind(5, f.value).Step() ==
                      SQLITE_DONE;
  };
  std::vector<PackageChange> history;
  if (whole) {
    // The first whole report of a client is its baseline, not history.
    bool earlier = false;
    {
      // An earlier whole report with a smaller id means this one is not the client's first, so its
      // diff counts as history.
      Stmt st(this, "SELECT 1 FROM reports WHERE client=? AND kind='whole' AND id<? LIMIT 1");
      if (!st) return false;
      earlier = st.Bind(1, client).Bind(2, report).Step() == SQLITE_ROW;
    }
    // Worked out off the writer from rows that are still the stored ones (no
    // report of the client applied since), or else here.
    WholeReportDiff own;
    const WholeReportDiff* diff = nullptr;
    if (rows.basis) {
      Stmt st(this, "SELECT applied_report FROM clients WHERE id=?");
      // A diff worked out in advance is used only if applied_report still equals the value it was
      // read with, meaning no report of this client was applied since; otherwise the rows have
      // moved on and the diff is computed again here.
      if (st && st.Bind(1, client).Step() == SQLITE_ROW && st.Int(0) == rows.basis->appliedReport)
        diff = &rows.basis->diff;
    }
    if (diff == nullptr) {
      // m_storedPackages and m_storedFields are reused from report to report as the read buffers.
      if (!ReadRowsInTx(client, m_storedPackages, m_storedFields)) return false;
      own = DiffWholeReport(m_storedPackages, m_storedFields, rows, earlier);
      diff = &own;
    }
    const WholeReportDiff& d = *diff;
    if (earlier) history = d.history;
    // Packages that left are removed by the rowid read with them.
    for (int64_t rowid : d.packagesGone) {
      Stmt del(this, "DELETE FROM packages WHERE rowid=?");
      if (!del || del.Bind(1, rowid).Step() != SQLITE_DONE) return false;
    }
    for (const PackageRow* p : d.packagesNew) {
      if (!addPackage(*p)) return false;
    }
    for (const FieldRow& f : d.fieldsGone) {
      Stmt del(this, "DELETE FROM inventory WHERE client=? AND section=? AND item=? AND field=?");
      if (!del || del.Bind(1, client).Bind(2, f.section).Bind(3, f.item).Bind(4, f.field).Step() != SQLITE_DONE)
        return false;
    }
    for (const FieldRow& f : d.fieldsChanged) {
      Stmt up(this, "UPDATE inventory SET value=? WHERE client=? AND section=? AND item=? AND field=?");
      if (!up || up.Bind(1, f.value).Bind(2, client).Bind(3, f.section).Bind(4, f.item).Bind(5, f.field).Step() !=
                     SQLITE_DONE)
        return false;
    }
    for (const FieldRow& f : d.fieldsNew) {
      if (!addField(f)) return false;
    }
  } else {
    // In a change report ch.first true adds the package and false removes it; all removals run
    // before all additions.
    history = ChangesOf(rows.packageChanges);
    for (const auto& ch : rows.packageChanges) {
      if (ch.first) continue;
      // One package of that name and version goes; a duplicate stays.
      Stmt del(this,
               "DELETE FROM packages WHERE rowid=(SELECT rowid FROM packages WHERE client=? AND name=? AND version=?"
               " LIMIT 1)");
      if (!del || del.Bind(1, client).Bind(2, ch.second.name).Bind(3, ch.second.version).Step() != SQLITE_DONE)
        return false;
    }
    // Each section the report carries is replaced whole: all its stored fields are deleted here
    // and the report's fields are inserted below.
    for (const SectionRows& sec : rows.sections) {
      Stmt del(this, "DELETE FROM inventory WHERE client=? AND section=?");
      if (!del || del.Bind(1, client).Bind(2, sec.name).Step() != SQLITE_DONE) return false;
    }
    for (const auto& ch : rows.packageChanges) {
      if (ch.first && !addPackage(ch.second)) return false;
    }
    for (const FieldRow& f : FieldsOf(rows.sections)) {
      if (!addField(f)) return false;
    }
  }
  // Each history row carries the report's id and received time.
  for (const PackageChange& h : history) {
    Stmt ins(this,
             "INSERT INTO software_history(client, report, time, change, name, version, old_version)"
             " VALUES(?,?,?,?,?,?,?)");
    if (!ins || ins.Bind(1, client).Bind(2, report).Bind(3, received).Bind(4, h.change).Bind(5, h.name)
                        .Bind(6, h.version).Bind(7, h.oldVersion).Step() != SQLITE_DONE)
      return false;
  }
  // applied_report: what retention checks before it removes a report;
  // package_count: what `export` reads (a range of packages_by_client).
  Stmt up(this,
          "UPDATE clients SET last_report=max(last_report, ?1), applied_report=max(applied_report, ?2),"
          " package_count=(SELECT count(*) FROM packages WHERE client=?3) WHERE id=?3");
  return up && up.Bind(1, received).Bind(2, report).Bind(3, client).Step() == SQLITE_DONE;
}

// Sorted by name, then version.
std::vector<PackageRow> CSqliteStore::Packages(int64_t client) {
  std::vector<PackageRow> out;
  Stmt st(this, "SELECT name, version, install_date, license FROM packages WHERE client=? ORDER BY name, version");
  if (!st) return Fail("list packages"), out;
  st.Bind(1, client);
  while (st.Step() == SQLITE_ROW) out.push_back({st.Text(0), st.Text(1), st.Text(2), st.Text(3)});
  return out;
}

std::vector<InventoryFieldRow> CSqliteStore::InventoryFields(int64_t client) {
  std::vector<InventoryFieldRow> out;
  Stmt st(this, "SELECT section, item, field, value FROM inventory WHERE client=? ORDER BY section, item, field");
  if (!st) return Fail("list inventory"), out;
  st.Bind(1, client);
  while (st.Step() == SQLITE_ROW) out.push_back({st.Text(0), st.Int(1), st.Text(2), st.Text(3)});
  return out;
}

// With like, the LIKE runs over the distinct names in package_names and CROSS JOIN keeps SQLite
// from reordering the loop, so packages is reached by name through packages_by_name. Without like
// the name must match exactly. An empty version matches any version.
std::vector<PackageHolderRow> CSqliteStore::MachinesWithPackage(const std::string& name, const std::string& version,
                                                                bool like) {
  std::vector<PackageHolderRow> out;
  Stmt st(this, like ? "SELECT c.id, coalesce(c.asset_no,''), c.computer_name, c.client_id, p.name, p.version,"
                       " p.install_date, c.last_seen FROM package_names n CROSS JOIN packages p ON p.name=n.name"
                       " JOIN clients c ON c.id=p.client"
                       " WHERE n.name LIKE ?1 ESCAPE '\\' AND (?2='' OR p.version=?2)"
                       " ORDER BY p.name, c.asset_no, c.id"
                     : "SELECT c.id, coalesce(c.asset_no,''), c.computer_name, c.client_id, p.name, p.version,"
                       " p.install_date, c.last_seen FROM packages p JOIN clients c ON c.id=p.client"
                       " WHERE p.name=?1 AND (?2='' OR p.version=?2) ORDER BY c.asset_no, c.id");
  if (!st) return Fail("machines with package"), out;
  // Only the like form turns the name into a pattern with LikePattern.
  st.Bind(1, like ? LikePattern(name) : name).Bind(2, version);
  while (st.Step() == SQLITE_ROW) out.push_back(ReadHolder(st));
  return out;
}

// Clients whose last_report is below cutoff, oldest first. last_report defaults to 0, so a client
// with no report yet is listed for any positive cutoff.
std::vector<StaleRow> CSqliteStore::StaleMachines(int64_t cutoff) {
  std::vector<StaleRow> out;
  Stmt st(this,
          "SELECT id, coalesce(asset_no,''), computer_name, client_id, last_report, last_seen, online FROM clients"
          " WHERE last_report<? ORDER BY last_report, id");
  if (!st) return Fail("stale machines"), out;
  st.Bind(1, cutoff);
  while (st.Step() == SQLITE_ROW) out.push_back(ReadStale(st));
  return out;
}

// The window is half-open: since is included and until is not. Client 0 selects every client
// through the ?1=0 branch, which keeps the same parameter numbers so one Bind sequence fits both
// forms.
std::vector<SoftwareChangeRow> CSqliteStore::SoftwareChanges(int64_t client, int64_t since, int64_t until) {
  std::vector<SoftwareChangeRow> out;
  Stmt st(this, client > 0
                    ? "SELECT h.id, h.client, coalesce(c.asset_no,''), c.computer_name, h.time, h.report, h.change,"
                      " h.name, h.version, h.old_version FROM software_history h JOIN clients c ON c.id=h.client"
                      " WHERE h.client=?1 AND h.time>=?2 AND h.time<?3 ORDER BY h.time, h.id"
                    : "SELECT h.id, h.client, coalesce(c.asset_no,''), c.computer_name, h.time, h.report, h.change,"
                      " h.name, h.version, h.old_version FROM software_history h JOIN clients c ON c.id=h.client"
                      " WHERE ?1=0 AND h.time>=?2 AND h.time<?3 ORDER BY h.time, h.id");
  if (!st) return Fail("software changes"), out;
  st.Bind(1, client).Bind(2, since).Bind(3, until);
  while (st.Step() == SQLITE_ROW) out.push_back(ReadChange(st));
  return out;
}

// One row per client; a field missing from inventory yields NULL. Disk sizes are cast to integers
// and summed over every hardDisk item, IP addresses and MACs are joined with ", ", and the package
// total comes from the stored package_count rather than a count of rows.
std::vector<ExportRow> CSqliteStore::FleetExport() {
  std::vector<ExportRow> out;
  // Every lookup below is a range of the inventory's primary key.
  Stmt st(this,
          "SELECT c.id, coalesce(c.asset_no,''), c.computer_name, c.client_id,"
          " (SELECT value FROM inventory WHERE client=c.id AND section='OSInfo' AND item=0 AND field='Name'),"
          " (SELECT value FROM inventory WHERE client=c.id AND section='OSInfo' AND item=0 AND field='Version'),"
          " (SELECT value FROM inventory WHERE client=c.id AND section='CPU' AND item=0 AND field='name'),"
          " (SELECT value FROM inventory WHERE client=c.id AND section='memory' AND item=0 AND field='size'),"
          " (SELECT sum(CAST(value AS INTEGER)) FROM inventory WHERE client=c.id AND section='hardDisk'"
          "  AND field='size'),"
          " (SELECT group_concat(value, ', ') FROM inventory WHERE client=c.id AND section='IP'"
          "  AND field='IPAddress'),"
          " (SELECT group_concat(value, ', ') FROM inventory WHERE client=c.id AND section='NIC' AND field='MAC'),"
          " c.package_count,"
          " c.reg_state, c.audit, c.last_seen, c.last_report FROM clients c ORDER BY c.asset_no, c.id");
  if (!st) return Fail("fleet export"), out;
  while (st.Step() == SQLITE_ROW) out.push_back(ReadExport(st));
  return out;
}

// Rows in each table of kClientRowTables go before the client row because those tables reference
// clients(id) and foreign keys are on.
bool CSqliteStore::DeleteClient(int64_t client) {
  if (!Begin()) return false;
  bool ok = true;
  for (const char* table : kClientRowTables) {
    Stmt st(this, std::string("DELETE FROM ") + table + " WHERE client=?");
    ok = st && st.Bind(1, client).Step() == SQLITE_DONE;
    if (!ok) break;
  }
  if (ok) {
    Stmt st(this, "DELETE FROM clients WHERE id=?");
    ok = st && st.Bind(1, client).Step() == SQLITE_DONE;
  }
  // The client row itself must have existed: deleting no row fails and rolls back the dependent
  // deletes too.
  ok = ok && sqlite3_changes(m_db) == 1;
  if (!ok) {
    Fail("delete client");
    Rollback();
    return false;
  }
  return Commit();
}

// Ascending id, without the documents.
std::vector<ReportRow> CSqliteStore::Reports(int64_t client) {
  std::vector<ReportRow> out;
  Stmt st(this, std::string("SELECT ") + kReportCols + " FROM reports WHERE client=? ORDER BY id");
  if (!st) {
    Fail("list reports");
    return out;
  }
  st.Bind(1, client);
  while (st.Step() == SQLITE_ROW) {
    out.push_back(ReadReport(st, false));
  }
  return out;
}

// The document and its encoding are read along with the columns; false without Fail means no such
// id.
bool CSqliteStore::GetReport(int64_t id, ReportRow& r) {
  Stmt st(this, std::string("SELECT ") + kReportCols + ", document, encoding FROM reports WHERE id=?");
  if (!st) return Fail("get report");
  st.Bind(1, id);
  if (st.Step() != SQLITE_ROW) return false;
  r = ReadReport(st, true);
  return true;
}

// From the client's newest whole report onward. With no whole report max(id) is NULL, the
// comparison holds for no row and the list is empty.
std::vector<ReportRow> CSqliteStore::InventoryReports(int64_t client) {
  std::vector<ReportRow> out;
  Stmt st(this, std::string("SELECT ") + kReportCols +
                    ", document, encoding FROM reports WHERE client=?1 AND id>="
                    " (SELECT max(id) FROM reports WHERE client=?1 AND kind='whole') ORDER BY id");
  if (!st) {
    Fail("inventory reports");
    return out;
  }
  st.Bind(1, client);
  while (st.Step() == SQLITE_ROW) {
    out.push_back(ReadReport(st, true));
  }
  return out;
}

// Newest first, at most limit. Client 0 takes the branch whose "?>=0" keeps the parameter count
// and lets every event through; the LEFT JOIN keeps events whose client is NULL.
std::vector<EventRow> CSqliteStore::Events(int64_t client, int limit) {
  std::vector<EventRow> out;
  Stmt st(this,
          client > 0 ? "SELECT e.id, e.time, e.client, e.kind, e.detail, coalesce(c.asset_no,'') FROM events e"
                       " LEFT JOIN clients c ON c.id=e.client WHERE e.client=? ORDER BY e.id DESC LIMIT ?"
                     : "SELECT e.id, e.time, e.client, e.kind, e.detail, coalesce(c.asset_no,'') FROM events e"
                       " LEFT JOIN clients c ON c.id=e.client WHERE ?>=0 ORDER BY e.id DESC LIMIT ?");
  if (!st) {
    Fail("list events");
    return out;
  }
  st.Bind(1, client).Bind(2, static_cast<int64_t>(limit));
  while (st.Step() == SQLITE_ROW) out.push_back(ReadEvent(st));
  return out;
}

// A client id of 0 or less is stored as NULL; the new command's id comes from the last inserted
// rowid.
bool CSqliteStore::AddCommand(const std::string& kind, int64_t client, const std::string& arg, int64_t& id) {
  Stmt st(this, "INSERT INTO commands(created, kind, client, arg) VALUES(?,?,?,?)");
  if (!st) return Fail("add command");
  st.Bind(1, NowSeconds()).Bind(2, kind);
  if (client > 0) {
    st.Bind(3, client);
  } else {
    sqlite3_bind_null(st.get(), 3);
  }
  st.Bind(4, arg);
  if (st.Step() != SQLITE_DONE) return Fail("add command");
  id = sqlite3_last_insert_rowid(m_db);
  return true;
}

// Reads the partial index clients_report_requested.
std::vector<int64_t> CSqliteStore::ReportRequestedClients() {
  std::vector<int64_t> out;
  Stmt st(this, "SELECT id FROM clients WHERE report_requested=1");
  if (!st) return Fail("clients asked for a report"), out;
  while (st.Step() == SQLITE_ROW) out.push_back(st.Int(0));
  return out;
}

// The query does not select state, so it is filled in here; a NULL client reads as 0.
std::vector<CommandRow> CSqliteStore::PendingCommands() {
  std::vector<CommandRow> out;
  Stmt st(this, "SELECT id, created, kind, coalesce(client, 0), arg FROM commands WHERE state='pending' ORDER BY id");
  if (!st) {
    Fail("pending commands");
    return out;
  }
  while (st.Step() == SQLITE_ROW) {
    CommandRow c = ReadCommand(st, false);
    c.state = "pending";
    out.push_back(c);
  }
  return out;
}

// Only a command still pending is changed, and taken tells whether this call was the one that
// finished it; when another connection finished it first the call still returns true with taken
// false.
bool CSqliteStore::FinishCommand(int64_t id, bool ok, const std::string& result, bool& taken) {
  taken = false;
  Stmt st(this, "UPDATE commands SET state=?, result=?, done=? WHERE id=? AND state='pending'");
  if (!st) return Fail("finish command");
  st.Bind(1, std::string(ok ? "done" : "failed")).Bind(2, result).Bind(3, NowSeconds()).Bind(4, id);
  if (st.Step() != SQLITE_DONE) return Fail("finish command");
  taken = sqlite3_changes(m_db) == 1;
  return true;
}

// False both on a database error and when the command was no longer pending; only a failed prepare
// calls Fail.
bool CSqliteStore::CancelCommand(int64_t id, const std::string& why) {
  Stmt st(this, "UPDATE commands SET state='failed', result=?, done=? WHERE id=? AND state='pending'");
  if (!st) return Fail("cancel command");
  st.Bind(1, why).Bind(2, NowSeconds()).Bind(3, id);
  return st.Step() == SQLITE_DONE && sqlite3_changes(m_db) == 1;
}

// Unlike PendingCommands, the state and result are read from the row.
bool CSqliteStore::GetCommand(int64_t id, CommandRow& c) {
  Stmt st(this, "SELECT id, created, kind, coalesce(client, 0), arg, state, result FROM commands WHERE id=?");
  if (!st) return Fail("get command");
  st.Bind(1, id);
  if (st.Step() != SQLITE_ROW) return false;
  c = ReadCommand(st, true);
  return true;
}

}  // namespace vyksrv
