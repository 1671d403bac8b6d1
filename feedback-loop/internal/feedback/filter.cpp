/*
 * Decides whether one feedback-index entry passes the state, severity and domain filters and the
 * scope filter, which names a target with or without a scope kind; an anonymous helper looks a
 * target up in the entry's optional target list.
 */
#include "internal/feedback/filter.h"

#include <algorithm>
#include <string_view>

namespace vesk::feedback {

namespace {

bool hasTarget(const signal::Scope& scope, std::string_view target) {
  // An entry with no target list matches no target.
  if (!scope.Targets) return false;
  return std::find(scope.Targets->begin(), scope.Targets->end(), target) != scope.Targets->end();
}

}  // namespace

bool SignalFilter::Accepts(const SignalEntry& entry) const {
  if (!State.empty() && entry.State != State) return false;
  if (!Severity.empty() && entry.Severity != Severity) return false;
  if (!Domain.empty() && entry.Domain != Domain) return false;
  if (Scope.empty()) return true;
  // Only the first ':' splits, so "scene:a:b" asks for kind "scene" and target "a:b".
  size_t colon = Scope.find(':');
  if (colon == std::string::npos) return hasTarget(entry.Scope, Scope);
  return entry.Scope.Kind == std::string_view(Scope).substr(0, colon) &&
         hasTarget(entry.Scope, std::string_view(Scope).substr(colon + 1));
}

}  // namespace vesk::feedback
