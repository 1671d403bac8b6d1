#include "internal/views/project/layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/testing/process_helpers.h"
#include "internal/views/project/model.h"
#include "internal/views/project/testing/screens.h"
#include "tui/ansi.h"
#include "tui/testing/view.h"

namespace workbench::views::project {
namespace {

using ::testing::HasSubstr;

TEST(ListLayoutTest, SidebarContentAndListSizes) {
  struct Case {
    int64_t w, b, chrome;
    listLayout want;
  } cases[] = {
      // Both boxes and the gap fill the screen: (s+2) + 2 + (c+2) == w.
      {80, 12, 2, {26, 48, 10, 44}},
      {120, 30, 3, {38, 76, 27, 72}},
      {72, 10, 2, {26, 40, 8, 36}},
      {100, 20, 4, {32, 62, 16, 58}},
      {200, 40, 2, {38, 156, 38, 152}},
      // The box holds what its chrome leaves, and always one row.
      {80, 3, 2, {26, 48, 1, 44}},
      {80, 1, 3, {26, 48, 1, 44}},
      // Narrower than the view ever lays out: the content box keeps 32 columns.
      {60, 10, 2, {22, 32, 8, 28}},
  };
  for (const Case& c : cases) {
    const listLayout got = computeListLayout(c.w, c.b, c.chrome);
    EXPECT_EQ(got.sidebar, c.want.sidebar) << c.w;
    EXPECT_EQ(got.content, c.want.content) << c.w;
    EXPECT_EQ(got.contentRows, c.want.contentRows) << c.w << "x" << c.b;
    EXPECT_EQ(got.contentInnerWidth, c.want.contentInnerWidth) << c.w;
    EXPECT_EQ(got.sidebar + 2 + 2 + got.content + 2, c.w) << c.w;
  }
}

TEST(FrameLayoutTest, TheBodyThenTheDashboardThenTheHeaderGiveWay) {
  // A header of 8 lines (7 compact), a dashboard of 10 (4 compact), a help
  // block of 3.
  const frameBlocks blocks{8, 7, 10, 4, 3};
  struct Case {
    int64_t h;
    frameLayout want;
  } cases[] = {
      {60, {false, false, 37}},
      // The full dashboard while the body keeps nine lines...
      {32, {false, false, 9}},
      // ...then the compact one...
      {31, {false, true, 14}},
      {26, {false, true, 9}},
      // ...then the compact header too.
      {25, {true, true, 9}},
      {24, {true, true, 8}},
      {20, {true, true, 4}},
      // Fixed blocks taller than the screen still leave one line of body.
      {10, {true, true, 1}},
  };
  for (const Case& c : cases) {
    const frameLayout got = computeFrameLayout(c.h, blocks);
    EXPECT_EQ(got.compactHeader, c.want.compactHeader) << c.h;
    EXPECT_EQ(got.compactDashboard, c.want.compactDashboard) << c.h;
    EXPECT_EQ(got.body, c.want.body) << c.h;
  }
}

TEST(FitTest, LinesAreCutWithAnEllipsis) {
  struct Case {
    std::string line;
    int64_t width;
    std::string want;
  } cases[] = {
      {"● failed (retry 2, 1m ago) INT. SUBWAY", 20, "● failed (retry 2, …"},
      {"exactly ten", 11, "exactly ten"},
      {"日本語のなまえ", 6, "日本…"},  // a wide character never straddles the cut
      {"two\nlines\tand a tab", 40, "two lines and a tab"},
      {"abc", 1, "…"},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fitLine(c.line, c.width), c.want) << c.line;
  // Styles stay closed at the cut.
  const std::string styled = fitLine("\x1b[1mbold words\x1b[0m", 6);
  EXPECT_EQ(tui::StripAnsi(styled), "bold …");
  EXPECT_THAT(styled, HasSubstr("\x1b[0m"));

  EXPECT_EQ(fitLabelAndName("● analyzed", "INT. KITCHEN", 30), "● analyzed INT. KITCHEN");
  EXPECT_EQ(fitLabelAndName("● failed (retry 2, 1m ago)", "INT. KITCHEN", 30),
            "● failed (retry 2, 1m ago) IN…");
}

TEST(FitTest, LongTextsBecomeAFewWrappedLines) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(wrapCapped("short error", 40, 3), Lines{"short error"});
  EXPECT_EQ(wrapCapped("", 40, 3), Lines{});
  EXPECT_EQ(wrapCapped("  \n ", 40, 3), Lines{});
  // Line breaks and runs of blanks are one blank.
  EXPECT_EQ(wrapCapped("exit status 3:\n{\n  \"scenes\": []\n}", 40, 3),
            Lines{"exit status 3: { \"scenes\": [] }"});
  // The last line takes what is left, cut where the width ends.
  EXPECT_EQ(wrapCapped("one two three four five six", 9, 2), (Lines{"one two", "three fo…"}));
  EXPECT_EQ(wrapCapped("one two three", 9, 2), (Lines{"one two", "three"}));
  // A word longer than the width is broken.
  EXPECT_EQ(wrapCapped("abcdefghij", 4, 2), (Lines{"abcd", "efg…"}));

