#include "internal/daemon/service.h"

#include <utility>
#include <vector>

#include "base/text.h"
#include "base/tool_limits.h"
#include "internal/daemon/clone.h"
#include "internal/daemon/tool_runs.h"
#include "internal/ipc/errors.h"
#include "internal/ipc/params.h"

namespace vesk::daemon {
namespace {

std::shared_ptr<base::Clock> orRealClock(std::shared_ptr<base::Clock> clock) {
  if (clock) return clock;
  // The real clock lives for the whole process; the pointer owns nothing.
  return std::shared_ptr<base::Clock>(&base::RealClock(), [](base::Clock*) {});
}

daemonRuntimeState::Options stateOptions(const ServiceOptions& o) {
  return {o.Root, o.Watching, o.Engine, o.ToolPath, o.IPC};
}

// stoppingResult: a submission refused because the daemon stops.
daemonJobResult stoppingResult() {
  daemonJobResult r;
  r.Err = base::Error(std::string(kErrDaemonStopping));
  return r;
}

// canceledRun: whether a run's failure is its cancellation.
bool canceledRun(const base::Status& err, std::stop_token jobStop) {
  return err.error().Is(&base::kErrCanceled) || jobStop.stop_requested();
}

// ranJobResult: the exit status and canceled flag of a job whose tool run
// ended with `exitCode` and `err`: a cancellation gives 130; any other
// failure 3, reported on the daemon error line as "<what> invocation failed:
// <error>".
daemonJobResult ranJobResult(int exitCode, const base::Status& err, std::stop_token jobStop,
                             std::string_view what, const ipc::Messages& messages) {
  daemonJobResult result;
  result.ExitCode = exitCode;
  if (err.ok()) return result;
  if (canceledRun(err, jobStop)) {
    result.Canceled = true;
    result.ExitCode = kExitCanceled;
  } else {
    messages.emitDaemonError(std::string(what) + " invocation failed: " + err.error().Text());
    result.ExitCode = kExitNotInvoked;
  }
  return result;
}

// jobOperation: the operation a parse job reports in its events.
std::string jobOperation(const daemonJob& job) {
  return ipc::stringParam(job.Params, "operation", "parse");
}

}  // namespace

Service::Service(ServiceOptions options)
    : options_(std::move(options)),
      clock_(orRealClock(options_.Clock)),
      messages_(std::make_shared<ipc::Messages>(options_.JSONFormat, options_.Quiet,
                                                options_.Stdout, options_.Stderr)),
      state_(stateOptions(options_), *clock_) {}

Service::~Service() {
  stop_.request_stop();
  bool started;
  {
    std::lock_guard lock(queueMu_);
    started = workerStarted_;
  }
  if (started) {
    worker_.join();
  } else {
    closeQueue();  // no worker to do it: still no waiter may be left hanging
  }
}

void Service::Start(ipc::EventEmitter& emitter) {
  {
    std::lock_guard lock(emitterMu_);
    emitter_ = &emitter;
  }
  {
    std::lock_guard lock(queueMu_);
    if (workerStarted_) return;
    workerStarted_ = true;
  }
  // The worker holds `this` only: the destructor joins it, so it never
  // outlives the Service, and it never owns the Service.
  worker_ = std::jthread([this] { workerLoop(); });
}

void Service::RequestStop() { stop_.request_stop(); }

void Service::Stop() {
  {
    std::lock_guard lock(queueMu_);
    stopping_ = true;
    if (activeJobCancel_) activeJobCancel_->request_stop();
  }
  stop_.request_stop();
}

bool Service::WaitForWorker(std::chrono::milliseconds limit) {
  std::unique_lock lock(queueMu_);
  return workerCv_.wait_for(lock, limit, [&] { return !workerStarted_ || workerDone_; });
}

void Service::DetachEmitter() {
  std::lock_guard lock(emitterMu_);
  emitter_ = nullptr;
}

void Service::Emit(std::string_view topic, const std::optional<ipc::Value>& payload) {
  // Held across the call so DetachEmitter can wait for it; Emit never waits
  // for a peer and takes no lock of ours.
  std::lock_guard lock(emitterMu_);
  if (emitter_) emitter_->Emit(topic, payload);
}

daemonRunStats Service::RunStats() const {
  std::lock_guard lock(statsMu_);
  return stats_;
}

// ---- submitters ----

daemonJobResult Service::submitAnalyze(std::string trigger, const nlohmann::json& params,
                                       bool allowQueue, bool wait) {
  return submit(kJobAnalyze, std::move(trigger), params, allowQueue, wait, true);
}

daemonJobResult Service::submitParse(std::string trigger, const nlohmann::json& params,
                                     bool allowQueue, bool wait) {
  return submit(kJobParse, std::move(trigger), params, allowQueue, wait, false);
}

daemonJobResult Service::submitIngest(std::string trigger, const nlohmann::json& params,
                                      bool allowQueue, bool wait) {
  return submit(kJobIngest, std::move(trigger), params, allowQueue, wait, true);
}

daemonJobResult Service::submit(std::string_view jobType, std::string trigger,
                                const nlohmann::json& params, bool allowQueue, bool wait,
                                bool busyWhileAnalyzing) {
  daemonJob job;
  int64_t depth = 0;
  {
    std::lock_guard lock(queueMu_);
    const bool busy = pendingJobs_ > 0 || (busyWhileAnalyzing && state_.IsAnalyzing());
    // Busy before stopping: a busy daemon that stops still answers busy.
    if (busy && !allowQueue) {
      daemonJobResult r;
      r.Busy = true;
      r.Err = ipc::SentinelError(ipc::kErrBusy);
      return r;
    }
    if (stopping_) return stoppingResult();
    job.JobType = std::string(jobType);
    job.Trigger = std::move(trigger);
    job.Params = cloneMap(params);
    if (wait) job.Response = std::make_shared<base::Channel<daemonJobResult>>(1);
    ++pendingJobs_;
    state_.SetQueued(pendingJobs_);
    depth = pendingJobs_;
  }
  std::shared_ptr<base::Channel<daemonJobResult>> reply = job.Response;
  // Outside every lock: a full queue must not block cancel or stop. A stop
  // wakes a submitter waiting for a slot (the stopped worker frees none), and
  // the queue refuses jobs once the worker has closed it at stop.
  if (!jobs_.Send(std::move(job), stop_.get_token())) {
    std::lock_guard lock(queueMu_);
    if (pendingJobs_ > 0) --pendingJobs_;
    state_.SetQueued(pendingJobs_);
    return stoppingResult();
  }
  if (!reply) {
    daemonJobResult r;
    r.Queued = true;
    r.QueueDepth = depth;
    return r;
  }
  // Every job that entered the queue is answered exactly once: by the worker
  // when it ran, or unrun by cancel or at stop.
  std::optional<daemonJobResult> r = reply->Receive();
  if (!r) return stoppingResult();  // not reached: the reply is never closed
  return std::move(*r);
}

// ---- cancel ----

void Service::answerUnrunLocked(daemonJob& job) {
  if (pendingJobs_ > 0) --pendingJobs_;
  if (!job.Response) return;
  daemonJobResult r;
  r.ExitCode = kExitCanceled;
  r.Canceled = true;
  r.Err = base::Canceled();
  r.Summary = daemonAnalyzeSummary{};
  job.Response->TrySend(std::move(r));
}

Service::CancelOutcome Service::cancelJobs(bool clearQueue) {
  CancelOutcome out;
  std::lock_guard lock(queueMu_);
  if (activeJobCancel_) {
    activeJobCancel_->request_stop();
    out.CanceledActive = true;
  }
  if (clearQueue) {
    for (daemonJob& job : jobs_.Drain()) {
      answerUnrunLocked(job);
      ++out.ClearedQueued;
    }
  }
  state_.SetQueued(pendingJobs_);
  return out;
}

void Service::closeQueue() {
  jobs_.Close();
  std::lock_guard lock(queueMu_);
  for (daemonJob& job : jobs_.Drain()) answerUnrunLocked(job);
  state_.SetQueued(pendingJobs_);
}

// ---- worker ----

void Service::workerLoop() {
  const std::stop_token stop = stop_.get_token();
  for (;;) {
    std::optional<daemonJob> job = jobs_.Receive(stop);
    if (!job) break;
    std::stop_source jobStop;
    {
      std::lock_guard lock(queueMu_);
      if (stop.stop_requested()) {
        // Once the daemon stops no further job runs; this one is answered
        // like those still queued.
        answerUnrunLocked(*job);
        state_.SetQueued(pendingJobs_);
        break;
      }
      if (pendingJobs_ > 0) --pendingJobs_;
      state_.SetQueued(pendingJobs_);
      activeJobCancel_ = jobStop;
    }
    daemonJobResult result;
    {
      // The job's cancellation is a child of the stop context: stopping the
      // daemon kills the running tool right here, on the stopping thread.
      std::stop_callback chain(stop, [jobStop]() mutable { jobStop.request_stop(); });
      result = runJob(jobStop.get_token(), *job);
    }
    state_.SetAnalyzing(false);
    {
      std::lock_guard lock(queueMu_);
      activeJobCancel_.reset();
    }
    if (job->Response) job->Response->TrySend(std::move(result));
  }
  closeQueue();
  {
    std::lock_guard lock(queueMu_);
    workerDone_ = true;
  }
  workerCv_.notify_all();
}

daemonJobResult Service::runJob(std::stop_token jobStop, const daemonJob& job) {
  if (job.JobType == kJobAnalyze || job.JobType == "analyze") return runAnalysisJob(jobStop, job);
  if (job.JobType == kJobParse) return runParseJob(jobStop, job);
  if (job.JobType == kJobIngest) return runIngestJob(jobStop, job);
  daemonJobResult r;
  r.ExitCode = kExitNotInvoked;
  r.Err = base::Error("unsupported job type '" + job.JobType + "'");
  return r;
}

daemonJobResult Service::runAnalysisJob(std::stop_token jobStop, const daemonJob& job) {
  state_.SetAnalyzing(true);
  Emit("vesk.analysis.started",
       ipc::Value::MakeMap({{"trigger", job.Trigger}, {"engine", options_.Engine}}));
  analyzeRun run = runAnalyzeWithTavikToolsPath(jobStop, options_.Root, job.Params,
                                                options_.ToolPath, options_.RunTool);
  state_.SetAnalyzing(false);
  // The tool is gone, however it went: runs it left "running" end with it.
  state_.NoteToolEnded(run.ExitCode);

  // An analysis reports its failures in the result, never as an error.
  daemonJobResult result = ranJobResult(run.ExitCode, run.Err, jobStop, "analysis", *messages_);
  if (!result.Canceled && !run.Err.ok() &&
      run.Err.error().Is(&base::process::kErrOutputTooLarge)) {
    result.Error = run.Err.error().Text();
  }
  // A tool ended by a signal (killed for its memory, say) says so: its exit
  // code alone (-1) tells a client nothing.
  if (!result.Canceled && run.Err.ok() && run.Signal != 0) {
    result.Error = base::tool::KilledBySignal(run.Signal);
  }
  daemonRunStats stats;
  {
    std::lock_guard lock(statsMu_);
    ++stats_.Total;
    if (result.ExitCode == 0) {
      ++stats_.Succeeded;
    } else if (result.ExitCode == 4) {
      ++stats_.Partial;
    } else {
      ++stats_.Failed;
    }
    stats = stats_;
  }
  result.Summary = run.Summary ? std::move(*run.Summary) : daemonAnalyzeSummary{};
  const daemonAnalyzeSummary& summary = *result.Summary;
  state_.SetStats(stats, summary, job.Trigger);
  ipc::Value::Map completed{{"trigger", job.Trigger},
                            {"exitCode", result.ExitCode},
                            {"signalsEmitted", summary.SignalsEmitted},
                            {"scopeKind", summary.ScopeKind},
                            {"scopeTargets", ipc::Value::StringList(summary.ScopeTargets)},
                            {"canceled", result.Canceled}};
  if (!result.Error.empty()) completed.emplace("error", result.Error);
  // A client can say why a run failed only with the tool's own words; a run
  // that succeeded or was canceled keeps the event as it always was.
  if (result.ExitCode != 0 && !result.Canceled) {
    if (std::string reason = failureReason(summary.Stderr); !reason.empty()) {
      completed.emplace("stderr", std::move(reason));
    }
  }
  Emit("vesk.analysis.completed", ipc::Value::MakeMap(std::move(completed)));
  if (!summary.Stderr.empty() && !options_.JSONFormat && !options_.Quiet && options_.Stderr) {
    // The tool's words go to a terminal: shown, not obeyed.
    options_.Stderr->Write(base::text::TerminalSafeMultiline(summary.Stderr + "\n"));
  }
  return result;
}

namespace {

// toolJobResult: the result of a parse or ingest run, its error kept.
daemonJobResult toolJobResult(toolJobRun run, std::stop_token jobStop, std::string_view what,
                              const ipc::Messages& messages) {
  daemonJobResult result = ranJobResult(run.ExitCode, run.Err, jobStop, what, messages);
  result.Err = std::move(run.Err);
  return result;
}

}  // namespace

daemonJobResult Service::runParseJob(std::stop_token jobStop, const daemonJob& job) {
  const std::string operation = jobOperation(job);
  Emit("vesk.parser.started",
       ipc::Value::MakeMap({{"trigger", job.Trigger}, {"operation", operation}}));
  daemonJobResult result =
      toolJobResult(runParseWithTavikToolsPath(jobStop, options_.Root, job.Params,
                                               options_.ToolPath, options_.RunTool),
                    jobStop, "parse", *messages_);
  Emit("vesk.parser.completed", ipc::Value::MakeMap({{"trigger", job.Trigger},
                                                     {"exitCode", result.ExitCode},
                                                     {"canceled", result.Canceled},
                                                     {"operation", operation}}));
  return result;
}

daemonJobResult Service::runIngestJob(std::stop_token jobStop, const daemonJob& job) {
  Emit("vesk.graph.ingest.started", ipc::Value::MakeMap({{"trigger", job.Trigger}}));
  daemonJobResult result =
      toolJobResult(runIngestWithTavikToolsPath(jobStop, options_.Root, job.Params,
                                                options_.ToolPath, options_.RunTool),
                    jobStop, "ingest", *messages_);
  Emit("vesk.graph.ingest.completed", ipc::Value::MakeMap({{"trigger", job.Trigger},
                                                           {"exitCode", result.ExitCode},
                                                           {"canceled", result.Canceled}}));
  return result;
}

}  // namespace vesk::daemon
