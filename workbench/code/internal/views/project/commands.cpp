// The view's background commands and the schedulers of analysis loads.
#include "internal/views/project/commands.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/text.h"
#include "internal/cli/adapter.h"
#include "internal/views/project/vesk_stream.h"

namespace workbench::views::project {

// Waits on the condition variable until a slot is free, then takes it under the same lock. The
// predicate form rechecks the count after each wake-up, so a spurious wake or a lost race never
// drives free_ below zero.
void toolSlotGate::acquire() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return free_ > 0; });
  --free_;
}

// Returns n slots, then notifies outside the lock. One waiter is woken for one slot; for more, all
// are woken, because each waiter takes only one slot and the rest recheck and sleep again.
void toolSlotGate::release(std::ptrdiff_t n) {
  {
    std::lock_guard lock(mu_);
    free_ += n;
  }
  if (n == 1) {
    freed_.notify_one();
  } else {
    freed_.notify_all();
  }
}

// The gate starts with kToolSlots free slots, which bounds how many commands run a tool at the
// same time.
toolSlotGate& toolSlots() {
  // Commands may still hold a slot while the process ends: never destroyed.
  static auto* slots = new toolSlotGate(kToolSlots);
  return *slots;
}

// The lane is sized by the same kToolSlots as the gate, and every command that takes a slot is
// queued on it. It is heap-allocated and never freed, for the same reason as the gate.
const std::shared_ptr<tui::Lane>& toolLane() {
  static const auto* lane =
      new std::shared_ptr<tui::Lane>(std::make_shared<tui::Lane>(static_cast<size_t>(kToolSlots)));
  return *lane;
}

// The six entries are given positionally, so their order must follow the member order of
// analysisSubmitters: scene, character, location, then the three "all" forms that the analyze
// commands read.
analysisSubmitters defaultSubmitters() {
  // A fresh context: never cancelled, no deadline of its own.
  return {
      [](cli::Adapter& a, const std::string& pkg, const std::string& id) {
        return a.AnalyzeScene({}, pkg, id);
      },
      [](cli::Adapter& a, const std::string& pkg, const std::string& id) {
        return a.AnalyzeCharacter({}, pkg, id);
      },
      [](cli::Adapter& a, const std::string& pkg, const std::string& id) {
        return a.AnalyzeLocation({}, pkg, id);
      },
      [](cli::Adapter& a, const std::string& pkg) { return a.AnalyzeAllScenes({}, pkg); },
      [](cli::Adapter& a, const std::string& pkg) { return a.AnalyzeAllCharacters({}, pkg); },
      [](cli::Adapter& a, const std::string& pkg) { return a.AnalyzeAllLocations({}, pkg); },
  };
}

