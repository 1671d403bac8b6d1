/*
 * Keeps the daemon's reported condition and turns it into the status document. Fields fixed at
 * construction are const and read without the lock, while the changing fields sit behind mu_ and
 * each setter replaces them under it. StatusSnapshot copies both groups into a
 * daemonStatusDocument, and WriteJSON serializes that copy, so encoding never touches the live
 * record.
 */
#include "internal/daemon/state.h"

#include <utility>

#include "base/text.h"
#include "internal/daemon/clone.h"
#include "internal/ipc/vocabulary.h"

namespace vesk::daemon {

namespace {

// Trims before lower-casing, so " UDS " becomes "uds" and an all-space flag becomes the empty
// string.
std::string normalizeIPC(std::string_view ipc) {
  return base::text::ToLower(base::text::TrimSpace(ipc));
}

}  // namespace

// Keys are written by hand in byte order, so a new field must be placed in that order.
void WriteJSON(base::json::Writer& w, const daemonStatusDocument& d) {
  w.BeginObject();
  w.Key("analysisProcesses").BeginArray();
  for (const nlohmann::json& record : d.AnalysisProcesses) w.Value(record);
  w.EndArray();
  w.Key("analyzeExecutor").String(d.AnalyzeExecutor);
  w.Key("analyzing").Bool(d.Analyzing);
  w.Key("capabilities").Value(d.Capabilities);
  w.Key("engine").String(d.Engine);
  w.Key("ipc").String(d.IPC);
  w.Key("lastRun").BeginObject();
  w.Key("scopeKind").String(d.LastScopeKind);
  w.Key("scopeTargets").StringList(d.LastScopeTargets);
  w.Key("signalsEmitted").Int(d.LastSignalsEmitted);
  w.Key("trigger").String(d.LastTrigger);
  w.EndObject();
  w.Key("project").String(d.Project);
  w.Key("queued").Int(d.Queued);
  w.Key("runs");
  base::json::WriteJSON(w, d.Runs);
  w.Key("startedAt").String(d.StartedAt);
  w.Key("watching").Bool(d.Watching);
  w.EndObject();
}

// The clock is read only here and no reference to it is kept.
daemonRuntimeState::daemonRuntimeState(Options options, base::Clock& clock)
    : startedAt_(clock.Now().UTC().FormatRFC3339Nano()),
      project_(std::move(options.Project)),
      watching_(options.Watching),
      engine_(std::move(options.Engine)),
      analyzeExecutor_(std::move(options.AnalyzeExecutor)),
      ipc_(normalizeIPC(options.IPC)) {}

void daemonRuntimeState::SetIPC(std::string ipc) {
  // Normalizing before locking keeps string work out of the critical section.
  std::string normalized = normalizeIPC(ipc);
  std::lock_guard<std::mutex> lock(mu_);
  ipc_ = std::move(normalized);
}

void daemonRuntimeState::SetAnalyzing(bool analyzing) {
  std::lock_guard<std::mutex> lock(mu_);
  analyzing_ = analyzing;
}

bool daemonRuntimeState::IsAnalyzing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return analyzing_;
}

void daemonRuntimeState::SetQueued(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  queued_ = n;
}

void daemonRuntimeState::SetStats(const daemonRunStats& stats, const daemonAnalyzeSummary& lastRun,
                                  std::string trigger) {
  std::lock_guard<std::mutex> lock(mu_);
  stats_ = stats;
  lastRun_ = lastRun;
  lastTrigger_ = std::move(trigger);
}

void daemonRuntimeState::SetAnalysisProcesses(const std::vector<nlohmann::json>& runs) {
  // The clone happens outside the lock, so the caller's vector is never shared and the lock covers
  // only the move.
  std::vector<nlohmann::json> copy = cloneSliceMap(runs);
  std::lock_guard<std::mutex> lock(mu_);
  analysisRuns_ = std::move(copy);
}

void daemonRuntimeState::NoteToolEnded(int exitCode) {
  std::lock_guard<std::mutex> lock(mu_);
  toolEnded_ = exitCode;
}

std::optional<int> daemonRuntimeState::TakeToolEnded() {
  std::lock_guard<std::mutex> lock(mu_);
  // std::exchange returns the pending status and clears it in one locked step, so a second call
  // returns nullopt until NoteToolEnded runs again.
  return std::exchange(toolEnded_, std::nullopt);
}

daemonStatusDocument daemonRuntimeState::StatusSnapshot() const {
  daemonStatusDocument d;
  d.StartedAt = startedAt_;
  d.Project = project_;
  d.Watching = watching_;
  d.Engine = engine_;
  d.AnalyzeExecutor = analyzeExecutor_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    d.IPC = ipc_;
    d.Analyzing = analyzing_;
    d.Queued = queued_;
    d.LastTrigger = lastTrigger_;
    // Only these three summary fields are copied; nothing else in the summary reaches the
    // document.
    d.LastSignalsEmitted = lastRun_.SignalsEmitted;
    d.LastScopeKind = lastRun_.ScopeKind;
    d.LastScopeTargets = lastRun_.ScopeTargets;
    d.Runs = stats_;
    d.AnalysisProcesses = cloneSliceMap(analysisRuns_);
  }
  // Built after the lock is released, from the copied name, so capabilities always match the "ipc"
  // key and no other call runs under mu_.
  d.Capabilities = ipc::daemonIPCCapabilities(d.IPC);
  return d;
}

}  // namespace vesk::daemon
