// The project view's state: one record holding everything the dashboard shows
// and every marker of the view's background work, the pure reducer of its
// navigation and selection, the per-entity analysis states with their gates,
// and the factories of its background commands.
//
// Thread safety: a Model is read and written on the UI thread only. The
// commands its factories return run elsewhere and never touch it: they hold
// copies of what they need (the package path, the adapter's shared_ptr).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/time.h"
#include "internal/domain/analysis.h"
#include "internal/domain/project.h"
#include "internal/domain/summary.h"
#include "internal/render/markdown.h"
#include "internal/views/project/app_model.h"
#include "tui/runtime.h"
#include "tui/spinner.h"
#include "tui/style.h"
#include "tui/viewport.h"

namespace workbench::views::project {

// section: which list the content area shows, the kind of the open detail
// item, and the section of a related-scenes result.
using section = std::string;
inline constexpr std::string_view kSectionScenes = "scenes";
inline constexpr std::string_view kSectionCharacters = "characters";
inline constexpr std::string_view kSectionLocations = "locations";

// focusArea: which pane has the keyboard.
using focusArea = int64_t;
inline constexpr focusArea kFocusSidebar = 0;
inline constexpr focusArea kFocusContent = 1;

// sceneProcessState: the analysis state of one scene, character or location.
using sceneProcessState = std::string;
inline constexpr std::string_view kStateBlocked = "blocked";      // cannot run yet
inline constexpr std::string_view kStatePending = "pending";      // may run; nothing stored
inline constexpr std::string_view kStateQuerying = "querying";    // submitted; loading the result
inline constexpr std::string_view kStateAnalyzing = "analyzing";  // started by the user
inline constexpr std::string_view kStateAnalyzed = "analyzed";    // a stored analysis exists
inline constexpr std::string_view kStateFailed = "failed";        // last submission or load failed

// byID: a per-entity table keyed by the entity ID exactly as listed.
template <class T>
using byID = std::map<std::string, T, std::less<>>;

// ---- navigation and selection ----------------------------------------------

// uiState: the reducer's value, mirroring six fields of the Model.
struct uiState {
  section Section = std::string(kSectionScenes);
  focusArea Focus = kFocusSidebar;
  int64_t NavCursor = 0;
  int64_t Cursor = 0;
  int64_t Offset = 0;
  bool DetailOpen = false;

  friend bool operator==(const uiState&, const uiState&) = default;
};

struct uiMoveNavAction {
  int64_t Delta = 0;
  int64_t Max = 0;
};
struct uiSetFocusAction {
  focusArea Focus = kFocusSidebar;
};
struct uiSetSectionAction {
  section Section;
};
struct uiSetNavCursorAction {
  int64_t NavCursor = 0;
};
struct uiResetSelectionAction {};
struct uiMoveSelectionAction {
  int64_t Delta = 0;
  int64_t Length = 0;
  int64_t Visible = 0;
};
struct uiClampSelectionAction {
  int64_t Length = 0;
  int64_t Visible = 0;
};
struct uiSetDetailOpenAction {
  bool Open = false;
};
// uiAction: one of the eight actions, or none (std::monostate).
using uiAction = std::variant<std::monostate, uiMoveNavAction, uiSetFocusAction, uiSetSectionAction,
                              uiSetNavCursorAction, uiResetSelectionAction, uiMoveSelectionAction,
                              uiClampSelectionAction, uiSetDetailOpenAction>;

// reduceUI: the state after `action`. Nothing wraps around:
//   uiMoveNavAction        NavCursor += Delta, then at least 0 and, when
//                          Max > 0, at most Max-1
//   uiSetFocusAction       Focus replaced
//   uiSetSectionAction     Section replaced; Cursor and Offset kept
//   uiSetNavCursorAction   NavCursor replaced, at least 0, no upper bound
//   uiResetSelectionAction Cursor = Offset = 0
//   uiMoveSelectionAction  Length <= 0 gives Cursor = Offset = 0; otherwise
//                          Cursor += Delta within [0, Length-1], then
//                          clampAndAdjust(Length, Visible)
//   uiClampSelectionAction clampAndAdjust(Length, Visible)
//   uiSetDetailOpenAction  DetailOpen replaced
// No action returns the state unchanged.
uiState reduceUI(uiState state, const uiAction& action);

// clampAndAdjust: the cursor kept inside [0, length-1] and the offset moved
// just enough to show it in a window of `visible` rows (at least 1). A
// length of 0 or less gives Cursor = Offset = 0. The offset moves only when
// the cursor would leave the window:
//   clampAndAdjust({Cursor 30, Offset 25}, 5, 10) == {Cursor 4, Offset 4}
uiState clampAndAdjust(uiState state, int64_t length, int64_t visible);

// ---- what the file watcher and the daemon stream hand over -----------------

// projectWatcher: the file-system watcher of a view without a daemon
// (defined with the watcher).
class projectWatcher;
// packageGuard, packageGoneMsg: the look-out for the package leaving its path
// (package_guard.h).
class packageGuard;
struct packageGoneMsg;

// projectWatchEventMsg: one change below the package, or one watcher error.
struct projectWatchEventMsg {
  std::string path;  // the changed file or directory
  uint32_t op = 0;   // the notifier's operation bits
  std::optional<base::Error> err;
};

// veskEventMsg: one event of the daemon's stream, or a stream failure (then
// topic and data are empty).
struct veskEventMsg {
  std::string topic;
  std::optional<nlohmann::json> data;  // the event's "data" when it is an object
  std::optional<base::Error> err;
  // The stream it came from (veskStreamGeneration when its poll was made);
  // 0 for a message no poll made.
  int64_t stream = 0;
};

// veskSubscription: whether a stream's subscription has been answered, as
// far as a submission must wait for it. The daemon sends a connection events
// only once it has answered that connection's subscription, so a job
// submitted before then could start (or even end) unseen. Settled once the
// reader read the answer (success or error), or once the reader ended
// without it; never unsettled again. Any thread may call.
class veskSubscription {
 public:
  void Settle();
  bool Settled() const;
  // Wait: returns once settled (at once when it is).
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable settledCv_;
  bool settled_ = false;  // guarded by mu_
};

// veskEventsMsg: stream messages that were already queued together, oldest
// first; one poll hands them over so a burst of events costs one update and
// one frame instead of one each.
struct veskEventsMsg {
  std::vector<veskEventMsg> events;
};

// veskActiveRun: one analysis run the daemon reports as active.
struct veskActiveRun {
  std::string runID;
  std::string op;
  std::string status;
  int64_t completed = 0;
  int64_t total = 0;
  int64_t percent = 0;
  std::string targetKind;
  std::string targetID;

