// The fake clock for tests: time moves only when the test advances it.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/clock.h"

namespace testkit {

using base::FakeClock;

// NextDeadline: FakeClock::WaitForNextDeadline bounded by `limit` of real
// time: the earliest moment a timer on `clock` waits for, or nullopt when no
// timer is armed within that time (a fault to report, not a test to hang).
inline std::optional<base::Time> NextDeadline(FakeClock& clock,
                                              std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  std::stop_source bound;
  std::jthread timer([&bound, limit](std::stop_token done) {
    if (base::RealClock().SleepFor(base::Duration::Milliseconds(limit.count()), done)) {
      bound.request_stop();
    }
  });
  return clock.WaitForNextDeadline(bound.get_token());
}

}  // namespace testkit
