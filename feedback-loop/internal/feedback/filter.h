// Filtering the entries of the feedback index by state, severity, domain and
// scope, as the signal listings of the command line and the daemon do.
#pragma once

#include <string>

#include "internal/feedback/index.h"

namespace vesk::feedback {

// SignalFilter: four filters over index entries. An empty filter accepts
// every entry; comparisons are exact and case-sensitive.
struct SignalFilter {
  std::string State;
  std::string Severity;
  std::string Domain;
  // "kind:target" (split at the first ':') accepts an entry of that scope kind
  // whose targets hold the target; a value without ':' accepts an entry of any
  // kind whose targets hold the value. An entry without targets is never
  // accepted by a non-empty scope filter.
  std::string Scope;

  bool Accepts(const SignalEntry& entry) const;
};

}  // namespace vesk::feedback
