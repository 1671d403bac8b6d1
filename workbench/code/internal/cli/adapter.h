// The tool adapter: the one object through which the workbench runs
// tavik-tools. Every operation checks its arguments, starts the tool with a
// fixed argument list (no shell), waits for it to end and turns its answer
// into the workbench's records. Nothing is cached: each call sees the package
// as it is on disk.
//
// Every operation takes a stop token first: stopping it kills the running
// tool's process group, and the run then fails like any other. There is no
// time limit of its own.
//
// A value that stands alone on the tool's command line (the package path, the
// input of a parse, the id of a stored analysis) may come from a package and
// must never be read as an option: one that begins with "-" is refused before
// the tool starts (base::tool::RefuseOptionWord: "zezi path must not begin
// with '-'", "input path ...", "scene id ...", "character id ...",
// "location id ..."). Values that follow their flag ("--scene <id>") are
// taken as they are.
//
// Thread safety: every method may be called from several threads at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/answer_budget.h"
#include "base/errors.h"
#include "base/process.h"
#include "base/unixsock.h"
#include "internal/cli/errors.h"
#include "internal/cli/line_scanner.h"
#include "internal/domain/analysis.h"
#include "internal/domain/config.h"
#include "internal/domain/summary.h"

namespace workbench::cli {

class Adapter;

// NewAdapter: an adapter for the tool that config::ResolveCLIPath finds, with
// the configuration's AI provider and model (trimmed); "failed to resolve CLI
// path: <cause>" when there is none.
base::Result<std::shared_ptr<Adapter>> NewAdapter(const domain::Config& configuration);

// ResolveTargetPath: where an import of `title` creates its package:
// <projectsDir>/<normalised title>.zezi, cleaned. Touches nothing.
base::Result<std::string> ResolveTargetPath(std::string_view projectsDir, std::string_view title);

// truncateLogField: `text` when it has at most `limit` code points, else its
// first limit-3 code points and "...".
std::string truncateLogField(std::string_view text, size_t limit);

// formatCommandError: the error of a failed run: the trimmed output, or
// "command failed" when there is none, with the failure as cause.
CLIError formatCommandError(std::string_view runName, std::string_view output,
                            const base::Error& failure);

// canonicalPath: the path as the daemon names its project: trimmed, made
// absolute and cleaned, symbolic links resolved; a path that does not exist
// keeps its absolute form. Other failures (a file used as a directory, a link
// loop) are returned.
base::Result<std::string> canonicalPath(std::string_view path);

// pathsReferToSameLocation: whether both paths have the same canonicalPath
// (`a` resolved first); the first error of either, with false.
base::Result<bool> pathsReferToSameLocation(std::string_view a, std::string_view b);

class Adapter {
 public:
  // An adapter running the tool at `cliPath` as given (a path without "/"
  // runs from the working directory, never looked up in $PATH).
  Adapter(std::string cliPath, std::string_view aiProvider, std::string_view aiModel);

  const std::string& GetCLIPath() const { return cliPath_; }
  // SetAnalysisOptions: replaces both texts (trimmed) at once.
  void SetAnalysisOptions(std::string_view provider, std::string_view model);
  std::string AIProvider() const;
  std::string AIModel() const;

  // ParseScreenplay: `parser parse --output <output> <input>`, passing every
  // line of the tool's two streams to onLine (which may be empty) as it
  // arrives, possibly from two threads at once.
  base::Status ParseScreenplay(std::stop_token stop, const std::string& input,
                               const std::string& output, const LineHandler& onLine);

