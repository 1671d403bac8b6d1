// The file watcher of a view without a daemon, and the polling tick that
// stands in for it while it cannot run.
#include "internal/views/project/watcher.h"

#include <errno.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "internal/views/project/commands.h"
#include "internal/views/project/vesk_stream.h"

namespace workbench::views::project {

// ---- the watcher and its forwarder ----------------------------------------------

base::Result<std::shared_ptr<projectWatcher>> projectWatcher::Create() {
  // The inotify descriptor is opened first; if eventfd then fails, the early return drops `s`, and
  // with it the only owner of that watcher.
  base::Result<inotifyWatcher> w = inotifyWatcher::Open();
  if (!w) return w.error();
  auto s = std::make_shared<shared>(std::move(*w));
  // The wake eventfd starts at zero, so it stays unreadable until Close writes to it; non-blocking
  // keeps any read or write on it from stalling either thread.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::Error::FromErrno("eventfd", "", errno);
  s->wake = base::Fd(wake);
  // Built with new because the constructor is private; the state sits behind a shared_ptr so the
  // forwarder thread can hold its own reference.
  return std::shared_ptr<projectWatcher>(new projectWatcher(std::move(s)));
}

projectWatcher::~projectWatcher() { Close(); }

base::Status projectWatcher::Add(const std::string& dir) { return shared_->watcher.Add(dir); }

namespace {

// watchNewDirectory: a directory that appeared below a watched one is
// watched too, with every directory below it. What was created in them
// before their watches took hold is handed over as created, so a file
// written right after its directory (the database in a new
// metadata/artifacts, the analyses of a new run) is seen all the same.
template <class Forward>
void watchNewDirectory(inotifyWatcher& watcher, const std::string& dir, Forward& forward) {
  // A directory that cannot be watched is not walked either. Every entry found is forwarded as a
  // create with no error, and a sub-directory's own entry is forwarded before its contents are
  // walked.
  if (!watcher.Add(dir).ok()) return;
  base::Result<std::vector<base::files::DirEntry>> entries = base::files::ReadDir(dir);
  if (!entries) return;
  for (const base::files::DirEntry& e : *entries) {
    std::string path = base::paths::Join(dir, e.name);
    forward({path, kOpCreate, std::nullopt});
    if (e.isDir) watchNewDirectory(watcher, path, forward);
  }
}

}  // namespace

void projectWatcher::Start(std::shared_ptr<base::Channel<projectWatchEventMsg>> out) {
  // The thread captures its own copies of the shared state and the channel, so the notifier, the
  // wake descriptor and the channel stay alive for as long as it runs.
  forwarder_ = std::thread([s = shared_, out = std::move(out)] {
    auto forward = [&](projectWatchEventMsg m) {
      // TrySend never waits; a message it cannot place is only counted in the atomic `dropped`,
      // which Dropped reads from the UI thread.
      if (!out->TrySend(std::move(m))) ++s->dropped;
    };
    for (;;) {
      base::Result<uint32_t> ready =
          base::fd::WaitReadable({s->watcher.Descriptor(), s->wake.get()}, base::fd::kNoTimeout);
      if (!ready) {
        // A wait failure is handed over as an event with an empty path, then the loop ends.
        forward({"", 0, ready.error()});
        break;
      }
      // Only Close writes to the wake descriptor, so once it is reported ready the forwarder stops
      // without reading further notifier events.
      if (*ready & 2u) break;  // Close
      base::Result<std::vector<inotifyEvent>> events = s->watcher.Read();
      if (!events) {
        forward({"", 0, events.error()});
        break;
      }
      for (inotifyEvent& e : *events) {
        // Decided before `e.path` is moved out below; a copy of the path is kept for the same
        // reason.
        const bool newDir = e.isDir && (e.op & kOpCreate) != 0 && !e.err;
        std::string path = e.path;
        forward({std::move(e.path), e.op, std::move(e.err)});
        if (newDir) watchNewDirectory(s->watcher, path, forward);
      }
    }
    // Closing the channel is what lets a pending Receive return empty, which pollProjectWatchCmd
    // turns into kErrWatcherStopped.
    out->Close();
  });
}

void projectWatcher::Close() {
  // The destructor also calls Close, so an explicit Close followed by destruction signals and
  // joins only once.
  if (closed_) return;
  closed_ = true;
  if (forwarder_.joinable()) {
    // The eventfd takes an eight-byte counter; adding one makes it readable and wakes the
    // forwarder's wait.
    uint64_t one = 1;
    char bytes[sizeof one];
    std::memcpy(bytes, &one, sizeof one);
    (void)base::fd::WriteAll(shared_->wake.get(), std::string_view(bytes, sizeof bytes), "eventfd");
    forwarder_.join();
  }
}

// ---- the view's side --------------------------------------------------------------

namespace {

// Every directory below `dir`, depth first, entries in name order; what
// cannot be read is left out.
void walkDirs(const std::string& dir, std::vector<std::string>& out,
              std::set<std::string, std::less<>>& seen) {
  base::Result<std::vector<base::files::DirEntry>> entries = base::files::ReadDir(dir);
  if (!entries) return;
  for (const base::files::DirEntry& e : *entries) {
    if (!e.isDir) continue;
    std::string sub = base::paths::Join(dir, e.name);
    // `seen` keeps each directory once in `out`, whichever path reached it first.
    if (seen.insert(sub).second) out.push_back(sub);
    walkDirs(sub, out, seen);
  }
}

}  // namespace

std::vector<std::string> Model::projectWatchPaths() const {
  std::vector<std::string> out;
  if (base::text::TrimSpace(project.Path).empty()) return out;
  const std::string& root = project.Path;
  std::set<std::string, std::less<>> seen;
  for (const std::string& candidate :
       {root, base::paths::Join(root, "metadata"), base::paths::Join(root, "metadata", "analysis"),
        base::paths::Join(root, "metadata", "artifacts")}) {
    // For a root "/p" the candidates are /p, /p/metadata, /p/metadata/analysis and
    // /p/metadata/artifacts; those that are missing are skipped, and only the analysis directory
    // is walked for every directory below it.
    if (!base::files::IsDir(candidate) || seen.contains(candidate)) continue;
    seen.insert(candidate);
    out.push_back(candidate);
    if (candidate.ends_with("/analysis")) walkDirs(candidate, out, seen);
  }
  return out;
}

void Model::ensureProjectWatcher() {
  // When creation fails, the error stays in watchLastErr, so shouldUsePollingFallback reports
  // true.
  if (watcher != nullptr || base::text::TrimSpace(project.Path).empty()) return;
  base::Result<std::shared_ptr<projectWatcher>> w = projectWatcher::Create();
  if (!w) {
    watchLastErr = w.error();
    return;
  }
  watcher = std::move(*w);
  // The channel exists before Start, so the forwarder has somewhere to send from its first event.
  watchEvents = std::make_shared<base::Channel<projectWatchEventMsg>>(kLiveEventSlots);
  watchLastErr.reset();
  // A directory that cannot be watched is simply not watched.
  for (const std::string& dir : projectWatchPaths()) (void)watcher->Add(dir);
  // Started only after every Add, so the watches are in place before events are read.
  watcher->Start(watchEvents);
}

tui::Cmd Model::pollProjectWatchCmd() {
  if (watchEvents == nullptr) return {};
  // Each command takes one message; the handler queues a new poll for the next. The lambda holds
  // its own reference to the channel, so stopProjectWatcher resetting watchEvents does not leave
  // it dangling.
  return [events = watchEvents]() -> tui::Msg {
    std::optional<projectWatchEventMsg> m = events->Receive();
    if (m) return std::move(*m);
    projectWatchEventMsg stopped;
    stopped.err = base::Error(kErrWatcherStopped.name).WithSentinel(&kErrWatcherStopped);
    return stopped;
  };
}

void Model::stopProjectWatcher() {
  if (watcher != nullptr) watcher->Close();
  watcher.reset();
  watchEvents.reset();
  watchLastErr.reset();
}

bool Model::shouldUsePollingFallback() const {
  return watcher == nullptr || watchEvents == nullptr || watchLastErr.has_value();
}

bool Model::shouldProcessWatchEvent(const projectWatchEventMsg& msg) const {
  if (base::text::TrimSpace(msg.path).empty()) return false;
  if (msg.op & kOpChmod) return false;
  const std::string path = base::paths::Clean(msg.path);
  const std::string root = base::paths::Clean(project.Path);
  // The added slash keeps a sibling such as "/p2" from matching the root "/p".
  return path == root || path.starts_with(root + "/");
}

bool Model::shouldRunWatchRefresh() {
  const auto now = steadyNow();
  // The first call always passes. The time is recorded only when a refresh is allowed: after a
  // refresh at 0 ms, a call at 300 ms returns false and one at 700 ms returns true.
  if (watchLastRefresh && now - *watchLastRefresh < kWatchRefreshInterval) return false;
  watchLastRefresh = now;
  return true;
}

std::vector<tui::Cmd> Model::watchRefreshCmds(const std::string& path) {
  return watchRefreshCmds(std::vector<std::string>{path});
}

std::vector<tui::Cmd> Model::watchRefreshCmds(const std::vector<std::string>& paths) {
  // What the changed files feed, each reloaded once however many of them
  // changed.
  bool analyses = false, other = false, sceneList = false, characterList = false,
       locationList = false, database = false, rest = false;
  for (const std::string& path : paths) {
    const std::string p = base::text::ToLower(path);
    // Matched in lower case. A file under metadata/analysis only marks the analyses and never
    // counts as another change. For example, "/p/metadata/analysis/a.json" plus "/p/Scenes.json"
    // yields the index, three state refreshes, the summary and the scene list.
    if (p.find("/metadata/analysis/") != std::string::npos) {
      analyses = true;
      continue;
    }
    other = true;
    if (p.ends_with("/scenes.json")) {
      sceneList = true;
    } else if (p.ends_with("/characters.json")) {
      characterList = true;
    } else if (p.ends_with("/locations.json")) {
      locationList = true;
    } else if (p.ends_with("/story-storage.db")) {
      database = true;
    } else {
      rest = true;
    }
  }

  std::vector<tui::Cmd> cmds;
  // The analysis index is reloaded on every watch refresh, whatever changed.
  cmds.push_back(loadAnalysisIndexCmd());
  if (analyses) {
    cmds.push_back(refreshSceneAnalysisStatesCmd());
    cmds.push_back(refreshCharacterAnalysisStatesCmd());
    cmds.push_back(refreshLocationAnalysisStatesCmd());
  }
  // If only analysis files changed, nothing else is reloaded.
  if (!other) return cmds;
  cmds.push_back(reloadSummaryCmd());
  if (sceneList) {
    // The loading flags are set together with their commands, so bootProgress and
    // bootPendingOperations count those loads as running.
    scenesLoading = true;
    cmds.push_back(loadScenesCmd());
    cmds.push_back(refreshSceneAnalysisStatesCmd());
  }
  if (characterList) {
    charactersLoading = true;
    cmds.push_back(loadCharactersCmd());
    cmds.push_back(refreshCharacterAnalysisStatesCmd());
  }
  if (locationList) {
    locationsLoading = true;
    cmds.push_back(loadLocationsCmd());
    cmds.push_back(refreshLocationAnalysisStatesCmd());
  }
  bool graph = false;
  if (database) {
    // ingestedComplete is read right after this call. Lists not already reloaded above are loaded
    // again, this time without setting their loading flags.
    refreshPipelineStatus();
    if (ingestedComplete) {
      graph = true;
      if (!sceneList) cmds.push_back(loadScenesCmd());
      if (!characterList) cmds.push_back(loadCharactersCmd());
      if (!locationList) cmds.push_back(loadLocationsCmd());
    }
  }
  if (rest) {
    cmds.push_back(refreshCurrentSectionCmd());
    graph = graph || ingestedComplete;
  }
  // However many causes apply, the graph summary is requested at most once.
  if (graph) {
    graphSummaryLoading = true;
    cmds.push_back(loadGraphSummaryCmd());
  }
  return cmds;
}

tui::Cmd Model::startPolling() {
  pollingActive = true;
  // A new generation makes ticks from any earlier chain stale, because handleSceneStatePollTick
  // ignores a tick whose generation differs.
  ++pollGeneration;
  return sceneStatePollCmd(*clock);
}

tui::Cmd Model::handleProjectWatchEvent(const projectWatchEventMsg& msg) {
  if (usesVESK()) return {};
  // The forwarder ended by itself (the notifier failed): the channel is
  // spent, and polling takes over.
  if (msg.err && msg.err->Is(&kErrWatcherStopped)) watchEvents.reset();
  std::vector<tui::Cmd> cmds;
  cmds.push_back(pollProjectWatchCmd());
  if (msg.err) {
    watchLastErr = msg.err;
    if (!pollingActive) cmds.push_back(startPolling());
    return tui::Batch(std::move(cmds));
  }
  watchLastErr.reset();
  // A good event while the watcher and channel are both live ends polling; the next tick then does
  // nothing.
  if (pollingActive && watcher != nullptr && watchEvents != nullptr) pollingActive = false;
  if (!shouldProcessWatchEvent(msg)) return tui::Batch(std::move(cmds));
  if (!shouldRunWatchRefresh()) {
    // Inside the window the change waits for one refresh at its end: the
    // files it names may not have been written when the last refresh read.
    watchPendingPaths.insert(msg.path);
    cmds.push_back(armWatchTrailingRefresh());
    return tui::Batch(std::move(cmds));
  }
  // Changes still waiting for the trailing refresh are taken along now.
  watchPendingPaths.insert(msg.path);
  std::vector<std::string> paths(watchPendingPaths.begin(), watchPendingPaths.end());
  watchPendingPaths.clear();
  for (tui::Cmd& c : watchRefreshCmds(paths)) cmds.push_back(std::move(c));
  return tui::Batch(std::move(cmds));
}

tui::Cmd Model::armWatchTrailingRefresh() {
  // At most one trailing tick is armed at a time, and it needs an earlier refresh to measure from.
  // If the last refresh was 200 ms ago, the tick fires in 400 ms; it never waits less than 1 ms.
  if (watchTrailingArmed || !watchLastRefresh) return {};
  watchTrailingArmed = true;
  const auto left = kWatchRefreshInterval - (steadyNow() - *watchLastRefresh);
  const int64_t ms =
      std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), 1);
  return tui::Tick(
      base::Duration::Milliseconds(ms),
      [](base::Time) -> tui::Msg { return watchTrailingTickMsg{}; }, *clock);
}

