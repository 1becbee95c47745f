// SPDX-License-Identifier: Apache-2.0
#include "SrvPgStore.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "SrvCommon.h"
#include "SrvPgResult.h"
#include "SrvRowDiff.h"
#include "SrvStoreRows.h"
#include "SrvStoredDoc.h"

namespace vyksrv {

bool IsPgUrl(const std::string& where) {
  return where.compare(0, 13, "postgresql://") == 0 || where.compare(0, 11, "postgres://") == 0;
}

std::string RedactUrl(const std::string& where) {
  if (!IsPgUrl(where)) return where;
  std::string out = where;
  // postgresql://user:password@host/...
  size_t scheme = out.find("://") + 3;
  size_t at = out.find('@', scheme);
  size_t slash = out.find('/', scheme);
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
    size_t colon = out.find(':', scheme);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
  }
  // ...?password=secret&...
  for (size_t p = out.find("password="); p != std::string::npos; p = out.find("password=", p + 1)) {
    size_t end = out.find('&', p);
    out.replace(p + 9, (end == std::string::npos ? out.size() : end) - p - 9, "***");
  }
  return out;
}

namespace {

// bytea as libpq's text form writes and reads it: \x and hex digits.
std::string ByteaIn(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}
std::string ByteaOut(const std::string& text) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  if (text.compare(0, 2, "\\x") != 0) return out;
  out.reserve((text.size() - 2) / 2);
  for (size_t i = 2; i + 1 < text.size(); i += 2) out += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
  return out;
}

// One row of a result as the shared readers (SrvStoreRows.h) take it.
class PgRow {
 public:
  PgRow(const CPgStore::Result& r, int i) : m_r(r), m_i(i) {}
  std::string Text(int c) const { return m_r.Text(m_i, c); }
  int64_t Int(int c) const { return m_r.Int(m_i, c); }
  std::string Blob(int c) const { return ByteaOut(m_r.Text(m_i, c)); }

 private:
  const CPgStore::Result& m_r;
  int m_i;
};

// The same steps as the SQLite engine's, in PostgreSQL's dialect.
const char kPgSchemaV1[] =
    "CREATE TABLE clients("
    " id BIGSERIAL PRIMARY KEY,"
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
    " first_seen BIGINT NOT NULL,"
    " last_seen BIGINT NOT NULL,"
    " online INTEGER NOT NULL DEFAULT 0,"
    " report_requested INTEGER NOT NULL DEFAULT 0,"
    " asset_type TEXT NOT NULL DEFAULT '',"
    " vendor TEXT NOT NULL DEFAULT '',"
    " config TEXT NOT NULL DEFAULT '',"
    " position TEXT NOT NULL DEFAULT '',"
    " description TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX clients_by_computer_name ON clients(computer_name);"
    "CREATE TABLE reports("
    " id BIGSERIAL PRIMARY KEY,"
    " client BIGINT NOT NULL REFERENCES clients(id),"
    " kind TEXT NOT NULL CHECK(kind IN ('whole','change','scan')),"
    " received BIGINT NOT NULL,"
    " document TEXT NOT NULL,"
    " size BIGINT NOT NULL);"
    "CREATE INDEX reports_by_client ON reports(client, id);"
    "CREATE TABLE events("
    " id BIGSERIAL PRIMARY KEY,"
    " time BIGINT NOT NULL,"
    " client BIGINT REFERENCES clients(id),"
    " kind TEXT NOT NULL,"
    " detail TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX events_by_client ON events(client, id);"
    "CREATE TABLE commands("
    " id BIGSERIAL PRIMARY KEY,"
    " created BIGINT NOT NULL,"
    " kind TEXT NOT NULL,"
    " client BIGINT REFERENCES clients(id),"
    " arg TEXT NOT NULL DEFAULT '',"
    " state TEXT NOT NULL DEFAULT 'pending' CHECK(state IN ('pending','done','failed')),"
    " result TEXT NOT NULL DEFAULT '',"
    " done BIGINT);"
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "INSERT INTO meta(key, value) VALUES('next_asset_seq', '1');";

const char kPgSchemaV2[] =
    "CREATE TABLE usb_events("
    " id BIGSERIAL PRIMARY KEY,"
    " client BIGINT NOT NULL REFERENCES clients(id),"
    " record_id TEXT NOT NULL,"
    " time BIGINT NOT NULL,"
    " received BIGINT NOT NULL,"
    " action TEXT NOT NULL,"
    " vid TEXT NOT NULL,"
    " pid TEXT NOT NULL,"
    " serial TEXT NOT NULL DEFAULT '',"
    " dev_class BIGINT NOT NULL DEFAULT 0,"
    " interface_classes TEXT NOT NULL DEFAULT '',"
    " kind TEXT NOT NULL DEFAULT '',"
    " rule TEXT NOT NULL DEFAULT '',"
    " \"user\" TEXT NOT NULL DEFAULT '',"
    " UNIQUE(client, record_id));"
    "CREATE INDEX usb_events_by_time ON usb_events(time, id);"
    "CREATE INDEX usb_events_by_client ON usb_events(client, time);"
    "CREATE INDEX usb_events_by_device ON usb_events(vid, pid, time);"
    "CREATE INDEX usb_events_by_action ON usb_events(action, time);";

const char kPgSchemaV3[] =
    "ALTER TABLE clients ADD COLUMN last_report BIGINT NOT NULL DEFAULT 0;"
    "CREATE INDEX clients_by_last_report ON clients(last_report);"
    "CREATE INDEX clients_online_by_last_seen ON clients(last_seen) WHERE online=1;"
    "CREATE TABLE packages("
    " client BIGINT NOT NULL REFERENCES clients(id),"
    " name TEXT NOT NULL,"
    " version TEXT NOT NULL,"
    " install_date TEXT NOT NULL DEFAULT '',"
    " license TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX packages_by_name ON packages(name, version);"
    "CREATE INDEX packages_by_client ON packages(client, name);"
    "CREATE TABLE inventory("
    " client BIGINT NOT NULL REFERENCES clients(id),"
    " section TEXT NOT NULL,"
    " item BIGINT NOT NULL,"
    " field TEXT NOT NULL,"
    " value TEXT NOT NULL,"
    " PRIMARY KEY(client, section, item, field));"
    "CREATE TABLE software_history("
    " id BIGSERIAL PRIMARY KEY,"
    " client BIGINT NOT NULL REFERENCES clients(id),"
    " report BIGINT NOT NULL,"
    " time BIGINT NOT NULL,"
    " change TEXT NOT NULL CHECK(change IN ('added','removed','changed')),"
    " name TEXT NOT NULL,"
    " version TEXT NOT NULL,"
    " old_version TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX history_by_client ON software_history(client, time);"
    "CREATE INDEX history_by_time ON software_history(time);"
    "CREATE INDEX commands_pending ON commands(state) WHERE state='pending';";