  friend bool operator==(const veskActiveRun&, const veskActiveRun&) = default;
};

// countCanMove: whether a run's completed count can grow while it runs: the
// daemon counts the scenes a run completes, so only a run over scenes (or
// one naming no target) moves; the others show their elapsed time instead.
bool countCanMove(const veskActiveRun& run);

struct sceneStatePollTickMsg;
struct daemonPingAnsweredMsg;

// Capacity of the channels that carry watch and daemon events to the UI.
inline constexpr size_t kLiveEventSlots = 256;
// kVeskConnectRetry: how long the stream tries a refused connect again
// before the daemon counts as unreachable.
inline constexpr std::chrono::milliseconds kVeskConnectRetry{10000};

// kDaemonRetryPauses: when the daemon child this view follows is gone and
// the start of its replacement timed out (a loaded machine), the start is
// tried again after each of these pauses in turn, 31 s in all, each retry
// taking a replacement that answers late rather than starting another; the
// last one ends a replacement still silent. Then, or when a start failed
// otherwise, "r" starts one.
inline constexpr std::array<std::chrono::seconds, 5> kDaemonRetryPauses{
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
    std::chrono::seconds(8), std::chrono::seconds(16)};

// The look at the daemon child while the view follows one: a "vesk.ping"
// every kDaemonPingEvery, on a connection of its own, answered within
// kDaemonPingTimeout (both on the view's clock); a child that misses
// kDaemonPingMisses in a row (the next ping goes out at once after a miss)
// has stopped answering, and is ended and replaced as one that died.
inline constexpr std::chrono::seconds kDaemonPingEvery{5};
inline constexpr std::chrono::seconds kDaemonPingTimeout{5};
inline constexpr int kDaemonPingMisses = 2;

// ---- daemon submissions -----------------------------------------------------

// submitOne / submitAll: one analysis handed to the daemon through the tool
// adapter (the adapter's analysis submissions), for one entity or for a whole
// kind. They return as soon as the daemon has taken the job or refused it.
using submitOne =
    std::function<base::Status(cli::Adapter&, const std::string& package, const std::string& id)>;
using submitAll = std::function<base::Status(cli::Adapter&, const std::string& package)>;

// analysisSubmitters: the six submissions the analyze commands use.
struct analysisSubmitters {
  submitOne scene;
  submitOne character;
  submitOne location;
  submitAll allScenes;
  submitAll allCharacters;
  submitAll allLocations;
};

// defaultSubmitters: the adapter's own submissions (AnalyzeScene ...
// AnalyzeAllLocations), each with a context that is never cancelled.
analysisSubmitters defaultSubmitters();

// loadSeries: the loads of one kind (the summary, the graph summary, one
// list), of which only the one started last counts. Starting one ends the
// one before it: its stop is requested, which kills the tools it runs (their
// process groups) and drops its answer, so reloads asked for in quick
// succession never add up. Copies share nothing: the model owns its series.
class loadSeries {
 public:
  // Next: ends the load started last, and returns the stop of a new one.
  std::stop_token Next() {
    current_.request_stop();
    current_ = std::stop_source();
    return current_.get_token();
  }
  // Stop: ends the load started last.
  void Stop() { current_.request_stop(); }

 private:
  std::stop_source current_;
};

// The detail-load results the pane takes (defined in commands.h).
struct sceneDetailLoadedMsg;
struct characterRelatedSceneIDsLoadedMsg;
struct locationRelatedSceneIDsLoadedMsg;
struct relatedScenesLoadedMsg;
struct sceneAnalysisLoadedMsg;
struct characterAnalysisLoadedMsg;
struct locationAnalysisLoadedMsg;

// entityKind: which of the three sets of per-entity tables.
enum class entityKind { scene, character, location };

// entityIDSet: a set of entity IDs that can be searched with a string_view.
using entityIDSet = std::set<std::string, std::less<>>;

// analysisRun: one analysis this view handed to the daemon, from the key
// that asked for it until the daemon reports it finished, or the event stream
// ends. The daemon runs one analysis job at a time and refuses another while
// one runs, so its "vesk.analysis.started" and "vesk.analysis.completed"
// events are matched to these in submission order; the tool's records in
// metadata/events.jsonl (relayed as "vesk.zezi.event") are matched by the
// tool's run id, learnt from the first record that names a member.
struct analysisRun {
  int64_t token = 0;  // the view's own number for it, from 1
  entityKind kind = entityKind::scene;
  bool all = false;     // "A", "C" or "L": every listed entity of the kind
  entityIDSet members;  // the entities it analyses
  entityIDSet waiting;  // members no record has finished yet
  // What a refused submission gives back: each member's stored state and
  // error text before the key (none: there was none).
  byID<std::optional<std::string>> priorState;
  byID<std::optional<std::string>> priorErr;
  bool accepted = false;   // the daemon took it
  bool started = false;    // the daemon's "started" event was matched to it
  entityIDSet toolRunIDs;  // the tool's run ids its records carry
  int64_t percent = 0;     // the daemon's progress for it
  // How it ended: failed (a non-zero exit status, or an error), the members
  // a "failed" record ended, those its failure marked "failed", and those
  // whose analysis was loaded because it ended without their record.
  bool failed = false;
  entityIDSet failedByRecord;
  entityIDSet failedAtEnd;
  entityIDSet loadedAtEnd;
};

// ---- the model -------------------------------------------------------------

// Ceiling of the analysis loads one scheduler call issues for a list.
inline constexpr int64_t kSchedulerLoadLimit = 12;

// The Model's fields are its state, read and written on the UI thread only;
// they are public so that every part of the view (reducer, layout, detail
// pane, watcher) works on one record.
class Model : public tui::Model {
 public:
  Model(AppModel& app, const domain::Project& proj);
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // ---- links and navigation ----
  AppModel* appModel;       // the application model; outlives the view
  domain::Project project;  // the open package; its Path goes to every query
  section currentSection = std::string(kSectionScenes);
  focusArea focus = kFocusSidebar;
  int64_t navCursor = 0;           // 0 scenes, 1 characters, 2 locations
  int64_t cursor = 0;              // selected row of the current list
  int64_t offset = 0;              // first visible row; one offset for the three lists
  int64_t sceneRefreshCursor = 0;  // where the scene analysis rotation starts
  int64_t width = 80;
  int64_t height = 24;
  int64_t contentRows = 10;        // rows for list entries, set by the layout
  int64_t contentInnerWidth = 60;  // inner width of the content box

  // ---- load slots: value, in flight, error of the last load ----
  std::optional<domain::ProjectSummary> summary;
  bool summaryLoading = true;
  std::optional<base::Error> summaryErr;
  std::optional<domain::GraphSummary> graphSummary;
  bool graphSummaryLoading = false;
  std::optional<base::Error> graphSummaryErr;
  std::vector<domain::SceneSummary> scenes;
  bool scenesLoading = true;
  std::optional<base::Error> scenesErr;
  std::vector<domain::CharacterSummary> characters;
  bool charactersLoading = false;  // set by the view's start
  std::optional<base::Error> charactersErr;
  std::vector<domain::LocationSummary> locations;
  bool locationsLoading = false;  // set by the view's start
  std::optional<base::Error> locationsErr;
  // The loads of each slot: a reload (a key, a file change, the end of an
  // ingestion) replaces the one still running.
  loadSeries summaryLoads;
  loadSeries graphSummaryLoads;
  loadSeries sceneListLoads;
  loadSeries characterListLoads;
  loadSeries locationListLoads;

  // ---- pipeline ----
  bool parsedComplete = false;    // the package directory exists
  bool ingestedComplete = false;  // the story graph database exists
  bool ingesting = false;
  std::optional<base::Error> ingestErr;

  // ---- detail pane ----
  bool detailOpen = false;
  std::string detailTitle;
  std::string detailID;
  section detailType;
  std::optional<domain::SceneSummary> detailScene;
  std::optional<domain::CharacterSummary> detailCharacter;
  std::optional<domain::LocationSummary> detailLocation;
  std::vector<domain::SceneSummary> detailScenes;  // related to the open character or location
  std::optional<base::Error> detailErr;
  // What panes loaded, so that opening one again runs no tool: scene records
  // by ID, the related scenes of characters and locations. A reload of the
  // list they come from, or "r", empties them.
  byID<domain::SceneSummary> sceneRecordByID;
  byID<std::vector<domain::SceneSummary>> characterRelatedByID;
  byID<std::vector<domain::SceneSummary>> locationRelatedByID;

  // ---- analysis submissions in flight ----
  bool analyzingScene = false;
  std::optional<base::Error> analyzeErr;
  bool analyzingAll = false;
  std::optional<base::Error> analyzeAllErr;
  bool analyzingAllCharacters = false;
  std::optional<base::Error> analyzeAllCharactersErr;
  bool analyzingAllLocations = false;
  std::optional<base::Error> analyzeAllLocationsErr;
  // Why the last runs ended without their daemon's word (see endAllRuns);
  // cleared when a run begins.
  std::optional<base::Error> runsEndedErr;

