// Runs of the external tool `tavik-tools`: the command description, the
// argument list built from it, and one run with both outputs captured.
//
// Every command line has the form
//   tavik-tools <command> <operation> --json [flags in any order]
//               [positional arguments] <project root>
// and the tool must accept its flags in any order. The tool is started with
// an argument vector, never through a shell.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/answer_budget.h"
#include "base/errors.h"
#include "base/process.h"

namespace vesk::daemon {

// CommandSpec: one invocation of the tool.
struct CommandSpec {
  std::string Subcommand;         // the command word: "bot", "parser", "graph"; required
  std::string Operation;          // the word under it: "analyze-scene", "parse", ...; required
  std::string ProjectPath;        // appended as the last argument when non-empty
  std::vector<std::string> Args;  // positional arguments, after the flags
  // Flag name (without dashes) -> value: null is skipped, true adds the flag
  // alone and false nothing, an integer is written in decimal, another number
  // as %v prints it (0.75, 1e+06), a text as it is; an empty text is skipped.
  nlohmann::json Flags = nlohmann::json::object();
  bool JSON = false;  // adds "--json"; Execute then decodes standard output
};

// CommandResult: the outcome of one run.
struct CommandResult {
  int ExitCode = 0;    // 0, the tool's non-zero status, or -1 for a signal
  int Signal = 0;      // the signal that ended the tool (KilledBySignal's text), else 0
  std::string Stdout;  // everything written on standard output
  std::string Stderr;  // everything written on standard error
  // Standard output decoded, when the command asked for JSON and it was not
  // empty; null otherwise.
  nlohmann::json JSONData;
};

// ToolRunner: runs `binary` with `args` to its end under `stop`, as runTool
// does. Empty means runTool; tests and the fuzzer put in fakes that answer at
// once (their answer is counted in the run's lease once it is returned).
using ToolRunner = std::function<base::Result<base::process::Output>(
    std::stop_token stop, const std::string& binary, const std::vector<std::string>& args)>;

// TavikToolsExecutor: the runner of one tool program.
struct TavikToolsExecutor {
  // The program: a name without '/' is looked up on PATH when a run starts, a
  // path is used as given (relative to our working directory).
  std::string BinaryPath;
  // What starts it; empty: runTool.
  ToolRunner Runner;

  // Run: the program with `args`, through Runner, its standard output
  // counted in `lease` (see runTool; a fake's whole answer once returned,
  // refused as runTool refuses).
  base::Result<base::process::Output> Run(std::stop_token stop,
                                          const std::vector<std::string>& args,
                                          base::answer::Lease& lease) const;

  // buildArgs: the argument list (without the program) of `spec`.
  // Errors: "subcommand required", "operation required".
  base::Result<std::vector<std::string>> buildArgs(const CommandSpec& spec) const;

  // Execute
  //
  // Builds the argument list (its error comes back unchanged and nothing
  // starts), runs the program to its end with both outputs captured, and
  // fills `result`. A stop of `stop` kills the tool's process group; no time
  // limit applies. A non-zero exit is not an error. Errors: "failed to
  // execute command: <cause>" when the program cannot be found or started
  // (`result` stays empty), runTool's text for output past its limit (the
  // tool killed, `result` empty), "failed to parse JSON output: <cause>" when the
  // spec asked for JSON and standard output is not one JSON value (`result`
  // is filled all the same, also for a failing run), "tool answer exceeds the
  // 2,000,000-value limit" (base::tool::AnswerTooLarge) when it holds more
  // values than a tool's answer may (`result` filled, JSONData null),
  // kErrCanceled when the stop came while standard output was decoded
  // (`result` filled, JSONData null), the answers' budget's refusal
  // (base::answer::NoRoom) while the output was read (the tool killed,
  // `result` empty) or before it was decoded (`result` filled, JSONData
  // null). Error texts never carry the arguments. Standard output and its
  // decoded value are counted in `lease`, which must outlive them.
  base::Status Execute(std::stop_token stop, const CommandSpec& spec,
                       std::optional<CommandResult>& result, base::answer::Lease& lease) const;