  // Kilobytes of output: three full lines, the last one ending in "…".
  std::string big = "failed to query scenes: exit status 3: ";
  while (big.size() < 64 * 1024) big += "{\"id\": \"scn_1\", \"slugline\": \"INT. KITCHEN\"},\n";
  const Lines lines = wrapCapped(big, 50, 3);
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& l : lines) EXPECT_LE(tui::Width(l), 50) << l;
  EXPECT_TRUE(lines.back().ends_with("…"));
  EXPECT_TRUE(lines.front().starts_with("failed to query scenes: exit status 3:"));
  // Only a prefix is looked at; cutting it inside a character leaves valid
  // text.
  std::string accents = "x";
  for (int i = 0; i < 5000; ++i) accents += "é";
  const std::string first = wrapCapped(accents, 10, 1).front();
  EXPECT_EQ(tui::StripControls(first), first);
  EXPECT_EQ(first, "xéééééééé…");
}

TEST(FitTest, FramesAreClippedToTheTerminal) {
  const std::string frame = "╭────╮\n│ ab │\n╰────╯\nhelp";
  EXPECT_EQ(clipFrame(frame, 0, 0), frame);
  EXPECT_EQ(clipFrame(frame, 6, 4), frame);
  // Taller than the terminal: the top goes, the help line stays last.
  EXPECT_EQ(clipFrame(frame, 6, 2), "╰────╯\nhelp");
  // Wider: lines are cut, never wrapped.
  EXPECT_EQ(clipFrame(frame, 3, 0), "╭──\n│ a\n╰──\nhel");

  EXPECT_EQ(clipLines("a\nb\nc", 2), "a\nb");
  EXPECT_EQ(clipLines("a\nb\nc", 3), "a\nb\nc");
  EXPECT_EQ(clipLines("a\nb\nc", 9), "a\nb\nc");
  EXPECT_EQ(clipLines("a\nb", 0), "");
}

// ---- whole frames -------------------------------------------------------------

std::vector<std::string> Lines(const std::string& screen) {
  std::vector<std::string> out;
  for (std::string_view l : tui::SplitLines(screen)) out.emplace_back(l);
  return out;
}

// Cells: a plain line as its display cells, one grapheme per column.
std::vector<std::string> Cells(std::string_view line) {
  std::vector<std::string> out;
  while (!line.empty()) {
    const tui::Segment seg = tui::NextSegment(line);
    line.remove_prefix(seg.text.size());
    if (seg.escape) continue;
    out.emplace_back(seg.text);
    for (int i = 1; i < seg.width; ++i) out.emplace_back("");
  }
  return out;
}

