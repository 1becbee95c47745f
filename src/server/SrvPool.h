// SPDX-License-Identifier: Apache-2.0
// A small pool of worker threads for the CPU work of a request that needs no
// database and no engine state (a report's body deciphered, inflated,
// converted, checked and read into rows). Jobs with the same key go to the
// same worker, in order, so one client's reports come out in the order they
// arrived; their completions run on the datagram thread (WakeFd, RunDone) in
// the order each worker finished them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vyksrv {

class CSrvPool {
 public:
  // `threads` >= 1; `maxQueuedBytes`: jobs waiting or running, in bytes.
  CSrvPool(size_t threads, size_t maxQueuedBytes);
  ~CSrvPool();
  CSrvPool(const CSrvPool&) = delete;
  CSrvPool& operator=(const CSrvPool&) = delete;

  bool Start(std::string& err);
  // Ends the workers once their current job is done; jobs still queued are
  // dropped without their completion (nothing was answered for them).
  void Stop();
  int WakeFd() const { return m_wake; }

  size_t Threads() const { return m_workers.size(); }
  // `work` on a worker (given its index, below Threads()), then `done` on the
  // datagram thread. False (not queued) when the queued bytes would pass the
  // bound, or stopping.
  bool Submit(uint64_t key, size_t bytes, std::function<void(size_t worker)> work, std::function<void()> done);
  // On the datagram thread: the completions of finished jobs.
  void RunDone();

 private:
  struct Job {
    size_t bytes = 0;
    std::function<void(size_t)> work;
    std::function<void()> done;
  };
  struct Worker {
    size_t index = 0;
    std::deque<Job> queue;
    std::condition_variable cv;
    std::thread thread;
  };
  void Loop(Worker& w);

  size_t m_maxQueuedBytes;
  std::vector<std::unique_ptr<Worker>> m_workers;
  std::mutex m_mu;
  bool m_stop = false;
  size_t m_queuedBytes = 0;
  std::vector<Job> m_done;
  int m_wake = -1;
};

}  // namespace vyksrv
