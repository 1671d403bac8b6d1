// ReleaseGate: when the idle daemon hands the pages a burst took back to the
// system.
#pragma once

#include <cstddef>

namespace vesk::daemon {

// After a burst (many events, large answers, subscribers that stopped
// reading) the allocator keeps the pages it took. Walking the heap to give
// them back costs time, so it is not done while the connections' queues are
// still being written out; it is done once they hold little, or hold the
// same as at the last tick: readers that stopped for good (a subscriber that
// never reads again but is not over its bound is never cut) must not keep
// every page of the burst for as long as they stay connected.
class ReleaseGate {
 public:
  enum class Action {
    kNone,          // queues still moving: nothing now
    kReleaseAll,    // the first quiet ticks after a busy one: give back all free pages
    kAfterBurst,    // give back once enough was let go (base::heap::ReleaseAfterBurst)
  };

  // Queued bytes above this, and changing, mean the queues are still moving.
  static constexpr size_t kQuietUnsentBytes = size_t{1} << 20;
  // What a closed connection frees is not all counted as let go, so the
  // first quiet ticks after a busy one give every free page back whatever
  // was counted (two: a connection's threads may still be letting go at the
  // first).
  static constexpr int kReleasesAfterBusy = 2;

  // Tick: what to do at an idle tick whose connections have `unsent` bytes
  // waiting for their readers.
  Action Tick(size_t unsent) {
    const bool moving = unsent > kQuietUnsentBytes && unsent != lastUnsent_;
    lastUnsent_ = unsent;
    if (moving) {
      releasesDue_ = kReleasesAfterBusy;
      return Action::kNone;
    }
    if (releasesDue_ > 0) {
      --releasesDue_;
      return Action::kReleaseAll;
    }
    return Action::kAfterBurst;
  }

 private:
  size_t lastUnsent_ = 0;
  int releasesDue_ = 0;
};

}  // namespace vesk::daemon
