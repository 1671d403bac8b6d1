// Checks of the machine-written files of a project: the event log, the signal
// log, the snapshot log, the analysis run records and the feedback index.
//
// Each check reads one file (or directory), never changes it, and never fails
// as a call: a missing or unreadable file, a line that does not decode and a
// missing field all become messages in the returned ValidationResult, and the
// caller chooses the exit status or response. The checks share no mutable
// state and may run on any thread at the same time; they take no lock on the
// file, so a log appended to while it is read is checked as far as it was read.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace vesk::validate {

// ValidationResult: the findings of one check.
// JSON: {"valid","errors" (omitted when empty),"warnings" (omitted when empty),
// "lineCount" (omitted when 0)}.
struct ValidationResult {
  bool Valid = true;                  // false once any error is added
  std::vector<std::string> Errors;    // in the order found
  std::vector<std::string> Warnings;  // only the analysis check adds one
  int64_t LineCount = 0;              // lines that decoded as a record (logs only)

  // AddError: appends `message` and makes the result invalid for good.
  void AddError(std::string message);
  void AddWarning(std::string message);

  static constexpr auto JSONRecord() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using V = ValidationResult;
    return base::json::Record<V>("validate.ValidationResult", Member("valid", &V::Valid),
                                 Member("errors", &V::Errors, kOmitEmpty),
                                 Member("warnings", &V::Warnings, kOmitEmpty),
                                 Member("lineCount", &V::LineCount, kOmitEmpty));
  }
};

// The expected "schemaVersion" of an event record.
inline constexpr std::string_view kEventsSchemaVersion = "zezi.events.v1";

// IsAllowedEventStatus / IsAllowedTargetKind: membership in the fixed
// vocabularies, compared after Unicode lower-casing ("Completed" passes).
bool IsAllowedEventStatus(std::string_view status);
bool IsAllowedTargetKind(std::string_view kind);
// TargetKinds: the target kinds IsAllowedTargetKind accepts, in lower case.
std::vector<std::string> TargetKinds();

// IsValidOp: two or more tokens joined by ".", each a lower-case ASCII letter
// followed by lower-case letters or digits ("bot.analyze.scene"). Linear in
// the length of `op`, whatever it holds.
bool IsValidOp(std::string_view op);

// The three line-oriented logs. Lines are numbered from 1, blank ones included;
// blank lines are skipped; a line that does not decode gets
// "Line N: Invalid JSON: <cause>" and is not counted. A line of 65,536 bytes or
// more ends the check with "Failed to read file: <cause>" after the findings
// of the lines before it. A missing file gives "File does not exist: <path>";
// one that is not a regular file, or is larger than the log's cap
// (project/limits.h), gives "Failed to read file: <cause>" unread ("not a
// regular file: <path>", "too large: <path> (<size> bytes; limit <cap>)").
// Once `stop` is requested the read ends with "Failed to read file: context
// canceled".
//
// ValidateEvents: metadata/events.jsonl records (schema, id, time, op, target,
// status).
ValidationResult ValidateEvents(const std::string& path, std::stop_token stop = {});
// ValidateSignals: metadata/signals.jsonl records (ids, event type, timestamp,
// and the embedded finding of "detected" records).
ValidationResult ValidateSignals(const std::string& path, std::stop_token stop = {});
// ValidateStoryState: metadata/story-state.jsonl lines, each an object with
// the keys "timestamp" and "stateHash" (values not examined; `null` is an
// object without keys).
ValidationResult ValidateStoryState(const std::string& path, std::stop_token stop = {});

// ValidateAnalysis: every "*.json" entry directly in `dir` (names starting
// with "." included, no descent), in byte order of the names, as a run record.
// No such entry: valid with the warning "No analysis files found". Messages
// start with the entry's name. LineCount stays 0.
ValidationResult ValidateAnalysis(const std::string& dir, std::stop_token stop = {});

// ValidateFeedbackIndex: indexes/feedback-state.json as a whole document.
// LineCount stays 0.
ValidationResult ValidateFeedbackIndex(const std::string& path, std::stop_token stop = {});

// The last two read whole files under their caps and do not look at `stop`,
// which they take to share the shape of the log checks.

}  // namespace vesk::validate
