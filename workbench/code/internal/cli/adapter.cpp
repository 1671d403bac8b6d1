/*
 * Runs the external CLI tool as a child process to parse screenplays, query parsed packages and
 * their graph, ingest the graph and read stored analyses, and turns its JSON answers into domain
 * values. Most queries check their arguments, take a base::answer::Lease, run through runCombined
 * and then decode the text while the lease is still held. runCombined bounds the output, logs each
 * run and turns a failed run into a CLIError, and decode errors pass through decodeFailure.
 * ParseScreenplay instead streams the tool's output line by line to a callback. The AI provider
 * and model are read and replaced under mu_, and the CLI path is set once at construction.
 */
#include "internal/cli/adapter.h"

#include <optional>
#include <utility>

#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "base/tool_limits.h"
#include "base/tool_words.h"
#include "internal/activity/activity.h"
#include "internal/cli/analysis.h"
#include "internal/cli/answers.h"
#include "internal/cli/stream.h"
#include "internal/config/config.h"
#include "internal/domain/title.h"

namespace workbench::cli {

namespace {

// The number of code points of a successful run's output that reach the debug log. A failed run's
// output is logged at error level with kFailureLogLimit, twice as much.
constexpr size_t kOutputLogLimit = 600;
constexpr size_t kFailureLogLimit = 1200;

const base::Error kPackageRequired("zezi path is required");

// packageRefused: why `package` cannot be a tool's positional word: missing,
// or read as an option ("zezi path must not begin with '-'").
std::optional<base::Error> packageRefused(const std::string& package) {
  if (package.empty()) return kPackageRequired;
  return base::tool::RefuseOptionWord("zezi path", package);
}

std::string trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

// Used only to build the args field of the start log line. Words are joined by single spaces with
// no quoting, and an empty list gives an empty string.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// decodeFailure: "failed to parse <what> response: <cause>"; a refusal of the
// answers' budget is no failure to parse and stays as it is.
base::Error decodeFailure(std::string_view what, const base::Error& cause) {
  if (cause.Is(&base::answer::kErrNoRoom)) return cause;
  return base::Error::Wrap("failed to parse " + std::string(what) + " response", cause);
}

}  // namespace

// The CLI path is resolved once from the configuration. If resolution fails, the error is wrapped
// and no adapter is made; provider and model are trimmed by the constructor.
base::Result<std::shared_ptr<Adapter>> NewAdapter(const domain::Config& configuration) {
  base::Result<std::string> path = config::ResolveCLIPath(configuration);
  if (!path) return base::Error::Wrap("failed to resolve CLI path", path.error());
  return std::make_shared<Adapter>(std::move(*path), configuration.AIProvider,
                                   configuration.AIModel);
}

// Maps a title to <projectsDir>/<normalized name>.zezi. A title whose normalized name is empty is
// refused, so no file is ever named just ".zezi".
base::Result<std::string> ResolveTargetPath(std::string_view projectsDir, std::string_view title) {
  std::string name = domain::NormalizeProjectFilename(title);
  if (name.empty()) return base::Error("title resulted in empty filename");
  return base::paths::Join(projectsDir, name + ".zezi");
}

// Shortens text to at most `limit` code points, the last three being "...". For example, limit 600
// and a 700-code-point text give keep 597, so 597 code points plus "..." come back, 600 in all.
// Text at or under the limit is returned whole, and a limit under 3 gives just "...".
std::string truncateLogField(std::string_view text, size_t limit) {
  if (base::text::RuneCount(text) <= limit) return std::string(text);
  size_t keep = limit >= 3 ? limit - 3 : 0;
  // Walk `keep` code points; an invalid byte counts as one, as RuneCount does.
  size_t pos = 0;
  for (size_t n = 0; n < keep && pos < text.size(); ++n) {
    auto c = static_cast<unsigned char>(text[pos]);
    // The sequence length is read from the UTF-8 lead byte. Below 0x80 is one byte, 110xxxxx two,
    // 1110xxxx three and 11110xxx four. A stray continuation byte or any other lead counts as one.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text, or whose following bytes are not all 10xxxxxx, is
    // invalid and only its first byte is consumed. This way the cut never lands inside a
    // well-formed character.
    bool valid = pos + len <= text.size();
    for (size_t i = 1; valid && i < len; ++i) {
      valid = (static_cast<unsigned char>(text[pos + i]) & 0xC0) == 0x80;
    }
    pos += valid ? len : 1;
  }
  return std::string(text.substr(0, pos)) + "...";
}

// The output is trimmed to become the message. Blank output, as when the process could not be run
// or read at all, falls back to "command failed". The underlying failure is kept with the error.
CLIError formatCommandError(std::string_view runName, std::string_view output,
                            const base::Error& failure) {
  std::string message = trimmed(output);
  if (message.empty()) message = "command failed";
  return CLIError{std::string(runName), std::move(message), failure};
}

// Provider and model are trimmed on the way in, as SetAnalysisOptions does.
Adapter::Adapter(std::string cliPath, std::string_view aiProvider, std::string_view aiModel)
    : cliPath_(std::move(cliPath)), options_{trimmed(aiProvider), trimmed(aiModel)} {}

void Adapter::SetAnalysisOptions(std::string_view provider, std::string_view model) {
  // The new options are built and trimmed before the lock is taken, so mu_ is held only for the
  // swap.
  Options next{trimmed(provider), trimmed(model)};
  std::lock_guard<std::mutex> lock(mu_);
  options_ = std::move(next);
}

std::string Adapter::AIProvider() const {
  // A copy is returned under the lock, so a concurrent SetAnalysisOptions cannot change the string
  // while it is read.
  std::lock_guard<std::mutex> lock(mu_);
  return options_.Provider;
}

std::string Adapter::AIModel() const {
  std::lock_guard<std::mutex> lock(mu_);
  return options_.Model;
}

std::string Adapter::program() const {
  // The resolved path runs as it is, never looked up again.
  if (cliPath_.find('/') == std::string::npos) return "./" + cliPath_;
  return cliPath_;
}

// Both runCombined and ParseScreenplay build their commands here, so every run goes through
// program() and gets DieWithParent.
base::process::Command Adapter::toolCommand(std::vector<std::string> args,
                                            std::stop_token stop) const {
  base::process::Command cmd(program(), std::move(args), std::move(stop));
  // A workbench killed outright must not leave its tool runs working on.
  cmd.DieWithParent = true;
  return cmd;
}

// Runs one tool command to completion and returns its combined output. On failure it returns a
// CLIError whose message is the trimmed output and whose cause says why the run failed. runName
// only labels the log lines and the error.
base::Result<std::string> Adapter::runCombined(std::stop_token stop, std::string_view runName,
                                               const std::vector<std::string>& args,
                                               base::answer::Lease& lease) const {
  activity::Info("tavik-tools cmd start", "op", runName, "args", joinArgs(args));
  // Read up to the daemon's bound, into the program's budget for answers in
  // flight: past the bound the tool is killed, so no answer can fill the
  // workbench's memory, nor can many answers together.
  const base::process::Command cmd = toolCommand(args, std::move(stop));
  base::Result<base::process::CombinedResult> ran =
      base::process::CombinedOutput(cmd, base::tool::ReadLimits(cmd, lease));
  // When the process could not be run or read, there is no output to log or report.
  std::string output = ran ? std::move(ran->Output) : std::string();
  std::optional<base::Error> failure;
  // Failures are checked in order. Output past the read bound becomes base::tool::OutputTooLarge()
  // in place of the process layer's error. Any other run error is kept as it is. A run that ended
  // without success is described by EndText of its status.
  if (!ran && ran.error().Is(&base::process::kErrOutputTooLarge)) {
    failure = base::tool::OutputTooLarge();
  } else if (!ran) {
    failure = ran.error();
  } else if (!ran->Status.Success()) {
    failure = base::Error(base::tool::EndText(ran->Status));
  }
  // The logs get the trimmed text cut to a limit, while the caller gets the untrimmed output.
  std::string trimmedOutput = trimmed(output);
  if (failure) {
    activity::Error("tavik-tools cmd failed", "op", runName, "error", *failure, "output",
                    truncateLogField(trimmedOutput, kFailureLogLimit));
    return formatCommandError(runName, output, *failure).ToError();
  }
  // Output that is only white space is not logged.
  if (!trimmedOutput.empty()) {
    activity::Debug("tavik-tools cmd output", "op", runName, "output",
                    truncateLogField(trimmedOutput, kOutputLogLimit));
  }
  activity::Info("tavik-tools cmd ok", "op", runName);
  return output;
}

// ---- parsing ----------------------------------------------------------------

base::Status Adapter::ParseScreenplay(std::stop_token stop, const std::string& input,
                                      const std::string& output, const LineHandler& onLine) {
  // Both paths must be non-empty before either is checked further or anything runs.
  if (input.empty() || output.empty()) return base::Error("input and output paths are required");
  // The output path follows its flag; the input stands alone.
  if (auto refused = base::tool::RefuseOptionWord("input path", input)) return *refused;
  activity::Info("cli parse start", "input", input, "output", output);
  // Output is streamed through StreamCommand instead of being read whole by runCombined, so no
  // Lease is taken for this run.
  base::process::Command cmd =
      toolCommand({"parser", "parse", "--output", output, input}, std::move(stop));
  // Each non-blank line is logged trimmed, then handed to onLine untrimmed. A non-ok status from
  // onLine is returned to StreamCommand, and with no onLine every line is accepted.
  base::Status s = StreamCommand(cmd, [&onLine](const std::string& line) -> base::Status {
    if (std::string t = trimmed(line); !t.empty()) activity::Info("tavik-tools parser", "line", t);
    if (onLine) return onLine(line);
    return base::Status::Ok();
  });
  if (!s.ok()) {
    activity::Error("cli parse failed", "input", input, "error", s.error());
    // The status StreamCommand returns is wrapped under the ParseScreenplay name.
    return WrapError("ParseScreenplay", "failed to execute parse command", s.error());
  }
  activity::Info("cli parse completed", "output", output);
  return base::Status::Ok();
}

// ---- parser queries -----------------------------------------------------------

base::Result<domain::ProjectSummary> Adapter::QueryProjectSummary(std::stop_token stop,
                                                                  const std::string& package) {
  if (auto refused = packageRefused(package)) return *refused;
  // One answer in flight at a time: each is let go before the next is read.
  std::optional<StatisticsAnswer> s;
  {
    base::answer::Lease lease(stop);
    // The stop token is copied here, not moved, because the compositions run below needs it too.
    base::Result<std::string> stats = runCombined(
        stop, "QueryProjectSummary.statistics",
        {"parser", "query", "--type", "statistics", "--format", "json", package}, lease);
    if (!stats) return stats.error();
    base::Result<StatisticsAnswer> decoded = decodeStatistics(lease, *stats);
    if (!decoded) return decodeFailure("statistics", decoded.error());
    // The decoded counts are copied out so that the statistics answer and its lease can end with
    // this block.
    s = *decoded;
  }
  base::answer::Lease lease(stop);
  base::Result<std::string> comps = runCombined(
      stop, "QueryProjectSummary.compositions",
      {"parser", "query", "--type", "compositions", "--format", "json", package}, lease);
  if (!comps) return comps.error();
  base::Result<CompositionsAnswer> c = decodeCompositions(lease, *comps);
  if (!c) return decodeFailure("compositions", c.error());
  // Scenes, characters and locations come from the statistics answer, and the composition count
  // comes from compositionsCount over the compositions answer. If either run or decode fails, no
  // summary is returned.
  return domain::ProjectSummary{s->Scenes, s->Characters, s->Locations, compositionsCount(*c)};
}

// Shared path for list queries: one run with --type queryType, then decode(lease, answer) while
// the lease is still held. Decode failures are logged with their type and reported as "failed to
// parse <queryType> response", unless the answers' budget refused them.
template <class T, class Decode>
base::Result<std::vector<T>> Adapter::queryParserJSON(std::stop_token stop,
                                                      const std::string& package,
                                                      const std::string& queryType, Decode decode) {
  if (auto refused = packageRefused(package)) return *refused;
  base::answer::Lease lease(stop);
  base::Result<std::string> answer =
      runCombined(std::move(stop), "queryParserJSON." + queryType,
                  {"parser", "query", "--type", queryType, "--format", "json", package}, lease);
  if (!answer) return answer.error();
  base::Result<std::vector<T>> list = decode(lease, *answer);
  if (!list) {
    activity::Error("cli parser query decode failed", "type", queryType, "error", list.error());
    return decodeFailure(queryType, list.error());
  }
  return list;
}

base::Result<std::vector<domain::SceneSummary>> Adapter::QueryScenes(std::stop_token stop,
                                                                     const std::string& package) {
  return queryParserJSON<domain::SceneSummary>(std::move(stop), package, "scenes", decodeScenes);
}

base::Result<domain::SceneSummary> Adapter::QuerySceneByID(std::stop_token stop,
                                                           const std::string& package,
                                                           const std::string& sceneID) {
  // The scene id is checked before the package, so an empty id is reported even when the package
  // is also missing. The id goes right after its --scene flag, not as the positional word.
  if (sceneID.empty()) return base::Error("scene id is required");
  if (auto refused = packageRefused(package)) return *refused;
  base::answer::Lease lease(stop);
  base::Result<std::string> answer = runCombined(
      std::move(stop), "QuerySceneByID",
      {"parser", "query", "--type", "scene_by_id", "--scene", sceneID, "--format", "json", package},
      lease);
  if (!answer) return answer.error();
  base::Result<domain::SceneSummary> scene = decodeScene(lease, *answer);
  if (!scene) return decodeFailure("scene_by_id", scene.error());
  return scene;
}

base::Result<std::vector<domain::CharacterSummary>> Adapter::QueryCharacters(
    std::stop_token stop, const std::string& package) {
  base::Result<std::vector<domain::CharacterSummary>> list =
      queryParserJSON<domain::CharacterSummary>(std::move(stop), package, "characters",
                                                decodeCharacters);
  // The list is sorted only when the run and decode succeed; an error passes through unchanged.
  if (list) sortCharacters(*list);
  return list;
}

base::Result<std::vector<domain::LocationSummary>> Adapter::QueryLocations(
    std::stop_token stop, const std::string& package) {
  return queryParserJSON<domain::LocationSummary>(std::move(stop), package, "locations",
                                                  decodeLocations);
}

// flag and value go in as one pair ahead of the package, e.g. "--filter-char <name>". The callers
// refuse an empty value, and the package is checked here.
base::Result<std::vector<domain::SceneSummary>> Adapter::queryScenesWithFilters(
    std::stop_token stop, const std::string& package, const std::string& flag,
    const std::string& value) {
  if (auto refused = packageRefused(package)) return *refused;
  base::answer::Lease lease(stop);
  base::Result<std::string> answer = runCombined(
      std::move(stop), "queryScenesWithFilters",
      {"parser", "query", "--type", "scenes", "--format", "json", flag, value, package}, lease);
  if (!answer) return answer.error();
  base::Result<std::vector<domain::SceneSummary>> scenes = decodeScenes(lease, *answer);
  if (!scenes) return decodeFailure("scenes", scenes.error());
  return scenes;
}

base::Result<std::vector<domain::SceneSummary>> Adapter::QueryScenesByCharacter(
    std::stop_token stop, const std::string& package, const std::string& name) {
  if (name.empty()) return base::Error("character name is required");
  return queryScenesWithFilters(std::move(stop), package, "--filter-char", name);
}

base::Result<std::vector<domain::SceneSummary>> Adapter::QueryScenesByLocation(
    std::stop_token stop, const std::string& package, const std::string& name) {
  if (name.empty()) return base::Error("location name is required");
  return queryScenesWithFilters(std::move(stop), package, "--filter-location", name);
}

// ---- graph queries ------------------------------------------------------------

base::Result<std::vector<std::string>> Adapter::querySceneIDsByLinkedEntity(
    std::stop_token stop, const std::string& package, const std::string& id) {
  if (auto refused = packageRefused(package)) return *refused;
  base::answer::Lease lease(stop);
  base::Result<std::string> answer =
      runCombined(std::move(stop), "querySceneIDsByLinkedEntity.relationships",
                  {"graph", "query", "relationships", package}, lease);
  if (!answer) return answer.error();
  base::Result<GraphList> rels = parseGraphQueryList(lease, *answer, "relationships");
  if (!rels) return decodeFailure("graph relationships", rels.error());
  // The tool is asked for every relationship in the package, and the filtering on id happens here
  // in linkedSceneIDs. This lets one helper serve character and location ids alike.
  return linkedSceneIDs(rels->Items, id);
}

base::Result<std::vector<std::string>> Adapter::QuerySceneIDsByCharacterID(
    std::stop_token stop, const std::string& package, const std::string& characterID) {
  // An empty id is refused here because the shared helper does not check id itself.
  if (characterID.empty()) return base::Error("character id is required");
  return querySceneIDsByLinkedEntity(std::move(stop), package, characterID);
}

base::Result<std::vector<std::string>> Adapter::QuerySceneIDsByLocationID(
    std::stop_token stop, const std::string& package, const std::string& locationID) {
  if (locationID.empty()) return base::Error("location id is required");
  return querySceneIDsByLinkedEntity(std::move(stop), package, locationID);
}

base::Result<domain::GraphSummary> Adapter::QueryGraphSummary(std::stop_token stop,
                                                              const std::string& package) {
  if (auto refused = packageRefused(package)) return *refused;
  // Each answer is counted as soon as it is read and then dropped, so the
  // two answers and their decoded lists are never held at once. A failure to
  // decode the first is still reported after a failure to run the second.
  std::optional<base::Result<domain::GraphSummary>> counted;
  {
    base::answer::Lease lease(stop);
    base::Result<std::string> entities = runCombined(
        stop, "QueryGraphSummary.entities", {"graph", "query", "entities", package}, lease);
    if (!entities) return entities.error();
    base::Result<GraphList> e = parseGraphQueryList(lease, *entities, "entities");
    if (e) {
      // Entities are counted against an empty relationship list. Relationship counts come from a
      // second graphSummary call, and the two halves are merged at the end.
      counted = graphSummary(*e, GraphList{});
    } else {
      counted = decodeFailure("graph entities", e.error());
    }
  }
  base::answer::Lease lease(stop);
  base::Result<std::string> relationships = runCombined(
      stop, "QueryGraphSummary.relationships", {"graph", "query", "relationships", package}, lease);
  if (!relationships) return relationships.error();
  if (!*counted) return counted->error();
  // The relationships answer is parsed only after the entities result is known to be good.
  base::Result<GraphList> r = parseGraphQueryList(lease, *relationships, "relationships");
  if (!r) return decodeFailure("graph relationships", r.error());
  // TotalEntities and EntityTypes come from the entities half; every other field comes from the
  // relationships-only summary.
  domain::GraphSummary both = graphSummary(GraphList{}, *r);
  both.TotalEntities = (*counted)->TotalEntities;
  both.EntityTypes = std::move((*counted)->EntityTypes);
  return both;
}

base::Status Adapter::IngestGraph(std::stop_token stop, const std::string& package) {
  if (auto refused = packageRefused(package)) return *refused;
  // The tool's output is not used, only whether the ingest run succeeded. It is still read under a
  // lease, so its size stays bounded like any answer.
  base::answer::Lease lease(stop);
  base::Result<std::string> out =
      runCombined(std::move(stop), "IngestGraph", {"graph", "ingest", package}, lease);
  if (!out) return out.error();
  return base::Status::Ok();
}

// ---- stored analyses ----------------------------------------------------------

base::Result<std::string> Adapter::queryAnalysis(std::stop_token stop, std::string_view runName,
                                                 const std::string& package, std::string_view kind,
                                                 const std::string& id, std::string_view idName,
                                                 base::answer::Lease& lease) {
  // The checks run in order: package, empty id, then an id that would be read as an option, since
  // the id is a positional word after the kind. For example, idName "scene id" gives "scene id is
  // required".
  if (auto refused = packageRefused(package)) return *refused;
  if (id.empty()) return base::Error(std::string(idName) + " is required");
  if (auto refused = base::tool::RefuseOptionWord(idName, id)) return *refused;
  // The lease belongs to the caller, so the answer stays counted against the budget until the
  // caller has parsed it.
  return runCombined(std::move(stop), runName,
                     {"bot", "query-analysis", package, std::string(kind), id, "--json"}, lease);
}

base::Result<domain::SceneAnalysis> Adapter::QuerySceneAnalysis(std::stop_token stop,
                                                                const std::string& package,
                                                                const std::string& sceneID) {
  // The lease is made before the run and lives until the parse is done. The character and location
  // queries below follow the same shape with their own kind and id name.
  base::answer::Lease lease(stop);
  base::Result<std::string> answer = queryAnalysis(std::move(stop), "QuerySceneAnalysis", package,
                                                   "scene", sceneID, "scene id", lease);
  if (!answer) return answer.error();
  base::Result<domain::SceneAnalysis> a = parseSceneAnalysis(lease, *answer);
  if (!a) return decodeFailure("scene analysis", a.error());
  return a;
}

base::Result<domain::CharacterAnalysis> Adapter::QueryCharacterAnalysis(
    std::stop_token stop, const std::string& package, const std::string& characterID) {
  base::answer::Lease lease(stop);
  base::Result<std::string> answer =
      queryAnalysis(std::move(stop), "QueryCharacterAnalysis", package, "character", characterID,
                    "character id", lease);
  if (!answer) return answer.error();
  // A parse failure is reported as "failed to parse character analysis response" unless the
  // answers' budget refused it.
  base::Result<domain::CharacterAnalysis> a = parseCharacterAnalysis(lease, *answer);
  if (!a) return decodeFailure("character analysis", a.error());
  return a;
}

base::Result<domain::LocationAnalysis> Adapter::QueryLocationAnalysis(
    std::stop_token stop, const std::string& package, const std::string& locationID) {
  base::answer::Lease lease(stop);
  base::Result<std::string> answer =
      queryAnalysis(std::move(stop), "QueryLocationAnalysis", package, "location", locationID,
                    "location id", lease);
  if (!answer) return answer.error();
  // As above, the location answer is parsed while its lease is still held.
  base::Result<domain::LocationAnalysis> a = parseLocationAnalysis(lease, *answer);
  if (!a) return decodeFailure("location analysis", a.error());
  return a;
}

}  // namespace workbench::cli
