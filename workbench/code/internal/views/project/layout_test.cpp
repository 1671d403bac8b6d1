#include "internal/views/project/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/process_helpers.h"
#include "internal/views/project/model.h"
#include "internal/views/project/testing/screens.h"
#include "tui/ansi.h"

namespace workbench::views::project {
namespace {

TEST(ListLayoutTest, SidebarContentAndListSizes) {
  struct Case {
    int64_t w, b;
    listLayout want;
  } cases[] = {
      // Both boxes and the gap fill the screen: (s+2) + 2 + (c+2) == w.
      {80, 12, {26, 48, 7, 44}},
      {120, 30, {38, 76, 25, 72}},
      {72, 10, {26, 40, 6, 36}},
      {100, 20, {32, 62, 15, 58}},
      {200, 40, {38, 156, 35, 152}},
      // Low bodies still list 6 rows.
      {80, 10, {26, 48, 6, 44}},
      {80, 11, {26, 48, 6, 44}},
      // Narrower than the view ever draws: the content box keeps 32 columns.
      {60, 10, {22, 32, 6, 28}},
  };
  for (const Case& c : cases) {
    const listLayout got = computeListLayout(c.w, c.b);
    EXPECT_EQ(got.sidebar, c.want.sidebar) << c.w;
    EXPECT_EQ(got.content, c.want.content) << c.w;
    EXPECT_EQ(got.contentRows, c.want.contentRows) << c.w << "x" << c.b;
    EXPECT_EQ(got.contentInnerWidth, c.want.contentInnerWidth) << c.w;
    EXPECT_EQ(got.sidebar + 2 + 2 + got.content + 2, c.w) << c.w;
  }
}

TEST(ListLayoutTest, BodyHeightHasAFloor) {
  EXPECT_EQ(bodyHeight(40, 8, 11, 2), 17);
  EXPECT_EQ(bodyHeight(24, 8, 11, 2), 10);
  EXPECT_EQ(bodyHeight(0, 0, 0, 0), 10);
}

// The lines of the body: those between the dashboard box and the help line,
// found as the lines that start with a box side or corner after the second
// box has closed.
std::vector<std::string> Lines(const std::string& screen) {
  std::vector<std::string> out;
  for (std::string_view l : tui::SplitLines(screen)) out.emplace_back(l);
  return out;
}

TEST_F(ScreenTest, EveryLineFitsAndTheContentBoxKeepsItsRightBorder) {
  for (int w : {72, 80, 120, 200}) {
    for (int h : {24, 40}) {
      m_->width = w;
      m_->height = h;
      m_->focus = kFocusContent;
      m_->cursor = 1;
      for (const char* section : {"scenes", "characters", "locations"}) {
        m_->currentSection = section;
        const std::vector<std::string> lines = Lines(m_->View());
        ASSERT_GE(static_cast<int>(lines.size()), h);
        int boxes = 0;  // rows that begin a box at column 0
        int bodyLines = 0;
        for (const std::string& line : lines) {
          EXPECT_EQ(tui::Width(line), w) << w << "x" << h << " " << section << ": " << line;
          if (line.rfind("╭", 0) == 0) ++boxes;
          // Body lines: after header and dashboard, the two boxes side by side.
          if (boxes == 3 && !line.empty() && line.find("│") == 0) {
            ++bodyLines;
            const std::string trimmed = line.substr(0, line.find_last_not_of(' ') + 1);
            EXPECT_EQ(tui::Width(trimmed), w) << "content box cut at " << w << ": " << line;
            EXPECT_TRUE(trimmed.ends_with("│")) << line;
          }
        }
        EXPECT_GE(bodyLines, 8) << w << "x" << h;
      }
    }
  }
}

TEST_F(ScreenTest, BootAndDetailScreensFitToo) {
  for (int w : {72, 80, 120, 200}) {
    m_->width = w;
    m_->height = 30;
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

TEST_F(ScreenTest, TerminalsBelowTheMinimumGetTheSmallestScreen) {
  m_->width = 72;
  m_->height = 20;
  const std::string smallest = m_->View();
  EXPECT_EQ(tui::Width(smallest), 72);
  for (auto [w, h] : {std::pair{20, 5}, {60, 15}, {0, 0}, {71, 19}}) {
    m_->width = w;
    m_->height = h;
    EXPECT_EQ(m_->View(), smallest) << w << "x" << h;
  }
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
  EXPECT_EQ(m_->contentRows, 6);
}

}  // namespace
}  // namespace workbench::views::project
