#include "internal/daemon/tool_runs.h"

#include <fcntl.h>

#include <utility>
#include <vector>

#include "base/answer_budget.h"
#include "base/files.h"
#include "base/files_guard.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/tool_limits.h"
#include "base/tool_words.h"
#include "internal/daemon/executor.h"
#include "internal/ipc/errors.h"
#include "internal/ipc/params.h"
#include "internal/project/layout.h"

namespace vesk::daemon {
namespace {

using nlohmann::json;

constexpr std::string_view kRedacted = "[redacted]";

bool blank(std::string_view s) { return base::text::TrimSpace(s).empty(); }

// decodeField: one member of the summary object, read into a copy so that a
// value of the wrong type (even deep inside a list) leaves the field as it
// was. False when the member had the wrong type.
template <class T, class Getter>
bool decodeField(const json& obj, std::string_view name, T& field, Getter get) {
  T value = field;
  if (!base::json::Field(obj, name, value, get).ok()) return false;
  field = std::move(value);
  return true;
}

// The member `key` of `v` when `v` is an object, else nullptr; keys as the
// tool writes them, exactly.
const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// runToolJob: steps shared by the parse and the ingest run.
toolJobRun runToolJob(std::stop_token stop, const std::string& toolPath, const CommandSpec& spec,
                      const ToolRunner& runner) {
  // Made first, so the room goes back only once the output has.
  base::answer::Lease lease(stop);
  std::optional<CommandResult> result;
  base::Status status = NewTavikToolsExecutor(toolPath, runner).Execute(stop, spec, result, lease);
  // A stopped job reports the stop whatever the killed tool left on its
  // output, so a canceled job never reads as unreadable output.
  if (stop.stop_requested()) return {130, base::Canceled()};
  if (!status.ok()) return {0, status};
  return {result->ExitCode, base::Status::Ok()};
}

// withoutKey: `text` with every occurrence of the request's API key replaced,
// so that a tool echoing its command line on standard error does not carry
// the key into the daemon's own output.
std::string withoutKey(std::string text, const json& params) {
  std::string key = ipc::stringParam(params, "apiKey", "");
  if (key.empty()) return text;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), kRedacted);
    at += kRedacted.size();
  }
  return text;
}

// runDefaultTool: "tavik-tools" from PATH, run to its end or to the stop,
// which kills it and answers "daemon is stopping" whatever it left behind.
base::Result<base::process::Output> runDefaultTool(std::stop_token stop,
                                                   const std::vector<std::string>& args,
                                                   const ToolRunner& runner,
                                                   base::answer::Lease& lease) {
  base::Result<base::process::Output> run =
      NewTavikToolsExecutor("", runner).Run(stop, args, lease);
  if (stop.stop_requested()) return base::Error(std::string(kErrDaemonStopping));
  return run;
}

// removeDeadStoreTemps: the graph store's temporary files whose writer no
// longer runs, removed from <root>/metadata/artifacts. Each directory on the
// way down from the root is opened without following a link and held, so a
// link in the place of either (then or since) is refused and nothing outside
// the project is removed; the root itself is the daemon's canonical one.
void removeDeadStoreTemps(const std::string& projectRoot) {
  base::Result<base::Fd> dir = base::fd::Open(projectRoot, O_PATH | O_DIRECTORY);
  std::string path = projectRoot;
  for (std::string_view rest = project::kArtifactsDirPath; dir.ok() && !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    path = base::paths::Join(path, name);
    dir = base::files::OpenRealDirAt(dir->get(), name, path);
  }
  if (!dir.ok()) return;
  const std::string store(project::kGraphStoreName);
  base::files::RemoveStaleTempsAt(dir->get(),
                                  [&](std::string_view target) { return target == store; });
}

}  // namespace