  // ---- analyses handed to the daemon, until it finished them (runs.cpp) ----
  std::deque<analysisRun> runs;         // live, oldest first
  std::optional<analysisRun> endedRun;  // the last to end: its late records land on it
  int64_t runSeq = 0;                   // the last run token given
  // Whether the daemon runs an analysis job, by its started and completed
  // events; none before the first of them.
  std::optional<bool> daemonAnalysisRunning;
  // While it does: when its start was seen, and the trigger it names.
  std::optional<base::Time> daemonJobStartedAt;
  std::string daemonJobTrigger;
  // The tool's run ids of runs that have ended: no late progress record
  // shows one as active again.
  entityIDSet endedToolRunIDs;
  // Entities whose last run failed. A stored analysis that loads later does
  // not make them "analyzed": the failure stands until a run of theirs ends
  // well.
  entityIDSet sceneRunFailed;
  entityIDSet characterRunFailed;
  entityIDSet locationRunFailed;
  // When each run of veskActive was first shown (its elapsed time).
  byID<base::Time> veskRunSeenAt;
  // runClockArmed: a one-second tick is out that redraws the elapsed times.
  bool runClockArmed = false;
  // notice: a line shown until the next key or until its tick of
  // noticeGeneration fires (a refused submission); "" when none.
  // noticeCompact: its form for the one line of the compact dashboard; ""
  // for the notice itself.
  std::string notice;
  std::string noticeCompact;
  int64_t noticeGeneration = 0;

  // ---- per-entity tables ----
  // analysis cache; index flag (a stored analysis file exists); stored
  // state; last error text; failures so far; time of the last failure;
  // progress percent reported by the daemon.
  byID<domain::SceneAnalysis> sceneAnalysisByID;
  byID<bool> sceneIndexedByID;
  byID<project::sceneProcessState> sceneStateByID;
  byID<std::string> sceneErrByID;
  byID<int64_t> sceneRetryCountByID;
  byID<base::Time> sceneLastErrorByID;
  byID<int64_t> sceneProgressByID;

  byID<domain::CharacterAnalysis> characterAnalysisByID;
  byID<bool> characterIndexedByID;
  byID<project::sceneProcessState> characterStateByID;
  byID<std::string> characterErrByID;
  byID<int64_t> characterRetryCountByID;
  byID<base::Time> characterLastErrorByID;
  byID<int64_t> characterProgressByID;
  bool analyzingCharacter = false;
  std::optional<base::Error> characterAnalyzeErr;

  byID<domain::LocationAnalysis> locationAnalysisByID;
  byID<bool> locationIndexedByID;
  byID<project::sceneProcessState> locationStateByID;
  byID<std::string> locationErrByID;
  byID<int64_t> locationRetryCountByID;
  byID<base::Time> locationLastErrorByID;
  byID<int64_t> locationProgressByID;
  bool analyzingLocation = false;
  std::optional<base::Error> locationAnalyzeErr;

  // Analysis loads issued and not yet answered, per kind and ID. Every
  // analysis load factory raises the count; the load's result lowers it
  // (releaseAnalysisLoad). The schedulers skip an entity with a load out.
  byID<int64_t> sceneLoadsInFlight;
  byID<int64_t> characterLoadsInFlight;
  byID<int64_t> locationLoadsInFlight;
  // Entities asked for again while their load was out (requestAnalysisLoad):
  // one more load goes out when it answers, since it may have read the
  // file before the change that asked.
  entityIDSet sceneReloads;
  entityIDSet characterReloads;
  entityIDSet locationReloads;

  // Analysis index scans: the number the latest scan was issued with, and
  // the number of the newest result applied to the index flags. Results
  // are applied in issue order, so an older scan never replaces a newer one.
  int64_t analysisIndexSeq = 0;
  int64_t analysisIndexAppliedSeq = 0;

  // How the analyze commands reach the daemon (tests put fakes here).
  analysisSubmitters submitters = defaultSubmitters();

  // ---- rendering, boot, watching, daemon stream ----
  std::shared_ptr<render::MarkdownRenderer> markdownRenderer;
  // The pane's Markdown blocks as last drawn (its analysis and its related
  // scenes): the text they were drawn from, for which renderer and width,
  // and the lines drawn. Drawing a large analysis takes long, so a block is
  // drawn again only when its text or the width changes, not on every
  // refresh of the pane. Used on the UI thread only.
  struct drawnMarkdown {
    std::string source;
    const render::MarkdownRenderer* renderer = nullptr;
    int64_t width = -1;
    std::string lines;
  };
  mutable std::array<drawnMarkdown, 2> drawnMarkdowns;
  mutable size_t nextDrawnMarkdown = 0;
  tui::Viewport detailViewport{60, 16};
  std::string detailContent;
  int64_t detailLoadPending = 0;
  std::string detailLoadLabel;
  tui::Spinner detailSpinner;
  bool detailMetaLoading = false;
  bool detailAnalysisLoading = false;
  bool detailRelatedLoading = false;
  bool bootLoading = true;
  bool analysisIndexReady = false;
  tui::Spinner bootSpinner;
  std::shared_ptr<projectWatcher> watcher;
  std::shared_ptr<base::Channel<projectWatchEventMsg>> watchEvents;
  std::optional<std::chrono::steady_clock::time_point> watchLastRefresh;  // none before the first
  std::optional<base::Error> watchLastErr;
  bool pollingActive = false;
  std::shared_ptr<base::Channel<veskEventMsg>> veskEvents;
  std::optional<std::stop_source> veskStop;
  // The current stream's subscription: submissions wait for it.
  std::shared_ptr<veskSubscription> veskSubscribed;
  // Counts the streams started: a message from a stream the view has since
  // replaced (its end, arriving after a new daemon was started) is dropped.
  int64_t veskStreamGeneration = 0;
  // Why the current stream failed (its last failure before its end); and
  // how many times in a row a broken stream was opened again without an
  // event since.
  std::optional<base::Error> veskStreamFailure;
  int veskReconnects = 0;
  // The stream ended while its daemon lived (out of reach, or refusing the
  // stream): the next analysis submission opens a new one.
  bool veskStreamGaveUp = false;
  // How long each stream tries a refused connect again (tests shorten it).
  std::chrono::milliseconds veskConnectRetry = kVeskConnectRetry;
  // followsDaemon: the view opened in daemon mode (Init). daemonMissing:
  // the daemon child it follows is gone and none runs in its place, since a
  // replacement's start failed: why, whether that start timed out (then it
  // is tried again after the pauses of kDaemonRetryPauses), how many retries
  // were made, and whether one is due. A retry's tick carries the
  // daemonRetryGeneration it was armed in; a newer generation makes it stale.
  struct daemonAbsence {
    base::Error why;
    bool timedOut = false;
    size_t retries = 0;
    bool retrying = false;
  };
  bool followsDaemon = false;
  std::optional<daemonAbsence> daemonMissing;
  int64_t daemonRetryGeneration = 0;
  // The pings of the daemon child followed (kDaemonPingEvery): whether a
  // tick is out, whether a ping is out (never two), how many were missed in
  // a row, and the stop that ends the one out. Ticks and answers carry the
  // daemonPingGeneration they were made in; a newer one (another daemon
  // followed, or the view left) makes them stale.
  int64_t daemonPingGeneration = 0;
  bool daemonPingArmed = false;
  bool daemonPingOut = false;
  int daemonPingMisses = 0;
  std::optional<std::stop_source> daemonPingStop;
  byID<veskActiveRun> veskActive;

  // ---- Rendering (view.cpp, dashboard.cpp, lists.cpp) ----
  // Every operation here only reads the model, except View, which stores the
  // layout values the rest of the view works with between frames
  // (contentRows, contentInnerWidth, the detail viewport's size).

