/*
 * Tests for the project view's detail pane on a model loaded with fixture scenes, characters and
 * locations. A fixture helper sets section, focus and cursor and opens the pane, and the tests
 * then feed results straight to the handlers or through `Update`. They check that each opening
 * clears what came before, loads only what its caches lack, and counts one step per load, never
 * below zero. Results for another item or a closed pane are ignored, and errors stay shown until a
 * success. Large Markdown is drawn once per width, cut and wrapped to the pane.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/process_helpers.h"
#include "internal/render/markdown.h"
#include "internal/views/project/commands.h"
#include "internal/views/project/model.h"
#include "internal/views/project/testing/screens.h"
#include "testing/files.h"
#include "tui/ansi.h"
#include "tui/spinner.h"
#include "tui/testing/keys.h"

namespace workbench::views::project {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test starts from the fixture model in `m_`. Tests that loop over cases rebuild it with
// `LoadedModel` so that no case inherits another's caches.
class DetailTest : public ScreenTest {
 protected:
  // Opens the pane on row `row` of `section`.
  tui::Cmd Open(const char* section, int64_t row) {
    m_->currentSection = section;
    m_->focus = kFocusContent;
    m_->cursor = row;
    return m_->openSelectedDetail();
  }
};

// Empty lists and cursors past either end (5 of the scenes, -1, 2 of the locations) must all close
// the pane and clear the fields set below.
TEST_F(DetailTest, EnterOutsideTheListOpensNothing) {
  struct Case {
    const char* section;
    int64_t cursor;
    bool emptyLists;
  } cases[] = {
      {"scenes", 0, true},  {"characters", 0, true},   {"locations", 0, true},
      {"scenes", 5, false}, {"characters", -1, false}, {"locations", 2, false},
  };
  for (const Case& c : cases) {
    m_ = LoadedModel(app_, clock_);
    if (c.emptyLists) {
      m_->scenes.clear();
      m_->characters.clear();
      m_->locations.clear();
    }
    // Left over from an earlier pane.
    m_->detailTitle = "Scene";
    m_->detailID = "scn_1";
    m_->detailType = "scenes";
    m_->detailScene = m_->scenes.empty() ? Scene("scn_1") : m_->scenes[0];
    m_->detailScenes = {Scene("scn_2")};
    m_->detailErr = base::Error("old");
    m_->detailOpen = true;
    EXPECT_FALSE(Open(c.section, c.cursor)) << c.section << " " << c.cursor;
    EXPECT_FALSE(m_->detailOpen);
    EXPECT_EQ(m_->detailTitle, "");
    EXPECT_EQ(m_->detailID, "");
    EXPECT_EQ(m_->detailType, "");
    EXPECT_FALSE(m_->detailScene);
    EXPECT_TRUE(m_->detailScenes.empty());
    EXPECT_FALSE(m_->detailErr);
  }
}

TEST_F(DetailTest, OpeningASceneStartsTwoLoadsAndShowsTheRecordAtOnce) {
  // The submission flag and error set here must be reset by the opening. The later checks confirm
  // that a scene opening drops both.
  m_->analyzingScene = true;
  m_->analyzeErr = base::Error("earlier");
  tui::Cmd cmd = Open("scenes", 1);
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(m_->detailOpen);
  EXPECT_EQ(m_->detailTitle, "Scene");
  EXPECT_EQ(m_->detailID, "scn_2");
  EXPECT_EQ(m_->detailType, "scenes");
  EXPECT_FALSE(m_->analyzingScene);
  EXPECT_FALSE(m_->analyzeErr);
  EXPECT_TRUE(m_->detailMetaLoading);
  EXPECT_TRUE(m_->detailAnalysisLoading);
  EXPECT_FALSE(m_->detailRelatedLoading);
  EXPECT_EQ(m_->detailLoadPending, 2);
  EXPECT_EQ(m_->detailLoadLabel, "Loading scene detail and analysis...");

  // The text was built before the counter was set: no spinner line yet.
  EXPECT_THAT(m_->detailContent, HasSubstr("Heading: EXT. ROOFTOP - DAWN\nScene Number: 2\n"));
  EXPECT_THAT(m_->detailContent, Not(HasSubstr("pending)")));
  EXPECT_THAT(m_->detailContent, HasSubstr("Background fetch in progress..."));

  // The batch: the spinner's tick first, then the two loads.
  const tui::Msg batchMsg = cmd();
  const tui::BatchMsg* batch = batchMsg.As<tui::BatchMsg>();
  ASSERT_NE(batch, nullptr);
  ASSERT_EQ(batch->Cmds.size(), 3u);
  tui::Msg tick = batch->Cmds[0]();
  ASSERT_NE(tick.As<tui::SpinnerTickMsg>(), nullptr);
  // The first tick rebuilds the text, so the spinner line with "(2 pending)" appears only now.
  EXPECT_TRUE(m_->tickDetailSpinner(tick));
  EXPECT_THAT(m_->detailContent, HasSubstr(" Loading scene detail and analysis... (2 pending)\n\n"
                                           "Loading: metadata, analysis\n\n"));
  // The loads answer without a tool.
  const tui::Msg recordMsg = batch->Cmds[1]();
  const auto* record = recordMsg.As<sceneDetailLoadedMsg>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->itemID, "scn_2");
}

// An item opened before opens again from what the view holds: no tool
// runs and no spinner shows; "r" reads it all again.
TEST_F(DetailTest, AnItemOpenedBeforeOpensAgainFromWhatIsLoaded) {
  Open("scenes", 1);
  // The record and the analysis both answer, so the caches hold scn_2 and the counter returns to
  // zero before the pane closes.
  m_->applySceneDetailLoaded({"scn_2", RichScene(1, "EXT. ROOFTOP - DAWN (LOADED)"), std::nullopt});
  (void)m_->Update(sceneAnalysisLoadedMsg{"scn_2", SceneText("Dawn breaks."), false, std::nullopt});
  ASSERT_EQ(m_->detailLoadPending, 0);
  (void)m_->Update(tui::KeyMsg{"esc", "esc"});
  ASSERT_FALSE(m_->detailOpen);

  // A falsy command means nothing was loaded: the record and analysis come from the caches, so
  // there is neither a load nor a spinner tick.
  EXPECT_FALSE(Open("scenes", 1)) << "no load, no spinner";
  EXPECT_TRUE(m_->detailOpen);
  EXPECT_EQ(m_->detailLoadPending, 0);
  EXPECT_FALSE(m_->detailMetaLoading || m_->detailAnalysisLoading);
  EXPECT_THAT(m_->detailContent, HasSubstr("Heading: EXT. ROOFTOP - DAWN (LOADED)\n"));
  EXPECT_THAT(m_->detailContent, HasSubstr("Dawn breaks."));
  EXPECT_THAT(m_->detailContent, Not(HasSubstr("Background fetch")));

  // Only what is missing is loaded: another scene's record.
  (void)m_->Update(sceneAnalysisLoadedMsg{"scn_3", SceneText("Rush hour."), false, std::nullopt});
  ASSERT_TRUE(Open("scenes", 2));
  EXPECT_TRUE(m_->detailMetaLoading);
  EXPECT_FALSE(m_->detailAnalysisLoading);
  EXPECT_EQ(m_->detailLoadPending, 1);

  // A character: its related scenes and its analysis.
  ASSERT_TRUE(Open("characters", 0));
  EXPECT_EQ(m_->detailLoadPending, 2);
  (void)m_->applyCharacterRelatedSceneIDsLoaded({"chr_maya", "MAYA", 4, {"scn_1", "scn_2"}, {}});
  (void)m_->Update(
      characterAnalysisLoadedMsg{"chr_maya", CharacterText("Brave."), false, std::nullopt});
  m_->clearDetail();
  EXPECT_FALSE(Open("characters", 0));
  EXPECT_EQ(m_->detailScenes.size(), 2u);
  EXPECT_THAT(m_->detailContent, HasSubstr("Brave."));

  // "r" with the pane open reloads its record and analysis.
  ASSERT_TRUE(Open("scenes", 1) == nullptr);
  ASSERT_TRUE(m_->Update(tui::KeyMsg{"r", "r"}));
  EXPECT_TRUE(m_->detailMetaLoading && m_->detailAnalysisLoading);
  EXPECT_EQ(m_->detailLoadPending, 2);
}

TEST_F(DetailTest, TheTwoSceneLoadsAnswerInEitherOrder) {
  domain::SceneSummary loaded = RichScene(1, "EXT. ROOFTOP - DAWN (LOADED)");
  for (bool recordFirst : {true, false}) {
    m_ = LoadedModel(app_, clock_);
    Open("scenes", 1);
    // The opening started no tick here; setting the counter directly stands in for the state the
    // first tick would show.
    m_->startDetailLoading(2, "Loading scene detail and analysis...");  // as the tick would show
    auto record = [&] { m_->applySceneDetailLoaded({"scn_2", loaded, std::nullopt}); };
    auto analysis = [&] {
      // A not-found analysis still counts its step, so either order brings the counter from 2 to
      // 0.
      sceneAnalysisLoadedMsg msg{"scn_2", std::nullopt, true, std::nullopt};
      m_->paneBeforeAnalysisResult(msg);
      m_->paneAfterAnalysisResult(msg);
    };
    if (recordFirst) {
      record();
      EXPECT_THAT(m_->viewDetail(), HasSubstr("Loading: analysis\n"));
      analysis();
    } else {
      analysis();
      EXPECT_THAT(m_->viewDetail(), HasSubstr("Loading: metadata\n"));
      record();
    }
    EXPECT_EQ(m_->detailLoadPending, 0) << recordFirst;
    EXPECT_EQ(m_->detailLoadLabel, "");
    const std::string text = m_->viewDetail();
    EXPECT_THAT(text, Not(HasSubstr("pending)")));
    EXPECT_THAT(text, Not(HasSubstr("Loading:")));
    EXPECT_THAT(text, Not(HasSubstr("Background fetch")));
    EXPECT_THAT(text, HasSubstr("Heading: EXT. ROOFTOP - DAWN (LOADED)\n"));
    EXPECT_EQ(m_->detailContent, text);
    // No more ticks once nothing is outstanding.
    EXPECT_FALSE(m_->tickDetailSpinner(tui::Msg(tui::SpinnerTickMsg{})));
  }
}

TEST_F(DetailTest, FailedLoadsShowTheirErrorsUntilALaterSuccess) {
  Open("scenes", 2);
  m_->applySceneDetailLoaded(
      {"scn_3", std::nullopt, base::Error("tavik-tools CLI adapter is not available")});
  EXPECT_THAT(m_->viewDetail(),
              HasSubstr("Failed to load detail: tavik-tools CLI adapter is not available\n"));
  EXPECT_THAT(m_->viewDetail(), HasSubstr("Heading: INT. SUBWAY CAR - DAY\n"));  // the row's copy

  // The analysis load failed: the state transition has recorded the text.
  sceneAnalysisLoadedMsg failed{"scn_3", std::nullopt, false, base::Error("query-analysis: boom")};
  m_->paneBeforeAnalysisResult(failed);
  // Written by hand between the before and after calls, where the state transition would record
  // it. The after call copies it into `analyzeErr`.
  m_->sceneErrByID["scn_3"] = "query-analysis: boom";
  m_->paneAfterAnalysisResult(failed);
  std::string text = m_->viewDetail();
  EXPECT_THAT(text, HasSubstr("Failed to load detail: query-analysis: boom\n"));
  EXPECT_THAT(text, HasSubstr("Analyze error: query-analysis: boom\n"));
  EXPECT_THAT(text, HasSubstr("Scene state error: query-analysis: boom\n"));

  // Not found keeps the earlier error; a success clears it.
  sceneAnalysisLoadedMsg notFound{"scn_3", std::nullopt, true, std::nullopt};
  // Not found keeps `detailErr`; the successful record load below clears it.
  m_->paneAfterAnalysisResult(notFound);
  EXPECT_TRUE(m_->detailErr);
  m_->applySceneDetailLoaded({"scn_3", RichScene(2, "INT. SUBWAY CAR - DAY"), std::nullopt});
  EXPECT_FALSE(m_->detailErr);
  EXPECT_THAT(m_->viewDetail(), Not(HasSubstr("Failed to load detail")));
}

TEST_F(DetailTest, TheNameFallbackCountsItsStepOnce) {
  Open("characters", 0);  // MAYA, 4 scenes
  EXPECT_EQ(m_->detailLoadPending, 2);
  // The ID query failed: the name-based query runs, the step stays open.
  tui::Cmd fallback = m_->applyCharacterRelatedSceneIDsLoaded(
      {"chr_maya", "MAYA", 4, {}, base::Error("related: boom")});
  ASSERT_TRUE(fallback);
  // After the failed ID query, the counter is still 2: the fallback replaces the step rather than
  // adding one.
  EXPECT_EQ(m_->detailLoadPending, 2);
  EXPECT_TRUE(m_->detailRelatedLoading);
  const tui::Msg answer = fallback();
  const auto* query = answer.As<relatedScenesLoadedMsg>();
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->section, "characters");
  EXPECT_EQ(query->itemID, "chr_maya");

  m_->applyRelatedScenesLoaded(
      {"characters", "chr_maya", {m_->scenes[3], m_->scenes[0]}, std::nullopt});
  EXPECT_EQ(m_->detailLoadPending, 1);
  EXPECT_FALSE(m_->detailRelatedLoading);
  EXPECT_EQ(m_->detailScenes.size(), 2u);
  // The entry is numbered 4 because `scenes[3]` has index 3 and numbering adds one.
  EXPECT_THAT(m_->viewDetail(), HasSubstr("4. EXT. HARBOR - DUSK"));
  // A second answer for the same query counts again only while steps are out.
  m_->applyRelatedScenesLoaded({"characters", "chr_maya", {}, std::nullopt});
  EXPECT_EQ(m_->detailLoadPending, 0);
  m_->applyRelatedScenesLoaded({"characters", "chr_maya", {}, std::nullopt});
  EXPECT_EQ(m_->detailLoadPending, 0);
}

TEST_F(DetailTest, RelatedIDsAgainstTheLoadedScenes) {
  struct Case {
    const char* name;
    int64_t expected;
    std::vector<std::string> ids;
    bool scenesLoaded;
    bool wantFallback;
    size_t wantScenes;
  } cases[] = {
      {"none expected, none found", 0, {}, true, false, 0},
      {"IDs match none of 3 expected", 3, {"scn_77", " "}, true, true, 0},
      {"some match", 3, {"scn_5", "scn_77", "scn_1"}, true, false, 2},
      {"scene list not loaded", 1, {"scn_1"}, false, true, 0},
  };
  for (const Case& c : cases) {
    m_ = LoadedModel(app_, clock_);
    if (!c.scenesLoaded) {
      m_->scenes.clear();
      m_->scenesErr = base::Error("scenes: boom");
    }
    Open("locations", 0);
    tui::Cmd cmd = m_->applyLocationRelatedSceneIDsLoaded(
        {"loc_kitchen", "KITCHEN", c.expected, c.ids, std::nullopt});
    EXPECT_EQ(static_cast<bool>(cmd), c.wantFallback) << c.name;
    // A fallback leaves both steps open (2). A direct result finishes the related step, leaving
    // only the analysis (1).
    EXPECT_EQ(m_->detailLoadPending, c.wantFallback ? 2 : 1) << c.name;
    EXPECT_EQ(m_->detailScenes.size(), c.wantScenes) << c.name;
    EXPECT_EQ(m_->detailRelatedLoading, c.wantFallback) << c.name;
    if (c.wantFallback) {
      const tui::Msg answer = cmd();
      const auto* query = answer.As<relatedScenesLoadedMsg>();
      ASSERT_NE(query, nullptr);
      EXPECT_EQ(query->section, "locations");
      EXPECT_EQ(query->itemID, "loc_kitchen");
    }
  }
  // Shown in their order in the screenplay.
  m_ = LoadedModel(app_, clock_);
  Open("locations", 0);
  // IDs given as scn_5, scn_1 come out as scn_1, scn_5.
  m_->applyLocationRelatedSceneIDsLoaded(
      {"loc_kitchen", "KITCHEN", 2, {"scn_5", "scn_1"}, std::nullopt});
  ASSERT_EQ(m_->detailScenes.size(), 2u);
  EXPECT_EQ(m_->detailScenes[0].ID, "scn_1");
  EXPECT_EQ(m_->detailScenes[1].ID, "scn_5");

  m_ = LoadedModel(app_, clock_);
  Open("characters", 2);
  // Zero expected and none found is a result, not a fallback: the list shows a count of 0 and the
  // empty notice.
  m_->applyCharacterRelatedSceneIDsLoaded({"chr_ruth", "RUTH", 0, {}, std::nullopt});
  EXPECT_THAT(m_->detailContent, HasSubstr("Scenes (0)"));
  EXPECT_THAT(m_->detailContent, HasSubstr("No scenes found."));
}

TEST_F(DetailTest, ResultsForAnotherItemOrAfterClosingChangeNothing) {
  Open("characters", 0);
  const std::string before = m_->viewDetail();
  const int64_t pending = m_->detailLoadPending;
  // Each call below is wrong for the open character pane in one respect: another ID, the same ID
  // under another kind, or a message type the pane does not match. None may change the counter,
  // the errors or the text.
  EXPECT_FALSE(
      m_->applyCharacterRelatedSceneIDsLoaded({"chr_eli", "ELI", 3, {"scn_1"}, std::nullopt}));
  EXPECT_FALSE(
      m_->applyLocationRelatedSceneIDsLoaded({"chr_maya", "MAYA", 3, {"scn_1"}, std::nullopt}));
  m_->applyRelatedScenesLoaded({"locations", "chr_maya", {m_->scenes[0]}, base::Error("x")});
  m_->applySceneDetailLoaded({"chr_maya", RichScene(0, "X"), base::Error("x")});
  characterAnalysisLoadedMsg other{"chr_eli", std::nullopt, false, base::Error("x")};
  m_->characterErrByID["chr_eli"] = "x";
  m_->paneBeforeAnalysisResult(other);
  m_->paneAfterAnalysisResult(other);
  sceneAnalysisLoadedMsg sameIDOtherKind{"chr_maya", std::nullopt, false, base::Error("x")};
  m_->paneBeforeAnalysisResult(sameIDOtherKind);
  m_->paneAfterAnalysisResult(sameIDOtherKind);
  EXPECT_EQ(m_->detailLoadPending, pending);
  EXPECT_FALSE(m_->characterAnalyzeErr);
  EXPECT_EQ(m_->viewDetail(), before);

  m_->clearDetail();
  EXPECT_FALSE(m_->detailOpen);
  EXPECT_EQ(m_->detailLoadPending, 0);
  EXPECT_EQ(m_->detailContent, "");
  // After closing, a failed related answer returns no fallback command and leaves everything
  // empty.
  EXPECT_FALSE(
      m_->applyCharacterRelatedSceneIDsLoaded({"chr_maya", "MAYA", 4, {}, base::Error("x")}));
  characterAnalysisLoadedMsg late{"chr_maya", std::nullopt, true, std::nullopt};
  m_->paneBeforeAnalysisResult(late);
  m_->paneAfterAnalysisResult(late);
  m_->refreshDetailContent();
  EXPECT_EQ(m_->detailLoadPending, 0);
  EXPECT_EQ(m_->detailContent, "");
  EXPECT_TRUE(m_->detailScenes.empty());
}

TEST_F(DetailTest, LateAnswersOfAnEarlierOpeningCountOnceAndNeverBelowZero) {
  Open("scenes", 0);
  m_->clearDetail();
  // The second opening resets the counter to 2. Answers from both openings then arrive: four
  // answers against two steps.
  Open("scenes", 0);  // the same item again before the first loads answered
  EXPECT_EQ(m_->detailLoadPending, 2);
  sceneAnalysisLoadedMsg analysis{"scn_1", std::nullopt, true, std::nullopt};
  for (int opening = 0; opening < 2; ++opening) {
    m_->applySceneDetailLoaded({"scn_1", RichScene(0, "INT. KITCHEN - NIGHT"), std::nullopt});
    m_->paneBeforeAnalysisResult(analysis);
    m_->paneAfterAnalysisResult(analysis);
  }
  EXPECT_EQ(m_->detailLoadPending, 0);
  EXPECT_FALSE(m_->detailMetaLoading);
  EXPECT_FALSE(m_->detailAnalysisLoading);
  m_->finishDetailLoadStep();
  EXPECT_EQ(m_->detailLoadPending, 0);
}

TEST_F(DetailTest, AnalysisWithoutContentCountsItsStepAndShowsNoDocument) {
  Open("characters", 1);
  // An analysis message that carries an empty analysis still counts its step (2 to 1). The test
  // checks that no analysis document is drawn for it.
  characterAnalysisLoadedMsg empty{"chr_eli", domain::CharacterAnalysis{}, false, std::nullopt};
  m_->paneBeforeAnalysisResult(empty);
  m_->paneAfterAnalysisResult(empty);
  EXPECT_EQ(m_->detailLoadPending, 1);
  EXPECT_FALSE(m_->detailAnalysisLoading);
  EXPECT_EQ(m_->detailContent, m_->viewDetail());
  EXPECT_THAT(m_->detailContent, Not(HasSubstr("Character Analysis")));
  EXPECT_THAT(m_->detailContent, HasSubstr("Loading: related scenes"));
}

TEST_F(DetailTest, MarkdownWrapsAtThePanesWidth) {
  struct Case {
    int64_t width;
    int want;
  } cases[] = {
      // The pane is the screen less its box; the list's width plays no part.
      {80, 74}, {200, 194}, {100, 94}, {0, 66}, {20, 66},
  };
  for (const Case& c : cases) {
    m_->contentInnerWidth = 44;
    m_->width = c.width;
    EXPECT_NE(m_->renderDetailMarkdown("  # Title\n\nbody  "), "");
    EXPECT_EQ(m_->markdownRenderer->RendererWrap(), c.want) << c.width;
  }
  // Blank input draws nothing. Without a renderer, the escape sequence is removed and the
  // surrounding spaces trimmed.
  EXPECT_EQ(m_->renderDetailMarkdown(" \n\t "), "");
  m_->markdownRenderer.reset();
  EXPECT_EQ(m_->renderDetailMarkdown("  **x**\x1b[2J \n"), "**x**\n");
}

// A terminal renderer that notes the size of each document it draws and
// draws it as it is: a table comes out one line per row, far wider than the
// pane, as wide tables do.
class CountingRenderer : public render::TermRenderer {
 public:
  explicit CountingRenderer(std::vector<size_t>* sizes) : sizes_(sizes) {}
  // Returns the input unchanged, so a wide table stays one long line per row and only the pane's
  // own wrapping can make it fit.
  base::Result<std::string> Render(std::string_view markdown) override {
    sizes_->push_back(markdown.size());
    return std::string(markdown) + "\n";
  }

 private:
  std::vector<size_t>* sizes_;
};

// A 2 MB analysis (a summary that is a table of 2,000 columns and 500 rows)
// is drawn once for a width and its text, cut to what a pane can show with
// a line saying so and where the whole analysis is; scrolling and refreshes
// of the pane draw nothing again, and every line fits the pane.
TEST_F(DetailTest, ALargeAnalysisIsDrawnOncePerWidthAndCut) {
  std::vector<size_t> drawn;
  m_->markdownRenderer = std::make_shared<render::MarkdownRenderer>(
      [&drawn](int) -> base::Result<std::unique_ptr<render::TermRenderer>> {
        return std::unique_ptr<render::TermRenderer>(std::make_unique<CountingRenderer>(&drawn));
      });
  std::string table;
  // 500 rows of 4,002 bytes each (a bar, 2,000 one-letter cells with their bars, a newline) make
  // 2,001,000 bytes, shown as 1.9 MiB.
  for (int row = 0; row < 500; ++row) {
    table += "|";
    for (int col = 0; col < 2000; ++col) table += std::string(1, 'a' + (row + col) % 26) + "|";
    table += "\n";
  }
  domain::SceneAnalysis analysis;
  analysis.Summary = table;
  m_->sceneAnalysisByID["scn_1"] = analysis;
  m_->Update(tui::WindowSizeMsg{120, 40});
  (void)Open("scenes", 0);
  // Up to the cap, whole rows (their bars escaped, as a row of that many
  // cells is drawn as text).
  ASSERT_EQ(drawn.size(), 1u);
  // One drawing only, of the cut source. The bound is twice the cap because escaping the bars
  // lengthens the text.
  EXPECT_LT(drawn[0], 2 * render::kMaxRenderBytes);
  const std::string pane = tui::StripAnsi(m_->detailContent);
  EXPECT_THAT(pane, ::testing::ContainsRegex("Shown up to 25[0-5] KiB of 1\\.9 MiB; the whole"));
  EXPECT_THAT(pane, HasSubstr("the whole analysis is stored in "
                              "/projects/heat-wave.zezi/metadata/analysis"));
  for (std::string_view line : tui::SplitLines(m_->detailContent)) {
    // 114 is the 120-column screen less the pane's 6 columns.
    ASSERT_LE(tui::Width(line), 114) << line;
  }

  // Scrolling, a tick of the pane's spinner, an unchanged size: no drawing.
  (void)m_->View();
  const int page = m_->detailViewport.Height();
  (void)tui::testing::Press(*m_, {"j", "j", "pgdown", "k", "ctrl+d"});
  // Two lines down, one page down, one line up and half a page down: 2 + page - 1 + page/2.
  EXPECT_EQ(m_->detailViewport.YOffset(), 1 + page + page / 2);
  m_->refreshDetailContent();
  m_->Update(tui::WindowSizeMsg{120, 40});
  (void)m_->View();
  // The same width and source hit the cache, so still only one drawing.
  EXPECT_EQ(drawn.size(), 1u);

  // Another width draws it again, once.
  m_->Update(tui::WindowSizeMsg{100, 40});
  m_->refreshDetailContent();
  EXPECT_EQ(drawn.size(), 2u);
  for (std::string_view line : tui::SplitLines(m_->detailContent)) {
    // At a width of 100 the lines must fit 94 columns.
    ASSERT_LE(tui::Width(line), 94) << line;
  }
}

// A stored analysis that is not a regular file (a link to /dev/zero, a
// FIFO) counts for nothing: its scene's row and its pane both say pending,
// while a regular file beside them counts.
TEST_F(DetailTest, AnalysisFilesThatAreNoRegularFilesCountForNothing) {
  testkit::TempDir dir;
  const std::string run = dir.Sub("metadata/analysis/r1/scene/");
  testkit::WriteFile(run + "scn_3.json", R"({"scene_id": "scn_3"})");
  // scn_1's file is a symbolic link to /dev/zero and scn_2's is a FIFO, while scn_3's is a regular
  // JSON file. Only scn_3 must count as analyzed.
  ASSERT_EQ(::symlink("/dev/zero", (run + "scn_1.json").c_str()), 0);
  ASSERT_EQ(::mkfifo((run + "scn_2.json").c_str(), 0644), 0);
  m_->project.Path = dir.Path();
  m_->sceneStateByID.clear();
  m_->sceneErrByID.clear();
  tui::Cmd scan = m_->loadAnalysisIndexCmd();
  ASSERT_TRUE(scan);
  m_->Update(scan());
  struct Case {
    int64_t row;
    std::string state, badge;
  } cases[] = {{0, "pending", "Analysis:  PENDING"},
               {1, "pending", "Analysis:  PENDING"},
               {2, "analyzed", "Analysis:  COMPLETE"}};
  for (const Case& c : cases) {
    const std::string id = m_->scenes[static_cast<size_t>(c.row)].ID;
    EXPECT_EQ(m_->sceneProcessState(id), c.state) << id;
    (void)Open("scenes", c.row);
    EXPECT_THAT(tui::StripAnsi(m_->detailContent), HasSubstr(c.badge)) << id;
    m_->clearDetail();
  }
}

TEST_F(DetailTest, ClosingClearsThePaneAndTheSubmissionFlags) {
  Open("locations", 1);
  m_->analyzingScene = m_->analyzingCharacter = m_->analyzingLocation = true;
  m_->analyzeErr = m_->characterAnalyzeErr = m_->locationAnalyzeErr = base::Error("x");
  m_->detailErr = base::Error("y");
  // Eighteen lines scrolled down five; after closing, the viewport must hold one empty line at
  // offset 0.
  m_->detailViewport.SetContent("a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm\nn\no\np\nq\nr");
  m_->detailViewport.LineDown(5);
  m_->clearDetail();
  EXPECT_FALSE(m_->detailOpen);
  EXPECT_EQ(m_->detailType, "");
  EXPECT_FALSE(m_->detailLocation);
  EXPECT_FALSE(m_->analyzingScene || m_->analyzingCharacter || m_->analyzingLocation);
  EXPECT_FALSE(m_->analyzeErr || m_->characterAnalyzeErr || m_->locationAnalyzeErr);
  EXPECT_FALSE(m_->detailErr);
  EXPECT_FALSE(m_->detailMetaLoading || m_->detailAnalysisLoading || m_->detailRelatedLoading);
  EXPECT_EQ(m_->detailLoadLabel, "");
  EXPECT_EQ(m_->detailViewport.TotalLineCount(), 1);
  EXPECT_EQ(m_->detailViewport.YOffset(), 0);
}

TEST_F(DetailTest, OpeningAGatedCharacterMarksItBlocked) {
  // Clearing the scene index and states and syncing them leaves scenes unanalyzed. This sets the
  // gate that blocks character analysis.
  m_->sceneIndexedByID.clear();
  m_->sceneStateByID.clear();
  m_->syncSceneProcessStates();
  m_->characterStateByID["chr_eli"] = "pending";
  Open("characters", 1);
  EXPECT_EQ(m_->characterStateByID["chr_eli"], "blocked");
  EXPECT_THAT(m_->detailContent, HasSubstr("Analysis:  BLOCKED \n"));
  EXPECT_THAT(m_->detailContent,
              HasSubstr("Analyze all scenes before running character analysis.\n"));
}

TEST_F(DetailTest, SceneRecordLines) {
  domain::SceneSummary bare = Scene("scn_1", 0, "INT. KITCHEN - NIGHT");
  // A duration of only whitespace counts as blank and shows as "n/a", as does an empty character
  // list.
  bare.Duration = " \t";
  m_->scenes[0] = bare;
  m_->ingestedComplete = false;
  Open("scenes", 0);
  const std::string text = m_->viewDetail();
  EXPECT_THAT(text, HasSubstr("Duration: n/a\n"));
  EXPECT_THAT(text, HasSubstr("Characters: n/a\n"));
  EXPECT_THAT(text, HasSubstr("Scene Number: 1\n"));
  EXPECT_THAT(text, HasSubstr("Ingest project before running scene analysis.\n"));
  EXPECT_THAT(text, HasSubstr("Press esc to close detail.\n"));
}

}  // namespace
}  // namespace workbench::views::project
