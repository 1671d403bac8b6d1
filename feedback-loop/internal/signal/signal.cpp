#include "internal/signal/signal.h"

#include <utility>

namespace vesk::signal {

namespace json = base::json;

namespace {

// An absent list is null, a present one an array (possibly empty).
void writeStringList(base::json::Writer& w, const std::optional<std::vector<std::string>>& list) {
  w.List(list, [](base::json::Writer& lw, const std::string& s) { lw.String(s); });
}

}  // namespace

void WriteScope(json::Writer& w, const Scope& scope) {
  w.BeginObject();
  w.Key("kind").String(scope.Kind);
  w.Key("targets");
  writeStringList(w, scope.Targets);
  w.EndObject();
}

void WriteProvenance(json::Writer& w, const Provenance& provenance) {
  w.BeginObject();
  if (!provenance.Engine.empty()) w.Key("engine").String(provenance.Engine);
  if (!provenance.Prompt.empty()) w.Key("prompt").String(provenance.Prompt);
  if (!provenance.Version.empty()) w.Key("version").String(provenance.Version);
  w.EndObject();
}

void WriteSignal(json::Writer& w, const Signal& signal) {
  w.BeginObject();
  w.Key("signalId").String(signal.SignalID);
  w.Key("severity").String(signal.Severity);
  w.Key("domain").String(signal.Domain);
  w.Key("scope");
  WriteScope(w, signal.Scope);
  w.Key("message").String(signal.Message);
  w.Key("provenance");
  WriteProvenance(w, signal.Provenance);
  w.EndObject();
}

void WriteSignalEventRecord(json::Writer& w, const SignalEventRecord& record) {
  w.BeginObject();
  w.Key("signalEventId").String(record.SignalEventID);
  w.Key("signalId").String(record.SignalID);
  w.Key("eventType").String(record.EventType);
  w.Key("timestamp").String(record.Timestamp.FormatRFC3339Nano());
  w.Key("signal");
  WriteSignal(w, record.Signal);
  if (!record.Note.empty()) w.Key("note").String(record.Note);
  w.EndObject();
}

std::string EncodeSignalEventRecord(const SignalEventRecord& record) {
  json::Writer w;
  WriteSignalEventRecord(w, record);
  return w.Take();
}

base::Status DecodeScope(const nlohmann::json& v, Scope& out) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return json::TypeMismatch(v, "signal.Scope");
  BASE_RETURN_IF_ERROR(json::Field(v, "kind", out.Kind, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "targets", out.Targets, json::GetStringList));
  return base::Status::Ok();
}

base::Status DecodeProvenance(const nlohmann::json& v, Provenance& out) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return json::TypeMismatch(v, "signal.Provenance");
  BASE_RETURN_IF_ERROR(json::Field(v, "engine", out.Engine, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "prompt", out.Prompt, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "version", out.Version, json::GetString));
  return base::Status::Ok();
}

base::Status DecodeSignal(const nlohmann::json& v, Signal& out) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return json::TypeMismatch(v, "signal.Signal");
  BASE_RETURN_IF_ERROR(json::Field(v, "signalId", out.SignalID, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "severity", out.Severity, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "domain", out.Domain, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "scope", out.Scope, DecodeScope));
  BASE_RETURN_IF_ERROR(json::Field(v, "message", out.Message, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "provenance", out.Provenance, DecodeProvenance));
  return base::Status::Ok();
}

base::Status DecodeSignalEventRecord(const nlohmann::json& v, SignalEventRecord& out) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return json::TypeMismatch(v, "signal.SignalEventRecord");
  BASE_RETURN_IF_ERROR(json::Field(v, "signalEventId", out.SignalEventID, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "signalId", out.SignalID, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "eventType", out.EventType, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "timestamp", out.Timestamp, json::GetTime));
  BASE_RETURN_IF_ERROR(json::Field(v, "signal", out.Signal, DecodeSignal));
  BASE_RETURN_IF_ERROR(json::Field(v, "note", out.Note, json::GetString));
  return base::Status::Ok();
}

base::Result<SignalEventRecord> ParseSignalEventLine(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed.ok()) return parsed.error();
  // A bare null would decode as an all-empty record; it is no record at all.
  if (!parsed->is_object()) {
    return base::Error("json: cannot unmarshal " + json::TypeName(*parsed) +
                       " into Go value of type signal.SignalEventRecord");
  }
  SignalEventRecord record;
  base::Status s = DecodeSignalEventRecord(*parsed, record);
  if (!s.ok()) return s.error();
  return record;
}

}  // namespace vesk::signal