  // clock: "now" for elapsed times and failure times, and the polling
  // tick's timer (tests put a fake here).
  base::Clock* clock = &base::RealClock();

  // View: the whole screen: header, dashboard, body (boot screen, detail
  // pane or sidebar and list) and help line, laid out for at least 72 x 20
  // and never wider or taller than the terminal: the body, then the
  // dashboard, then the header give way (layout.h), and a terminal smaller
  // than 72 x 20 sees the bottom of that screen, cut at its right edge.
  std::string View();
  // screenWidth: the width the screen is laid out for, at least 72.
  int64_t screenWidth() const;

  // viewProjectHeader: the header's text; the compact one has no empty line
  // under its title.
  std::string viewProjectHeader(bool compact = false) const;
  std::string activeAIConfigLabel() const;
  std::string viewProjectDashboard() const;
  // viewCompactDashboard: the dashboard of a low screen, two or three
  // lines: pipeline badges with the watch badge, the analysed counts of the
  // three lists, and one line of running work (or the first error).
  std::string viewCompactDashboard() const;
  // runningActivityLine: the RUNNING line of the dashboard, "" when idle.
  std::string runningActivityLine() const;
  // activeAnalysisCounts: listed entities whose state is "analyzing".
  struct analysisCounts {
    int64_t scenes = 0;
    int64_t characters = 0;
    int64_t locations = 0;
  };
  analysisCounts activeAnalysisCounts() const;
  // sectionStateSummary: "complete N  pending N" and the non-zero other
  // states of one section's list.
  std::string sectionStateSummary(std::string_view sectionName) const;
  // daemonJob: the analysis job the daemon runs, by its started event: what
  // it analyses ("scene <id>", "all characters", or "analysis" with the
  // trigger of a job not ours), whether it is finishing (ours, with every
  // member's record written, its tool not yet ended), and how long it has
  // run. None while no job is known to run.
  struct daemonJobInfo {
    std::string what;
    bool finishing = false;
    base::Duration elapsed;
  };
  std::optional<daemonJobInfo> daemonJob() const;
  // veskActiveLines: the daemon's active runs ordered by op and run ID, at
  // most `limit` (all when limit <= 0), then "+N more (total: M)".
  std::vector<std::string> veskActiveLines(int64_t limit) const;
  static std::string veskStatusBadge(std::string_view status);
  static std::string veskTargetBadge(std::string_view kind, std::string_view id);
  static std::string veskProgressBar(int64_t completed, int64_t total, int64_t width);

  std::string viewProjectSidebar(int64_t height) const;

  // The boot screen shown while the first loads run.
  struct bootOperationRow {
    std::string name;
    std::string state;  // "done", "running", "error" or "blocked"
    std::string detail;
    friend bool operator==(const bootOperationRow&, const bootOperationRow&) = default;
  };
  struct bootSteps {
    int64_t done = 0;
    int64_t total = 0;
  };
  // viewBootLoading: the boot text for a box `height` lines high (no limit
  // when 0), centred in it; a box too low for all of it gets one line of
  // title and progress, the pipeline rows and the way back.
  std::string viewBootLoading(int64_t height) const;
  std::vector<bootOperationRow> bootOperationRows() const;
  std::string bootAnalysisIndexDetail() const;
  bootSteps bootProgress() const;
  std::vector<std::string> bootPendingOperations() const;
  static std::string bootStateBadge(std::string_view state);
  static std::string bootProgressBar(int64_t done, int64_t total, int64_t width);

  // usesVESK: daemon mode, TAVIK_VESK_SOCKET not blank (read at each call).
  bool usesVESK() const;
  // watchStatusBadge: OFF, ERROR or ACTIVE for the live updates in use
  // (the daemon stream, or the file watcher).
  std::string watchStatusBadge() const;

  // Navigation and lists (lists.cpp).
  std::string viewNav(int64_t height) const;
  // The lists, for a box `height` lines high (no limit when 0): the rows
  // come first, the legend, gate reason and footer give way in that order.
  std::string viewSectionContent(int64_t height = 0) const;
  std::string viewScenes(int64_t height = 0) const;
  std::string viewCharacters(int64_t height = 0) const;
  std::string viewLocations(int64_t height = 0) const;
  // listTextWidth: the columns a list's lines may take (its box's text
  // width). listRowWidth: those a row's label and name may take, the
  // selection marker and highlight aside.
  int64_t listTextWidth() const;
  int64_t listRowWidth() const;
  // listChromeLines: the lines the current list draws besides its rows
  // (legend, gate reason wrapped at `textWidth`, footer).
  int64_t listChromeLines(int64_t textWidth) const;
  static std::string stateDot(std::string_view state);
  std::string stateLabel(std::string_view state, std::string_view id,
                         std::string_view sectionName) const;
  std::string stateWithLabel(std::string_view state, std::string_view id,
                             std::string_view sectionName) const;
  static std::string stateLegend();
  static std::string formatElapsed(base::Duration d);
  std::string renderListRow(bool selected, std::string_view line) const;
  std::string sceneStateBadge(std::string_view id) const;
  std::string characterStateBadge(std::string_view id) const;
  std::string locationStateBadge(std::string_view id) const;
  static std::string processStateLabel(std::string_view state);
  static tui::Style sceneStateStyle(std::string_view state);
  static std::string statusBadge(bool complete);
  std::string analyzedProjectBadge() const;
  static std::string runningBadge(std::string_view label);
  // contextHelpText: the help line's keys for the focus and state, wrapped
  // between entries at `width` columns (0: one line).
  std::string contextHelpText(int width = 0) const;
  static std::string actionVerbForState(std::string_view state);

  // gateScope: while one is alive, the two gate reasons are computed once
  // and every lookup reuses them (a frame asks for them once per entity
  // otherwise), and each list's entities are sorted by state once, when a
  // count first asks: the dashboard's summaries, the badges and the gates
  // would walk every list several times a frame. Open one only while nothing
  // the gates or the states read changes (a stored state that changes all
  // the same drops the counts); scopes nest, the outermost computes. The
  // counts a frame's scope (`frame`: View's) took outlive it until the
  // model changes (countsKept): the next frame, and what the messages that
  // change nothing counted redraw, take them as they are.
  class gateScope {
   public:
    explicit gateScope(const Model& m, bool frame = false);
    ~gateScope();
    gateScope(const gateScope&) = delete;
    gateScope& operator=(const gateScope&) = delete;

   private:
    const Model& m_;
    bool owner_;
    bool frame_;
  };

