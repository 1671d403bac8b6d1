#include "internal/daemon/watch_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "base/heap.h"
#include "base/lines.h"

namespace vesk::daemon {
namespace {

ipc::Value pathsValue(const std::vector<std::string>& paths) {
  return ipc::Value::StringList(paths);
}

}  // namespace

base::Duration watchPeriod(base::Duration poll) { return std::max(poll, kMinWatchPeriod); }

WatchLoop::WatchLoop(Paths paths, base::Duration debounce, Hooks hooks, base::Clock& clock)
    : paths_(std::move(paths)),
      watched_{paths_.StoryGraph, paths_.Screenplay, paths_.Events},
      debounce_(debounce),
      hooks_(std::move(hooks)),
      clock_(clock),
      baseline_(snapshotWatchedFiles(watched_)),
      tracker_(loadStorySceneTotal(paths_.StoryGraph), clock) {}

base::Status WatchLoop::MarkExistingEvents() {
  base::Status marked = relay_.markExisting(paths_.Events);
  // The caller reports it; the relay does not say it again.
  oversizeTold_ = !marked.ok() && marked.error().Is(&base::files::kErrTooLarge);
  return marked;
}

void WatchLoop::emitProgress(const std::vector<nlohmann::json>& changed) {
  hooks_.SetAnalysisProcesses(tracker_.Snapshots());
  for (const nlohmann::json& record : changed) hooks_.Emit("vesk.analysis.progress", record);
  hooks_.Emit("vesk.analysis.active", analysisActivePayload(tracker_.ActiveSnapshots()));
}

void WatchLoop::endRuns(int exitCode) {
  // A tool killed (or crashed) before its last record leaves its runs
  // "running" for good unless its end is taken as theirs.
  std::vector<nlohmann::json> ended = tracker_.EndActiveRuns(exitCode);
  if (!ended.empty()) emitProgress(ended);
}

void WatchLoop::relayEvents() {
  // Each slice goes out and is let go before the next is read.
  base::Status drained = relay_.drainNew(paths_.Events, [this](eventSlice&& slice) {
    for (uint64_t start : slice.passedOver) {
      hooks_.DaemonError(fmt::format(
          "events.jsonl: a line longer than {} bytes at byte {} was passed over; the events "
          "after it are relayed",
          base::LineReader::kMaxLine - 1, start));
    }
    for (const nlohmann::json& event : slice.events) {
      hooks_.Emit("vesk.zezi.event", zeziEventPayload(event));
      if (std::optional<nlohmann::json> run = tracker_.Process(event)) emitProgress({*run});
    }
  }, stop_);
  if (!drained.ok()) {
    std::string message =
        fmt::format("failed to relay events.jsonl updates: {}", drained.error().Text());
    if (drained.error().Is(&base::files::kErrTooLarge)) {
      // Refused by its size, unread: nothing but a change of the file can
      // make it readable, so it waits for one, and is told of once however
      // much it grows meanwhile.
      if (!oversizeTold_) hooks_.DaemonError(message);
      oversizeTold_ = true;
      eventsUnread_ = false;
      relayError_.clear();
      return;
    }
    // Tried again at every tick: one line for as long as it fails the same way.
    if (!eventsUnread_ || message != relayError_) hooks_.DaemonError(message);
    eventsUnread_ = true;
    relayError_ = std::move(message);
    oversizeTold_ = false;
    return;
  }
  eventsUnread_ = false;
  relayError_.clear();
  oversizeTold_ = false;
}

void WatchLoop::Tick() {
  // Taken before the files are looked at: whatever the ended tool wrote is
  // then in this snapshot, so its own last records are folded in first and
  // only the runs it really left active are ended for it.
  bool toolEnded = false;
  int toolExit = 0;
  if (hooks_.TakeToolEnded) {
    if (std::optional<int> ended = hooks_.TakeToolEnded()) {
      toolEnded = true;
      toolExit = *ended;
    }
  }
  watchedFileSnapshot current = snapshotWatchedFiles(watched_);
  std::vector<std::string> changed = diffWatchedFiles(baseline_, current);
  if (!changed.empty()) {
    if (containsPath(changed, paths_.StoryGraph)) {
      std::vector<nlohmann::json> runs =
          tracker_.SetTotalScenes(loadStorySceneTotal(paths_.StoryGraph));
      if (!runs.empty()) emitProgress(runs);
    }
    if (containsPath(changed, paths_.Events)) {
      // What the relay read and parsed is let go at the end of the tick.
      const int64_t grown = current[paths_.Events].Size - baseline_[paths_.Events].Size;
      if (grown > 0) base::heap::NoteDropped(static_cast<size_t>(grown));
      relayEvents();
    } else if (eventsUnread_) {
      relayEvents();
    }
    if (toolEnded) endRuns(toolExit);
    hooks_.Emit("vesk.fs.changed", ipc::Value::MakeMap({{"paths", pathsValue(changed)}}));
    baseline_ = std::move(current);
    const bool eventsOnly = changed.size() == 1 && changed.front() == paths_.Events;
    if (!eventsOnly) {
      lastChange_ = clock_.Now();
      pending_ = true;
      pendingPaths_ = std::move(changed);
    }
  } else {
    // A read that failed (no descriptor free, say) is tried again whether or
    // not the log grew since: the tool's last records may already be in it,
    // and nothing else would bring them out.
    if (eventsUnread_) relayEvents();
    if (toolEnded) endRuns(toolExit);
  }

  if (pending_ && clock_.Now().Sub(lastChange_) >= debounce_) {
    hooks_.Emit("vesk.analysis.queued", ipc::Value::MakeMap({{"paths", pathsValue(pendingPaths_)},
                                                             {"trigger", "file-change"}}));
    pending_ = false;
    hooks_.QueueAnalysis();
  }
  if (hooks_.Settle) hooks_.Settle();
}

void RunTicker(base::Clock& clock, base::Duration period, std::stop_token stop,
               const std::function<void()>& tick) {
  const base::Time start = clock.Now();
  const int64_t step = std::max<int64_t>(period.Count(), 1);
  // The first instant of the grid start + k*period after `t`.
  auto dueAfter = [&](base::Time t) {
    const int64_t elapsed = t.Sub(start).Count();
    const int64_t k = elapsed < 0 ? 1 : elapsed / step + 1;
    return start.Add(base::Duration(k * step));
  };
  base::Time next = start.Add(base::Duration(step));
  while (!stop.stop_requested()) {
    // A due instant already past (it fell due while the last tick ran)
    // returns at once: that tick is delivered late, once.
    if (!clock.SleepUntil(next, stop) || stop.stop_requested()) return;
    // Every other instant that passed before this tick is taken is dropped.
    next = dueAfter(clock.Now());
    tick();
  }
}

}  // namespace vesk::daemon
