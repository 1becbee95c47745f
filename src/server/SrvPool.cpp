// SPDX-License-Identifier: Apache-2.0
#include "SrvPool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "SrvCommon.h"

namespace vyksrv {

CSrvPool::CSrvPool(size_t threads, size_t maxQueuedBytes) : m_maxQueuedBytes(maxQueuedBytes) {
  // A count of 0 becomes one worker, so the key % size in Submit never divides by zero.
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) {
    m_workers.emplace_back(new Worker);
    m_workers.back()->index = i;
  }
}

CSrvPool::~CSrvPool() {
  // The workers are joined before m_wake is closed, because they write to it.
  Stop();
  if (m_wake >= 0) close(m_wake);
}

bool CSrvPool::Start(std::string& err) {
  // This is created before any worker starts, because Loop writes to it. It is nonblocking, so the
  // read in RunDone returns EAGAIN when nothing was signalled.
  m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wake < 0) {
    err = std::string("eventfd: ") + strerror(errno);
    return false;
  }
  for (auto& w : m_workers) {
    Worker* wp = w.get();
    w->thread = std::thread([this, wp] { Loop(*wp); });
  }
  return true;
}

void CSrvPool::Stop() {
  {
    std::lock_guard<std::mutex> lk(m_mu);
    m_stop = true;
  }
  for (auto& w : m_workers) w->cv.notify_all();
  for (auto& w : m_workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  std::lock_guard<std::mutex> lk(m_mu);
  for (auto& w : m_workers) w->queue.clear();
  m_done.clear();
  m_queuedBytes = 0;
}

bool CSrvPool::Submit(uint64_t key, size_t bytes, std::function<void(size_t)> work, std::function<void()> done) {
  // The same key always picks the same worker, and that worker's single thread runs its queue in
  // order. With 4 workers, keys 3 and 7 share worker 3.
  Worker& w = *m_workers[key % m_workers.size()];
  {
    std::lock_guard<std::mutex> lk(m_mu);
    // A job's bytes stay counted until its work returns, not until its done runs. With a bound of
    // 1000 and 900 queued, a 200-byte job is refused.
    if (m_stop || m_queuedBytes + bytes > m_maxQueuedBytes) return false;
    m_queuedBytes += bytes;
    w.queue.push_back(Job{bytes, std::move(work), std::move(done)});
  }
  w.cv.notify_one();
  return true;
}

void CSrvPool::RunDone() {
  uint64_t n = 0;
  // The counter is reset before the swap. A worker that then finds m_done empty writes again, so
  // its job is picked up on the next wake.
  if (m_wake >= 0 && read(m_wake, &n, sizeof(n)) < 0 && errno != EAGAIN) Log(1, "pool: eventfd: %s", strerror(errno));
  std::vector<Job> done;
  {
    std::lock_guard<std::mutex> lk(m_mu);
    done.swap(m_done);
  }
  for (Job& j : done) {
    if (j.done) j.done();
  }
}

void CSrvPool::Loop(Worker& w) {
  std::unique_lock<std::mutex> lk(m_mu);
  for (;;) {
    w.cv.wait(lk, [this, &w] { return m_stop || !w.queue.empty(); });
    if (m_stop) return;
    Job job = std::move(w.queue.front());
    w.queue.pop_front();
    lk.unlock();
    if (job.work) job.work(w.index);
    job.work = nullptr;  // what it held goes here, off the datagram thread
    lk.lock();
    m_queuedBytes -= job.bytes;
    // A stop during the work drops the job here, so its done never runs.
    if (m_stop) return;
    // Each worker adds its jobs in the order it took them: one key's
    // completions keep their order.
    const bool wake = m_done.empty();
    m_done.push_back(std::move(job));
    if (wake) {
      uint64_t one = 1;
      if (write(m_wake, &one, sizeof(one)) < 0) Log(1, "pool: eventfd: %s", strerror(errno));
    }
  }
}

}  // namespace vyksrv
