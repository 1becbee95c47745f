// The time source of the agent's timed loops: the online loop's tick, the
// periodic jobs, the push waits and resends, and the report cycle's pauses all
// read it. In production it is the steady clock. A test switches it to a
// manual clock that stands still until the test moves it, so what a test sees
// never depends on how fast the machine runs the threads.
//
// For a test to know when it may move time, every thread whose waits go
// through this clock declares itself (ClockThread); the test moves the clock
// only while all of them wait here and each has looked at its condition
// since the test last asked (ClockNudge / ClockAllWaitingSince).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vyk {

// Milliseconds on the agent's clock; never goes back.
uint64_t ClockNowMs();
// ClockNowMs() + ms, saturating.
uint64_t ClockDeadline(uint64_t ms);

// Waits until ready() holds (true) or the clock reaches deadlineMs (false,
// unless ready() held at the last look). ready() is looked at least every
// `slice` of real time, and whenever `cv` is notified when the caller passes
// its own condition variable with `lock` held on its mutex (ready() then runs
// under that lock, as with std::condition_variable::wait).
bool ClockWaitUntil(uint64_t deadlineMs, const std::function<bool()>& ready, std::chrono::milliseconds slice,
                    std::unique_lock<std::mutex>* lock = nullptr, std::condition_variable* cv = nullptr);

// Declares the calling thread as one whose waits go through the clock, for
// the object's lifetime. Such a thread counts as busy whenever it is not in
// ClockWaitUntil.
class ClockThread {
 public:
  enum Adopt { kExpected };
  ClockThread();
  // Takes over the count of ClockExpectThread made by the starting thread.
  explicit ClockThread(Adopt);
  ~ClockThread();
  ClockThread(const ClockThread&) = delete;
  ClockThread& operator=(const ClockThread&) = delete;
};

// Counts a thread about to be started as declared already, so that the clock
// cannot move between its start and its ClockThread(kExpected). A failed
// start gives the count back with ClockUnexpectThread.
void ClockExpectThread();
void ClockUnexpectThread();

// ------------------------------------------------------------------ tests
// The clock stands at startMs until ClockAdvanceTo moves it. Switch only while
// no thread waits on the clock.
void ClockUseManual(uint64_t startMs);
void ClockUseSteady();
bool ClockIsManual();
// Moves the manual clock forward to ms (never back).
void ClockAdvanceTo(uint64_t ms);
// Starts a new round of looks and returns its number.
uint64_t ClockNudge();
// True when every declared thread waits on the clock and every waiter has
// looked at its condition (and found it false) in round `epoch` or later.
bool ClockAllWaitingSince(uint64_t epoch);
// The earliest deadline a waiter waits for; UINT64_MAX when nobody waits.
uint64_t ClockNextDeadline();
// Counts every entry into and exit from a wait and every declaration.
uint64_t ClockChanges();
// Moves the manual clock to ms only if ClockChanges() still equals `changes`
// and every declared thread waits; false (nothing moved) otherwise.
bool ClockAdvanceIfUnchanged(uint64_t changes, uint64_t ms);

}  // namespace vyk