  // ---- Detail pane (detail.cpp) ----
  // openSelectedDetail: opens the pane on the row under the cursor of the
  // current section and starts its two loads; none (pane closed and
  // cleared) when the cursor is outside the list. The enter key calls it.
  tui::Cmd openSelectedDetail();
  // clearDetail: closes the pane and clears its fields (esc, b, a section
  // change). Loads still running answer later and no longer match.
  void clearDetail();
  // startDetailLoads: the loads of the open item that what is loaded cannot
  // answer (all of them when `reload`), with their spinner; none when the
  // record, the analysis and the related scenes are all at hand.
  tui::Cmd startDetailLoads(bool reload);
  tui::Cmd startDetailLoading(int64_t steps, const std::string& label);
  void finishDetailLoadStep();
  // tickDetailSpinner: a spinner tick while loads are outstanding advances
  // the pane's spinner and redraws the pane; returns the next tick, or none.
  tui::Cmd tickDetailSpinner(const tui::Msg& msg);
  // The four detail-load results. Those not for the open item change
  // nothing; the related-ID answers may return the name-based query.
  void applySceneDetailLoaded(const sceneDetailLoadedMsg& msg);
  tui::Cmd applyCharacterRelatedSceneIDsLoaded(const characterRelatedSceneIDsLoadedMsg& msg);
  tui::Cmd applyLocationRelatedSceneIDsLoaded(const locationRelatedSceneIDsLoadedMsg& msg);
  void applyRelatedScenesLoaded(const relatedScenesLoadedMsg& msg);
  // The pane's part of an analysis result, around the per-entity state
  // transition: the Before step counts the pane's load step down, the After
  // step takes the error texts over and redraws. Both ignore results that
  // are not for the open item.
  void paneBeforeAnalysisResult(const sceneAnalysisLoadedMsg& msg);
  void paneBeforeAnalysisResult(const characterAnalysisLoadedMsg& msg);
  void paneBeforeAnalysisResult(const locationAnalysisLoadedMsg& msg);
  void paneAfterAnalysisResult(const sceneAnalysisLoadedMsg& msg);
  void paneAfterAnalysisResult(const characterAnalysisLoadedMsg& msg);
  void paneAfterAnalysisResult(const locationAnalysisLoadedMsg& msg);
  // detailShows: the pane is open on this kind and ID.
  bool detailShows(std::string_view kind, std::string_view id) const;
  // viewDetail: the pane's text, every line wrapped at paneWidth.
  std::string viewDetail() const;
  // paneWidth: the width of the pane's text, the screen's less its box.
  int64_t paneWidth() const;
  // refreshDetailContent: rebuilds the pane's text; the viewport gets it
  // only when it changed. A closed pane is left alone.
  void refreshDetailContent();
  // renderDetailMarkdown: `content` drawn for the pane, trimmed and wrapped
  // at paneWidth, "" when blank. Markdown longer than render::kMaxRenderBytes
  // is drawn up to that size, followed by a line saying so and where the
  // whole analysis is.
  std::string renderDetailMarkdown(std::string_view content) const;
  static std::string relatedScenesMarkdown(std::string_view title,
                                           const std::vector<domain::SceneSummary>& scenes);

  // The three analysis documents (analysis_markdown.cpp).
  static std::string sceneAnalysisMarkdown(const domain::SceneSummary& scene,
                                           const domain::SceneAnalysis& analysis);
  static std::string characterAnalysisMarkdown(const domain::CharacterSummary& character,
                                               const domain::CharacterAnalysis& analysis);
  static std::string locationAnalysisMarkdown(const domain::LocationSummary& location,
                                              const domain::LocationAnalysis& analysis);

  // ---- navigation wrappers (every change of the six mirrored fields goes
  // through uiSnapshot, reduceUI, applyUI) ----
  uiState uiSnapshot() const;
  void applyUI(const uiState& state);
  void resetSelection();
  void moveSelection(int64_t delta);
  void clampSelection();
  void moveNav(int64_t delta);  // within the three sections
  // currentListLength: entries loaded in the current section's list (0 for
  // an unknown section). visibleRows: contentRows, at least 6.
  int64_t currentListLength() const;
  int64_t visibleRows() const;

  // scenesByIDs: the loaded scenes whose ID is one of `ids` (compared
  // exactly; blank ids ignored; an id given twice counts once), ordered by
  // Index, equal indices keeping list order.
  std::vector<domain::SceneSummary> scenesByIDs(const std::vector<std::string>& ids) const;

  // ---- per-entity analysis states (states.cpp) ----

  // stateTable: the stored states of one kind (sceneStateByID, ...).
  byID<project::sceneProcessState>& stateTable(entityKind kind);
  // setState / eraseState: every change of a stored per-entity state goes
  // through these two, syncs and transitions alike.
  void setState(entityKind kind, const std::string& id, std::string_view state);
  void eraseState(entityKind kind, std::string_view id);

  // settleGates: re-derives the characters, or the locations, whose gate
  // reason is no longer the one their stored states were derived under.
  // The update loop calls it after every message, so a stored "blocked"
  // never outlives the gate that set it.
  void settleGates();

  // rebuildSceneAnalysisIndex: drops cached scene analyses that can no
  // longer be valid: all of them before ingest, those of scenes no longer
  // listed after.
  void rebuildSceneAnalysisIndex();
  // The syncs re-derive the stored states of the listed entities: a stored
  // "analyzing" or "failed" stays; otherwise "analyzed" when cached or
  // indexed, else "pending" (scenes), or "blocked"/"pending" by the kind's
  // gate. Before ingest every listed scene is "blocked" and nothing is
  // pruned. IDs no longer listed lose their bookkeeping (characters and
  // locations their cached analysis too).
  void syncSceneProcessStates();
  void syncCharacterProcessStates();
  void syncLocationProcessStates();

  // Lookups: the state a list row shows. Scenes are "blocked" before
  // ingest; a character or location without a cached analysis is "blocked"
  // while its gate is closed (also when indexed); otherwise the stored state,
  // else "analyzed" when cached or indexed, else "pending". "blocked" comes
  // from the gate only: a stored "blocked" whose gate has opened since reads
  // as if nothing were stored.
  project::sceneProcessState sceneProcessState(std::string_view id) const;
  project::sceneProcessState characterProcessState(std::string_view id) const;
  project::sceneProcessState locationProcessState(std::string_view id) const;

  // allScenesAnalyzedFromState: at least one scene and every scene has a
  // non-blank ID and looks "analyzed".
  bool allScenesAnalyzedFromState() const;
  // allAnalysisCompleteFromState: ingested, the three lists loaded without
  // error, at least one scene, and every listed entity looks "analyzed".
  bool allAnalysisCompleteFromState() const;
  // hasAnyAnalysisFromState: some listed entity looks "analyzed".
  bool hasAnyAnalysisFromState() const;

  // Gates: why the kind's analysis cannot run yet, or "" when it can.
  std::string characterAnalysisGateReason() const;
  std::string locationAnalysisGateReason() const;

  // Analyze-all permissions (keys "A", "C", "L").
  bool canAnalyzeAllScenes() const;
  bool canAnalyzeAllCharacters() const;
  bool canAnalyzeAllLocations() const;

  // ---- analyses handed to the daemon (runs.cpp) ----

  // beginRun: registers the analysis a key starts: every member (blank IDs
  // left out) "analyzing" with its error text removed, what it had kept for
  // a refusal. Returns the run's token for the submission.
  int64_t beginRun(entityKind kind, bool all, const std::vector<std::string>& ids);
  // liveRun: the live run with this token, or nullptr.
  analysisRun* liveRun(int64_t token);
  // waitingRun: the live run that still waits for this entity, or nullptr.
  const analysisRun* waitingRun(entityKind kind, std::string_view id) const;
  // runHoldsState: a run decides this entity's state, not an analysis load:
  // one still waits for it, or its last one failed. A load then only fills
  // the cache.
  bool runHoldsState(entityKind kind, std::string_view id) const;
  // markEntityFailed: "failed" by a run, with `text` as its error, one more
  // failure counted at the clock's now.
  void markEntityFailed(entityKind kind, const std::string& id, const std::string& text);
  // isRefusal: a submission error from before the daemon queued the job
  // (busy, or the protocol failed); the job never ran.
  static bool isRefusal(const base::Error& err);
  // refuseRun: the run is forgotten and its members get back the state and
  // error text they had before its key; a notice says why (busy: "An
  // analysis is already running"; no daemon: daemonMissingText) and the
  // error is logged. Returns the notice's tick.
  tui::Cmd refuseRun(int64_t token, const base::Error& err);
  // restoreRun: the run forgotten, its members back as they were, without a
  // word (a submission that could not be sent at all).
  void restoreRun(int64_t token);
  // acceptRun: the daemon took the run. dropRun: forgets it as it is.
  void acceptRun(int64_t token);
  void dropRun(int64_t token);
  // The daemon's events: an analysis job started, an analysis job ended
  // (the oldest started run ends with it; with none started, the oldest the
  // daemon accepted, whose start the stream missed), one record of the
  // tool. They return the loads they need.
  void runStarted(const nlohmann::json& data);
  tui::Cmd runCompleted(const nlohmann::json& data);
  tui::Cmd runRecord(const nlohmann::json& event);
  // endAllRuns: no run will report again (the daemon exited, or its event
  // stream ended). With a reason, every member a run had not finished ends
  // "failed" with it, and the dashboard names it (runsEndedErr) until the
  // next run begins; without one, they leave "analyzing" and are derived
  // anew from what is stored.
  // `keep` (a run token, 0 for none) is left as it is.
  tui::Cmd endAllRuns(const std::optional<std::string>& reason, int64_t keep = 0);
  // runPercent: the daemon's progress of the live all-scenes run waiting
  // for this scene; 0 when none.
  int64_t runPercent(std::string_view sceneID) const;
  // requestAnalysisLoad: the entity's stored analysis loaded, once: while a
  // load of it is out, it is only marked to load again when that answers.
  tui::Cmd requestAnalysisLoad(entityKind kind, const std::string& id);
  // reloadIfAsked: the load asked for while the one that just answered was
  // out, if any.
  tui::Cmd reloadIfAsked(entityKind kind, const std::string& id);
  // showNotice: the notice line (`compact`: its short form, "" for the
  // same), and the tick that takes it away.
  tui::Cmd showNotice(std::string text, std::string compact = "");

