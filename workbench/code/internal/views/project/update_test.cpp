// The update loop, driven by hand-fed messages against a fake application
// model: the start, the boot rule, the results and their per-entity
// transitions, and a view that has been left.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/process_helpers.h"
#include "internal/cli/vesk_socket.h"
#include "internal/messages/messages.h"
#include "internal/views/project/commands.h"
#include "internal/views/project/model.h"
#include "internal/views/project/testing/cmd_queue.h"
#include "internal/views/project/testing/fake_app.h"
#include "internal/views/project/watcher.h"
#include "testing/files.h"

namespace workbench::views::project {
namespace {

using base::testing::ScopedEnv;
using std::chrono::milliseconds;


std::string text(const std::optional<base::Error>& e) { return e ? e->Text() : "<none>"; }

// A message built against the model as it is when it is fed (index results
// carry the model's latest scan number).
using MsgFn = std::function<tui::Msg(Model&)>;
// The lambda holds its own copy of the message and ignores the model it is fed to, so a case built
// with Fixed gives the same message every time it runs.
MsgFn Fixed(tui::Msg m) {
  return [m](Model&) { return m; };
}
// Builds the index result only when it is fed, taking seq from the model's current
// analysisIndexSeq; the result then matches the latest scan the model asked for, unlike a message
// with an older number, which the stale-index case shows is ignored.
MsgFn Index(idSet scenes, std::optional<base::Error> err = std::nullopt) {
  return [scenes, err](Model& m) -> tui::Msg {
    analysisIndexLoadedMsg msg;
    msg.sceneIDs = scenes;
    msg.err = err;
    msg.seq = m.analysisIndexSeq;
    return msg;
  };
}
// The error the loads give when there is no tool; its text is kNoAdapter, which the first edge
// case compares against scenesErr and summaryErr.
const base::Error kNoTool{std::string(kNoAdapter)};

class UpdateTest : public ::testing::Test {
 protected:
  // noSocket_ is built from cli::kVeskSocketVar and nullptr before any model exists;
  // StartWithoutDaemon relies on no event stream being started, checking that veskEvents stays
  // null.
  UpdateTest() : noSocket_(cli::kVeskSocketVar, nullptr) {
    // Each test gets its own project under a temporary directory, with a metadata folder that
    // Fresh then adds the database file to or removes it from.
    proj_.Path = dir_.Sub("Tide.zezi");
    testkit::MakeDir(proj_.Path + "/metadata");
  }
  // Whether the project counts as ingested depends only on whether the database file exists: an
  // empty file is enough, and removing it, even when it is already missing, makes the project
  // count as not ingested.
  std::unique_ptr<Model> Fresh(bool ingested) {
    if (ingested) {
      testkit::WriteFile(proj_.Path + "/metadata/artifacts/story-storage.db", "");
    } else {
      std::filesystem::remove(proj_.Path + "/metadata/artifacts/story-storage.db");
    }
    std::unique_ptr<Model> m = New(app_, proj_);
    // Every model shares idleClock(); the "fails twice" case moves it forward and then compares
    // the last error time against its Now().
    m->clock = &idleClock();
    return m;
  }

