// The daemon's analysis counters and the summary of one analysis run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace vesk::daemon {

// daemonRunStats: analysis jobs ended since the daemon started; each adds 1
// to Total and to exactly one of the other three. JSON, in this order
// wherever it is written: {"total","succeeded","partial","failed"}.
struct daemonRunStats {
  int64_t Total = 0;
  int64_t Succeeded = 0;
  int64_t Partial = 0;
  int64_t Failed = 0;

  friend bool operator==(const daemonRunStats&, const daemonRunStats&) = default;
};
void WriteJSON(base::json::Writer& w, const daemonRunStats& s);

// daemonAnalyzeSummary: what one analysis run produced. JSON:
// {"signalsEmitted","scopeKind","scopeTargets" (null when absent),"stderr"
// (left out when empty)}. The tool's standard error is kept for the job's own
// report and never shown in the status document.
struct daemonAnalyzeSummary {
  int64_t SignalsEmitted = 0;
  std::string ScopeKind;
  std::optional<std::vector<std::string>> ScopeTargets;
  std::string Stderr;

  friend bool operator==(const daemonAnalyzeSummary&, const daemonAnalyzeSummary&) = default;
};
void WriteJSON(base::json::Writer& w, const daemonAnalyzeSummary& s);

}  // namespace vesk::daemon