  // BuildBotAnalyzeCommand: the argument list of an analysis of `projectRoot`
  // from a request's params: the operation ("operation", else "command",
  // else "analyze-screenplay"; trimmed, lower-cased, one of the eight), the
  // optional texts and switches, and the entity id the operation requires.
  // Errors: "unsupported analyze operation '<op>'", "missing required param
  // 'sceneId' for analyze-scene" (and likewise for characters and locations).
  base::Result<std::vector<std::string>> BuildBotAnalyzeCommand(const std::string& projectRoot,
                                                                const nlohmann::json& params) const;

  // BuildGraphCommand: the argument list of a graph `operation`: "query"
  // (subcommand, "--id" for a scene, "--type" for entities) or "write" (entity
  // type and the data object as compact JSON); other operations take no
  // further arguments. Errors: "operation required", "missing required param
  // 'sceneId' for graph query scene", "missing required param 'entityType'
  // for write", "missing required param 'data' for write".
  base::Result<std::vector<std::string>> BuildGraphCommand(const std::string& projectRoot,
                                                           std::string_view operation,
                                                           const nlohmann::json& params) const;
};

// kMaxToolOutputBytes: the most of a tool's standard output the daemon takes,
// just above the longest answer it sends (ipc::kMaxResponseBytes): a tool
// that writes more is killed, so no answer can fill the daemon's memory.
inline constexpr size_t kMaxToolOutputBytes = size_t{257} << 20;
// kToolStderrTailBytes: how much of a tool's standard error is kept, its end.
inline constexpr size_t kToolStderrTailBytes = size_t{1} << 20;

// runTool: runs `binary` with `args` to its end under `stop`, standard output
// and error captured apart, standard input from /dev/null, our environment
// and working directory. A stop kills the tool's process group; the tool
// gets SIGTERM should the daemon die, and the rest of its group is killed
// (base::process's DieWithParent). The run ends with the tool: a helper it
// left holding its output is read for 2 s at most, then killed with the group.
// Standard output is read up to kMaxToolOutputBytes: past it the tool's group
// is killed and the run fails with "tool output exceeds the 257 MiB limit;
// the tool was stopped" (base::process::kErrOutputTooLarge). Only the last
// kToolStderrTailBytes of standard error are kept. Standard output is
// counted in `lease` as it is read, waiting for room until `stop`; a refusal
// kills the tool's group and fails the run with it (base::answer::NoRoom,
// or kErrCanceled). Other errors are the start failures (Go's texts,
// without the arguments); a non-zero or signal end is in the status.
base::Result<base::process::Output> runTool(std::stop_token stop, const std::string& binary,
                                            const std::vector<std::string>& args,
                                            base::answer::Lease& lease);

// toolExitCode: 0 or the tool's status, -1 when a signal ended it.
int toolExitCode(const base::process::ExitStatus& status);

// DefaultToolPath: the tool when no path is given: "tavik-tools" when PATH has
// it, else the "tavik-tools" beside the running program when there is one
// (built or unpacked side by side, the daemon works without PATH, as the
// workbench does), else "tavik-tools", whose run then fails as not found.
std::string DefaultToolPath();

// NewTavikToolsExecutor: an executor for `path`; an empty path means
// DefaultToolPath(). `runner` empty: runTool.
TavikToolsExecutor NewTavikToolsExecutor(std::string path, ToolRunner runner = nullptr);

// normalizeAnalyzeOperation: the text trimmed of white space and lower-cased.
std::string normalizeAnalyzeOperation(std::string_view op);

// The program that graph queries and writes run (through DefaultToolPath),
// whatever tool path the daemon was given.
inline constexpr std::string_view kDefaultToolName = "tavik-tools";

}  // namespace vesk::daemon