  // ---- background commands (commands.cpp) ----
  // Each factory returns one command whose result is one message of
  // commands.h. Adapter-backed commands answer "tavik-tools CLI adapter is
  // not available" when the program runs without the tool. The summary, the
  // graph summary and the three lists each replace the load of their slot
  // still running (loadSeries): that one's tools are killed and it answers
  // nothing.
  tui::Cmd loadSummaryCmd();
  // reloadSummaryCmd: marks the summary loading, empties its slot, loads.
  tui::Cmd reloadSummaryCmd();
  tui::Cmd loadGraphSummaryCmd();
  tui::Cmd loadScenesCmd();
  tui::Cmd loadCharactersCmd();
  tui::Cmd loadLocationsCmd();
  // loadAnalysisIndexCmd: scans the analysis directory (no tool run); the
  // result carries the next analysisIndexSeq.
  tui::Cmd loadAnalysisIndexCmd();
  tui::Cmd loadSceneDetailCmd(const std::string& sceneID);
  // The analysis loads raise the kind's load count for the ID.
  tui::Cmd loadSceneAnalysisCmd(const std::string& sceneID);
  tui::Cmd loadCharacterAnalysisCmd(const std::string& characterID);
  tui::Cmd loadLocationAnalysisCmd(const std::string& locationID);
  tui::Cmd loadRelatedSceneIDsByCharacterCmd(const std::string& characterID,
                                             const std::string& characterName, int64_t expected);
  tui::Cmd loadRelatedSceneIDsByLocationCmd(const std::string& locationID,
                                            const std::string& locationName, int64_t expected);
  tui::Cmd loadRelatedScenesByCharacterNameCmd(const std::string& itemID,
                                               const std::string& characterName);
  tui::Cmd loadRelatedScenesByLocationNameCmd(const std::string& itemID,
                                              const std::string& locationName);
  // The analyze commands hand one job to the daemon through `submitters`;
  // they take no tool slot (the daemon runs the tool). withLiveDaemon puts a
  // look at the daemon child before a submission (reviveVESKDaemonCmd); when
  // it had died, the runs handed to it before `run` end as endAllRuns ends
  // them; when the stream had given up on a live daemon, it is opened again.
  // The submission itself goes out only once the current stream's
  // subscription is settled (veskSubscription), so none of its events is
  // missed.
  // `run` is the token of the run the key registered (0: none); the
  // answer carries it back.
  tui::Cmd withLiveDaemon(tui::Cmd submit, int64_t run);
  tui::Cmd analyzeSceneCmd(const std::string& sceneID, int64_t run = 0);
  tui::Cmd analyzeCharacterCmd(const std::string& characterID, int64_t run = 0);
  tui::Cmd analyzeLocationCmd(const std::string& locationID, int64_t run = 0);
  tui::Cmd analyzeAllScenesCmd(int64_t run = 0);
  tui::Cmd analyzeAllCharactersCmd(int64_t run = 0);
  tui::Cmd analyzeAllLocationsCmd(int64_t run = 0);
  tui::Cmd ingestGraphCmd();
  // sceneStatePollCmd: a one-shot timer of 2 s on `clock`, stamped with the
  // current pollGeneration.
  tui::Cmd sceneStatePollCmd(base::Clock& clock = base::RealClock());

  // releaseAnalysisLoad: lowers the kind's load count for `id` when an
  // analysis load answers (the reducer calls it for every result).
  static void releaseAnalysisLoad(byID<int64_t>& loads, const std::string& id);

  // ---- schedulers: one batch of analysis loads, or none ----
  // Scenes in rotation from sceneRefreshCursor, at most 12 loads, the
  // cursor moved 12 positions on; every scene; the visible window of the
  // character list and of the location list, at most 12 each, only while
  // the kind's gate is open.
  tui::Cmd refreshSceneAnalysisStatesCmd();
  tui::Cmd refreshAllSceneAnalysisStatesCmd();
  tui::Cmd refreshCharacterAnalysisStatesCmd();
  tui::Cmd refreshLocationAnalysisStatesCmd();

  // The candidate test of the schedulers: a non-blank ID, not "analyzing"
  // by lookup, nothing cached, listed by the index, no load outstanding.
  bool isSceneLoadCandidate(const std::string& id) const;
  bool isCharacterLoadCandidate(const std::string& id) const;
  bool isLocationLoadCandidate(const std::string& id) const;

  // ---- live updates: daemon event stream (vesk_stream.cpp), file watcher
  // and polling tick (watcher.cpp), pipeline and section reloads
  // (update.cpp) ----

  // Stops the daemon stream and the file watcher, so that their threads
  // end and their waiting polls answer.
  ~Model();

  // Set when the user leaves the view ("esc"/"b" with the pane closed):
  // from then on every message is dropped without effect.
  bool left = false;

  // The package's place. packageWatch: the guard started by Init, when the
  // package directory was there; its command answers packageGoneMsg once
  // the directory has left its path. packageGone: it has: the body says so,
  // the daemon child, its stream and the file watcher are stopped, and only
  // the way back (esc/b) and the application's keys act; every other
  // message is dropped.
  std::shared_ptr<packageGuard> packageWatch;
  bool packageGone = false;
  // startPackageGuard: the guard of project.Path, when it names a
  // directory (none otherwise). watchPackageCmd: waits for the guard's word
  // (nothing while the guard lives; an empty message once it is stopped).
  // stopPackageGuard: stops it and ends its command.
  void startPackageGuard();
  tui::Cmd watchPackageCmd();
  void stopPackageGuard();
  // handlePackageGone: the package left its path: the view stops what
  // follows it (stream, watcher, polling, the daemon child through the
  // application model) and shows viewPackageGone instead of its lists.
  tui::Cmd handlePackageGone(const packageGoneMsg& msg);
  // viewPackageGone: the body of a view whose package is gone, wrapped at
  // `textWidth`: "This package was moved or deleted: <path>", and the way
  // back.
  std::string viewPackageGone(int64_t textWidth) const;
  // Raised each time the polling tick starts; a tick of an older generation
  // is stale: ignored and not re-armed, so only one chain ever runs.
  int64_t pollGeneration = 0;
  // The time source of the watch throttle (tests put a fake here); it
  // measures on a monotonic clock. The polling tick runs on `clock`.
  std::function<std::chrono::steady_clock::time_point()> steadyNow = [] {
    return std::chrono::steady_clock::now();
  };