tui::Cmd Model::handleWatchTrailingTick() {
  // Cleared first, so a tick that arrives too early can arm the next one.
  watchTrailingArmed = false;
  if (usesVESK() || watchPendingPaths.empty()) return {};
  // The window may not be over yet by the steady clock (the tick runs on
  // the model's clock): then wait for the rest of it.
  if (!shouldRunWatchRefresh()) return armWatchTrailingRefresh();
  std::vector<std::string> paths(watchPendingPaths.begin(), watchPendingPaths.end());
  watchPendingPaths.clear();
  return tui::Batch(watchRefreshCmds(paths));
}

tui::Cmd Model::handleSceneStatePollTick(const sceneStatePollTickMsg& msg) {
  if (usesVESK() || !pollingActive || msg.generation != pollGeneration) return {};
  std::vector<tui::Cmd> cmds;
  // The chain continues only while the fallback is still needed; this tick's own refreshes run
  // either way.
  if (shouldUsePollingFallback()) {
    cmds.push_back(sceneStatePollCmd(*clock));
  } else {
    pollingActive = false;
  }
  // While a detail pane is still loading, refreshes are skipped but the tick chain stays armed.
  if (detailOpen && detailLoadPending > 0) return tui::Batch(std::move(cmds));
  // Scene states are refreshed only after ingest completes; location states are refreshed whenever
  // their list is loaded without error.
  if (ingestedComplete && !scenes.empty() && !scenesLoading && !scenesErr) {
    cmds.push_back(refreshSceneAnalysisStatesCmd());
  }
  if (!locations.empty() && !locationsLoading && !locationsErr) {
    cmds.push_back(refreshLocationAnalysisStatesCmd());
  }
  return tui::Batch(std::move(cmds));
}

}  // namespace workbench::views::project
