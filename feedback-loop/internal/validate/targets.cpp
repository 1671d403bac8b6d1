/*
 * A fixed table pairs each validation target's name with the Layout member that gives its path and
 * the function that checks it. Targets exposes the table and FindTarget looks a target up by name.
 */
#include "internal/validate/targets.h"

namespace vesk::validate {

namespace {

constexpr Target kTargets[] = {
    {"events", &project::Layout::EventLog, &ValidateEvents},
    {"signals", &project::Layout::SignalLog, &ValidateSignals},
    {"story-state", &project::Layout::StoryStateLog, &ValidateStoryState},
    {"analysis", &project::Layout::AnalysisDir, &ValidateAnalysis},
    {"feedback-index", &project::Layout::FeedbackIndex, &ValidateFeedbackIndex},
};

}  // namespace

std::span<const Target> Targets() { return kTargets; }

// Matches names exactly; returns a pointer into the static table, or nullptr.
const Target* FindTarget(std::string_view name) {
  for (const Target& t : kTargets) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

}  // namespace vesk::validate
