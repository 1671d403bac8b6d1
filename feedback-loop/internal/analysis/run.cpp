#include "internal/analysis/run.h"

#include <utility>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/ulid.h"
#include "internal/project/layout.h"

namespace vesk::analysis {

namespace json = base::json;

namespace {

// An absent list is null, a present one an array (possibly empty).
void writeStringList(base::json::Writer& w, const std::optional<std::vector<std::string>>& list) {
  w.List(list, [](base::json::Writer& lw, const std::string& s) { lw.String(s); });
}

void writeStrings(json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void writeScope(json::Writer& w, const ScopeInfo& scope) {
  w.BeginObject();
  w.Key("kind").String(scope.Kind);
  w.Key("targets");
  writeStringList(w, scope.Targets);
  w.Key("computedFromEvents").Bool(scope.ComputedFromEvents);
  w.Key("computedFromHash").Bool(scope.ComputedFromHash);
  w.Key("fullAnalysisForced").Bool(scope.FullAnalysisForced);
  w.EndObject();
}

void writeRules(json::Writer& w, const RulesInfo& rules) {
  w.BeginObject();
  if (!rules.Ruleset.empty()) w.Key("ruleset").String(rules.Ruleset);
  if (!rules.Included.empty()) {
    w.Key("included");
    writeStrings(w, rules.Included);
  }
  if (!rules.Excluded.empty()) {
    w.Key("excluded");
    writeStrings(w, rules.Excluded);
  }
  w.Key("executed");
  writeStringList(w, rules.Executed);
  w.EndObject();
}

void writeBudget(json::Writer& w, const BudgetInfo& budget) {
  w.BeginObject();
  if (!budget.Preset.empty()) w.Key("preset").String(budget.Preset);
  if (budget.MaxCalls != 0) w.Key("maxCalls").Int(budget.MaxCalls);
  if (budget.MaxTokens != 0) w.Key("maxTokens").Int(budget.MaxTokens);
  if (!budget.MaxLatency.empty()) w.Key("maxLatency").String(budget.MaxLatency);
  w.EndObject();
}

void writeResult(json::Writer& w, const ResultInfo& result) {
  w.BeginObject();
  w.Key("signalsEmitted").Int(result.SignalsEmitted);
  w.Key("scopesEvaluated");
  writeStringList(w, result.ScopesEvaluated);
  if (!result.StateHash.empty()) w.Key("stateHash").String(result.StateHash);
  if (result.HashMatches) w.Key("hashMatches").Bool(true);
  w.EndObject();
}

void writeAIUsage(json::Writer& w, const AIUsageInfo& usage) {
  w.BeginObject();
  w.Key("callsMade").Int(usage.CallsMade);
  w.Key("tokensUsed").Int(usage.TokensUsed);
  w.Key("latency").String(usage.Latency);
  if (!usage.CostEstimate.empty()) w.Key("costEstimate").String(usage.CostEstimate);
  w.Key("provenance").List(usage.Provenance, [](json::Writer& pw, const ProvenanceEntry& e) {
    pw.BeginObject();
    pw.Key("signalId").String(e.SignalID);
    pw.Key("llm").String(e.LLM);
    pw.Key("prompt").String(e.Prompt);
    pw.Key("version").String(e.Version);
    pw.Key("timestamp").String(e.Timestamp.FormatRFC3339Nano());
    pw.EndObject();
  });
  w.EndObject();
}

// ---- decoding ----

base::Status getInt64(const nlohmann::json& v, int64_t& out) { return json::GetInt(v, out); }

// A list field that is omitted when empty: null and [] both leave it empty.
base::Status getStrings(const nlohmann::json& v, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> list;
  BASE_RETURN_IF_ERROR(json::GetStringList(v, list));
  if (list) out = std::move(*list);
  return base::Status::Ok();
}

base::Status decodeScope(const nlohmann::json& v, ScopeInfo& out) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return json::TypeMismatch(v, "analysis.ScopeInfo");
  BASE_RETURN_IF_ERROR(json::Field(v, "kind", out.Kind, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "targets", out.Targets, json::GetStringList));
  BASE_RETURN_IF_ERROR(json::Field(v, "computedFromEvents", out.ComputedFromEvents, json::GetBool));
  BASE_RETURN_IF_ERROR(json::Field(v, "computedFromHash", out.ComputedFromHash, json::GetBool));
  BASE_RETURN_IF_ERROR(json::Field(v, "fullAnalysisForced", out.FullAnalysisForced, json::GetBool));
  return base::Status::Ok();
}

base::Status decodeRules(const nlohmann::json& v, RulesInfo& out) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return json::TypeMismatch(v, "analysis.RulesInfo");
  BASE_RETURN_IF_ERROR(json::Field(v, "ruleset", out.Ruleset, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "included", out.Included, getStrings));
  BASE_RETURN_IF_ERROR(json::Field(v, "excluded", out.Excluded, getStrings));
  BASE_RETURN_IF_ERROR(json::Field(v, "executed", out.Executed, json::GetStringList));
  return base::Status::Ok();
}

base::Status decodeBudget(const nlohmann::json& v, std::optional<BudgetInfo>& out) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return json::TypeMismatch(v, "analysis.BudgetInfo");
  if (!out) out.emplace();
  BASE_RETURN_IF_ERROR(json::Field(v, "preset", out->Preset, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "maxCalls", out->MaxCalls, getInt64));
  BASE_RETURN_IF_ERROR(json::Field(v, "maxTokens", out->MaxTokens, getInt64));
  BASE_RETURN_IF_ERROR(json::Field(v, "maxLatency", out->MaxLatency, json::GetString));
  return base::Status::Ok();
}

