// The view's update loop: its start, the dispatch of every message but keys,
// the per-entity transitions of analysis submissions and loads, and the boot
// rule.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/heap.h"
#include "base/text.h"
#include "internal/activity/activity.h"
#include "internal/views/project/commands.h"
#include "internal/views/project/model.h"
#include "internal/views/project/package_guard.h"
#include "internal/views/project/vesk_stream.h"
#include "internal/views/project/watcher.h"

namespace workbench::views::project {

Model::~Model() {
  stopDaemonPing();
  stopVESKEventStream();
  stopProjectWatcher();
  stopPackageGuard();
}

tui::Cmd Model::Init() {
  changeScope changing(*this);
  charactersLoading = true;
  locationsLoading = true;
  bootLoading = true;
  analysisIndexReady = false;
  followsDaemon = usesVESK();
  startVESKEventStream();
  if (!usesVESK()) ensureProjectWatcher();
  startPackageGuard();

  std::vector<tui::Cmd> cmds;
  cmds.push_back(bootSpinner.Tick());
  cmds.push_back(loadSummaryCmd());
  cmds.push_back(loadScenesCmd());
  cmds.push_back(loadCharactersCmd());
  cmds.push_back(loadLocationsCmd());
  cmds.push_back(loadAnalysisIndexCmd());
  if (usesVESK()) {
    cmds.push_back(pollVESKEventCmd());
    cmds.push_back(armDaemonPing());
  } else {
    pollingActive = false;
    if (shouldUsePollingFallback()) cmds.push_back(startPolling());
    cmds.push_back(pollProjectWatchCmd());
  }
  if (ingestedComplete) {
    graphSummaryLoading = true;
    cmds.push_back(loadGraphSummaryCmd());
  }
  cmds.push_back(watchPackageCmd());
  return tui::Batch(std::move(cmds));
}

void Model::startPackageGuard() {
  if (packageWatch != nullptr || base::text::TrimSpace(project.Path).empty()) return;
  // A package that is not there at the start has nothing to guard: its
  // loads say what is missing.
  base::Result<std::shared_ptr<packageGuard>> guard = packageGuard::Open(project.Path);
  if (guard) packageWatch = std::move(*guard);
}

tui::Cmd Model::watchPackageCmd() {
  if (packageWatch == nullptr) return {};
  return [guard = packageWatch]() -> tui::Msg {
    if (guard->Wait()) return packageGoneMsg{guard->Path()};
    return tui::Msg();
  };
}

void Model::stopPackageGuard() {
  if (packageWatch != nullptr) packageWatch->Close();
  packageWatch.reset();
}

tui::Cmd Model::handlePackageGone(const packageGoneMsg& msg) {
  if (packageGone || msg.path != project.Path) return {};
  packageGone = true;
  activity::Warn("project moved or deleted", "project", project.Path);
  stopPackageGuard();
  // Nothing follows a path that names nothing (or another directory) any
  // more: the stream and the watcher end, the polling tick is left to
  // lapse, and the daemon child, which would run on in what is gone, stops.
  stopDaemonPing();
  stopVESKEventStream();
  stopProjectWatcher();
  pollingActive = false;
  ++pollGeneration;
  clearDetail();
  notice.clear();
  appModel->StopDaemon();
  return {};
}

void Model::refreshPipelineStatus() {
  parsedComplete = isParsedProject(project.Path);
  ingestedComplete = hasIngestedDB(project.Path);
  rebuildSceneAnalysisIndex();
  syncSceneProcessStates();
  syncCharacterProcessStates();
  syncLocationProcessStates();
}

void Model::updateBootLoading() {
  if (!bootLoading) return;
  if (summaryLoading || scenesLoading || charactersLoading || locationsLoading) return;
  if (graphSummaryLoading && ingestedComplete) return;
  if (!analysisIndexReady) return;
  bootLoading = false;
  // The boot decoded every list, the graph and the analysis index, and keeps
  // only their summaries: what it dropped goes back to the system.
  base::heap::ReleaseFree();
}

void Model::clearGraphSummary() {
  graphSummaryLoading = false;
  graphSummaryErr.reset();
  graphSummary.reset();
}

namespace {

// The tables of one kind that the analysis transitions write; the stored
// state goes through the model's setState.
template <class Analysis>
struct entityTables {
  Model& model;
  entityKind kind;
  byID<Analysis>& cache;
  byID<bool>& indexed;
  byID<std::string>& errText;
  byID<int64_t>& retries;
  byID<base::Time>& lastError;
};

template <class Analysis>
void markFailed(entityTables<Analysis> t, const std::string& id, const base::Error& err,
                base::Time now) {
  t.model.setState(t.kind, id, kStateFailed);
  t.errText[id] = err.Text();
  ++t.retries[id];
  t.lastError[id] = now;
}

template <class Analysis>
void markState(entityTables<Analysis> t, const std::string& id, std::string_view state) {
  t.model.setState(t.kind, id, state);
  t.errText.erase(id);
}

template <class Analysis>
void forget(entityTables<Analysis> t, const std::string& id) {
  t.cache.erase(id);
  t.indexed.erase(id);
}

template <class Analysis>
void store(entityTables<Analysis> t, const std::string& id, const Analysis& analysis) {
  t.cache[id] = analysis;
  t.indexed[id] = true;
  markState(t, id, kStateAnalyzed);
}

// A character or location load: a missing analysis keeps a cached one.
template <class Analysis, class Msg, class HasContent>
void applyGatedLoad(entityTables<Analysis> t, const std::string& id, const Msg& msg,
                    bool gateClosed, HasContent hasContent, base::Time now) {
  const std::string_view byGate = gateClosed ? kStateBlocked : kStatePending;
  if (msg.notFound) {
    if (t.cache.contains(id)) {
      markState(t, id, kStateAnalyzed);
    } else {
      t.indexed.erase(id);
      markState(t, id, byGate);
    }
  } else if (!msg.err && msg.analysis) {
    if (hasContent(msg.analysis)) {
      store(t, id, *msg.analysis);
    } else {
      forget(t, id);
      markState(t, id, byGate);
    }
  } else if (msg.err) {
    markFailed(t, id, *msg.err, now);
  }
}

// changesNoCount: a message whose handling changes none of what the
// frame's counts count (the lists, the stored states, the analysis caches
// and index flags, the ingest flag): a spinner's or the run clock's tick,
// the notice's end, a new terminal size, the daemon's pings, and the keys
// that only move the cursor, the focus or the pane's scroll. These come many
// times a second while the user reads or scrolls; every other message drops
// the counts.
bool changesNoCount(const tui::Msg& msg) {
  if (msg.As<tui::SpinnerTickMsg>() != nullptr || msg.As<runClockTickMsg>() != nullptr ||
      msg.As<noticeExpiredMsg>() != nullptr || msg.As<tui::WindowSizeMsg>() != nullptr ||
      msg.As<daemonPingTickMsg>() != nullptr || msg.As<daemonPingAnsweredMsg>() != nullptr) {
    return true;
  }
  const auto* key = msg.As<tui::KeyMsg>();
  if (key == nullptr) return false;
  for (std::string_view k : {"up", "down", "k", "j", "pgup", "pgdown", "ctrl+u", "ctrl+d", "tab",
                             "shift+tab", "left", "right"}) {
    if (key->Key == k) return true;
  }
  return false;
}

}  // namespace

tui::Cmd Model::Update(const tui::Msg& msg) {
  // A view that has been left takes nothing more: the application keeps it
  // only so that late results find it.
  if (left) return {};
  std::optional<changeScope> changing;
  if (!changesNoCount(msg)) changing.emplace(*this);
  if (const auto* m = msg.As<packageGoneMsg>()) return handlePackageGone(*m);
  if (packageGone) {
    // What is shown stays as it was when the package went; only the way
    // back acts.
    if (const auto* size = msg.As<tui::WindowSizeMsg>()) {
      width = size->Width;
      height = size->Height;
    } else if (const auto* key = msg.As<tui::KeyMsg>(); key && (key->Key == "esc" || key->Key == "b")) {
      return leave();
    }
    return {};
  }
  tui::Cmd cmd = dispatch(msg);
  // Whatever the message changed (a list, the index, a scene's state, the
  // ingest flag), the gates now follow it.
  settleGates();
  return cmd;
}

tui::Cmd Model::dispatch(const tui::Msg& msg) {
  if (const auto* size = msg.As<tui::WindowSizeMsg>()) {
    width = size->Width;
    height = size->Height;
    if (detailOpen) refreshDetailContent();
    return {};
  }
  if (const auto* key = msg.As<tui::KeyMsg>()) return handleKey(*key);

  if (const auto* m = msg.As<summaryLoadedMsg>()) {
    summaryLoading = false;
    summaryErr = m->err;
    summary = m->summary;
    updateBootLoading();
    return {};
  }
  if (const auto* m = msg.As<graphSummaryLoadedMsg>()) {
    graphSummaryLoading = false;
    graphSummaryErr = m->err;
    graphSummary = m->summary;
    updateBootLoading();
    return {};
  }
  if (const auto* m = msg.As<scenesLoadedMsg>()) {
    scenesLoading = false;
    scenesErr = m->err;
    scenes = m->items;
    sceneRefreshCursor = 0;
    // New lists may mean new records: panes load theirs again.
    sceneRecordByID.clear();
    characterRelatedByID.clear();
    locationRelatedByID.clear();
    rebuildSceneAnalysisIndex();
    syncSceneProcessStates();
    clampSelection();
    updateBootLoading();
    if (m->err || !ingestedComplete) return {};
    return refreshSceneAnalysisStatesCmd();
  }
  if (const auto* m = msg.As<charactersLoadedMsg>()) {
    charactersLoading = false;
    charactersErr = m->err;
    characters = m->items;
    characterRelatedByID.clear();
    syncCharacterProcessStates();
    clampSelection();
    updateBootLoading();
    return m->err ? tui::Cmd() : refreshCharacterAnalysisStatesCmd();
  }
  if (const auto* m = msg.As<locationsLoadedMsg>()) {
    locationsLoading = false;
    locationsErr = m->err;
    locations = m->items;
    locationRelatedByID.clear();
    syncLocationProcessStates();
    clampSelection();
    updateBootLoading();
    return m->err ? tui::Cmd() : refreshLocationAnalysisStatesCmd();
  }
  if (const auto* m = msg.As<analysisIndexLoadedMsg>()) {
    // Scans may answer out of order: one older than the last applied one
    // would bring back what the newer one saw gone.
    if (m->seq <= analysisIndexAppliedSeq) return {};
    analysisIndexAppliedSeq = m->seq;
    analysisIndexReady = true;
    if (!m->err) {
      sceneIndexedByID = m->sceneIDs;
      characterIndexedByID = m->characterIDs;
      locationIndexedByID = m->locationIDs;
    }
    syncSceneProcessStates();
    syncCharacterProcessStates();
    syncLocationProcessStates();
    updateBootLoading();
    if (detailOpen) refreshDetailContent();
    return {};
  }

  if (const auto* m = msg.As<sceneDetailLoadedMsg>()) {
    applySceneDetailLoaded(*m);
    return {};
  }
  if (const auto* m = msg.As<characterRelatedSceneIDsLoadedMsg>()) {
    return applyCharacterRelatedSceneIDsLoaded(*m);
  }
  if (const auto* m = msg.As<locationRelatedSceneIDsLoadedMsg>()) {
    return applyLocationRelatedSceneIDsLoaded(*m);
  }
  if (const auto* m = msg.As<relatedScenesLoadedMsg>()) {
    applyRelatedScenesLoaded(*m);
    return {};
  }

  const entityTables<domain::SceneAnalysis> sceneTables{
      *this,        entityKind::scene,   sceneAnalysisByID, sceneIndexedByID,
      sceneErrByID, sceneRetryCountByID, sceneLastErrorByID};
  const entityTables<domain::CharacterAnalysis> characterTables{*this,
                                                                entityKind::character,
                                                                characterAnalysisByID,
                                                                characterIndexedByID,
                                                                characterErrByID,
                                                                characterRetryCountByID,
                                                                characterLastErrorByID};
  const entityTables<domain::LocationAnalysis> locationTables{
      *this,           entityKind::location,   locationAnalysisByID, locationIndexedByID,
      locationErrByID, locationRetryCountByID, locationLastErrorByID};

  // A submission answered. Refused before the daemon queued it: nothing
  // ran, so nothing changes but a notice. Taken: its entities stay
  // "analyzing" until the daemon's events say the run is over (runs.cpp).
  // An answer that names no run has its result loaded at once.
  if (const auto* m = msg.As<analyzeSceneCompletedMsg>()) {
    analyzingScene = false;
    if (m->err && isRefusal(*m->err)) {
      tui::Cmd shown = refuseRun(m->run, *m->err);
      if (detailShows(kSectionScenes, m->sceneID)) refreshDetailContent();
      return shown;
    }
    analyzeErr = m->err;
    refreshPipelineStatus();
    rebuildSceneAnalysisIndex();
    syncSceneProcessStates();
    tui::Cmd cmd;
    if (m->err) {
      dropRun(m->run);
      markFailed(sceneTables, m->sceneID, *m->err, clock->Now());
    } else if (m->run == 0) {
      markState(sceneTables, m->sceneID, kStateQuerying);
      cmd = loadSceneAnalysisCmd(m->sceneID);
    } else {
      acceptRun(m->run);
    }
    if (detailShows(kSectionScenes, m->sceneID)) refreshDetailContent();
    return cmd;
  }
  if (const auto* m = msg.As<analyzeCharacterCompletedMsg>()) {
    analyzingCharacter = false;
    if (m->err && isRefusal(*m->err)) {
      tui::Cmd shown = refuseRun(m->run, *m->err);
      if (detailShows(kSectionCharacters, m->characterID)) refreshDetailContent();
      return shown;
    }
    characterAnalyzeErr = m->err;
    tui::Cmd cmd;
    if (m->err) {
      dropRun(m->run);
      markFailed(characterTables, m->characterID, *m->err, clock->Now());
    } else if (m->run == 0) {
      markState(characterTables, m->characterID, kStateQuerying);
      cmd = loadCharacterAnalysisCmd(m->characterID);
    } else {
      acceptRun(m->run);
    }
    if (detailShows(kSectionCharacters, m->characterID)) refreshDetailContent();
    return cmd;
  }
  if (const auto* m = msg.As<analyzeLocationCompletedMsg>()) {
    analyzingLocation = false;
    if (m->err && isRefusal(*m->err)) {
      tui::Cmd shown = refuseRun(m->run, *m->err);
      if (detailShows(kSectionLocations, m->locationID)) refreshDetailContent();
      return shown;
    }
    locationAnalyzeErr = m->err;
    tui::Cmd cmd;
    if (m->err) {
      dropRun(m->run);
      markFailed(locationTables, m->locationID, *m->err, clock->Now());
    } else if (m->run == 0) {
      markState(locationTables, m->locationID, kStateQuerying);
      cmd = loadLocationAnalysisCmd(m->locationID);
    } else {
      acceptRun(m->run);
    }
    if (detailShows(kSectionLocations, m->locationID)) refreshDetailContent();
    return cmd;
  }

  // An analysis load answered. An entity whose run is still going keeps
  // "analyzing", and one whose last run failed stays "failed" (the tool may
  // have stored an analysis and still failed): only its cache follows.
  if (const auto* m = msg.As<sceneAnalysisLoadedMsg>()) {
    releaseAnalysisLoad(sceneLoadsInFlight, m->sceneID);
    paneBeforeAnalysisResult(*m);
    const std::string& id = m->sceneID;
    if (runHoldsState(entityKind::scene, id)) {
      if (!m->err && hasSceneAnalysisContent(m->analysis)) {
        sceneAnalysisByID[id] = *m->analysis;
        sceneIndexedByID[id] = true;
      }
    } else if (m->notFound) {
      forget(sceneTables, id);
      markState(sceneTables, id, ingestedComplete ? kStatePending : kStateBlocked);
    } else if (!m->err && m->analysis) {
      if (hasSceneAnalysisContent(m->analysis)) {
        store(sceneTables, id, *m->analysis);
      } else {
        forget(sceneTables, id);
        markState(sceneTables, id, kStatePending);
      }
    } else if (m->err) {
      markFailed(sceneTables, id, *m->err, clock->Now());
    }
    paneAfterAnalysisResult(*m);
    return reloadIfAsked(entityKind::scene, id);
  }
  if (const auto* m = msg.As<characterAnalysisLoadedMsg>()) {
    releaseAnalysisLoad(characterLoadsInFlight, m->characterID);
    paneBeforeAnalysisResult(*m);
    if (runHoldsState(entityKind::character, m->characterID)) {
      if (!m->err && hasCharacterAnalysisContent(m->analysis)) {
        characterAnalysisByID[m->characterID] = *m->analysis;
        characterIndexedByID[m->characterID] = true;
      }
    } else {
      applyGatedLoad(characterTables, m->characterID, *m, !characterAnalysisGateReason().empty(),
                     hasCharacterAnalysisContent, clock->Now());
    }
    paneAfterAnalysisResult(*m);
    return reloadIfAsked(entityKind::character, m->characterID);
  }
  if (const auto* m = msg.As<locationAnalysisLoadedMsg>()) {
    releaseAnalysisLoad(locationLoadsInFlight, m->locationID);
    paneBeforeAnalysisResult(*m);
    if (runHoldsState(entityKind::location, m->locationID)) {
      if (!m->err && hasLocationAnalysisContent(m->analysis)) {
        locationAnalysisByID[m->locationID] = *m->analysis;
        locationIndexedByID[m->locationID] = true;
      }
    } else {
      applyGatedLoad(locationTables, m->locationID, *m, !locationAnalysisGateReason().empty(),
                     hasLocationAnalysisContent, clock->Now());
    }
    paneAfterAnalysisResult(*m);
    return reloadIfAsked(entityKind::location, m->locationID);
  }
  if (const auto* m = msg.As<noticeExpiredMsg>()) {
    if (m->generation == noticeGeneration) notice.clear();
    return {};
  }
  if (msg.As<runClockTickMsg>() != nullptr) {
    runClockArmed = false;
    return armRunClock();
  }
  if (const auto* m = msg.As<daemonRetryTickMsg>()) return handleDaemonRetryTick(m->generation);
  if (const auto* m = msg.As<daemonPingTickMsg>()) return handleDaemonPingTick(m->generation);
  if (const auto* m = msg.As<daemonPingAnsweredMsg>()) return handleDaemonPingAnswered(*m);
  if (const auto* m = msg.As<daemonReplaceMsg>()) {
    return replaceUnresponsiveDaemon(m->generation, m->pid);
  }

  if (const auto* m = msg.As<sceneStatePollTickMsg>()) return handleSceneStatePollTick(*m);
  if (const auto* m = msg.As<projectWatchEventMsg>()) return handleProjectWatchEvent(*m);
  if (msg.As<watchTrailingTickMsg>() != nullptr) return handleWatchTrailingTick();
  if (const auto* m = msg.As<veskEventMsg>()) return handleVESKEvent(*m);
  if (const auto* m = msg.As<veskEventsMsg>()) return handleVESKEvents(m->events);

  if (const auto* m = msg.As<analyzeAllScenesCompletedMsg>()) {
    analyzingAll = false;
    if (m->err && isRefusal(*m->err)) return refuseRun(m->run, *m->err);
    analyzeAllErr = m->err;
    if (m->err) {
      // Never sent: the scenes are as they were.
      restoreRun(m->run);
      refreshPipelineStatus();
      return {};
    }
    acceptRun(m->run);
    refreshPipelineStatus();
    return tui::Batch({loadAnalysisIndexCmd(), refreshAllSceneAnalysisStatesCmd(),
                       refreshCharacterAnalysisStatesCmd(), refreshLocationAnalysisStatesCmd()});
  }
  if (const auto* m = msg.As<analyzeAllCharactersCompletedMsg>()) {
    analyzingAllCharacters = false;
    if (m->err && isRefusal(*m->err)) return refuseRun(m->run, *m->err);
    analyzeAllCharactersErr = m->err;
    if (m->err) {
      restoreRun(m->run);
      return {};
    }
    acceptRun(m->run);
    return tui::Batch({loadAnalysisIndexCmd(), refreshCharacterAnalysisStatesCmd(),
                       refreshLocationAnalysisStatesCmd()});
  }
  if (const auto* m = msg.As<analyzeAllLocationsCompletedMsg>()) {
    analyzingAllLocations = false;
    if (m->err && isRefusal(*m->err)) return refuseRun(m->run, *m->err);
    analyzeAllLocationsErr = m->err;
    if (m->err) {
      restoreRun(m->run);
      return {};
    }
    acceptRun(m->run);
    return tui::Batch({loadAnalysisIndexCmd(), refreshLocationAnalysisStatesCmd()});
  }
  if (const auto* m = msg.As<ingestCompletedMsg>()) {
    ingesting = false;
    ingestErr = m->err;
    refreshPipelineStatus();  // the disk decides, not the answer
    if (ingestedComplete) {
      graphSummaryLoading = true;
      return tui::Batch({reloadSummaryCmd(), loadGraphSummaryCmd(), loadAnalysisIndexCmd(),
                         refreshSceneAnalysisStatesCmd()});
    }
    clearGraphSummary();
    return reloadSummaryCmd();
  }

  if (msg.As<tui::SpinnerTickMsg>() != nullptr) {
    std::vector<tui::Cmd> ticks;
    // Each spinner takes only its own ticks, so both keep their own pace.
    if (bootLoading) ticks.push_back(bootSpinner.Update(msg));
    if (detailOpen && detailLoadPending > 0) ticks.push_back(tickDetailSpinner(msg));
    return tui::Batch(std::move(ticks));
  }
  return {};
}

}  // namespace workbench::views::project