  // Daemon stream. startVESKEventStream: in daemon mode and without a
  // stream, creates the channel and the stop signal and starts the reader;
  // otherwise nothing. pollVESKEventCmd: waits for one message on the
  // channel (the command holds the channel, not the model) and takes with it
  // whatever else is queued then (at most kLiveEventSlots): a veskEventMsg
  // when it is one, else a veskEventsMsg; a closed and empty channel
  // answers "vesk event stream stopped" (kErrVeskStreamStopped); none
  // without a channel. stopVESKEventStream: tells the reader to stop
  // and forgets the channel; runs and progress stay.
  void startVESKEventStream();
  tui::Cmd pollVESKEventCmd();
  void stopVESKEventStream();
  // handleVESKEvent: the reducer's branch for one stream message. When the
  // stream has ended, veskStreamEnded.
  tui::Cmd handleVESKEvent(const veskEventMsg& msg);
  // handleVESKEvents: handleVESKEvent for each, in order, with one poll
  // after them; nothing at all for messages of a replaced stream.
  tui::Cmd handleVESKEvents(std::span<const veskEventMsg> msgs);
  // veskStreamEnded: what follows the stream's end. A daemon child that died
  // is replaced (kDaemonEndGrace) and the stream follows the new one; a
  // stream that broke (kErrVeskStreamBroken) while its daemon lives is
  // opened again, runs kept, up to kMaxReconnects times without an event in
  // between; otherwise the runs shown end (endAllRuns) with the reason: "the
  // daemon exited during the run" for a dead one, else the stream's last
  // failure (a daemon out of reach), which watchLastErr keeps too.
  tui::Cmd veskStreamEnded();
  // reviveVESKDaemonCmd: asks the application model to replace a daemon
  // child that has died (its end seen within `grace`); when it did, the
  // stream is started again against the new daemon and its poll is
  // returned. A failed start is the watch's error, and daemonLost's.
  // Before each analysis submission (grace 0) and when the stream ends.
  // `died`, when given, says whether the daemon child had died (replaced or
  // not).
  tui::Cmd reviveVESKDaemonCmd(std::chrono::milliseconds grace, bool* died = nullptr);
  // lacksDaemon: the view follows a daemon and none runs now (its package
  // still where it was).
  bool lacksDaemon() const { return followsDaemon && !packageGone && !usesVESK(); }
  // daemonLost: a daemon's start failed with `err` after `retries`
  // retries: daemonMissing says so, and for a time-out with retries left
  // the next retry's tick is returned (none otherwise).
  tui::Cmd daemonLost(const base::Error& err, size_t retries);
  // followNewDaemon: a daemon runs again: daemonMissing is cleared, any
  // retry still out made stale, and a new stream follows the daemon; its
  // poll.
  tui::Cmd followNewDaemon();
  // handleDaemonRetryTick: a retry that is due asks the application model
  // (RetryDaemon, `last` on the last pause) and follows the daemon it
  // gets, or records the failure (daemonLost).
  tui::Cmd handleDaemonRetryTick(int64_t generation);
  // startDaemonNow: "r" while lacksDaemon: StartDaemon, then as a retry;
  // a start that times out begins the retries anew.
  tui::Cmd startDaemonNow();
  // armDaemonPing: the tick of the next ping, unless one is out, a ping is
  // out, or no daemon is followed now. daemonPingCmd: one ping of the
  // daemon now published (TAVIK_VESK_SOCKET, its trusted pid) on a thread
  // of its own, which answers daemonPingAnsweredMsg by the time the
  // timeout has passed on `clock`; none while one is out. stopDaemonPing:
  // the ping out ended, every tick and answer made stale.
  tui::Cmd armDaemonPing();
  tui::Cmd daemonPingCmd();
  void stopDaemonPing();
  // handleDaemonPingTick / handleDaemonPingAnswered: a ping goes out; an
  // answer arms the next tick, a miss sends the next ping at once, and the
  // second miss in a row shows kDaemonUnresponsiveNotice and asks for the
  // daemon's replacement (daemonReplaceMsg), after the notice is drawn.
  tui::Cmd handleDaemonPingTick(int64_t generation);
  tui::Cmd handleDaemonPingAnswered(const daemonPingAnsweredMsg& msg);
  // replaceUnresponsiveDaemon: the daemon `pid` has stopped answering: its
  // stream is dropped, ReplaceDaemon ends it and starts another, the runs
  // it took end failed (kRunsEndedDaemonUnresponsive), and the view follows
  // the new one; a start that fails is told and retried as after an exit
  // (daemonLost).
  tui::Cmd replaceUnresponsiveDaemon(int64_t generation, pid_t pid);
  // daemonMissingText: why no daemon runs and what to press: "No
  // tavik-vesk daemon is running for this package (its start timed out;
  // retrying); press r to start it.", or "(its start timed out)" once the
  // retries are over, or "(its start failed: <first line of the error>)";
  // `compact`: the short form for one line of 68 columns ("No daemon
  // running (start timed out; retrying); press r to start it.").
  std::string daemonMissingText(bool compact) const;
  // consumeVESKActivityEvent: a "vesk.analysis.progress" or
  // "vesk.analysis.active" event applied to veskActive and the progress
  // maps. updateStateProgress: the run's percent for its target entity.
  void consumeVESKActivityEvent(const std::string& topic, const nlohmann::json& data);
  void updateStateProgress(const veskActiveRun& run);
  // noteRunProgress: the run's percent for the live run of ours it belongs to.
  void noteRunProgress(const veskActiveRun& run);
  // showsRunClock: an active run, or a job no active run shows, shows an
  // elapsed time. armRunClock: the
  // one-second tick that redraws it, unless one is out or none shows.
  bool showsRunClock() const;
  tui::Cmd armRunClock();
  // logVESKEvent: the activity line of an event, if any.
  void logVESKEvent(const std::string& topic, const nlohmann::json& data) const;

  // File watcher. ensureProjectWatcher: starts the watcher once (failure:
  // watchLastErr). projectWatchPaths: the directories watched. The poll
  // answers "project watcher stopped" (kErrWatcherStopped) once the channel
  // is closed. shouldRunWatchRefresh records the refresh time when true.
  void ensureProjectWatcher();
  std::vector<std::string> projectWatchPaths() const;
  tui::Cmd pollProjectWatchCmd();
  bool shouldProcessWatchEvent(const projectWatchEventMsg& msg) const;
  bool shouldRunWatchRefresh();
  std::vector<tui::Cmd> watchRefreshCmds(const std::string& path);
  // watchRefreshCmds (several paths): what each path alone reloads, each
  // reload once.
  std::vector<tui::Cmd> watchRefreshCmds(const std::vector<std::string>& paths);
  // Changes that came inside the throttle window wait in watchPendingPaths
  // for one trailing refresh at the window's end (armWatchTrailingRefresh,
  // handleWatchTrailingTick).
  std::set<std::string> watchPendingPaths;
  bool watchTrailingArmed = false;
  tui::Cmd armWatchTrailingRefresh();
  tui::Cmd handleWatchTrailingTick();
  // shouldUsePollingFallback: no watcher, no channel, or a watcher error.
  bool shouldUsePollingFallback() const;
  void stopProjectWatcher();
  // startPolling: polling active, a new generation, its first 2 s tick.
  tui::Cmd startPolling();
  // The reducer's branches for watch events and polling ticks.
  tui::Cmd handleProjectWatchEvent(const projectWatchEventMsg& msg);
  tui::Cmd handleSceneStatePollTick(const sceneStatePollTickMsg& msg);

  // refreshPipelineStatus: re-reads the two disk flags, rebuilds the scene
  // cache and runs the three syncs. updateBootLoading: ends the boot screen
  // once every start load has answered. clearGraphSummary: empties the
  // graph summary slot.
  void refreshPipelineStatus();
  void updateBootLoading();
  void clearGraphSummary();

