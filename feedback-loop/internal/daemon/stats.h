// The daemon's analysis counters and the summary of one analysis run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"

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
  static constexpr auto JSONRecord() {
    using base::json::Member;
    return base::json::Record<daemonRunStats>(
        "cli.daemonRunStats", Member("total", &daemonRunStats::Total),
        Member("succeeded", &daemonRunStats::Succeeded), Member("partial", &daemonRunStats::Partial),
        Member("failed", &daemonRunStats::Failed));
  }
};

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
  static constexpr auto JSONRecord() {
    using base::json::Member;
    return base::json::Record<daemonAnalyzeSummary>(
        "cli.daemonAnalyzeSummary", Member("signalsEmitted", &daemonAnalyzeSummary::SignalsEmitted),
        Member("scopeKind", &daemonAnalyzeSummary::ScopeKind),
        Member("scopeTargets", &daemonAnalyzeSummary::ScopeTargets),
        Member("stderr", &daemonAnalyzeSummary::Stderr, base::json::kOmitEmpty));
  }
};

}  // namespace vesk::daemon