const char kPgSchemaV4[] =
    "ALTER TABLE reports ADD COLUMN request TEXT;"
    "CREATE UNIQUE INDEX reports_by_request ON reports(client, request) WHERE request IS NOT NULL;"
    "CREATE INDEX clients_by_session ON clients(session_id) WHERE session_id<>'';";

// Rows as columns of PostgreSQL text-array literals ({"a","b"}), each value
// quoted and its quotes and backslashes escaped.
class Columns {
 public:
  explicit Columns(size_t n) : m_cols(n) {}
  void Add(std::initializer_list<const std::string*> values) {
    size_t c = 0;
    for (const std::string* v : values) {
      std::string& out = m_cols[c++];
      out += m_rows == 0 ? "{\"" : ",\"";
      for (char ch : *v) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
      }
      out += '"';
    }
    ++m_rows;
  }
  size_t Rows() const { return m_rows; }
  std::string Array(size_t c) const { return m_rows == 0 ? "{}" : m_cols[c] + "}"; }

 private:
  std::vector<std::string> m_cols;
  size_t m_rows = 0;
};

// A field repeated in one item keeps its first value (the primary key).
const char kInsertFields[] =
    "INSERT INTO inventory(client, section, item, field, value)"
    " SELECT $1, s, n, f, v FROM unnest($2::text[], $3::bigint[], $4::text[], $5::text[]) WITH ORDINALITY"
    " AS t(s, n, f, v, o) ORDER BY o ON CONFLICT DO NOTHING";

// A row's ctid, "(block,offset)", as the number the shared diff hands back.
int64_t TidHandle(const std::string& ctid) {
  long long block = 0, offset = 0;
  if (sscanf(ctid.c_str(), "(%lld,%lld)", &block, &offset) != 2) return -1;
  return block * 65536 + offset;
}
std::string TidText(int64_t handle) {
  return "(" + std::to_string(handle / 65536) + "," + std::to_string(handle % 65536) + ")";
}

// Documents as bytea, deflated (the text ones after the step, a few per
// transaction), what retention reads, and policy requests counted.
const char kPgSchemaV5[] =
    "ALTER TABLE reports ALTER COLUMN document TYPE bytea USING convert_to(document, 'UTF8');"
    "ALTER TABLE reports ADD COLUMN encoding TEXT NOT NULL DEFAULT 'text'"
    " CHECK(encoding IN ('text','zlib','zlib-gbk'));"
    "CREATE INDEX reports_as_text ON reports(id) WHERE encoding='text';"
    "CREATE INDEX reports_whole ON reports(client, id) WHERE kind='whole';"
    "CREATE INDEX events_by_time ON events(time);"
    "ALTER TABLE clients ADD COLUMN applied_report BIGINT NOT NULL DEFAULT 0,"
    " ADD COLUMN policy_requests BIGINT NOT NULL DEFAULT 0, ADD COLUMN last_policy BIGINT NOT NULL DEFAULT 0;"
    "UPDATE clients SET applied_report=coalesce((SELECT max(id) FROM reports WHERE client=clients.id), 0),"
    " policy_requests=(SELECT count(*) FROM events WHERE client=clients.id AND kind='policy sent'),"
    " last_policy=coalesce((SELECT max(time) FROM events WHERE client=clients.id AND kind='policy sent'), 0);"
    "DELETE FROM events WHERE kind='policy sent';";

// Version 6: what `export` and `software --like` read instead of every
// package row. The count is set by the apply; a name is added by a statement
// trigger when its first row comes. A name whose rows are all gone is
// harmless to the answers (it joins no row) and is swept by delete-client and
// by the retention pass (SweepPackageNames).
const char kPgSchemaV6[] =
    "ALTER TABLE clients ADD COLUMN package_count BIGINT NOT NULL DEFAULT 0;"
    "CREATE TABLE package_names(name TEXT PRIMARY KEY);"
    "CREATE FUNCTION package_names_add() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " INSERT INTO package_names(name) SELECT DISTINCT name FROM added ON CONFLICT DO NOTHING; RETURN NULL; END $$;"
    "CREATE TRIGGER package_names_added AFTER INSERT ON packages REFERENCING NEW TABLE AS added"
    " FOR EACH STATEMENT EXECUTE FUNCTION package_names_add();"
    "CREATE INDEX clients_report_requested ON clients(id) WHERE report_requested=1;"
    "UPDATE clients SET package_count=(SELECT count(*) FROM packages WHERE client=clients.id);"
    "INSERT INTO package_names(name) SELECT DISTINCT name FROM packages;";

// Names that no package row holds any more go. The lock waits for every
// transaction that added package rows (each holds ROW EXCLUSIVE on
// package_names through its trigger until it ends) and holds off new ones,
// so the check after it sees every row another server added meanwhile.
const char kPgLockPackageNames[] = "LOCK TABLE package_names IN SHARE ROW EXCLUSIVE MODE";

// Any number taken for the advisory lock of the schema steps.
const char kMigrateLock[] = "SELECT pg_advisory_xact_lock(7362519)";

}  // namespace

CPgStore::~CPgStore() { Close(); }

template <typename T, typename Read>
std::vector<T> CPgStore::Query(const char* what, const std::string& sql, const std::vector<Arg>& args, Read read) {
  std::vector<T> out;
  Result r = Run(sql, args);
  if (!r) return Fail(what), out;
  out.reserve(static_cast<size_t>(r.Rows()));
  for (int i = 0; i < r.Rows(); ++i) out.push_back(read(PgRow(r, i)));
  return out;
}

void CPgStore::Close() {
  if (m_conn != nullptr) {
    PQfinish(m_conn);
    m_conn = nullptr;
  }
  m_kept.clear();
  m_inTx = false;
  m_group = false;
}

bool CPgStore::Fail(const char* what) {
  std::string why = m_err.empty() ? (m_conn ? PQerrorMessage(m_conn) : "no database") : m_err;
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  m_err = std::string(what) + ": " + why;
  Log(1, "store: %s", m_err.c_str());
  return false;
}

