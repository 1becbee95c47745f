#include "SrvStore.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>

#include "SrvCommon.h"

namespace vyksrv {

namespace {

// One prepared statement, finalized on every path.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    if (db != nullptr && sqlite3_prepare_v2(db, sql, -1, &m_st, nullptr) != SQLITE_OK) m_st = nullptr;
  }
  ~Stmt() { sqlite3_finalize(m_st); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  explicit operator bool() const { return m_st != nullptr; }
  sqlite3_stmt* get() { return m_st; }
  Stmt& Bind(int i, const std::string& v) {
    sqlite3_bind_text(m_st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(m_st, i, v);
    return *this;
  }
  Stmt& BindNullIfEmpty(int i, const std::string& v) {
    if (v.empty()) {
      sqlite3_bind_null(m_st, i);
    } else {
      Bind(i, v);
    }
    return *this;
  }
  int Step() { return sqlite3_step(m_st); }
  std::string Text(int col) {
    const unsigned char* t = sqlite3_column_text(m_st, col);
    int n = sqlite3_column_bytes(m_st, col);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n)) : std::string();
  }
  int64_t Int(int col) { return sqlite3_column_int64(m_st, col); }

 private:
  sqlite3_stmt* m_st = nullptr;
};

const char kClientCols[] =
    "id, client_id, host_id, asset_no, reg_state, audit, computer_name, version, owner, login_user, address, "
    "session_id, first_seen, last_seen, online, report_requested, asset_type, vendor, config, position, "
    "description";

// One reader per row type, in the column order of the queries below.
void ReadClient(Stmt& st, ClientRow& c) {  // kClientCols
  c.id = st.Int(0);
  c.clientId = st.Text(1);
  c.hostId = st.Text(2);
  c.assetNo = st.Text(3);
  c.regState = st.Text(4);
  c.audit = st.Text(5);
  c.computerName = st.Text(6);
  c.version = st.Text(7);
  c.owner = st.Text(8);
  c.loginUser = st.Text(9);
  c.address = st.Text(10);
  c.sessionId = st.Text(11);
  c.firstSeen = st.Int(12);
  c.lastSeen = st.Int(13);
  c.online = st.Int(14) != 0;
  c.reportRequested = st.Int(15) != 0;
  c.assetType = st.Text(16);
  c.vendor = st.Text(17);
  c.config = st.Text(18);
  c.position = st.Text(19);
  c.description = st.Text(20);
}

// id, client, kind, received, size[, document]
ReportRow ReadReport(Stmt& st, bool withDocument) {
  ReportRow r;
  r.id = st.Int(0);
  r.client = st.Int(1);
  r.kind = st.Text(2);
  r.received = st.Int(3);
  r.size = st.Int(4);
  if (withDocument) r.document = st.Text(5);
  return r;
}

// id, created, kind, client, arg[, state, result]
CommandRow ReadCommand(Stmt& st, bool withOutcome) {
  CommandRow c;
  c.id = st.Int(0);
  c.created = st.Int(1);
  c.kind = st.Text(2);
  c.client = st.Int(3);
  c.arg = st.Text(4);
  if (withOutcome) {
    c.state = st.Text(5);
    c.result = st.Text(6);
  }
  return c;
}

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

}  // namespace

// Version 2 (SrvUsbStore.cpp).
extern const char kSchemaUsbEvents[];

CSrvStore::~CSrvStore() { Close(); }

void CSrvStore::Close() {
  if (m_db != nullptr) {
    sqlite3_close_v2(m_db);
    m_db = nullptr;
  }
}

bool CSrvStore::Fail(const char* what) {
  m_err = std::string(what) + ": " + (m_db ? sqlite3_errmsg(m_db) : "no database");
  Log(1, "store: %s", m_err.c_str());
  return false;
}

