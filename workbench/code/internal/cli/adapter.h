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
// Thread safety: every method may be called from several threads at once.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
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

  // runCombined: runs the tool with `args`, standard output and error in one
  // buffer; a failed run is a CLIError named `runName`. Logs its start, its
  // output (Debug, at most 600 characters) and its end or failure (with at
  // most 1,200 characters of output).
  base::Result<std::string> runCombined(std::stop_token stop, std::string_view runName,
                                        const std::vector<std::string>& args) const;

 private:
  std::string program() const;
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
                                          const std::string& id, std::string_view idMissing);

  const std::string cliPath_;
  struct Options {
    std::string Provider;
    std::string Model;
  };
  mutable std::mutex mu_;
  Options options_;  // guarded by mu_
};

}  // namespace workbench::cli
