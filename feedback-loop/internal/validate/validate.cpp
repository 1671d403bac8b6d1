/*
 * Checks each machine-written file of a project and turns every problem into a message on a
 * ValidationResult instead of failing the call. The three line logs share CheckLog, which opens
 * the file under its size cap and reads it line by line under a stop token. CheckLog hands each
 * trimmed, non-blank line to a per-log checker, which parses the JSON, decodes the log's record
 * and reports empty or malformed fields; only lines that decode raise LineCount. The analysis
 * directory and the feedback index are read whole under their caps and decoded once. IsValidOp and
 * the vocabulary lookups are exported and also serve the event checker.
 */
#include "internal/validate/validate.h"

#include <array>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/files_guard.h"
#include "base/lines.h"
#include "base/text.h"
#include "base/time.h"
#include "internal/analysis/run.h"
#include "internal/feedback/index.h"
#include "internal/signal/signal.h"
#include "internal/project/limits.h"
#include "internal/story/event.h"

namespace vesk::validate {

namespace {

// Kept in lower case because IsAllowedEventStatus lower-cases its input before the exact lookup,
// so an upper-case entry here could never match.
constexpr std::array<std::string_view, 5> kAllowedStatuses = {"started", "running", "completed",
                                                             "failed", "canceled"};
// Lower case for the same reason; TargetKinds copies these out in this order.
constexpr std::array<std::string_view, 8> kAllowedTargetKinds = {
    "scene", "character", "location", "node", "entity", "story", "project", "analysis"};

// Exact comparison of whole values, so callers normalise case before asking.
template <size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view value) {
  for (std::string_view v : set) {
    if (v == value) return true;
  }
  return false;
}

// ASCII-only tests: each byte of a multi-byte letter such as "é" fails both, so such an op is
// rejected.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// NotExists: the path cannot be found. Other failures to examine it (a
// permission problem, a component that is a file) are left to the open or the
// listing that follows, which reports them with its own message.
bool NotExists(const std::string& path) {
  // Only a not-exist error counts; a Stat that fails any other way returns false, so the caller
  // goes on to open or list and reports that failure in its own words.
  auto info = base::files::Stat(path);
  return !info.ok() && info.error().IsNotExist();
}

// CheckLog: the shared reading of the three line-oriented logs. `check` gets
// the trimmed line and its 1-based number; it adds its own findings and
// returns whether the line decoded as a record (and so counts).
using LineCheck = std::function<bool(std::string_view line, size_t lineNo, ValidationResult&)>;

// A log larger than `maxBytes` is refused unread, as its readers refuse it.
ValidationResult CheckLog(const std::string& path, const LineCheck& check, int64_t maxBytes,
                          std::stop_token stop) {
  ValidationResult result;
  // Checked before opening so a missing log gets its own message rather than an open error.
  if (NotExists(path)) {
    result.AddError("File does not exist: " + path);
    return result;
  }
  // Refuses a path that is not a regular file or is larger than `maxBytes` before any byte is
  // read.
  auto fd = base::files::OpenRegularUpTo(path, maxBytes);
  if (!fd.ok()) {
    // Both refusals are worded as read failures, so a directory named like the log gives "Failed
    // to read file: ..."; any other open error, such as a permission problem, gives "Failed to
    // open file: ...".
    const bool unreadable =
        fd.error().Is(&base::files::kErrNotRegular) || fd.error().Is(&base::files::kErrTooLarge);
    result.AddError((unreadable ? "Failed to read file: " : "Failed to open file: ") +
                    fd.error().Text());
    return result;
  }
  base::LineReader reader(fd->get());
  // Once `stop` is requested, Next returns an error, which ends the loop below like any other read
  // failure.
  reader.SetStop(std::move(stop));
  std::string raw;
  for (;;) {
    // Next yields an error, false at the end of the file, or true with the next line in `raw`.
    auto more = reader.Next(raw);
    if (!more.ok()) {
      result.AddError("Failed to read file: " + more.error().Text());
      // Break instead of return keeps the findings of the lines already read; a line of 65,536
      // bytes or more ends the check here.
      break;
    }
    if (!*more) break;
    std::string_view line = base::text::TrimSpace(raw);
    if (line.empty()) continue;
    // A line that decoded counts even when it has field errors; only the checker's false return
    // leaves it out.
    if (check(line, reader.LineNumber(), result)) ++result.LineCount;
  }
  return result;
}

std::string LinePrefix(size_t lineNo) { return fmt::format("Line {}: ", lineNo); }

void AddInvalidJSON(ValidationResult& result, size_t lineNo, const base::Error& err) {
  result.AddError(LinePrefix(lineNo) + "Invalid JSON: " + err.Text());
}

void AddMissing(ValidationResult& result, std::string_view prefix, std::string_view field) {
  result.AddError(fmt::format("{}Missing required field '{}'", prefix, field));
}

// Two decode stages, both reported as "Invalid JSON" and not counted; after them every field rule
// runs on its own, so one line can collect several messages, and the line still counts.
bool CheckEventLine(std::string_view line, size_t lineNo, ValidationResult& result) {
  auto parsed = base::json::Parse(line);
  if (!parsed.ok()) {
    AddInvalidJSON(result, lineNo, parsed.error());
    return false;
  }
  // A value of the wrong type (an "op" of 5, a "data" that is a string) fails here; a `null` line
  // gets past it with every field empty.
  auto decoded = story::DecodeEvent(std::move(parsed).value());
  if (!decoded.ok()) {
    AddInvalidJSON(result, lineNo, decoded.error());
    return false;
  }
  const story::Event& e = *decoded;
  const std::string prefix = LinePrefix(lineNo);

  // An empty value is reported as missing; any other value must equal the constant exactly, so
  // "zezi.events.v2" is unsupported.
  if (e.SchemaVersion.empty()) {
    AddMissing(result, prefix, "schemaVersion");
  } else if (e.SchemaVersion != kEventsSchemaVersion) {
    result.AddError(fmt::format("{}Unsupported schemaVersion '{}' (expected '{}')", prefix,
                                e.SchemaVersion, kEventsSchemaVersion));
  }
  if (e.EventID.empty()) AddMissing(result, prefix, "eventId");
  // The format is checked only when a value is present, so an empty "ts" yields one message, not
  // two. A space instead of "T" fails; fractional seconds with a "+05:30" offset pass.
  if (e.TS.empty()) {
    AddMissing(result, prefix, "ts");
  } else if (auto ts = base::ParseRFC3339(e.TS); !ts.ok()) {
    result.AddError(prefix + "Invalid 'ts' format (must be RFC3339): " + ts.error().Text());
  }
  if (e.Op.empty()) {
    AddMissing(result, prefix, "op");
  } else if (!IsValidOp(e.Op)) {
    result.AddError(fmt::format("{}Invalid 'op' format '{}' (expected dotted lowercase tokens)",
                                prefix, e.Op));
  }
  // An absent or null target gives one message, and its kind and id are not checked.
  if (!e.Target) {
    AddMissing(result, prefix, "target");
  } else {
    if (e.Target->Kind.empty()) {
      AddMissing(result, prefix, "target.kind");
    } else if (!IsAllowedTargetKind(e.Target->Kind)) {
      result.AddError(fmt::format("{}Unsupported target.kind '{}'", prefix, e.Target->Kind));
    }
    if (e.Target->ID.empty()) AddMissing(result, prefix, "target.id");
  }
  // Status is optional: an empty one passes, and only a non-empty value outside the vocabulary is
  // reported, such as "cancelled".
  if (!e.Status.empty() && !IsAllowedEventStatus(e.Status)) {
    result.AddError(fmt::format("{}Unsupported status '{}'", prefix, e.Status));
  }
  return true;
}

// Same two-stage shape as the event checker, decoding into the signal record.
bool CheckSignalLine(std::string_view line, size_t lineNo, ValidationResult& result) {
  auto parsed = base::json::Parse(line);
  if (!parsed.ok()) {
    AddInvalidJSON(result, lineNo, parsed.error());
    return false;
  }
  // A `null` line decodes to an all-empty record, which the checks then report.
  signal::SignalEventRecord r;
  // An array line, or a timestamp that is not RFC3339, fails decoding here and the line is not
  // counted.
  if (base::Status st = base::json::DecodeJSON(*parsed, r); !st.ok()) {
    AddInvalidJSON(result, lineNo, st.error());
    return false;
  }
  const std::string prefix = LinePrefix(lineNo);
  if (r.SignalEventID.empty()) AddMissing(result, prefix, "signalEventId");
  if (r.SignalID.empty()) AddMissing(result, prefix, "signalId");
  if (r.EventType.empty()) AddMissing(result, prefix, "eventType");
  // An absent, null or "0001-01-01T00:00:00Z" timestamp all decode to the zero time and are
  // reported as missing.
  if (r.Timestamp.IsZero()) AddMissing(result, prefix, "timestamp");
  // Only "detected" records must carry the embedded finding; any other event type passes with an
  // empty or absent "signal".
  if (r.EventType == signal::kEventDetected) {
    auto missingDetected = [&](std::string_view field) {
      result.AddError(fmt::format("{}Missing required field '{}' (required for detected events)",
                                  prefix, field));
    };
    if (r.Signal.SignalID.empty()) missingDetected("signal.signalId");
    if (r.Signal.Severity.empty()) missingDetected("signal.severity");
    if (r.Signal.Domain.empty()) missingDetected("signal.domain");
    if (r.Signal.Message.empty()) missingDetected("signal.message");
  }
  return true;
}

// No record type here: the parsed value itself is checked for two keys.
bool CheckStoryStateLine(std::string_view line, size_t lineNo, ValidationResult& result) {
  auto parsed = base::json::Parse(line);
  if (!parsed.ok()) {
    AddInvalidJSON(result, lineNo, parsed.error());
    return false;
  }
  const nlohmann::json& v = *parsed;
  // A null line is let through as an object without keys; arrays, numbers and strings are reported
  // with a cause naming the value's type and are not counted.
  if (!v.is_null() && !v.is_object()) {
    AddInvalidJSON(result, lineNo,
                   base::Error("json: cannot unmarshal " + base::json::TypeName(v) +
                               " into Go value of type map[string]interface {}"));
    return false;
  }
  // Only the presence of the exact keys counts; their values are not looked at.
  const std::string prefix = LinePrefix(lineNo);
  // Key lookup is exact, so "Timestamp" does not satisfy "timestamp"; on a null value both lookups
  // find nothing and both keys are reported.
  if (!v.contains("timestamp")) AddMissing(result, prefix, "timestamp");
  if (!v.contains("stateHash")) AddMissing(result, prefix, "stateHash");
  return true;
}

// A name-only suffix test: "r.json.bak" fails, while ".hidden.json" and a directory named "x.json"
// pass.
bool MatchesJSONName(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  return name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

}  // namespace

// Nothing sets Valid back to true, so one error leaves the result invalid whatever follows.
void ValidationResult::AddError(std::string message) {
  Valid = false;
  Errors.push_back(std::move(message));
}

// Warnings never touch Valid.
void ValidationResult::AddWarning(std::string message) { Warnings.push_back(std::move(message)); }

bool IsAllowedEventStatus(std::string_view status) {
  // Lower-cased first, then an exact lookup among the lower-case entries.
  return Contains(kAllowedStatuses, base::text::ToLower(status));
}

bool IsAllowedTargetKind(std::string_view kind) {
  return Contains(kAllowedTargetKinds, base::text::ToLower(kind));
}

// Copies the array in its declared order.
std::vector<std::string> TargetKinds() {
  return {kAllowedTargetKinds.begin(), kAllowedTargetKinds.end()};
}

// One forward pass over `op`: `i` never moves back and nothing recurses, so a 60,000-byte value
// costs one scan. Traces: "a.b" reads "a", the dot, then "b", reaching the end with 2 tokens and
// returning true; "bot.2x" fails at "2" because a token must start with a letter; "bot.x." fails
// when the loop finds no letter after the final dot.
bool IsValidOp(std::string_view op) {
  size_t tokens = 0;
  size_t i = 0;
  while (true) {
    // One token: a letter, then letters or digits.
    if (i >= op.size() || !IsLower(op[i])) return false;
    ++i;
    while (i < op.size() && (IsLower(op[i]) || IsDigit(op[i]))) ++i;
    ++tokens;
    // Reaching the end right after a token accepts only from the second token on, so "analyze"
    // fails.
    if (i == op.size()) return tokens >= 2;
    // Anything else after a token, whether an upper-case letter, "_" or a space, rejects the whole
    // op.
    if (op[i] != '.') return false;
    ++i;
  }
}

// Each log check passes its own cap from project limits to the shared reader.
ValidationResult ValidateEvents(const std::string& path, std::stop_token stop) {
  return CheckLog(path, CheckEventLine, project::kMaxEventLogBytes, std::move(stop));
}

ValidationResult ValidateSignals(const std::string& path, std::stop_token stop) {
  return CheckLog(path, CheckSignalLine, project::kMaxSignalLogBytes, std::move(stop));
}

ValidationResult ValidateStoryState(const std::string& path, std::stop_token stop) {
  return CheckLog(path, CheckStoryStateLine, project::kMaxStoryStateLogBytes, std::move(stop));
}

// Reads the directory once and each matching file whole; `stop` is not consulted.
ValidationResult ValidateAnalysis(const std::string& dir, std::stop_token /*stop*/) {
  ValidationResult result;
  // A missing directory is an error and gives no warning.
  if (NotExists(dir)) {
    result.AddError("Directory does not exist: " + dir);
    return result;
  }
  // The directory is listed as it is named: characters of its path that a
  // pattern would treat specially ("[", "*") are plain characters here.
  auto entries = base::files::ReadDir(dir);
  if (!entries.ok()) {
    result.AddError("Failed to list analysis files: " + entries.error().Text());
    return result;
  }
  std::vector<std::string> names;
  // Entries of any kind are kept by name, so a subdirectory named "*.json" is kept and fails when
  // read; nothing below `dir` is visited.
  for (const auto& entry : *entries) {
    if (MatchesJSONName(entry.name)) names.push_back(entry.name);
  }
  // No matching entry: the result stays valid and carries only the warning.
  if (names.empty()) {
    result.AddWarning("No analysis files found");
    return result;
  }
  for (const std::string& name : names) {
    // A failed read is reported with the entry's name and the loop moves on, so one bad entry does
    // not hide the others.
    auto content = base::files::ReadRegularFileUpTo(dir + "/" + name, project::kMaxRunRecordBytes);
    if (!content.ok()) {
      result.AddError(fmt::format("Failed to read {}: {}", name, content.error().Text()));
      continue;
    }
    analysis::RunRecord record;
    auto parsed = base::json::Parse(*content);
    // Parse and decode failures share one message; a timestamp such as "yesterday" fails the
    // decode, while "null" decodes to an empty record and yields all six missing fields.
    base::Status st = parsed.ok() ? base::json::DecodeJSON(*parsed, record)
                                  : base::Status(parsed.error());
    if (!st.ok()) {
      result.AddError(fmt::format("{}: Invalid JSON: {}", name, st.error().Text()));
      continue;
    }
    const std::string prefix = name + ": ";
    if (record.RunID.empty()) AddMissing(result, prefix, "runId");
    if (record.BinaryVersion.empty()) AddMissing(result, prefix, "binaryVersion");
    // A zero timestamp, written or absent, counts as missing.
    if (record.Timestamp.IsZero()) AddMissing(result, prefix, "timestamp");
    if (record.Duration.empty()) AddMissing(result, prefix, "duration");
    if (record.Trigger.empty()) AddMissing(result, prefix, "trigger");
    if (record.Engine.empty()) AddMissing(result, prefix, "engine");
  }
  return result;
}

// One whole-document read and decode; `stop` is not consulted.
ValidationResult ValidateFeedbackIndex(const std::string& path, std::stop_token /*stop*/) {
  ValidationResult result;
  if (NotExists(path)) {
    result.AddError("File does not exist: " + path);
    return result;
  }
  // The read refuses a directory at `path` and a file over the index cap.
  auto content = base::files::ReadRegularFileUpTo(path, project::kMaxFeedbackIndexBytes);
  if (!content.ok()) {
    result.AddError("Failed to read file: " + content.error().Text());
    return result;
  }
  auto parsed = base::json::Parse(*content);
  feedback::FeedbackState state;
  base::Status st =
      parsed.ok() ? base::json::DecodeJSON(*parsed, state) : base::Status(parsed.error());
  if (!st.ok()) {
    result.AddError("Invalid JSON: " + st.error().Text());
    return result;
  }
  // Empty prefix, so these messages begin with "Missing required field".
  if (state.Version.empty()) AddMissing(result, "", "version");
  if (state.GeneratedAt.IsZero()) AddMissing(result, "", "generatedAt");
  // The decoded map cannot tell an absent or null member from an empty one;
  // the document can (a null document has no members at all).
  const nlohmann::json* signals = base::json::Find(*parsed, "signals");
  // Looked up in the parsed document, where a null document has no members. The tests show a key
  // differing only in case ("Signals") also satisfies this lookup.
  if (signals == nullptr || signals->is_null()) AddMissing(result, "", "signals");
  // Only a negative total is reported; the tests show an index without "statistics" passes.
  if (state.Statistics.Total < 0) {
    result.AddError("Invalid 'statistics.total' (must be >= 0)");
  }
  return result;
}

}  // namespace vesk::validate