bool CSrvStore::Exec(const char* sql) {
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
// the busy handler here rather than failing at the first write.
bool CSrvStore::Begin() { return Exec("BEGIN IMMEDIATE"); }
bool CSrvStore::Commit() {
  if (Exec("COMMIT")) return true;
  Rollback();
  return false;
}
void CSrvStore::Rollback() {
  if (m_db != nullptr && !sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool CSrvStore::Open(const std::string& path, bool create, std::string& err) {
  Close();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
    err = path + ": " + (m_db ? sqlite3_errmsg(m_db) : "cannot open");
    Close();
    return false;
  }
  sqlite3_busy_timeout(m_db, 5000);
  sqlite3_extended_result_codes(m_db, 1);
  // A damaged page would otherwise fail every later request while the
  // server runs on and exits 0: the server refuses to start instead.
  if (create) {
    std::string damage;
    {
      Stmt st(m_db, "PRAGMA quick_check");
      int rc = st ? st.Step() : SQLITE_ERROR;
      for (; rc == SQLITE_ROW && damage.size() < 512; rc = st.Step()) {
        const std::string row = st.Text(0);
        if (row != "ok") damage += (damage.empty() ? "" : "; ") + row;
      }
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

bool CSrvStore::Migrate() {
  int version = 0;
  {
    Stmt st(m_db, "PRAGMA user_version");
    if (!st || st.Step() != SQLITE_ROW) return Fail("read schema version");
    version = static_cast<int>(st.Int(0));
  }
  if (version > kSchemaVersion) {
    m_err = "schema version " + std::to_string(version) + " is newer than this server's " +
            std::to_string(kSchemaVersion);
    return false;
  }
  if (version == kSchemaVersion) return true;
  if (!Begin()) return false;
  if (version < 1 && !Exec(kSchemaV1)) {
    Rollback();
    return false;
  }
  if (version < 2 && !Exec(kSchemaUsbEvents)) {
    Rollback();
    return false;
  }
  char sql[64];
  snprintf(sql, sizeof(sql), "PRAGMA user_version=%d", kSchemaVersion);
  if (!Exec(sql)) {
    Rollback();
    return false;
  }
  return Commit();
}

template <typename Key>
bool CSrvStore::OneClient(const char* column, const Key& key, const char* what, ClientRow& out) {
  std::string sql = std::string("SELECT ") + kClientCols + " FROM clients WHERE " + column + "=?";
  Stmt st(m_db, sql.c_str());
  if (!st) return Fail(what);
  st.Bind(1, key);
  if (st.Step() != SQLITE_ROW) return false;
  ReadClient(st, out);
  return true;
}

bool CSrvStore::FindClient(const std::string& clientId, ClientRow& out) {
  return OneClient("client_id", clientId, "find client", out);
}

bool CSrvStore::FindClientByAssetNo(const std::string& assetNo, ClientRow& out) {
  if (assetNo.empty()) return false;
  return OneClient("asset_no", assetNo, "find asset", out);
}

bool CSrvStore::GetClient(int64_t id, ClientRow& out) { return OneClient("id", id, "get client", out); }

bool CSrvStore::ResolveClient(const std::string& text, ClientRow& out, std::string& err) {
  if (text.size() > 1 && text[0] == '#') {
    unsigned long id = 0;
    if (ParseUInt(text.substr(1), 0x7fffffffffffffffUL, id) && GetClient(static_cast<int64_t>(id), out)) return true;
    err = "no client " + text;
    return false;
  }
  if (FindClientByAssetNo(text, out) || FindClient(text, out)) return true;
  std::string sql = std::string("SELECT ") + kClientCols + " FROM clients WHERE computer_name=? LIMIT 2";
  Stmt st(m_db, sql.c_str());
  if (!st) return Fail("resolve client");
  st.Bind(1, text);
  int found = 0;
  while (st.Step() == SQLITE_ROW) {
    if (++found == 1) ReadClient(st, out);
  }
  if (found == 1) return true;
  err = found == 0 ? "no client with asset number, client id or computer name \"" + Printable(text) + "\""
                   : "computer name \"" + Printable(text) + "\" is not unique; give the asset number or client id";
  return false;
}

std::vector<ClientRow> CSrvStore::Clients() {
  std::vector<ClientRow> out;
  std::string sql = std::string("SELECT ") + kClientCols + " FROM clients ORDER BY id";
  Stmt st(m_db, sql.c_str());
  if (!st) {
    Fail("list clients");
    return out;
  }
  while (st.Step() == SQLITE_ROW) {
    ClientRow c;
    ReadClient(st, c);
    out.push_back(c);
  }
  return out;
}

bool CSrvStore::EventInTx(int64_t client, const std::string& kind, const std::string& detail) {
  Stmt st(m_db, "INSERT INTO events(time, client, kind, detail) VALUES(?,?,?,?)");
  if (!st) return Fail("add event");
  st.Bind(1, NowSeconds());
  if (client > 0) {
    st.Bind(2, client);
  } else {
    sqlite3_bind_null(st.get(), 2);
  }
  st.Bind(3, kind).Bind(4, detail);
  if (st.Step() != SQLITE_DONE) return Fail("add event");
  return true;
}

bool CSrvStore::AddEvent(int64_t client, const std::string& kind, const std::string& detail) {
  return EventInTx(client, kind, detail);
}

bool CSrvStore::ClientOnline(ClientRow& row, const std::string& eventDetail) {
  if (!Begin()) return false;
  bool ok = true;
  {
    Stmt up(m_db,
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
  if (ok) ok = FindClient(row.clientId, stored);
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

bool CSrvStore::SaveRegistration(const ClientRow& r, const std::string& eventKind, const std::string& detail) {
  if (!Begin()) return false;
  bool ok;
  {
    Stmt st(m_db,
            "UPDATE clients SET asset_no=?, reg_state=?, audit=?, owner=?, login_user=?, asset_type=?, vendor=?,"
            " config=?, position=?, description=? WHERE id=?");
    ok = static_cast<bool>(st);
    if (ok) {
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

bool CSrvStore::NextAssetNo(const std::string& prefix, std::string& out) {
  if (!Begin()) return false;
  int64_t seq = 1;
  {
    Stmt st(m_db, "SELECT value FROM meta WHERE key='next_asset_seq'");
    if (st && st.Step() == SQLITE_ROW) seq = std::stoll("0" + st.Text(0));
  }
  std::string candidate;
  for (;; ++seq) {
    char digits[32];
    snprintf(digits, sizeof(digits), "%06lld", static_cast<long long>(seq));
    candidate = prefix + digits;
    Stmt st(m_db, "SELECT 1 FROM clients WHERE asset_no=?");
    if (!st) {
      Rollback();
      return Fail("next asset number");
    }
    st.Bind(1, candidate);
    if (st.Step() != SQLITE_ROW) break;
  }
  Stmt upd(m_db, "UPDATE meta SET value=? WHERE key='next_asset_seq'");
  if (!upd || upd.Bind(1, std::to_string(seq + 1)).Step() != SQLITE_DONE) {
    Rollback();
    return Fail("next asset number");
  }
  if (!Commit()) return false;
  out = candidate;
  return true;
}

bool CSrvStore::Touch(int64_t client, const std::string& address, int64_t now) {
  Stmt st(m_db, "UPDATE clients SET last_seen=?, address=?, online=1 WHERE id=?");
  if (!st) return Fail("touch");
  st.Bind(1, now).Bind(2, address).Bind(3, client);
  return st.Step() == SQLITE_DONE || Fail("touch");
}

bool CSrvStore::SetOffline(int64_t client) {
  Stmt st(m_db, "UPDATE clients SET online=0 WHERE id=?");
  if (!st) return Fail("set offline");
  st.Bind(1, client);
  return st.Step() == SQLITE_DONE || Fail("set offline");
}

int CSrvStore::MarkStaleOffline(int64_t cutoff) {
  Stmt st(m_db, "UPDATE clients SET online=0 WHERE online=1 AND last_seen<?");
  if (!st) return Fail("mark offline"), 0;
  st.Bind(1, cutoff);
  if (st.Step() != SQLITE_DONE) return Fail("mark offline"), 0;
  return sqlite3_changes(m_db);
}

int CSrvStore::MarkAllOffline() {
  Stmt st(m_db, "UPDATE clients SET online=0, session_id='' WHERE online=1 OR session_id<>''");
  if (!st || st.Step() != SQLITE_DONE) return Fail("mark offline"), 0;
  return sqlite3_changes(m_db);
}

bool CSrvStore::SetAudit(const std::string& assetNo, const std::string& state, std::string& err) {
  ClientRow c;
  if (!FindClientByAssetNo(assetNo, c)) {
    err = "no client holds asset number \"" + Printable(assetNo) + "\"";
    return false;
  }
  c.audit = state;
  // A passed audit completes a registration that waited for it; a failed one
  // sends the client back to registering.
  if (state == "success" && c.regState == "waiting") c.regState = "registered";
  if (state == "fail") c.regState = "new";
  if (!SaveRegistration(c, "audit", state)) {
    err = m_err;
    return false;
  }
  return true;
}

bool CSrvStore::SetReportRequested(int64_t client, bool on, const std::string& eventKind) {
  if (!Begin()) return false;
  bool ok;
  {
    Stmt st(m_db, "UPDATE clients SET report_requested=? WHERE id=?");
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

bool CSrvStore::StoreReport(int64_t client, const std::string& kind, const std::string& doc, int64_t& reportId) {
  if (!Begin()) return false;
  bool ok;
  {
    Stmt st(m_db, "INSERT INTO reports(client, kind, received, document, size) VALUES(?,?,?,?,?)");
    ok = static_cast<bool>(st);
    if (ok) {
      st.Bind(1, client).Bind(2, kind).Bind(3, NowSeconds()).Bind(4, doc).Bind(5, static_cast<int64_t>(doc.size()));
      ok = st.Step() == SQLITE_DONE;
    }
  }
  int64_t id = ok ? sqlite3_last_insert_rowid(m_db) : 0;
  if (ok) ok = EventInTx(client, "report", kind + " #" + std::to_string(id) + ", " + std::to_string(doc.size()) + " bytes");
  if (!ok) {
    Fail("store report");
    Rollback();
    return false;
  }
  if (!Commit()) return false;
  reportId = id;
  return true;
}

std::vector<ReportRow> CSrvStore::Reports(int64_t client) {
  std::vector<ReportRow> out;
  Stmt st(m_db, "SELECT id, client, kind, received, size FROM reports WHERE client=? ORDER BY id");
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

bool CSrvStore::GetReport(int64_t id, ReportRow& r) {
  Stmt st(m_db, "SELECT id, client, kind, received, size, document FROM reports WHERE id=?");
  if (!st) return Fail("get report");
  st.Bind(1, id);
  if (st.Step() != SQLITE_ROW) return false;
  r = ReadReport(st, true);
  return true;
}

std::vector<ReportRow> CSrvStore::InventoryReports(int64_t client) {
  std::vector<ReportRow> out;
  Stmt st(m_db,
          "SELECT id, client, kind, received, size, document FROM reports WHERE client=?1 AND id>="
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

std::vector<EventRow> CSrvStore::Events(int64_t client, int limit) {
  std::vector<EventRow> out;
  Stmt st(m_db,
          client > 0 ? "SELECT id, time, client, kind, detail FROM events WHERE client=? ORDER BY id DESC LIMIT ?"
                     : "SELECT id, time, client, kind, detail FROM events WHERE ?>=0 ORDER BY id DESC LIMIT ?");
  if (!st) {
    Fail("list events");
    return out;
  }
  st.Bind(1, client).Bind(2, static_cast<int64_t>(limit));
  while (st.Step() == SQLITE_ROW) {
    EventRow e;
    e.id = st.Int(0);
    e.time = st.Int(1);
    e.client = st.Int(2);
    e.kind = st.Text(3);
    e.detail = st.Text(4);
    out.push_back(e);
  }
  return out;
}

bool CSrvStore::AddCommand(const std::string& kind, int64_t client, const std::string& arg, int64_t& id) {
  Stmt st(m_db, "INSERT INTO commands(created, kind, client, arg) VALUES(?,?,?,?)");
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

std::vector<CommandRow> CSrvStore::PendingCommands() {
  std::vector<CommandRow> out;
  Stmt st(m_db, "SELECT id, created, kind, coalesce(client, 0), arg FROM commands WHERE state='pending' ORDER BY id");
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

bool CSrvStore::FinishCommand(int64_t id, bool ok, const std::string& result) {
  Stmt st(m_db, "UPDATE commands SET state=?, result=?, done=? WHERE id=?");
  if (!st) return Fail("finish command");
  st.Bind(1, std::string(ok ? "done" : "failed")).Bind(2, result).Bind(3, NowSeconds()).Bind(4, id);
  return st.Step() == SQLITE_DONE || Fail("finish command");
}

bool CSrvStore::CancelCommand(int64_t id, const std::string& why) {
  Stmt st(m_db, "UPDATE commands SET state='failed', result=?, done=? WHERE id=? AND state='pending'");
  if (!st) return Fail("cancel command");
  st.Bind(1, why).Bind(2, NowSeconds()).Bind(3, id);
  return st.Step() == SQLITE_DONE && sqlite3_changes(m_db) == 1;
}

bool CSrvStore::GetCommand(int64_t id, CommandRow& c) {
  Stmt st(m_db, "SELECT id, created, kind, coalesce(client, 0), arg, state, result FROM commands WHERE id=?");
  if (!st) return Fail("get command");
  st.Bind(1, id);
  if (st.Step() != SQLITE_ROW) return false;
  c = ReadCommand(st, true);
  return true;
}

}  // namespace vyksrv