base::Status decodeResult(const nlohmann::json& v, ResultInfo& out) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return json::TypeMismatch(v, "analysis.ResultInfo");
  BASE_RETURN_IF_ERROR(json::Field(v, "signalsEmitted", out.SignalsEmitted, getInt64));
  BASE_RETURN_IF_ERROR(json::Field(v, "scopesEvaluated", out.ScopesEvaluated, json::GetStringList));
  BASE_RETURN_IF_ERROR(json::Field(v, "stateHash", out.StateHash, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "hashMatches", out.HashMatches, json::GetBool));
  return base::Status::Ok();
}

base::Status decodeProvenanceEntry(const nlohmann::json& v, ProvenanceEntry& out) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return json::TypeMismatch(v, "analysis.ProvenanceEntry");
  BASE_RETURN_IF_ERROR(json::Field(v, "signalId", out.SignalID, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "llm", out.LLM, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "prompt", out.Prompt, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "version", out.Version, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "timestamp", out.Timestamp, json::GetTime));
  return base::Status::Ok();
}

base::Status decodeProvenanceList(const nlohmann::json& v,
                                  std::optional<std::vector<ProvenanceEntry>>& out) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_array()) return json::TypeMismatch(v, "[]analysis.ProvenanceEntry");
  std::vector<ProvenanceEntry> list;
  for (const auto& e : v) {
    ProvenanceEntry entry;
    BASE_RETURN_IF_ERROR(decodeProvenanceEntry(e, entry));
    list.push_back(std::move(entry));
  }
  out = std::move(list);
  return base::Status::Ok();
}

base::Status decodeAIUsage(const nlohmann::json& v, std::optional<AIUsageInfo>& out) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return json::TypeMismatch(v, "analysis.AIUsageInfo");
  if (!out) out.emplace();
  BASE_RETURN_IF_ERROR(json::Field(v, "callsMade", out->CallsMade, getInt64));
  BASE_RETURN_IF_ERROR(json::Field(v, "tokensUsed", out->TokensUsed, getInt64));
  BASE_RETURN_IF_ERROR(json::Field(v, "latency", out->Latency, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "costEstimate", out->CostEstimate, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "provenance", out->Provenance, decodeProvenanceList));
  return base::Status::Ok();
}

}  // namespace

void WriteRunRecordJSON(json::Writer& w, const RunRecord& record) {
  w.BeginObject();
  w.Key("runId").String(record.RunID);
  w.Key("binaryVersion").String(record.BinaryVersion);
  w.Key("timestamp").String(record.Timestamp.FormatRFC3339Nano());
  w.Key("duration").String(record.Duration);
  w.Key("trigger").String(record.Trigger);
  w.Key("engine").String(record.Engine);
  w.Key("scope");
  writeScope(w, record.Scope);
  w.Key("rules");
  writeRules(w, record.Rules);
  if (record.Budget) {
    w.Key("budget");
    writeBudget(w, *record.Budget);
  }
  w.Key("result");
  writeResult(w, record.Result);
  if (!record.Warnings.empty()) {
    w.Key("warnings");
    writeStrings(w, record.Warnings);
  }
  if (record.AIUsage) {
    w.Key("aiUsage");
    writeAIUsage(w, *record.AIUsage);
  }
  w.EndObject();
}

std::string EncodeRunRecord(const RunRecord& record) {
  json::Writer w;
  WriteRunRecordJSON(w, record);
  return json::Indent(w.str());
}

base::Status DecodeRunRecord(const nlohmann::json& v, RunRecord& out) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return json::TypeMismatch(v, "analysis.RunRecord");
  BASE_RETURN_IF_ERROR(json::Field(v, "runId", out.RunID, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "binaryVersion", out.BinaryVersion, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "timestamp", out.Timestamp, json::GetTime));
  BASE_RETURN_IF_ERROR(json::Field(v, "duration", out.Duration, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "trigger", out.Trigger, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "engine", out.Engine, json::GetString));
  BASE_RETURN_IF_ERROR(json::Field(v, "scope", out.Scope, decodeScope));
  BASE_RETURN_IF_ERROR(json::Field(v, "rules", out.Rules, decodeRules));
  BASE_RETURN_IF_ERROR(json::Field(v, "budget", out.Budget, decodeBudget));
  BASE_RETURN_IF_ERROR(json::Field(v, "result", out.Result, decodeResult));
  BASE_RETURN_IF_ERROR(json::Field(v, "warnings", out.Warnings, getStrings));
  BASE_RETURN_IF_ERROR(json::Field(v, "aiUsage", out.AIUsage, decodeAIUsage));
  return base::Status::Ok();
}

std::string RunWriter::GenerateRunID() const { return base::NewULID(); }

base::Status RunWriter::WriteRunRecord(const std::string& metadataDir,
                                       const RunRecord& record) const {
  // The identifier names the file; one that could climb out of the analysis
  // directory or name the directory itself is refused before anything is made.
  if (!base::paths::IsSafeComponent(record.RunID)) {
    return base::Error::Wrap("failed to write analysis run record",
                             base::Error("invalid run ID: " + base::text::Quote(record.RunID)));
  }
  std::string dir = project::Layout(/*root=*/"", metadataDir).AnalysisDir();
  base::Status s = base::files::MkdirAll(dir, 0755);
  if (!s.ok()) return base::Error::Wrap("failed to create analysis directory", s.error());
  s = base::files::WriteFileAtomic(base::paths::Join(dir, record.RunID + ".json"),
                                   EncodeRunRecord(record), 0644);
  if (!s.ok()) return base::Error::Wrap("failed to write analysis run record", s.error());
  return base::Status::Ok();
}

}  // namespace vesk::analysis
