// The analyses the view hands to the daemon, driven by recorded daemon event
// sequences: a run that fails, a busy refusal during "A", events that come
// after the end of a run, a character run, and the stream ending under a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/testing/process_helpers.h"
#include "internal/activity/activity.h"
#include "internal/cli/errors.h"
#include "internal/cli/vesk_socket.h"
#include "internal/views/project/commands.h"
#include "internal/views/project/model.h"
#include "internal/views/project/testing/fake_app.h"
#include "internal/views/project/vesk_stream.h"
#include "testing/files.h"

namespace workbench::views::project {
namespace {

using base::testing::ScopedEnv;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// What the adapter answers when the daemon refuses a submission as busy.
base::Error Busy() {
  base::Error cause("BUSY: analysis queue is busy");
  cause.WithSentinel(&cli::kErrDaemonBusy);
  return cli::WrapError("VESKAnalyze", "failed to submit analysis request", cause);
}

// One record the tool appends to metadata/events.jsonl, as the daemon relays
// it.
json Record(const std::string& status, const std::string& kind, const std::string& id,
            const std::string& toolRun, const std::string& error = "") {
  json event = {{"schemaVersion", "zezi.events.v1"},
                {"op", "bot.analyze.scene"},
                {"status", status},
                {"target", {{"kind", kind}, {"id", id}}},
                {"run", {{"runId", toolRun}, {"operation", "analyze-" + kind}}}};
  if (!error.empty()) event["error"] = {{"message", error}};
  return {{"event", event}};
}

// The daemon's progress record of a run, for its latest target.
json Progress(const std::string& toolRun, const std::string& status, int64_t completed,
              int64_t total, const std::string& kind, const std::string& id) {
  return {{"runId", toolRun},
          {"op", "bot.analyze.scene"},
          {"status", status},
          {"completed", completed},
          {"total", total},
          {"percent", total > 0 ? json(completed * 100.0 / total) : json(nullptr)},
          {"active", status == "running" || status == "started"},
          {"target", {{"kind", kind}, {"id", id}}}};
}

// WithoutPadding: `text` with the spaces that end its lines removed (a
// block of several lines is padded to its widest).
std::string WithoutPadding(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    out += line;
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

json Completed(int64_t exitCode) {
  return {{"trigger", "ipc"},     {"exitCode", exitCode},          {"signalsEmitted", 0},
          {"scopeKind", "scene"}, {"scopeTargets", json::array()}, {"canceled", false}};
}

// An ingested package with three scenes, one character and one location, in
// daemon mode; nothing runs: the commands the view returns are looked at,
// not started.
class RunsTest : public ::testing::Test {
 public:
  RunsTest() : socket_(cli::kVeskSocketVar, "/nowhere/vesk.sock") {
    proj_.Path = dir_.Sub("Tide.zezi");
    testkit::WriteFile(proj_.Path + "/metadata/artifacts/story-storage.db", "");
    m_ = New(app_, proj_);
    m_->clock = &clock_;
    m_->summaryLoading = m_->scenesLoading = false;
    Feed(scenesLoadedMsg{
        {Scene("s1", 0, "INT. DOCK"), Scene("s2", 1, "EXT. PIER"), Scene("s3", 2, "INT. BOAT")},
        std::nullopt});
    Feed(charactersLoadedMsg{{Character("c1")}, std::nullopt});
    Feed(locationsLoadedMsg{{Location("l1")}, std::nullopt});
    m_->focus = kFocusContent;
    activity::Clear();
  }

  tui::Cmd Feed(const tui::Msg& msg) { return m_->Update(msg); }
  tui::Cmd Key(const std::string& k) { return Feed(tui::KeyMsg{k, k}); }
  tui::Cmd Event(const std::string& topic, const json& data) {
    veskEventMsg e;
    e.topic = topic;
    e.data = data;
    return Feed(e);
  }
  void Started() {
    Event("vesk.analysis.started", {{"trigger", "ipc"}, {"engine", "tavik-tools"}});
  }
  // Analysed: the scene's stored analysis is in the view.
  void Analysed(const std::string& id) {
    Feed(sceneAnalysisLoadedMsg{id, SceneText("A quiet dock."), false, std::nullopt});
  }
  int64_t SceneLoads(const std::string& id) {
    auto it = m_->sceneLoadsInFlight.find(id);
    return it == m_->sceneLoadsInFlight.end() ? 0 : it->second;
  }
  std::string Console() {
    std::string all;
    for (const std::string& line : activity::History()) all += line + "\n";
    return all;
  }

  ScopedEnv socket_;
  testkit::TempDir dir_;
  FakeApp app_;
  domain::Project proj_;
  base::FakeClock clock_;
  std::unique_ptr<Model> m_;
};

TEST_F(RunsTest, AFailedRunEndsItsSceneFailedWithTheDaemonsReason) {
  struct Case {
    const char* name;
    std::function<void(RunsTest&)> events;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the tool's record fails",
       [](RunsTest& t) {
         t.Started();
         t.Event("vesk.zezi.event", Record("started", "scene", "s1", "r1"));
         t.Event("vesk.zezi.event",
                 Record("failed", "scene", "s1", "r1", "OPENAI_API_KEY is not set"));
         t.Event("vesk.analysis.completed", Completed(1));
       },
       "OPENAI_API_KEY is not set"},
      {"the tool stores an analysis and exits 3",
       [](RunsTest& t) {
         t.Started();
         t.Event("vesk.zezi.event", Record("started", "scene", "s1", "r1"));
         t.Event("vesk.zezi.event", Record("completed", "scene", "s1", "r1"));
         t.Analysed("s1");
         t.Event("vesk.analysis.completed", Completed(3));
       },
       "exit status 3"},
      {"the end comes before the records",
       [](RunsTest& t) {
         t.Started();
         t.Event("vesk.analysis.completed", Completed(3));
         t.Event("vesk.zezi.event", Record("started", "scene", "s1", "r1"));
         t.Event("vesk.zezi.event", Record("completed", "scene", "s1", "r1"));
         EXPECT_EQ(t.SceneLoads("s1"), 0) << "its exit status decided";
       },
       "exit status 3"},
      {"the end comes before the failed record",
       [](RunsTest& t) {
         t.Started();
         t.Event("vesk.analysis.completed", Completed(1));
         t.Event("vesk.zezi.event", Record("failed", "scene", "s1", "r1", "provider said 500"));
       },
       "provider said 500"},
      {"the tool's last words",
       [](RunsTest& t) {
         t.Started();
         json done = Completed(2);
         done["stderr"] = "loading model\nerror: model qwen3-coder not found";
         t.Event("vesk.analysis.completed", done);
       },
       "loading model\nerror: model qwen3-coder not found"},
      {"the daemon names an error",
       [](RunsTest& t) {
         t.Started();
         t.Event("vesk.analysis.completed",
                 {{"trigger", "ipc"}, {"exitCode", 0}, {"error", "tool not found"}});
       },
       "tool not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_ = New(app_, proj_);
    m_->clock = &clock_;
    m_->summaryLoading = false;
    Feed(scenesLoadedMsg{{Scene("s1", 0, "INT. DOCK"), Scene("s2", 1, "EXT. PIER")}, std::nullopt});
    m_->focus = kFocusContent;
    activity::Clear();

    ASSERT_TRUE(Key("a"));
    EXPECT_EQ(m_->sceneProcessState("s1"), kStateAnalyzing);
    Feed(analyzeSceneCompletedMsg{"s1", std::nullopt, m_->runSeq});
    EXPECT_EQ(m_->sceneProcessState("s1"), kStateAnalyzing) << "taken is not finished";
    EXPECT_EQ(SceneLoads("s1"), 0);
    c.events(*this);

    EXPECT_EQ(m_->sceneProcessState("s1"), kStateFailed);
    EXPECT_EQ(m_->sceneErrByID["s1"], c.reason);
    EXPECT_EQ(m_->sceneRetryCountByID["s1"], 1);
    EXPECT_THAT(m_->viewScenes(), HasSubstr("failed (retry 1, 0s ago) INT. DOCK"));
    EXPECT_THAT(m_->viewProjectDashboard(), HasSubstr("Scenes: complete 0  pending 1  failed 1"));
    EXPECT_THAT(Console(), HasSubstr("ERRO VESK analysis failed"));
    EXPECT_THAT(Console(), Not(HasSubstr("VESK analysis completed")));
    // The pane loads what the tool stored: the failure stands beside it.
    (void)Key("enter");
    Analysed("s1");
    EXPECT_EQ(m_->sceneProcessState("s1"), kStateFailed);
    EXPECT_THAT(m_->viewDetail(), HasSubstr("A quiet dock."));
    EXPECT_THAT(WithoutPadding(m_->viewDetail()),
                HasSubstr("Analysis:  FAILED\nScene state error: " + c.reason + "\nHeading: "))
        << "the reason comes right under the state, above the stored analysis";
    (void)Key("esc");
  }
}

// "A" failing with the tool's words: each scene's pane has all of them, the
// dashboard and the console their first line.
TEST_F(RunsTest, AFailedRunOverEveryScenePutsTheToolsFirstLineOnTheDashboard) {
  ASSERT_TRUE(Key("A"));
  Feed(analyzeAllScenesCompletedMsg{std::nullopt, m_->runSeq});
  Started();
  json done = Completed(2);
  done["stderr"] = "error: model qwen3-coder not found\nhint: pull the model first\n";
  Event("vesk.analysis.completed", done);
  EXPECT_EQ(m_->sceneProcessState("s2"), kStateFailed);
  EXPECT_EQ(m_->sceneErrByID["s2"], "error: model qwen3-coder not found\nhint: pull the model first");
  for (const std::string& dashboard : {m_->viewProjectDashboard(), m_->viewCompactDashboard()}) {
    EXPECT_THAT(dashboard, HasSubstr("Analyze-all-scenes error: error: model qwen3-coder not found"));
    EXPECT_THAT(dashboard, Not(HasSubstr("hint")));
  }
  EXPECT_THAT(Console(), HasSubstr("VESK analysis failed error=\"error: model qwen3-coder not found\""));
  EXPECT_THAT(Console(), Not(HasSubstr("hint")));
}

// A re-analysis of every scene closes the gate of characters and locations:
// both keep showing their stored analyses, the one loaded and the one only
// indexed alike; the gate only refuses a new run of theirs, saying why.
TEST_F(RunsTest, ReanalysingTheScenesLeavesStoredCharactersAndLocationsAnalysed) {
  Feed(analysisIndexLoadedMsg{{{"s1", true}, {"s2", true}, {"s3", true}},
                              {{"c1", true}},
                              {{"l1", true}},
                              std::nullopt,
                              1});
  Feed(characterAnalysisLoadedMsg{"c1", CharacterText("Brave."), false, std::nullopt});
  ASSERT_EQ(m_->characterProcessState("c1"), kStateAnalyzed);
  ASSERT_EQ(m_->locationProcessState("l1"), kStateAnalyzed);

  ASSERT_TRUE(Key("A"));
  Feed(analyzeAllScenesCompletedMsg{std::nullopt, m_->runSeq});
  Started();
  const std::string gate = "Analyze all scenes before running location analysis.";
  ASSERT_EQ(m_->locationAnalysisGateReason(), gate);
  EXPECT_EQ(m_->characterProcessState("c1"), kStateAnalyzed);
  EXPECT_EQ(m_->locationProcessState("l1"), kStateAnalyzed);
  const std::string dashboard = m_->viewProjectDashboard();
  EXPECT_THAT(dashboard, HasSubstr("Characters: complete 1  pending 0"));
  EXPECT_THAT(dashboard, HasSubstr("Locations: complete 1  pending 0"));
  EXPECT_THAT(dashboard, Not(HasSubstr("blocked")));

  (void)Key("l");
  EXPECT_THAT(m_->viewLocations(), HasSubstr("Location analysis gate: Analyze all scenes"));
  EXPECT_FALSE(Key("L")) << "no run starts while the gate is closed";
  EXPECT_FALSE(Key("a"));
  EXPECT_EQ(m_->locationAnalyzeErr->Text(), gate);
  (void)Key("enter");
  EXPECT_EQ(m_->locationProcessState("l1"), kStateAnalyzed) << "opening the pane changed it";
  EXPECT_THAT(m_->viewDetail(), HasSubstr("Analysis:  COMPLETE "));
  EXPECT_THAT(m_->viewDetail(), HasSubstr(gate));
}

TEST_F(RunsTest, ABusyRefusalDuringAnalyzeAllChangesNothing) {
  Analysed("s1");
  ASSERT_EQ(m_->sceneProcessState("s1"), kStateAnalyzed);
  ASSERT_TRUE(Key("A"));
  const int64_t all = m_->runSeq;
  Feed(analyzeAllScenesCompletedMsg{std::nullopt, all});
  Started();
  for (const char* id : {"s1", "s2", "s3"}) EXPECT_EQ(m_->sceneProcessState(id), kStateAnalyzing);
  Event("vesk.zezi.event", Record("completed", "scene", "s1", "rA"));
  EXPECT_EQ(m_->sceneProcessState("s1"), kStateQuerying);
  Analysed("s1");
  EXPECT_EQ(m_->sceneProcessState("s1"), kStateAnalyzed);

  // "a" on the analysed scene while the run goes on: refused, it stays as it
  // was, and a notice says why until the next key.
  ASSERT_TRUE(Key("a"));
  EXPECT_EQ(m_->sceneProcessState("s1"), kStateAnalyzing);
  tui::Cmd tick = Feed(analyzeSceneCompletedMsg{"s1", Busy(), m_->runSeq});
  EXPECT_TRUE(tick) << "the notice's timer";
  EXPECT_EQ(m_->sceneProcessState("s1"), kStateAnalyzed);
  EXPECT_FALSE(m_->sceneErrByID.contains("s1"));
  EXPECT_FALSE(m_->sceneRetryCountByID.contains("s1"));
  EXPECT_FALSE(m_->analyzeErr.has_value());
  std::string dashboard = m_->viewProjectDashboard();
  EXPECT_THAT(dashboard, HasSubstr("An analysis is already running"));
  EXPECT_THAT(m_->viewCompactDashboard(), HasSubstr("An analysis is already running"))
      << "a low screen shows it in place of the running line";
  EXPECT_THAT(dashboard, HasSubstr("Scenes: complete 1  pending 0  analyzing 2"));
  EXPECT_THAT(dashboard, Not(HasSubstr("error")));
  EXPECT_THAT(Console(), HasSubstr("ERRO VESK analysis not started"));
  EXPECT_THAT(Console(), HasSubstr("BUSY: analysis queue is busy"));
  (void)Key("j");
  EXPECT_THAT(m_->viewProjectDashboard(), Not(HasSubstr("already running")));

  // "A" again: refused the same way; the notice goes with its own tick only.
  ASSERT_TRUE(Key("A"));
  Feed(analyzeAllScenesCompletedMsg{Busy(), m_->runSeq});
  EXPECT_FALSE(m_->analyzeAllErr.has_value());
  EXPECT_EQ(m_->sceneProcessState("s1"), kStateAnalyzed);
  EXPECT_EQ(m_->sceneProcessState("s2"), kStateAnalyzing) << "still in the first run";
  Feed(noticeExpiredMsg{m_->noticeGeneration - 1});
  EXPECT_EQ(m_->notice, "An analysis is already running: all scenes (running, 0s)");
  Feed(noticeExpiredMsg{m_->noticeGeneration});
  EXPECT_EQ(m_->notice, "");

  // The first run ends well: its scenes are loaded once each.
  Event("vesk.zezi.event", Record("completed", "scene", "s2", "rA"));
  Event("vesk.analysis.completed", Completed(0));
  EXPECT_EQ(m_->sceneProcessState("s2"), kStateQuerying);
  EXPECT_EQ(m_->sceneProcessState("s3"), kStateQuerying);
  EXPECT_EQ(SceneLoads("s2"), 1);
  EXPECT_EQ(SceneLoads("s3"), 1);
  EXPECT_THAT(Console(), HasSubstr("INFO VESK analysis completed"));
}

// A tool that has written every record but not exited: its rows read
// "analyzed", yet the daemon still holds the job. The dashboard shows it as
// running, with its time, and a refused key says what holds the daemon.
TEST_F(RunsTest, AToolHeldAfterItsLastRecordShowsAsRunning) {
  ASSERT_TRUE(Key("a"));
  Feed(analyzeSceneCompletedMsg{"s1", std::nullopt, m_->runSeq});
  EXPECT_TRUE(Event("vesk.analysis.started", {{"trigger", "ipc"}, {"engine", "tavik-tools"}}))
      << "a tick redraws the elapsed time";
  EXPECT_THAT(WithoutPadding(m_->viewProjectDashboard()),
              HasSubstr("VESK active runs: 1 (running) scene s1 0s"));
  Event("vesk.analysis.active",
        {{"active", json::array({Progress("rA", "running", 0, 1, "scene", "s1")})}, {"count", 1}});
  EXPECT_THAT(m_->viewProjectDashboard(), HasSubstr("VESK Active Runs (1)"));
  Event("vesk.zezi.event", Record("completed", "scene", "s1", "rA"));
  Event("vesk.analysis.active", {{"active", json::array()}, {"count", 0}});
  Analysed("s1");
  ASSERT_EQ(m_->sceneProcessState("s1"), kStateAnalyzed);

  clock_.Advance(base::Duration::Seconds(40));
  const std::string dashboard = WithoutPadding(m_->viewProjectDashboard());
  EXPECT_THAT(dashboard, HasSubstr("VESK active runs: 1 (finishing) scene s1 40s"));
  EXPECT_THAT(dashboard, Not(HasSubstr("VESK active runs: none")));
  EXPECT_THAT(m_->viewCompactDashboard(), HasSubstr("daemon runs: 1 (finishing)"));
  EXPECT_TRUE(Feed(runClockTickMsg{})) << "the time keeps moving";

  (void)Key("j");
  ASSERT_TRUE(Key("a"));
  Feed(analyzeSceneCompletedMsg{"s2", Busy(), m_->runSeq});
  EXPECT_EQ(m_->notice, "An analysis is already running: scene s1 (finishing, 40s)");
  EXPECT_NE(m_->sceneProcessState("s2"), kStateAnalyzing);

  Event("vesk.analysis.completed", Completed(0));
  EXPECT_THAT(m_->viewProjectDashboard(), HasSubstr("VESK active runs: none"));
  EXPECT_THAT(m_->viewCompactDashboard(), Not(HasSubstr("daemon runs")));
  EXPECT_FALSE(Feed(runClockTickMsg{})) << "nothing left to time";
  EXPECT_EQ(m_->sceneProcessState("s1"), kStateAnalyzed);
}

// A stream opened again while a job ran missed the job's start: its end
// still ends the oldest run the daemon took, and the runs after it keep
// their own events.
TEST_F(RunsTest, AnEndWhoseStartWasMissedEndsTheOldestAcceptedRun) {
  ASSERT_TRUE(Key("a"));
  Feed(analyzeSceneCompletedMsg{"s1", std::nullopt, m_->runSeq});
  (void)Key("j");
  ASSERT_TRUE(Key("a"));
  const int64_t unanswered = m_->runSeq;  // its submission not answered yet
  Event("vesk.analysis.completed", Completed(0));
  EXPECT_EQ(m_->sceneProcessState("s1"), kStateQuerying);
  EXPECT_EQ(SceneLoads("s1"), 1);
  Analysed("s1");
  EXPECT_EQ(m_->sceneProcessState("s1"), kStateAnalyzed);
  EXPECT_EQ(m_->sceneProcessState("s2"), kStateAnalyzing) << "not taken yet: not that job";

  Feed(analyzeSceneCompletedMsg{"s2", std::nullopt, unanswered});
  Started();
  Event("vesk.zezi.event", Record("completed", "scene", "s2", "rB"));
  Event("vesk.analysis.completed", Completed(0));
  Analysed("s2");
  EXPECT_EQ(m_->sceneProcessState("s2"), kStateAnalyzed);
  EXPECT_TRUE(m_->runs.empty());
}

TEST_F(RunsTest, EventsAfterTheEndBringNoRunBack) {
  ASSERT_TRUE(Key("A"));
  Feed(analyzeAllScenesCompletedMsg{std::nullopt, m_->runSeq});
  Started();
  Event("vesk.zezi.event", Record("running", "scene", "s1", "rA"));
  EXPECT_FALSE(Event("vesk.analysis.progress", Progress("rA", "running", 0, 3, "scene", "s1")))
      << "progress loads nothing";
  EXPECT_THAT(m_->viewProjectDashboard(), HasSubstr("VESK Active Runs (1)"));
  EXPECT_THAT(m_->viewScenes(), Not(HasSubstr("analyzing (")));
  Event("vesk.zezi.event", Record("completed", "scene", "s1", "rA"));
  Event("vesk.analysis.progress", Progress("rA", "running", 1, 3, "scene", "s1"));
  EXPECT_THAT(m_->viewScenes(), HasSubstr("analyzing (33%) EXT. PIER"))
      << "a scene waiting in the run shows its progress";

  Event("vesk.analysis.completed", Completed(0));
  EXPECT_TRUE(m_->veskActive.empty());
  EXPECT_EQ(SceneLoads("s1"), 1);
  EXPECT_EQ(SceneLoads("s2"), 1) << "finished without its record yet: loaded at the end";
  // The watch loop's relay lags behind the worker: the run's last records.
  Event("vesk.zezi.event", Record("running", "scene", "s2", "rA"));
  Event("vesk.analysis.progress", Progress("rA", "running", 1, 3, "scene", "s2"));
  Event("vesk.analysis.active",
        {{"active", json::array({Progress("rA", "running", 1, 3, "scene", "s2")})}, {"count", 1}});
  Event("vesk.zezi.event", Record("completed", "scene", "s2", "rA"));
  EXPECT_TRUE(m_->veskActive.empty());
  EXPECT_THAT(m_->viewProjectDashboard(), HasSubstr("VESK active runs: none"));
  EXPECT_EQ(SceneLoads("s2"), 1) << "no second load for a late record";

  // However many records name a scene, it is loaded at most once per load
  // out, and once more after it if they came while it was out.
  Event("vesk.zezi.event", Record("completed", "scene", "s1", "other"));
  Event("vesk.zezi.event", Record("completed", "scene", "s1", "other"));
  EXPECT_EQ(SceneLoads("s1"), 1);
  tui::Cmd again = Feed(sceneAnalysisLoadedMsg{"s1", SceneText("x"), false, std::nullopt});
  EXPECT_TRUE(again) << "asked while out: one more load";
  EXPECT_EQ(SceneLoads("s1"), 1);
  EXPECT_FALSE(Feed(sceneAnalysisLoadedMsg{"s1", SceneText("x"), false, std::nullopt}));
}

TEST_F(RunsTest, ACharacterRunShowsItsTargetAndTime) {
  for (const char* id : {"s1", "s2", "s3"}) Analysed(id);
  (void)Key("c");
  ASSERT_TRUE(Key("a"));
  Feed(analyzeCharacterCompletedMsg{"c1", std::nullopt, std::nullopt, m_->runSeq});
  Started();
  Event("vesk.zezi.event", Record("started", "character", "c1", "rC"));
  Event("vesk.analysis.progress", Progress("rC", "running", 0, 13, "character", "c1"));
  EXPECT_TRUE(m_->runClockArmed) << "a tick redraws the elapsed time";
  clock_.Advance(base::Duration::Seconds(12));
  std::string dashboard = m_->viewProjectDashboard();
  EXPECT_THAT(dashboard, HasSubstr("bot.analyze.scene  RUNNING  character:c1 12s"));
  EXPECT_THAT(dashboard, Not(HasSubstr("(0/13)")));
  EXPECT_THAT(dashboard, Not(HasSubstr("[--------]")));
  m_->characterProgressByID["c1"] = 40;
  EXPECT_THAT(m_->viewCharacters(), HasSubstr("● analyzing"));
  EXPECT_THAT(m_->viewCharacters(), Not(HasSubstr("analyzing (")))
      << "a count of completed scenes says nothing of a character";
  EXPECT_TRUE(Feed(runClockTickMsg{})) << "again while the run shows";

  Event("vesk.zezi.event", Record("completed", "character", "c1", "rC"));
  EXPECT_EQ(m_->characterProcessState("c1"), kStateQuerying);
  Event("vesk.analysis.completed", Completed(0));
  Feed(characterAnalysisLoadedMsg{"c1", CharacterText("Brave."), false, std::nullopt});
  EXPECT_EQ(m_->characterProcessState("c1"), kStateAnalyzed);
  EXPECT_FALSE(Feed(runClockTickMsg{})) << "nothing left to time";
}

// The stream breaks while its daemon lives: the run goes on. A daemon out of
// reach ends it failed, with the reason.
TEST_F(RunsTest, TheStreamEndingEndsTheRunsOnlyWhenTheDaemonIsOutOfReach) {
  (void)Key("j");
  ASSERT_TRUE(Key("a"));
  ASSERT_EQ(m_->sceneProcessState("s2"), kStateAnalyzing);
  Feed(analyzeSceneCompletedMsg{"s2", std::nullopt, m_->runSeq});
  Started();
  veskEventMsg stopped;
  stopped.err = base::Error("vesk event stream stopped").WithSentinel(&kErrVeskStreamStopped);

  veskEventMsg broke;
  broke.err = base::Error("vesk stream read failed: EOF").WithSentinel(&kErrVeskStreamBroken);
  Feed(broke);
  Feed(stopped);
  EXPECT_EQ(m_->sceneProcessState("s2"), kStateAnalyzing) << "its daemon still runs it";
  EXPECT_FALSE(m_->runs.empty());

  const std::string reason =
      "failed to connect to vesk daemon: dial unix /run/d.sock: connect: connection refused";
  veskEventMsg unreachable;
  unreachable.err = base::Error(reason).WithSentinel(&kErrVeskUnreachable);
  Feed(unreachable);
  EXPECT_EQ(m_->sceneProcessState("s2"), kStateAnalyzing) << "the reader has not ended yet";
  EXPECT_TRUE(Feed(stopped)) << "the index, to see what the run left";
  EXPECT_EQ(m_->sceneProcessState("s2"), kStateFailed);
  EXPECT_EQ(m_->sceneErrByID["s2"], reason);
  EXPECT_TRUE(m_->runs.empty());
}

// A daemon that dies under "A": the scenes it had not finished end failed
// with the reason, the one it finished stays analysed, and the dashboard
// says why until the next run begins.
TEST_F(RunsTest, ADaemonThatDiesEndsItsRunsFailedAndSaysSoUntilTheNextRun) {
  const std::string reason = "the daemon exited during the run";
  ASSERT_TRUE(Key("A"));
  Feed(analyzeAllScenesCompletedMsg{std::nullopt, m_->runSeq});
  Started();
  Event("vesk.zezi.event", Record("completed", "scene", "s1", "rA"));
  Analysed("s1");
  Event("vesk.analysis.progress", Progress("rA", "running", 1, 3, "scene", "s2"));

  app_.revive = []() -> base::Result<bool> { return true; };
  veskEventMsg stopped;
  stopped.err = base::Error("vesk event stream stopped").WithSentinel(&kErrVeskStreamStopped);
  Feed(stopped);
  EXPECT_TRUE(m_->runs.empty());
  EXPECT_EQ(m_->sceneProcessState("s1"), kStateAnalyzed);
  for (const char* id : {"s2", "s3"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(m_->sceneProcessState(id), kStateFailed);
    EXPECT_EQ(m_->sceneErrByID[id], reason);
  }
  EXPECT_THAT(m_->viewScenes(), HasSubstr("failed (retry 1, 0s ago) EXT. PIER"));
  const std::string dashboard = m_->viewProjectDashboard();
  EXPECT_THAT(dashboard, HasSubstr("Scenes: complete 1  pending 0  failed 2"));
  EXPECT_THAT(dashboard, HasSubstr("Analysis error: " + reason));
  EXPECT_THAT(dashboard, Not(HasSubstr("RUNNING")));
  EXPECT_THAT(m_->viewCompactDashboard(), HasSubstr("Analysis error: " + reason));
  EXPECT_THAT(Console(), HasSubstr(reason));
  // A stored analysis that loads now does not hide the failure.
  Feed(sceneAnalysisLoadedMsg{"s2", SceneText("Half done."), false, std::nullopt});
  EXPECT_EQ(m_->sceneProcessState("s2"), kStateFailed);

  (void)Key("j");
  ASSERT_TRUE(Key("a"));
  EXPECT_EQ(m_->sceneProcessState("s2"), kStateAnalyzing);
  EXPECT_THAT(m_->viewProjectDashboard(), Not(HasSubstr("Analysis error")));
  EXPECT_EQ(m_->sceneProcessState("s3"), kStateFailed) << "not in the new run";
  m_->stopVESKEventStream();
}

// A key that finds the daemon dead before the stream said so: the new
// daemon takes the new run, and the runs the dead one took end failed then,
// so the new daemon's events end the new run, not one of those.
TEST_F(RunsTest, ASubmissionThatFindsTheDaemonDeadEndsTheRunsItTook) {
  ASSERT_TRUE(Key("A"));
  Feed(analyzeAllScenesCompletedMsg{std::nullopt, m_->runSeq});
  Started();

  app_.revive = []() -> base::Result<bool> { return true; };
  (void)Key("j");
  ASSERT_TRUE(Key("a"));
  const int64_t again = m_->runSeq;
  EXPECT_EQ(m_->sceneProcessState("s1"), kStateFailed);
  EXPECT_EQ(m_->sceneErrByID["s1"], "the daemon exited during the run");
  EXPECT_EQ(m_->sceneProcessState("s2"), kStateAnalyzing) << "the new run's";
  EXPECT_EQ(m_->sceneProcessState("s3"), kStateFailed);
  ASSERT_EQ(m_->runs.size(), 1u);
  EXPECT_EQ(m_->runs.front().token, again);

  app_.revive = nullptr;
  Feed(analyzeSceneCompletedMsg{"s2", std::nullopt, again});
  Started();
  Event("vesk.analysis.completed", Completed(0));
  EXPECT_EQ(m_->sceneProcessState("s2"), kStateQuerying);
  EXPECT_EQ(SceneLoads("s2"), 1);
  EXPECT_EQ(m_->sceneProcessState("s3"), kStateFailed);
  m_->stopVESKEventStream();
}

// The end of a stream the view has already replaced (a new daemon started
// at a key while the old stream's end was still on its way) leaves the new
// daemon's run alone; the end of the stream followed now ends it.
TEST_F(RunsTest, TheEndOfAReplacedStreamEndsNothing) {
  (void)Key("j");
  ASSERT_TRUE(Key("a"));
  Feed(analyzeSceneCompletedMsg{"s2", std::nullopt, m_->runSeq});
  Started();
  m_->veskStreamGeneration = 2;
  veskEventMsg stopped;
  stopped.err = base::Error("vesk event stream stopped").WithSentinel(&kErrVeskStreamStopped);
  stopped.stream = 1;
  EXPECT_FALSE(Feed(veskEventsMsg{{stopped}}));
  EXPECT_FALSE(Feed(stopped));
  EXPECT_EQ(m_->sceneProcessState("s2"), kStateAnalyzing);
  EXPECT_FALSE(m_->runs.empty());
  EXPECT_FALSE(m_->watchLastErr.has_value());

  stopped.stream = 2;
  EXPECT_TRUE(Feed(stopped));
  EXPECT_EQ(m_->sceneProcessState("s2"), kStatePending);
  EXPECT_TRUE(m_->runs.empty());
}

}  // namespace
}  // namespace workbench::views::project
