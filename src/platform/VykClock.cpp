/*
 * Supplies the agent's millisecond clock, which is either the steady clock or a manual value that
 * only ClockAdvanceTo moves. ClockWaitUntil polls a ready() predicate in short pauses against that
 * clock. Under the manual clock, each wait registers a Waiter in s_waiters under s_lock and
 * records the round (s_epoch) of its latest look. The declared-thread counts and s_changes let a
 * test check that every declared thread is waiting and nothing has changed before it moves time.
 */
#include "VykClock.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <list>
#include <thread>

namespace vyk {

namespace {

// The manual-clock flag and its current time are atomics read without s_lock, so ClockNowMs never
// takes the mutex.
std::atomic<bool> s_manual{false};
std::atomic<uint64_t> s_manualNow{0};

// Waiters of the manual clock, with the round of looks each has done.
struct Waiter {
  uint64_t deadline = 0;
  uint64_t looked = 0;
};
std::mutex s_lock;
std::list<Waiter> s_waiters;
int s_declared = 0;         // declared threads alive
int s_declaredWaiting = 0;  // of them, in ClockWaitUntil
std::atomic<uint64_t> s_epoch{1};
// Entries into and exits from waits, and declarations: a test moves time only
// when none happened since every thread was seen waiting.
uint64_t s_changes = 0;

// Nesting depth of ClockThread objects on this thread; only the step from 0 to 1, and back,
// changes s_declared.
thread_local int t_declared = 0;

// How often a waiter of the manual clock looks again: a test's move of the
// clock wakes nobody, the waiter notices it at its next look.
const auto kManualLook = std::chrono::milliseconds(1);

uint64_t SteadyMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void Pause(std::chrono::milliseconds d, std::unique_lock<std::mutex>* lock, std::condition_variable* cv) {
  if (cv != nullptr && lock != nullptr) {
    cv->wait_for(*lock, d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

bool Ready(const std::function<bool()>& ready) { return ready && ready(); }

// Each pause is the smaller of slice and the time left, e.g. slice 50 ms with 20 ms left pauses 20
// ms; left is capped at INT32_MAX before the cast.
bool WaitSteady(uint64_t deadline, const std::function<bool()>& ready, std::chrono::milliseconds slice,
                std::unique_lock<std::mutex>* lock, std::condition_variable* cv) {
  for (;;) {
    if (Ready(ready)) return true;
    const uint64_t now = SteadyMs();
    if (now >= deadline) return false;
    const uint64_t left = deadline - now;
    Pause(std::min<std::chrono::milliseconds>(slice, std::chrono::milliseconds(static_cast<int64_t>(
                                                         std::min<uint64_t>(left, INT32_MAX)))),
          lock, cv);
  }
}

// Keeps one Waiter in s_waiters for the lifetime of a manual wait; entry and exit both bump
// s_changes so that ClockAdvanceIfUnchanged refuses to move across them.
class ManualWait {
 public:
  explicit ManualWait(uint64_t deadline) {
    std::lock_guard<std::mutex> g(s_lock);
    m_it = s_waiters.insert(s_waiters.end(), Waiter{deadline, 0});
    if (t_declared > 0) ++s_declaredWaiting;
    ++s_changes;
  }
  ~ManualWait() {
    std::lock_guard<std::mutex> g(s_lock);
    s_waiters.erase(m_it);
    if (t_declared > 0) --s_declaredWaiting;
    ++s_changes;
  }
  void Looked(uint64_t epoch) {
    std::lock_guard<std::mutex> g(s_lock);
    m_it->looked = epoch;
  }

 private:
  std::list<Waiter>::iterator m_it;
};

}  // namespace

uint64_t ClockNowMs() { return s_manual.load() ? s_manualNow.load() : SteadyMs(); }

uint64_t ClockDeadline(uint64_t ms) {
  const uint64_t now = ClockNowMs();
  // Saturates instead of wrapping: now 100 with ms UINT64_MAX-50 gives UINT64_MAX.
  return ms > UINT64_MAX - now ? UINT64_MAX : now + ms;
}

bool ClockWaitUntil(uint64_t deadlineMs, const std::function<bool()>& ready, std::chrono::milliseconds slice,
                    std::unique_lock<std::mutex>* lock, std::condition_variable* cv) {
  // A zero or negative slice becomes 1 ms, so the loop always pauses between looks.
  if (slice.count() < 1) slice = std::chrono::milliseconds(1);
  if (!s_manual.load()) return WaitSteady(deadlineMs, ready, slice, lock, cv);
  ManualWait wait(deadlineMs);
  for (;;) {
    // The round is read before ready() runs, so a ClockNudge made during or after this look gives
    // a higher number, and ClockAllWaitingSince for that round stays false until the next look.
    const uint64_t epoch = s_epoch.load();
    if (Ready(ready)) return true;
    if (s_manualNow.load() >= deadlineMs) return false;
    wait.Looked(epoch);
    Pause(std::min(slice, std::chrono::milliseconds(kManualLook)), lock, cv);
  }
}

ClockThread::ClockThread() {
  std::lock_guard<std::mutex> g(s_lock);
  if (t_declared++ == 0) ++s_declared;
  ++s_changes;
}

ClockThread::ClockThread(Adopt) {
  std::lock_guard<std::mutex> g(s_lock);
  // If this thread is already declared, the count from ClockExpectThread would be counted twice,
  // so it is dropped; otherwise that count stands for this thread.
  if (t_declared++ > 0) --s_declared;  // already counted by this thread's own declaration
  ++s_changes;
}

void ClockExpectThread() {
  std::lock_guard<std::mutex> g(s_lock);
  ++s_declared;
  ++s_changes;
}

void ClockUnexpectThread() {
  std::lock_guard<std::mutex> g(s_lock);
  --s_declared;
  ++s_changes;
}

ClockThread::~ClockThread() {
  std::lock_guard<std::mutex> g(s_lock);
  if (--t_declared == 0) --s_declared;
  ++s_changes;
}

void ClockUseManual(uint64_t startMs) {
  s_manualNow = startMs;
  s_manual = true;
}

void ClockUseSteady() { s_manual = false; }

bool ClockIsManual() { return s_manual.load(); }

void ClockAdvanceTo(uint64_t ms) {
  uint64_t now = s_manualNow.load();
  // Only ever raises the value; a failed exchange reloads now, and the loop ends once another
  // thread has stored ms or later.
  while (ms > now && !s_manualNow.compare_exchange_weak(now, ms)) {
  }
}

uint64_t ClockNudge() { return ++s_epoch; }

bool ClockAllWaitingSince(uint64_t epoch) {
  std::lock_guard<std::mutex> g(s_lock);
  if (s_declaredWaiting < s_declared) return false;
  return std::all_of(s_waiters.begin(), s_waiters.end(), [epoch](const Waiter& w) { return w.looked >= epoch; });
}

uint64_t ClockChanges() {
  std::lock_guard<std::mutex> g(s_lock);
  return s_changes;
}

bool ClockAdvanceIfUnchanged(uint64_t changes, uint64_t ms) {
  std::lock_guard<std::mutex> g(s_lock);
  // The check and the move happen under s_lock, which every wait entry and exit also takes, so
  // none can happen between them.
  if (s_changes != changes || s_declaredWaiting < s_declared) return false;
  ClockAdvanceTo(ms);
  return true;
}

uint64_t ClockNextDeadline() {
  std::lock_guard<std::mutex> g(s_lock);
  uint64_t next = UINT64_MAX;
  // With no waiters the result stays UINT64_MAX.
  for (const Waiter& w : s_waiters) next = std::min(next, w.deadline);
  return next;
}

}  // namespace vyk