// ExpectFrameFits: the rules every frame keeps on a w x h terminal: no line
// wider and no more lines than the terminal, the help line last, and every
// box that starts on the screen closed by its bottom border.
void ExpectFrameFits(const std::string& frame, int w, int h, const std::string& what) {
  SCOPED_TRACE(what + " at " + std::to_string(w) + "x" + std::to_string(h) + ":\n" + frame);
  const std::vector<std::string> lines = Lines(frame);
  EXPECT_LE(static_cast<int>(lines.size()), h);
  for (const std::string& line : lines) EXPECT_LE(tui::Width(line), w) << line;
  std::string last = lines.back();
  while (!last.empty() && last.back() == ' ') last.pop_back();
  // Every help line ends with "q quit", wrapped or not.
  EXPECT_TRUE(last.ends_with("quit")) << "the help line is not the last line: " << last;

  std::vector<std::vector<std::string>> grid;
  for (const std::string& line : lines) grid.push_back(Cells(line));
  for (size_t r = 0; r < grid.size(); ++r) {
    for (size_t c = 0; c < grid[r].size(); ++c) {
      if (grid[r][c] != "╭") continue;
      bool closed = false;
      for (size_t below = r + 1; below < grid.size() && !closed; ++below) {
        if (c < grid[below].size() && grid[below][c] == "╰") closed = true;
      }
      EXPECT_TRUE(closed) << "the box at line " << r + 1 << ", column " << c + 1
                          << " has no bottom border";
    }
  }
}

std::string longError() {
  std::string text = "failed to query scenes: exit status 3: ";
  while (text.size() < 8 * 1024) {
    text += "{\"id\": \"scn_1\", \"slugline\": \"INT. KITCHEN - NIGHT\", \"words\": 120},\n";
  }
  return text + "connect: no such file or directory";
}

TEST_F(ScreenTest, EveryFrameFitsTheTerminalInEveryState) {
  // Thirty scenes; the last one is pending, so its heading shows.
  auto thirtyScenes = [](Model& m) {
    m.scenes.clear();
    for (int i = 0; i < 30; ++i) {
      m.scenes.push_back(RichScene(i, "S" + std::to_string(i + 1) + " ROOM - DAY"));
    }
    m.sceneIndexedByID = {{"scn_1", true}};
    m.sceneStateByID = {{"scn_3", "failed"}, {"scn_4", "analyzing"}};
    m.syncSceneProcessStates();
    m.focus = kFocusContent;
    m.cursor = 29;  // the offset stays 0, as after a resize
  };
  auto runs = [](int n) {
    return [n](Model& m) {
      for (int i = 0; i < n; ++i) {
        const std::string id = "run_" + std::to_string(i);
        m.veskActive[id] =
            veskActiveRun{id, "analyze-scene", "progress", 3, 5, 60, "scene", "scn_2"};
      }
      m.analyzingAll = true;
    };
  };
  struct State {
    std::string name;
    std::function<void(Model&)> setup;
    bool daemon = false;
    std::string selected;  // the selected row's heading, when a list shows
  } states[] = {
      {"list, cursor on the last row", thirtyScenes, false, "S30 ROOM"},
      {"list with one daemon run",
       [&](Model& m) {
         thirtyScenes(m);
         runs(1)(m);
       },
       true, "S30 ROOM"},
      {"list with three daemon runs",
       [&](Model& m) {
         thirtyScenes(m);
         runs(3)(m);
         m.ingestErr = base::Error(longError());
       },
       true, "S30 ROOM"},
      {"detail pane with a long error",
       [](Model& m) {
         m.focus = kFocusContent;
         m.cursor = 2;
         m.openSelectedDetail();
         m.detailErr = base::Error(longError());
         m.analyzeErr = base::Error(longError());
         m.sceneErrByID["scn_3"] = longError();
         m.refreshDetailContent();
         m.detailViewport.GotoBottom();
       },
       false, ""},
      {"boot screen mid-load",
       [](Model& m) {
         m.bootLoading = true;
         m.charactersLoading = true;
         m.analysisIndexReady = false;
       },
       false, ""},
      {"boot screen with a failed query",
       [](Model& m) {
         m.bootLoading = true;
         m.locationsLoading = true;
         m.scenesErr = base::Error(longError());
         m.summaryErr = base::Error(longError());
       },
       false, ""},
      {"list of a failed query",
       [](Model& m) {
         m.scenes.clear();
         m.scenesErr = base::Error(longError());
       },
       false, ""},
  };
  // From below the smallest screen to a large one, with the sizes people
  // use most.
  const int widths[] = {60, 72, 80, 100, 140, 200};
  const int heights[] = {15, 20, 24, 30, 40, 60};
  for (const State& state : states) {
    std::optional<base::testing::ScopedEnv> socket;
    if (state.daemon) socket.emplace("TAVIK_VESK_SOCKET", "/tmp/tavik-test.sock");
    m_ = LoadedModel(app_, clock_);
    state.setup(*m_);
    for (int w : widths) {
      for (int h : heights) {
        m_->Update(tui::WindowSizeMsg{w, h});
        const std::string frame = m_->View();
        ExpectFrameFits(frame, w, h, state.name);
        if (!state.selected.empty()) {
          bool found = false;
          for (const std::string& line : Lines(frame)) {
            found = found ||
                    (line.find("▶  ● ") != std::string::npos &&
                     line.find(state.selected.substr(0, w >= 72 ? 8 : 3)) != std::string::npos);
          }
          EXPECT_TRUE(found) << state.name << " at " << w << "x" << h << ": no selected row\n"
                             << frame;
        }
        if (::testing::Test::HasFailure()) return;  // one frame tells the story
      }
    }
  }
}

