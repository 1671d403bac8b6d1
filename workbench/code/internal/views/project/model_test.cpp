/*
 * Tests the project view's model: reduceUI and clampAndAdjust are checked against tables of before
 * state, action and expected after state. The Model built by New is then checked for its starting
 * flags, sizes and spinners, and its wrapper methods are driven over generated scene summaries.
 * The disk checks use temporary directories to tell a parsed project or an ingested database apart
 * from plain files and missing paths. Every Model here is built over a FakeApp, whose AdapterAsked
 * count shows that building a model starts nothing.
 */
#include "internal/views/project/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/views/project/testing/fake_app.h"
#include "testing/files.h"

namespace workbench::views::project {
namespace {

// Only cursor and offset are set, so every other field keeps its default and a comparison catches
// any reducer change to those other fields.
uiState At(int64_t cursor, int64_t offset) {
  uiState s;
  s.Cursor = cursor;
  s.Offset = offset;
  return s;
}

// The name is streamed into a failing EXPECT_EQ, so the report shows which row broke.
struct ReduceCase {
  const char* name;
  uiState before;
  uiAction action;
  uiState after;
};

TEST(ReduceUITest, Table) {
  uiState nav2;
  nav2.NavCursor = 2;
  uiState nav0;
  // The section is the only change expected here, so cursor 3 and offset 2 must survive
  // uiSetSectionAction.
  uiState chars = At(3, 2);
  chars.Section = "characters";
  uiState nav7;
  nav7.NavCursor = 7;
  uiState nav5;
  nav5.NavCursor = 5;
  uiState focused;
  focused.Focus = kFocusContent;
  uiState open;
  open.DetailOpen = true;

  // Moves read {delta, list length, visible rows}. From At(9,0), one step down with 10 visible
  // puts the cursor at 10, below the window, so the offset becomes 10 - 10 + 1 = 1. A jump to 20
  // gives 20 - 10 + 1 = 11. Clamp reads {length, visible}. Nav moves read {delta, maximum}, and a
  // maximum of 0 removes the upper bound.
  const std::vector<ReduceCase> cases = {
      {"up at the top stays", At(0, 0), uiMoveSelectionAction{-1, 25, 10}, At(0, 0)},
      {"down on the last row stays", At(24, 15), uiMoveSelectionAction{1, 25, 10}, At(24, 15)},
      {"down past the window scrolls one", At(9, 0), uiMoveSelectionAction{1, 25, 10}, At(10, 1)},
      {"back to the top scrolls back", At(10, 1), uiMoveSelectionAction{-10, 25, 10}, At(0, 0)},
      {"a jump lands as the last row", At(0, 0), uiMoveSelectionAction{20, 25, 10}, At(20, 11)},
      {"an empty list resets", At(4, 3), uiMoveSelectionAction{1, 0, 10}, At(0, 0)},
      {"visible 0 counts as 1", At(0, 0), uiMoveSelectionAction{3, 25, 0}, At(3, 3)},
      {"negative visible counts as 1", At(5, 0), uiMoveSelectionAction{0, 25, -4}, At(5, 5)},
      {"clamp keeps rows scrolled out", At(30, 25), uiClampSelectionAction{5, 10}, At(4, 4)},
      {"clamp of an empty list", At(30, 25), uiClampSelectionAction{0, 10}, At(0, 0)},
      {"clamp leaves a fitting cursor", At(3, 1), uiClampSelectionAction{10, 5}, At(3, 1)},
      {"reset", At(7, 4), uiResetSelectionAction{}, At(0, 0)},
      {"nav stops at the last", nav2, uiMoveNavAction{1, 3}, nav2},
      {"nav stops at the first", nav0, uiMoveNavAction{-1, 3}, nav0},
      {"nav without a maximum", nav2, uiMoveNavAction{5, 0}, nav7},
      {"nav below 0 without a maximum", nav0, uiMoveNavAction{-2, 0}, nav0},
      {"nav cursor has no upper bound", nav0, uiSetNavCursorAction{7}, nav7},
      {"nav cursor below 0", nav5, uiSetNavCursorAction{-3}, nav0},
      {"section keeps cursor and offset", At(3, 2), uiSetSectionAction{"characters"}, chars},
      {"focus", uiState{}, uiSetFocusAction{kFocusContent}, focused},
      {"detail open", uiState{}, uiSetDetailOpenAction{true}, open},
      {"no action", At(3, 2), std::monostate{}, At(3, 2)},
  };
  // Each case starts from its own before state, so one row's result never feeds the next.
  for (const ReduceCase& c : cases) {
    EXPECT_EQ(reduceUI(c.before, c.action), c.after) << c.name;
  }
}

TEST(ClampAndAdjustTest, StepsInOrder) {
  // Offset above the cursor: the cursor row becomes the first visible one.
  EXPECT_EQ(clampAndAdjust(At(2, 6), 10, 3), At(2, 2));
  // Negative cursor and offset come back to 0.
  EXPECT_EQ(clampAndAdjust(At(-3, -2), 10, 3), At(0, 0));
  // A negative offset with the cursor in view is raised to 0 last.
  EXPECT_EQ(clampAndAdjust(At(1, -1), 10, 3), At(1, 0));
  // Fields other than cursor and offset are not touched.
  uiState s = At(40, 0);
  s.Section = "locations";
  s.NavCursor = 2;
  s.DetailOpen = true;
  uiState want = At(9, 7);
  want.Section = "locations";
  want.NavCursor = 2;
  want.DetailOpen = true;
  EXPECT_EQ(clampAndAdjust(s, 10, 3), want);
}

// IDs run "s0", "s1" and so on, with Index equal to the position, giving a list long enough to
// scroll.
std::vector<domain::SceneSummary> Scenes(int n) {
  std::vector<domain::SceneSummary> out;
  for (int i = 0; i < n; ++i) {
    domain::SceneSummary s;
    s.ID = "s" + std::to_string(i);
    s.Index = i;
    out.push_back(s);
  }
  return out;
}

TEST(ModelTest, NewIsLoadingAndReadsOnlyTheDisk) {
  testkit::TempDir dir;
  FakeApp app;
  domain::Project p;
  p.Title = "Film";
  p.Path = dir.Path();
  std::unique_ptr<Model> m = New(app, p);
  EXPECT_EQ(m->project, p);
  EXPECT_TRUE(m->parsedComplete);
  EXPECT_FALSE(m->ingestedComplete);
  EXPECT_TRUE(m->summaryLoading);
  EXPECT_TRUE(m->scenesLoading);
  EXPECT_FALSE(m->charactersLoading);
  EXPECT_FALSE(m->locationsLoading);
  EXPECT_FALSE(m->graphSummaryLoading);
  EXPECT_TRUE(m->bootLoading);
  EXPECT_FALSE(m->analysisIndexReady);
  EXPECT_EQ(m->currentSection, "scenes");
  // The default 80 by 24 size yields 10 content rows, a 60-column inner width and a 60 by 16
  // detail viewport.
  EXPECT_EQ(m->width, 80);
  EXPECT_EQ(m->height, 24);
  EXPECT_EQ(m->contentRows, 10);
  EXPECT_EQ(m->contentInnerWidth, 60);
  EXPECT_EQ(m->detailViewport.Width(), 60);
  EXPECT_EQ(m->detailViewport.Height(), 16);
  EXPECT_EQ(m->detailSpinner.Frames.Frames.front(), "⣾ ");
  EXPECT_EQ(m->detailSpinner.Frames.Interval, base::Duration::Milliseconds(100));
  EXPECT_EQ(m->bootSpinner.Frames.Frames.size(), 10u);
  EXPECT_EQ(m->bootSpinner.Frames.Frames.front(), "⠋");
  EXPECT_NE(m->markdownRenderer, nullptr);
  EXPECT_EQ(m->watcher, nullptr);
  EXPECT_EQ(m->veskEvents, nullptr);
  EXPECT_EQ(app.AdapterAsked(), 0);  // nothing started

  // A directory at the database path must not count as ingested, while an empty regular file in
  // another project does.
  testkit::MakeDir(dir.Path() + "/metadata/artifacts/story-storage.db");
  EXPECT_FALSE(New(app, p)->ingestedComplete) << "a directory is not the database";
  testkit::TempDir other;
  testkit::WriteFile(other.Path() + "/metadata/artifacts/story-storage.db", "");
  p.Path = other.Path();
  EXPECT_TRUE(New(app, p)->ingestedComplete);
}

TEST(ModelTest, DiskFlags) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Path() + "/file", "x");
  // An empty path, a regular file and a missing path are all rejected; only an existing directory
  // counts as parsed.
  EXPECT_FALSE(isParsedProject(""));
  EXPECT_FALSE(isParsedProject(dir.Path() + "/file"));
  EXPECT_FALSE(isParsedProject(dir.Path() + "/missing"));
  EXPECT_TRUE(isParsedProject(dir.Path()));
  EXPECT_FALSE(hasIngestedDB(""));
  EXPECT_FALSE(hasIngestedDB(dir.Path() + "/file"));
}

