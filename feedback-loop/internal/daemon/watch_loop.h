// The daemon's watch loop: at every tick it compares the watched files with
// the last snapshot, relays what the external tool appended to the event log,
// keeps the analysis progress current, and queues an analysis once the
// project has been quiet for the debounce window.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/errors.h"
#include "base/time.h"
#include "internal/daemon/progress.h"
#include "internal/daemon/relay.h"
#include "internal/daemon/watch.h"
#include "internal/ipc/value.h"

namespace vesk::daemon {

// kMinWatchPeriod: the shortest tick; a shorter poll is raised to it.
inline constexpr base::Duration kMinWatchPeriod = base::Duration::Milliseconds(50);

// watchPeriod: the tick of a poll setting: max(poll, 50 ms).
base::Duration watchPeriod(base::Duration poll);

// RunTicker: calls `tick` every `period` on `clock`, the first time one
// period after the call, until `stop` is requested. Ticks do not pile up: one
// that falls due while `tick` runs is delivered once, as soon as it returns,
// and the ones missed meanwhile are dropped.
void RunTicker(base::Clock& clock, base::Duration period, std::stop_token stop,
               const std::function<void()>& tick);

// WatchLoop: the watch-loop state (baseline snapshot, event relay, progress
// tracker, pending change) and its tick. Used by the daemon's main task only;
// no lock. The hooks run on that task, in the order the events must reach
// clients.
class WatchLoop {
 public:
  struct Paths {
    std::string StoryGraph;  // story/story.json
    std::string Screenplay;  // text.fountain
    std::string Events;      // <metadata>/events.jsonl
  };
  struct Hooks {
    // Emit: one event for the subscribed clients (and the event log line).
    std::function<void(std::string_view topic, ipc::Value payload)> Emit;
    // QueueAnalysis: submits the "file-change" analysis without waiting for
    // its result; may block while the job queue is full.
    std::function<void()> QueueAnalysis;
    // DaemonError: the daemon error line.
    std::function<void(std::string_view message)> DaemonError;
    // SetAnalysisProcesses: the tracker's records of every run, for the
    // status document.
    std::function<void(const std::vector<nlohmann::json>& runs)> SetAnalysisProcesses;
    // TakeToolEnded: the exit status of the analysis tool process that ended
    // since the last call, if one did (empty: none ever ends).
    std::function<std::optional<int>()> TakeToolEnded;
    // Settle: the end of every tick, when what it relayed has been handed
    // on (the daemon gives back memory a burst took); may be empty.
    std::function<void()> Settle;
  };

  // Takes the baseline snapshot of the three paths and reads the story
  // graph's scene total for the tracker. `clock` must outlive the loop.
  WatchLoop(Paths paths, base::Duration debounce, Hooks hooks, base::Clock& clock);

  // MarkExistingEvents: takes in the ids of the events already in the event
  // log, so they are never relayed. On failure nothing is taken in and the
  // next relay sends every event then in the file. The caller reports the
  // failure; a log past its size cap reported so is not reported again by
  // the ticks while it stays past its cap.
  base::Status MarkExistingEvents();

  // Tick: one tick. The changed paths, sorted, if any: a new scene total of a
  // changed story graph (its progress records, then the active runs), the new
  // events of a changed event log (each one "vesk.zezi.event", then its
  // progress records), then "vesk.fs.changed"; the new snapshot becomes the
  // baseline. The events go out a slice at a time (daemonEventRelay), each
  // slice's before the next is read. A batch that changed more than the
  // event log restarts the debounce window and its paths replace the pending
  // ones; a read of the event log that failed is tried again at the next
  // tick, changed or not (reported once while it keeps failing the same
  // way), except a log past its size cap, which is read again only once it
  // changes and is reported once for as long as it stays past it; the tool's own
  // appends to the event log never queue an analysis (each analysis appends
  // events: they would queue the next one without end). Then, on every tick,
  // a pending change older than the debounce window is queued:
  // "vesk.analysis.queued" {"paths","trigger":"file-change"} and QueueAnalysis.
  void Tick();

  // Run: Tick every `period` (RunTicker) until `stop` is requested; a stop
  // also ends a tick's relay of a large append between two slices.
  void Run(base::Duration period, std::stop_token stop) {
    stop_ = stop;
    RunTicker(clock_, period, stop, [this] { Tick(); });
  }

  // Pending: whether a change waits for its debounce window.
  bool Pending() const { return pending_; }

 private:
  void emitProgress(const std::vector<nlohmann::json>& changed);
  // relayEvents: relays what follows the last read of the event log, slice
  // by slice; a failed read is reported (once while it fails alike) and left
  // for the next tick to try again, a log past its cap reported once and
  // left until it changes; an over-long line passed over is reported once.
  void relayEvents();
  // endRuns: ends the runs the tool process left active (its exit status).
  void endRuns(int exitCode);

  const Paths paths_;
  const std::vector<std::string> watched_;
  const base::Duration debounce_;
  const Hooks hooks_;
  base::Clock& clock_;

  watchedFileSnapshot baseline_;
  daemonEventRelay relay_;
  std::stop_token stop_;  // Run's; none while Tick is called alone
  daemonAnalysisProgressTracker tracker_;
  bool eventsUnread_ = false;  // the last read of the event log failed
  std::string relayError_;     // how it failed, as reported
  bool oversizeTold_ = false;  // the event log is past its cap, and was reported so
  bool pending_ = false;
  base::Time lastChange_;
  std::vector<std::string> pendingPaths_;
};

}  // namespace vesk::daemon
