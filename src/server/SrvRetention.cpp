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
    if (!ParseUInt(value, k.max, v) || v < k.min) {
      err = "expected a whole number from " + std::to_string(k.min) + " to " + std::to_string(k.max);
      return false;
    }
    p.*k.field = v;
    return true;
  }
  err = "unknown key";
  return false;
}

bool RunPrunePass(CSrvStore& store, const RetentionPolicy& p, int64_t now, PruneProgress& progress,
                  const std::atomic<bool>* stop) {
  while (!progress.Done()) {
    if (stop != nullptr && stop->load()) return true;
    if (!store.PruneStep(p, now, progress)) return false;
  }
  return true;
}

int RunPruneCommand(CSrvStore& store, const RetentionPolicy& p, bool json, FILE* out, FILE* err) {
  PruneProgress progress;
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
    if (progress.clientsSkipped > 0)
      fprintf(out, "%lld client(s) left alone: their rows are not applied from their newest whole report yet\n",
              static_cast<long long>(progress.clientsSkipped));
  }
  return 0;
}

void CRetentionThread::Start() {
  m_stop = false;
  m_thread = std::thread([this] { Run(); });
}

void CRetentionThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_stop = true;
  }
  m_cv.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void CRetentionThread::Run() {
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
    if (!RunPrunePass(*store, m_policy, NowSeconds(), progress, &m_stop)) {
      Log(1, "retention: pass stopped: %s", store->LastError().c_str());
    } else if (progress.reportsRemoved + progress.eventsRemoved + progress.documentsDeflated > 0) {
      Log(2, "retention: %lld report(s) and %lld event(s) removed, %lld document(s) deflated",
          static_cast<long long>(progress.reportsRemoved), static_cast<long long>(progress.eventsRemoved),
          static_cast<long long>(progress.documentsDeflated));
    }
    if (m_policy.pruneInterval == 0) break;
    std::unique_lock<std::mutex> lock(m_mu);
    m_cv.wait_for(lock, std::chrono::seconds(m_policy.pruneInterval), [this] { return m_stop.load(); });
  }
}

}  // namespace vyksrv
