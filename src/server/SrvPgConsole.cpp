// SPDX-License-Identifier: Apache-2.0
// The web console's logins and questions on the PostgreSQL engine: the same
// answers as the SQLite engine's (SrvSqliteConsole.cpp), text compared
// case-insensitively by ILIKE and sorted by code point (COLLATE "C", as
// SQLite sorts).
#include <map>

#include "SrvCommon.h"
#include "SrvPgResult.h"
#include "SrvStoreRows.h"

namespace vyksrv {

namespace {

// One row of a result as the shared readers (SrvStoreRows.h) take it.
class ConsoleRow {
 public:
  // Holds a reference to the result, so a ConsoleRow must not outlive it; each one is built and
  // read within a single loop step.
  ConsoleRow(const CPgStore::Result& r, int i) : m_r(r), m_i(i) {}
  std::string Text(int c) const { return m_r.Text(m_i, c); }
  int64_t Int(int c) const { return m_r.Int(m_i, c); }
  // bytea in libpq's text form: \x and hex digits.
  std::string Blob(int c) const {
    const std::string text = m_r.Text(m_i, c);
    // Gives a hex digit's value: digits map directly, and letters are folded to lower case with |
    // 0x20. Example: "\x4a" gives 4 * 16 + 10 = 74.
    auto digit = [](char d) { return d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10; };
    std::string out;
    // Text that does not start with \x yields an empty string, and an odd trailing digit is
    // dropped.
    if (text.compare(0, 2, "\\x") != 0) return out;
    for (size_t i = 2; i + 1 < text.size(); i += 2) out += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
    return out;
  }

