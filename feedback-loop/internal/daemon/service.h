// The daemon's service: what the daemon command creates at start-up and owns
// for its whole run — the stop context, the fixed options, the runtime state,
// the run counters, the job queue with its single worker, and the event
// emitter the jobs announce themselves through.
//
// Lifecycle, as the daemon command drives it:
//   auto svc = std::make_shared<Service>(options);   // nothing runs yet
//   ... create the transport; its handler tables come from svc ...
//   svc->Start(transport);          // the worker runs from here on
//   ... watch loop: svc->submitAnalyze(...), svc->Emit(...) ...
//   svc->RequestStop();             // SIGINT/SIGTERM; "vesk.stop" calls Stop
//   svc->WaitForWorker();           // the canceled tool is gone (bounded)
//   svc->DetachEmitter();           // then the transport may go
//   ... remove the lock file, destroy the transport, drop svc ...
//
// Locks, in order where nested: queueMu_ before the runtime state's own lock;
// statsMu_ and emitterMu_ alone. Nothing is held while putting a job into
// the queue or waiting for a result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/clock.h"
#include "internal/daemon/executor.h"
#include "internal/daemon/jobs.h"
#include "internal/daemon/signals.h"
#include "internal/daemon/state.h"
#include "internal/daemon/stats.h"
#include "internal/feedback/index.h"
#include "internal/ipc/handlers.h"
#include "internal/ipc/messages.h"
#include "internal/ipc/server.h"
#include "internal/ipc/transport.h"
#include "internal/ipc/value.h"

namespace vesk::daemon {

// ServiceOptions: what the daemon command fixes at start-up.
struct ServiceOptions {
  // The project root, canonical when that could be computed.
  std::string Root;
  // The tool the jobs and parser queries run: a path, or a name looked up on
  // PATH ("tavik-tools" when the flag and TAVIK_TOOLS_PATH are empty).
  std::string ToolPath = "tavik-tools";
  std::string Engine = "deterministic";  // the engine flag, only reported
  bool Watching = false;                 // the watch flag
  std::string IPC;                       // the ipc flag as given
  std::string Transport = "stdio";       // the transport in use: "stdio" or "uds"
  bool JSONFormat = false;               // the global format is exactly "json"
  bool Quiet = false;                    // the global quiet flag
  // Standard output (the ordered writer the standard input/output endpoint
  // shares) and standard error. Required.
  std::shared_ptr<ipc::LineSink> Stdout;
  std::shared_ptr<ipc::LineSink> Stderr;
  // Stamps the runtime state's start and "vesk.ping"; the real clock when none.
  std::shared_ptr<base::Clock> Clock;
  // Starts every run of the tool (jobs, parser and graph queries, graph
  // writes); empty: the real process runner.
  ToolRunner RunTool;
};

// StatusValue: the status document as "vesk.getStatus" answers it (the
// same bytes as WriteJSON).
ipc::Value StatusValue(const daemonStatusDocument& d);

// Service: hold it by shared_ptr (the handler tables keep it alive while
// their endpoints read). Unless a method says otherwise any thread may call it.
class Service : public std::enable_shared_from_this<Service> {
 public:
  explicit Service(ServiceOptions options);
  // Ends the stop context, answers every job still queued and joins the
  // worker. Never call it on the worker's own thread (nothing the worker
  // holds owns the Service).
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- start-up and shutdown ----

  // Start: starts the worker; its jobs announce themselves through `emitter`
  // (the transport), which must stay valid until DetachEmitter has returned
  // or the Service is gone. Jobs submitted before Start wait in the queue.
  // Call it once.
  void Start(ipc::EventEmitter& emitter);

  // StopToken: the daemon's stop context; it ends at RequestStop or Stop and
  // never restarts. Every job's cancellation is its child.
  std::stop_token StopToken() const { return stop_.get_token(); }
  // RequestStop: ends the stop context (SIGINT, SIGTERM). The running job's
  // tool gets SIGKILL at once; the worker then takes no further job and
  // answers every job still queued as canceled. Does not set the stopping
  // flag.
  void RequestStop();
  // Stop: the stop operation of "vesk.stop": sets the stopping flag (later
  // submissions are refused with "daemon is stopping" unless busy), cancels
  // the running job, then ends the stop context.
  void Stop();

  // WaitForWorker: after the stop context ended, waits up to `limit` for the
  // worker to finish its canceled job and answer the queued ones; true when
  // it did (also when the worker never started). Call it before the lock
  // file goes, so no tool keeps writing into an unlocked project.
  bool WaitForWorker(std::chrono::milliseconds limit = kJobStopWait);

  // DetachEmitter: no event is emitted through the Service from its return
  // on; an emission in progress has finished. Then the transport may go.
  void DetachEmitter();

  // Emit: an event through the emitter (delivery to subscribed endpoints and
  // the event log line); dropped before Start and after DetachEmitter. Never
  // waits for a peer. For the daemon's main task and the worker only.
  void Emit(std::string_view topic, const std::optional<ipc::Value>& payload);

  // ---- what the daemon's tasks share ----

  const ServiceOptions& Options() const { return options_; }
  daemonRuntimeState& State() { return state_; }
  // Messages: the event log line and the daemon error line writer, also the
  // one the transport is given.
  const std::shared_ptr<ipc::Messages>& Messages() const { return messages_; }
  base::Clock& Clock() const { return *clock_; }
  // RunStats: a copy of the run counters.
  daemonRunStats RunStats() const;