TEST(ModelTest, WrappersSizeTheList) {
  FakeApp app;
  Model m(app, domain::Project{});
  m.scenes = Scenes(25);
  m.contentRows = 3;  // counts as 6
  EXPECT_EQ(m.visibleRows(), 6);
  // With 6 visible rows, cursor 8 is past the window, so the offset becomes 8 - 6 + 1 = 3.
  m.moveSelection(8);
  EXPECT_EQ(m.cursor, 8);
  EXPECT_EQ(m.offset, 3);
  m.moveNav(1);
  // Moves of 1 and then 5 both stop at 2, the last allowed nav position.
  m.moveNav(5);
  EXPECT_EQ(m.navCursor, 2);

  m.currentSection = "characters";  // an empty list
  EXPECT_EQ(m.currentListLength(), 0);
  m.clampSelection();
  EXPECT_EQ(m.cursor, 0);
  EXPECT_EQ(m.offset, 0);
  m.currentSection = "elsewhere";
  EXPECT_EQ(m.currentListLength(), 0);

  m.currentSection = "scenes";
  m.contentRows = 20;
  // The 25 scenes clamp the move to cursor 24, and with 20 rows the offset becomes 24 - 20 + 1 =
  // 5.
  m.moveSelection(30);
  EXPECT_EQ(m.cursor, 24);
  EXPECT_EQ(m.offset, 5);
  m.resetSelection();
  EXPECT_EQ(m.cursor, 0);
  EXPECT_EQ(m.offset, 0);
}

