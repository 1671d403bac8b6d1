// The analyses this view handed to the daemon, from the key that asked for
// one until the daemon reports it finished: matched with the daemon's job
// events and the tool's records, they decide when an entity stops
// "analyzing" and whether it ends "failed".
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/tool_words.h"
#include "internal/activity/activity.h"
#include "internal/cli/errors.h"
#include "internal/views/project/commands.h"
#include "internal/views/project/model.h"
#include "internal/views/project/vesk_stream.h"
#include "internal/views/project/view_styles.h"

namespace workbench::views::project {

namespace {

constexpr std::string_view kBusyNotice = "An analysis is already running";

byID<std::string>& errTexts(Model& m, entityKind kind) {
  switch (kind) {
    case entityKind::character:
      return m.characterErrByID;
    case entityKind::location:
      return m.locationErrByID;
    case entityKind::scene:
      break;
  }
  return m.sceneErrByID;
}

byID<int64_t>& loadsOut(Model& m, entityKind kind) {
  switch (kind) {
    case entityKind::character:
      return m.characterLoadsInFlight;
    case entityKind::location:
      return m.locationLoadsInFlight;
    case entityKind::scene:
      break;
  }
  return m.sceneLoadsInFlight;
}

entityIDSet& reloadsAsked(Model& m, entityKind kind) {
  switch (kind) {
    case entityKind::character:
      return m.characterReloads;
    case entityKind::location:
      return m.locationReloads;
    case entityKind::scene:
      break;
  }
  return m.sceneReloads;
}

std::optional<base::Error>& allRunErr(Model& m, entityKind kind) {
  switch (kind) {
    case entityKind::character:
      return m.analyzeAllCharactersErr;
    case entityKind::location:
      return m.analyzeAllLocationsErr;
    case entityKind::scene:
      break;
  }
  return m.analyzeAllErr;
}

entityIDSet& runFailed(Model& m, entityKind kind) {
  switch (kind) {
    case entityKind::character:
      return m.characterRunFailed;
    case entityKind::location:
      return m.locationRunFailed;
    case entityKind::scene:
      break;
  }
  return m.sceneRunFailed;
}

std::optional<entityKind> kindNamed(std::string_view name) {
  if (name == "scene") return entityKind::scene;
  if (name == "character") return entityKind::character;
  if (name == "location") return entityKind::location;
  return std::nullopt;
}

std::string_view sectionOf(entityKind kind) {
  switch (kind) {
    case entityKind::character:
      return kSectionCharacters;
    case entityKind::location:
      return kSectionLocations;
    case entityKind::scene:
      break;
  }
  return kSectionScenes;
}

std::string_view kindName(entityKind kind) {
  switch (kind) {
    case entityKind::character:
      return "character";
    case entityKind::location:
      return "location";
    case entityKind::scene:
      break;
  }
  return "scene";
}

// exactText: a member that is a JSON string, as it is ("" otherwise).
std::string exactText(const nlohmann::json& obj, std::string_view name) {
  const nlohmann::json* v = member(&obj, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// errorText: the text an "error" member gives: itself when it is a text,
// its "message" when it is an object.
std::string errorText(const nlohmann::json* error) {
  if (error != nullptr && error->is_string()) return asString(error);
  return asString(member(error, "message"));
}

// requestedByClient: a job some client asked for (the workbench's
// submissions carry no trigger of their own, so the daemon says "ipc"),
// not one the daemon queued itself after a file change.
bool requestedByClient(const nlohmann::json& data) {
  const std::string trigger = asString(member(&data, "trigger"));
  return trigger.empty() || trigger == "ipc";
}

}  // namespace

std::optional<std::string> analysisJobFailure(const nlohmann::json& data) {
  if (std::string text = errorText(member(&data, "error")); !text.empty()) return text;
  if (const int64_t code = asInt(member(&data, "exitCode")); code != 0) {
    // The tool's own last words say more than its exit status.
    if (std::string words = asString(member(&data, "stderr")); !words.empty()) return words;
    return "exit status " + std::to_string(code);
  }
  return std::nullopt;
}

std::string firstLine(std::string_view text) {
  return std::string(base::text::TrimSpace(text.substr(0, text.find('\n'))));
}

void Model::markEntityFailed(entityKind kind, const std::string& id, const std::string& text) {
  setState(kind, id, kStateFailed);
  errTexts(*this, kind)[id] = text;
  byID<int64_t>& retries = kind == entityKind::scene       ? sceneRetryCountByID
                           : kind == entityKind::character ? characterRetryCountByID
                                                           : locationRetryCountByID;
  byID<base::Time>& lastErrors = kind == entityKind::scene       ? sceneLastErrorByID
                                 : kind == entityKind::character ? characterLastErrorByID
                                                                 : locationLastErrorByID;
  ++retries[id];
  lastErrors[id] = clock->Now();
  runFailed(*this, kind).insert(id);
}

int64_t Model::beginRun(entityKind kind, bool all, const std::vector<std::string>& ids) {
  runsEndedErr.reset();
  analysisRun run;
  run.token = ++runSeq;
  run.kind = kind;
  run.all = all;
  byID<std::string>& errs = errTexts(*this, kind);
  const byID<project::sceneProcessState>& states = stateTable(kind);
  for (const std::string& id : ids) {
    if (base::text::TrimSpace(id).empty() || run.members.contains(id)) continue;
    run.members.insert(id);
    run.waiting.insert(id);
    auto state = states.find(id);
    run.priorState[id] =
        state == states.end() ? std::nullopt : std::optional<std::string>(state->second);
    auto err = errs.find(id);
    run.priorErr[id] = err == errs.end() ? std::nullopt : std::optional<std::string>(err->second);
    setState(kind, id, kStateAnalyzing);
    errs.erase(id);
  }
  runs.push_back(std::move(run));
  return runs.back().token;
}

analysisRun* Model::liveRun(int64_t token) {
  for (analysisRun& r : runs) {
    if (r.token == token) return &r;
  }
  return nullptr;
}

const analysisRun* Model::waitingRun(entityKind kind, std::string_view id) const {
  for (const analysisRun& r : runs) {
    if (r.kind == kind && r.waiting.contains(id)) return &r;
  }
  return nullptr;
}

bool Model::runHoldsState(entityKind kind, std::string_view id) const {
  if (waitingRun(kind, id) != nullptr) return true;
  const entityIDSet& failed = kind == entityKind::scene       ? sceneRunFailed
                              : kind == entityKind::character ? characterRunFailed
                                                              : locationRunFailed;
  return failed.contains(id);
}

bool Model::isRefusal(const base::Error& err) {
  // Every failure of a submission through the daemon is a CLIError: the
  // daemon check or the request itself failed, so no job was queued.
  return err.Is(&cli::kErrCLI);
}

tui::Cmd Model::refuseRun(int64_t token, const base::Error& err) {
  restoreRun(token);
  activity::Error("VESK analysis not started", "error", err.Text());
  if (err.Is(&cli::kErrDaemonBusy)) {
    // Rows may all read "analyzed" while the tool has yet to exit: the
    // notice says what the daemon is still busy with.
    std::string text(kBusyNotice);
    if (const std::optional<daemonJobInfo> job = daemonJob()) {
      text += ": " + job->what + " (" + (job->finishing ? "finishing, " : "running, ") +
              formatElapsed(job->elapsed) + ")";
    }
    return showNotice(std::move(text));
  }
  // Without a daemon the adapter's words (no socket configured) say
  // nothing a user can act on.
  if (lacksDaemon()) return showNotice(daemonMissingText(false), daemonMissingText(true));
  return showNotice("Analysis not started: " + err.Text());
}

void Model::restoreRun(int64_t token) {
  auto it = std::find_if(runs.begin(), runs.end(),
                         [token](const analysisRun& r) { return r.token == token; });
  if (it != runs.end()) {
    analysisRun run = std::move(*it);
    runs.erase(it);
    byID<std::string>& errs = errTexts(*this, run.kind);
    const byID<project::sceneProcessState>& states = stateTable(run.kind);
    for (const std::string& id : run.members) {
      // Another run may hold it, or something may have settled it since.
      if (waitingRun(run.kind, id) != nullptr) continue;
      auto state = states.find(id);
      if (state == states.end() || state->second != kStateAnalyzing) continue;
      if (const std::optional<std::string>& prior = run.priorState[id]) {
        setState(run.kind, id, *prior);
      } else {
        eraseState(run.kind, id);
      }
      if (const std::optional<std::string>& prior = run.priorErr[id]) errs[id] = *prior;
    }
  }
}

void Model::acceptRun(int64_t token) {
  if (analysisRun* r = liveRun(token)) r->accepted = true;
}

void Model::dropRun(int64_t token) {
  std::erase_if(runs, [token](const analysisRun& r) { return r.token == token; });
}

void Model::runStarted(const nlohmann::json& data) {
  daemonAnalysisRunning = true;
  daemonJobStartedAt = clock->Now();
  daemonJobTrigger = asString(member(&data, "trigger"));
  if (!requestedByClient(data)) return;
  for (analysisRun& r : runs) {
    if (!r.started) {
      r.started = true;
      return;
    }
  }
}

tui::Cmd Model::runCompleted(const nlohmann::json& data) {
  daemonAnalysisRunning = false;
  daemonJobStartedAt.reset();
  // Whatever still shows as active belonged to the job that just ended.
  for (const auto& [id, run] : veskActive) endedToolRunIDs.insert(id);
  if (!requestedByClient(data)) return {};
  auto it = std::find_if(runs.begin(), runs.end(), [](const analysisRun& r) { return r.started; });
  // A stream opened again while a job ran missed its start: the job that
  // ended is the oldest the daemon took.
  if (it == runs.end()) {
    it = std::find_if(runs.begin(), runs.end(), [](const analysisRun& r) { return r.accepted; });
  }
  if (it == runs.end()) return {};
  analysisRun run = std::move(*it);
  runs.erase(it);
  endedToolRunIDs.insert(run.toolRunIDs.begin(), run.toolRunIDs.end());

  const std::optional<std::string> failure = analysisJobFailure(data);
  run.failed = failure.has_value();
  std::vector<tui::Cmd> cmds;
  for (const std::string& id : run.members) {
    const bool waiting = run.waiting.contains(id);
    if (run.failed) {
      // A run of one entity failed for it whatever its record said (the
      // tool may store an analysis and still exit non-zero); a run over a
      // whole kind failed for the members it had not finished.
      if (run.all ? !waiting : run.failedByRecord.contains(id)) continue;
      markEntityFailed(run.kind, id, *failure);
      run.failedAtEnd.insert(id);
    } else if (waiting) {
      // It ended well before its record reached us: the analysis is stored.
      runFailed(*this, run.kind).erase(id);
      setState(run.kind, id, kStateQuerying);
      cmds.push_back(requestAnalysisLoad(run.kind, id));
      run.loadedAtEnd.insert(id);
    }
  }
  run.waiting.clear();
  // The dashboard has a line for it: the reason's first line; the whole of
  // it is in each member's pane.
  if (run.failed && run.all) allRunErr(*this, run.kind) = base::Error(firstLine(*failure));
  if (detailOpen && detailType == sectionOf(run.kind) && run.members.contains(detailID)) {
    refreshDetailContent();
  }
  endedRun = std::move(run);
  return tui::Batch(std::move(cmds));
}

tui::Cmd Model::runRecord(const nlohmann::json& event) {
  tui::Cmd cmd = applyRecord(event);
  // The open pane shows what the record changed (a failure's reason may
  // come after the run's end).
  const nlohmann::json* target = member(&event, "target");
  const std::optional<entityKind> kind = kindNamed(asString(member(target, "kind")));
  if (kind && detailShows(sectionOf(*kind), asString(member(target, "id")))) {
    refreshDetailContent();
  }
  return cmd;
}

tui::Cmd Model::applyRecord(const nlohmann::json& event) {
  if (exactText(event, "op") != "bot.analyze.scene") return {};
  const std::string status = exactText(event, "status");
  const nlohmann::json* target = member(&event, "target");
  const std::optional<entityKind> kind = kindNamed(asString(member(target, "kind")));
  const std::string id = asString(member(target, "id"));
  // An ID starting with "-" would reach the tool's command line as an
  // option: nothing is done for it.
  if (!kind || id.empty() || base::tool::TakenForOption(id)) return {};

  // Which of our runs the record belongs to: the one that knows its tool
  // run id; else, while a job runs, the started run that analyses the
  // entity; else, between jobs, the run that ended last (its records may
  // come after the daemon's end of the job).
  const std::string toolRun = asString(member(member(&event, "run"), "runId"));
  auto owns = [&](const analysisRun& r) { return r.kind == *kind && r.members.contains(id); };
  analysisRun* run = nullptr;
  bool ended = false;
  if (!toolRun.empty()) {
    for (analysisRun& r : runs) {
      if (r.toolRunIDs.contains(toolRun)) run = &r;
    }
    if (run == nullptr && endedRun && endedRun->toolRunIDs.contains(toolRun)) {
      run = &*endedRun;
      ended = true;
    }
  }
  if (run == nullptr && daemonAnalysisRunning == true) {
    for (analysisRun& r : runs) {
      if (r.started && owns(r)) {
        run = &r;
        break;
      }
    }
  }
  if (run == nullptr && daemonAnalysisRunning != true && endedRun && owns(*endedRun)) {
    run = &*endedRun;
    ended = true;
  }
  if (run != nullptr && !toolRun.empty()) run->toolRunIDs.insert(toolRun);
  if (run != nullptr && !run->members.contains(id)) run = nullptr;

  if (status == "completed") {
    if (run != nullptr && !ended) {
      if (run->waiting.erase(id) > 0) {
        runFailed(*this, *kind).erase(id);
        setState(*kind, id, kStateQuerying);
      }
    } else if (run != nullptr) {
      // Late: the run ended before this record came.
      if (run->failed && !run->all) return {};        // its exit status decided
      if (run->loadedAtEnd.erase(id) > 0) return {};  // loaded at its end already
      if (run->failedAtEnd.erase(id) > 0) {
        // A run over a kind failed, but this one was done after all.
        runFailed(*this, *kind).erase(id);
        setState(*kind, id, kStateQuerying);
      }
    }
    return requestAnalysisLoad(*kind, id);
  }
  if (status == "failed" && run != nullptr) {
    std::string why = errorText(member(&event, "error"));
    if (why.empty()) why = "analysis failed";
    activity::Error("VESK analysis failed", "target", std::string(kindName(*kind)) + ":" + id,
                    "error", why);
    if (run->failedByRecord.contains(id)) return {};
    run->failedByRecord.insert(id);
    if (ended && run->failedAtEnd.contains(id)) {
      // The end marked it with the exit status; the record says why.
      errTexts(*this, *kind)[id] = why;
      return {};
    }
    run->waiting.erase(id);
    run->loadedAtEnd.erase(id);
    markEntityFailed(*kind, id, why);
  }
  return {};
}

tui::Cmd Model::endAllRuns(const std::optional<std::string>& reason, int64_t keep) {
  if (std::none_of(runs.begin(), runs.end(),
                   [keep](const analysisRun& r) { return r.token != keep; })) {
    return {};
  }
  const analysisRun* kept = liveRun(keep);
  for (const analysisRun& r : runs) {
    if (&r == kept) continue;
    const byID<project::sceneProcessState>& states = stateTable(r.kind);
    for (const std::string& id : r.waiting) {
      // The run kept analyses it again: its state is that run's.
      if (kept != nullptr && kept->kind == r.kind && kept->waiting.contains(id)) continue;
      auto state = states.find(id);
      if (state == states.end() || state->second != kStateAnalyzing) continue;
      if (reason) {
        markEntityFailed(r.kind, id, *reason);
      } else {
        eraseState(r.kind, id);
      }
    }
    endedToolRunIDs.insert(r.toolRunIDs.begin(), r.toolRunIDs.end());
  }
  std::erase_if(runs, [keep](const analysisRun& r) { return r.token != keep; });
  if (reason) {
    runsEndedErr = base::Error(*reason);
    activity::Error("VESK analysis ended", "error", *reason);
  }
  daemonAnalysisRunning.reset();
  daemonJobStartedAt.reset();
  // What the runs left behind is what the disk says.
  syncSceneProcessStates();
  syncCharacterProcessStates();
  syncLocationProcessStates();
  refreshDetailContent();
  return loadAnalysisIndexCmd();
}

std::optional<Model::daemonJobInfo> Model::daemonJob() const {
  if (daemonAnalysisRunning != true || !daemonJobStartedAt) return std::nullopt;
  daemonJobInfo job;
  job.elapsed = clock->Now().Sub(*daemonJobStartedAt);
  auto ours = std::find_if(runs.begin(), runs.end(), [](const analysisRun& r) { return r.started; });
  if (ours == runs.end()) {
    job.what = "analysis";
    if (!daemonJobTrigger.empty() && daemonJobTrigger != "ipc") {
      job.what += " (" + clean(daemonJobTrigger) + ")";
    }
    return job;
  }
  const std::string kind(kindName(ours->kind));
  if (ours->all) {
    job.what = "all " + (ours->kind == entityKind::character ? std::string("characters")
                         : ours->kind == entityKind::location ? std::string("locations")
                                                              : std::string("scenes"));
  } else {
    job.what = kind + (ours->members.empty() ? "" : " " + clean(*ours->members.begin()));
  }
  job.finishing = ours->waiting.empty();
  return job;
}

int64_t Model::runPercent(std::string_view sceneID) const {
  for (const analysisRun& r : runs) {
    if (r.kind == entityKind::scene && r.all && r.waiting.contains(sceneID)) return r.percent;
  }
  return 0;
}

tui::Cmd Model::requestAnalysisLoad(entityKind kind, const std::string& id) {
  const byID<int64_t>& loads = loadsOut(*this, kind);
  if (auto it = loads.find(id); it != loads.end() && it->second > 0) {
    reloadsAsked(*this, kind).insert(id);
    return {};
  }
  switch (kind) {
    case entityKind::character:
      return loadCharacterAnalysisCmd(id);
    case entityKind::location:
      return loadLocationAnalysisCmd(id);
    case entityKind::scene:
      break;
  }
  return loadSceneAnalysisCmd(id);
}

tui::Cmd Model::reloadIfAsked(entityKind kind, const std::string& id) {
  const byID<int64_t>& loads = loadsOut(*this, kind);
  if (auto it = loads.find(id); it != loads.end() && it->second > 0) return {};
  if (reloadsAsked(*this, kind).erase(id) == 0) return {};
  return requestAnalysisLoad(kind, id);
}

tui::Cmd Model::showNotice(std::string text, std::string compact) {
  notice = std::move(text);
  noticeCompact = std::move(compact);
  const int64_t generation = ++noticeGeneration;
  return tui::Tick(
      base::Duration::Seconds(kNoticeSeconds),
      [generation](base::Time) -> tui::Msg { return noticeExpiredMsg{generation}; }, *clock);
}

}  // namespace workbench::views::project
