// The daemon's runs of `tavik-tools`: analyses, parsing and ingestion for the
// job worker, and graph queries and writes for the protocol methods.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/answer_budget.h"
#include "base/errors.h"
#include "internal/daemon/executor.h"
#include "internal/daemon/stats.h"

namespace vesk::daemon {

// analyzeRun: what an analysis run gives the job: the exit status, the
// summary (absent when the tool did not run), an error, and the signal that
// ended the tool (0 when it exited or did not run).
struct analyzeRun {
  int ExitCode = 0;
  std::optional<daemonAnalyzeSummary> Summary;
  base::Status Err;
  int Signal = 0;
};

// toolJobRun: what a parse or ingest run gives the job.
struct toolJobRun {
  int ExitCode = 0;
  base::Status Err;
};

// Every run below goes through `runner` (empty: runTool), and every answer
// it reads is counted in the program's budget for tool answers in flight
// (base::answer) while it is held.
//
// runAnalyzeWithTavikToolsPath
//
// Runs the analysis the params ask for (see BuildBotAnalyzeCommand) with the
// tool at `toolPath` on `projectRoot` under the job's stop token, and derives
// the summary from standard output (decodeAnalyzeSummary). Outcomes:
// - bad params: {0, no summary, the builder's error};
// - stopped while the run failed (killed, or not started), or while its
//   standard output was decoded: {130, scope kind "project", no targets, 0
//   signals, the trimmed standard error, kErrCanceled};
// - tool not found or not startable, or its output past the byte bound:
//   {0, no summary, the run's error};
// - standard output holding more values than a tool's answer may: {0, no
//   summary, "tool answer exceeds the 2,000,000-value limit"};
// - no room for it in the answers' budget: {0, no summary, "tool answers in
//   flight exceed the 832 MiB limit; try again later"};
// - otherwise {the tool's status (0 included) or -1 for a signal, the
//   summary, no error, the signal that ended it}.
// The request's API key never reaches the summary's stderr text: a tool that
// echoes it there gets it replaced by "[redacted]".
analyzeRun runAnalyzeWithTavikToolsPath(std::stop_token stop, const std::string& projectRoot,
                                        const nlohmann::json& params, const std::string& toolPath,
    const ToolRunner& runner = nullptr);

// runParseWithTavikToolsPath: `tavik-tools parser parse --json [--format F]
// [--threshold N] [--no-consolidate] <inputFile> <root>`. Outcomes: "missing
// required param 'inputFile' for parse" with 0; a stop by the end of the run:
// 130 and kErrCanceled, whatever the output was; an Execute error with 0;
// else the tool's status and no error (its output is not used).
toolJobRun runParseWithTavikToolsPath(std::stop_token stop, const std::string& projectRoot,
                                      const nlohmann::json& params, const std::string& toolPath,
    const ToolRunner& runner = nullptr);

// buildParseSpec: the command of a parse run, or "missing required param
// 'inputFile' for parse". "threshold" (read as floatParam does) is passed only
// above 0.
base::Result<CommandSpec> buildParseSpec(const std::string& projectRoot,
                                         const nlohmann::json& params);

// runIngestWithTavikToolsPath: `tavik-tools graph ingest --json <root>`, with
// the outcomes of the parse run.
toolJobRun runIngestWithTavikToolsPath(std::stop_token stop, const std::string& projectRoot,
                                       const nlohmann::json& params, const std::string& toolPath,
    const ToolRunner& runner = nullptr);

// kErrDaemonStopping: the answer of a submission or tool query that the
// daemon's stop refused or cut short.
inline constexpr std::string_view kErrDaemonStopping = "daemon is stopping";

// runGraphQuery: "tavik-tools" from PATH (whatever tool path the daemon has)
// with `graph query --json [--id S | --type T] <subcommand> <root>`, run to
// its end or to `stop` (the daemon's stop or the client's hang-up, never
// "vesk.cancel"), which kills the tool's process group. The result is
// {"data": standard output as one JSON value}, or {"data": null} for empty
// output; the exit status and standard error are not looked at. Errors:
// "unsupported graph query subcommand '<s>'", "failed to build graph query
// command: <cause>", the start error, runTool's error past the byte bound,
// "tool answer exceeds the 2,000,000-value limit"
// (base::tool::AnswerTooLarge), the answers' budget's refusal
// (base::answer::NoRoom), "failed to parse graph query output: <cause>",
// "daemon is stopping" (stopped before or during the run; a caller whose
// client has gone answers that its own way). The answer is counted in
// `lease` (none: one of the run's own) and its decoded value stays counted
// there; the text's share is given back once decoded.
base::Result<nlohmann::json> runGraphQuery(std::stop_token stop, const std::string& projectRoot,
                                           const nlohmann::json& params,
                                           const ToolRunner& runner = nullptr,
                                           base::answer::Lease* lease = nullptr);

// runGraphWrite: "tavik-tools" from PATH with `graph write --json <entityType>
// <data JSON> <root>`, run to its end or to `stop` as the query is; {"ok":
// true} when the tool exits with status 0. Errors: "failed to build graph
// write command: <cause>", the start error, "daemon is stopping", and for a
// tool that failed "graph write failed with exit code <n>" or "graph write
// failed: tavik-tools was killed by signal <name>" (carrying
// ipc::kErrEngine, so the protocol answers ENGINE_ERROR). A write that did
// not end well (stopped, failed to run, killed, non-zero exit) leaves no
// temporary file of the store behind: those of writers that no longer run
// (base::files::RemoveStaleTempsAt) are removed from
// <root>/metadata/artifacts, reached without following a link (a link in the
// place of metadata/ or artifacts/ is left alone, and what it leads to).
base::Result<nlohmann::json> runGraphWrite(std::stop_token stop, const std::string& projectRoot,
                                           const nlohmann::json& params,
                                           const ToolRunner& runner = nullptr);

// Bounds of the reason a failed analysis's completion event carries.
inline constexpr size_t kFailureReasonLines = 20;
inline constexpr size_t kFailureReasonBytes = 4096;

// failureReason
//
// The tail of a failed run's standard error that tells a client why it
// failed: the last kFailureReasonLines lines of `stderrText` (already trimmed
// and without the request's API key), cut further to its last
// kFailureReasonBytes bytes. A cut inside a line drops the rest of that line
// when a whole line follows; a single line longer than the bound keeps its
// end, cut at a character's start. "" for an empty text.
// Example: failureReason("a\nb") == "a\nb".
std::string failureReason(std::string_view stderrText);

// decodeAnalyzeSummary
//
// The summary of an analysis run from what the tool wrote. Defaults: 0
// signals, scope kind "project", targets [projectRoot], stderr = the captured
// standard error trimmed. Standard output read as one object fills
// "signalsEmitted" (an integer literal), "scopeKind", "scopeTargets" (texts)
// and "stderr", keys matched without regard to case; a key of the wrong type
// (anywhere inside) is dropped whole while the others count; null leaves every
// default. When that read succeeds, no targets means [projectRoot] and a
// blank kind "project". When it fails, two other shapes are tried: an object
// with "data" -> "scope" -> "kind" a non-blank text gives the kind; a list of
// objects gives the non-blank "scene_id" texts in order (kind "scene") when
// there is at least one.
daemonAnalyzeSummary decodeAnalyzeSummary(std::string_view stdoutText, std::string_view stderrText,
                                          const std::string& projectRoot);

}  // namespace vesk::daemon
