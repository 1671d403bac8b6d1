#include "internal/feedback/index.h"

#include <utility>

#include "base/files.h"
#include "base/paths.h"
#include "internal/signal/log.h"

namespace vesk::feedback {

namespace json = base::json;

namespace {

void writeCounts(json::Writer& w, const std::map<std::string, int64_t>& counts) {
  w.BeginObject();
  for (const auto& [key, n] : counts) w.Key(key).Int(n);
  w.EndObject();
}

// A JSON object into a map with Go's rules: keys exact, each value decoded
// into a fresh element, null leaving the map as it was.
template <class T, class Decode>
base::Status decodeMap(const nlohmann::json& v, std::map<std::string, T>& out, Decode decode,
                       std::string_view goType) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return json::TypeMismatch(v, goType);
  for (const auto& [key, value] : v.items()) {
    T element{};
    BASE_RETURN_IF_ERROR(decode(value, element));
    out[key] = std::move(element);
  }
  return base::Status::Ok();
}

base::Status getInt64(const nlohmann::json& v, int64_t& out) { return json::GetInt(v, out); }

base::Status decodeCounts(const nlohmann::json& v, std::map<std::string, int64_t>& out) {
  return decodeMap(v, out, getInt64, "map[string]int");
}

base::Status decodeEntries(const nlohmann::json& v, std::map<std::string, SignalEntry>& out) {
  return decodeMap(v, out, DecodeSignalEntry, "map[string]feedback.SignalEntry");
}

}  // namespace

void WriteSignalEntry(json::Writer& w, const SignalEntry& entry) {
  w.BeginObject();
  w.Key("signalId").String(entry.SignalID);
  w.Key("state").String(entry.State);
  w.Key("severity").String(entry.Severity);
  w.Key("domain").String(entry.Domain);
  w.Key("scope");
  signal::WriteScope(w, entry.Scope);
  w.Key("message").String(entry.Message);
  w.Key("provenance");
  signal::WriteProvenance(w, entry.Provenance);
  w.Key("firstSeen").String(entry.FirstSeen.FormatRFC3339Nano());
  w.Key("lastEvent").String(entry.LastEvent.FormatRFC3339Nano());
  w.Key("eventCount").Int(entry.EventCount);
  w.EndObject();
}

void WriteStatistics(json::Writer& w, const Statistics& statistics) {
  w.BeginObject();
  w.Key("total").Int(statistics.Total);
  w.Key("byState");
  writeCounts(w, statistics.ByState);
  w.Key("bySeverity");
  writeCounts(w, statistics.BySeverity);
  w.Key("byDomain");
  writeCounts(w, statistics.ByDomain);
  w.EndObject();
}

void WriteFeedbackState(json::Writer& w, const FeedbackState& state) {
  w.BeginObject();
  w.Key("version").String(state.Version);
  w.Key("generatedAt").String(state.GeneratedAt.FormatRFC3339Nano());
  // Written as {} when empty (never null), so an empty index reads back as
  // a valid one.
  w.Key("signals").BeginObject();
  for (const auto& [id, entry] : state.Signals) {
    w.Key(id);
    WriteSignalEntry(w, entry);
  }
  w.EndObject();
  w.Key("statistics");
  WriteStatistics(w, state.Statistics);
  w.EndObject();
}

std::string EncodeFeedbackState(const FeedbackState& state) {
  json::Writer w;
  WriteFeedbackState(w, state);
  return json::Indent(w.str());
}

base::Status DecodeSignalEntry(const nlohmann::json& v, SignalEntry& out) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return json::TypeMismatch(v, "feedback.SignalEntry");
  BASE_RETURN_IF_ERROR(json::Field(v, "signalId", out.SignalID, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "state", out.State, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "severity", out.Severity, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "domain", out.Domain, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "scope", out.Scope, signal::DecodeScope));
  BASE_RETURN_IF_ERROR(json::Field(v, "message", out.Message, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "provenance", out.Provenance, signal::DecodeProvenance));
  BASE_RETURN_IF_ERROR(json::Field(v, "firstSeen", out.FirstSeen, json::GetTime));
  BASE_RETURN_IF_ERROR(json::Field(v, "lastEvent", out.LastEvent, json::GetTime));
  BASE_RETURN_IF_ERROR(json::Field(v, "eventCount", out.EventCount, getInt64));
  return base::Status::Ok();
}

