#include "base/heap.h"

#include <gtest/gtest.h>

namespace base::heap {
namespace {

// The heap is walked once per burst, not after every small release: only
// when what was let go since the last walk reaches the threshold.
TEST(HeapTest, ReleaseAfterBurstWaitsForTheThresholdAndStartsOver) {
  constexpr size_t kThreshold = size_t{1} << 40;  // more than anything else here lets go
  (void)ReleaseAfterBurst(0);                     // whatever was noted before starts over
  NoteDropped(kThreshold - 1);
  EXPECT_FALSE(ReleaseAfterBurst(kThreshold));
  NoteDropped(1);
  EXPECT_TRUE(ReleaseAfterBurst(kThreshold));
  EXPECT_FALSE(ReleaseAfterBurst(kThreshold)) << "counted afresh after a release";
}

// A burst's tail, less than the threshold, goes back too once nothing more is
// let go between two calls; a trickle of small writes never walks the heap.
TEST(HeapTest, ReleaseAfterBurstTakesTheTailOnceTheBurstIsOver) {
  constexpr size_t kThreshold = size_t{1} << 40;
  (void)ReleaseAfterBurst(0);
  NoteDropped(kThreshold / 4);
  EXPECT_FALSE(ReleaseAfterBurst(kThreshold)) << "still growing since the last call";
  NoteDropped(kThreshold / 4);
  EXPECT_FALSE(ReleaseAfterBurst(kThreshold)) << "still growing since the last call";
  EXPECT_TRUE(ReleaseAfterBurst(kThreshold)) << "nothing more let go: the burst is over";
  EXPECT_FALSE(ReleaseAfterBurst(kThreshold));

  NoteDropped(kThreshold / 32);
  EXPECT_FALSE(ReleaseAfterBurst(kThreshold));
  EXPECT_FALSE(ReleaseAfterBurst(kThreshold)) << "too little to be worth a walk";
  (void)ReleaseAfterBurst(0);
}

}  // namespace
}  // namespace base::heap
