// The daemon's one record of its own condition, and the status document that
// "vesk.getStatus" returns from it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record.h"
#include "base/clock.h"
#include "internal/daemon/stats.h"

namespace vesk::daemon {

// daemonStatusDocument: the status document, a copy taken at one moment.
// JSON (twelve keys, in byte order; "runs" alone in its declared order):
// {"analysisProcesses","analyzeExecutor","analyzing","capabilities","engine",
//  "ipc","lastRun":{"scopeKind","scopeTargets","signalsEmitted","trigger"},
//  "project","queued","runs":{"total","succeeded","partial","failed"},
//  "startedAt","watching"}. The tool's standard error is never part of it.
struct daemonStatusDocument {
  std::vector<nlohmann::json> AnalysisProcesses;  // progress records, by run id
  std::string AnalyzeExecutor;
  bool Analyzing = false;
  nlohmann::json Capabilities;  // the capabilities document for the transport
  std::string Engine;
  std::string IPC;
  std::string LastTrigger;
  int64_t LastSignalsEmitted = 0;
  std::string LastScopeKind;
  std::optional<std::vector<std::string>> LastScopeTargets;
  std::string Project;
  int64_t Queued = 0;
  daemonRunStats Runs;
  std::string StartedAt;  // RFC 3339, UTC
  bool Watching = false;
};
void WriteJSON(base::json::Writer& w, const daemonStatusDocument& d);

// daemonRuntimeState: the daemon's condition behind the status document.
// Every operation takes the record's lock for its whole duration and takes no
// other lock, so callers may hold the job-queue lock around IsAnalyzing and
// SetQueued. Values are copied on the way in and on the way out.
class daemonRuntimeState {
 public:
  // What the daemon command fixes at start-up.
  struct Options {
    std::string Project;          // the project root, canonical when possible
    bool Watching = false;        // the watch flag
    std::string Engine;           // the engine flag, only reported
    std::string AnalyzeExecutor;  // the tool path the daemon runs
    std::string IPC;              // the ipc flag; kept trimmed and lower-cased
  };
  // The record starts now on `clock` (shown in UTC), not analysing, nothing
  // queued, no last run and all counters 0.
  explicit daemonRuntimeState(Options options, base::Clock& clock = base::RealClock());

  // SetIPC: the transport name reported from now on (the socket transport
  // sets "uds" once its listener is up).
  void SetIPC(std::string ipc);
  void SetAnalyzing(bool analyzing);
  bool IsAnalyzing() const;
  // SetQueued: jobs waiting in the queue; the running one is not counted.
  void SetQueued(int64_t n);
  // SetStats: when an analysis job ends: the counters, its summary and its
  // trigger, replaced together.
  void SetStats(const daemonRunStats& stats, const daemonAnalyzeSummary& lastRun,
                std::string trigger);
  // SetAnalysisProcesses: the tracker's latest records of every run.
  void SetAnalysisProcesses(const std::vector<nlohmann::json>& runs);
  // NoteToolEnded / TakeToolEnded: the worker's word that an analysis tool
  // process ended (its exit status), for the watch loop to take once; a
  // later end replaces one not yet taken.
  void NoteToolEnded(int exitCode);
  std::optional<int> TakeToolEnded();

  // StatusSnapshot: the status document now, with the capabilities document
  // built afresh for the transport name. Later changes never alter it.
  daemonStatusDocument StatusSnapshot() const;

 private:
  const std::string startedAt_;  // formatted once; never changes
  const std::string project_;
  const bool watching_;
  const std::string engine_;
  const std::string analyzeExecutor_;

  mutable std::mutex mu_;
  std::string ipc_;                            // guarded by mu_
  bool analyzing_ = false;                     // guarded by mu_
  int64_t queued_ = 0;                         // guarded by mu_
  std::string lastTrigger_;                    // guarded by mu_
  daemonAnalyzeSummary lastRun_;               // guarded by mu_
  daemonRunStats stats_;                       // guarded by mu_
  std::vector<nlohmann::json> analysisRuns_;   // guarded by mu_
  std::optional<int> toolEnded_;               // guarded by mu_
};

}  // namespace vesk::daemon
