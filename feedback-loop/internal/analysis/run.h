// Analysis run records: one JSON file per analyze run in
// <metadata directory>/analysis/<runId>.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/json.h"
#include "base/record.h"
#include "base/time.h"

namespace vesk::analysis {

// ScopeInfo: what the run covered. Every member is always written; Targets
// absent is null, present and empty is [].
struct ScopeInfo {
  std::string Kind;
  std::optional<std::vector<std::string>> Targets;
  bool ComputedFromEvents = false;
  bool ComputedFromHash = false;
  bool FullAnalysisForced = false;

  static constexpr auto JSONRecord() {
    using base::json::Member;
    using S = ScopeInfo;
    return base::json::Record<S>("analysis.ScopeInfo", Member("kind", &S::Kind),
                                 Member("targets", &S::Targets),
                                 Member("computedFromEvents", &S::ComputedFromEvents),
                                 Member("computedFromHash", &S::ComputedFromHash),
                                 Member("fullAnalysisForced", &S::FullAnalysisForced));
  }
};

// RulesInfo: the selection and the rules it enabled. Included and Excluded
// are left out when empty; Executed is null when no rule was enabled.
struct RulesInfo {
  std::string Ruleset;                // omitted when empty
  std::vector<std::string> Included;  // omitted when empty
  std::vector<std::string> Excluded;  // omitted when empty
  std::optional<std::vector<std::string>> Executed;

  static constexpr auto JSONRecord() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = RulesInfo;
    return base::json::Record<R>("analysis.RulesInfo", Member("ruleset", &R::Ruleset, kOmitEmpty),
                                 Member("included", &R::Included, kOmitEmpty),
                                 Member("excluded", &R::Excluded, kOmitEmpty),
                                 Member("executed", &R::Executed));
  }
};

// BudgetInfo: limits of an AI engine run (never set by the deterministic run).
struct BudgetInfo {
  std::string Preset;      // omitted when empty
  int64_t MaxCalls = 0;    // omitted when 0
  int64_t MaxTokens = 0;   // omitted when 0
  std::string MaxLatency;  // omitted when empty

  static constexpr auto JSONRecord() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using B = BudgetInfo;
    return base::json::Record<B>("analysis.BudgetInfo", Member("preset", &B::Preset, kOmitEmpty),
                                 Member("maxCalls", &B::MaxCalls, kOmitEmpty),
                                 Member("maxTokens", &B::MaxTokens, kOmitEmpty),
                                 Member("maxLatency", &B::MaxLatency, kOmitEmpty));
  }
};

// ResultInfo: the outcome.
struct ResultInfo {
  int64_t SignalsEmitted = 0;
  std::optional<std::vector<std::string>> ScopesEvaluated;
  std::string StateHash;     // omitted when empty
  bool HashMatches = false;  // omitted when false

  static constexpr auto JSONRecord() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = ResultInfo;
    return base::json::Record<R>("analysis.ResultInfo",
                                 Member("signalsEmitted", &R::SignalsEmitted),
                                 Member("scopesEvaluated", &R::ScopesEvaluated),
                                 Member("stateHash", &R::StateHash, kOmitEmpty),
                                 Member("hashMatches", &R::HashMatches, kOmitEmpty));
  }
};

// ProvenanceEntry: one AI finding's origin; every member always written.
struct ProvenanceEntry {
  std::string SignalID;
  std::string LLM;
  std::string Prompt;
  std::string Version;
  base::Time Timestamp;

  static constexpr auto JSONRecord() {
    using base::json::Member;
    using P = ProvenanceEntry;
    return base::json::Record<P>("analysis.ProvenanceEntry", Member("signalId", &P::SignalID),
                                 Member("llm", &P::LLM), Member("prompt", &P::Prompt),
                                 Member("version", &P::Version),
                                 Member("timestamp", &P::Timestamp));
  }
};

// AIUsageInfo: usage of an AI engine run (never set by the deterministic run).
struct AIUsageInfo {
  int64_t CallsMade = 0;
  int64_t TokensUsed = 0;
  std::string Latency;
  std::string CostEstimate;  // omitted when empty
  std::optional<std::vector<ProvenanceEntry>> Provenance;

  static constexpr auto JSONRecord() {
    using base::json::Member;
    using U = AIUsageInfo;
    return base::json::Record<U>("analysis.AIUsageInfo", Member("callsMade", &U::CallsMade),
                                 Member("tokensUsed", &U::TokensUsed),
                                 Member("latency", &U::Latency),
                                 Member("costEstimate", &U::CostEstimate, base::json::kOmitEmpty),
                                 Member("provenance", &U::Provenance));
  }
};

// RunRecord: one run. Timestamp keeps the offset the caller gives it (the
// analyze command gives its start in local time); Duration is the text of
// base::Duration::String ("1h2m3.5s", "950µs", "0s").
struct RunRecord {
  std::string RunID;
  std::string BinaryVersion;
  base::Time Timestamp;
  std::string Duration;
  std::string Trigger;
  std::string Engine;
  ScopeInfo Scope;
  RulesInfo Rules;
  std::optional<BudgetInfo> Budget;  // omitted when absent
  ResultInfo Result;
  std::vector<std::string> Warnings;   // omitted when empty
  std::optional<AIUsageInfo> AIUsage;  // omitted when absent

  static constexpr auto JSONRecord() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = RunRecord;
    return base::json::Record<R>(
        "analysis.RunRecord", Member("runId", &R::RunID),
        Member("binaryVersion", &R::BinaryVersion), Member("timestamp", &R::Timestamp),
        Member("duration", &R::Duration), Member("trigger", &R::Trigger),
        Member("engine", &R::Engine), Member("scope", &R::Scope), Member("rules", &R::Rules),
        Member("budget", &R::Budget, kOmitEmpty), Member("result", &R::Result),
        Member("warnings", &R::Warnings, kOmitEmpty), Member("aiUsage", &R::AIUsage, kOmitEmpty));
  }
};

// The records above are written with base::json::WriteJSON and read with
// base::json::DecodeJSON (Go's rules, see base/record.h: unknown members
// ignored, wrong types and a "timestamp" that is not RFC 3339 fail, null leaves
// a field as it was).

// EncodeRunRecord: the file's bytes, two-space indented, no final line feed.
std::string EncodeRunRecord(const RunRecord& record);

// RunWriter: carries the operations; holds no state.
class RunWriter {
 public:
  // GenerateRunID: a new identifier from the process-wide ULID source.
  std::string GenerateRunID() const;

  // WriteRunRecord: writes <metadataDir>/analysis/<RunID>.json atomically,
  // replacing a record with the same identifier and creating the directory
  // (0755) when missing. Temporary files of records whose writer was killed
  // are removed first. A run identifier that is not one safe file-name
  // component (empty, ".", "..", holding '/' or NUL) is refused, so a record
  // never lands outside the analysis directory; so is an analysis directory
  // that is a symbolic link or not a directory, before anything is written.
  // Errors: "failed to create analysis directory: %v" (its cause "is a
  // symbolic link: <dir>" or "not a directory: <dir>" for those two),
  // "failed to write analysis run record: %v".
  base::Status WriteRunRecord(const std::string& metadataDir, const RunRecord& record) const;
};

}  // namespace vesk::analysis