namespace {

// decodeSummary: decodeAnalyzeSummary, whose read of standard output (into
// `lease`) ends at the stop; `cut` tells that it did, `refused` why the
// output was refused whole (more values than a tool's answer may hold, or
// no room in the answers' budget; the summary then holds the defaults).
daemonAnalyzeSummary decodeSummary(std::string_view stdoutText, std::string_view stderrText,
                                   const std::string& projectRoot, std::stop_token stop,
                                   base::answer::Lease& lease, bool& cut,
                                   std::optional<base::Error>& refused) {
  daemonAnalyzeSummary s;
  s.ScopeKind = "project";
  s.ScopeTargets = std::vector<std::string>{projectRoot};
  s.Stderr = std::string(base::text::TrimSpace(stderrText));

  base::Result<json> doc = base::tool::Decode(stdoutText, lease, std::move(stop));
  cut = !doc.ok() && doc.error().Is(&base::kErrCanceled);
  if (!doc.ok() && (doc.error().Is(&base::json::kErrTooManyValues) ||
                    doc.error().Is(&base::answer::kErrNoRoom))) {
    refused = doc.error();
  }
  bool decoded = false;
  if (doc.ok() && doc->is_null()) {
    decoded = true;
  } else if (doc.ok() && doc->is_object()) {
    // Every member is read even after a bad one: the well-typed ones count.
    decoded = decodeField(*doc, "signalsEmitted", s.SignalsEmitted,
                          static_cast<base::Status (*)(const json&, int64_t&)>(base::json::GetInt));
    decoded &= decodeField(*doc, "scopeKind", s.ScopeKind, base::json::GetString);
    decoded &= decodeField(*doc, "scopeTargets", s.ScopeTargets, base::json::GetStringList);
    decoded &= decodeField(*doc, "stderr", s.Stderr, base::json::GetString);
  }
  if (decoded) {
    if (!s.ScopeTargets || s.ScopeTargets->empty()) {
      s.ScopeTargets = std::vector<std::string>{projectRoot};
    }
    if (blank(s.ScopeKind)) s.ScopeKind = "project";
    return s;
  }
  if (!doc.ok()) return s;
  // {"data": {"scope": {"kind": "scene"}}}
  if (const json* data = member(*doc, "data")) {
    if (const json* scope = member(*data, "scope")) {
      const json* kind = member(*scope, "kind");
      if (kind && kind->is_string() && !blank(kind->get_ref<const std::string&>())) {
        s.ScopeKind = kind->get<std::string>();
      }
    }
  }
  // [{"scene_id": "scn_1", ...}, ...]: a list of objects only (null items
  // allowed, as they read as empty objects).
  if (doc->is_array() && !blank(stdoutText)) {
    std::vector<std::string> ids;
    bool objects = true;
    for (const json& item : *doc) {
      if (!item.is_object() && !item.is_null()) {
        objects = false;
        break;
      }
      const json* id = member(item, "scene_id");
      if (id && id->is_string() && !blank(id->get_ref<const std::string&>())) {
        ids.push_back(id->get<std::string>());
      }
    }
    if (objects && !ids.empty()) {
      s.ScopeKind = "scene";
      s.ScopeTargets = std::move(ids);
    }
  }
  return s;
}

}  // namespace

daemonAnalyzeSummary decodeAnalyzeSummary(std::string_view stdoutText, std::string_view stderrText,
                                          const std::string& projectRoot) {
  bool cut = false;
  std::optional<base::Error> refused;
  base::answer::Lease lease;
  return decodeSummary(stdoutText, stderrText, projectRoot, {}, lease, cut, refused);
}

std::string failureReason(std::string_view stderrText) {
  std::string_view tail = stderrText;
  size_t lines = 0;
  for (size_t at = tail.size(); at > 0; --at) {
    if (tail[at - 1] == '\n' && ++lines == kFailureReasonLines) {
      tail.remove_prefix(at);
      break;
    }
  }
  if (tail.size() > kFailureReasonBytes) {
    tail.remove_prefix(tail.size() - kFailureReasonBytes);
    // A line cut at its start reads as a different message: whole lines only,
    // unless the text is one line.
    if (size_t nl = tail.find('\n'); nl != std::string_view::npos) {
      tail.remove_prefix(nl + 1);
    } else {
      while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) {
        tail.remove_prefix(1);
      }
    }
  }
  return std::string(tail);
}

analyzeRun runAnalyzeWithTavikToolsPath(std::stop_token stop, const std::string& projectRoot,
                                        const json& params, const std::string& toolPath,
                                        const ToolRunner& runner) {
  TavikToolsExecutor executor = NewTavikToolsExecutor(toolPath, runner);
  base::Result<std::vector<std::string>> args =
      executor.BuildBotAnalyzeCommand(projectRoot, params);
  if (!args.ok()) return {0, std::nullopt, args.error()};
  base::answer::Lease lease(stop);
  base::Result<base::process::Output> run = executor.Run(stop, *args, lease);
  bool failed = !run.ok() || !run->Status.Success();
  bool cut = false;
  std::optional<base::Error> refused;
  daemonAnalyzeSummary summary;
  if (run.ok() && !(failed && stop.stop_requested())) {
    summary = decodeSummary(run->Stdout, run->Stderr, projectRoot, stop, lease, cut, refused);
  }
  // A stop while the tool's answer is read cancels the run as a stop of the
  // tool does: the daemon does not wait for a summary it will not use.
  if ((failed && stop.stop_requested()) || cut) {
    daemonAnalyzeSummary canceled;
    canceled.ScopeKind = "project";
    if (run.ok()) canceled.Stderr = std::string(base::text::TrimSpace(run->Stderr));
    canceled.Stderr = withoutKey(std::move(canceled.Stderr), params);
    return {130, std::move(canceled), base::Canceled()};
  }
  if (!run.ok()) return {0, std::nullopt, run.error()};
  // An answer too large to decode, or with no room to, fails the run as one
  // too long to read does.
  if (refused) return {0, std::nullopt, *refused};
  summary.Stderr = withoutKey(std::move(summary.Stderr), params);
  return {toolExitCode(run->Status), std::move(summary), base::Status::Ok(), run->Status.Signal};
}

