// SPDX-License-Identifier: Apache-2.0
// The web console's logins and questions on the SQLite engine.
#include <map>

#include "SrvCommon.h"
#include "SrvSqliteStmt.h"
#include "SrvStoreRows.h"

namespace vyksrv {

namespace {

// ?1 text pattern ('' none), ?2 state ('' all), ?3 stale cutoff.
const char kTextWhere[] =
    "(?1='' OR c.asset_no LIKE ?1 ESCAPE '\\' OR c.computer_name LIKE ?1 ESCAPE '\\' OR c.client_id LIKE ?1"
    " ESCAPE '\\' OR c.owner LIKE ?1 ESCAPE '\\' OR c.login_user LIKE ?1 ESCAPE '\\' OR c.address LIKE ?1 ESCAPE "
    "'\\')";
// ?2 names one filter; '' admits every row, and a name matching none of the branches admits no
// row. Only the 'stale' branch reads ?3, yet the cutoff is bound on every query because the SQL
// always names it.
const char kStateWhere[] =
    "(?2='' OR (?2='online' AND c.online=1) OR (?2='offline' AND c.online=0) OR"
    " (?2='unregistered' AND c.reg_state<>'registered') OR (?2='audit' AND c.audit='wait') OR"
    " (?2='stale' AND c.last_seen<?3))";

// The ORDER BY of the list: one of a fixed set, never text of the request.
std::string ClientOrder(const ClientQuery& q) {
  // Sort names mapped to fixed SQL expressions; coalesce sorts clients without an asset number as
  // ''. std::map keeps its keys ordered, so begin() is the 'asset_no' entry, the fallback for any
  // unknown sort name.
  static const std::map<std::string, std::string> kOrder = {
      {"asset_no", "coalesce(c.asset_no,'')"}, {"computer_name", "c.computer_name"}, {"version", "c.version"},
      {"last_seen", "c.last_seen"},            {"last_report", "c.last_report"}};
  // Applied to the sort key and to the c.id tiebreak alike, so rows with equal keys keep one order
  // from page to page.
  const std::string dir = q.descending ? " DESC" : "";
  // The three state columns flip together: ascending gives "c.online DESC, c.reg_state, c.audit,
  // c.id", putting online clients first; descending reverses each and ends in "c.id DESC".
  if (q.sort == "state") {
    return (q.descending ? "c.online, c.reg_state DESC, c.audit DESC" : "c.online DESC, c.reg_state, c.audit") +
           std::string(", c.id") + dir;
  }
  auto it = kOrder.find(q.sort);
  // Example: "version" descending gives "c.version DESC, c.id DESC"; "owner" is not in the map and
  // ascending gives "coalesce(c.asset_no,''), c.id".
  return (it == kOrder.end() ? kOrder.begin()->second : it->second) + dir + ", c.id" + dir;
}

}  // namespace

// Creates web_users only when absent, so SaveWebUser can run it before every write. The CHECK
// admits only admin or viewer, so any other role fails the insert at Step.
bool CSqliteStore::EnsureConsoleTables(std::string& err) {
  if (Exec("CREATE TABLE IF NOT EXISTS web_users("
           " name TEXT PRIMARY KEY,"
           " role TEXT NOT NULL CHECK(role IN ('admin','viewer')),"
           " hash TEXT NOT NULL,"
           " changed INTEGER NOT NULL)"))
    return true;
  err = "web users table: " + m_err;
  return false;
}

bool CSqliteStore::SaveWebUser(const WebUser& user, std::string& err) {
  if (!EnsureConsoleTables(err)) return false;
  // Upsert by name: an existing user gets the new role and hash, and changed is stamped with
  // NowSeconds rather than taken from user.
  Stmt st(this,
          "INSERT INTO web_users(name, role, hash, changed) VALUES(?,?,?,?)"
          " ON CONFLICT(name) DO UPDATE SET role=excluded.role, hash=excluded.hash, changed=excluded.changed");
  if (st && st.Bind(1, user.name).Bind(2, user.role).Bind(3, user.hash).Bind(4, NowSeconds()).Step() == SQLITE_DONE)
    return true;
  Fail("save user");
  err = m_err;
  return false;
}

// False covers both an unknown name and a statement that did not prepare, such as before web_users
// exists; neither path calls Fail.
bool CSqliteStore::LoadWebUser(const std::string& name, WebUser& out) {
  Stmt st(this, "SELECT name, role, hash FROM web_users WHERE name=?");
  if (!st || st.Bind(1, name).Step() != SQLITE_ROW) return false;
  out = WebUser{st.Text(0), st.Text(1), st.Text(2)};
  return true;
}

bool CSqliteStore::ConsoleClients(const ClientQuery& q, int64_t staleCutoff, ClientCounts& counts,
                                  std::vector<ClientRow>& page) {
  // Empty text stays '' so kTextWhere's ?1='' lets every client through; otherwise LikePattern
  // builds the pattern matched with the '\' escape.
  const std::string text = q.text.empty() ? std::string() : LikePattern(q.text);
  {
    // Counts over the text match only: total, online, offline, unregistered, awaiting audit and
    // stale, whatever state is chosen, then the sum of kStateWhere, the rows the chosen state
    // keeps and so the size of the list being paged. The block resets this statement before the
    // list query.
    Stmt st(this, std::string("SELECT count(*), coalesce(sum(online=1),0), coalesce(sum(online=0),0),"
                              " coalesce(sum(reg_state<>'registered'),0), coalesce(sum(audit='wait'),0),"
                              " coalesce(sum(last_seen<?3),0), coalesce(sum(") +
                      kStateWhere + "),0) FROM clients c WHERE " + kTextWhere);
    if (!st || st.Bind(1, text).Bind(2, q.state).Bind(3, staleCutoff).Step() != SQLITE_ROW)
      return Fail("client counts");
    counts = ClientCounts{st.Int(0), st.Int(1), st.Int(2), st.Int(3), st.Int(4), st.Int(5), st.Int(6)};
  }
  // The same two filters as the last count column, so page and count agree. ORDER BY comes from
  // ClientOrder's fixed strings, keeping the set of SQL texts Kept caches small.
  Stmt st(this, std::string("SELECT ") + kClientCols + " FROM clients c WHERE " + kTextWhere + " AND " +
                    kStateWhere + " ORDER BY " + ClientOrder(q) + " LIMIT ?4 OFFSET ?5");
  if (!st) return Fail("client list");
  st.Bind(1, text).Bind(2, q.state).Bind(3, staleCutoff).Bind(4, static_cast<int64_t>(q.perPage));
  // Offset in 64 bits: page 3 with perPage 50 skips (3-1)*50 = 100 rows; page 1 skips none.
  st.Bind(5, static_cast<int64_t>(q.page - 1) * q.perPage);
  // Cleared only once both statements have prepared, so an earlier failure leaves the previous
  // page in place.
  page.clear();
  while (st.Step() == SQLITE_ROW) page.push_back(ReadClient(st));
  return true;
}

// Reports with documents from the oldest of the client's newest wholeReports whole reports onward.
// Example: whole ids 10, 20, 30 and wholeReports 2 give min(30, 20) = 20, so ids 20 and up. With
// no whole report, or a limit of 0, min is NULL and coalesce to the largest int64 selects nothing.
std::vector<ReportRow> CSqliteStore::ReportsFromWhole(int64_t client, int wholeReports) {
  std::vector<ReportRow> out;
  Stmt st(this, std::string("SELECT ") + kReportCols +
                    ", document, encoding FROM reports WHERE client=?1 AND id>=coalesce((SELECT min(id) FROM"
                    " (SELECT id FROM reports WHERE client=?1 AND kind='whole' ORDER BY id DESC LIMIT ?2)),"
                    " 9223372036854775807) ORDER BY id");
  // The comma returns the empty vector after Fail has logged.
  if (!st) return Fail("reports from whole"), out;
  st.Bind(1, client).Bind(2, static_cast<int64_t>(wholeReports));
  while (st.Step() == SQLITE_ROW) out.push_back(ReadReport(st, true));
  return out;
}

// Change and scan reports of every client received at or after since, in id order, at most limit;
// whole reports are left out.
std::vector<ReportRow> CSqliteStore::ChangeReportsSince(int64_t since, int limit) {
  std::vector<ReportRow> out;
  Stmt st(this, std::string("SELECT ") + kReportCols +
                    ", document, encoding FROM reports WHERE kind IN ('change','scan') AND received>=? ORDER BY id"
                    " LIMIT ?");
  if (!st) return Fail("change reports"), out;
  st.Bind(1, since).Bind(2, static_cast<int64_t>(limit));
  while (st.Step() == SQLITE_ROW) out.push_back(ReadReport(st, true));
  return out;
}

// One pair per client in id order: its id and its newest whole report id, or 0 when it has none.
std::vector<std::pair<int64_t, int64_t>> CSqliteStore::NewestWholeReports() {
  std::vector<std::pair<int64_t, int64_t>> out;
  Stmt st(this,
          "SELECT c.id, coalesce((SELECT max(r.id) FROM reports r WHERE r.client=c.id AND r.kind='whole'), 0)"
          " FROM clients c ORDER BY c.id");
  if (!st) return Fail("newest whole reports"), out;
  while (st.Step() == SQLITE_ROW) out.emplace_back(st.Int(0), st.Int(1));
  return out;
}

std::vector<ReportRow> CSqliteStore::RecentReports(int64_t client, int limit) {
  std::vector<ReportRow> out;
  Stmt st(this, std::string("SELECT ") + kReportCols + " FROM reports WHERE client=? ORDER BY id DESC LIMIT ?");
  if (!st) return Fail("recent reports"), out;
  st.Bind(1, client).Bind(2, static_cast<int64_t>(limit));
  while (st.Step() == SQLITE_ROW) out.push_back(ReadReport(st, false));
  return out;
}

// The online check and the deletes share one transaction, so the outcome matches what the delete
// saw.
DeleteOutcome CSqliteStore::DeleteOfflineClient(int64_t client, const std::string& detail) {
  if (!Begin()) return DeleteOutcome::Failed;
  DeleteOutcome outcome = DeleteOutcome::Failed;
  bool ok = false;
  {
    Stmt st(this, "SELECT online FROM clients WHERE id=?");
    int rc = st ? st.Bind(1, client).Step() : SQLITE_ERROR;
    // No row means Missing; an online client is refused; a prepare or step error leaves Failed.
    if (rc == SQLITE_DONE) outcome = DeleteOutcome::Missing;
    if (rc == SQLITE_ROW) outcome = st.Int(0) != 0 ? DeleteOutcome::Online : DeleteOutcome::Deleted;
  }
  if (outcome == DeleteOutcome::Deleted) {
    ok = true;
    // Dependent rows first, then the client row, since foreign keys are on and those tables
    // reference clients(id).
    for (const char* table : kClientRowTables) {
      Stmt st(this, std::string("DELETE FROM ") + table + " WHERE client=?");
      ok = ok && st && st.Bind(1, client).Step() == SQLITE_DONE;
    }
    Stmt row(this, "DELETE FROM clients WHERE id=?");
    ok = ok && row && row.Bind(1, client).Step() == SQLITE_DONE;
    // The event's client is NULL because the client row is gone and events.client must reference
    // an existing client.
    Stmt ev(this, "INSERT INTO events(time, client, kind, detail) VALUES(?, NULL, 'client deleted', ?)");
    ok = ok && ev && ev.Bind(1, m_now()).Bind(2, detail).Step() == SQLITE_DONE;
    if (!ok) Fail("delete client");
  }
  if (!ok) {
    Rollback();
    // Missing and Online wrote nothing but still end the transaction; only a failed delete turns
    // into Failed.
    return outcome == DeleteOutcome::Deleted ? DeleteOutcome::Failed : outcome;
  }
  return Commit() ? DeleteOutcome::Deleted : DeleteOutcome::Failed;
}

}  // namespace vyksrv
