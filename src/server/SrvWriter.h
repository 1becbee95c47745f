// SPDX-License-Identifier: Apache-2.0
// The writer: one thread with its own store connection that commits the
// engine's writes in groups (up to `maxBatch` jobs, or what arrived within
// `maxWaitMs` of the first), each job in a savepoint, together with the
// clients' last contacts, which are kept in memory and written with the next
// group. The datagram thread only queues work and later runs the completions
// of what committed: it never waits on the database, and an answer that
// needs a write leaves only after that write committed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SrvStore.h"

namespace vyksrv {

struct WriterOptions {
  size_t maxBatch = 64;     // jobs in one transaction
  int maxWaitMs = 10;       // how long the first job of a group waits for others
  int contactFlushMs = 1000;  // last contacts are written at least this often
  size_t maxQueuedBytes = 256u << 20;  // reports waiting for the writer; beyond, new ones are refused
};

struct WriteJob {
  // On the writer thread, inside the group's transaction; false undoes the
  // job's writes (its savepoint) and the rest of the group goes on.
  std::function<bool(CSrvStore&)> work;
  // On the datagram thread, once the group committed (true) or the job could
  // not be stored (false).
  std::function<void(bool stored)> done;
  size_t bytes = 0;  // counted against maxQueuedBytes
};

class CSrvWriter {
 public:
  CSrvWriter(std::unique_ptr<CSrvStore> store, WriterOptions opts);
  ~CSrvWriter();
  CSrvWriter(const CSrvWriter&) = delete;
  CSrvWriter& operator=(const CSrvWriter&) = delete;

  bool Start(std::string& err);
  // Commits what is queued, then ends the thread; completions wait in RunDone.
  void Stop();
  // Readable when completions wait in RunDone.
  int WakeFd() const { return m_wake; }

  // False (the job is not queued) when queued reports already hold
  // maxQueuedBytes and the job has bytes of its own.
  bool Submit(WriteJob job);
  // The newest contact of a client wins; written with the next group.
  void Touch(int64_t client, const std::string& address, int64_t time);
  // On the datagram thread: runs the completions of finished jobs.
  void RunDone();

  // Tests: called on the writer thread just before a group commits, with
  // its jobs and their bytes (reports and USB events count theirs).
  std::function<void(size_t jobs, size_t bytes)> onBeforeCommit;

 private:
  struct Contact {
    std::string address;
    int64_t time = 0;
  };
  struct Finished {
    std::function<void(bool)> done;
    bool stored = false;
  };
  void Loop();
  // One group in one transaction; false when it could not begin (the jobs
  // are still the caller's to try again).
  bool Commit(std::vector<WriteJob>& group, std::map<int64_t, Contact>& contacts, std::vector<Finished>& out);

  std::unique_ptr<CSrvStore> m_store;
  WriterOptions m_opts;
  std::thread m_thread;
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_stop = false;
  std::deque<WriteJob> m_queue;
  size_t m_queuedBytes = 0;
  std::map<int64_t, Contact> m_contacts;
  std::vector<Finished> m_done;
  int m_wake = -1;
};

}  // namespace vyksrv
