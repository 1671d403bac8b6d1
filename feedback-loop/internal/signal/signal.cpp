#include "internal/signal/signal.h"

#include <utility>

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
  base::Status s = json::DecodeJSON(*parsed, record);
  if (!s.ok()) return s.error();
  return record;
}

const std::vector<std::string>& SignalStates() {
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

}  // namespace vesk::signal
