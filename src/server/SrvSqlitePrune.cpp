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

bool CSqliteStore::CountPolicyRequest(int64_t client, int64_t now) {
  Stmt st(this, "UPDATE clients SET policy_requests=policy_requests+1, last_policy=? WHERE id=?");
  if (!st) return Fail("count policy request");
  return st.Bind(1, now).Bind(2, client).Step() == SQLITE_DONE || Fail("count policy request");
}

bool CSqliteStore::PruneStep(const RetentionPolicy& p, int64_t now, PruneProgress& progress) {
  const int64_t budget = PruneBudget(p);
  const PruneWork work = NextPruneWork(p, progress);
  if (work == PruneWork::kDone) return true;
  if (work == PruneWork::kDocuments)
    return AfterDocumentsStep(CompressStoredDocuments(static_cast<int>(budget)), budget, progress);
  if (!Begin()) return false;
  ++progress.transactions;
  bool ok = true;
  if (work == PruneWork::kEvents) {
    Stmt del(this, "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE time<? ORDER BY time LIMIT ?)");
    ok = del && del.Bind(1, EventsCutoff(p, now)).Bind(2, budget).Step() == SQLITE_DONE;
    if (ok) AfterEventsStep(sqlite3_changes(m_db), budget, progress);
  } else {
    // Reports, client by client from where the last step stopped.
    std::vector<int64_t> clients, applied;
    {
      Stmt st(this, "SELECT id, applied_report FROM clients WHERE id>=? ORDER BY id LIMIT ?");
      ok = static_cast<bool>(st);
      if (ok) {
        st.Bind(1, progress.nextClient).Bind(2, kPruneClientsPerStep);
        while (st.Step() == SQLITE_ROW) {
          clients.push_back(st.Int(0));
          applied.push_back(st.Int(1));
        }
      }
    }
    int64_t left = budget;
    size_t i = 0;
    for (; ok && i < clients.size() && left > 0; ++i) {
      std::vector<std::pair<int64_t, int64_t>> whole;
      {
        Stmt st(this, "SELECT id, received FROM reports WHERE client=? AND kind='whole' ORDER BY id DESC");
        ok = static_cast<bool>(st);
        if (!ok) break;
        st.Bind(1, clients[i]);
        while (st.Step() == SQLITE_ROW) whole.emplace_back(st.Int(0), st.Int(1));
      }
      const WholeKept kept = WholeReportsKept(whole, p, now);
      if (kept.newest == 0) continue;  // no whole report yet: nothing is older than one
      if (applied[i] < kept.newest) {
        // Its rows do not come from its newest whole report yet.
        ++progress.clientsSkipped;
        Log(1, "retention: client #%lld: rows not applied from report #%lld; its reports are left alone",
            static_cast<long long>(clients[i]), static_cast<long long>(kept.newest));
        continue;
      }
      Stmt del(this,
               "DELETE FROM reports WHERE id IN (SELECT id FROM reports WHERE client=? AND id<? ORDER BY id LIMIT ?)");
      ok = del && del.Bind(1, clients[i]).Bind(2, kept.cutoff).Bind(3, left).Step() == SQLITE_DONE;
      if (!ok) break;
      const int n = sqlite3_changes(m_db);
      progress.reportsRemoved += n;
      left -= n;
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
