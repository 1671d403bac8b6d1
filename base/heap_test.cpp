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

}  // namespace
}  // namespace base::heap
