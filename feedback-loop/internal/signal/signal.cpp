/*
 * Encodes and parses signal-log lines, and checks filter values against fixed lists of states,
 * severities and domains. Parsing goes in three steps: JSON text, then a required object, then
 * member decoding into a record. The value lists are built once, on first call, and shared with
 * UnknownFilterValue.
 */
#include "internal/signal/signal.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vesk::signal {

namespace json = base::json;

std::string EncodeSignalEventRecord(const SignalEventRecord& record) { return json::Encode(record); }

base::Result<SignalEventRecord> ParseSignalEventLine(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed.ok()) return parsed.error();
  // A bare null would decode as an all-empty record; it is no record at all.
  if (!parsed->is_object()) {
    return json::TypeMismatch(*parsed, SignalEventRecord::JSONRecord().goType);
  }
  SignalEventRecord record;
  // Member errors surface here, such as a timestamp that is not RFC 3339 text.
  base::Status s = json::DecodeJSON(*parsed, record);
  if (!s.ok()) return s.error();
  return record;
}

const std::vector<std::string>& SignalStates() {
  // This order is the order a refusal message lists the states.
  static const std::vector<std::string> states = {
      std::string(kEventDetected), std::string(kEventAcknowledged), std::string(kEventDeferred),
      std::string(kEventResolved), std::string(kEventIgnored),      std::string(kEventArchived)};
  return states;
}

const std::vector<std::string>& SignalSeverities() {
  static const std::vector<std::string> severities = {"low", "medium", "high"};
  return severities;
}

const std::vector<std::string>& SignalDomains() {
  static const std::vector<std::string> domains = {"structure", "character", "relationships",
                                                   "dialogue",  "scene-purpose", "pacing"};
  return domains;
}

std::optional<std::string> UnknownFilterValue(std::string_view field, std::string_view value) {
  struct Field {
    std::string_view name, plural;
    const std::vector<std::string>& (*values)();
  };
  // Each entry pairs a field name with the plural used in the message and the function giving its
  // valid values.
  static constexpr Field kFields[] = {{"state", "states", &SignalStates},
                                      {"severity", "severities", &SignalSeverities},
                                      {"domain", "domains", &SignalDomains}};
  // An empty value means no filter, so it passes before the field is looked up.
  if (value.empty()) return std::nullopt;
  for (const Field& f : kFields) {
    if (f.name != field) continue;
    const std::vector<std::string>& valid = f.values();
    // Matching is exact, so "High" is refused.
    if (std::find(valid.begin(), valid.end(), value) != valid.end()) return std::nullopt;
    return fmt::format("unknown {} '{}' ({}: {})", f.name, value, f.plural, fmt::join(valid, ", "));
  }
  // A field name outside the three is never reported.
  return std::nullopt;
}

}  // namespace vesk::signal