TEST(ModelTest, ScenesByIDs) {
  FakeApp app;
  Model m(app, domain::Project{});
  // Blank, repeated and unknown IDs are dropped, and IDs are compared without trimming.
  EXPECT_TRUE(m.scenesByIDs({"s1"}).empty()) << "no scenes loaded";

  domain::SceneSummary s1 = Scene("s1", 3);
  domain::SceneSummary s2 = Scene("s2", 1);
  m.scenes = {s1, s2};
  EXPECT_EQ(m.scenesByIDs({"   ", "s2", "s2", "nope"}), std::vector<domain::SceneSummary>{s2});
  EXPECT_TRUE(m.scenesByIDs({" s2"}).empty()) << "compared exactly";
  EXPECT_TRUE(m.scenesByIDs({}).empty());
  EXPECT_TRUE(m.scenesByIDs({" ", ""}).empty());

  // Ordered by Index; equal indices keep list order; a listed duplicate
  // yields two entries.
  domain::SceneSummary a = Scene("a", 2, "first");
  domain::SceneSummary b = Scene("b", 2);
  domain::SceneSummary c = Scene("c", 0);
  domain::SceneSummary a2 = Scene("a", 5, "again");
  m.scenes = {a, b, c, a2};
  // The requested order is ignored. c comes first (Index 0), then a and b tie at 2 and keep list
  // order, then a2 (Index 5) follows because its ID also matches "a".
  EXPECT_EQ(m.scenesByIDs({"b", "a", "c"}), (std::vector<domain::SceneSummary>{c, a, b, a2}));
}

}  // namespace
}  // namespace workbench::views::project