  // noSocket_ is declared first, so it is constructed before the directory and the fake
  // application and destroyed after them.
  ScopedEnv noSocket_;
  testkit::TempDir dir_;
  FakeApp app_;
  domain::Project proj_;
};

// Init returns one batch command and at once raises bootLoading and five loading flags, issues the
// first index scan (sequence 1) and starts a watcher, so polling stays off.
TEST_F(UpdateTest, StartWithoutDaemon) {
  std::unique_ptr<Model> m = Fresh(true);
  tui::Cmd start = m->Init();
  ASSERT_TRUE(start);
  EXPECT_TRUE(m->bootLoading);
  EXPECT_TRUE(m->summaryLoading && m->scenesLoading && m->charactersLoading &&
              m->locationsLoading && m->graphSummaryLoading);
  EXPECT_FALSE(m->analysisIndexReady);
  EXPECT_EQ(m->analysisIndexSeq, 1);
  ASSERT_NE(m->watcher, nullptr);  // the watcher runs, so no polling
  EXPECT_FALSE(m->pollingActive);
  EXPECT_EQ(m->veskEvents, nullptr);

  // The batch's results: six loads without a tool, and a spinner tick; the
  // watch poll waits.
  CmdQueue q;
  // The batch's commands run concurrently, so their seven results may come back in any order;
  // kinds are collected and sorted before they are compared.
  q.Run(start);
  std::vector<std::string> kinds;
  // Exactly seven results are read: the six loads and the spinner tick. Each one is fed to Update
  // so that the boot rule sees every load answer.
  for (int i = 0; i < 7; ++i) {
    std::optional<tui::Msg> r = q.Next();
    ASSERT_TRUE(r.has_value());
    if (r->As<tui::SpinnerTickMsg>()) kinds.push_back("tick");
    if (r->As<summaryLoadedMsg>()) kinds.push_back("summary");
    if (r->As<graphSummaryLoadedMsg>()) kinds.push_back("graph");
    if (r->As<scenesLoadedMsg>()) kinds.push_back("scenes");
    if (r->As<charactersLoadedMsg>()) kinds.push_back("characters");
    if (r->As<locationsLoadedMsg>()) kinds.push_back("locations");
    if (r->As<analysisIndexLoadedMsg>()) kinds.push_back("index");
    (void)m->Update(*r);
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"characters", "graph", "index", "locations",
                                             "scenes", "summary", "tick"}));
  // Once the last awaited load has answered, the boot ends, whatever order the answers came in.
  EXPECT_FALSE(m->bootLoading);
  EXPECT_FALSE(q.Next(milliseconds(100)).has_value());  // the watch poll is still waiting
}

// A path of two spaces gives New no watcher, so Init falls back to polling and starts the first
// poll generation.
TEST_F(UpdateTest, StartWithAWatcherThatCannotRunPolls) {
  proj_.Path = "  ";  // nothing to watch
  std::unique_ptr<Model> m = New(app_, proj_);
  m->clock = &idleClock();
  (void)m->Init();
  EXPECT_EQ(m->watcher, nullptr);
  EXPECT_TRUE(m->pollingActive);
  EXPECT_EQ(m->pollGeneration, 1);
}

