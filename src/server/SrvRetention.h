// SPDX-License-Identifier: Apache-2.0
// Retention: what the store keeps of each client's reports and of the event
// log ([retention] in the configuration, docs/server.md), and the passes that
// remove the rest in small transactions while the server ingests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vyksrv {

class CSrvStore;

struct RetentionPolicy {
  // Whole reports kept per client, the newest included (at least 1), with
  // the change reports after each; an older one also goes once older than
  // wholeReportsMaxDays (0: by count only). The newest whole report and the
  // reports after it always stay: the client's rows were built from them.
  unsigned long wholeReportsKept = 4;
  unsigned long wholeReportsMaxDays = 0;
  unsigned long eventsMaxDays = 90;   // 0: events are kept
  unsigned long pruneInterval = 3600; // seconds between the server's passes; 0: only `vyk-server prune`
  unsigned long batchRows = 64;       // rows removed (or documents deflated) per transaction
};

// A `[retention]` key of the configuration; false with `err` for an unknown
// key (`known` false) or a bad value.
bool SetRetentionKey(const std::string& key, const std::string& value, RetentionPolicy& p, bool& known,
                     std::string& err);

// Where a pass stands between its transactions, and what it did.
struct PruneProgress {
  int phase = 0;            // 0 reports, 1 events, 2 documents still as text, 3 done
  int64_t nextClient = 0;   // reports: the clients from this row id on are still to do
  int64_t reportsRemoved = 0, eventsRemoved = 0, documentsDeflated = 0;
  int64_t clientsSkipped = 0;  // rows not yet applied from their newest whole report: left alone
  int64_t transactions = 0;
  bool Done() const { return phase >= 3; }
};

// ---- what each engine's PruneStep asks, the same on both

// What a step does next; moves past the phases with nothing to do.
enum class PruneWork { kDone, kReports, kEvents, kDocuments };
PruneWork NextPruneWork(const RetentionPolicy& p, PruneProgress& progress);
// Rows one step removes or deflates at most.
int64_t PruneBudget(const RetentionPolicy& p);
// Clients a reports step looks at, whatever they hold.
constexpr int64_t kPruneClientsPerStep = 256;
// Events before this time go.
int64_t EventsCutoff(const RetentionPolicy& p, int64_t now);
// Of one client's whole reports, newest first as (id, received): the newest
// (0: none), and the id below which the client's reports go (0: none go).
struct WholeKept {
  int64_t newest = 0, cutoff = 0;
};
WholeKept WholeReportsKept(const std::vector<std::pair<int64_t, int64_t>>& newestFirst, const RetentionPolicy& p,
                           int64_t now);
// After a reports step over `clients` (their row ids in order, as many as
// asked for or fewer at the end) that stopped before clients[stopped].
void AfterReportsStep(const std::vector<int64_t>& clients, size_t stopped, PruneProgress& progress);
// After an events step that removed `n`, or a documents step that deflated
// `n` (-1: it failed).
void AfterEventsStep(int64_t n, int64_t budget, PruneProgress& progress);
bool AfterDocumentsStep(int n, int64_t budget, PruneProgress& progress);

// One whole pass (PruneStep until done); false on a store failure, with
// the store's LastError. `stop`, when set, ends it early between two
// transactions.
bool RunPrunePass(CSrvStore& store, const RetentionPolicy& p, int64_t now, PruneProgress& progress,
                  const std::atomic<bool>* stop = nullptr);

// `vyk-server prune`: one pass now, then what it did (a line, or JSON).
int RunPruneCommand(CSrvStore& store, const RetentionPolicy& p, bool json, FILE* out, FILE* err);

// The server's passes on their own thread and their own connection: one at
// start, then one every pruneInterval seconds.
class CRetentionThread {
 public:
  CRetentionThread(std::string dbPath, RetentionPolicy p) : m_path(std::move(dbPath)), m_policy(p) {}
  ~CRetentionThread() { Stop(); }
  CRetentionThread(const CRetentionThread&) = delete;
  CRetentionThread& operator=(const CRetentionThread&) = delete;
  void Start();
  void Stop();

 private:
  void Run();

  std::string m_path;
  RetentionPolicy m_policy;
  std::thread m_thread;
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::atomic<bool> m_stop{false};
};

}  // namespace vyksrv
