// The stand-in's analyses: deterministic placeholder texts computed from the
// screenplay, stored one file per entity under metadata/analysis/<run>/<kind>/
// (the run's directory marked with kRunMark first), with "started",
// "running" and "completed" records in metadata/events.jsonl.
// Two runs over the same screenplay store equal "analysis" objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"
#include "tools/tavik-tools/package.h"

namespace standin {

enum class Kind { Scene, Character, Location };

// "scene", "character", "location".
const char* KindName(Kind kind);

// AnalysisDocument: the stored file of one entity, compact JSON:
// {"<kind>_id": id, "analysis": {...}} and, for characters, "goals" and
// "conflicts", for locations "traits" and "changes" (readers take those from
// the top level only).
std::string SceneDocument(const Package& pkg, const Scene& scene);
std::string CharacterDocument(const Package& pkg, const Character& character);
std::string LocationDocument(const Package& pkg, const Location& location);

struct Target {
  Kind kind;
  std::string id;
};

struct RunSettings {
  std::string operation;  // e.g. "analyze-scene"
  std::string runId;
  std::string logFile;    // logfmt lines when not empty
  std::string logLevel;   // the least level logged: "debug", "info" (default), "warn", "error"
  int64_t delayMs = 0;    // per entity, between "running" and "completed"
  std::string gate;       // when set, entities from gateFrom on wait for this file after "running"
  int64_t gateFrom = 1;   // counted from 0
};

struct RunOutcome {
  std::vector<std::string> done;    // ids analysed
  std::vector<std::string> errors;  // one text per failure
};

// RunAnalyses: analyses each target in order. An entity whose file cannot be
// written gets a "failed" record and its error; the others go on.
RunOutcome RunAnalyses(const Package& pkg, const std::vector<Target>& targets,
                       const RunSettings& settings);

// kRunMark: the file each run puts first into its directory
// metadata/analysis/<run>/, which tells the stand-in's runs from anything
// else that may lie there.
inline constexpr const char* kRunMark = ".tavik-tools-standin-run";

// RemoveOwnAnalyses: removes the directories of the stand-in's runs (those
// that hold kRunMark) from metadata/analysis, with the analyses in them;
// the feedback loop's run records and anything unmarked stay, and no link
// is followed. Returns how many runs were removed.
base::Result<size_t> RemoveOwnAnalyses(const std::string& root);

// FindStoredAnalysis: the newest stored analysis of an entity (the newest file
// metadata/analysis/<run>/<kind>/<id>.json that is a regular file holding one
// JSON object), or an error "no analysis found for <kind> <id>".
base::Result<std::string> FindStoredAnalysis(const std::string& root, const std::string& kind,
                                             const std::string& id);

}  // namespace standin
