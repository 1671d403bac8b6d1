// Whole screens of the project view in the plain profile, compared with
// golden files. TAVIK_UPDATE_GOLDEN=1 rewrites them after a deliberate change.
#include "internal/views/project/testing/screens.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "base/testing/process_helpers.h"
#include "internal/views/project/commands.h"
#include "internal/views/project/model.h"
#include "testing/golden.h"
#include "tui/testing/view.h"

namespace workbench::views::project {
namespace {

// Golden paths are built from TAVIK_SOURCE_DIR, so a test reads its golden file from the source
// tree whatever directory it runs in. For example, Expect("scenes_80x24") reads
// testdata/scenes_80x24.golden.
const std::string kDir = std::string(TAVIK_SOURCE_DIR) + "/workbench/code/internal/views/project/testdata/";

// utcZone: the process's local zone is UTC while it lives ("Modified:" is
// local time); the zone before is back, re-read, once it is gone.
class utcZone {
 public:
  // Members are built before the constructor body runs, so env_ already holds TZ=UTC0 when tzset
  // re-reads it.
  utcZone() { tzset(); }
  ~utcZone() {
    // env_ is reset before tzset so tzset sees the restored TZ. Left to member destruction, the
    // restore would come after this body and the UTC zone would stay loaded.
    env_.reset();
    tzset();
  }

 private:
  // The optional builds the ScopedEnv at once but lets the destructor end it early.
  std::optional<base::testing::ScopedEnv> env_{std::in_place, "TZ", "UTC0"};
};

class GoldenScreenTest : public ScreenTest {
 protected:
  void Expect(const std::string& name) {
    // The view's line ends are trimmed before the comparison, so the golden files do not hold the
    // rendered padding.
    testkit::ExpectGolden(kDir + name + ".golden", tui::testing::TrimLineEnds(m_->View()));
  }