// The error text is trimmed and lowercased, then searched for any of three phrases. For example,
// "Error: No Analysis for scn_3" matches "no analysis". Any other failure is a real error to the
// callers below.
bool isAnalysisNotFoundErr(const base::Error& err) {
  const std::string text = base::text::ToLower(base::text::TrimSpace(err.Text()));
  for (std::string_view needle : {"not found", "no analysis", "no completed analysis"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

namespace {

// One tool slot, held for the life of the object.
class toolSlot {
 public:
  // Construction blocks until a slot is free, and destruction returns it, so the slot is given
  // back even when the run leaves by an exception.
  toolSlot() { toolSlots().acquire(); }
  ~toolSlot() { toolSlots().release(); }
  toolSlot(const toolSlot&) = delete;
  toolSlot& operator=(const toolSlot&) = delete;
};

// tool: hold a tool slot and run on the tool lane. none: neither, as the analysis submissions
// below use, so they never wait behind loads.
enum class slotUse { tool, none };

// A command that reaches tavik-tools through the adapter. `msg` carries the
// identifying fields; without an adapter it is answered with kNoAdapter,
// otherwise `run` fills it, once a tool slot is free when it runs the tool
// itself. A command whose `replaced` stop has been requested (a load a newer
// one of its series replaced) answers nothing. The command holds only copies
// and the adapter's shared_ptr, never the model.
template <class Message, class Run>
tui::Cmd adapterCmd(std::shared_ptr<cli::Adapter> adapter, Message msg, Run run,
                    slotUse slots = slotUse::tool, std::stop_token replaced = {}) {
  // A command without an adapter answers kNoAdapter at once, so only commands that will actually
  // take a slot are queued on the lane.
  const bool onLane = slots == slotUse::tool && adapter != nullptr;
  tui::Cmd cmd = [adapter = std::move(adapter), msg = std::move(msg), run = std::move(run), slots,
                  replaced]() -> tui::Msg {
    Message out = msg;
    if (adapter == nullptr) {
      out.err = base::Error(std::string(kNoAdapter));
      return out;
    }
    // The slot is taken before the first stop check, so a load replaced while it waited for a slot
    // drops out without running its tool.
    std::optional<toolSlot> slot;
    if (slots == slotUse::tool) slot.emplace();
    if (replaced.stop_requested()) return tui::Msg();
    run(*adapter, out);
    // A run that finished after its load was replaced also answers nothing, so an older answer can
    // never overwrite a newer one.
    if (replaced.stop_requested()) return tui::Msg();
    return out;
  };
  return onLane ? tui::OnLane(toolLane(), std::move(cmd)) : cmd;
}

// A load of `series`: it replaces the one before (see loadSeries), and its
// tool runs end at its own stop.
template <class Message, class Run>
tui::Cmd replacingCmd(std::shared_ptr<cli::Adapter> adapter, loadSeries& series, Run run) {
  // Next gives this load a fresh stop token and ends the series' previous load. The same token
  // goes to run, to cut the tool short, and to adapterCmd, to drop the answer.
  std::stop_token stop = series.Next();
  return adapterCmd(
      std::move(adapter), Message{},
      [stop, run = std::move(run)](cli::Adapter& a, Message& m) { run(a, stop, m); }, slotUse::tool,
      stop);
}

// On success err is left as it was, which is empty for a fresh message.
void failWith(const base::Status& st, std::optional<base::Error>& err) {
  if (!st.ok()) err = st.error();
}

// A message with its identifying field set.
template <class Message>
Message withID(std::string Message::*field, const std::string& id) {
  // The message is default-built, and only the member named by the pointer is set.
  Message msg;
  msg.*field = id;
  return msg;
}

// On success the value is moved into the message; on failure only the error is set, and the value
// keeps its default.
template <class T, class Slot>
void fill(base::Result<T> r, Slot& value, std::optional<base::Error>& err) {
  if (r.ok()) {
    value = std::move(*r);
  } else {
    err = r.error();
  }
}

// An analysis load's answer: a missing stored analysis is no error.
template <class T>
void fillAnalysis(base::Result<T> r, std::optional<T>& analysis, bool& notFound,
                  std::optional<base::Error>& err) {
  if (r.ok()) {
    analysis = std::move(*r);
  } else if (isAnalysisNotFoundErr(r.error())) {
    notFound = true;
  } else {
    err = r.error();
  }
}

// load is called for each id while the batch is built, so side effects such as the in-flight
// counts in the load commands happen at scheduling time. No ids give an empty command, not an
// empty batch.
tui::Cmd batchOf(const std::vector<std::string>& ids,
                 const std::function<tui::Cmd(const std::string&)>& load) {
  if (ids.empty()) return {};
  std::vector<tui::Cmd> cmds;
  cmds.reserve(ids.size());
  for (const std::string& id : ids) cmds.push_back(load(id));
  return tui::Batch(std::move(cmds));
}

// The ids keep the list's order, which the schedulers' cursor and window positions rely on.
template <class Item>
std::vector<std::string> idsOf(const std::vector<Item>& items) {
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const Item& item : items) ids.push_back(item.ID);
  return ids;
}

// An id is outstanding only when its count is above zero, and an id absent from the map is not.
bool loadOutstanding(const byID<int64_t>& loads, const std::string& id) {
  auto it = loads.find(id);
  return it != loads.end() && it->second > 0;
}

// An id absent from the flags counts as not indexed, so it is never scheduled for a load.
bool indexed(const byID<bool>& flags, const std::string& id) {
  auto it = flags.find(id);
  return it != flags.end() && it->second;
}

}  // namespace

std::shared_ptr<cli::Adapter> Model::adapterForCommand() const {
  // The application model is asked on the UI thread, where it lives; the
  // command keeps the pointer. The adapter is fixed for the program's run.
  return appModel->GetCLIAdapter();
}

// ---- loads ----------------------------------------------------------------------

tui::Cmd Model::loadSummaryCmd() {
  // The path is copied when the command is made, so the command does not read the model when it
  // runs.
  return replacingCmd<summaryLoadedMsg>(
      adapterForCommand(), summaryLoads,
      [path = project.Path](cli::Adapter& a, std::stop_token stop, summaryLoadedMsg& m) {
        fill(a.QueryProjectSummary(std::move(stop), path), m.summary, m.err);
      });
}

// Clearing the summary and its error before the load makes the view show loading instead of a
// stale summary. The series replaces any summary load still running.
tui::Cmd Model::reloadSummaryCmd() {
  summaryLoading = true;
  summaryErr.reset();
  summary.reset();
  return loadSummaryCmd();
}

tui::Cmd Model::loadGraphSummaryCmd() {
  return replacingCmd<graphSummaryLoadedMsg>(
      adapterForCommand(), graphSummaryLoads,
      [path = project.Path](cli::Adapter& a, std::stop_token stop, graphSummaryLoadedMsg& m) {
        fill(a.QueryGraphSummary(std::move(stop), path), m.summary, m.err);
      });
}

tui::Cmd Model::loadScenesCmd() {
  return replacingCmd<scenesLoadedMsg>(
      adapterForCommand(), sceneListLoads,
      [path = project.Path](cli::Adapter& a, std::stop_token stop, scenesLoadedMsg& m) {
        fill(a.QueryScenes(std::move(stop), path), m.items, m.err);
      });
}

tui::Cmd Model::loadCharactersCmd() {
  return replacingCmd<charactersLoadedMsg>(
      adapterForCommand(), characterListLoads,
      [path = project.Path](cli::Adapter& a, std::stop_token stop, charactersLoadedMsg& m) {
        fill(a.QueryCharacters(std::move(stop), path), m.items, m.err);
      });
}

tui::Cmd Model::loadLocationsCmd() {
  return replacingCmd<locationsLoadedMsg>(
      adapterForCommand(), locationListLoads,
      [path = project.Path](cli::Adapter& a, std::stop_token stop, locationsLoadedMsg& m) {
        fill(a.QueryLocations(std::move(stop), path), m.items, m.err);
      });
}

// This load reaches no adapter and takes no tool slot. seq numbers this load among earlier ones,
// and the answer carries it back.
tui::Cmd Model::loadAnalysisIndexCmd() {
  const int64_t seq = ++analysisIndexSeq;
  return [path = project.Path, seq]() -> tui::Msg {
    analysisIndex index = loadAnalysisIndex(path);
    return analysisIndexLoadedMsg{std::move(index.sceneIDs), std::move(index.characterIDs),
                                  std::move(index.locationIDs), std::move(index.err), seq};
  };
}

tui::Cmd Model::loadSceneDetailCmd(const std::string& sceneID) {
  return adapterCmd(adapterForCommand(),
                    withID<sceneDetailLoadedMsg>(&sceneDetailLoadedMsg::itemID, sceneID),
                    [path = project.Path](cli::Adapter& a, sceneDetailLoadedMsg& m) {
                      // The empty context makes this load unreplaceable: it always runs to its end
                      // and answers.
                      fill(a.QuerySceneByID({}, path, m.itemID), m.item, m.err);
                    });
}

tui::Cmd Model::loadSceneAnalysisCmd(const std::string& sceneID) {
  // The count goes up before the command runs, so isSceneLoadCandidate skips this id from now on.
  // Each load must later be balanced by releaseAnalysisLoad, or the id stays excluded from
  // scheduling.
  ++sceneLoadsInFlight[sceneID];
  return adapterCmd(adapterForCommand(),
                    withID<sceneAnalysisLoadedMsg>(&sceneAnalysisLoadedMsg::sceneID, sceneID),
                    [path = project.Path](cli::Adapter& a, sceneAnalysisLoadedMsg& m) {
                      fillAnalysis(a.QuerySceneAnalysis({}, path, m.sceneID), m.analysis,
                                   m.notFound, m.err);
                    });
}

tui::Cmd Model::loadCharacterAnalysisCmd(const std::string& characterID) {
  ++characterLoadsInFlight[characterID];
  return adapterCmd(
      adapterForCommand(),
      withID<characterAnalysisLoadedMsg>(&characterAnalysisLoadedMsg::characterID, characterID),
      [path = project.Path](cli::Adapter& a, characterAnalysisLoadedMsg& m) {
        fillAnalysis(a.QueryCharacterAnalysis({}, path, m.characterID), m.analysis, m.notFound,
                     m.err);
      });
}

tui::Cmd Model::loadLocationAnalysisCmd(const std::string& locationID) {
  ++locationLoadsInFlight[locationID];
  return adapterCmd(
      adapterForCommand(),
      withID<locationAnalysisLoadedMsg>(&locationAnalysisLoadedMsg::locationID, locationID),
      [path = project.Path](cli::Adapter& a, locationAnalysisLoadedMsg& m) {
        fillAnalysis(a.QueryLocationAnalysis({}, path, m.locationID), m.analysis, m.notFound,
                     m.err);
      });
}

// An id with no entry is ignored, so an extra release cannot push a count below zero. For example,
// two loads give 2; the first release gives 1, and the second gives 0 and erases the entry.
void Model::releaseAnalysisLoad(byID<int64_t>& loads, const std::string& id) {
  auto it = loads.find(id);
  if (it == loads.end()) return;
  if (--it->second <= 0) loads.erase(it);
}

tui::Cmd Model::loadRelatedSceneIDsByCharacterCmd(const std::string& characterID,
                                                  const std::string& characterName,
                                                  int64_t expected) {
  // The name and expected count travel with the message and come back unchanged with the scene
  // ids.
  characterRelatedSceneIDsLoadedMsg msg;
  msg.itemID = characterID;
  msg.characterName = characterName;
  msg.expected = expected;
  return adapterCmd(adapterForCommand(), std::move(msg),
                    [path = project.Path](cli::Adapter& a, characterRelatedSceneIDsLoadedMsg& m) {
                      fill(a.QuerySceneIDsByCharacterID({}, path, m.itemID), m.sceneIDs, m.err);
                    });
}

tui::Cmd Model::loadRelatedSceneIDsByLocationCmd(const std::string& locationID,
                                                 const std::string& locationName,
                                                 int64_t expected) {
  locationRelatedSceneIDsLoadedMsg msg;
  msg.itemID = locationID;
  msg.locationName = locationName;
  msg.expected = expected;
  return adapterCmd(adapterForCommand(), std::move(msg),
                    [path = project.Path](cli::Adapter& a, locationRelatedSceneIDsLoadedMsg& m) {
                      fill(a.QuerySceneIDsByLocationID({}, path, m.itemID), m.sceneIDs, m.err);
                    });
}

// The section field says which list the answer belongs to, because characters and locations share
// one message type.
tui::Cmd Model::loadRelatedScenesByCharacterNameCmd(const std::string& itemID,
                                                    const std::string& characterName) {
  relatedScenesLoadedMsg msg;
  msg.section = kSectionCharacters;
  msg.itemID = itemID;
  return adapterCmd(
      adapterForCommand(), std::move(msg),
      [path = project.Path, characterName](cli::Adapter& a, relatedScenesLoadedMsg& m) {
        fill(a.QueryScenesByCharacter({}, path, characterName), m.items, m.err);
      });
}

tui::Cmd Model::loadRelatedScenesByLocationNameCmd(const std::string& itemID,
                                                   const std::string& locationName) {
  relatedScenesLoadedMsg msg;
  msg.section = kSectionLocations;
  msg.itemID = itemID;
  return adapterCmd(
      adapterForCommand(), std::move(msg),
      [path = project.Path, locationName](cli::Adapter& a, relatedScenesLoadedMsg& m) {
        fill(a.QueryScenesByLocation({}, path, locationName), m.items, m.err);
      });
}

namespace {

// A submission's answer with the run token it carries back.
template <class Message>
Message forRun(Message msg, int64_t run) {
  msg.run = run;
  return msg;
}

}  // namespace

// Prepares an analysis submission. It revives a dead daemon without waiting, ends the runs the
// dead daemon held, restarts an event stream that gave up, and holds the submission until the
// stream has subscribed. All of this is returned as one batch.
tui::Cmd Model::withLiveDaemon(tui::Cmd submit, int64_t run) {
  // On the UI thread, before the submission runs: a new child must be
  // started by the thread that lives as long as the program.
  bool died = false;
  // With a grace of zero, only a death already seen is acted on. died reports whether a new daemon
  // was started.
  tui::Cmd revived = reviveVESKDaemonCmd(std::chrono::milliseconds(0), &died);
  // The end of the dead daemon's stream is dropped once the stream is
  // replaced, and the new daemon's events must not be matched to the runs
  // the dead one took: those end here.
  tui::Cmd ended =
      died ? endAllRuns(std::optional<std::string>(kRunsEndedDaemonExited), run) : tui::Cmd();
  // A stream that gave up on a daemon that still runs gets another chance:
  // without one, this submission's end would never show.
  if (died) {
    veskStreamGaveUp = false;  // the replacement's stream starts afresh
  } else if (veskStreamGaveUp && usesVESK()) {
    veskStreamGaveUp = false;
    veskReconnects = 0;
    stopVESKEventStream();
    startVESKEventStream();
    // The revive command is dropped here and replaced by a poll of the restarted stream.
    revived = pollVESKEventCmd();
  }
  if (veskSubscribed != nullptr && submit) {
    // Sent before the stream has subscribed, the job's start (and even its
    // end) would go to nobody, and its rows would wait for it for good.
    submit = [subscribed = veskSubscribed, send = std::move(submit)]() -> tui::Msg {
      // The wait blocks the command's own thread, not the UI thread.
      subscribed->Wait();
      return send();
    };
  }
  return tui::Batch({std::move(revived), std::move(ended), std::move(submit)});
}

// slotUse::none keeps submissions off the tool lane and out of the slot gate. forRun puts the run
// token into the answer, and the scene id comes back in it.
tui::Cmd Model::analyzeSceneCmd(const std::string& sceneID, int64_t run) {
  return withLiveDaemon(adapterCmd(
      adapterForCommand(),
      forRun(withID<analyzeSceneCompletedMsg>(&analyzeSceneCompletedMsg::sceneID, sceneID), run),
      [path = project.Path, submit = submitters.scene](cli::Adapter& a,
                                                       analyzeSceneCompletedMsg& m) {
        failWith(submit(a, path, m.sceneID), m.err);
      },
      slotUse::none),
                        run);
}

tui::Cmd Model::analyzeCharacterCmd(const std::string& characterID, int64_t run) {
  return withLiveDaemon(adapterCmd(
      adapterForCommand(),
      forRun(withID<analyzeCharacterCompletedMsg>(&analyzeCharacterCompletedMsg::characterID,
                                                  characterID),
             run),
      [path = project.Path, submit = submitters.character](cli::Adapter& a,
                                                           analyzeCharacterCompletedMsg& m) {
        failWith(submit(a, path, m.characterID), m.err);
      },
      slotUse::none),
                        run);
}

tui::Cmd Model::analyzeLocationCmd(const std::string& locationID, int64_t run) {
  return withLiveDaemon(adapterCmd(
      adapterForCommand(),
      forRun(
          withID<analyzeLocationCompletedMsg>(&analyzeLocationCompletedMsg::locationID, locationID),
          run),
      [path = project.Path, submit = submitters.location](cli::Adapter& a,
                                                          analyzeLocationCompletedMsg& m) {
        failWith(submit(a, path, m.locationID), m.err);
      },
      slotUse::none),
                        run);
}

// The whole-project forms carry no id, only the run token.
tui::Cmd Model::analyzeAllScenesCmd(int64_t run) {
  return withLiveDaemon(adapterCmd(
      adapterForCommand(), forRun(analyzeAllScenesCompletedMsg{}, run),
      [path = project.Path, submit = submitters.allScenes](
          cli::Adapter& a, analyzeAllScenesCompletedMsg& m) { failWith(submit(a, path), m.err); },
      slotUse::none),
                        run);
}

tui::Cmd Model::analyzeAllCharactersCmd(int64_t run) {
  return withLiveDaemon(adapterCmd(
      adapterForCommand(), forRun(analyzeAllCharactersCompletedMsg{}, run),
      [path = project.Path, submit = submitters.allCharacters](
          cli::Adapter& a, analyzeAllCharactersCompletedMsg& m) {
        failWith(submit(a, path), m.err);
      },
      slotUse::none),
                        run);
}

tui::Cmd Model::analyzeAllLocationsCmd(int64_t run) {
  return withLiveDaemon(adapterCmd(
      adapterForCommand(), forRun(analyzeAllLocationsCompletedMsg{}, run),
      [path = project.Path, submit = submitters.allLocations](cli::Adapter& a,
                                                              analyzeAllLocationsCompletedMsg& m) {
        failWith(submit(a, path), m.err);
      },
      slotUse::none),
                        run);
}

// With the default slot use, ingest competes with the loads for a tool slot. The empty context
// means it cannot be replaced.
tui::Cmd Model::ingestGraphCmd() {
  return adapterCmd(adapterForCommand(), ingestCompletedMsg{},
                    [path = project.Path](cli::Adapter& a, ingestCompletedMsg& m) {
                      if (base::Status st = a.IngestGraph({}, path); !st.ok()) m.err = st.error();
                    });
}

// pollGeneration is captured when the tick is made, so its value travels in the tick message after
// the model's own count changes.
tui::Cmd Model::sceneStatePollCmd(base::Clock& clock) {
  return tui::Tick(
      base::Duration::Milliseconds(2000),
      [generation = pollGeneration](base::Time) -> tui::Msg {
        return sceneStatePollTickMsg{generation};
      },
      clock);
}

// ---- schedulers -----------------------------------------------------------------

rotationPick pickRotation(const std::vector<std::string>& ids, int64_t cursor,
                          const std::function<bool(const std::string&)>& isCandidate) {
  // An empty list returns the cursor unchanged. A cursor outside the list, for example after the
  // list shrank, restarts at 0. The scan wraps around: with n=5 and cursor 3 it visits positions
  // 3, 4, 0, 1, 2 and stops once kSchedulerLoadLimit ids are picked.
  const auto n = static_cast<int64_t>(ids.size());
  if (n == 0) return {{}, cursor};
  if (cursor < 0 || cursor >= n) cursor = 0;
  rotationPick pick;
  for (int64_t i = 0; i < n && static_cast<int64_t>(pick.ids.size()) < kSchedulerLoadLimit; ++i) {
    const std::string& id = ids[static_cast<size_t>((cursor + i) % n)];
    if (isCandidate(id)) pick.ids.push_back(id);
  }
  // The cursor moves by the limit, not by the number picked, so ids that were not candidates still
  // move the rotation on.
  pick.cursor = (cursor + kSchedulerLoadLimit) % n;
  return pick;
}

// Unlike the other pickers, this one applies no limit: every candidate is returned, in list order.
std::vector<std::string> pickEvery(const std::vector<std::string>& ids,
                                   const std::function<bool(const std::string&)>& isCandidate) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (isCandidate(id)) out.push_back(id);
  }
  return out;
}