base::Result<CommandSpec> buildParseSpec(const std::string& projectRoot, const json& params) {
  std::string inputFile = ipc::stringParam(params, "inputFile", "");
  if (inputFile.empty()) return base::Error("missing required param 'inputFile' for parse");
  if (auto refused = base::tool::RefuseOptionWord("param 'inputFile'", inputFile)) return *refused;
  CommandSpec spec{"parser", "parse", projectRoot, {inputFile}, json::object(), true};
  std::string format = ipc::stringParam(params, "format", "");
  if (!format.empty()) spec.Flags["format"] = format;
  double threshold = ipc::floatParam(params, "threshold", 0);
  if (threshold > 0) spec.Flags["threshold"] = threshold;
  if (ipc::boolParam(params, "noConsolidate", false)) spec.Flags["no-consolidate"] = true;
  return spec;
}

toolJobRun runParseWithTavikToolsPath(std::stop_token stop, const std::string& projectRoot,
                                      const json& params, const std::string& toolPath,
                                      const ToolRunner& runner) {
  base::Result<CommandSpec> spec = buildParseSpec(projectRoot, params);
  if (!spec.ok()) return {0, spec.error()};
  return runToolJob(std::move(stop), toolPath, *spec, runner);
}

toolJobRun runIngestWithTavikToolsPath(std::stop_token stop, const std::string& projectRoot,
                                       const json& /*params*/, const std::string& toolPath,
                                       const ToolRunner& runner) {
  CommandSpec spec{"graph", "ingest", projectRoot, {}, json::object(), true};
  return runToolJob(std::move(stop), toolPath, spec, runner);
}

base::Result<json> runGraphQuery(std::stop_token stop, const std::string& projectRoot,
                                 const json& params, const ToolRunner& runner,
                                 base::answer::Lease* answerLease) {
  std::string sub = ipc::stringParam(params, "subcommand", "entities");
  if (auto refused = base::tool::RefuseOptionWord("param 'subcommand'", sub)) return *refused;
  if (sub != "entities" && sub != "scene" && sub != "relationships") {
    return base::Error("unsupported graph query subcommand '" + sub + "'");
  }
  base::Result<std::vector<std::string>> args =
      NewTavikToolsExecutor("").BuildGraphCommand(projectRoot, "query", params);
  if (!args.ok()) return base::Error::Wrap("failed to build graph query command", args.error());
  std::optional<base::answer::Lease> ownLease;
  base::answer::Lease& lease = answerLease != nullptr ? *answerLease : ownLease.emplace(stop);
  base::Result<base::process::Output> run = runDefaultTool(stop, *args, runner, lease);
  if (!run.ok()) return run.error();
  json result = json::object();
  result["data"] = nullptr;
  if (run->Stdout.empty()) return result;
  base::Result<json> data = base::tool::Decode(run->Stdout, lease, stop);
  // The text is not needed once decoded, and its room goes to the next answer.
  lease.Free(run->Stdout);
  if (!data.ok()) {
    if (data.error().Is(&base::kErrCanceled)) return base::Error(std::string(kErrDaemonStopping));
    // Refused whole, as an answer past the byte bound is.
    if (data.error().Is(&base::json::kErrTooManyValues) ||
        data.error().Is(&base::answer::kErrNoRoom)) {
      return data.error();
    }
    return base::Error::Wrap("failed to parse graph query output", data.error());
  }
  result["data"] = std::move(*data);
  return result;
}

base::Result<json> runGraphWrite(std::stop_token stop, const std::string& projectRoot,
                                 const json& params, const ToolRunner& runner) {
  base::Result<std::vector<std::string>> args =
      NewTavikToolsExecutor("").BuildGraphCommand(projectRoot, "write", params);
  if (!args.ok()) return base::Error::Wrap("failed to build graph write command", args.error());
  base::answer::Lease lease(stop);
  base::Result<base::process::Output> run = runDefaultTool(std::move(stop), *args, runner, lease);
  if (!run.ok() || !run->Status.Success()) {
    // A write that ended early (killed by its client's hang-up or the
    // daemon's stop, or failing) may leave the store's temporary file,
    // which carries its writer's process id. That writer has ended and its
    // group is gone, so the temporary files of the store whose writer no
    // longer runs are removed now, as the next write would remove them;
    // one whose writer still runs is left alone.
    removeDeadStoreTemps(projectRoot);
  }
  if (!run.ok()) return run.error();
  if (!run->Status.Success()) {
    // Nothing was written: the client is told so, as for a failed parser
    // query. A signal's exit code (-1) names nothing: the signal does.
    const int sig = run->Status.Signal;
    const std::string why =
        sig != 0 ? "graph write failed: " + base::tool::KilledBySignal(sig)
                 : "graph write failed with exit code " + std::to_string(run->Status.Code);
    return base::Error(why).WithSentinel(&ipc::kErrEngine);
  }
  json result = json::object();
  result["ok"] = true;
  return result;
}

}  // namespace vesk::daemon
