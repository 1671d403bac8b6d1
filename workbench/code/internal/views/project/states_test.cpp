/*
 * Tests for the project view Model's per-entity process states: how the scene, character and
 * location state maps are synced from the listed entities, the index flags and the cached
 * analyses, plus the gate reasons, aggregate checks and analyze-all permissions built on them. The
 * fixture builds a Model over a FakeApp with ingest complete, scenes loaded and three scenes
 * s1–s3, and its helpers replace whole entity lists. Tests write the model's public fields
 * directly and then call a sync, a lookup or an aggregate, so the stored maps reflect a change
 * only after the matching sync runs. Lookups such as sceneProcessState read the flags and caches
 * live.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/views/project/model.h"
#include "internal/views/project/testing/fake_app.h"

namespace workbench::views::project {
namespace {

// A model with listed entities, all lists loaded, ingested.
class StatesTest : public ::testing::Test {
 public:
  // app is declared before m, so it is constructed first and m can take it; reordering the two
  // fields would hand m an unconstructed FakeApp.
  StatesTest() : m(app, domain::Project{}) {
    // Ingest done and scenes loaded, so in most tests the only thing closing the character and
    // location gate is scenes not yet being indexed.
    m.ingestedComplete = true;
    m.scenesLoading = false;
    SetScenes({"s1", "s2", "s3"});
  }

  // Replaces the list rather than appending, so a test can shrink it, as AllScenesAnalyzed does,
  // or empty it, as the "no scenes" gate case does.
  void SetScenes(const std::vector<std::string>& ids) {
    m.scenes.clear();
    for (const std::string& id : ids) m.scenes.push_back(Scene(id));
  }
  void SetCharacters(const std::vector<std::string>& ids) {
    m.characters.clear();
    for (const std::string& id : ids) m.characters.push_back(Character(id));
  }
  void SetLocations(const std::vector<std::string>& ids) {
    m.locations.clear();
    for (const std::string& id : ids) m.locations.push_back(Location(id));
  }
  // Every listed scene analyzed by the index: opens both gates.
  void IndexAllScenes() {
    // Flags only the scenes listed now; the sync then stores analyzed for each one, which keeps
    // the stored states in step with the flags.
    for (const domain::SceneSummary& s : m.scenes) m.sceneIndexedByID[s.ID] = true;
    m.syncSceneProcessStates();
  }

  FakeApp app;
  Model m;
};

TEST_F(StatesTest, SceneSyncBeforeIngestBlocksAndKeepsBookkeeping) {
  // "gone" is not in the list, so this checks what the sync does with keys left over from scenes
  // that vanished.
  m.sceneStateByID = {{"s1", "failed"}, {"s2", "analyzing"}, {"gone", "pending"}};
  m.sceneErrByID = {{"s1", "boom"}, {"gone", "old"}};
  m.sceneRetryCountByID = {{"s1", 2}, {"gone", 1}};
  // Closing ingest forces every listed scene to blocked, whatever state it held before.
  m.ingestedComplete = false;
  m.syncSceneProcessStates();
  EXPECT_EQ(m.sceneStateByID,
            (byID<std::string>{
                {"s1", "blocked"}, {"s2", "blocked"}, {"s3", "blocked"}, {"gone", "pending"}}));
  // Errors of listed scenes are cleared when they are blocked; only the unlisted scene's error
  // survives while ingest is incomplete.
  EXPECT_EQ(m.sceneErrByID, (byID<std::string>{{"gone", "old"}}));
  // Retry counts are kept through blocking, for listed and unlisted scenes alike.
  EXPECT_EQ(m.sceneRetryCountByID, (byID<int64_t>{{"s1", 2}, {"gone", 1}}));
  EXPECT_EQ(m.sceneProcessState("s1"), "blocked");
  // Before ingest even an ID that appears nowhere looks up as blocked.
  EXPECT_EQ(m.sceneProcessState("unknown"), "blocked");

  // After ingest the vanished scene loses everything.
  m.ingestedComplete = true;
  // s1 was overwritten with blocked by the first sync, so it returns as pending here rather than
  // failed: blocked is always recomputed.
  m.syncSceneProcessStates();
  EXPECT_EQ(m.sceneStateByID,
            (byID<std::string>{{"s1", "pending"}, {"s2", "pending"}, {"s3", "pending"}}));
  EXPECT_TRUE(m.sceneErrByID.empty());
  EXPECT_EQ(m.sceneRetryCountByID, (byID<int64_t>{{"s1", 2}}));
}

TEST_F(StatesTest, SceneSyncKeepsFailedAndAnalyzingRecomputesTheRest) {
  m.sceneStateByID = {{"s1", "failed"}, {"s2", "querying"}, {"s3", "analyzing"}};
  m.sceneIndexedByID = {{"s1", true}};
  m.sceneAnalysisByID = {{"s2", SceneText("x")}};
  // Three syncs give the same result as one. The failed s1 stays failed even though it is indexed,
  // the analyzing s3 stays, and querying s2 is recomputed to analyzed from its cached analysis.
  for (int i = 0; i < 3; ++i) m.syncSceneProcessStates();
  EXPECT_EQ(m.sceneStateByID,
            (byID<std::string>{{"s1", "failed"}, {"s2", "analyzed"}, {"s3", "analyzing"}}));

  m.sceneStateByID["s2"] = "querying";
  m.sceneAnalysisByID.clear();
  m.syncSceneProcessStates();
  // With no flag and no cache, a recomputed querying state falls back to pending.
  EXPECT_EQ(m.sceneStateByID["s2"], "pending");
  m.sceneStateByID["s2"] = "blocked";
  m.sceneIndexedByID["s2"] = true;
  // A stored blocked is recomputed too, here to analyzed from the index flag.
  m.syncSceneProcessStates();
  EXPECT_EQ(m.sceneStateByID["s2"], "analyzed");
  m.sceneIndexedByID["s2"] = false;  // a false flag is no flag
  m.syncSceneProcessStates();
  EXPECT_EQ(m.sceneStateByID["s2"], "pending");
}

TEST_F(StatesTest, SceneLookup) {
  m.sceneStateByID = {{"s1", "failed"}};
  m.sceneIndexedByID = {{"s2", true}};
  m.sceneAnalysisByID = {{"s3", SceneText("x")}};
  // No sync runs here: a stored state wins, an index flag or a cached analysis gives analyzed, and
  // anything else is pending.
  EXPECT_EQ(m.sceneProcessState("s1"), "failed");
  EXPECT_EQ(m.sceneProcessState("s2"), "analyzed");
  EXPECT_EQ(m.sceneProcessState("s3"), "analyzed");
  EXPECT_EQ(m.sceneProcessState("s4"), "pending");
}

TEST_F(StatesTest, RebuildSceneAnalysisIndex) {
  m.sceneAnalysisByID = {{"s1", SceneText("a")}, {"gone", SceneText("b")}};
  m.sceneIndexedByID = {{"gone", true}};
  // Cached analyses for scenes no longer listed are dropped; index flags are left untouched.
  m.rebuildSceneAnalysisIndex();
  EXPECT_EQ(m.sceneAnalysisByID.size(), 1u);
  EXPECT_TRUE(m.sceneAnalysisByID.contains("s1"));
  EXPECT_TRUE(m.sceneIndexedByID.contains("gone")) << "flags are the sync's business";
  m.ingestedComplete = false;
  // Before ingest the rebuild drops the whole cache, even for listed scenes.
  m.rebuildSceneAnalysisIndex();
  EXPECT_TRUE(m.sceneAnalysisByID.empty());
}

TEST_F(StatesTest, ClosedGateBlocksOnlyWhatHasNoStoredAnalysis) {
  // The gate is closed: no scene is analyzed yet. Characters and locations
  // follow one rule: a stored analysis, loaded or only indexed, shows.
  SetCharacters({"cached", "indexed", "plain"});
  // A cached analysis alone, with no index flag, is enough to count as analyzed.
  m.characterAnalysisByID = {{"cached", CharacterText("x")}};
  m.characterIndexedByID = {{"indexed", true}};
  SetLocations({"cached", "indexed", "plain"});
  m.locationAnalysisByID = {{"cached", LocationText("x")}};
  m.locationIndexedByID = {{"indexed", true}};
  const byID<std::string> want{
      {"cached", "analyzed"}, {"indexed", "analyzed"}, {"plain", "blocked"}};
  // The scene gate is closed here, so only "plain", which has neither a cache nor a flag, is
  // blocked.
  m.syncCharacterProcessStates();
  m.syncLocationProcessStates();
  EXPECT_EQ(m.characterStateByID, want);
  EXPECT_EQ(m.locationStateByID, want);
  for (const auto& [id, state] : want) {
    SCOPED_TRACE(id);
    EXPECT_EQ(m.characterProcessState(id), state);
    EXPECT_EQ(m.locationProcessState(id), state);
  }
  // A "blocked" set while the gate was read earlier does not hide it.
  m.locationStateByID["indexed"] = "blocked";
  // The lookup lets a stored analysis win over a stored blocked, while the gate reason still
  // refuses a new run.
  EXPECT_EQ(m.locationProcessState("indexed"), "analyzed");
  EXPECT_NE(m.locationAnalysisGateReason(), "") << "the gate still refuses a new run";

  IndexAllScenes();  // the gate opens
  m.syncCharacterProcessStates();
  EXPECT_EQ(m.characterProcessState("indexed"), "analyzed");
  // Once the gate opens, an entity with nothing stored is pending instead of blocked, and so is an
  // unlisted ID.
  EXPECT_EQ(m.characterProcessState("plain"), "pending");
  EXPECT_EQ(m.characterProcessState("unlisted"), "pending");
}

TEST_F(StatesTest, GatedSyncKeepsFailedAndPrunesTheCacheToo) {
  IndexAllScenes();
  SetLocations({"l1", "l2"});
  // "gone" is unlisted; the sync must remove it from every per-location map checked below, the
  // analysis cache included.
  m.locationStateByID = {{"l1", "failed"}, {"l2", "querying"}, {"gone", "analyzed"}};
  m.locationIndexedByID = {{"l1", true}};
  m.locationAnalysisByID = {{"gone", {}}};
  m.locationErrByID = {{"l1", "boom"}, {"gone", "x"}};
  m.locationRetryCountByID = {{"gone", 3}};
  m.locationProgressByID = {{"gone", 50}};
  m.locationLastErrorByID = {{"gone", base::Time::NowUTC()}};
  m.syncLocationProcessStates();
  // The failed l1 keeps its state and its error despite its index flag, while querying l2 has
  // neither flag nor cache and drops to pending.
  EXPECT_EQ(m.locationStateByID, (byID<std::string>{{"l1", "failed"}, {"l2", "pending"}}));
  EXPECT_EQ(m.locationErrByID, (byID<std::string>{{"l1", "boom"}}));
  EXPECT_TRUE(m.locationAnalysisByID.empty());
  EXPECT_TRUE(m.locationRetryCountByID.empty());
  EXPECT_TRUE(m.locationProgressByID.empty());
  EXPECT_TRUE(m.locationLastErrorByID.empty());
}

// One gate case: a setup run on an open model and the exact character and location reasons
// expected, where an empty string means the gate is open.
struct GateCase {
  const char* name;
  std::function<void(StatesTest&)> setup;
  std::string character;
  std::string location;
};

// testing::Test declares TestBody pure virtual, so StatesTest cannot be built directly; this
// subclass supplies an empty body so the plain TEST below can make fixtures.
class GateTest : public StatesTest {
 public:
  void TestBody() override {}
};

TEST(GatesTest, ReasonsInOrder) {
  // Each setup breaks one condition on an otherwise open model, so each message is checked on its
  // own.
  const std::vector<GateCase> cases = {
      {"not ingested", [](StatesTest& t) { t.m.ingestedComplete = false; },
       "Ingest project before running character analysis.",
       "Ingest project before running location analysis."},
      {"scenes loading", [](StatesTest& t) { t.m.scenesLoading = true; },
       "Loading scenes before character analysis.", "Loading scenes before location analysis."},
      {"scene load failed", [](StatesTest& t) { t.m.scenesErr = base::Error("boom"); },
       "Resolve scene loading errors before character analysis.",
       "Resolve scene loading errors before location analysis."},
      {"no scenes", [](StatesTest& t) { t.SetScenes({}); },
       "No scenes available for character analysis.", "No scenes available for location analysis."},
      {"a scene not analyzed",
       [](StatesTest& t) {
         // s2 loses its flag and the sync moves its stored state off analyzed, so one unanalyzed
         // scene closes the gate.
         t.m.sceneIndexedByID.erase("s2");
         t.m.syncSceneProcessStates();
       },
       "Analyze all scenes before running character analysis.",
       "Analyze all scenes before running location analysis."},
      {"a scene of blanks",
       [](StatesTest& t) {
         // A scene whose ID is only blanks closes the gate even though it carries an index flag.
         t.SetScenes({"s1", "  "});
         t.m.sceneIndexedByID["  "] = true;
       },
       "Analyze all scenes before running character analysis.",
       "Analyze all scenes before running location analysis."},
      {"open", [](StatesTest&) {}, "", ""},
  };
  for (const GateCase& c : cases) {
    // A fresh fixture per case, so no setup leaks into the next one.
    GateTest t;
    // The gate is opened first, so the case's setup is the only thing that can close it; the
    // "open" case checks that this leaves both reasons empty.
    t.IndexAllScenes();
    c.setup(t);
    EXPECT_EQ(t.m.characterAnalysisGateReason(), c.character) << c.name;
    EXPECT_EQ(t.m.locationAnalysisGateReason(), c.location) << c.name;
  }
}

TEST_F(StatesTest, Aggregates) {
  EXPECT_FALSE(m.allScenesAnalyzedFromState());
  EXPECT_FALSE(m.hasAnyAnalysisFromState());
  // Both lists must be loaded before completeness can hold; the checks below turn loading back on
  // to show it blocks.
  m.charactersLoading = m.locationsLoading = false;
  IndexAllScenes();
  EXPECT_TRUE(m.allScenesAnalyzedFromState());
  EXPECT_TRUE(m.hasAnyAnalysisFromState());
  // Empty character and location lists count as fully analyzed once every scene is.
  EXPECT_TRUE(m.allAnalysisCompleteFromState()) << "empty character and location lists";

  SetCharacters({"c1"});
  EXPECT_FALSE(m.allAnalysisCompleteFromState());
  m.characterIndexedByID["c1"] = true;
  EXPECT_TRUE(m.allAnalysisCompleteFromState());
  // A location load error blocks completeness even when every listed entity is analyzed.
  m.locationsErr = base::Error("boom");
  EXPECT_FALSE(m.allAnalysisCompleteFromState());
  m.locationsErr.reset();
  m.charactersLoading = true;
  EXPECT_FALSE(m.allAnalysisCompleteFromState());
  m.charactersLoading = false;
  m.ingestedComplete = false;
  EXPECT_FALSE(m.allAnalysisCompleteFromState());
  EXPECT_FALSE(m.allScenesAnalyzedFromState());

  // Only a character counts, through the index as through its cache, while
  // the gate is closed.
  Model fresh(app, domain::Project{});
  fresh.ingestedComplete = true;
  fresh.scenesLoading = false;
  fresh.scenes = {Scene("s1")};
  fresh.characters = {Character("c1")};
  EXPECT_FALSE(fresh.hasAnyAnalysisFromState());
  fresh.characterIndexedByID["c1"] = true;
  // hasAnyAnalysisFromState counts a character through its index flag or its cached analysis while
  // the gate is closed.
  EXPECT_TRUE(fresh.hasAnyAnalysisFromState());
  fresh.characterIndexedByID.clear();
  fresh.characterAnalysisByID["c1"] = {};
  EXPECT_TRUE(fresh.hasAnyAnalysisFromState());
  fresh.scenes.clear();
  // An empty scene list never counts as complete.
  EXPECT_FALSE(fresh.allAnalysisCompleteFromState()) << "no scenes";
}

// The scene gate gives the same answer whichever scene stopped its last
// look: one left unfinished before that scene, a list shorter than that
// scene's place, a blank ID.
TEST_F(StatesTest, AllScenesAnalyzedWhicheverSceneStoppedTheLastLook) {
  SetScenes({"s1", "s2", "s3", "s4", "s5"});
  IndexAllScenes();
  ASSERT_TRUE(m.allScenesAnalyzedFromState());
  // A stored analyzing state overrides the scene's index flag for this check.
  m.setState(entityKind::scene, "s4", kStateAnalyzing);
  EXPECT_FALSE(m.allScenesAnalyzedFromState());
  m.setState(entityKind::scene, "s4", kStateAnalyzed);
  m.setState(entityKind::scene, "s2", kStateQuerying);
  EXPECT_FALSE(m.allScenesAnalyzedFromState()) << "s2 comes before the scene that stopped it";
  m.setState(entityKind::scene, "s2", kStateAnalyzed);
  EXPECT_TRUE(m.allScenesAnalyzedFromState());
  m.setState(entityKind::scene, "s5", kStateFailed);
  EXPECT_FALSE(m.allScenesAnalyzedFromState());
  // s5 is still listed and failed, so shrinking the list does not reopen the gate.
  SetScenes({"s1", "s5"});
  EXPECT_FALSE(m.allScenesAnalyzedFromState());
  SetScenes({"s1"});
  // With only s1 left, the earlier stop at s5 no longer applies.
  EXPECT_TRUE(m.allScenesAnalyzedFromState()) << "a list shorter than the last stop";
  SetScenes({"s1", " ", "s2"});
  EXPECT_FALSE(m.allScenesAnalyzedFromState()) << "a blank ID";
}

// The aggregates a frame asks for are counted once per gateScope: inside one
// they agree with the entity-by-entity answers outside, whatever the lists
// hold, and a state set inside the scope is counted.
TEST_F(StatesTest, CountsInAScopeAgreeWithTheLists) {
  struct setup {
    const char* name;
    std::function<void(Model&)> apply;
  };
  const std::vector<setup> setups = {
      {"nothing analysed", [](Model&) {}},
      {"every scene indexed, characters gated open",
       [](Model& m) {
         for (const char* id : {"s1", "s2", "s3"}) m.sceneIndexedByID[id] = true;
         m.characters = {Character("c1"), Character("c2")};
         m.characterIndexedByID["c1"] = true;
         m.charactersLoading = m.locationsLoading = false;
       }},
      {"a blank scene ID",
       [](Model& m) {
         m.scenes.push_back(Scene("  "));
         for (const char* id : {"s1", "s2", "s3", "  "}) m.sceneIndexedByID[id] = true;
       }},
      {"a failed scene closes the gate over a cached character",
       [](Model& m) {
         for (const char* id : {"s1", "s2"}) m.sceneIndexedByID[id] = true;
         m.sceneStateByID["s3"] = "failed";
         m.characters = {Character("c1"), Character("c2")};
         m.characterAnalysisByID["c1"] = {};
         m.locations = {Location("l1")};
         m.locationStateByID["l1"] = "analyzing";
       }},
      {"everything analysed",
       [](Model& m) {
         for (const char* id : {"s1", "s2", "s3"}) m.sceneIndexedByID[id] = true;
         m.characters = {Character("c1")};
         m.characterIndexedByID["c1"] = true;
         m.locations = {Location("l1"), Location("l1")};
         m.locationAnalysisByID["l1"] = {};
         m.charactersLoading = m.locationsLoading = false;
       }},
      {"not ingested", [](Model& m) { m.ingestedComplete = false; }},
  };
  for (const setup& c : setups) {
    SCOPED_TRACE(c.name);
    // A new Model per setup sharing the fixture's app, so the fixture's m stays untouched for the
    // checks after the loop.
    Model t(app, domain::Project{});
    t.ingestedComplete = true;
    t.scenesLoading = false;
    t.scenes = {Scene("s1"), Scene("s2"), Scene("s3")};
    c.apply(t);
    const bool scenesDone = t.allScenesAnalyzedFromState();
    const bool complete = t.allAnalysisCompleteFromState();
    const bool any = t.hasAnyAnalysisFromState();
    // Builds the expected summary by hand. analyzed is counted as "complete", complete and pending
    // always appear, and the other states appear only when nonzero, in the fixed order analyzing,
    // querying, blocked, failed. For three pending scenes that gives "complete 0  pending 3".
    auto summary = [&t](const auto& items, auto stateOf) {
      byID<int64_t> n;
      for (const auto& item : items) ++n[stateOf(item.ID)];
      std::string out = "complete " + std::to_string(n["analyzed"]) + "  pending " +
                        std::to_string(n["pending"]);
      for (const char* state : {"analyzing", "querying", "blocked", "failed"}) {
        if (n[state] > 0) out += "  " + std::string(state) + " " + std::to_string(n[state]);
      }
      return out;
    };
    const std::string scenes =
        summary(t.scenes, [&t](const std::string& id) { return t.sceneProcessState(id); });
    const std::string characters = summary(
        t.characters, [&t](const std::string& id) { return t.characterProcessState(id); });
    const std::string locations = summary(
        t.locations, [&t](const std::string& id) { return t.locationProcessState(id); });

    // The scope opens only after the outside answers are taken and lasts until the end of the
    // iteration, so every check below reads the counts made inside it.
    Model::gateScope scope(t);
    EXPECT_EQ(t.allScenesAnalyzedFromState(), scenesDone);
    EXPECT_EQ(t.allAnalysisCompleteFromState(), complete);
    EXPECT_EQ(t.hasAnyAnalysisFromState(), any);
    EXPECT_EQ(t.sectionStateSummary(kSectionScenes), scenes);
    EXPECT_EQ(t.sectionStateSummary(kSectionCharacters), characters);
    EXPECT_EQ(t.sectionStateSummary(kSectionLocations), locations);
  }

  Model::gateScope scope(m);
  EXPECT_EQ(m.sectionStateSummary(kSectionScenes), "complete 0  pending 3");
  // A state set inside an open scope reaches its count: s2 moves from pending to analyzing.
  m.setState(entityKind::scene, "s2", kStateAnalyzing);
  EXPECT_EQ(m.sectionStateSummary(kSectionScenes), "complete 0  pending 2  analyzing 1");
  // Erasing the stored state makes s2 pending again, with no flag or cache behind it.
  m.eraseState(entityKind::scene, "s2");
  EXPECT_EQ(m.sectionStateSummary(kSectionScenes), "complete 0  pending 3");
}

TEST_F(StatesTest, AnalyzeAllPermissions) {
  IndexAllScenes();
  SetCharacters({"c1"});
  SetLocations({"l1"});
  EXPECT_TRUE(m.canAnalyzeAllScenes());
  // Each analyze-all is allowed only while its own section is current.
  m.currentSection = "characters";
  EXPECT_TRUE(m.canAnalyzeAllCharacters());
  EXPECT_FALSE(m.canAnalyzeAllScenes()) << "another section";
  m.currentSection = "locations";
  EXPECT_TRUE(m.canAnalyzeAllLocations());
  EXPECT_FALSE(m.canAnalyzeAllCharacters());

  // An open detail view blocks analyze-all.
  m.detailOpen = true;
  EXPECT_FALSE(m.canAnalyzeAllLocations());
  m.detailOpen = false;

  // Any analyze-all run blocks all three.
  for (bool Model::*flag :
       {&Model::analyzingAll, &Model::analyzingAllCharacters, &Model::analyzingAllLocations}) {
    m.*flag = true;
    m.currentSection = "scenes";
    EXPECT_FALSE(m.canAnalyzeAllScenes());
    m.currentSection = "characters";
    EXPECT_FALSE(m.canAnalyzeAllCharacters());
    m.currentSection = "locations";
    EXPECT_FALSE(m.canAnalyzeAllLocations());
    m.*flag = false;
  }

  m.currentSection = "characters";
  m.charactersLoading = true;
  EXPECT_FALSE(m.canAnalyzeAllCharacters());
  m.charactersLoading = false;
  m.charactersErr = base::Error("boom");
  EXPECT_FALSE(m.canAnalyzeAllCharacters());
  m.charactersErr.reset();
  m.sceneIndexedByID.erase("s1");  // the gate closes
  m.syncSceneProcessStates();
  // Characters also need the scene gate open, so removing one scene's flag and syncing closes it.
  EXPECT_FALSE(m.canAnalyzeAllCharacters());

  m.currentSection = "scenes";
  // Scenes need only ingest and a nonempty list, not the gate.
  EXPECT_TRUE(m.canAnalyzeAllScenes()) << "scenes need no gate";
  m.ingestedComplete = false;
  EXPECT_FALSE(m.canAnalyzeAllScenes());
  m.ingestedComplete = true;
  SetScenes({});
  EXPECT_FALSE(m.canAnalyzeAllScenes());
}

}  // namespace
}  // namespace workbench::views::project
