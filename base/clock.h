// Clocks: the time now and waiting for a moment, real or driven by a test.
//
// Code that waits (timers, polls, debounces, time-outs) takes a Clock so its
// tests can move time by hand with FakeClock instead of sleeping.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

#include "base/time.h"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;

  // Now: the current instant (the real clock shows it in the local zone).
  virtual Time Now() = 0;

  // SleepUntil: blocks until Now() reaches `deadline` (true) or `stop` is
  // requested (false, at once). A deadline already past returns true without
  // waiting. Safe to call from any number of threads.
  virtual bool SleepUntil(Time deadline, std::stop_token stop = {}) = 0;

  // SleepFor: SleepUntil(Now() + d).
  bool SleepFor(Duration d, std::stop_token stop = {}) { return SleepUntil(Now().Add(d), stop); }
};

// RealClock: the system's clock. Waits measure the time left on the monotonic
// clock, so setting the wall clock does not stretch or cut a wait short.
Clock& RealClock();

// FakeClock: time moves only when a test moves it. Sleepers wake as soon as
// Advance or Set takes the clock to or past their deadline.
class FakeClock : public Clock {
 public:
  // Starts at `start` (a fixed instant by default, so tests are repeatable).
  explicit FakeClock(Time start = Time::FromUnix(1767225600, 0));  // 2026-01-01T00:00:00Z

  Time Now() override;
  bool SleepUntil(Time deadline, std::stop_token stop = {}) override;

  // Advance: moves the clock on by d (never back) and wakes due sleepers.
  void Advance(Duration d);
  // Set: moves the clock to t if t is later than now.
  void Set(Time t);

  // Sleepers: how many threads are waiting in SleepUntil right now.
  size_t Sleepers();
  // WaitForSleepers: blocks until at least n threads wait in SleepUntil, so a
  // test knows a timer is armed before it moves the clock. True once they
  // are; false if `stop` is requested first.
  bool WaitForSleepers(size_t n, std::stop_token stop = {});
  // WaitForNextDeadline: blocks until a sleeper waits for a moment still to
  // come and returns the earliest such moment, for a test that drives time
  // from one timer to the next; nullopt if `stop` is requested first.
  std::optional<Time> WaitForNextDeadline(std::stop_token stop = {});

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Time now_;                     // guarded by mu_
  size_t sleepers_ = 0;          // guarded by mu_
  std::multiset<Time> waiting_;  // guarded by mu_; the sleepers' deadlines
};

}  // namespace base