 private:
  const CPgStore::Result& m_r;
  int m_i;
};

// $1 text pattern ('' none), $2 state ('' all), $3 stale cutoff.
const char kTextWhere[] =
    "($1='' OR c.asset_no ILIKE $1 ESCAPE '\\' OR c.computer_name ILIKE $1 ESCAPE '\\' OR c.client_id ILIKE $1"
    " ESCAPE '\\' OR c.owner ILIKE $1 ESCAPE '\\' OR c.login_user ILIKE $1 ESCAPE '\\' OR c.address ILIKE $1"
    " ESCAPE '\\')";
// $2 selects one state filter: '' matches every row, and an unknown value matches none. "stale"
// compares last_seen with the cutoff $3.
const char kStateWhere[] =
    "($2='' OR ($2='online' AND c.online=1) OR ($2='offline' AND c.online=0) OR"
    " ($2='unregistered' AND c.reg_state<>'registered') OR ($2='audit' AND c.audit='wait') OR"
    " ($2='stale' AND c.last_seen<$3))";

// The ORDER BY of the list: one of a fixed set, never text of the request.
std::string ClientOrder(const ClientQuery& q) {
  // Maps the allowed sort names to column expressions. An unknown name falls back to the map's
  // first key in sorted order, asset_no.
  static const std::map<std::string, std::string> kOrder = {
      {"asset_no", "coalesce(c.asset_no,'') COLLATE \"C\""},
      {"computer_name", "c.computer_name COLLATE \"C\""},
      {"version", "c.version COLLATE \"C\""},
      {"last_seen", "c.last_seen"},
      {"last_report", "c.last_report"}};
  const std::string dir = q.descending ? " DESC" : "";
  // "state" puts online clients first, then sorts by registration and audit text, with each part
  // reversed when descending. c.id ends every order so that rows with equal keys page in a fixed
  // order.
  if (q.sort == "state") {
    return (q.descending ? "c.online, c.reg_state COLLATE \"C\" DESC, c.audit COLLATE \"C\" DESC"
                         : "c.online DESC, c.reg_state COLLATE \"C\", c.audit COLLATE \"C\"") +
           std::string(", c.id") + dir;
  }
  auto it = kOrder.find(q.sort);
  // Example: sort "version" with descending gives c.version COLLATE "C" DESC, c.id DESC.
  return (it == kOrder.end() ? kOrder.begin()->second : it->second) + dir + ", c.id" + dir;
}

}  // namespace

bool CPgStore::EnsureConsoleTables(std::string& err) {
  // One implicit transaction under the schema steps' lock: servers starting
  // at once create the table once.
  if (Exec("SELECT pg_advisory_xact_lock(7362519);"
           "CREATE TABLE IF NOT EXISTS web_users("
           " name TEXT PRIMARY KEY,"
           " role TEXT NOT NULL CHECK(role IN ('admin','viewer')),"
           " hash TEXT NOT NULL,"
           " changed BIGINT NOT NULL)"))
    return true;
  err = "web users table: " + m_err;
  return false;
}

bool CPgStore::SaveWebUser(const WebUser& user, std::string& err) {
  // Creates the table first, so users can be saved before the console has ever started. ON
  // CONFLICT turns a second save of the same name into an update of its role, hash and time.
  if (!EnsureConsoleTables(err)) return false;
  if (Run("INSERT INTO web_users(name, role, hash, changed) VALUES($1,$2,$3,$4)"
          " ON CONFLICT(name) DO UPDATE SET role=excluded.role, hash=excluded.hash, changed=excluded.changed",
          {user.name, user.role, user.hash, NowSeconds()})
          .Ok())
    return true;
  Fail("save user");
  err = m_err;
  return false;
}

// Returns false both when the name is absent and when the query fails; name is the primary key, so
// a hit is exactly one row.
bool CPgStore::LoadWebUser(const std::string& name, WebUser& out) {
  Result r = Run("SELECT name, role, hash FROM web_users WHERE name=$1", {name});
  if (r.Rows() != 1) return false;
  out = WebUser{r.Text(0, 0), r.Text(0, 1), r.Text(0, 2)};
  return true;
}

// Runs two queries with the same parameters. The first counts, under the text filter, each state
// and the chosen state, the latter being the total behind the pages. The second reads one page:
// page 3 with 50 per page gives LIMIT 50 OFFSET 100.
bool CPgStore::ConsoleClients(const ClientQuery& q, int64_t staleCutoff, ClientCounts& counts,
                              std::vector<ClientRow>& page) {
  // Empty text stays '', so the first test in kTextWhere lets every row through.
  const std::string text = q.text.empty() ? std::string() : LikePattern(q.text);
  Result c = Run(std::string("SELECT count(*), count(*) FILTER (WHERE online=1), count(*) FILTER (WHERE online=0),"
                             " count(*) FILTER (WHERE reg_state<>'registered'), count(*) FILTER (WHERE audit='wait'),"
                             " count(*) FILTER (WHERE last_seen<$3), count(*) FILTER (WHERE ") +
                     kStateWhere + ") FROM clients c WHERE " + kTextWhere,
                 {text, q.state, staleCutoff});
  if (c.Rows() != 1) return Fail("client counts");
  counts = ClientCounts{c.Int(0, 0), c.Int(0, 1), c.Int(0, 2), c.Int(0, 3), c.Int(0, 4), c.Int(0, 5), c.Int(0, 6)};
  Result r = Run(std::string("SELECT ") + kClientCols + " FROM clients c WHERE " + kTextWhere + " AND " +
                     kStateWhere + " ORDER BY " + ClientOrder(q) + " LIMIT $4 OFFSET $5",
                 {text, q.state, staleCutoff, static_cast<int64_t>(q.perPage),
                  static_cast<int64_t>(q.page - 1) * q.perPage});
  if (!r) return Fail("client list");
  page.clear();
  for (int i = 0; i < r.Rows(); ++i) page.push_back(ReadClient(ConsoleRow(r, i)));
  return true;
}

// Returns every report of the client from the oldest of its newest `wholeReports` whole reports
// onwards, in id order. With no whole report the subquery is NULL, coalesce substitutes the
// largest bigint, and nothing is returned.
std::vector<ReportRow> CPgStore::ReportsFromWhole(int64_t client, int wholeReports) {
  std::vector<ReportRow> out;
  Result r = Run(std::string("SELECT ") + kReportCols +
                     ", document, encoding FROM reports WHERE client=$1 AND id>=coalesce((SELECT min(id) FROM"
                     " (SELECT id FROM reports WHERE client=$1 AND kind='whole' ORDER BY id DESC LIMIT $2) w),"
                     " 9223372036854775807) ORDER BY id",
                 {client, static_cast<int64_t>(wholeReports)});
  if (!r) return Fail("reports from whole"), out;
  for (int i = 0; i < r.Rows(); ++i) out.push_back(ReadReport(ConsoleRow(r, i), true));
  return out;
}

// Reads change and scan reports received at or after `since`, with their documents, lowest id
// first, at most `limit` of them.
std::vector<ReportRow> CPgStore::ChangeReportsSince(int64_t since, int limit) {
  std::vector<ReportRow> out;
  Result r = Run(std::string("SELECT ") + kReportCols +
                     ", document, encoding FROM reports WHERE kind IN ('change','scan') AND received>=$1"
                     " ORDER BY id LIMIT $2",
                 {since, static_cast<int64_t>(limit)});
  if (!r) return Fail("change reports"), out;
  for (int i = 0; i < r.Rows(); ++i) out.push_back(ReadReport(ConsoleRow(r, i), true));
  return out;
}

// Returns one pair per client, in id order: the client id and its newest whole report's id, or 0
// when it has none.
std::vector<std::pair<int64_t, int64_t>> CPgStore::NewestWholeReports() {
  std::vector<std::pair<int64_t, int64_t>> out;
  Result r = Run(
      "SELECT c.id, coalesce((SELECT max(r.id) FROM reports r WHERE r.client=c.id AND r.kind='whole'), 0)"
      " FROM clients c ORDER BY c.id",
      {});
  if (!r) return Fail("newest whole reports"), out;
  for (int i = 0; i < r.Rows(); ++i) out.emplace_back(r.Int(i, 0), r.Int(i, 1));
  return out;
}

// Leaves the document columns out of the SELECT and tells ReadReport so; the newest report comes
// first.
std::vector<ReportRow> CPgStore::RecentReports(int64_t client, int limit) {
  std::vector<ReportRow> out;
  Result r = Run(std::string("SELECT ") + kReportCols + " FROM reports WHERE client=$1 ORDER BY id DESC LIMIT $2",
                 {client, static_cast<int64_t>(limit)});
  if (!r) return Fail("recent reports"), out;
  for (int i = 0; i < r.Rows(); ++i) out.push_back(ReadReport(ConsoleRow(r, i), false));
  return out;
}

// Returns Missing or Online without deleting anything. For an offline client, one transaction
// deletes its rows in each kClientRowTables table and the client row, then records an event. Any
// failed step, or a failed commit, rolls back and gives Failed.
DeleteOutcome CPgStore::DeleteOfflineClient(int64_t client, const std::string& detail) {
  if (!Begin()) return DeleteOutcome::Failed;
  DeleteOutcome outcome = DeleteOutcome::Failed;
  bool ok = false;
  {
    // The row lock holds off an online request until the delete is done.
    Result r = Run("SELECT online FROM clients WHERE id=$1 FOR UPDATE", {client});
    // A failed SELECT leaves the outcome at Failed.
    if (r.Ok()) outcome = r.Rows() == 0 ? DeleteOutcome::Missing
                          : r.Int(0, 0) != 0 ? DeleteOutcome::Online
                                             : DeleteOutcome::Deleted;
  }
  if (outcome == DeleteOutcome::Deleted) {
    ok = true;
    for (const char* table : kClientRowTables) {
      ok = ok && Run(std::string("DELETE FROM ") + table + " WHERE client=$1", {client}).Ok();
    }
    ok = ok && Run("DELETE FROM clients WHERE id=$1", {client}).Ok();
    // The event's client is NULL because the client row is already gone; `detail` carries the
    // description.
    ok = ok && Run("INSERT INTO events(time, client, kind, detail) VALUES($1, NULL, 'client deleted', $2)",
                   {m_now(), detail})
                   .Ok();
    if (!ok) Fail("delete client");
  }
  if (!ok) {
    Rollback();
    return outcome == DeleteOutcome::Deleted ? DeleteOutcome::Failed : outcome;
  }
  return Commit() ? DeleteOutcome::Deleted : DeleteOutcome::Failed;
}

}  // namespace vyksrv