  base::Result<domain::ProjectSummary> QueryProjectSummary(std::stop_token stop,
                                                           const std::string& package);
  base::Result<std::vector<domain::SceneSummary>> QueryScenes(std::stop_token stop,
                                                              const std::string& package);
  base::Result<domain::SceneSummary> QuerySceneByID(std::stop_token stop, const std::string& package,
                                                    const std::string& sceneID);
  // Sorted: more dialogue lines first, then by name.
  base::Result<std::vector<domain::CharacterSummary>> QueryCharacters(std::stop_token stop,
                                                                      const std::string& package);
  base::Result<std::vector<domain::LocationSummary>> QueryLocations(std::stop_token stop,
                                                                    const std::string& package);
  base::Result<std::vector<domain::SceneSummary>> QueryScenesByCharacter(std::stop_token stop,
                                                                         const std::string& package,
                                                                         const std::string& name);
  base::Result<std::vector<domain::SceneSummary>> QueryScenesByLocation(std::stop_token stop,
                                                                        const std::string& package,
                                                                        const std::string& name);
  base::Result<std::vector<std::string>> QuerySceneIDsByCharacterID(std::stop_token stop,
                                                                    const std::string& package,
                                                                    const std::string& characterID);
  base::Result<std::vector<std::string>> QuerySceneIDsByLocationID(std::stop_token stop,
                                                                   const std::string& package,
                                                                   const std::string& locationID);
  base::Result<domain::GraphSummary> QueryGraphSummary(std::stop_token stop,
                                                       const std::string& package);
  // IngestGraph: `graph ingest <package>`; the output is ignored on success.
  base::Status IngestGraph(std::stop_token stop, const std::string& package);

  base::Result<domain::SceneAnalysis> QuerySceneAnalysis(std::stop_token stop,
                                                         const std::string& package,
                                                         const std::string& sceneID);
  base::Result<domain::CharacterAnalysis> QueryCharacterAnalysis(std::stop_token stop,
                                                                 const std::string& package,
                                                                 const std::string& characterID);
  base::Result<domain::LocationAnalysis> QueryLocationAnalysis(std::stop_token stop,
                                                               const std::string& package,
                                                               const std::string& locationID);

  // ---- analyses, submitted to the workbench's daemon ------------------------
  //
  // The workbench runs no analysis itself: each of these hands one job to the
  // tavik-vesk daemon published in TAVIK_VESK_SOCKET (see vesk_socket.h) and
  // returns as soon as the daemon has accepted it; progress and results come
  // later through the daemon's events and the stored analyses. Before
  // submitting, the daemon is checked (it answers, serves this package and
  // offers "vesk.analyze"), each request on a connection of its own, each
  // exchange limited to 10 s. Nothing is retried.
  //
  // Errors: an empty package path "zezi path is required", then an empty id
  // "scene id is required" (character, location); both plain errors, and a
  // blank text passes. A failed check is a CLIError "VESKSession: failed
  // daemon bootstrap checks: <cause>"; a refused or failed submission
  // "VESKAnalyze: failed to submit analysis request: <cause>", e.g. "...: BUSY:
  // analysis queue is busy". Stopping `stop` ends a wait for the daemon with
  // "context canceled" as the cause.
  base::Status AnalyzeScene(std::stop_token stop, const std::string& package,
                            const std::string& sceneID) const;
  base::Status AnalyzeAllScenes(std::stop_token stop, const std::string& package) const;
  base::Status AnalyzeAllCharacters(std::stop_token stop, const std::string& package) const;
  base::Status AnalyzeAllLocations(std::stop_token stop, const std::string& package) const;
  base::Status AnalyzeCharacter(std::stop_token stop, const std::string& package,
                                const std::string& characterID) const;
  base::Status AnalyzeLocation(std::stop_token stop, const std::string& package,
                               const std::string& locationID) const;

  // analyzeViaVESK: the daemon checks, then "vesk.analyze" with the package
  // path as given, `operation`, wait false, verbose true, log level "debug",
  // log format "logfmt", the AI provider when one is set, and `extra` (the
  // entity id) copied over them. The reply's result is dropped. `deadline`
  // limits each exchange instead of 10 s from its start.
  base::Status analyzeViaVESK(std::stop_token stop, const std::string& package,
                              std::string_view operation, const nlohmann::json& extra,
                              std::optional<base::unixsock::Deadline> deadline = {}) const;

