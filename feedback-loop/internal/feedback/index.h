// The feedback index (indexes/feedback-state.json): the signal log folded
// into one entry per signal with its current state, plus counts.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/json.h"
#include "base/time.h"
#include "internal/signal/signal.h"

namespace vesk::feedback {

inline constexpr std::string_view kIndexVersion = "1.0";

// SignalEntry: one signal. Details come from its "detected" record and stay
// empty without one.
struct SignalEntry {
  std::string SignalID;
  std::string State;  // event type of the newest record
  signal::Severity Severity;
  signal::Domain Domain;
  signal::Scope Scope;
  std::string Message;
  signal::Provenance Provenance;
  base::Time FirstSeen;  // with the offset of the record it came from
  base::Time LastEvent;
  int64_t EventCount = 0;
};

// Statistics: counts over the entries; entries without a "detected" record
// count under the empty text for severity and domain.
struct Statistics {
  int64_t Total = 0;
  std::map<std::string, int64_t> ByState;
  std::map<std::string, int64_t> BySeverity;
  std::map<std::string, int64_t> ByDomain;
};

// FeedbackState: the index document. Signals are keyed by identifier, written
// in byte order (for identifiers made here, the order of creation).
struct FeedbackState {
  std::string Version;
  base::Time GeneratedAt;
  std::map<std::string, SignalEntry> Signals;
  feedback::Statistics Statistics;
};

// ---- Encoding and decoding --------------------------------------------------

void WriteSignalEntry(base::json::Writer& w, const SignalEntry& entry);
void WriteStatistics(base::json::Writer& w, const Statistics& statistics);
// WriteFeedbackState: compact JSON; empty maps are written as {}.
void WriteFeedbackState(base::json::Writer& w, const FeedbackState& state);
// EncodeFeedbackState: the file's bytes, two-space indented, no final line feed.
std::string EncodeFeedbackState(const FeedbackState& state);

// Decode*: Go's struct rules (see signal::DecodeSignal).
base::Status DecodeSignalEntry(const nlohmann::json& v, SignalEntry& out);
base::Status DecodeStatistics(const nlohmann::json& v, Statistics& out);
base::Status DecodeFeedbackState(const nlohmann::json& v, FeedbackState& out);

// Builder: carries the operations; holds no state.
class Builder {
 public:
  // BuildIndex: folds the signal log at `logPath` (a missing log gives an
  // empty index). The state of a signal is the event type of its newest record
  // by timestamp; among records sharing the newest timestamp the first in the
  // file wins. Nothing is written.
  // Errors: "failed to open signals.jsonl: %v", "failed to read signals.jsonl: %v".
  base::Result<FeedbackState> BuildIndex(const std::string& logPath) const;

  // WriteIndex: replaces the file at `indexPath` atomically (a reader never
  // sees half an index), creating its directory (0755) when missing.
  // Errors: "failed to create indexes directory: %v",
  // "failed to write feedback state: %v".
  base::Status WriteIndex(const std::string& indexPath, const FeedbackState& state) const;

  // LoadIndex: the stored index as it is (not compared with the log), or, when
  // the index file cannot be examined (missing), one built from the log and
  // not written. Errors: "failed to read feedback state: %v",
  // "failed to parse feedback state: %v", or those of BuildIndex.
  base::Result<FeedbackState> LoadIndex(const std::string& indexPath,
                                        const std::string& logPath) const;
};

}  // namespace vesk::feedback