CPgStore::Result CPgStore::Run(const std::string& sql, const std::vector<Arg>& args) {
  m_err.clear();
  if (m_conn == nullptr) {
    m_err = "no database";
    return Result();
  }
  std::vector<const char*> values;
  values.reserve(args.size());
  for (const Arg& a : args) values.push_back(a.null ? nullptr : a.text.c_str());
  for (int attempt = 0;; ++attempt) {
    auto it = m_kept.find(sql);
    if (it == m_kept.end()) {
      std::string name = "s" + std::to_string(m_kept.size() + 1);
      Result prep(PQprepare(m_conn, name.c_str(), sql.c_str(), static_cast<int>(args.size()), nullptr));
      if (prep.Ok()) it = m_kept.emplace(sql, name).first;
    }
    if (it != m_kept.end()) {
      Result r(PQexecPrepared(m_conn, it->second.c_str(), static_cast<int>(args.size()), values.data(), nullptr,
                              nullptr, 0));
      if (r.Ok()) return r;
      m_err = r.Error();
      if (PQstatus(m_conn) == CONNECTION_OK) return r;
    } else {
      m_err = PQerrorMessage(m_conn);
      if (PQstatus(m_conn) == CONNECTION_OK) return Result();
    }
    // The database restarted or failed over: a new connection knows none of
    // the kept statements. Work of an open transaction is lost, so only a
    // statement of its own is tried again.
    PQreset(m_conn);
    m_kept.clear();
    if (m_inTx || attempt > 0 || PQstatus(m_conn) != CONNECTION_OK) return Result();
    Log(1, "store: connection to the database reset");
  }
}

bool CPgStore::Exec(const char* sql) {
  Result r(PQexec(m_conn, sql));
  if (r.Ok()) return true;
  m_err = r.Error();
  if (PQstatus(m_conn) != CONNECTION_OK) {
    PQreset(m_conn);
    m_kept.clear();
  }
  return false;
}

// Inside a group an operation's transaction is a savepoint of the group's.
bool CPgStore::Begin() {
  if (m_group) return Exec("SAVEPOINT op") || Fail("savepoint");
  if (!Exec("BEGIN")) {
    Fail("begin");
    return false;
  }
  m_inTx = true;
  return true;
}

bool CPgStore::Commit() {
  if (m_group) {
    if (Exec("RELEASE SAVEPOINT op")) return true;
    Fail("release savepoint");
    Rollback();
    return false;
  }
  m_inTx = false;
  // A COMMIT of a failed transaction reports success as ROLLBACK: the
  // command tag tells.
  Result r(PQexec(m_conn, "COMMIT"));
  if (r.Ok() && r.Status() == "COMMIT") return true;
  m_err = r.Ok() ? "the transaction was rolled back" : r.Error();
  Fail("commit");
  Rollback();
  return false;
}

void CPgStore::Rollback() {
  if (m_group) {
    if (m_conn != nullptr && PQtransactionStatus(m_conn) != PQTRANS_IDLE)
      Result r(PQexec(m_conn, "ROLLBACK TO SAVEPOINT op; RELEASE SAVEPOINT op"));
    return;
  }
  if (m_conn != nullptr && PQtransactionStatus(m_conn) != PQTRANS_IDLE) {
    Result r(PQexec(m_conn, "ROLLBACK"));
  }
  m_inTx = false;
}

std::unique_ptr<CSrvStore> CPgStore::OpenAnother(std::string& err) {
  std::unique_ptr<CPgStore> s(new CPgStore);
  if (!s->Open(m_url, false, err)) return nullptr;
  return s;
}

bool CPgStore::BeginGroup() {
  if (m_group) return Fail("a group is already open");
  if (!Begin()) return false;
  m_group = true;
  return true;
}

bool CPgStore::CommitGroup() {
  if (!m_group) return Fail("no group is open");
  m_group = false;
  return Commit();
}

void CPgStore::AbortGroup() {
  m_group = false;
  Rollback();
}

bool CPgStore::BeginItem() { return m_group && (Exec("SAVEPOINT item") || Fail("savepoint")); }

bool CPgStore::EndItem(bool keep) {
  if (!m_group || m_conn == nullptr) return false;
  const PGTransactionStatusType st = PQtransactionStatus(m_conn);
  // A failed statement the job went on after leaves the transaction aborted:
  // keeping that item is not possible, and nothing of the group is kept.
  if (st == PQTRANS_IDLE || st == PQTRANS_UNKNOWN || (keep && st == PQTRANS_INERROR)) return false;
  if (!keep && !Exec("ROLLBACK TO SAVEPOINT item")) return Fail("rollback to savepoint");
  return Exec("RELEASE SAVEPOINT item") || Fail("release savepoint");
}

bool CPgStore::Open(const std::string& url, bool create, std::string& err) {
  Close();
  m_url = url;
  m_conn = PQconnectdb(url.c_str());
  if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
    std::string why = m_conn ? PQerrorMessage(m_conn) : "out of memory";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    err = RedactUrl(url) + ": " + why;
    Close();
    return false;
  }
  // Notices (an index that exists, ...) are not the server's log lines.
  PQsetNoticeProcessor(m_conn, [](void*, const char*) {}, nullptr);
  // Stored documents are compressed by the database as it writes them: lz4
  // costs a fraction of the default's CPU (a server built without it keeps
  // its default).
  if (!Exec("SET default_toast_compression=lz4")) m_err.clear();
  if (!Exec("SET client_min_messages=warning") || !Migrate(create)) {
    err = RedactUrl(url) + ": " + m_err;
    Close();
    return false;
  }
  return true;
}

bool CPgStore::Migrate(bool create) {
  int version = 0;
  if (!Begin()) return false;
  bool ok = Exec(kMigrateLock) &&
            Exec("CREATE TABLE IF NOT EXISTS schema_version(one INTEGER PRIMARY KEY CHECK(one=1), version INTEGER NOT "
                 "NULL)");
  if (ok) {
    Result r = Run("SELECT version FROM schema_version", {});
    ok = r.Ok();
    if (ok && r.Rows() == 1) version = static_cast<int>(r.Int(0, 0));
  }
  if (!ok) {
    Fail("read schema version");
    Rollback();
    return false;
  }
  if (version > kSchemaVersion) {
    Rollback();
    m_err = "schema version " + std::to_string(version) + " is newer than this server's " +
            std::to_string(kSchemaVersion);
    return false;
  }
  if (version == kSchemaVersion || (version == 0 && !create)) {
    Rollback();
    if (version == kSchemaVersion) return true;
    m_err = "no vyk-server tables in this database (start the server on it first)";
    return false;
  }
  // Every step's tables first: the rows are built by today's code.
  ok = (version >= 1 || Exec(kPgSchemaV1)) && (version >= 2 || Exec(kPgSchemaV2)) &&
       (version >= 3 || Exec(kPgSchemaV3)) && (version >= 4 || Exec(kPgSchemaV4)) &&
       (version >= 5 || Exec(kPgSchemaV5)) &&
       (version >= 6 || Exec(kPgSchemaV6)) && (version >= 3 || BuildRowsFromStoredReports());
  if (ok) {
    Result r = Run(
        "INSERT INTO schema_version(one, version) VALUES(1, $1) ON CONFLICT(one) DO UPDATE SET version=excluded.version",
        {Arg(kSchemaVersion)});
    ok = r.Ok();
  }
  if (!ok) {
    Fail("schema step");
    Rollback();
    return false;
  }
  // The documents kept as text are deflated by the retention passes.
  return Commit();
}

