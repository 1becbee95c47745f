// SPDX-License-Identifier: Apache-2.0
#include "SrvRetention.h"

#include <chrono>

#include "SrvCommon.h"
#include "SrvStore.h"

namespace vyksrv {

bool SetRetentionKey(const std::string& key, const std::string& value, RetentionPolicy& p, bool& known,
                     std::string& err) {
  struct Key {
    const char* name;
    unsigned long RetentionPolicy::*field;
    unsigned long min, max;
  };
  // Each entry names its policy field by pointer to member, so one loop checks every key against
  // its own range.
  static const Key kKeys[] = {
      {"whole_reports_kept", &RetentionPolicy::wholeReportsKept, 1, 1000000},
      {"whole_reports_max_days", &RetentionPolicy::wholeReportsMaxDays, 0, 100000},
      {"events_max_days", &RetentionPolicy::eventsMaxDays, 0, 100000},
      {"prune_interval", &RetentionPolicy::pruneInterval, 0, 100000000},
      {"prune_batch_rows", &RetentionPolicy::batchRows, 1, 100000},
  };
  known = false;
  for (const Key& k : kKeys) {
    if (key != k.name) continue;
    known = true;
    unsigned long v = 0;
    // ParseUInt is given the maximum, and the minimum is checked here. For example,
    // prune_batch_rows = 0 fails because its minimum is 1.
    if (!ParseUInt(value, k.max, v) || v < k.min) {
      err = "expected a whole number from " + std::to_string(k.min) + " to " + std::to_string(k.max);
      return false;
    }
    p.*k.field = v;
    return true;
  }
  // Only reached when no entry matched, so known stays false and the caller can tell an unknown
  // key from a bad value.
  err = "unknown key";
  return false;
}

PruneWork NextPruneWork(const RetentionPolicy& p, PruneProgress& progress) {
  // With eventsMaxDays 0 events are kept, so the events phase is skipped and the step goes
  // straight to documents. Phase 3 and above map to kDone.
  if (progress.phase == 1 && p.eventsMaxDays == 0) progress.phase = 2;
  switch (progress.phase) {
    case 0:
      return PruneWork::kReports;
    case 1:
      return PruneWork::kEvents;
    case 2:
      return PruneWork::kDocuments;
    default:
      return PruneWork::kDone;
  }
}

// A batchRows of 0 still gives a budget of 1, so every step can make progress.
int64_t PruneBudget(const RetentionPolicy& p) { return static_cast<int64_t>(p.batchRows > 0 ? p.batchRows : 1); }

namespace {
constexpr int64_t kDay = 86400;
}  // namespace

int64_t EventsCutoff(const RetentionPolicy& p, int64_t now) {
  // With eventsMaxDays 90 the cutoff is now minus 7,776,000 seconds.
  return now - static_cast<int64_t>(p.eventsMaxDays) * kDay;
}

WholeKept WholeReportsKept(const std::vector<std::pair<int64_t, int64_t>>& newestFirst, const RetentionPolicy& p,
                           int64_t now) {
  // The newest stays, older ones while within the count and the age.
  WholeKept out;
  int64_t kept = 0;
  // Example with wholeReportsKept 2, no age limit and ids 50, 40, 30: 50 becomes newest and
  // cutoff, then 40 is the cutoff with kept 2. At 30 the loop stops, so reports below 40 go. An
  // empty list gives newest 0 and cutoff 0, so nothing goes.
  for (const auto& w : newestFirst) {
    if (out.newest == 0) {
      out.newest = w.first;
    } else if (kept >= static_cast<int64_t>(p.wholeReportsKept) ||
               (p.wholeReportsMaxDays > 0 && w.second < now - static_cast<int64_t>(p.wholeReportsMaxDays) * kDay)) {
      break;
    }
    // The newest is kept whatever its age; only older whole reports are checked against the count
    // and the age.
    out.cutoff = w.first;
    ++kept;
  }
  return out;
}

void AfterReportsStep(const std::vector<int64_t>& clients, size_t stopped, PruneProgress& progress) {
  // There are three cases. The step stopped early, so it resumes at that client. Or fewer than
  // kPruneClientsPerStep clients came back, which means the last batch is done. Or a full batch
  // finished and the next step starts just past its last id. With exactly 256 clients, one more
  // step finds none and moves to events.
  if (stopped < clients.size()) {
    progress.nextClient = clients[stopped];  // it may have more: the next step starts with it
  } else if (clients.size() < static_cast<size_t>(kPruneClientsPerStep)) {
    progress.phase = 1;
  } else {
    progress.nextClient = clients.back() + 1;
  }
}

void AfterEventsStep(int64_t n, int64_t budget, PruneProgress& progress) {
  progress.eventsRemoved += n;
  // Fewer rows than the budget means nothing older was left, so the pass moves to documents.
  if (n < budget) progress.phase = 2;
}

bool AfterDocumentsStep(int n, int64_t budget, PruneProgress& progress) {
  // A failed step leaves progress unchanged, so a later pass starts that phase over.
  if (n < 0) return false;
  ++progress.transactions;
  progress.documentsDeflated += n;
  if (n < budget) progress.phase = 3;
  return true;
}

bool RunPrunePass(CSrvStore& store, const RetentionPolicy& p, int64_t now, PruneProgress& progress,
                  const std::atomic<bool>* stop) {
  while (!progress.Done()) {
    // Stop is checked only between steps, so a running transaction always completes. An early stop
    // returns true with progress partly done.
    if (stop != nullptr && stop->load()) return true;
    if (!store.PruneStep(p, now, progress)) return false;
  }
  return true;
}

int RunPruneCommand(CSrvStore& store, const RetentionPolicy& p, bool json, FILE* out, FILE* err) {
  PruneProgress progress;
  // The pass has no stop flag, so it runs until done or until the store fails. Failure gives exit
  // status 1.
  if (!RunPrunePass(store, p, NowSeconds(), progress)) {
    fprintf(err, "vyk-server: prune: %s\n", store.LastError().c_str());
    return 1;
  }
  if (json) {
    fprintf(out,
            "{\"reports_removed\":%lld,\"events_removed\":%lld,\"documents_deflated\":%lld,"
            "\"clients_skipped\":%lld,\"transactions\":%lld}\n",
            static_cast<long long>(progress.reportsRemoved), static_cast<long long>(progress.eventsRemoved),
            static_cast<long long>(progress.documentsDeflated), static_cast<long long>(progress.clientsSkipped),
            static_cast<long long>(progress.transactions));
  } else {
    fprintf(out, "%lld report(s) removed, %lld event(s) removed, %lld document(s) deflated in %lld transaction(s)\n",
            static_cast<long long>(progress.reportsRemoved), static_cast<long long>(progress.eventsRemoved),
            static_cast<long long>(progress.documentsDeflated), static_cast<long long>(progress.transactions));
    // The JSON form always carries clients_skipped, but the text form mentions it only when some
    // client was skipped.
    if (progress.clientsSkipped > 0)
      fprintf(out, "%lld client(s) left alone: their rows are not applied from their newest whole report yet\n",
              static_cast<long long>(progress.clientsSkipped));
  }
  return 0;
}

void CRetentionThread::Start() {
  // The flag is reset so a thread stopped and joined earlier can be started again.
  m_stop = false;
  m_thread = std::thread([this] { Run(); });
}

void CRetentionThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    // The flag is set under the mutex so the flag check in wait_for cannot miss it between testing
    // the flag and starting to wait.
    m_stop = true;
  }
  m_cv.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void CRetentionThread::Run() {
  // With no interval the server runs no passes at all, and only the prune command prunes.
  if (m_policy.pruneInterval == 0) return;
  std::string err;
  // Its own connection: its short transactions take turns with ingest's.
  std::unique_ptr<CSrvStore> store = OpenStore(m_path, false, err);
  if (!store) {
    Log(1, "retention: %s; nothing is pruned", err.c_str());
    return;
  }
  while (!m_stop) {
    PruneProgress progress;
    // Each pass starts with fresh progress and the current time. A failed pass is logged, and the
    // next one still comes after the interval.
    if (!RunPrunePass(*store, m_policy, NowSeconds(), progress, &m_stop)) {
      Log(1, "retention: pass stopped: %s", store->LastError().c_str());
    } else if (progress.reportsRemoved + progress.eventsRemoved + progress.documentsDeflated > 0) {
      Log(2, "retention: %lld report(s) and %lld event(s) removed, %lld document(s) deflated",
          static_cast<long long>(progress.reportsRemoved), static_cast<long long>(progress.eventsRemoved),
          static_cast<long long>(progress.documentsDeflated));
    }
    if (m_policy.pruneInterval == 0) break;
    std::unique_lock<std::mutex> lock(m_mu);
    // The wait ends early once Stop sets the flag, and the loop condition then ends the thread.
    m_cv.wait_for(lock, std::chrono::seconds(m_policy.pruneInterval), [this] { return m_stop.load(); });
  }
}

}  // namespace vyksrv
