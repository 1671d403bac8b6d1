// The analyze command: one deterministic analysis of a story project.
//
// The steps run in a fixed order, each using only what the earlier ones
// produced: flags, project, paths, story graph, event scope, state hash,
// hash-delta scope, metadata directory, scope, skip decision and rules,
// detected records, snapshot and graph cache, run record, report. Failures
// after the story graph has been read are warnings or silent: the report is
// always printed, and only a failed signal record, a screenplay that cannot
// be read or whose scenes do not pair with the graph's, or a story state that
// cannot be recorded changes the exit status (4).
#include "internal/cli/analyze.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/files_guard.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "internal/analysis/run.h"
#include "internal/cli/command.h"
#include "internal/cli/commands.h"
#include "internal/cli/output.h"
#include "internal/feedback/index.h"
#include "internal/project/layout.h"
#include "internal/project/loader.h"
#include "internal/rule/engine.h"
#include "internal/signal/log.h"
#include "internal/signal/signal.h"
#include "internal/story/event.h"
#include "internal/story/fountain.h"
#include "internal/story/graph.h"
#include "internal/story/state.h"
#include "internal/version/build_info.h"

namespace vesk::cli {

namespace {

inline constexpr std::string_view kAnalyzeDescription = "Run analyzers and emit results";
inline constexpr size_t kMaxRunIDLength = 128;

bool isFullFlag(std::string_view a) { return a == "--full" || a == "-full"; }
bool isExcludeRuleFlag(std::string_view a) { return a == "--exclude-rule" || a == "-exclude-rule"; }
bool isExcludeRulesFlag(std::string_view a) {
  return a == "--exclude-rules" || a == "-exclude-rules";
}
bool isIncludeRuleFlag(std::string_view a) { return a == "--include-rule" || a == "-include-rule"; }
bool isRulesFlag(std::string_view a) { return a == "--rules" || a == "-rules"; }
bool isRuleFlag(std::string_view a) {
  return isExcludeRuleFlag(a) || isExcludeRulesFlag(a) || isIncludeRuleFlag(a) || isRulesFlag(a);
}

// appendSplit: `value` split at every comma, each piece trimmed; empty pieces
// are kept (the engine simply never matches them).
void appendSplit(std::vector<std::string>& out, std::string_view value) {
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    std::string_view piece =
        value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    out.emplace_back(base::text::TrimSpace(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

std::string joinTargets(const std::optional<std::vector<std::string>>& targets,
                        std::string_view sep) {
  std::string out;
  if (!targets) return out;
  for (size_t i = 0; i < targets->size(); ++i) {
    if (i > 0) out += sep;
    out += (*targets)[i];
  }
  return out;
}

bool hasTargets(const std::optional<std::vector<std::string>>& targets) {
  return targets && !targets->empty();
}

// Everything one run found out, as the two reports need it.
struct AnalyzeOutcome {
  std::string StoryJSONPath;
  std::string TextFountainPath;
  std::string MetadataDir;
  bool StoryJSONCached = false;
  bool TextFountainCached = false;
  bool MetadataDirCached = false;
  std::map<std::string, std::string> OptionalFiles;
  std::map<std::string, project::OptionalMetadataFileInfo> OptionalInfo;
  story::TraverseResult Traverse;
  story::Story StoryRecord;
  story::Scope Scope;
  bool ComputedFromEvents = false;
  bool ComputedFromHash = false;
  bool HashMatches = false;
  std::vector<signal::Signal> Signals;
  std::string CurrentHash;
  std::string PreviousHash;
  // The state log exists but could not be read: whether the story changed is
  // unknown, which is not a first run.
  bool StateLogUnreadable = false;
  // The story graph is as recorded, but the screenplay is not what the
  // recorded analysis read (or that analysis kept no record of it): the rules
  // run on the whole story.
  bool ScreenplayChanged = false;
  // The recorded analysis kept no digest of the screenplay, so whether it
  // changed is not known.
  bool ScreenplayUnrecorded = false;
  bool Skipped = false;
  bool Full = false;
  // The screenplay's scenes and the graph's differ in number, so the scene
  // rules, which pair them by position, made no finding.
  std::optional<rule::ScenePairing> Unpaired;
};

// unpairedText: what a report and its warning say of scenes that cannot be
// paired.
std::string unpairedText(const rule::ScenePairing& p) {
  return fmt::format(
      "the screenplay has {} scenes but the story graph has {}: scene-purpose and "
      "pacing-and-density made no findings; parse the screenplay again (tavik-tools parser "
      "parse) to bring the story graph up to date",
      p.ScreenplayScenes, p.GraphScenes);
}

void appendPathLine(std::string& out, std::string_view label, const std::string& path,
                    bool cached) {
  if (path.empty()) {
    out += fmt::format("  {}: not found\n", label);
  } else {
    out += fmt::format("  {}: {}{}\n", label, path, cached ? " (cached)" : "");
  }
}

void outputAnalyzeText(const AnalyzeOutcome& o) {
  std::string out;
  out += "Resolved project paths:\n";
  appendPathLine(out, "story.json", o.StoryJSONPath, o.StoryJSONCached);
  appendPathLine(out, "text.fountain", o.TextFountainPath, o.TextFountainCached);
  appendPathLine(out, "metadata directory", o.MetadataDir, o.MetadataDirCached);
  if (!o.OptionalInfo.empty()) {
    out += "  Optional metadata files:\n";
    // Always in the loader's fixed order, not the map's.
    for (std::string_view name : project::kOptionalMetadataFiles) {
      auto it = o.OptionalInfo.find(std::string(name));
      if (it == o.OptionalInfo.end()) continue;
      const auto& info = it->second;
      if (!info.Exists) {
        out += fmt::format("    {}: not found\n", name);
        continue;
      }
      std::string status;
      if (!info.Readable) {
        status = "exists but not readable";
      } else if (info.LineCount > 0) {
        status = fmt::format("loaded ({} lines)", info.LineCount);
      } else {
        status = "loaded";
      }
      out += fmt::format("    {}: {} [{}]\n", name, info.Path, status);
    }
  }

  out += "\nAnalysis scope:\n";
  out += fmt::format("  Kind: {}\n", OneLine(o.Scope.Kind));
  if (o.Full) out += "  Full analysis: forced (--full flag)\n";
  if (o.ComputedFromEvents) out += "  Computed from events: yes\n";
  if (o.ComputedFromHash) out += "  Computed from hash delta: yes\n";
  if (hasTargets(o.Scope.Targets)) {
    out += fmt::format("  Targets: {}\n", OneLine(joinTargets(o.Scope.Targets, ", ")));
  } else if (o.Scope.Kind == "story") {
    out += "  Targets: (full story)\n";
  }

  if (!o.CurrentHash.empty()) {
    out += "\nStory state hash:\n";
    out += fmt::format("  Current: {}\n", o.CurrentHash);
    if (!o.PreviousHash.empty()) {
      out += fmt::format("  Previous: {}\n", o.PreviousHash);
      if (o.Full) {
        out += "  Status: full analysis forced (--full flag)\n";
      } else if (o.HashMatches && o.ScreenplayChanged) {
        out += "  Status: matches (story graph unchanged)\n";
      } else if (o.HashMatches) {
        out += "  Status: matches (no changes detected)\n";
        if (o.Skipped) out += "  Recomputation: skipped (hash unchanged)\n";
      } else {
        out += "  Status: changed (recomputation triggered)\n";
      }
      if (o.ScreenplayChanged) {
        out += o.ScreenplayUnrecorded
                   ? "  Screenplay: not recorded by the last analysis (recomputation triggered)\n"
                   : "  Screenplay: changed since the last analysis (recomputation triggered)\n";
      }
    } else if (o.StateLogUnreadable) {
      out += "  Status: unknown (story-state.jsonl could not be read)\n";
    } else {
      out += "  Status: first run (no previous hash)\n";
    }
  }

  out += "\nStory graph:\n";
  out += fmt::format("  Story ID: {}\n", OneLine(o.StoryRecord.ID));
  if (!o.StoryRecord.Title.empty()) {
    out += fmt::format("  Title: {}\n", OneLine(o.StoryRecord.Title));
  }
  out += fmt::format("  Scenes: {}\n", o.Traverse.SceneCount);
  if (o.Traverse.SceneCount > 0) {
    for (const auto& s : o.Traverse.Scenes) {
      out += fmt::format("    - {}: {} (type: {})\n", OneLine(s.ID), OneLine(s.Title),
                         OneLine(s.Type));
    }
  }
  out += fmt::format("  Characters: {}\n", o.Traverse.CharacterCount);
  if (o.Traverse.CharacterCount > 0) {
    for (const auto& c : o.Traverse.Characters) {
      out += fmt::format("    - {}: {}\n", OneLine(c.ID), OneLine(c.Name));
    }
  }
  out += fmt::format("  Locations: {}\n", o.Traverse.LocationCount);
  if (o.Traverse.LocationCount > 0) {
    for (const auto& l : o.Traverse.Locations) {
      out += fmt::format("    - {}: {}\n", OneLine(l.ID), OneLine(l.Name));
    }
  }

  if (o.Unpaired) {
    out += fmt::format(
        "\nScreenplay scenes: {}, story graph scenes: {} - scene-purpose and pacing-and-density "
        "made no findings\n",
        o.Unpaired->ScreenplayScenes, o.Unpaired->GraphScenes);
  }

  if (!o.Signals.empty()) {
    out += "\nDetected signals:\n";
    for (size_t i = 0; i < o.Signals.size(); ++i) {
      const auto& s = o.Signals[i];
      out += fmt::format("  [{}] {} ({}/{})\n", i + 1, OneLine(s.Message), OneLine(s.Severity),
                         OneLine(s.Domain));
      if (hasTargets(s.Scope.Targets)) {
        out += fmt::format("       Scope: {}: {}\n", OneLine(s.Scope.Kind),
                           OneLine(joinTargets(s.Scope.Targets, ", ")));
      }
    }
    out += fmt::format("\nTotal signals detected: {}\n", o.Signals.size());
  } else {
    out += "\nNo signals detected.\n";
  }
  (void)WriteOut(out);
}

// outputAnalyzeJSON: the envelope's data object; keys of the objects built
// here are written in byte order, the embedded records keep their own order.
void outputAnalyzeJSON(const AnalyzeOutcome& o) {
  base::json::Writer w;
  w.BeginObject();

  w.Key("cache").BeginObject();
  w.Key("metadataDirCached").Bool(o.MetadataDirCached);
  w.Key("storyJSONCached").Bool(o.StoryJSONCached);
  w.Key("textFountainCached").Bool(o.TextFountainCached);
  w.EndObject();

  w.Key("optionalMetadata").BeginObject();
  for (const auto& [name, info] : o.OptionalInfo) {
    w.Key(name);
    WriteJSON(w, info);
  }
  w.EndObject();

  w.Key("paths").BeginObject();
  w.Key("metadataDir").String(o.MetadataDir);
  w.Key("optionalFiles").BeginObject();
  for (const auto& [name, path] : o.OptionalFiles) w.Key(name).String(path);
  w.EndObject();
  w.Key("storyJSON").String(o.StoryJSONPath);
  w.Key("textFountain").String(o.TextFountainPath);
  w.EndObject();

  w.Key("scope").BeginObject();
  if (o.ComputedFromEvents) w.Key("computedFromEvents").Bool(true);
  if (o.ComputedFromHash) w.Key("computedFromHash").Bool(true);
  w.Key("kind").String(o.Scope.Kind);
  w.Key("targets").StringList(o.Scope.Targets);
  w.EndObject();

  w.Key("signals").BeginObject();
  w.Key("count").Int(static_cast<int64_t>(o.Signals.size()));
  w.Key("items").BeginArray();
  for (const auto& s : o.Signals) WriteJSON(w, s);
  w.EndArray();
  w.EndObject();

  if (!o.CurrentHash.empty()) {
    w.Key("stateHash").BeginObject();
    w.Key("current").String(o.CurrentHash);
    if (o.Full) w.Key("fullAnalysisForced").Bool(true);
    w.Key("matches").Bool(o.HashMatches);
    w.Key("previous").String(o.PreviousHash);
    if (o.Skipped) w.Key("recomputationSkipped").Bool(true);
    if (o.ScreenplayChanged) w.Key("screenplayChanged").Bool(true);
    w.EndObject();
  }

  w.Key("storyGraph").BeginObject();
  w.Key("nodes").BeginObject();
  w.Key("characters").BeginObject();
  w.Key("count").Int(o.Traverse.CharacterCount);
  w.Key("items").BeginArray();
  for (const auto& c : o.Traverse.Characters) WriteJSON(w, c);
  w.EndArray();
  w.EndObject();
  w.Key("locations").BeginObject();
  w.Key("count").Int(o.Traverse.LocationCount);
  w.Key("items").BeginArray();
  for (const auto& l : o.Traverse.Locations) WriteJSON(w, l);
  w.EndArray();
  w.EndObject();
  w.Key("scenes").BeginObject();
  w.Key("count").Int(o.Traverse.SceneCount);
  w.Key("items").BeginArray();
  for (const auto& s : o.Traverse.Scenes) WriteJSON(w, s);
  w.EndArray();
  w.EndObject();
  w.EndObject();  // nodes
  w.Key("story").BeginObject();
  w.Key("id").String(o.StoryRecord.ID);
  w.Key("title").String(o.StoryRecord.Title);
  w.EndObject();
  w.EndObject();  // storyGraph

  if (o.Unpaired) {
    w.Key("unpairedScenes").BeginObject();
    w.Key("graphScenes").Int(static_cast<int64_t>(o.Unpaired->GraphScenes));
    w.Key("screenplayScenes").Int(static_cast<int64_t>(o.Unpaired->ScreenplayScenes));
    w.EndObject();
  }

  w.EndObject();
  (void)WriteEnvelope("analyze", w.str(), true, Layout::kCompact);
}

// unreadableScreenplay: why the screenplay at `resolved` (the loader's
// ResolveTextFountain) cannot be read, or nullopt when it can or when the
// project has none. Something that is not a regular file where the screenplay
// belongs (a FIFO, a device, a directory) is "not a regular file: <path>".
std::optional<std::string> unreadableScreenplay(const project::Loader& loader,
                                                const std::string& resolved) {
  std::string path = resolved;
  if (path.empty()) {
    // The loader passes over a directory in its place as if nothing were
    // there; anything that is there is named.
    path = loader.GetLayout().Screenplay();
    if (!base::files::Exists(path)) return std::nullopt;
  }
  auto fd = base::files::OpenRegular(path);
  if (!fd.ok()) return fd.error().Text();
  return std::nullopt;
}

// countOpenSignals: how many signals of the log are neither resolved, ignored
// nor archived; nullopt when the log cannot be read.
std::optional<int64_t> countOpenSignals(const std::string& logPath) {
  auto state = feedback::Builder().BuildIndex(logPath);
  if (!state.ok()) return std::nullopt;
  int64_t open = 0;
  for (const auto& [id, entry] : state->Signals) {
    if (entry.State != signal::kEventResolved && entry.State != signal::kEventIgnored &&
        entry.State != signal::kEventArchived) {
      ++open;
    }
  }
  return open;
}

std::string scopeEvaluated(const story::Scope& scope) {
  if (!hasTargets(scope.Targets)) return scope.Kind;
  return scope.Kind + ":" + joinTargets(scope.Targets, ",");
}

// The scope kinds the analysis knows. A value without a colon names a kind
// alone ("scene"), which analyses the whole story as "story" does.
const std::vector<std::string>& knownScopeKinds() {
  static const std::vector<std::string> kinds = {"story",  "scene",  "node",  "character",
                                                 "location", "entity", "range", "file"};
  return kinds;
}

// checkScopeKind: whether the kind of the scope value is one the analysis
// knows; else the error naming the value. An unknown kind would analyse the
// whole story under a name that means nothing.
bool checkScopeKind(std::string_view value, const story::Scope& scope) {
  std::string_view kind = value.find(':') == std::string_view::npos ? value : scope.Kind;
  const auto& kinds = knownScopeKinds();
  if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) return true;
  (void)Err("Error: unknown scope '{}' (kinds: {})\n", value, fmt::join(kinds, ", "));
  return false;
}

// checkScopeTarget: for the kinds whose ids the story graph holds, whether
// the story has the target; else the error naming the value. A target the
// story does not have would analyse nothing and report a clean result.
bool checkScopeTarget(std::string_view value, const story::Scope& scope,
                      const story::TraverseResult& whole) {
  if (!scope.Targets || scope.Targets->empty()) return true;
  const std::string& target = scope.Targets->front();
  const bool anyNode = scope.Kind == "node";
  bool known = false;
  std::string_view what;
  if (anyNode || scope.Kind == "scene") {
    for (const auto& s : whole.Scenes) known = known || s.ID == target;
  }
  if (anyNode || scope.Kind == "character") {
    for (const auto& c : whole.Characters) known = known || c.ID == target;
  }
  if (anyNode || scope.Kind == "location") {
    for (const auto& l : whole.Locations) known = known || l.ID == target;
  }
  if (anyNode) {
    what = "scene, character or location";
  } else if (scope.Kind == "scene" || scope.Kind == "character" || scope.Kind == "location") {
    what = scope.Kind;
  } else {
    return true;  // ranges, files and entities are not ids of the graph
  }
  if (known) return true;
  (void)Err("Error: unknown scope '{}': the story has no {} '{}'\n", value, what, target);
  return false;
}

}  // namespace

RuleFlags collectRuleFlags(const std::vector<std::string>& args) {
  RuleFlags out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool hasNext = i + 1 < args.size();
    bool prevIsRuleFlag = i > 0 && isRuleFlag(args[i - 1]);
    // Every argument is examined, also one already taken as a flag's value.
    if (isFullFlag(a)) {
      out.Full = true;
    } else if (isExcludeRuleFlag(a) && hasNext) {
      out.Excluded.push_back(args[i + 1]);
    } else if (isExcludeRulesFlag(a) && hasNext) {
      appendSplit(out.Excluded, args[i + 1]);
    } else if (isIncludeRuleFlag(a) && hasNext) {
      out.Included.push_back(args[i + 1]);
    } else if (isRulesFlag(a) && hasNext) {
      appendSplit(out.Included, args[i + 1]);
    } else if (!prevIsRuleFlag) {
      out.Remaining.push_back(a);
    }
  }
  return out;
}

story::Scope parseScopeFlag(std::string_view value) {
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return story::Scope::StoryScope();
  return story::Scope{std::string(value.substr(0, colon)),
                      std::vector<std::string>{std::string(value.substr(colon + 1))}};
}

story::TraverseResult filterTraverseResult(const story::TraverseResult& result,
                                           const story::Scope& scope) {
  std::set<std::string, std::less<>> wanted;
  if (scope.Targets) wanted.insert(scope.Targets->begin(), scope.Targets->end());
  story::TraverseResult out;
  if (scope.Kind == "scene") {
    for (const auto& s : result.Scenes) {
      if (wanted.contains(s.ID)) out.Scenes.push_back(s);
    }
    out.SceneCount = static_cast<int64_t>(out.Scenes.size());
  } else if (scope.Kind == "character") {
    for (const auto& c : result.Characters) {
      if (wanted.contains(c.ID)) out.Characters.push_back(c);
    }
    out.CharacterCount = static_cast<int64_t>(out.Characters.size());
  } else if (scope.Kind == "location") {
    for (const auto& l : result.Locations) {
      if (wanted.contains(l.ID)) out.Locations.push_back(l);
    }
    out.LocationCount = static_cast<int64_t>(out.Locations.size());
  } else {
    return result;
  }
  return out;
}

const std::vector<std::string>& AnalysisEngines() {
  static const std::vector<std::string> engines{"deterministic", "llm", "both"};
  return engines;
}

const std::vector<std::string>& AnalysisTriggers() {
  static const std::vector<std::string> triggers{"manual", "auto", "pipeline", "file-change"};
  return triggers;
}

bool isSafeRunID(std::string_view id) {
  if (id.empty() || id.size() > kMaxRunIDLength || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

int HandleAnalyze(Context& ctx, const std::vector<std::string>& args) {
  // 1. The start: the run record's timestamp and the origin of its duration.
  const base::Time start = base::Time::NowLocal();

  // 2-3. Rule-flag pre-scan, then the flag set (errors do not stop the run).
  RuleFlags pre = collectRuleFlags(args);
  auto fs = NewFlagSet("analyze", std::string(kAnalyzeDescription));
  std::string scopeFlag, runID, trigger, engineName, ruleset, rules, excludeRules, includeRule,
      excludeRule;
  bool fullFlag = false;
  fs->StringVar(&scopeFlag, "scope", "story",
                "Analysis scope (story, scene:<id>, node:<id>, character:<id>, location:<id>, "
                "range:scenes:<start>-<end>, file:<path>)");
  fs->BoolVar(&fullFlag, "full", false,
              "Force full analysis regardless of state hash (ignores incremental mode)");
  fs->StringVar(&runID, "run-id", "",
                "Analysis run ID (ULID). If not provided, a new ULID will be generated");
  fs->StringVar(&trigger, "trigger", "manual",
                "Analysis trigger (manual, auto, pipeline, file-change)");
  fs->StringVar(&engineName, "engine", "deterministic", "Analysis engine (deterministic, llm, both)");
  fs->StringVar(&ruleset, "ruleset", "default", "Ruleset name");
  fs->StringVar(&rules, "rules", "",
                "Comma-separated list of rule IDs to include (e.g., "
                "structural-checks,dialogue-balance)");
  fs->StringVar(&excludeRules, "exclude-rules", "",
                "Comma-separated list of rule IDs to exclude (e.g., dialogue-balance)");
  fs->StringVar(&includeRule, "include-rule", "",
                "Single rule ID to include (alternative to --rules)");
  fs->StringVar(&excludeRule, "exclude-rule", "",
                "Single rule ID to exclude (alternative to --exclude-rules)");
  if (auto exit = ParseFlagsOrStop(*fs, pre.Remaining, kExitUsage)) return *exit;
  const bool full = fullFlag || pre.Full;
  // The engine and the trigger go into the run record as given: a misspelt
  // one would be stored as if it named something.
  if (!CheckOneOf("engine", "engines", engineName, AnalysisEngines()) ||
      !CheckOneOf("trigger", "triggers", trigger, AnalysisTriggers())) {
    return kExitUsage;
  }

  // 4. Run identifier. The record file is named after it, so a given one must
  // be a single safe file-name component; refused before anything is written.
  if (runID.empty()) {
    runID = analysis::RunWriter().GenerateRunID();
  } else if (!isSafeRunID(runID)) {
    (void)Err("Error: invalid run ID: {}\n", runID);
    return kExitUsage;
  }

  // Rule selection: pre-scan values first, then the equals-sign forms. An id
  // that names no rule would run nothing (or miss its exclusion) and the run
  // would report a clean story: refused before anything is read or written.
  rule::RulesetConfig selection;
  selection.Ruleset = ruleset;
  selection.Excluded = pre.Excluded;
  selection.Included = pre.Included;
  if (!rules.empty()) appendSplit(selection.Included, rules);
  if (!includeRule.empty()) selection.Included.emplace_back(base::text::TrimSpace(includeRule));
  if (!excludeRules.empty()) appendSplit(selection.Excluded, excludeRules);
  if (!excludeRule.empty()) selection.Excluded.emplace_back(base::text::TrimSpace(excludeRule));
  for (const auto* ids : {&selection.Included, &selection.Excluded}) {
    for (const std::string& id : *ids) {
      if (!CheckOneOf("rule", "rules", id, rule::builtinRuleIDs())) return kExitUsage;
    }
  }

  // The scope asked for, checked as far as the flag alone tells; its target
  // is checked against the story graph once that is read.
  std::optional<story::Scope> askedScope;
  if (!scopeFlag.empty() && scopeFlag != "story") {
    askedScope = parseScopeFlag(scopeFlag);
    if (!checkScopeKind(scopeFlag, *askedScope)) return kExitUsage;
  }

  // 5. Project.
  auto loaded = OpenProject(ctx.Project);
  if (!loaded) return kExitNotFound;
  project::Loader& loader = *loaded;

  // 6. Paths.
  AnalyzeOutcome o;
  o.Full = full;
  o.StoryJSONPath = loader.ResolveStoryJSON();
  o.StoryJSONCached = loader.IsPathCached(project::CachedPath::kStoryJSON);
  o.TextFountainPath = loader.ResolveTextFountain();
  o.TextFountainCached = loader.IsPathCached(project::CachedPath::kTextFountain);
  o.MetadataDir = loader.ResolveMetadataDir();
  o.MetadataDirCached = loader.IsPathCached(project::CachedPath::kMetadataDir);
  o.OptionalFiles = loader.ResolveOptionalMetadataFiles();
  // The event log is read once: the line count folds each record into the
  // event scope as it goes (step 8 uses it).
  story::EventScopeCollector collector;
  size_t eventCount = 0;
  bool eventsDecode = true;
  project::Loader::LineCheck eventLines;
  eventLines.Line = [&](std::string_view line) {
    if (!eventsDecode) return base::json::Valid(line);
    story::EventScopeCollector::LineResult r = collector.AddLine(line);
    if (r.Decodes) {
      ++eventCount;
    } else {
      eventsDecode = false;  // the reader stops at the first record it refuses
    }
    return r.Valid;
  };
  eventLines.Overlong = [&] { eventsDecode = false; };
  o.OptionalInfo = loader.LoadOptionalMetadataFiles(
      {{std::string(project::kEventLogName), std::move(eventLines)}});

  auto optionalPath = [&](std::string_view name) -> std::string {
    auto it = o.OptionalFiles.find(std::string(name));
    return it == o.OptionalFiles.end() ? std::string() : it->second;
  };

  // 7. Story graph.
  auto parsed = story::Parser().Parse(StoryGraphToRead(loader, o.StoryJSONPath));
  if (!parsed.ok()) {
    (void)Err("Error: failed to parse story graph: {}\n", parsed.error().Text());
    return kExitNotFound;
  }
  const story::StoryGraph& graph = *parsed;
  story::Traverser traverser(graph);
  const story::TraverseResult whole = traverser.Traverse();
  o.StoryRecord = traverser.GetStory();
  if (askedScope && !checkScopeTarget(scopeFlag, *askedScope, whole)) {
    return kExitUsage;
  }

  // 8. Event scope: a log that cannot be read gives no candidate, silently.
  // The log was folded into its scope as it was counted, never held whole.
  std::optional<story::Scope> candidate;
  if (auto it = o.OptionalInfo.find(std::string(project::kEventLogName));
      !optionalPath(project::kEventLogName).empty() && it != o.OptionalInfo.end() &&
      it->second.Readable && eventsDecode && eventCount > 0) {
    candidate = collector.Result();
    o.ComputedFromEvents = true;
  }

  // 9. State hash and the last one recorded.
  story::StateHashComputer hasher;
  bool haveHash = false;
  std::string previousScreenplay;
  if (auto h = hasher.ComputeStateHash(graph); h.ok()) {
    haveHash = true;
    o.CurrentHash = std::move(*h);
    // Read where the log belongs, not only where the loader found a file: a
    // directory in its place must not pass for a project never analysed.
    auto prev = hasher.LoadPreviousAnalysedState(
        o.MetadataDir.empty()
            ? std::string()
            : project::Layout(loader.GetProjectPath(), o.MetadataDir).StoryStateLog());
    if (prev.ok()) {
      o.PreviousHash = std::move(prev->StateHash);
      previousScreenplay = std::move(prev->ScreenplayDigest);
    } else {
      o.StateLogUnreadable = true;
      (void)Err("Warning: {}\n", prev.error().Text());
    }
    o.HashMatches = !o.PreviousHash.empty() && o.PreviousHash == o.CurrentHash;
  }

  // The screenplay as the rules are about to read it. Three of the rules
  // read it, and it is the file a writer edits: a story graph unchanged
  // since the last recorded analysis says nothing about it. Taken before the
  // rules run, so an edit made while they read is seen by the next run. One
  // that cannot be read has no digest and never matches.
  std::string screenplayDigest;
  {
    std::string path = o.TextFountainPath;
    if (path.empty() && !loader.GetProjectPath().empty()) path = loader.GetLayout().Screenplay();
    if (auto d = story::ScreenplayDigest(path); d.ok()) screenplayDigest = std::move(*d);
  }
  if (!o.PreviousHash.empty() && !full) {
    o.ScreenplayUnrecorded = previousScreenplay.empty();
    o.ScreenplayChanged = screenplayDigest.empty() || screenplayDigest != previousScreenplay;
  }

  // 10. Hash-delta scope, only for projects without a usable event log.
  if (haveHash && !candidate && !o.HashMatches && !o.PreviousHash.empty() &&
      !o.MetadataDir.empty()) {
    auto cached = hasher.LoadPreviousStoryGraph(
        project::Layout(loader.GetProjectPath(), o.MetadataDir).GraphCache());
    if (cached.ok() && cached->has_value()) {
      candidate = story::ComputeScopeFromHashDelta(graph, &**cached);
      o.ComputedFromHash = true;
    }
  }

  // 11. Metadata directory, created when missing, and written only when it
  // is a directory of its own: one reached through a link (which may lead
  // anywhere) is refused once, naming it, and nothing is written through it.
  std::vector<std::string> warnings;
  bool metadataWritable = false;
  if (!loader.GetProjectPath().empty()) {
    std::string dir = loader.GetLayout().MetadataDir();
    base::Status real = base::files::MkdirAllReal(dir, 0755);
    if (real.ok()) {
      if (o.MetadataDir.empty()) o.MetadataDir = dir;
      metadataWritable = true;
    } else if (!o.MetadataDir.empty()) {
      std::string w = fmt::format("Failed to write to metadata directory: {}", real.error().Text());
      (void)Err("Warning: {}\n", w);
      warnings.push_back(std::move(w));
    }
  }

  // From here on the metadata directory, when there is one, exists; it is
  // written only when metadataWritable.
  const project::Layout layout(loader.GetProjectPath(), o.MetadataDir);

  // 12. Scope. A changed screenplay may have changed any scene's findings.
  if (full) {
    o.Scope = story::Scope::StoryScope();
  } else if (askedScope) {
    o.Scope = *askedScope;
  } else if (o.ScreenplayChanged) {
    o.Scope = story::Scope::StoryScope();
  } else if (candidate && !o.PreviousHash.empty()) {
    // An incremental scope is an increment over a recorded complete
    // analysis. Without one, the findings outside the event log's targets
    // were never looked for, and a state recorded after such a run would let
    // every later run skip them: the whole story is analysed instead.
    o.Scope = *candidate;
  } else {
    o.Scope = story::Scope::StoryScope();
  }
  if (o.Scope.Kind != "story" && hasTargets(o.Scope.Targets)) {
    o.Traverse = filterTraverseResult(whole, o.Scope);
  } else {
    o.Traverse = whole;
  }

  // 14. Skip decision and rules. The recorded state stands for an analysis
  // that left every finding of that state in the signal log (see step 16), so
  // an unchanged story needs no rules.
  rule::Engine engine = rule::NewEngine();
  engine.SetConfig(selection);
  const bool scopeNarrowed = !full && askedScope.has_value();
  o.Skipped = o.HashMatches && !o.ScreenplayChanged && !full && !scopeNarrowed;
  if (!o.Skipped) {
    // The screenplay is read once for the three rules that look at it. One
    // that cannot be read, or whose scenes are not the graph's, is a
    // warning: the story rules still run.
    std::optional<story::Screenplay> screenplay;
    auto warn = [&](std::string w) {
      (void)Err("Warning: {}\n", w);
      warnings.push_back(std::move(w));
    };
    if (auto unreadable = unreadableScreenplay(loader, o.TextFountainPath)) {
      warn(std::move(*unreadable));
    } else if (!o.TextFountainPath.empty()) {
      auto read = story::FountainParser().Parse(o.TextFountainPath);
      if (read.ok()) {
        screenplay = std::move(*read);
      } else {
        warn(read.error().Text());
      }
    }
    if (screenplay && (engine.shouldRunRule(rule::kScenePurpose) ||
                       engine.shouldRunRule(rule::kPacingAndDensity))) {
      if (rule::ScenePairing p = rule::PairScenes(graph, *screenplay); !p.Paired()) {
        o.Unpaired = p;
        warn(unpairedText(p));
      }
    }
    o.Signals =
        engine.AnalyzeStoryWithScreenplay(graph, o.Scope, screenplay ? &*screenplay : nullptr);
  }

  // 15. Detected records: one pass over the log for the whole batch; each
  // finding ends up under the identifier the log holds it by.
  if (!o.Signals.empty() && metadataWritable) {
    auto results = signal::SignalGenerator().WriteSignalDetectedEvents(
        layout.SignalLog(), std::span<signal::Signal>(o.Signals));
    for (const auto& st : results) {
      if (st.ok()) continue;
      // The log's own text may already start with the same words; say them once.
      constexpr std::string_view kPrefix = "failed to write signal event: ";
      std::string cause = st.error().Text();
      if (cause.starts_with(kPrefix)) cause.erase(0, kPrefix.size());
      std::string w = fmt::format("Failed to write signal event: {}", cause);
      (void)Err("Warning: {}\n", w);
      warnings.push_back(std::move(w));
    }
  }

  // 16. Snapshot and graph cache of a new story state (or of the first run),
  // only after an analysis whose findings all reached the signal log: the
  // whole story (or, after a recorded analysis, the change scope against the
  // cached graph or the event scope), every built-in rule, no failed write and
  // a screenplay that could be read and whose scenes pair with the graph's. A
  // later run on this state skips the rules, so a narrowed or failed run must
  // leave the state unrecorded, and the next run analyses
  // again (the log's duplicate check keeps records from doubling). Not when
  // the state log could not be read: the state may well be recorded already,
  // and a record appended on every run would pile up duplicates.
  const std::optional<std::vector<std::string>> executed = engine.GetExecutedRules();
  const bool everyRule = executed && executed->size() == rule::builtinRuleIDs().size();
  // A run on an unchanged graph records the state again when the screenplay
  // it read is not the one recorded (a forced run included), so the next
  // run with nothing changed skips.
  const bool screenplayNew = screenplayDigest != previousScreenplay;
  if (metadataWritable && haveHash && (!o.HashMatches || screenplayNew) &&
      !screenplayDigest.empty() && !o.StateLogUnreadable && !scopeNarrowed && everyRule &&
      warnings.empty()) {
    // A state that is not recorded only costs the next run its skip, but
    // the writer is told: something is in the way of the log.
    if (base::Status saved =
            hasher.SaveStoryState(layout.StoryStateLog(), o.CurrentHash, screenplayDigest);
        !saved.ok()) {
      std::string w = saved.error().Text();
      (void)Err("Warning: {}\n", w);
      warnings.push_back(std::move(w));
    }
    (void)hasher.SaveStoryGraphCache(layout.GraphCache(), graph);
  }

  // 17. Run record.
  const base::Duration elapsed = base::Time::NowLocal().Sub(start);
  analysis::RunRecord record;
  record.RunID = runID;
  record.BinaryVersion = version::GetBuildInfo().Version;
  record.Timestamp = start;
  record.Duration = elapsed.String();
  record.Trigger = trigger;
  record.Engine = engineName;
  record.Scope.Kind = o.Scope.Kind;
  record.Scope.Targets = o.Scope.Targets;
  record.Scope.ComputedFromEvents = o.ComputedFromEvents;
  record.Scope.ComputedFromHash = o.ComputedFromHash;
  record.Scope.FullAnalysisForced = full;
  record.Rules.Ruleset = selection.Ruleset;
  record.Rules.Included = selection.Included;
  record.Rules.Excluded = selection.Excluded;
  record.Rules.Executed = executed;
  record.Result.SignalsEmitted = static_cast<int64_t>(o.Signals.size());
  record.Result.ScopesEvaluated = std::vector<std::string>{scopeEvaluated(o.Scope)};
  record.Result.StateHash = o.CurrentHash;
  record.Result.HashMatches = o.HashMatches;
  record.Warnings = warnings;
  if (metadataWritable) {
    base::Status st = analysis::RunWriter().WriteRunRecord(o.MetadataDir, record);
    if (!st.ok()) {
      // The writer's own text may already start with the same words; say them once.
      constexpr std::string_view kPrefix = "failed to write analysis run record";
      std::string cause = st.error().Text();
      if (cause.starts_with(kPrefix)) {
        (void)Err("Warning: {}\n", cause);
      } else {
        (void)Err("Warning: {}: {}\n", kPrefix, cause);
      }
    }
  }

  // 18. Report. A skipped run reports no findings of its own: the hint says
  // where the earlier ones are.
  if (ctx.IsJSON()) {
    outputAnalyzeJSON(o);
  } else {
    outputAnalyzeText(o);
  }
  if (o.Skipped && !o.MetadataDir.empty()) {
    if (auto open = countOpenSignals(layout.SignalLog())) {
      (void)Err("Hint: {} open signal(s) from earlier analyses; run 'tavik-vesk signals list' to "
                "see them\n",
                *open);
    }
  }

  // 19. Exit.
  if (!warnings.empty()) {
    if (!ctx.IsJSON()) {
      (void)WriteErr(
          "\n\u26a0\ufe0f  Analysis completed with warnings (partial failure). Exit code: 4\n");
    }
    return kExitPartial;
  }
  return kExitOK;
}

}  // namespace vesk::cli