bool CPgStore::BuildRowsFromStoredReports() {
  Result r = Run("SELECT id FROM reports ORDER BY id", {});
  if (!r) return Fail("read stored reports");
  std::vector<int64_t> ids;
  for (int i = 0; i < r.Rows(); ++i) ids.push_back(r.Int(i, 0));
  return BuildRowsFromReports(ids) || Fail("build inventory rows");
}

int CPgStore::CompressStoredDocuments(int budget) {
  if (!Begin()) return -1;
  Result docs = Run("SELECT id, document FROM reports WHERE encoding='text' ORDER BY id LIMIT $1 FOR UPDATE",
                    {static_cast<int64_t>(budget)});
  bool ok = docs.Ok();
  for (int i = 0; ok && i < docs.Rows(); ++i) {
    PackedDocument packed;
    ok = PackDocument(ByteaOut(docs.Text(i, 1)), std::string(), packed) &&
         Run("UPDATE reports SET document=$1, encoding=$2 WHERE id=$3 AND encoding='text'",
             {ByteaIn(packed.bytes), std::string(packed.encoding), docs.Int(i, 0)})
             .Ok();
  }
  if (!ok) {
    Fail("deflate stored documents");
    Rollback();
    return -1;
  }
  return Commit() ? docs.Rows() : -1;
}

bool CPgStore::OneClient(const char* column, const Arg& key, ClientRow& out) {
  Result r = Run(std::string("SELECT ") + kClientCols + " FROM clients WHERE " + column + "=$1", {key});
  if (!r) return Fail("find client");
  if (r.Rows() != 1) return false;
  out = ReadClient(PgRow(r, 0));
  return true;
}

bool CPgStore::FindClient(const std::string& clientId, ClientRow& out) { return OneClient("client_id", clientId, out); }

bool CPgStore::FindClientByAssetNo(const std::string& assetNo, ClientRow& out) {
  if (assetNo.empty()) return false;
  return OneClient("asset_no", assetNo, out);
}

bool CPgStore::GetClient(int64_t id, ClientRow& out) { return OneClient("id", id, out); }

bool CPgStore::GetMeta(const std::string& key, std::string& value) {
  Result r = Run("SELECT value FROM meta WHERE key=$1", {key});
  if (!r) return Fail("read meta");
  if (r.Rows() != 1) return false;
  value = r.Text(0, 0);
  return true;
}

bool CPgStore::SetMeta(const std::string& key, const std::string& value) {
  return Run("INSERT INTO meta(key, value) VALUES($1,$2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
             {key, value})
             .Ok() ||
         Fail("write meta");
}

bool CPgStore::FindClientBySession(const std::string& sessionId, ClientRow& out) {
  if (sessionId.empty()) return false;
  return OneClient("session_id", sessionId, out);
}

bool CPgStore::ClientsNamed(const std::string& computerName, int limit, std::vector<ClientRow>& out) {
  out = Query<ClientRow>("clients by name",
                         std::string("SELECT ") + kClientCols + " FROM clients WHERE computer_name=$1 LIMIT $2",
                         {computerName, limit}, [](PgRow r) { return ReadClient(r); });
  return m_err.empty();
}

std::vector<ClientRow> CPgStore::Clients() {
  return Query<ClientRow>("list clients", std::string("SELECT ") + kClientCols + " FROM clients ORDER BY id", {},
                          [](PgRow r) { return ReadClient(r); });
}

bool CPgStore::EventInTx(int64_t client, const std::string& kind, const std::string& detail) {
  Result r = Run("INSERT INTO events(time, client, kind, detail) VALUES($1,$2,$3,$4)",
                 {m_now(), client > 0 ? Arg(client) : Arg::Null(), kind, detail});
  return r.Ok() || Fail("add event");
}

bool CPgStore::AddEvent(int64_t client, const std::string& kind, const std::string& detail) {
  return EventInTx(client, kind, detail);
}