  // ---- the update loop (update.cpp) and the keys (keys.cpp) ----
  // Init: the start: the first loads, the daemon stream or the file
  // watcher with its polls, the boot spinner. Update: every message the
  // application hands over; results of the view's own commands also while
  // another view covers it.
  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  // handleKey: the key branch of Update.
  tui::Cmd handleKey(const tui::KeyMsg& key);
  // analyzeSelectedCmd: starts the analysis of the pane's item, or of the
  // row under the cursor; none when it cannot start (a closed gate leaves
  // its text as the kind's submission error and the entity "blocked").
  tui::Cmd analyzeSelectedCmd();
  // activateNavItem: "enter" on the sidebar: its section, pane closed,
  // selection reset, the list loaded when needed.
  tui::Cmd activateNavItem();
  // canIngest: not ingested and no ingestion in flight.
  bool canIngest() const;
  // refreshAll: the "r" key: pipeline flags, summary, current list, index,
  // and the graph summary (reloaded when ingested, cleared when not).
  tui::Cmd refreshAll();
  // leave: stops the stream and the watcher, marks the view left and asks
  // for the welcome view.
  tui::Cmd leave();

  // ensureSectionLoadedCmd: loads the current section's list when it is
  // empty, not loading and not failed. refreshCurrentSectionCmd: reloads it
  // unconditionally (marked loading, error and entries cleared, selection
  // reset). None for an unknown section.
  tui::Cmd ensureSectionLoadedCmd();
  tui::Cmd refreshCurrentSectionCmd();

 private:
  // The adapter as the application model hands it out now (may be null).
  std::shared_ptr<cli::Adapter> adapterForCommand() const;
  // dispatch: Update's work for one message, before the gates settle.
  tui::Cmd dispatch(const tui::Msg& msg);
  // applyRecord: runRecord's work, before the pane shows it.
  tui::Cmd applyRecord(const nlohmann::json& event);
  // applyVESKEvent: one stream message's work, its commands added to
  // `cmds` (no poll); true when it ends the stream.
  bool applyVESKEvent(const veskEventMsg& msg, std::vector<tui::Cmd>& cmds);

  // Gate reasons held by the outermost live gateScope.
  struct gateReasons {
    std::string character;
    std::string location;
    friend bool operator==(const gateReasons&, const gateReasons&) = default;
  };
  mutable std::optional<gateReasons> gateCache_;
  // Both gates' reasons, with one pass over the scenes for the two.
  gateReasons bothGateReasons() const;
  // How many listed entities of one kind show each state, counted while the
  // outermost gateScope lives (stateTally); blankID: a scene ID that is
  // blank after trimming, which no gate counts as analysed.
  struct stateCounts {
    byID<int64_t> byState;
    int64_t listed = 0;
    bool blankID = false;
    int64_t of(std::string_view state) const {
      auto it = byState.find(state);
      return it == byState.end() ? 0 : it->second;
    }
    bool allAnalyzed() const { return of(kStateAnalyzed) == listed && !blankID; }
  };
  mutable bool countsScoped_ = false;
  // Where allScenesAnalyzedFromState begins its scan: the scene that ended
  // the last one.
  mutable size_t sceneGateScanStart_ = 0;
  mutable std::optional<stateCounts> sceneCounts_, characterCounts_, locationCounts_;
  // Entities "analyzing" by the stored states, and entities flagged by the
  // analysis index (scenes, characters, locations), counted on the first
  // ask in a scope like the state counts.
  mutable std::optional<analysisCounts> activeCounts_;
  mutable std::optional<std::array<int64_t, 3>> indexedCounts_;
  // The counts walk every entity, and a frame draws only a screenful of
  // rows: so the counts a frame took are kept for the next one, and a frame
  // costs what it shows however long the lists are. Only Update and Init
  // change the model, and between two messages it stays as it is; so the
  // counts are dropped when a message that may change what they count has
  // been handled (changesNoCount tells the others), and when a stored state
  // changes (setState, eraseState). Only a frame keeps them (framed_); the
  // scopes of other callers, and any while such a message is handled
  // (changing_), count for themselves alone, as code driving the model by
  // hand (a test) expects. countedShape_: the sizes and places of the lists
  // and tables the frame counted, so that such code growing, shrinking or
  // replacing one of them between frames is seen too. countedGates_: the
  // gate reasons the characters and locations were counted under.
  int changing_ = 0;
  mutable bool framed_ = false;
  using tableShape = std::array<uintptr_t, 16>;
  mutable tableShape countedShape_{};
  mutable gateReasons countedGates_;
  tableShape currentShape() const;
  // countsKept: the counts held now are those of the model as it is (none
  // may be held).
  bool countsKept() const;
  // changeScope: marks the handling of a message that may change what the
  // counts count; the counts are dropped when it ends.
  class changeScope {
   public:
    explicit changeScope(Model& m);
    ~changeScope();
    changeScope(const changeScope&) = delete;
    changeScope& operator=(const changeScope&) = delete;

   private:
    Model& m_;
  };
  // stateTally: the counts of one kind, computed on the first ask in a
  // scope (or kept from an earlier one); nullptr outside one.
  const stateCounts* stateTally(entityKind kind) const;
  void dropStateTallies() const;
  // The gate reasons the stored character and location states were last
  // derived under (settleGates); none before the first.
  std::optional<gateReasons> settledGates_;
};

// fitText: `text` when it has at most `width` code points, else its first
// width-3 code points and "...".
std::string fitText(std::string_view text, int64_t width);
// fallback: `value` unless it is blank, then `def`.
std::string fallback(const std::string& value, const std::string& def);
// The content tests: whether a stored analysis holds anything worth showing
// (and keeping). An absent record holds nothing.
bool hasSceneAnalysisContent(const std::optional<domain::SceneAnalysis>& a);
bool hasCharacterAnalysisContent(const std::optional<domain::CharacterAnalysis>& a);
bool hasLocationAnalysisContent(const std::optional<domain::LocationAnalysis>& a);

// New: a model in its loading state for `proj`. Tests the two disk flags and
// nothing else: no command, thread, watcher or connection.
std::unique_ptr<Model> New(AppModel& app, const domain::Project& proj);

// Disk flags. isParsedProject: the path names a directory (links followed).
// hasIngestedDB: metadata/artifacts/story-storage.db below it exists and is
// not a directory. An empty path gives false for both.
bool isParsedProject(const std::string& path);
bool hasIngestedDB(const std::string& path);

// ---- the schedulers' choices, as pure functions over the list's IDs ----

// rotationPick: the IDs to load and the rotation cursor after the call.
struct rotationPick {
  std::vector<std::string> ids;
  int64_t cursor = 0;
};
// pickRotation: from position `cursor` (0 when outside the list) around the
// list, the first 12 IDs that pass `isCandidate`; the cursor moves 12
// positions on (modulo the list's length) however many were picked. An empty
// list picks nothing and keeps the cursor.
rotationPick pickRotation(const std::vector<std::string>& ids, int64_t cursor,
                          const std::function<bool(const std::string&)>& isCandidate);
// pickEvery: every ID that passes, in list order.
std::vector<std::string> pickEvery(const std::vector<std::string>& ids,
                                   const std::function<bool(const std::string&)>& isCandidate);
// pickWindow: the IDs of rows [offset, offset+visible) that pass, at most 12;
// when that window is empty (the shared offset lies beyond this list) the
// first 12 rows instead.
std::vector<std::string> pickWindow(const std::vector<std::string>& ids, int64_t offset,
                                    int64_t visible,
                                    const std::function<bool(const std::string&)>& isCandidate);

}  // namespace workbench::views::project
