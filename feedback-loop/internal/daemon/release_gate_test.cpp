#include "internal/daemon/release_gate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::daemon {
namespace {

using Action = ReleaseGate::Action;
constexpr size_t kMiB = size_t{1} << 20;

TEST(ReleaseGateTest, GivesPagesBackOnceTheQueuesStopMoving) {
  struct Case {
    std::string name;
    std::vector<size_t> unsent;   // at each tick
    std::vector<Action> actions;  // what each tick does
  };
  const std::vector<Case> cases = {
      {"nothing queued", {0, 0}, {Action::kAfterBurst, Action::kAfterBurst}},
      {"little queued", {kMiB / 2, kMiB / 4}, {Action::kAfterBurst, Action::kAfterBurst}},
      {"queues draining, then empty",
       {8 * kMiB, 4 * kMiB, 0, 0, 0},
       {Action::kNone, Action::kNone, Action::kReleaseAll, Action::kReleaseAll,
        Action::kAfterBurst}},
      // Readers that stopped for good, under their bound, are never cut: the
      // pages of the burst still go back.
      {"queues that stopped moving",
       {8 * kMiB, 5 * kMiB, 5 * kMiB, 5 * kMiB, 5 * kMiB},
       {Action::kNone, Action::kNone, Action::kReleaseAll, Action::kReleaseAll,
        Action::kAfterBurst}},
      {"moving again after a stop",
       {5 * kMiB, 5 * kMiB, 9 * kMiB, 9 * kMiB},
       {Action::kNone, Action::kReleaseAll, Action::kNone, Action::kReleaseAll}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseGate gate;
    ASSERT_EQ(c.unsent.size(), c.actions.size());
    for (size_t i = 0; i < c.unsent.size(); ++i) {
      EXPECT_EQ(gate.Tick(c.unsent[i]), c.actions[i]) << "tick " << i;
    }
  }
}

}  // namespace
}  // namespace vesk::daemon
