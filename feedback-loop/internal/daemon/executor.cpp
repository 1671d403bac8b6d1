/*
 * Turns daemon requests into argument lists for the external analysis tool, runs the tool and
 * collects its result. BuildBotAnalyzeCommand and BuildGraphCommand map request params onto a
 * CommandSpec and both finish in buildArgs. buildArgs renders flags, refuses option-like
 * positional words and appends the project path last. Execute builds the arguments and runs them
 * through Run, which uses either an injected ToolRunner or runTool; tool output is charged to the
 * caller's Lease. JSON output is then decoded under the same lease and stop token. Cancellation,
 * output too large, too many values and no room return unwrapped, keeping their sentinels; other
 * failures are wrapped with context.
 */
#include "internal/daemon/executor.h"

#include <fmt/format.h>

#include <utility>

#include "base/executable.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "base/tool_limits.h"
#include "base/tool_words.h"
#include "internal/ipc/params.h"
#include "internal/ipc/server.h"

namespace vesk::daemon {
namespace {

// Setting the tool's read bound above the response bound lets a too-long answer be read in full
// and refused whole, rather than truncated.
static_assert(kMaxToolOutputBytes > ipc::kMaxResponseBytes,
              "a tool's longest answer must still be read to be refused whole");
static_assert(kMaxToolOutputBytes == base::tool::kMaxOutputBytes,
              "the workbench reads the tool with the daemon's bound");

using nlohmann::json;

// The eight analyses the tool runs, and the three that honour "force".
constexpr std::string_view kAnalyzeOperations[] = {
    "analyze-screenplay", "analyze-all-scenes", "analyze-scene",          "analyze-character",
    "analyze-location",   "detect-characters",  "analyze-all-characters", "analyze-all-locations",
};
// A subset of kAnalyzeOperations; for any other operation a "force" param is ignored.
constexpr std::string_view kForceOperations[] = {"analyze-screenplay", "analyze-all-scenes",
                                                 "analyze-scene"};

// A linear scan; the sets hold eight and three entries.
template <size_t N>
bool oneOf(std::string_view s, const std::string_view (&set)[N]) {
  for (std::string_view v : set) {
    if (v == s) return true;
  }
  return false;
}

// flagText: the plain text form of a flag's value (not null, not boolean).
std::string flagText(const json& v) {
  // Strings pass as they are and integers as their digits, so 42 gives "42". Floats and other
  // values go through FormatValue. An empty result makes buildArgs drop the flag.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  return base::text::FormatValue(v);
}

// The optional texts of an analysis, passed when not blank.
struct TextFlag {
  std::string_view param;
  std::string_view flag;
};
// Each request param becomes the paired flag; for example apiKey "k" yields "--api-key" "k".
constexpr TextFlag kAnalyzeTextFlags[] = {
    {"provider", "provider"},  {"apiKey", "api-key"},       {"config", "config"},
    {"logLevel", "log-level"}, {"logFormat", "log-format"}, {"logFile", "log-file"},
};

// The entity id an analysis requires: its own parameter, else "entityId".
struct EntityID {
  std::string_view operation;
  std::string_view param;
  std::string_view flag;
};
// If neither the named param nor "entityId" is set, the builder fails with a missing-param error.
constexpr EntityID kEntityIDs[] = {
    {"analyze-scene", "sceneId", "scene-id"},
    {"analyze-character", "characterId", "character-id"},
    {"analyze-location", "locationId", "location-id"},
};

}  // namespace

// Trimming and lowercasing let " Analyze-Scene " match "analyze-scene".
std::string normalizeAnalyzeOperation(std::string_view op) {
  return base::text::ToLower(base::text::TrimSpace(op));
}

// Tries the bare name on PATH first, then a file of that name beside this executable, and finally
// falls back to the bare name.
std::string DefaultToolPath() {
  const std::string name(kDefaultToolName);
  if (base::process::LookPath(name)) return name;
  if (base::Result<std::string> own = base::ExecutablePath()) {
    base::Result<std::string> beside =
        base::process::LookPath(base::paths::Join(base::paths::Dir(*own), name));
    if (beside) return *beside;
  }
  return name;
}

TavikToolsExecutor NewTavikToolsExecutor(std::string path, ToolRunner runner) {
  if (path.empty()) path = DefaultToolPath();
  return TavikToolsExecutor{std::move(path), std::move(runner)};
}

base::Result<std::vector<std::string>> TavikToolsExecutor::buildArgs(
    const CommandSpec& spec) const {
  // The order is subcommand, operation, --json, flags in the object's key order, positional Args,
  // then the project path. For example, Flags {"scene-id":"s1","force":true} give "bot
  // analyze-scene --json --force --scene-id s1 <root>".
  if (spec.Subcommand.empty()) return base::Error("subcommand required");
  if (spec.Operation.empty()) return base::Error("operation required");
  std::vector<std::string> args = {spec.Subcommand, spec.Operation};
  if (spec.JSON) args.push_back("--json");
  if (spec.Flags.is_object()) {
    for (const auto& [name, value] : spec.Flags.items()) {
      // Null is skipped, true yields a bare "--name", and false is left out.
      if (value.is_null()) continue;
      if (value.is_boolean()) {
        if (value.get<bool>()) args.push_back("--" + name);
        continue;
      }
      std::string text = flagText(value);
      if (text.empty()) continue;
      args.push_back("--" + name);
      args.push_back(std::move(text));
    }
  }
  // The builders below refuse a request's value by its name; this catches
  // any positional word that reached a spec without passing them.
  for (const std::string& word : spec.Args) {
    if (std::optional<base::Error> refused = base::tool::RefuseOptionWord("argument", word)) {
      return *refused;
    }
  }
  if (std::optional<base::Error> refused =
          base::tool::RefuseOptionWord("project path", spec.ProjectPath)) {
    return *refused;
  }
  args.insert(args.end(), spec.Args.begin(), spec.Args.end());
  // The project path is appended only when non-empty, after every positional word.
  if (!spec.ProjectPath.empty()) args.push_back(spec.ProjectPath);
  return args;
}

base::Result<base::process::Output> runTool(std::stop_token stop, const std::string& binary,
                                            const std::vector<std::string>& args,
                                            base::answer::Lease& lease) {
  // ReadLimits bounds reading by the lease and keeps a stderr tail of kToolStderrTailBytes.
  base::process::Command cmd(binary, args, std::move(stop));
  // A daemon killed outright must not leave its tool working on a project
  // that nobody follows any more.
  cmd.DieWithParent = true;
  base::Result<base::process::Output> run =
      base::process::Run(cmd, base::tool::ReadLimits(cmd, lease, kToolStderrTailBytes));
  // Replaces the message with the limit in MiB (shifting right by 20 divides by 1048576), keeping
  // the sentinel so Execute still recognises it.
  if (!run.ok() && run.error().Is(&base::process::kErrOutputTooLarge)) {
    return base::Error(fmt::format("tool output exceeds the {} MiB limit; the tool was stopped",
                                   kMaxToolOutputBytes >> 20))
        .WithSentinel(&base::process::kErrOutputTooLarge);
  }
  return run;
}

int toolExitCode(const base::process::ExitStatus& status) {
  // A process ended by a signal reports exit code -1; the signal itself goes into
  // CommandResult.Signal.
  return status.Signal != 0 ? -1 : status.Code;
}

base::Result<base::process::Output> TavikToolsExecutor::Run(std::stop_token stop,
                                                            const std::vector<std::string>& args,
                                                            base::answer::Lease& lease) const {
  // An injected runner has already produced its output, so the lease is charged for the stdout
  // size only afterwards; a failed reservation returns its error instead of the output.
  if (!Runner) return runTool(std::move(stop), BinaryPath, args, lease);
  base::Result<base::process::Output> run = Runner(stop, BinaryPath, args);
  if (!run.ok()) return run;
  if (base::Status room = lease.Reserve(run->Stdout.size(), stop); !room.ok()) return room.error();
  return run;
}

base::Status TavikToolsExecutor::Execute(std::stop_token stop, const CommandSpec& spec,
                                         std::optional<CommandResult>& result,
                                         base::answer::Lease& lease) const {
  // Cleared first, so every error return leaves result empty; it is filled only once the tool has
  // run.
  result.reset();
  base::Result<std::vector<std::string>> args = buildArgs(spec);
  if (!args.ok()) return args.error();
  base::Result<base::process::Output> run = Run(stop, *args, lease);
  if (!run.ok()) {
    // The tool ran: it said too much, or more than there was room for,
    // which is no failure to start it.
    if (run.error().Is(&base::process::kErrOutputTooLarge) ||
        run.error().Is(&base::answer::kErrNoRoom)) {
      return run.error();
    }
    return base::Error::Wrap("failed to execute command", run.error());
  }
  // A non-zero exit is not an error here; the caller reads ExitCode and Signal.
  CommandResult& r = result.emplace();
  r.ExitCode = toolExitCode(run->Status);
  r.Signal = run->Status.Signal;
  r.Stdout = std::move(run->Stdout);
  r.Stderr = std::move(run->Stderr);
  // JSONData is decoded only for JSON specs with non-empty stdout; otherwise it stays at its
  // default.
  if (spec.JSON && !r.Stdout.empty()) {
    // An answer may be hundreds of megabytes: a stop must not wait for it.
    // Decoded within a budget of values too: tiny values cost many times
    // their text once built.
    base::Result<json> decoded = base::tool::Decode(r.Stdout, lease, stop);
    if (!decoded.ok()) {
      // These three pass unwrapped so that callers can test their sentinels.
      if (decoded.error().Is(&base::kErrCanceled)) return decoded.error();
      if (decoded.error().Is(&base::json::kErrTooManyValues)) return decoded.error();
      if (decoded.error().Is(&base::answer::kErrNoRoom)) return decoded.error();
      return base::Error::Wrap("failed to parse JSON output", decoded.error());
    }
    r.JSONData = std::move(*decoded);
  }
  return base::Status::Ok();
}

base::Result<std::vector<std::string>> TavikToolsExecutor::BuildBotAnalyzeCommand(
    const std::string& projectRoot, const json& params) const {
  // "operation" takes precedence over "command"; with neither set, the operation is
  // analyze-screenplay.
  std::string chosen = ipc::stringParam(params, "operation", "");
  if (chosen.empty()) chosen = ipc::stringParam(params, "command", "analyze-screenplay");
  std::string op = normalizeAnalyzeOperation(chosen);
  if (!oneOf(op, kAnalyzeOperations)) {
    return base::Error("unsupported analyze operation '" + op + "'");
  }
  CommandSpec spec{"bot", op, projectRoot, {}, json::object(), true};
  for (const TextFlag& f : kAnalyzeTextFlags) {
    std::string value = ipc::stringParam(params, f.param, "");
    if (!value.empty()) spec.Flags[std::string(f.flag)] = value;
  }
  // verbose and save become bare flags only when true.
  if (ipc::boolParam(params, "verbose", false)) spec.Flags["verbose"] = true;
  if (ipc::boolParam(params, "save", false)) spec.Flags["save"] = true;
  if (oneOf(op, kForceOperations) && ipc::boolParam(params, "force", false)) {
    spec.Flags["force"] = true;
  }
  // At most one entry matches the operation; only it requires an id.
  for (const EntityID& id : kEntityIDs) {
    if (op != id.operation) continue;
    std::string value = ipc::stringParam(params, id.param, "");
    if (value.empty()) value = ipc::stringParam(params, "entityId", "");
    if (value.empty()) {
      return base::Error("missing required param '" + std::string(id.param) + "' for " + op);
    }
    spec.Flags[std::string(id.flag)] = value;
  }
  return buildArgs(spec);
}

base::Result<std::vector<std::string>> TavikToolsExecutor::BuildGraphCommand(
    const std::string& projectRoot, std::string_view operation, const json& params) const {
  if (operation.empty()) return base::Error("operation required");
  CommandSpec spec{"graph", std::string(operation), projectRoot, {}, json::object(), true};
  // For query, the subcommand (default "entities") becomes a positional word. "scene" requires
  // sceneId, passed as --id, and "entities" takes an optional --type. Operations other than query
  // and write get no extra arguments.
  if (operation == "query") {
    std::string sub = ipc::stringParam(params, "subcommand", "entities");
    if (auto refused = base::tool::RefuseOptionWord("param 'subcommand'", sub)) return *refused;
    spec.Args.push_back(sub);
    if (sub == "scene") {
      std::string scene = ipc::stringParam(params, "sceneId", "");
      if (scene.empty())
        return base::Error("missing required param 'sceneId' for graph query scene");
      spec.Flags["id"] = scene;
    } else if (sub == "entities") {
      std::string type = ipc::stringParam(params, "type", "");
      if (!type.empty()) spec.Flags["type"] = type;
    }
  } else if (operation == "write") {
    std::string entityType = ipc::stringParam(params, "entityType", "");
    if (entityType.empty()) return base::Error("missing required param 'entityType' for write");
    if (auto refused = base::tool::RefuseOptionWord("param 'entityType'", entityType)) {
      return *refused;
    }
    // The data object is encoded to JSON text and passed as one positional word after entityType.
    const json* data = ipc::paramValue(params, "data");
    if (data == nullptr || !data->is_object()) {
      return base::Error("missing required param 'data' for write");
    }
    spec.Args.push_back(entityType);
    spec.Args.push_back(base::json::Encode(*data));
  }
  return buildArgs(spec);
}

}  // namespace vesk::daemon
