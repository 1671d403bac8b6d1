// The analyze command's own operations, open to tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/story/event.h"
#include "internal/story/graph.h"

namespace vesk::cli {

// RuleFlags: what the pre-scan takes out of the arguments before flag parsing.
struct RuleFlags {
  bool Full = false;                  // --full / -full seen
  std::vector<std::string> Included;  // --rules / --include-rule values, in order
  std::vector<std::string> Excluded;  // --exclude-rules / --exclude-rule values
  std::vector<std::string> Remaining;  // what goes on to flag parsing
};

// collectRuleFlags: takes the full switch and the separate-value forms of the
// four rule flags out of `args`, so the rule flags may be repeated and their
// values accumulate. The equals-sign forms are left to the flag set.
RuleFlags collectRuleFlags(const std::vector<std::string>& args);

// parseScopeFlag: "kind:target" (split at the first colon, the target taken
// whole) or, without a colon, the whole story.
story::Scope parseScopeFlag(std::string_view value);

// filterTraverseResult: for scene, character and location scopes only the
// listed items of that kind (the other lists empty); any other scope leaves the
// result unchanged.
story::TraverseResult filterTraverseResult(const story::TraverseResult& result,
                                           const story::Scope& scope);

// AnalysisEngines / AnalysisTriggers: the values of analyze's --engine and
// --trigger (the daemon's -engine takes the same engines).
const std::vector<std::string>& AnalysisEngines();
const std::vector<std::string>& AnalysisTriggers();

// isSafeRunID: one file-name component of letters, digits, '.', '_' and '-',
// at most 128 characters, not "." or "..". The run record is named after it.
bool isSafeRunID(std::string_view id);

}  // namespace vesk::cli
