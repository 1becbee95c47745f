// SPDX-License-Identifier: Apache-2.0
// Retention in the SQLite engine: each step one short transaction of at most
// a batch of rows, so ingest on another connection waits for the write lock
// no longer than one such transaction.
#include <sqlite3.h>

#include <vector>

#include "SrvCommon.h"
#include "SrvSqliteStmt.h"
#include "SrvSqliteStore.h"

namespace vyksrv {

namespace {

constexpr int64_t kDay = 86400;
// Clients looked at in one transaction, whatever they hold.
constexpr int kClientsPerStep = 256;

}  // namespace

bool CSqliteStore::CountPolicyRequest(int64_t client, int64_t now) {
  Stmt st(this, "UPDATE clients SET policy_requests=policy_requests+1, last_policy=? WHERE id=?");
  if (!st) return Fail("count policy request");
  return st.Bind(1, now).Bind(2, client).Step() == SQLITE_DONE || Fail("count policy request");
}

bool CSqliteStore::PruneStep(const RetentionPolicy& p, int64_t now, PruneProgress& progress) {
  const int64_t budget = static_cast<int64_t>(p.batchRows > 0 ? p.batchRows : 1);
  if (progress.phase == 2) {
    int n = CompressStoredDocuments(static_cast<int>(budget));
    if (n < 0) return false;
    ++progress.transactions;
    progress.documentsDeflated += n;
    if (n < budget) progress.phase = 3;
    return true;
  }
  if (progress.phase == 1 && p.eventsMaxDays == 0) {
    progress.phase = 2;
    return true;
  }
  if (progress.phase > 2) return true;
  if (!Begin()) return false;
  ++progress.transactions;
  bool ok = true;
  if (progress.phase == 1) {
    Stmt del(this, "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE time<? ORDER BY time LIMIT ?)");
    ok = del && del.Bind(1, now - static_cast<int64_t>(p.eventsMaxDays) * kDay).Bind(2, budget).Step() == SQLITE_DONE;
    if (ok) {
      const int n = sqlite3_changes(m_db);
      progress.eventsRemoved += n;
      if (n < budget) progress.phase = 2;
    }
  } else {
    // Reports, client by client from where the last step stopped.
    std::vector<std::pair<int64_t, int64_t>> clients;  // id, applied_report
    {
      Stmt st(this, "SELECT id, applied_report FROM clients WHERE id>=? ORDER BY id LIMIT ?");
      ok = static_cast<bool>(st);
      if (ok) {
        st.Bind(1, progress.nextClient).Bind(2, static_cast<int64_t>(kClientsPerStep));
        while (st.Step() == SQLITE_ROW) clients.emplace_back(st.Int(0), st.Int(1));
      }
    }
    int64_t left = budget;
    size_t i = 0;
    for (; ok && i < clients.size() && left > 0; ++i) {
      const int64_t client = clients[i].first;
      // The whole reports, newest first: the newest stays, older ones while
      // within the count and the age.
      int64_t cutoff = 0, newest = 0, kept = 0;
      {
        Stmt st(this, "SELECT id, received FROM reports WHERE client=? AND kind='whole' ORDER BY id DESC");
        ok = static_cast<bool>(st);
        if (!ok) break;
        st.Bind(1, client);
        while (st.Step() == SQLITE_ROW) {
          const int64_t id = st.Int(0), received = st.Int(1);
          if (newest == 0) {
            newest = id;
          } else if (kept >= static_cast<int64_t>(p.wholeReportsKept) ||
                     (p.wholeReportsMaxDays > 0 &&
                      received < now - static_cast<int64_t>(p.wholeReportsMaxDays) * kDay)) {
            break;
          }
          cutoff = id;
          ++kept;
        }
      }
      if (newest == 0) continue;  // no whole report yet: nothing is older than one
      if (clients[i].second < newest) {
        // Its rows do not come from its newest whole report yet.
        ++progress.clientsSkipped;
        Log(1, "retention: client #%lld: rows not applied from report #%lld; its reports are left alone",
            static_cast<long long>(client), static_cast<long long>(newest));
        continue;
      }
      Stmt del(this,
               "DELETE FROM reports WHERE id IN (SELECT id FROM reports WHERE client=? AND id<? ORDER BY id LIMIT ?)");
      ok = del && del.Bind(1, client).Bind(2, cutoff).Bind(3, left).Step() == SQLITE_DONE;
      if (!ok) break;
      const int n = sqlite3_changes(m_db);
      progress.reportsRemoved += n;
      left -= n;
      if (left == 0) break;  // this client may have more: the next step starts with it
    }
    if (ok) {
      if (i < clients.size()) {
        progress.nextClient = clients[i].first;
      } else if (clients.size() < static_cast<size_t>(kClientsPerStep)) {
        progress.phase = 1;
      } else {
        progress.nextClient = clients.back().first + 1;
      }
    }
  }
  if (!ok) {
    Fail("prune");
    Rollback();
    return false;
  }
  return Commit();
}

}  // namespace vyksrv