// The window is [offset, offset+visible), clipped to the list. When that is empty it falls back to
// the first kSchedulerLoadLimit ids: with n=10, offset 12 and visible 5, end is min(17, 10) = 10,
// which is not above 12.
std::vector<std::string> pickWindow(const std::vector<std::string>& ids, int64_t offset,
                                    int64_t visible,
                                    const std::function<bool(const std::string&)>& isCandidate) {
  const auto n = static_cast<int64_t>(ids.size());
  int64_t start = offset;
  int64_t end = std::min(start + visible, n);
  if (end <= start) {
    start = 0;
    end = std::min(n, kSchedulerLoadLimit);
  }
  std::vector<std::string> out;
  // The max guards a negative offset, which would otherwise index before the list.
  for (int64_t i = std::max<int64_t>(start, 0);
       i < end && static_cast<int64_t>(out.size()) < kSchedulerLoadLimit; ++i) {
    const std::string& id = ids[static_cast<size_t>(i)];
    if (isCandidate(id)) out.push_back(id);
  }
  return out;
}

// An id is a candidate when all of these hold: it is not blank, it is not being analyzed, its
// analysis is not held yet, the index lists it, and no load for it is in flight.
bool Model::isSceneLoadCandidate(const std::string& id) const {
  return !base::text::TrimSpace(id).empty() && sceneProcessState(id) != kStateAnalyzing &&
         !sceneAnalysisByID.contains(id) && indexed(sceneIndexedByID, id) &&
         !loadOutstanding(sceneLoadsInFlight, id);
}

