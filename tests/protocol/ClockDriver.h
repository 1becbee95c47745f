// Drives the agent's manual clock (VykClock.h) from a thread of the test.
// Time moves only when every declared thread of the agent waits on the clock,
// each has looked at its condition since the driver last asked (with nobody
// entering or leaving a wait since the driver asked), and the test's
// settled() says nothing is in flight (an answer sent but not yet taken); then
// it jumps to the earliest deadline anybody waits for. So an agent on a busy
// machine sees the same sequence of events as on a quiet one, only later.
//
// settled() may never hold when an answer is lost for good (a closed socket,
// a server told to drop it): after `patience` of real time the driver moves
// on anyway and calls giveUp() so the test can start counting afresh. The
// patience is a bound for broken or lossy cases, never the pace of a test.
//
// HoldWhen(pred) stops time while pred() holds, so a test can look at the
// agent at an exact point (say, right after the fourth request). SetPace
// puts a little real time between the agent's seconds, only so that a whole
// agent left running does not spin a core; it decides nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <algorithm>
#include <climits>
#include <functional>
#include <mutex>
#include <thread>

#include "VykClock.h"
#include "VykPktChannel.h"

class ClockDriver {
 public:
  using Clock = std::chrono::steady_clock;

  ClockDriver(std::function<bool()> settled, std::function<void()> giveUp = nullptr,
              std::chrono::milliseconds patience = std::chrono::seconds(5))
      : m_settled(std::move(settled)), m_giveUp(std::move(giveUp)), m_patience(patience) {
    m_thread = std::thread([this] { Run(); });
  }
  ~ClockDriver() { Stop(); }
  ClockDriver(const ClockDriver&) = delete;
  ClockDriver& operator=(const ClockDriver&) = delete;

  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  // Times the driver moved on without settled() (lost answers).
  unsigned GaveUp() const { return m_gaveUp.load(); }
  // Once it returns, time moves only when pred() is false: a move already
  // under way has ended.
  void HoldWhen(std::function<bool()> pred) {
    {
      std::lock_guard<std::mutex> g(m_holdLock);
      m_hold = std::move(pred);
    }
    std::lock_guard<std::mutex> g(m_moveLock);
  }
  // Real milliseconds slept per second the clock moves (at most 100 per move).
  void SetPace(unsigned msPerSecond) { m_pace = msPerSecond; }

 private:
  static void Breathe() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

  bool Settled(Clock::time_point& since) {
    if (!m_settled || m_settled()) {
      since = Clock::now();
      return true;
    }
    if (Clock::now() - since < m_patience) return false;
    ++m_gaveUp;
    if (m_giveUp) m_giveUp();
    since = Clock::now();
    return true;
  }

  bool Held() {
    std::lock_guard<std::mutex> g(m_holdLock);
    return m_hold && m_hold();
  }

  void Run() {
    auto since = Clock::now();  // start of the current unsettled stretch
    while (!m_stop) {
      if (Held()) {
        since = Clock::now();
        Breathe();
        continue;
      }
      if (!Settled(since)) {
        Breathe();
        continue;
      }
      // Every waiter looks at its condition after `changes` was taken, and
      // nobody enters or leaves a wait until time moves: a thread woken by
      // another (an answer handled, a push ended) that looked just before
      // it was woken looks again, and leaves its wait, before time can move.
      const uint64_t changes = vyk::ClockChanges();
      const uint64_t round = vyk::ClockNudge();
      while (!m_stop && !vyk::ClockAllWaitingSince(round)) Breathe();
      if (m_stop) break;
      // Something started or arrived while the threads were looking.
      if (m_settled && !m_settled() && Clock::now() - since < m_patience) continue;
      const uint64_t next = vyk::ClockNextDeadline();
      const uint64_t now = vyk::ClockNowMs();
      bool moved = false;
      if (next != UINT64_MAX && next > now) {
        std::lock_guard<std::mutex> g(m_moveLock);
        moved = !Held() && vyk::ClockAdvanceIfUnchanged(changes, next);
      }
      if (!moved) {
        Breathe();
        continue;
      }
      if (m_pace > 0) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min<uint64_t>(100, (next - now) * m_pace.load() / 1000)));
      }
      since = Clock::now();
    }
  }

  std::function<bool()> m_settled;
  std::function<void()> m_giveUp;
  std::chrono::milliseconds m_patience;
  std::atomic<bool> m_stop{false};
  std::atomic<unsigned> m_gaveUp{0};
  std::atomic<unsigned> m_pace{0};
  std::mutex m_holdLock;
  std::mutex m_moveLock;  // held from the last look at the hold to the move
  std::function<bool()> m_hold;
  std::thread m_thread;
};

// Settled for an agent talking to a server in another process: as many
// datagrams came back, or were dropped by the server on purpose (`dropped`,
// a running count the test reads from the server), as went out since the
// last rebase. An answer lost otherwise leaves a deficit: the driver's
// give-up rebases.
struct AnswerBalance {
  std::function<uint64_t()> dropped;
  std::atomic<uint64_t> sentBase{VykDatagramsSent()};
  std::atomic<uint64_t> rcvdBase{VykDatagramsReceived()};
  std::atomic<uint64_t> droppedBase{0};
  uint64_t Dropped() const { return dropped ? dropped() : 0; }
  bool Settled() const {
    return VykDatagramsReceived() - rcvdBase + (Dropped() - droppedBase) >= VykDatagramsSent() - sentBase;
  }
  void Rebase() {
    sentBase = VykDatagramsSent();
    rcvdBase = VykDatagramsReceived();
    droppedBase = Dropped();
  }
};