// The help line wraps between its entries: each stands whole on one line of
// the frame, "b back" and "q quit" included, with the lists and with the pane.
TEST_F(ScreenTest, TheHelpWrapsBetweenWholeEntries) {
  auto entries = [](const std::string& help) {
    std::vector<std::string> out;
    for (size_t at = 0;;) {
      const size_t bar = help.find("  |  ", at);
      out.push_back(help.substr(at, bar - at));
      if (bar == std::string::npos) return out;
      at = bar + 5;
    }
  };
  m_->focus = kFocusContent;
  for (bool pane : {false, true}) {
    if (pane) m_->openSelectedDetail();
    const std::vector<std::string> want = entries(m_->contextHelpText());
    ASSERT_GE(want.size(), 6u);
    for (auto [w, h] : {std::pair{80, 24}, std::pair{140, 40}}) {
      m_->Update(tui::WindowSizeMsg{w, h});
      EXPECT_EQ(tui::testing::HelpFits(m_->View(), w, h, want), "")
          << (pane ? "pane" : "list") << " at " << w << "x" << h;
    }
  }
}

TEST_F(ScreenTest, AListShowsAsManyRowsAsItsBoxHolds) {
  m_->scenes.clear();
  for (int i = 0; i < 30; ++i) m_->scenes.push_back(RichScene(i, "SCENE " + std::to_string(i + 1)));
  m_->syncSceneProcessStates();
  for (auto [w, h] : {std::pair{140, 40}, {80, 24}, {100, 30}, {72, 20}}) {
    m_->Update(tui::WindowSizeMsg{w, h});
    const std::vector<std::string> lines = Lines(m_->View());
    // The footer is the content box's last line: its bottom border follows.
    size_t footer = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find("Showing 1-") != std::string::npos) footer = i;
    }
    ASSERT_GT(footer, 0u) << w << "x" << h;
    EXPECT_THAT(lines[footer + 1], HasSubstr("╰")) << w << "x" << h;
    EXPECT_THAT(lines[footer],
                HasSubstr("Showing 1-" + std::to_string(m_->contentRows) + " of 30"));
  }
}

TEST_F(ScreenTest, BootAndDetailScreensKeepEveryLineOnTheScreen) {
  for (int w : {72, 80, 120, 200}) {
    m_->Update(tui::WindowSizeMsg{w, 30});
    m_->bootLoading = true;
    for (const std::string& line : Lines(m_->View())) {
      EXPECT_EQ(tui::Width(line), w) << "boot " << w << ": " << line;
    }
    m_->bootLoading = false;
    m_->currentSection = "scenes";
    m_->cursor = 0;
    m_->focus = kFocusContent;
    m_->openSelectedDetail();
    m_->refreshDetailContent();
    for (const std::string& line : Lines(m_->View())) {
      EXPECT_EQ(tui::Width(line), w) << "detail " << w << ": " << line;
    }
    m_->clearDetail();
  }
}