bool Model::isCharacterLoadCandidate(const std::string& id) const {
  return !base::text::TrimSpace(id).empty() && characterProcessState(id) != kStateAnalyzing &&
         !characterAnalysisByID.contains(id) && indexed(characterIndexedByID, id) &&
         !loadOutstanding(characterLoadsInFlight, id);
}

bool Model::isLocationLoadCandidate(const std::string& id) const {
  return !base::text::TrimSpace(id).empty() && locationProcessState(id) != kStateAnalyzing &&
         !locationAnalysisByID.contains(id) && indexed(locationIndexedByID, id) &&
         !loadOutstanding(locationLoadsInFlight, id);
}

// Scenes wait for ingestedComplete, then rotate over the whole list, a bounded pick per call. The
// stored cursor makes the next call continue where this one ended.
tui::Cmd Model::refreshSceneAnalysisStatesCmd() {
  if (!ingestedComplete || scenes.empty()) return {};
  rotationPick pick =
      pickRotation(idsOf(scenes), sceneRefreshCursor,
                   [this](const std::string& id) { return isSceneLoadCandidate(id); });
  sceneRefreshCursor = pick.cursor;
  return batchOf(pick.ids, [this](const std::string& id) { return loadSceneAnalysisCmd(id); });
}

// Schedules a load for every candidate scene at once, with no limit.
tui::Cmd Model::refreshAllSceneAnalysisStatesCmd() {
  if (!ingestedComplete || scenes.empty()) return {};
  std::vector<std::string> ids =
      pickEvery(idsOf(scenes), [this](const std::string& id) { return isSceneLoadCandidate(id); });
  return batchOf(ids, [this](const std::string& id) { return loadSceneAnalysisCmd(id); });
}

// Characters are gated by a non-empty characterAnalysisGateReason. Otherwise they load from the
// rows in view, using the view's offset and visibleRows.
tui::Cmd Model::refreshCharacterAnalysisStatesCmd() {
  if (characters.empty() || !characterAnalysisGateReason().empty()) return {};
  std::vector<std::string> ids =
      pickWindow(idsOf(characters), offset, visibleRows(),
                 [this](const std::string& id) { return isCharacterLoadCandidate(id); });
  return batchOf(ids, [this](const std::string& id) { return loadCharacterAnalysisCmd(id); });
}

// Locations follow the same gate and visible-window rule as characters.
tui::Cmd Model::refreshLocationAnalysisStatesCmd() {
  if (locations.empty() || !locationAnalysisGateReason().empty()) return {};
  std::vector<std::string> ids =
      pickWindow(idsOf(locations), offset, visibleRows(),
                 [this](const std::string& id) { return isLocationLoadCandidate(id); });
  return batchOf(ids, [this](const std::string& id) { return loadLocationAnalysisCmd(id); });
}

}  // namespace workbench::views::project