base::Status DecodeStatistics(const nlohmann::json& v, Statistics& out) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return json::TypeMismatch(v, "feedback.Statistics");
  BASE_RETURN_IF_ERROR(json::Field(v, "total", out.Total, getInt64));
  BASE_RETURN_IF_ERROR(json::Field(v, "byState", out.ByState, decodeCounts));
  BASE_RETURN_IF_ERROR(json::Field(v, "bySeverity", out.BySeverity, decodeCounts));
  BASE_RETURN_IF_ERROR(json::Field(v, "byDomain", out.ByDomain, decodeCounts));
  return base::Status::Ok();
}

base::Status DecodeFeedbackState(const nlohmann::json& v, FeedbackState& out) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return json::TypeMismatch(v, "feedback.FeedbackState");
  BASE_RETURN_IF_ERROR(json::Field(v, "version", out.Version, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "generatedAt", out.GeneratedAt, json::GetTime));
  BASE_RETURN_IF_ERROR(json::Field(v, "signals", out.Signals, decodeEntries));
  BASE_RETURN_IF_ERROR(json::Field(v, "statistics", out.Statistics, DecodeStatistics));
  return base::Status::Ok();
}

base::Result<FeedbackState> Builder::BuildIndex(const std::string& logPath) const {
  FeedbackState state;
  state.Version = std::string(kIndexVersion);

  // Per signal, the time and event type of its newest record so far; a record
  // replaces it only when strictly newer, so ties go to the first in the file.
  struct Newest {
    base::Time at;
    std::string eventType;
  };
  std::map<std::string, Newest> newest;

  base::Status s = signal::ReadSignalLog(logPath, [&](signal::SignalEventRecord& record) {
    auto [it, created] = state.Signals.try_emplace(record.SignalID);
    SignalEntry& entry = it->second;
    if (created) {
      entry.SignalID = record.SignalID;
      entry.State = std::string(signal::kEventDetected);
      entry.FirstSeen = record.Timestamp;
      entry.LastEvent = record.Timestamp;
      newest.emplace(record.SignalID, Newest{record.Timestamp, record.EventType});
    } else {
      if (record.Timestamp > entry.LastEvent) entry.LastEvent = record.Timestamp;
      if (record.Timestamp < entry.FirstSeen) entry.FirstSeen = record.Timestamp;
      Newest& n = newest[record.SignalID];
      if (record.Timestamp > n.at) n = Newest{record.Timestamp, record.EventType};
    }
    ++entry.EventCount;
    if (record.EventType == signal::kEventDetected && !record.Signal.SignalID.empty()) {
      entry.Severity = std::move(record.Signal.Severity);
      entry.Domain = std::move(record.Signal.Domain);
      entry.Scope = std::move(record.Signal.Scope);
      entry.Message = std::move(record.Signal.Message);
      entry.Provenance = std::move(record.Signal.Provenance);
    }
    return true;
  });
  if (!s.ok()) return s.error();

  for (auto& [id, entry] : state.Signals) {
    entry.State = std::move(newest[id].eventType);
    ++state.Statistics.Total;
    ++state.Statistics.ByState[entry.State];
    ++state.Statistics.BySeverity[entry.Severity];
    ++state.Statistics.ByDomain[entry.Domain];
  }
  state.GeneratedAt = base::Time::NowUTC();
  return state;
}

base::Status Builder::WriteIndex(const std::string& indexPath, const FeedbackState& state) const {
  std::string dir = base::paths::Dir(indexPath);
  if (!dir.empty() && dir != ".") {
    base::Status s = base::files::MkdirAll(dir, 0755);
    if (!s.ok()) return base::Error::Wrap("failed to create indexes directory", s.error());
  }
  base::Status s = base::files::WriteFileAtomic(indexPath, EncodeFeedbackState(state), 0644);
  if (!s.ok()) return base::Error::Wrap("failed to write feedback state", s.error());
  return base::Status::Ok();
}

base::Result<FeedbackState> Builder::LoadIndex(const std::string& indexPath,
                                               const std::string& logPath) const {
  if (!base::files::Stat(indexPath).ok()) return BuildIndex(logPath);
  auto data = base::files::ReadFile(indexPath);
  if (!data.ok()) return base::Error::Wrap("failed to read feedback state", data.error());
  auto parsed = json::Parse(*data);
  if (!parsed.ok()) return base::Error::Wrap("failed to parse feedback state", parsed.error());
  FeedbackState state;
  base::Status s = DecodeFeedbackState(*parsed, state);
  if (!s.ok()) return base::Error::Wrap("failed to parse feedback state", s.error());
  return state;
}

}  // namespace vesk::feedback