bool CPgStore::ClientOnline(ClientRow& row, const std::string& eventDetail) {
  if (!Begin()) return false;
  Result up = Run(
      "INSERT INTO clients(client_id, host_id, computer_name, version, address, session_id, first_seen,"
      " last_seen, online) VALUES($1,$2,$3,$4,$5,$6,$7,$7,1)"
      " ON CONFLICT(client_id) DO UPDATE SET host_id=excluded.host_id,"
      " computer_name=excluded.computer_name, version=excluded.version, address=excluded.address,"
      " session_id=excluded.session_id, last_seen=excluded.last_seen, online=1",
      {row.clientId, row.hostId, row.computerName, row.version, row.address, row.sessionId, row.lastSeen});
  bool ok = up.Ok();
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

bool CPgStore::SaveRegistration(const ClientRow& c, const std::string& eventKind, const std::string& detail) {
  if (!Begin()) return false;
  Result r = Run(
      "UPDATE clients SET asset_no=$1, reg_state=$2, audit=$3, owner=$4, login_user=$5, asset_type=$6, vendor=$7,"
      " config=$8, position=$9, description=$10 WHERE id=$11",
      {c.assetNo.empty() ? Arg::Null() : Arg(c.assetNo), c.regState, c.audit, c.owner, c.loginUser, c.assetType,
       c.vendor, c.config, c.position, c.description, c.id});
  bool ok = r.Ok() && EventInTx(c.id, eventKind, detail);
  if (!ok) {
    Fail("save registration");
    Rollback();
    return false;
  }
  return Commit();
}

// The counter's row lock serializes numbering across servers for one short
// transaction; the unique asset_no stays the last word (see the handler's
// retry).
bool CPgStore::NextAssetNo(const std::string& prefix, std::string& out) {
  if (!Begin()) return false;
  int64_t seq = 1;
  {
    Result r = Run("SELECT value FROM meta WHERE key='next_asset_seq' FOR UPDATE", {});
    if (!r) {
      Fail("next asset number");
      Rollback();
      return false;
    }
    if (r.Rows() == 1) seq = std::strtoll(r.Text(0, 0).c_str(), nullptr, 10);
    if (seq < 1) seq = 1;
  }
  std::string candidate;
  for (;; ++seq) {
    char digits[32];
    snprintf(digits, sizeof(digits), "%06lld", static_cast<long long>(seq));
    candidate = prefix + digits;
    Result r = Run("SELECT 1 FROM clients WHERE asset_no=$1", {candidate});
    if (!r) {
      Fail("next asset number");
      Rollback();
      return false;
    }
    if (r.Rows() == 0) break;
  }
  Result upd = Run("UPDATE meta SET value=$1 WHERE key='next_asset_seq'", {std::to_string(seq + 1)});
  if (!upd) {
    Fail("next asset number");
    Rollback();
    return false;
  }
  if (!Commit()) return false;
  out = candidate;
  return true;
}

bool CPgStore::Touch(int64_t client, const std::string& address, int64_t now) {
  return Run("UPDATE clients SET last_seen=$1, address=$2, online=1 WHERE id=$3", {now, address, client}).Ok() ||
         Fail("touch");
}

bool CPgStore::SetOffline(int64_t client) {
  return Run("UPDATE clients SET online=0 WHERE id=$1", {client}).Ok() || Fail("set offline");
}

int CPgStore::MarkStaleOffline(int64_t cutoff) {
  Result r = Run("UPDATE clients SET online=0 WHERE online=1 AND last_seen<$1", {cutoff});
  if (!r) return Fail("mark offline"), 0;
  return r.Affected();
}

int CPgStore::MarkAllOffline() {
  Result r = Run("UPDATE clients SET online=0, session_id='' WHERE online=1 OR session_id<>''", {});
  if (!r) return Fail("mark offline"), 0;
  return r.Affected();
}


bool CPgStore::SetReportRequested(int64_t client, bool on, const std::string& eventKind) {
  if (!Begin()) return false;
  Result r = Run("UPDATE clients SET report_requested=$1 WHERE id=$2", {on ? 1 : 0, client});
  bool ok = r.Ok() && r.Affected() == 1;
  if (ok && !eventKind.empty()) ok = EventInTx(client, eventKind, "");
  if (!ok) {
    Fail("request report");
    Rollback();
    return false;
  }
  return Commit();
}

bool CPgStore::StoreReport(int64_t client, const std::string& kind, const std::string& doc, const std::string& wire,
                           const ReportRows& rows, int64_t& reportId) {
  PackedDocument packed;
  if (!PackDocument(doc, wire, packed)) {
    m_err = "store report: the document does not deflate";
    return false;
  }
  if (!Begin()) return false;
  const int64_t now = m_now();
  Result r = Run(
      "INSERT INTO reports(client, kind, received, document, size, request, encoding) VALUES($1,$2,$3,$4,$5,$6,$7)"
      " ON CONFLICT DO NOTHING RETURNING id",
      {client, kind, now, ByteaIn(packed.bytes), static_cast<int64_t>(doc.size()),
       rows.request.empty() ? Arg::Null() : Arg(rows.request), std::string(packed.encoding)});
  bool ok = r.Ok();
  if (ok && r.Rows() == 0) {
    // Sent again (its acknowledgement was lost), maybe to another server:
    // the stored one answers. A concurrent insert of the same request waited
    // for the other's commit above.
    Result earlier = Run("SELECT id FROM reports WHERE client=$1 AND request=$2", {client, rows.request});
    if (!earlier || earlier.Rows() != 1) {
      Fail("store report");
      Rollback();
      return false;
    }
    Rollback();
    reportId = earlier.Int(0, 0);
    return true;
  }
  const int64_t id = ok ? r.Int(0, 0) : 0;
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

bool CPgStore::ApplyReportInTx(int64_t client, int64_t report, int64_t received, bool whole, const ReportRows& rows) {
  // First: the client's row lock keeps another server's report of the same
  // client (and a prune of it) out until this commits, so the rows read
  // below stay as read. applied_report: what retention checks before it
  // removes a report.
  if (!Run("UPDATE clients SET last_report=greatest(last_report, $1), applied_report=greatest(applied_report, $2)"
           " WHERE id=$3",
           {received, report, client}))
    return false;
  Columns pkg(4);
  std::vector<PackageChange> history;
  if (whole) {
    // The first whole report of a client is its baseline, not history.
    Result earlier = Run("SELECT 1 FROM reports WHERE client=$1 AND kind='whole' AND id<$2 LIMIT 1", {client, report});
    Result stored = Run("SELECT ctid, name, version, install_date, license FROM packages WHERE client=$1", {client});
    Result have = Run("SELECT section, item, field, value FROM inventory WHERE client=$1", {client});
    if (!earlier || !stored || !have) return false;
    // Read into buffers kept from report to report: no string per stored row.
    m_storedPackages.Clear();
    for (int i = 0; i < stored.Rows(); ++i) {
      m_storedPackages.Add(TidHandle(stored.Text(i, 0)), 0, stored.View(i, 1), stored.View(i, 2), stored.View(i, 3),
                           stored.View(i, 4));
    }
    m_storedFields.Clear();
    for (int i = 0; i < have.Rows(); ++i)
      m_storedFields.Add(0, have.Int(i, 1), have.View(i, 0), have.View(i, 2), have.View(i, 3));
    WholeReportDiff d = DiffWholeReport(m_storedPackages, m_storedFields, rows, earlier.Rows() > 0);
    history = std::move(d.history);
    if (!d.packagesGone.empty()) {
      Columns gone(1);
      std::vector<std::string> tids;
      tids.reserve(d.packagesGone.size());
      for (int64_t h : d.packagesGone) tids.push_back(TidText(h));
      for (const std::string& t : tids) gone.Add({&t});
      Result del = Run("DELETE FROM packages WHERE ctid=ANY($1::tid[])", {gone.Array(0)});
      if (!del || static_cast<size_t>(del.Affected()) != tids.size()) return false;
    }
    for (const PackageRow* p : d.packagesNew) pkg.Add({&p->name, &p->version, &p->installDate, &p->license});
    if (!RunFields("DELETE FROM inventory i USING unnest($2::text[], $3::bigint[], $4::text[], $5::text[])"
                   " AS t(s, n, f, v) WHERE i.client=$1 AND i.section=t.s AND i.item=t.n AND i.field=t.f",
                   client, d.fieldsGone) ||
        !RunFields("UPDATE inventory i SET value=t.v FROM unnest($2::text[], $3::bigint[], $4::text[], $5::text[])"
                   " AS t(s, n, f, v) WHERE i.client=$1 AND i.section=t.s AND i.item=t.n AND i.field=t.f",
                   client, d.fieldsChanged) ||
        !RunFields(kInsertFields, client, d.fieldsNew))
      return false;
  } else {
    history = ChangesOf(rows.packageChanges);
    for (const auto& ch : rows.packageChanges) {
      if (ch.first) {
        pkg.Add({&ch.second.name, &ch.second.version, &ch.second.installDate, &ch.second.license});
        continue;
      }
      // One package of that name and version goes; a duplicate stays.
      if (!Run("DELETE FROM packages WHERE ctid=(SELECT ctid FROM packages WHERE client=$1 AND name=$2 AND version=$3"
               " LIMIT 1)",
               {client, ch.second.name, ch.second.version}))
        return false;
    }
    for (const SectionRows& sec : rows.sections) {
      if (!Run("DELETE FROM inventory WHERE client=$1 AND section=$2", {client, sec.name})) return false;
    }
    if (!RunFields(kInsertFields, client, FieldsOf(rows.sections))) return false;
  }
  // One statement per table: each column of the rows goes as one array
  // parameter (a whole report's ~1,000 rows would otherwise be as many round
  // trips to the database).
  if (pkg.Rows() > 0 &&
      !Run("INSERT INTO packages(client, name, version, install_date, license)"
           " SELECT $1, n, v, d, l FROM unnest($2::text[], $3::text[], $4::text[], $5::text[]) WITH ORDINALITY"
           " AS t(n, v, d, l, o) ORDER BY o",
           {client, pkg.Array(0), pkg.Array(1), pkg.Array(2), pkg.Array(3)}))
    return false;
  Columns hist(4);
  for (const PackageChange& h : history) hist.Add({&h.change, &h.name, &h.version, &h.oldVersion});
  if (hist.Rows() > 0 &&
      !Run("INSERT INTO software_history(client, report, time, change, name, version, old_version)"
           " SELECT $1, $2, $3, c, n, v, ov FROM unnest($4::text[], $5::text[], $6::text[], $7::text[])"
           " WITH ORDINALITY AS t(c, n, v, ov, o) ORDER BY o",
           {client, report, received, hist.Array(0), hist.Array(1), hist.Array(2), hist.Array(3)}))
    return false;
  // What `export` reads (a range of packages_by_client).
  return Run("UPDATE clients SET package_count=(SELECT count(*) FROM packages WHERE client=$1) WHERE id=$1", {client})
      .Ok();
}

bool CPgStore::RunFields(const char* sql, int64_t client, const std::vector<FieldRow>& fields) {
  if (fields.empty()) return true;
  Columns cols(4);
  std::vector<std::string> items;
  items.reserve(fields.size());
  for (const FieldRow& f : fields) items.push_back(std::to_string(f.item));
  for (size_t i = 0; i < fields.size(); ++i) cols.Add({&fields[i].section, &items[i], &fields[i].field, &fields[i].value});
  return Run(sql, {client, cols.Array(0), cols.Array(1), cols.Array(2), cols.Array(3)}).Ok();
}

std::vector<PackageRow> CPgStore::Packages(int64_t client) {
  return Query<PackageRow>("list packages",
                           "SELECT name, version, install_date, license FROM packages WHERE client=$1"
                           " ORDER BY name COLLATE \"C\", version COLLATE \"C\"",
                           {client}, [](PgRow r) { return PackageRow{r.Text(0), r.Text(1), r.Text(2), r.Text(3)}; });
}

std::vector<InventoryFieldRow> CPgStore::InventoryFields(int64_t client) {
  return Query<InventoryFieldRow>(
      "list inventory",
      "SELECT section, item, field, value FROM inventory WHERE client=$1"
      " ORDER BY section COLLATE \"C\", item, field COLLATE \"C\"",
      {client}, [](PgRow r) { return InventoryFieldRow{r.Text(0), r.Int(1), r.Text(2), r.Text(3)}; });
}

std::vector<PackageHolderRow> CPgStore::MachinesWithPackage(const std::string& name, const std::string& version,
                                                            bool like) {
  // ILIKE: the same answers as SQLite's LIKE, which ignores ASCII case.
  // --like matches the distinct names, then each name's rows by index.
  // "COLLATE C" keeps the order byte-wise, as SQLite sorts.
  return Query<PackageHolderRow>("machines with package", like ? "SELECT c.id, coalesce(c.asset_no,''), c.computer_name, c.client_id, p.name, p.version,"
                        " p.install_date, c.last_seen FROM package_names n JOIN packages p ON p.name=n.name"
                        " JOIN clients c ON c.id=p.client"
                        " WHERE n.name ILIKE $1 ESCAPE '\\' AND ($2::text='' OR p.version=$2)"
                        " ORDER BY p.name COLLATE \"C\", c.asset_no COLLATE \"C\" NULLS FIRST, c.id"
                      : "SELECT c.id, coalesce(c.asset_no,''), c.computer_name, c.client_id, p.name, p.version,"
                        " p.install_date, c.last_seen FROM packages p JOIN clients c ON c.id=p.client"
                        " WHERE p.name=$1 AND ($2::text='' OR p.version=$2)"
                        " ORDER BY c.asset_no COLLATE \"C\" NULLS FIRST, c.id",
                 {like ? LikePattern(name) : name, version}, [](PgRow r) { return ReadHolder(r); });
}

std::vector<StaleRow> CPgStore::StaleMachines(int64_t cutoff) {
  return Query<StaleRow>("stale machines", "SELECT id, coalesce(asset_no,''), computer_name, client_id, last_report, last_seen, online"
                 " FROM clients WHERE last_report<$1 ORDER BY last_report, id",
                 {cutoff}, [](PgRow r) { return ReadStale(r); });
}

std::vector<SoftwareChangeRow> CPgStore::SoftwareChanges(int64_t client, int64_t since, int64_t until) {
  return Query<SoftwareChangeRow>("software changes", client > 0
                     ? "SELECT h.id, h.client, coalesce(c.asset_no,''), c.computer_name, h.time, h.report, h.change,"
                       " h.name, h.version, h.old_version FROM software_history h JOIN clients c ON c.id=h.client"
                       " WHERE h.client=$1 AND h.time>=$2 AND h.time<$3 ORDER BY h.time, h.id"
                     : "SELECT h.id, h.client, coalesce(c.asset_no,''), c.computer_name, h.time, h.report, h.change,"
                       " h.name, h.version, h.old_version FROM software_history h JOIN clients c ON c.id=h.client"
                       " WHERE $1::bigint=0 AND h.time>=$2 AND h.time<$3 ORDER BY h.time, h.id",
                 {client, since, until}, [](PgRow r) { return ReadChange(r); });
}

std::vector<ExportRow> CPgStore::FleetExport() {
  // Every lookup is a range of the inventory's primary key. A size is summed
  // from its leading digits, as SQLite's CAST reads it.
  return Query<ExportRow>("fleet export", "SELECT c.id, coalesce(c.asset_no,''), c.computer_name, c.client_id,"
      " (SELECT value FROM inventory WHERE client=c.id AND section='OSInfo' AND item=0 AND field='Name'),"
      " (SELECT value FROM inventory WHERE client=c.id AND section='OSInfo' AND item=0 AND field='Version'),"
      " (SELECT value FROM inventory WHERE client=c.id AND section='CPU' AND item=0 AND field='name'),"
      " (SELECT value FROM inventory WHERE client=c.id AND section='memory' AND item=0 AND field='size'),"
      " (SELECT sum(coalesce(substring(value from '^\\s*(-?[0-9]{1,18})'), '0')::bigint) FROM inventory"
      "  WHERE client=c.id AND section='hardDisk' AND field='size'),"
      " (SELECT string_agg(value, ', ' ORDER BY item) FROM inventory WHERE client=c.id AND section='IP'"
      "  AND field='IPAddress'),"
      " (SELECT string_agg(value, ', ' ORDER BY item) FROM inventory WHERE client=c.id AND section='NIC'"
      "  AND field='MAC'),"
      " c.package_count,"
      " c.reg_state, c.audit, c.last_seen, c.last_report FROM clients c"
      " ORDER BY c.asset_no COLLATE \"C\" NULLS FIRST, c.id",
      {}, [](PgRow r) { return ReadExport(r); });
}

bool CPgStore::DeleteClient(int64_t client) {
  if (!Begin()) return false;
  // The lock first: this transaction holds nothing another one waits for.
  Result names = Exec(kPgLockPackageNames)
                     ? Run("SELECT coalesce(array_agg(DISTINCT name), '{}') FROM packages WHERE client=$1", {client})
                     : Result(nullptr);
  bool ok = names.Rows() == 1;
  const std::string held = ok ? names.Text(0, 0) : std::string();
  for (const char* table : kClientRowTables) {
    ok = ok && Run(std::string("DELETE FROM ") + table + " WHERE client=$1", {client}).Ok();
    if (!ok) break;
  }
  // The client's names that no other client holds.
  ok = ok && Run("DELETE FROM package_names n WHERE n.name=ANY($1::text[])"
                 " AND NOT EXISTS(SELECT 1 FROM packages p WHERE p.name=n.name)",
                 {held})
                 .Ok();
  if (!ok || Run("DELETE FROM clients WHERE id=$1", {client}).Affected() != 1) {
    Fail("delete client");
    Rollback();
    return false;
  }
  return Commit();
}

std::vector<ReportRow> CPgStore::Reports(int64_t client) {
  return Query<ReportRow>("list reports", std::string("SELECT ") + kReportCols + " FROM reports WHERE client=$1 ORDER BY id", {client}, [](PgRow r) { return ReadReport(r, false); });
}

bool CPgStore::GetReport(int64_t id, ReportRow& out) {
  Result r = Run(std::string("SELECT ") + kReportCols + ", document, encoding FROM reports WHERE id=$1", {id});
  if (!r) return Fail("get report");
  if (r.Rows() != 1) return false;
  out = ReadReport(PgRow(r, 0), true);
  return true;
}

std::vector<ReportRow> CPgStore::InventoryReports(int64_t client) {
  return Query<ReportRow>("inventory reports", std::string("SELECT ") + kReportCols +
                     ", document, encoding FROM reports WHERE client=$1 AND id>="
                     " (SELECT max(id) FROM reports WHERE client=$1 AND kind='whole') ORDER BY id",
                 {client}, [](PgRow r) { return ReadReport(r, true); });
}

std::vector<EventRow> CPgStore::Events(int64_t client, int limit) {
  return Query<EventRow>("list events", client > 0
                     ? "SELECT e.id, e.time, e.client, e.kind, e.detail, coalesce(c.asset_no,'') FROM events e"
                       " LEFT JOIN clients c ON c.id=e.client WHERE e.client=$1 ORDER BY e.id DESC LIMIT $2"
                     : "SELECT e.id, e.time, e.client, e.kind, e.detail, coalesce(c.asset_no,'') FROM events e"
                       " LEFT JOIN clients c ON c.id=e.client WHERE $1::bigint>=0 ORDER BY e.id DESC LIMIT $2",
                 {client, static_cast<int64_t>(limit)}, [](PgRow r) { return ReadEvent(r); });
}

bool CPgStore::StoreUsbEvents(int64_t client, const std::vector<UsbEventRow>& rows, int64_t dropped, int& added) {
  added = 0;
  if (!Begin()) return false;
  const int64_t now = NowSeconds();
  for (const UsbEventRow& u : rows) {
    Result r = Run(
        "INSERT INTO usb_events(client, record_id, time, received, action, vid, pid, serial, dev_class,"
        " interface_classes, kind, rule, \"user\") VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13)"
        " ON CONFLICT(client, record_id) DO NOTHING",
        {client, u.recordId, u.time, now, u.action, u.vid, u.pid, u.serial, u.devClass, u.interfaceClasses, u.kind,
         u.rule, u.user});
    if (!r) {
      Fail("store usb event");
      Rollback();
      return false;
    }
    if (r.Affected() == 0) continue;  // sent again after a lost acknowledgement
    ++added;
    if (u.action == "blocked" && !EventInTx(client, "usb blocked", UsbBlockedDetail(u))) {
      Rollback();
      return false;
    }
  }
  if (dropped > 0 && !EventInTx(client, "usb dropped", UsbDroppedDetail(dropped))) {
    Rollback();
    return false;
  }
  return Commit();
}

std::vector<UsbEventRow> CPgStore::UsbEvents(const UsbEventQuery& q) {
  const std::string sql = std::string("SELECT * FROM (SELECT ") + kUsbCols +
                          " FROM usb_events u JOIN clients c ON c.id=u.client"
                          " WHERE ($1::bigint=0 OR u.client=$1) AND u.time>=$2 AND ($3::int=0 OR u.action='blocked')"
                          " AND ($4::text='' OR (u.vid=$4 AND u.pid=$5))"
                          " ORDER BY u.time DESC, u.id DESC LIMIT $6) t ORDER BY 6, 1";
  return Query<UsbEventRow>("list usb events", sql, {q.client, q.since, q.blockedOnly ? 1 : 0, q.vid, q.pid, static_cast<int64_t>(q.limit)}, [](PgRow r) { return ReadUsb(r); });
}

std::vector<UsbEventRow> CPgStore::BlockedUsbDevices(int64_t client) {
  // The kind and rule of the newest event of each device, as SQLite's bare
  // columns beside MAX() give them.
  return Query<UsbEventRow>("list blocked usb devices", "SELECT vid, pid, serial, (array_agg(kind ORDER BY time DESC, id DESC))[1],"
      " (array_agg(rule ORDER BY time DESC, id DESC))[1], max(time), count(*) FROM usb_events"
      " WHERE client=$1 AND action='blocked' GROUP BY vid, pid, serial"
      " ORDER BY max(time) DESC, vid COLLATE \"C\", pid COLLATE \"C\", serial COLLATE \"C\"",
      {client}, [client](PgRow r) { return ReadBlocked(r, client); });
}

bool CPgStore::AddCommand(const std::string& kind, int64_t client, const std::string& arg, int64_t& id) {
  Result r = Run("INSERT INTO commands(created, kind, client, arg) VALUES($1,$2,$3,$4) RETURNING id",
                 {NowSeconds(), kind, client > 0 ? Arg(client) : Arg::Null(), arg});
  if (!r || r.Rows() != 1) return Fail("add command");
  id = r.Int(0, 0);
  return true;
}

std::vector<int64_t> CPgStore::ReportRequestedClients() {
  std::vector<int64_t> out;
  Result r = Run("SELECT id FROM clients WHERE report_requested=1", {});
  if (!r) return Fail("clients asked for a report"), out;
  for (int i = 0; i < r.Rows(); ++i) out.push_back(r.Int(i, 0));
  return out;
}

std::vector<CommandRow> CPgStore::PendingCommands() {
  return Query<CommandRow>(
      "pending commands",
      "SELECT id, created, kind, coalesce(client, 0), arg FROM commands WHERE state='pending' ORDER BY id", {},
      [](PgRow r) {
        CommandRow c = ReadCommand(r, false);
        c.state = "pending";
        return c;
      });
}

bool CPgStore::FinishCommand(int64_t id, bool ok, const std::string& result, bool& taken) {
  taken = false;
  Result r = Run("UPDATE commands SET state=$1, result=$2, done=$3 WHERE id=$4 AND state='pending'",
                 {ok ? "done" : "failed", result, NowSeconds(), id});
  if (!r) return Fail("finish command");
  taken = r.Affected() == 1;
  return true;
}

bool CPgStore::CancelCommand(int64_t id, const std::string& why) {
  Result r = Run("UPDATE commands SET state='failed', result=$1, done=$2 WHERE id=$3 AND state='pending'",
                 {why, NowSeconds(), id});
  return r.Ok() && r.Affected() == 1;
}

bool CPgStore::GetCommand(int64_t id, CommandRow& out) {
  Result r = Run("SELECT id, created, kind, coalesce(client, 0), arg, state, result FROM commands WHERE id=$1", {id});
  if (!r) return Fail("get command");
  if (r.Rows() != 1) return false;
  out = ReadCommand(PgRow(r, 0), true);
  return true;
}

bool CPgStore::CountPolicyRequest(int64_t client, int64_t now) {
  return Run("UPDATE clients SET policy_requests=policy_requests+1, last_policy=$1 WHERE id=$2", {now, client}).Ok() ||
         Fail("count policy request");
}

bool CPgStore::SweepPackageNames() {
  if (!Begin()) return false;
  if (!Exec(kPgLockPackageNames) ||
      !Run("DELETE FROM package_names n WHERE NOT EXISTS(SELECT 1 FROM packages p WHERE p.name=n.name)", {})) {
    Fail("sweep package names");
    Rollback();
    return false;
  }
  return Commit();
}

// As the SQLite engine's (SrvSqlitePrune.cpp): one short transaction of at
// most a batch of rows.
bool CPgStore::PruneStep(const RetentionPolicy& p, int64_t now, PruneProgress& progress) {
  const int64_t budget = PruneBudget(p);
  const PruneWork work = NextPruneWork(p, progress);
  if (work == PruneWork::kDone) return true;
  if (work == PruneWork::kDocuments) {
    if (!AfterDocumentsStep(CompressStoredDocuments(static_cast<int>(budget)), budget, progress)) return false;
    // Last: the package names no row holds any more (SQLite drops them by trigger).
    if (!progress.Done()) return true;
    ++progress.transactions;
    return SweepPackageNames();
  }
  if (!Begin()) return false;
  ++progress.transactions;
  bool ok = true;
  if (work == PruneWork::kEvents) {
    Result del = Run("DELETE FROM events WHERE id IN (SELECT id FROM events WHERE time<$1 ORDER BY time LIMIT $2)",
                     {EventsCutoff(p, now), budget});
    ok = del.Ok();
    if (ok) AfterEventsStep(del.Affected(), budget, progress);
  } else {
    Result rows = Run("SELECT id FROM clients WHERE id>=$1 ORDER BY id LIMIT $2", {progress.nextClient, kPruneClientsPerStep});
    ok = rows.Ok();
    std::vector<int64_t> clients;
    for (int r = 0; r < rows.Rows(); ++r) clients.push_back(rows.Int(r, 0));
    int64_t left = budget;
    size_t i = 0;
    for (; ok && i < clients.size() && left > 0; ++i) {
      const int64_t client = clients[i];
      // The row lock of the client keeps a concurrent report of it (another
      // server) out until this commits; applied_report is read under it.
      Result lock = Run("SELECT applied_report FROM clients WHERE id=$1 FOR UPDATE", {client});
      Result whole = Run("SELECT id, received FROM reports WHERE client=$1 AND kind='whole' ORDER BY id DESC", {client});
      ok = lock.Ok() && lock.Rows() == 1 && whole.Ok();
      if (!ok) break;
      std::vector<std::pair<int64_t, int64_t>> ids;
      for (int w = 0; w < whole.Rows(); ++w) ids.emplace_back(whole.Int(w, 0), whole.Int(w, 1));
      const WholeKept kept = WholeReportsKept(ids, p, now);
      if (kept.newest == 0) continue;
      if (lock.Int(0, 0) < kept.newest) {
        ++progress.clientsSkipped;
        Log(1, "retention: client #%lld: rows not applied from report #%lld; its reports are left alone",
            static_cast<long long>(client), static_cast<long long>(kept.newest));
        continue;
      }
      Result del = Run(
          "DELETE FROM reports WHERE id IN (SELECT id FROM reports WHERE client=$1 AND id<$2 ORDER BY id LIMIT $3)",
          {client, kept.cutoff, left});
      ok = del.Ok();
      if (!ok) break;
      progress.reportsRemoved += del.Affected();
      left -= del.Affected();
      if (left == 0) break;
    }
    if (ok) AfterReportsStep(clients, i, progress);
  }
  if (!ok) {
    Fail("prune");
    Rollback();
    return false;
  }
  return Commit();
}

}  // namespace vyksrv