  // ---- the job queue ----

  // The submitters: all with (trigger, params (null for none), allowQueue,
  // wait). The result is, in the order checked:
  //   busy and !allowQueue -> {Busy, Err "daemon is busy" (ipc::kErrBusy)};
  //   stopping             -> {Err "daemon is stopping"};
  //   wait                 -> the job's own result once it ended, or, if it
  //                           was taken out of the queue unrun (cancel, stop),
  //                           {130, Canceled, Err canceled, zero summary};
  //   otherwise            -> {Queued, QueueDepth}.
  // A full queue makes the call wait for a slot; a stop meanwhile gives
  // {Err "daemon is stopping"} and leaves no job behind. Busy means:
  //   submitAnalyze, submitIngest: an analysis runs or a job waits;
  //   submitParse: a job waits.
  // Blocks the calling task while it waits; never call it on the worker.
  daemonJobResult submitAnalyze(std::string trigger, const nlohmann::json& params,
                                bool allowQueue, bool wait);
  daemonJobResult submitParse(std::string trigger, const nlohmann::json& params, bool allowQueue,
                              bool wait);
  daemonJobResult submitIngest(std::string trigger, const nlohmann::json& params,
                               bool allowQueue, bool wait);

  // CancelOutcome: whether a running job was canceled, and how many waiting
  // jobs were taken out of the queue.
  struct CancelOutcome {
    bool CanceledActive = false;
    int64_t ClearedQueued = 0;
  };
  // cancelJobs: the cancel operation of "vesk.cancel". Cancels the running
  // job (its tool gets SIGKILL before this returns; the job ends as canceled
  // through its own path) and, with clearQueue, takes every waiting job out
  // unrun, answering each waiter {130, Canceled, Err canceled, zero summary};
  // those jobs emit nothing and count in no counter. Never waits.
  CancelOutcome cancelJobs(bool clearQueue);

  // ---- protocol handler tables ----

  // NewHandlers: the handler table of one endpoint. Its slots share this
  // Service; the subscription slots act on `endpoint` alone. The job methods
  // block their endpoint's reader while they wait, and their jobs go on
  // when the client goes. "vesk.parser.query" and the graph queries and
  // writes are the client's own work: their tool runs until the daemon
  // stops or `endpoint`'s client hangs up (its HandlerStop), never reached
  // by "vesk.cancel"; either kills it at once, and they answer "daemon is
  // stopping" or, once only the client has gone, CANCELED "operation
  // canceled". The signal, index and validation methods stop their reads
  // the same way.
  // REQUIRES: the Service is held by a shared_ptr.
  ipc::daemonIPCHandlers NewHandlers(const std::shared_ptr<ipc::daemonIPCServer>& endpoint);
  // HandlerFactory: NewHandlers as the transports take it; it keeps the
  // Service alive. REQUIRES: the Service is held by a shared_ptr.
  ipc::HandlerFactory HandlerFactory();

 private:
  daemonJobResult submit(std::string_view jobType, std::string trigger,
                         const nlohmann::json& params, bool allowQueue, bool wait,
                         bool busyWhileAnalyzing);
  void workerLoop();
  daemonJobResult runJob(std::stop_token jobStop, const daemonJob& job);
  // The runners, on the worker only.
  daemonJobResult runAnalysisJob(std::stop_token jobStop, const daemonJob& job);
  daemonJobResult runParseJob(std::stop_token jobStop, const daemonJob& job);
  daemonJobResult runIngestJob(std::stop_token jobStop, const daemonJob& job);
  // answerUnrun: answers a job taken out of the queue without running it.
  // REQUIRES: queueMu_ held.
  void answerUnrunLocked(daemonJob& job);
  // closeQueue: at stop: refuses further jobs and answers every queued one.
  void closeQueue();

  // Constant after construction.
  const ServiceOptions options_;
  const std::shared_ptr<base::Clock> clock_;
  const std::shared_ptr<ipc::Messages> messages_;
  std::stop_source stop_;
  // The feedback index the signal methods of every endpoint keep up to date.
  const std::shared_ptr<feedback::LiveIndex> signalIndex_ =
      std::make_shared<feedback::LiveIndex>();  // locks itself
  // Says once in the daemon's log that a damaged index was set aside.
  const std::shared_ptr<IndexNotices> indexNotices_ = std::make_shared<IndexNotices>(
      [messages = messages_](std::string_view line) { messages->emitDaemonError(line); });
  daemonRuntimeState state_;  // locks itself
  base::Channel<daemonJob> jobs_{kJobQueueCapacity};  // locks itself

  mutable std::mutex queueMu_;
  std::condition_variable workerCv_;  // with queueMu_: the worker returned
  int64_t pendingJobs_ = 0;           // guarded by queueMu_; never below 0
  // Cancels the running job; none between jobs.
  std::optional<std::stop_source> activeJobCancel_;  // guarded by queueMu_
  bool stopping_ = false;                            // guarded by queueMu_
  bool workerStarted_ = false;                       // guarded by queueMu_
  bool workerDone_ = false;                          // guarded by queueMu_

  mutable std::mutex statsMu_;
  daemonRunStats stats_;  // guarded by statsMu_

  std::mutex emitterMu_;
  ipc::EventEmitter* emitter_ = nullptr;  // guarded by emitterMu_

  std::jthread worker_;  // last: joined before the rest goes
};

}  // namespace vesk::daemon