TEST_F(ScreenTest, AnEightyByTwentyFourBootScreenShowsEveryPipelineRow) {
  m_->Update(tui::WindowSizeMsg{80, 24});
  m_->sceneStateByID.erase("scn_4");  // nothing running: a dashboard of two lines
  m_->syncSceneProcessStates();
  m_->bootLoading = true;
  m_->scenesLoading = true;
  m_->summaryErr = base::Error(longError());
  const std::string frame = m_->View();
  for (const char* row : {"Project Summary", "Scenes", "Characters", "Locations", "Analysis Index",
                          "Graph Metrics", "Press b to go back while load continues."}) {
    EXPECT_THAT(frame, HasSubstr(row));
  }
  EXPECT_THAT(frame, HasSubstr("Opening Project"));
  EXPECT_THAT(frame, HasSubstr("(5/6)"));
}

TEST_F(ScreenTest, TheDetailPanesLastLineCanBeScrolledIntoView) {
  m_->Update(tui::WindowSizeMsg{80, 24});
  m_->focus = kFocusContent;
  m_->cursor = 2;
  m_->openSelectedDetail();
  m_->analyzeErr = base::Error("query-analysis: " + std::string(300, 'x') +
                               " connect: no such file or directory");
  m_->refreshDetailContent();
  m_->View();
  m_->detailViewport.GotoBottom();
  EXPECT_THAT(m_->View(), HasSubstr("Press esc to close detail."));
  // The cause at the end of the chain is wrapped onto the pane, not cut off
  // at its edge.
  EXPECT_THAT(m_->detailContent, HasSubstr("connect: no such file or directory"));
  for (std::string_view line : tui::SplitLines(m_->detailContent)) {
    EXPECT_LE(tui::Width(line), m_->detailViewport.Width()) << line;
  }
}

TEST_F(ScreenTest, TerminalsBelowTheMinimumSeeTheSmallestScreenCut) {
  m_->Update(tui::WindowSizeMsg{72, 20});
  const std::string smallest = m_->View();
  EXPECT_EQ(tui::Width(smallest), 72);
  EXPECT_EQ(tui::Height(smallest), 20);
  m_->Update(tui::WindowSizeMsg{0, 0});
  EXPECT_EQ(m_->View(), smallest);
  // One column and one line short: the same screen without its first line,
  // every line one column shorter.
  m_->Update(tui::WindowSizeMsg{71, 19});
  EXPECT_EQ(m_->View(), clipFrame(smallest, 71, 19));
}

TEST_F(ScreenTest, LayoutValuesChangeOnlyWhileTheListsShow) {
  EXPECT_EQ(m_->contentRows, 10);
  EXPECT_EQ(m_->contentInnerWidth, 60);
  m_->width = 120;
  m_->height = 40;
  m_->bootLoading = true;
  m_->View();
  EXPECT_EQ(m_->contentRows, 10);
  EXPECT_EQ(m_->contentInnerWidth, 60);

  m_->bootLoading = false;
  m_->View();
  EXPECT_EQ(m_->contentInnerWidth, 72);
  const int64_t rows = m_->contentRows;
  EXPECT_GT(rows, 6);

  m_->focus = kFocusContent;
  m_->openSelectedDetail();
  m_->width = 80;
  m_->height = 24;
  m_->View();
  EXPECT_EQ(m_->contentInnerWidth, 72);
  EXPECT_EQ(m_->contentRows, rows);
  EXPECT_EQ(m_->detailViewport.Width(), 74);

  m_->clearDetail();
  m_->View();
  EXPECT_EQ(m_->contentInnerWidth, 44);
  // The compact dashboard's line of running work (a scene is analysed)
  // leaves the list five rows.
  EXPECT_EQ(m_->contentRows, 5);
}

}  // namespace
}  // namespace workbench::views::project