  // ensureVESKSession: "vesk.ping"; "vesk.getStatus", whose "project" (when a
  // non-empty text) must be the same location as `package` ("daemon project
  // mismatch: daemon=<project> requested=<package>", "failed to compare
  // daemon project path: <cause>"); "vesk.getCapabilities", whose "methods"
  // must list "vesk.analyze" ("daemon does not advertise required method
  // 'vesk.analyze'"). The first failure is returned; a call's own error
  // unchanged.
  static base::Status ensureVESKSession(std::stop_token stop, const std::string& package,
                                        std::optional<base::unixsock::Deadline> deadline = {});

  // veskCall: one request on a new connection to the published daemon, one
  // reply line read back. The request line is {"id":"tui-<unix nanoseconds>",
  // "method", "params" ({} when null), "type":"req", "v":1} with keys in byte
  // order. The connect may take 2 s; the rest of the exchange ends at
  // `deadline`, else 10 s after the connect. The result is the reply's
  // "result" when "ok" is true and it is an object, else an empty object.
  // Errors: veskConnectionFromEnv's; "dial daemon: <cause>" (the peer check
  // included); "encode request: <cause>"; "read response: EOF" (or the time-out
  // or read error); "parse response: <cause>"; a refusal "<code>: <message>"
  // (each trimmed), or "daemon request failed" when both are empty.
  static base::Result<nlohmann::json> veskCall(std::stop_token stop, std::string_view method,
                                               const nlohmann::json& params,
                                               std::optional<base::unixsock::Deadline> deadline = {});

  // runCombined: runs the tool with `args`, standard output and error in one
  // buffer of at most base::tool::kMaxOutputBytes (past it the tool is killed
  // and the run fails: "<runName>: command failed: tool output exceeds the
  // 257 MiB limit; the tool was stopped"); a failed run is a CLIError named
  // `runName`. What it reads is counted in `lease`, in the program's budget
  // for tool answers in flight (base::answer), as it comes: without room the
  // run waits, until `stop`, or is refused ("<runName>: command failed: tool
  // answers in flight exceed the 832 MiB limit; try again later", the tool
  // killed). Answers are then decoded within base::tool's budget of values,
  // "failed to parse <what> response: tool answer exceeds the
  // 2,000,000-value limit" past it, and into the same lease (its refusal
  // shown as it is). Each operation above reads every answer into a lease of
  // its own, let go of once the answer is decoded. Logs its start, its
  // output (Debug, at most 600 characters) and its end or failure (with at
  // most 1,200 characters of output).
  base::Result<std::string> runCombined(std::stop_token stop, std::string_view runName,
                                        const std::vector<std::string>& args,
                                        base::answer::Lease& lease) const;

 private:
  std::string program() const;
  // toolCommand: a run of the tool with `args`, ended by `stop`, and by our
  // own death (base::process's DieWithParent).
  base::process::Command toolCommand(std::vector<std::string> args, std::stop_token stop) const;
  // queryParserJSON: one unfiltered list query, decoded with `decode`.
  template <class T, class Decode>
  base::Result<std::vector<T>> queryParserJSON(std::stop_token stop, const std::string& package,
                                               const std::string& queryType, Decode decode);
  base::Result<std::vector<domain::SceneSummary>> queryScenesWithFilters(
      std::stop_token stop, const std::string& package, const std::string& flag,
      const std::string& value);
  base::Result<std::vector<std::string>> querySceneIDsByLinkedEntity(std::stop_token stop,
                                                                     const std::string& package,
                                                                     const std::string& id);
  base::Result<std::string> queryAnalysis(std::stop_token stop, std::string_view runName,
                                          const std::string& package, std::string_view kind,
                                          const std::string& id, std::string_view idName,
                                          base::answer::Lease& lease);

  const std::string cliPath_;
  struct Options {
    std::string Provider;
    std::string Model;
  };
  mutable std::mutex mu_;
  Options options_;  // guarded by mu_
};

}  // namespace workbench::cli
