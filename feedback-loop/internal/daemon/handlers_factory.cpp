// The handler table of one endpoint: the connection, status, subscription,
// cancel and stop methods, the six methods bound to the project, and the
// signal, index and validation methods.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/answer_budget.h"
#include "base/tool_limits.h"
#include "internal/daemon/executor.h"
#include "internal/daemon/service.h"
#include "internal/daemon/signal_handlers.h"
#include "internal/daemon/tool_runs.h"
#include "internal/ipc/binding.h"
#include "internal/ipc/errors.h"
#include "internal/ipc/params.h"
#include "internal/ipc/vocabulary.h"

namespace vesk::daemon {
namespace {

using nlohmann::json;
using ipc::MethodResult;
using ipc::Value;

// jobTrigger: the request's "trigger" trimmed when it is a non-blank text.
std::string jobTrigger(const json& params) { return ipc::stringParam(params, "trigger", "ipc"); }

// jobMethodAnswer: the answer of a job method for the submitter's result:
// busy, an error, queued, or the finished result `finished` builds.
template <class Finished>
MethodResult jobMethodAnswer(const daemonJobResult& r, ipc::daemonIPCError busy,
                             std::optional<std::string> trigger, Finished finished) {
  if (r.Busy) return busy;
  if (!r.Err.ok()) return ipc::mapErrorToIPC(r.Err.error());
  if (r.Queued) {
    Value::Map m{{"queued", true}, {"queueDepth", r.QueueDepth}};
    if (trigger) m.emplace("trigger", *trigger);
    return Value::MakeMap(std::move(m));
  }
  return finished();
}

// clientRunStop: the stop of a tool run made for one client, requested by
// whichever comes first: the daemon's stop, or the client's hang-up (its
// endpoint's HandlerStop; a half-close is no hang-up). Either kills the
// tool's process group at once, on the thread that saw it, so the handler
// returns, its answer's room in the budget goes back and the connection's
// place is free for the next client. "vesk.cancel" never reaches it.
class clientRunStop {
 public:
  clientRunStop(std::stop_token daemon, std::stop_token client)
      : daemon_(std::move(daemon)),
        client_(std::move(client)),
        onDaemon_(daemon_, forward{&source_}),
        onClient_(client_, forward{&source_}) {}
  clientRunStop(const clientRunStop&) = delete;
  clientRunStop& operator=(const clientRunStop&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  // Answer: what a run cut short answers: "daemon is stopping" once the
  // daemon stops (whatever came first); CANCELED "operation canceled" when
  // its client went, as a read of the logs stopped so answers, though
  // nobody is left to read it; none while neither.
  std::optional<ipc::daemonIPCError> Answer() const {
    if (daemon_.stop_requested()) {
      return ipc::mapErrorToIPC(base::Error(std::string(kErrDaemonStopping)));
    }
    if (client_.stop_requested()) return ipc::mapErrorToIPC(base::Canceled());
    return std::nullopt;
  }

 private:
  struct forward {
    std::stop_source* to;
    void operator()() const noexcept { to->request_stop(); }
  };
  std::stop_source source_;  // first: the callbacks below reach it
  const std::stop_token daemon_;
  const std::stop_token client_;
  std::stop_callback<forward> onDaemon_;
  std::stop_callback<forward> onClient_;
};

// parserQuery: "vesk.parser.query" once the binding check passed, with the
// daemon's tool, its run ended by `stop`.
MethodResult parserQuery(const ServiceOptions& options, const json& params,
                         const clientRunStop& stop) {
  json flags = json::object();
  flags["type"] = ipc::stringParam(params, "queryType", "");
  for (const auto& [param, flag] : {std::pair{"sceneId", "scene-id"}, std::pair{"format", "format"},
                                    std::pair{"sortBy", "sort"}}) {
    if (std::string v = ipc::stringParam(params, param, ""); !v.empty()) flags[flag] = v;
  }
  for (const char* key : {"limit", "offset"}) {
    if (int64_t n = ipc::intParam(params, key, 0); n > 0) flags[key] = n;
  }
  CommandSpec spec;
  spec.Subcommand = "parser";
  spec.Operation = "query";
  spec.ProjectPath = options.Root;
  spec.Flags = std::move(flags);
  spec.JSON = true;

  // The lease is made first, so it gives its room back only after the
  // result's memory has gone.
  auto lease = std::make_shared<base::answer::Lease>(stop.Token());
  std::optional<CommandResult> result;
  base::Status st = NewTavikToolsExecutor(options.ToolPath, options.RunTool)
                        .Execute(stop.Token(), spec, result, *lease);
  // A tool killed by the stop did not fail: the daemon is going, or its
  // client has.
  if (std::optional<ipc::daemonIPCError> cut = stop.Answer()) return *cut;
  if (!st.ok()) return ipc::mapErrorToIPC(st.error());
  // The text is not needed once decoded, and its room goes to the next answer.
  lease->Free(result->Stdout);
  if (result->ExitCode != 0) {
    // A signal's exit code (-1) names nothing: the signal does.
    return ipc::daemonIPCError{std::string(ipc::kCodeEngineError),
                               result->Signal != 0
                                   ? "parser query failed: " + base::tool::KilledBySignal(result->Signal)
                                   : "parser query failed with exit code " +
                                         std::to_string(result->ExitCode),
                               json::object()};
  }
  if (result->JSONData.is_null()) return Value::MakeMap({{"ok", true}});
  MethodResult out(Value(std::move(result->JSONData)));
  out.AnswerLease = std::move(lease);
  return out;
}

}  // namespace

Value StatusValue(const daemonStatusDocument& d) {
  Value::List processes;
  for (const json& record : d.AnalysisProcesses) processes.emplace_back(record);
  const daemonRunStats& runs = d.Runs;
  return Value::MakeMap({
      {"analysisProcesses", Value::MakeList(std::move(processes))},
      {"analyzeExecutor", d.AnalyzeExecutor},
      {"analyzing", d.Analyzing},
      {"capabilities", Value(d.Capabilities)},
      {"engine", d.Engine},
      {"ipc", d.IPC},
      {"lastRun", Value::MakeMap({{"scopeKind", d.LastScopeKind},
                                  {"scopeTargets", Value::StringList(d.LastScopeTargets)},
                                  {"signalsEmitted", d.LastSignalsEmitted},
                                  {"trigger", d.LastTrigger}})},
      {"project", d.Project},
      {"queued", d.Queued},
      // The counters keep their declared order wherever they are written.
      {"runs", Value::MakeRecord({{"total", runs.Total},
                                  {"succeeded", runs.Succeeded},
                                  {"partial", runs.Partial},
                                  {"failed", runs.Failed}})},
      {"startedAt", d.StartedAt},
      {"watching", d.Watching},
  });
}

ipc::HandlerFactory Service::HandlerFactory() {
  std::shared_ptr<Service> self = shared_from_this();
  return [self](const std::shared_ptr<ipc::daemonIPCServer>& endpoint) {
    return self->NewHandlers(endpoint);
  };
}

ipc::daemonIPCHandlers Service::NewHandlers(
    const std::shared_ptr<ipc::daemonIPCServer>& endpoint) {
  // Every slot shares the Service; the subscription slots also hold their
  // endpoint (which never holds its handler table, so nothing cycles).
  std::shared_ptr<Service> svc = shared_from_this();
  const std::string& root = options_.Root;
  ipc::daemonIPCHandlers h;

  h.Ping = [svc]() -> MethodResult {
    return Value::MakeMap(
        {{"pong", true}, {"ts", svc->Clock().Now().UTC().FormatRFC3339Nano()}});
  };
  h.GetStatus = [svc]() -> MethodResult { return StatusValue(svc->State().StatusSnapshot()); };
  h.GetCapabilities = [svc]() -> MethodResult {
    return Value(ipc::daemonIPCCapabilities(svc->Options().Transport));
  };

  h.Subscribe = [endpoint](const json& params) -> MethodResult {
    std::vector<std::string> topics = ipc::parseTopicParams(params);
    std::string mode = "replace";
    if (const json* m = ipc::paramValue(params, "mode"); m && m->is_string() &&
                                                           !m->get<std::string>().empty()) {
      mode = m->get<std::string>();
    }
    std::vector<std::string> now;
    if (mode == "add") {
      now = endpoint->addSubscriptions(topics);
    } else if (mode == "remove") {
      now = endpoint->removeSubscriptions(topics);
    } else {
      now = endpoint->setSubscriptions(topics);
    }
    return Value::MakeMap({{"mode", mode}, {"topics", Value::StringList(now)}});
  };
  h.Unsubscribe = [endpoint](const json& params) -> MethodResult {
    return Value::MakeMap({{"topics", Value::StringList(endpoint->removeSubscriptions(
                                          ipc::parseTopicParams(params)))}});
  };
  h.GetSubscriptions = [endpoint]() -> MethodResult {
    return Value::MakeMap({{"topics", Value::StringList(endpoint->currentSubscriptions())}});
  };

  h.Cancel = [svc](const json& params) -> MethodResult {
    CancelOutcome out = svc->cancelJobs(ipc::boolParam(params, "clearQueue", true));
    return Value::MakeMap({{"ok", true},
                           {"canceledActive", out.CanceledActive},
                           {"clearedQueued", out.ClearedQueued}});
  };
  h.Stop = [svc]() -> MethodResult {
    svc->Stop();
    return Value::MakeMap({{"stopping", true}});
  };

  // ---- the job methods ----

  h.Analyze = [svc, root](const json& params) -> MethodResult {
    if (auto err = ipc::validateAnalyzeProjectContext(root, params)) return *err;
    const std::string trigger = jobTrigger(params);
    daemonJobResult r =
        svc->submitAnalyze(trigger, params, ipc::boolParam(params, "allowQueue", false),
                           ipc::boolParam(params, "wait", true));
    return jobMethodAnswer(
        r, {std::string(ipc::kCodeBusy), "analysis queue is busy", {{"trigger", trigger}}},
        trigger, [&]() -> MethodResult {
          const daemonAnalyzeSummary summary = r.Summary.value_or(daemonAnalyzeSummary{});
          Value::Map m{{"exitCode", r.ExitCode},
                       {"signalsEmitted", summary.SignalsEmitted},
                       {"scopeKind", summary.ScopeKind},
                       {"scopeTargets", Value::StringList(summary.ScopeTargets)},
                       {"canceled", r.Canceled},
                       {"trigger", trigger},
                       {"projectPath", root}};
          // A run the daemon stopped says why; exit status 3 alone would not.
          if (!r.Error.empty()) m.emplace("error", r.Error);
          return Value::MakeMap(std::move(m));
        });
  };
  h.ParserParse = [svc, root](const json& params) -> MethodResult {
    if (auto err = ipc::validateAnalyzeProjectContext(root, params)) return *err;
    const std::string trigger = jobTrigger(params);
    daemonJobResult r =
        svc->submitParse(trigger, params, ipc::boolParam(params, "allowQueue", false),
                         ipc::boolParam(params, "wait", true));
    return jobMethodAnswer(
        r, {std::string(ipc::kCodeBusy), "parse queue is busy", {{"trigger", trigger}}}, trigger,
        [&]() -> MethodResult {
          return Value::MakeMap({{"exitCode", r.ExitCode},
                                 {"trigger", trigger},
                                 {"canceled", r.Canceled},
                                 {"projectPath", root}});
        });
  };
  h.GraphIngest = [svc, root](const json& params) -> MethodResult {
    if (auto err = ipc::validateAnalyzeProjectContext(root, params)) return *err;
    // Ingestion always runs as the protocol's own: a "trigger" is ignored.
    daemonJobResult r =
        svc->submitIngest("ipc", params, ipc::boolParam(params, "allowQueue", false),
                          ipc::boolParam(params, "wait", true));
    return jobMethodAnswer(
        r, {std::string(ipc::kCodeBusy), "graph ingest queue is busy", json::object()},
        std::nullopt,
        [&]() -> MethodResult { return Value::MakeMap({{"exitCode", r.ExitCode}}); });
  };

  // ---- the tool queries ----

  // They are the client's own work: each ends when the daemon stops or its
  // client hangs up, whichever comes first.
  h.ParserQuery = [svc, root, endpoint](const json& params) -> MethodResult {
    if (auto err = ipc::validateAnalyzeProjectContext(root, params)) return *err;
    clientRunStop stop(svc->StopToken(), endpoint->HandlerStop());
    return parserQuery(svc->Options(), params, stop);
  };
  h.GraphQuery = [svc, root, endpoint](const json& params) -> MethodResult {
    if (auto err = ipc::validateAnalyzeProjectContext(root, params)) return *err;
    clientRunStop stop(svc->StopToken(), endpoint->HandlerStop());
    auto lease = std::make_shared<base::answer::Lease>(stop.Token());
    base::Result<json> r =
        runGraphQuery(stop.Token(), root, params, svc->Options().RunTool, lease.get());
    if (auto cut = stop.Answer()) return *cut;
    if (!r.ok()) return ipc::mapErrorToIPC(r.error());
    MethodResult out(Value(std::move(*r)));
    out.AnswerLease = std::move(lease);
    return out;
  };
  h.GraphWrite = [svc, root, endpoint](const json& params) -> MethodResult {
    if (auto err = ipc::validateAnalyzeProjectContext(root, params)) return *err;
    clientRunStop stop(svc->StopToken(), endpoint->HandlerStop());
    base::Result<json> r = runGraphWrite(stop.Token(), root, params, svc->Options().RunTool);
    if (auto cut = stop.Answer()) return *cut;
    if (!r.ok()) return ipc::mapErrorToIPC(r.error());
    return Value(std::move(*r));
  };

  // The signal, index and validation methods work on the project's files,
  // and stop reading them once their client has gone.
  InstallSignalHandlers(
      h, root, signalIndex_, [endpoint] { return endpoint->HandlerStop(); }, indexNotices_);
  return h;
}

}  // namespace vesk::daemon