  // As a fixture member it spans the whole test body, so every View() call renders "Modified:"
  // times in UTC.
  utcZone utc_;
};

TEST_F(GoldenScreenTest, BootScreenOfAPackageNotIngested) {
  m_->ingestedComplete = false;
  // The sync runs after ingestedComplete is cleared, so every scene is set to blocked and its
  // error is erased.
  m_->syncSceneProcessStates();
  m_->bootLoading = true;
  m_->summaryLoading = false;
  m_->scenesLoading = false;
  m_->charactersLoading = true;
  m_->locationsLoading = true;
  m_->analysisIndexReady = false;
  m_->graphSummary.reset();
  Expect("boot_not_ingested_80x24");
}

TEST_F(GoldenScreenTest, ListScreens) {
  m_->focus = kFocusContent;
  m_->cursor = 2;
  Expect("scenes_80x24");

  m_->width = 120;
  m_->height = 40;
  m_->currentSection = "characters";
  m_->navCursor = 1;
  m_->cursor = 0;
  // With the stored states and index flags cleared, the sync keeps nothing as analyzing or failed.
  // A scene is analyzed again only if sceneAnalysisByID holds it.
  m_->sceneStateByID.clear();
  m_->sceneIndexedByID.clear();
  m_->syncSceneProcessStates();
  // Characters sync after scenes because their gate reads the scenes' states. Unless every scene
  // is analyzed, the gate is closed and characters without a stored analysis become blocked.
  m_->syncCharacterProcessStates();
  m_->veskActive["run_b"] =
      veskActiveRun{"run_b", "analyze-scene", "progress", 3, 5, 60, "scene", "scn_2"};
  m_->analyzingAll = true;
  Expect("characters_120x40");
}

TEST_F(GoldenScreenTest, PaneOfASceneWithItsAnalysis) {
  domain::SceneAnalysis a;
  a.Title = "The Kitchen Standoff";
  a.Summary = "Maya confronts Eli about the missing money while the storm knocks out the power.";
  a.NarrativeRole = "Inciting incident";
  a.Themes = {"trust", "family"};
  a.PlotBeats = {"Maya finds the empty jar", "Eli lies", "The lights go out"};
  a.Pacing = "Tight";
  a.SpeakingChars = {"MAYA", "ELI"};
  a.Strengths = {"Clear stakes"};
  a.DevelopmentAreas = {"Eli's motive stays vague"};
  m_->sceneAnalysisByID["scn_1"] = a;
  m_->focus = kFocusContent;
  m_->cursor = 0;
  m_->width = 100;
  m_->height = 90;
  m_->View();  // the list's width, which the pane's Markdown wraps at
  m_->openSelectedDetail();
  m_->applySceneDetailLoaded({"scn_1", RichScene(0, "INT. KITCHEN - NIGHT"), std::nullopt});
  sceneAnalysisLoadedMsg loaded{"scn_1", a, false, std::nullopt};
  m_->paneBeforeAnalysisResult(loaded);
  m_->paneAfterAnalysisResult(loaded);
  Expect("scene_pane_100x90");
}

TEST_F(GoldenScreenTest, PaneOfACharacterWithTwelveScenes) {
  // This adds scn_5 through scn_13, nine scenes, to the fixture's list.
  for (int i = 5; i < 14; ++i) {
    m_->scenes.push_back(RichScene(i, "EXT. STREET " + std::to_string(i + 1) + " - NIGHT"));
  }
  m_->sceneIndexedByID.clear();
  // Flagging every scene as indexed makes the scene sync mark each one analyzed, which clears the
  // "Analyze all scenes" gate reason for characters.
  for (const domain::SceneSummary& s : m_->scenes) m_->sceneIndexedByID[s.ID] = true;
  m_->sceneStateByID.clear();
  m_->syncSceneProcessStates();
  m_->syncCharacterProcessStates();
  m_->currentSection = "characters";
  m_->focus = kFocusContent;
  m_->cursor = 0;
  m_->width = 100;
  m_->height = 72;
  m_->View();
  m_->openSelectedDetail();
  std::vector<std::string> ids;
  // The loop runs from 13 down to 2, giving twelve IDs (scn_13 … scn_2), the twelve scenes of the
  // test's name.
  for (int i = 13; i >= 2; --i) ids.push_back("scn_" + std::to_string(i));
  domain::CharacterAnalysis a;
  a.Summary = "A line cook who keeps the family afloat.";
  a.Arc = "From covering for Eli to naming the theft.";
  a.EndState = "Alone, but honest.";
  a.Traits = {"stubborn", "loyal"};
  m_->characterAnalysisByID["chr_maya"] = a;
  // The state is set directly, after the syncs, so no sync recomputes it before the pane renders.
  m_->characterStateByID["chr_maya"] = "analyzed";
  m_->applyCharacterRelatedSceneIDsLoaded({"chr_maya", "MAYA", 4, ids, std::nullopt});
  characterAnalysisLoadedMsg loaded{"chr_maya", a, false, std::nullopt};
  m_->paneBeforeAnalysisResult(loaded);
  m_->paneAfterAnalysisResult(loaded);
  Expect("character_pane_100x72");
}

// Without its daemon (the start of a replacement timed out), the dashboard
// says so and what to press: on its own line, and in the one line of the
// compact dashboard.
TEST_F(GoldenScreenTest, ScreensWithoutTheirDaemon) {
  // The runs ended with the daemon.
  m_->sceneStateByID.erase("scn_4");
  // The scene sync recomputes scn_4's state from its stored analysis or index flag, now that no
  // analyzing or failed state survives for it.
  m_->syncSceneProcessStates();
  m_->followsDaemon = true;
  m_->daemonMissing = Model::daemonAbsence{
      base::Error("tavik-vesk daemon startup timed out for project /projects/heat-wave.zezi"),
      true, 2, true};
  Expect("no_daemon_80x24");
  // The same model is rendered a second time at 140x40, giving the wide dashboard its own golden
  // file.
  m_->width = 140;
  m_->height = 40;
  Expect("no_daemon_140x40");
}

TEST_F(GoldenScreenTest, PaneOfALocation) {
  m_->currentSection = "locations";
  m_->focus = kFocusContent;
  m_->cursor = 1;
  m_->width = 90;
  m_->height = 50;
  m_->View();
  m_->openSelectedDetail();
  m_->applyLocationRelatedSceneIDsLoaded({"loc_harbor", "HARBOR", 1, {"scn_4"}, std::nullopt});
  locationAnalysisLoadedMsg none{"loc_harbor", std::nullopt, true, std::nullopt};
  m_->paneBeforeAnalysisResult(none);
  m_->paneAfterAnalysisResult(none);
  Expect("location_pane_90x50");
}

}  // namespace
}  // namespace workbench::views::project
