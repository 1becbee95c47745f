// SPDX-License-Identifier: Apache-2.0
#include "SrvWriter.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "SrvCommon.h"

namespace vyksrv {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

CSrvWriter::CSrvWriter(std::unique_ptr<CSrvStore> store, WriterOptions opts)
    : m_store(std::move(store)), m_opts(opts) {
  if (m_opts.maxBatch == 0) m_opts.maxBatch = 1;
}

CSrvWriter::~CSrvWriter() {
  Stop();
  if (m_wake >= 0) close(m_wake);
}

bool CSrvWriter::Start(std::string& err) {
  m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wake < 0) {
    err = std::string("eventfd: ") + strerror(errno);
    return false;
  }
  m_thread = std::thread([this] { Loop(); });
  return true;
}

void CSrvWriter::Stop() {
  {
    std::lock_guard<std::mutex> lk(m_mu);
    m_stop = true;
  }
  m_cv.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

bool CSrvWriter::Submit(WriteJob job) {
  {
    std::lock_guard<std::mutex> lk(m_mu);
    if (m_stop || (job.bytes > 0 && m_queuedBytes + job.bytes > m_opts.maxQueuedBytes)) return false;
    m_queuedBytes += job.bytes;
    m_queue.push_back(std::move(job));
  }
  m_cv.notify_one();
  return true;
}

void CSrvWriter::Touch(int64_t client, const std::string& address, int64_t time) {
  std::lock_guard<std::mutex> lk(m_mu);
  Contact& c = m_contacts[client];
  c.address = address;
  c.time = time;
}

void CSrvWriter::RunDone() {
  uint64_t n = 0;
  if (m_wake >= 0 && read(m_wake, &n, sizeof(n)) < 0 && errno != EAGAIN) Log(1, "writer: eventfd: %s", strerror(errno));
  std::vector<Finished> done;
  {
    std::lock_guard<std::mutex> lk(m_mu);
    done.swap(m_done);
  }
  for (Finished& f : done) {
    if (f.done) f.done(f.stored);
  }
}

bool CSrvWriter::Commit(std::vector<WriteJob>& group, std::map<int64_t, Contact>& contacts,
                        std::vector<Finished>& out) {
  if (!m_store->BeginGroup()) return false;
  // Contacts first: a job of this group that marks a client offline was
  // queued after the contact that is written here.
  bool alive = true;
  if (!contacts.empty() && m_store->BeginItem()) {
    bool ok = true;
    for (const auto& kv : contacts) ok = m_store->Touch(kv.first, kv.second.address, kv.second.time) && ok;
    alive = m_store->EndItem(ok);
  }
  std::vector<bool> kept(group.size(), false);
  for (size_t i = 0; alive && i < group.size(); ++i) {
    if (!m_store->BeginItem()) {
      alive = false;
      break;
    }
    kept[i] = group[i].work(*m_store);
    alive = m_store->EndItem(kept[i]);
  }
  if (alive && onBeforeCommit) {
    size_t bytes = 0;
    for (const WriteJob& j : group) bytes += j.bytes;
    onBeforeCommit(group.size(), bytes);
  }
  bool committed = alive && m_store->CommitGroup();
  if (!committed) {
    if (alive) Log(1, "writer: a group of %zu job(s) was not committed: %s", group.size(), m_store->LastError().c_str());
    if (!alive) {
      Log(1, "writer: a group of %zu job(s) was lost: %s", group.size(), m_store->LastError().c_str());
      m_store->AbortGroup();
    }
  }
  for (size_t i = 0; i < group.size(); ++i) out.push_back(Finished{std::move(group[i].done), committed && kept[i]});
  return true;
}

void CSrvWriter::Loop() {
  std::unique_lock<std::mutex> lk(m_mu);
  Clock::time_point lastContacts = Clock::now();
  for (;;) {
    const std::chrono::milliseconds period(m_opts.contactFlushMs);
    const Clock::time_point flushAt = lastContacts + period;
    // Touch does not wake the writer: with no contact held it looks again a
    // period later, so a contact waits at most two periods.
    if (m_contacts.empty()) {
      m_cv.wait_for(lk, period, [this] { return m_stop || !m_queue.empty(); });
    } else {
      m_cv.wait_until(lk, flushAt, [this] { return m_stop || !m_queue.empty(); });
    }
    const bool contactsDue = !m_contacts.empty() && (m_stop || Clock::now() >= flushAt);
    if (m_queue.empty() && !contactsDue) {
      if (m_stop && m_contacts.empty()) return;
      if (!m_stop) continue;
    }
    // A group: what arrives within maxWaitMs, up to maxBatch jobs.
    if (!m_queue.empty() && !m_stop && m_queue.size() < m_opts.maxBatch) {
      m_cv.wait_for(lk, std::chrono::milliseconds(m_opts.maxWaitMs),
                    [this] { return m_stop || m_queue.size() >= m_opts.maxBatch; });
    }
    std::vector<WriteJob> group;
    size_t bytes = 0;
    while (!m_queue.empty() && group.size() < m_opts.maxBatch) {
      bytes += m_queue.front().bytes;
      group.push_back(std::move(m_queue.front()));
      m_queue.pop_front();
    }
    std::map<int64_t, Contact> contacts;
    contacts.swap(m_contacts);
    lastContacts = Clock::now();
    lk.unlock();

    std::vector<Finished> finished;
    const bool begun = Commit(group, contacts, finished);

    lk.lock();
    if (!begun) {
      // The database is locked by someone else (or failing): nothing of the
      // group was written. The jobs go back to the front in order, the
      // contacts unless a newer one came meanwhile, and the writer tries
      // again shortly; a stopping writer gives up (nothing acknowledged).
      Log(1, "writer: no transaction (%s); %zu job(s) wait", m_store->LastError().c_str(),
          group.size() + m_queue.size());
      if (m_stop) {
        for (WriteJob& j : group) finished.push_back(Finished{std::move(j.done), false});
        for (WriteJob& j : m_queue) finished.push_back(Finished{std::move(j.done), false});
        m_queue.clear();
        m_contacts.clear();
        m_queuedBytes = 0;
      } else {
        for (auto j = group.rbegin(); j != group.rend(); ++j) m_queue.push_front(std::move(*j));
        for (auto& kv : contacts) m_contacts.emplace(kv.first, kv.second);  // a newer one stays
        m_cv.wait_for(lk, std::chrono::milliseconds(100), [this] { return m_stop; });
      }
    } else {
      m_queuedBytes -= bytes;
    }
    if (!finished.empty()) {
      for (Finished& f : finished) m_done.push_back(std::move(f));
      uint64_t one = 1;
      if (write(m_wake, &one, sizeof(one)) < 0) Log(1, "writer: eventfd: %s", strerror(errno));
    }
  }
}

}  // namespace vyksrv