// Table-driven: each case starts from a fresh model, runs its setup, feeds its messages in order,
// optionally checks bootLoading after each one, then passes the model and the last Update's
// command result to check.
TEST_F(UpdateTest, EdgeCases) {
  struct Case {
    const char* name;
    bool ingested;
    std::function<void(Model&)> setup;
    std::vector<MsgFn> msgs;
    // bootLoading after each message; empty: not looked at.
    std::vector<bool> bootAfter;
    // The model, and whether the last message answered with a command.
    std::function<void(Model&, bool)> check;
  };
  // Does part of Init by hand: it raises the character and location flags and issues one scan,
  // moving analysisIndexSeq from 0 to 1 so that Index results match it.
  auto started = [](Model& m) {
    m.charactersLoading = m.locationsLoading = true;
    (void)m.loadAnalysisIndexCmd();
  };
  const std::vector<Case> cases = {
      {"no tool and no index: boot ends with the sixth result, no graph awaited",
       false,
       started,
       {Fixed(summaryLoadedMsg{std::nullopt, kNoTool}), Fixed(scenesLoadedMsg{{}, kNoTool}),
        Fixed(charactersLoadedMsg{{}, kNoTool}), Fixed(locationsLoadedMsg{{}, kNoTool}),
        Index({}, base::Error("open metadata/analysis: no such file or directory"))},
       {true, true, true, true, false},
       [](Model& m, bool) {
         // With no tool, each load's error is stored as given, so its text equals kNoAdapter.
         EXPECT_EQ(text(m.scenesErr), kNoAdapter);
         EXPECT_EQ(text(m.summaryErr), kNoAdapter);
       }},
      {"ingested: boot waits for the graph summary too, in any order",
       true,
       [&](Model& m) {
         // On an ingested project the boot also waits for the graph summary: bootLoading stays
         // true through the other five answers and drops only at the graph answer, even though
         // that answer carries an error.
         started(m);
         m.graphSummaryLoading = true;
       },
       {Index({}), Fixed(scenesLoadedMsg{}), Fixed(summaryLoadedMsg{}),
        Fixed(locationsLoadedMsg{}), Fixed(charactersLoadedMsg{}),
        Fixed(graphSummaryLoadedMsg{std::nullopt, base::Error("graph down")})},
       {true, true, true, true, true, false},
       [](Model& m, bool) { EXPECT_EQ(text(m.graphSummaryErr), "graph down"); }},
      {"an index error keeps the flags and still counts as ready",
       true,
       [](Model& m) {
         (void)m.loadAnalysisIndexCmd();
         // The index mark set beforehand must survive an index result that carries an error and
         // names s2; the result still marks the index as ready.
         m.sceneIndexedByID = {{"s1", true}};
       },
       {Index({{"s2", true}}, base::Error("permission denied"))},
       {},
       [](Model& m, bool) {
         EXPECT_TRUE(m.analysisIndexReady);
         EXPECT_EQ(m.sceneIndexedByID, (idSet{{"s1", true}}));
       }},
      {"a stale index result changes nothing",
       true,
       [](Model& m) {
         (void)m.loadAnalysisIndexCmd();
         (void)m.loadAnalysisIndexCmd();
       },
       {Index({{"new", true}}),
        Fixed(analysisIndexLoadedMsg{{{"old", true}}, {}, {}, std::nullopt, 1})},
       {},
       [](Model& m, bool cmd) {
         // The second scan raised the sequence to 2: the Index result built with 2 is applied, the
         // fixed one with 1 is dropped and gives no command.
         EXPECT_EQ(m.sceneIndexedByID, (idSet{{"new", true}}));
         EXPECT_FALSE(cmd);
       }},
      {"a scene list resets the rotation and drops cached analyses of unlisted scenes",
       true,
       [](Model& m) {
         // The rotation cursor of 5 goes back to 0; "s1" is listed, so its cached analysis stays,
         // while "gone" is not, so its analysis is dropped.
         m.sceneRefreshCursor = 5;
         m.sceneAnalysisByID = {{"s1", SceneText("x")}, {"gone", SceneText("y")}};
       },
       {Fixed(scenesLoadedMsg{{Scene("s1", 1), Scene("s2", 2)}, std::nullopt})},
       {},
       [](Model& m, bool) {
         EXPECT_EQ(m.sceneRefreshCursor, 0);
         EXPECT_TRUE(m.sceneAnalysisByID.contains("s1"));
         EXPECT_FALSE(m.sceneAnalysisByID.contains("gone"));
       }},
      {"before ingest a scene list drops every cached scene analysis",
       false,
       [](Model& m) { m.sceneAnalysisByID = {{"s1", SceneText("x")}}; },
       {Fixed(scenesLoadedMsg{{Scene("s1", 1)}, std::nullopt})},
       {},
       [](Model& m, bool cmd) {
         // Before ingest even a listed scene loses its cached analysis, and the scene list starts
         // nothing.
         EXPECT_TRUE(m.sceneAnalysisByID.empty());
         EXPECT_FALSE(cmd) << "no scheduler before ingest";
       }},
      {"a submission that fails twice",
       true,
       [](Model& m) { m.scenes = {Scene("s1")}; },
       {Fixed(analyzeSceneCompletedMsg{"s1", base::Error("daemon busy")}),
        [](Model&) {
          // The second failure arrives 30 seconds after the first on the shared clock, so the
          // stored last-error time must equal the advanced Now() and the retry count reaches 2.
          idleClock().Advance(base::Duration::Seconds(30));
          return tui::Msg(analyzeSceneCompletedMsg{"s1", base::Error("daemon gone")});
        }},
       {},
       [](Model& m, bool cmd) {
         EXPECT_EQ(m.sceneStateByID["s1"], kStateFailed);
         EXPECT_EQ(m.sceneRetryCountByID["s1"], 2);
         EXPECT_EQ(m.sceneLastErrorByID["s1"], idleClock().Now());
         // Both the scene's own error and the view-wide analyze error hold the latest text, not
         // the first.
         EXPECT_EQ(m.sceneErrByID["s1"], "daemon gone");
         EXPECT_EQ(text(m.analyzeErr), "daemon gone");
         EXPECT_FALSE(cmd);
       }},
      {"a submission that succeeds loads the result",
       true,
       [](Model& m) {
         // A success clears analyzingScene and the scene's old error, moves the scene to querying
         // and starts one load, counted in sceneLoadsInFlight.
         m.scenes = {Scene("s1")};
         m.analyzingScene = true;
         m.sceneErrByID["s1"] = "old";
       },
       {Fixed(analyzeSceneCompletedMsg{"s1", std::nullopt})},
       {},
       [](Model& m, bool cmd) {
         EXPECT_FALSE(m.analyzingScene);
         EXPECT_EQ(m.sceneStateByID["s1"], kStateQuerying);
         EXPECT_FALSE(m.sceneErrByID.contains("s1"));
         EXPECT_TRUE(cmd);
         EXPECT_EQ(m.sceneLoadsInFlight["s1"], 1);
       }},
      {"submitted, then not found on a package not ingested: blocked",
       false,
       [](Model& m) { m.scenes = {Scene("s1")}; },
       {Fixed(analyzeSceneCompletedMsg{"s1", std::nullopt}),
        Fixed(sceneAnalysisLoadedMsg{"s1", std::nullopt, true, std::nullopt})},
       {},
       [](Model& m, bool) {
         // The second message has its third field true, which the case name reads as not found; on
         // a package that is not ingested this blocks the scene, and the one load in flight drops
         // to none, removing the key.
         EXPECT_EQ(m.sceneStateByID["s1"], kStateBlocked);
         EXPECT_FALSE(m.sceneLoadsInFlight.contains("s1")) << "the result lowers the count";
       }},
      {"a cached character reloaded as not found stays analyzed",
       true,
       [](Model& m) {
         m.characters = {Character("c1")};
         m.characterAnalysisByID["c1"] = CharacterText("brave");
         m.characterErrByID["c1"] = "old";
       },
       {Fixed(characterAnalysisLoadedMsg{"c1", std::nullopt, true, std::nullopt})},
       {},
       [](Model& m, bool) {
         // The cached analysis outlives a not-found reload: the state stays analyzed, the summary
         // is kept and the old error is cleared.
         EXPECT_EQ(m.characterStateByID["c1"], kStateAnalyzed);
         EXPECT_EQ(m.characterAnalysisByID["c1"].Summary, "brave");
         EXPECT_FALSE(m.characterErrByID.contains("c1"));
       }},
      {"an uncached character not found: blocked by its closed gate",
       true,
       [](Model& m) {
         m.characters = {Character("c1")};
         m.characterIndexedByID["c1"] = true;
       },
       {Fixed(characterAnalysisLoadedMsg{"c1", std::nullopt, true, std::nullopt})},
       {},
       [](Model& m, bool) {
         // Without a cached analysis, not found means blocked, and the character's index mark is
         // removed.
         EXPECT_EQ(m.characterStateByID["c1"], kStateBlocked);
         EXPECT_FALSE(m.characterIndexedByID.contains("c1"));
       }},
      {"a character analysis with content is cached and indexed",
       true,
       [](Model& m) { m.characterLoadsInFlight["c1"] = 2; },
       {Fixed(characterAnalysisLoadedMsg{"c1", CharacterText("x"), false, std::nullopt})},
       {},
       [](Model& m, bool) {
         // Content is cached and marks the character indexed; one result lowers the in-flight
         // count from 2 to 1, not to zero.
         EXPECT_EQ(m.characterStateByID["c1"], kStateAnalyzed);
         EXPECT_TRUE(m.characterIndexedByID["c1"]);
         EXPECT_EQ(m.characterLoadsInFlight["c1"], 1);
       }},
      {"a scene analysis without content while the pane shows it",
       true,
       [](Model& m) {
         m.scenes = {Scene("s1")};
         m.sceneAnalysisByID["s1"] = SceneText("old");
         m.sceneIndexedByID["s1"] = true;
         m.detailOpen = true;
         m.detailType = std::string(kSectionScenes);
         m.detailID = "s1";
         m.detailLoadPending = 1;
       },
       {Fixed(sceneAnalysisLoadedMsg{"s1", SceneText(""), false, std::nullopt})},
       {},
       [](Model& m, bool) {
         // An analysis with empty content counts as none: the scene goes back to pending, loses
         // its cache and index mark, and the open pane's pending count drops from 1 to 0.
         EXPECT_EQ(m.sceneStateByID["s1"], kStatePending);
         EXPECT_FALSE(m.sceneAnalysisByID.contains("s1"));
         EXPECT_FALSE(m.sceneIndexedByID.contains("s1"));
         EXPECT_EQ(m.detailLoadPending, 0);  // pane step 1
       }},
      {"a failed load",
       true,
       {},
       {Fixed(sceneAnalysisLoadedMsg{"s1", std::nullopt, false, base::Error("tool crashed")})},
       {},
       [](Model& m, bool) {
         // With no setup, a failed load alone sets the failed state, the error text and a first
         // retry.
         EXPECT_EQ(m.sceneStateByID["s1"], kStateFailed);
         EXPECT_EQ(m.sceneErrByID["s1"], "tool crashed");
         EXPECT_EQ(m.sceneRetryCountByID["s1"], 1);
       }},
      {"an analyze-all-characters answer with an error",
       true,
       [](Model& m) { m.analyzingAllCharacters = true; },
       {Fixed(analyzeAllCharactersCompletedMsg{base::Error("queue full")})},
       {},
       [](Model& m, bool cmd) {
         EXPECT_FALSE(m.analyzingAllCharacters);
         EXPECT_EQ(text(m.analyzeAllCharactersErr), "queue full");
         // The error answer leaves the sequence at 0, so no scan was issued.
         EXPECT_EQ(m.analysisIndexSeq, 0) << "no index reload";
         EXPECT_FALSE(cmd);
       }},
      {"an analyze-all-scenes answer reloads the index",
       true,
       [](Model& m) { m.analyzingAll = true; },
       {Fixed(analyzeAllScenesCompletedMsg{})},
       {},
       [](Model& m, bool cmd) {
         EXPECT_FALSE(m.analyzingAll);
         // The answer issues one scan, moving the sequence from 0 to 1, and returns its command.
         EXPECT_EQ(m.analysisIndexSeq, 1);
         EXPECT_TRUE(cmd);
       }},
      {"an ingestion answer while the database is still missing",
       false,
       [](Model& m) {
         m.ingesting = true;
         m.graphSummary = domain::GraphSummary{};
         m.graphSummaryLoading = true;
       },
       {Fixed(ingestCompletedMsg{})},
       {},
       [](Model& m, bool cmd) {
         // With the database still missing, the graph summary is cleared and not reloaded, only
         // the summary reloads, and no scan starts.
         EXPECT_FALSE(m.ingesting);
         EXPECT_FALSE(m.graphSummary.has_value());
         EXPECT_FALSE(m.graphSummaryLoading);
         EXPECT_TRUE(m.summaryLoading);  // only the summary reloads
         EXPECT_EQ(m.analysisIndexSeq, 0);
         EXPECT_TRUE(cmd);
       }},
      {"an ingestion answer with the database in place",
       true,
       [](Model& m) { m.ingestedComplete = false; },
       {Fixed(ingestCompletedMsg{base::Error("exit status 1")})},
       {},
       [](Model& m, bool cmd) {
         // ingestedComplete follows the file on disk, whatever the answer says: the error is still
         // stored, yet the graph reloads and a scan starts.
         EXPECT_TRUE(m.ingestedComplete) << "the disk decides";
         EXPECT_TRUE(m.graphSummaryLoading);
         EXPECT_EQ(m.analysisIndexSeq, 1);
         EXPECT_EQ(text(m.ingestErr), "exit status 1");
         EXPECT_TRUE(cmd);
       }},
      {"a spinner tick while neither booting nor loading the pane",
       true,
       [](Model& m) { m.bootLoading = false; },
       {[](Model& m) { return tui::Msg(tui::SpinnerTickMsg{{}, m.bootSpinner.ID(), 0}); }},
       {},
       [](Model&, bool cmd) { EXPECT_FALSE(cmd); }},
      {"the boot spinner's tick while booting",
       true,
       {},
       {[](Model& m) { return tui::Msg(tui::SpinnerTickMsg{{}, m.bootSpinner.ID(), 0}); }},
       {},
       [](Model& m, bool cmd) {
         // The boot spinner's tick moves it from frame 0 to 1 and asks for the next tick.
         EXPECT_TRUE(cmd);
         EXPECT_EQ(m.bootSpinner.Frame(), 1);
       }},
      {"a message of another view",
       true,
       {},
       {Fixed(std::string("not for us"))},
       {},
       [](Model& m, bool cmd) {
         // A message of a type this view does not handle is ignored: no command, and the boot goes
         // on.
         EXPECT_FALSE(cmd);
         EXPECT_TRUE(m.bootLoading);
       }},
      {"a window size",
       true,
       {},
       {Fixed(tui::WindowSizeMsg{120, 40})},
       {},
       [](Model& m, bool cmd) {
         EXPECT_EQ(m.width, 120);
         EXPECT_EQ(m.height, 40);
         EXPECT_FALSE(cmd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Model> m = Fresh(c.ingested);
    if (c.setup) c.setup(*m);
    bool cmd = false;
    for (size_t i = 0; i < c.msgs.size(); ++i) {
      // Each message is built just before it is fed, so Index sees the sequence as earlier
      // messages left it; cmd keeps only the last message's answer.
      cmd = static_cast<bool>(m->Update(c.msgs[i](*m)));
      // bootAfter may be shorter than msgs; only the positions it covers are checked.
      if (i < c.bootAfter.size()) {
        EXPECT_EQ(m->bootLoading, c.bootAfter[i]) << "after message " << i;
      }
    }
    c.check(*m, cmd);
  }
}

// The gates follow the loaded states after every message. Every scene is
// analysed and one location of three: however the start loads answer, no
// location reads or stays stored "blocked", and neither after "r" answers
// with the index before the scenes. While a scene is pending the gate holds,
// the rows say "blocked" and the list says why; the scene's analysis opens it.
TEST_F(UpdateTest, GatesFollowTheLoadedStates) {
  // Every scene is indexed but only location l1; seq is read when the message is fed.
  auto indexMsg = [](Model& m) {
    analysisIndexLoadedMsg msg;
    msg.sceneIDs = {{"s1", true}, {"s2", true}};
    msg.locationIDs = {{"l1", true}};
    msg.seq = m.analysisIndexSeq;
    return tui::Msg(msg);
  };
  // The three start answers, fed below in each of their six orders.
  const std::vector<MsgFn> start = {
      Fixed(scenesLoadedMsg{{Scene("s1", 0), Scene("s2", 1)}, std::nullopt}),
      Fixed(locationsLoadedMsg{{Location("l1"), Location("l2"), Location("l3")}, std::nullopt}),
      indexMsg};
  // The expected state whatever the order: l1 complete, l2 and l3 pending, none blocked in either
  // the summary or the stored states.
  auto noneBlocked = [](Model& m, const std::string& when) {
    EXPECT_EQ(m.sectionStateSummary(kSectionLocations), "complete 1  pending 2") << when;
    EXPECT_EQ(m.locationStateByID,
              (byID<std::string>{{"l1", "analyzed"}, {"l2", "pending"}, {"l3", "pending"}}))
        << when;
  };
  // Starting sorted lets std::next_permutation walk all six orders before it returns false.
  std::vector<size_t> order = {0, 1, 2};
  do {
    std::unique_ptr<Model> m = Fresh(true);
    // Init is not run: the scene and location flags are raised and one scan issued by hand, so
    // indexMsg carries the matching sequence.
    m->scenesLoading = m->locationsLoading = true;
    (void)m->loadAnalysisIndexCmd();
    // Names the order under test, so a failure says which order broke.
    std::string when = "start order";
    for (size_t i : order) {
      when += " " + std::to_string(i);
      (void)m->Update(start[i](*m));
    }
    noneBlocked(*m, when);

    // "r" on the scene list: the index answers while the scenes reload.
    (void)m->Update(tui::KeyMsg{"r", "r"});
    // "r" on the scene list reloads the scenes; while they load, the index answer leaves l2
    // reading blocked until the scene list arrives again.
    ASSERT_TRUE(m->scenesLoading);
    (void)m->Update(indexMsg(*m));
    EXPECT_EQ(m->locationProcessState("l2"), kStateBlocked) << "the scenes are loading";
    (void)m->Update(start[0](*m));
    noneBlocked(*m, when + ", then r");
  } while (std::next_permutation(order.begin(), order.end()));

  // The final part: both lists are already loaded and the flags are down, and the index names only
  // s1 of the two scenes.
  std::unique_ptr<Model> m = Fresh(true);
  m->scenesLoading = m->locationsLoading = false;
  (void)m->Update(start[0](*m));
  (void)m->Update(start[1](*m));
  analysisIndexLoadedMsg partial;
  partial.sceneIDs = {{"s1", true}};
  (void)m->loadAnalysisIndexCmd();
  partial.seq = m->analysisIndexSeq;
  (void)m->Update(partial);
  // With one scene still unanalysed the gate holds every location, l1 included, so nothing counts
  // as complete.
  EXPECT_EQ(m->sectionStateSummary(kSectionLocations), "complete 0  pending 0  blocked 3");
  // viewLocations is checked with the location list as the current section.
  m->currentSection = std::string(kSectionLocations);
  // The reason wraps at the list's width.
  EXPECT_NE(m->viewLocations().find("Location analysis gate: Analyze all scenes before running\n"
                                    "location analysis."),
            std::string::npos);
  (void)m->Update(sceneAnalysisLoadedMsg{"s2", SceneText("x"), false, std::nullopt});
  // The analysis of s2 opens the gate; l1 reads pending rather than analyzed, as the partial index
  // did not list it.
  EXPECT_EQ(m->locationStateByID,
            (byID<std::string>{{"l1", "pending"}, {"l2", "pending"}, {"l3", "pending"}}));
  EXPECT_EQ(m->viewLocations().find("analysis gate"), std::string::npos);
}

// Esc answers with a change to the "welcome" view carrying no data, and the watcher is dropped at
// once.
TEST_F(UpdateTest, AViewThatHasBeenLeftTakesNothingMore) {
  std::unique_ptr<Model> m = Fresh(true);
  (void)m->Init();
  CmdQueue q;
  // A watch poll is started before leaving, so it is still waiting when the view is left.
  q.Run(m->pollProjectWatchCmd());
  tui::Cmd away = m->Update(tui::KeyMsg{"esc", ""});
  ASSERT_TRUE(away);
  const tui::Msg leaving = away();
  const auto* change = leaving.As<messages::ViewChangeMsg>();
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->ViewName, "welcome");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(change->Data));
  EXPECT_EQ(m->watcher, nullptr);

  // The waiting poll answers "project watcher stopped" now: without the rule
  // it would start polling for ever.
  std::optional<projectWatchEventMsg> stopped = q.NextOf<projectWatchEventMsg>();
  ASSERT_TRUE(stopped.has_value());
  // The stopped watcher's answer gives no command, starts no polling and stores no error.
  EXPECT_FALSE(m->Update(*stopped));
  EXPECT_FALSE(m->pollingActive);
  EXPECT_FALSE(m->watchLastErr.has_value());
  // The end of the event stream likewise leaves no error once the view has been left.
  veskEventMsg ended;
  ended.err = base::Error("vesk event stream stopped");
  EXPECT_FALSE(m->Update(ended));
  EXPECT_FALSE(m->watchLastErr.has_value());
  // A load result that arrives late is dropped rather than stored.
  EXPECT_FALSE(m->Update(summaryLoadedMsg{std::nullopt, base::Error("late")}));
  EXPECT_FALSE(m->summaryErr.has_value());
  // Neither a reload key nor a poll tick of the current generation starts anything in a view that
  // has been left.
  EXPECT_FALSE(m->Update(tui::KeyMsg{"r", "r"}));
  EXPECT_FALSE(m->Update(sceneStatePollTickMsg{m->pollGeneration}));
}

}  // namespace
}  // namespace workbench::views::project
