#include "base/clock.h"

#include <chrono>

namespace base {
namespace {

class SystemClock : public Clock {
 public:
  Time Now() override { return Time::NowLocal(); }

  bool SleepUntil(Time deadline, std::stop_token stop) override {
    Duration left = deadline.Sub(Now());
    if (left.Count() <= 0) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(left.Count());
    // Nothing ever notifies this variable: it only gives the wait a way to end
    // early when the stop is requested.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_until(lock, stop, until, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: a timer command may still be sleeping on a detached
  // thread while the process exits, and must not wake on a dead object.
  static SystemClock* clock = new SystemClock;
  return *clock;
}

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::SleepUntil(Time deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (now_ >= deadline) return true;
  ++sleepers_;
  auto mine = waiting_.insert(deadline);
  cv_.notify_all();  // for WaitForSleepers and WaitForNextDeadline
  bool reached = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
  waiting_.erase(mine);
  --sleepers_;
  return reached;
}

void FakeClock::Advance(Duration d) {
  if (d.Count() <= 0) return;
  {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }
  cv_.notify_all();
}

void FakeClock::Set(Time t) {
  {
    std::lock_guard lock(mu_);
    if (t <= now_) return;
    now_ = t;
  }
  cv_.notify_all();
}

size_t FakeClock::Sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(size_t n, std::stop_token stop) {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, stop, [&] { return sleepers_ >= n; });
}

std::optional<Time> FakeClock::WaitForNextDeadline(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [&] { return waiting_.upper_bound(now_) != waiting_.end(); })) {
    return std::nullopt;
  }
  return *waiting_.upper_bound(now_);
}

}  // namespace base
