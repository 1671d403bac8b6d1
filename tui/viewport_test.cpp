#include "tui/viewport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/testing/keys.h"

namespace tui {
namespace {

using testing::Key;

std::string Numbered(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i > 0 ? "\n" : "") + std::string("l") + std::to_string(i);
  return s;
}

TEST(ViewportTest, ScrollKeysMoveTheOffsetWithinBounds) {
  // Ten lines in a window of four: the offset runs from 0 to 6.
  struct Case {
    std::vector<std::string> keys;
    int offset;
  };
  const std::vector<Case> cases = {
      {{"down"}, 1},
      {{"j", "j", "k"}, 1},
      {{"up"}, 0},  // already at the top
      {{"pgdown"}, 4},
      {{"pgdown", "pgdown"}, 6},  // clamped to the last full screen
      {{"f", "f", "f", "b"}, 2},
      {{"ctrl+d"}, 2},  // half of four
      {{"ctrl+d", "d", "ctrl+u"}, 2},
      {{"end"}, 6},
      {{"end", "home"}, 0},
      {{"end", "down", "down"}, 6},  // never past the bottom
      {{" "}, 4},
      {{"x", "enter"}, 0},  // not scrolling keys
  };
  for (const Case& c : cases) {
    Viewport v(3, 4);
    v.SetContent(Numbered(10));
    for (const auto& k : c.keys) EXPECT_FALSE(v.Update(Key(k)));
    std::string what = ::testing::PrintToString(c.keys);
    EXPECT_EQ(v.YOffset(), c.offset) << what;
    EXPECT_EQ(v.AtTop(), c.offset == 0) << what;
    EXPECT_EQ(v.AtBottom(), c.offset == 6) << what;
  }
}

TEST(ViewportTest, ViewIsExactlyItsHeightAndWidth) {
  Viewport v(4, 3);
  v.SetContent("a\nbcdefg\n");  // the final new line makes an empty third line
  EXPECT_EQ(v.TotalLineCount(), 3);
  EXPECT_EQ(v.View(), "a   \nbcde\n    ");
  v.SetHeight(5);
  EXPECT_EQ(v.View(), "a   \nbcde\n    \n    \n    ");
  v.SetHeight(0);
  EXPECT_EQ(v.View(), "");

  // Widths are display columns: a wide character that would straddle the
  // edge is left out, and the line is padded instead.
  Viewport wide(5, 1);
  wide.SetContent("日本語x");
  EXPECT_EQ(wide.View(), "日本 ");

  // Without a width, lines are shown as they are.
  Viewport free(0, 2);
  free.SetContent("long line\r\nx");
  EXPECT_EQ(free.View(), "long line\nx");
}

TEST(ViewportTest, OffsetIsClampedWhenContentOrHeightChange) {
  Viewport v(2, 3);
  v.SetContent(Numbered(10));
  v.GotoBottom();
  EXPECT_EQ(v.YOffset(), 7);
  EXPECT_EQ(v.View(), "l7\nl8\nl9");

  // Shorter content pulls the offset back so the window stays full.
  v.SetContent(Numbered(5));
  EXPECT_EQ(v.YOffset(), 2);
  EXPECT_EQ(v.View(), "l2\nl3\nl4");

  // A taller window too.
  v.SetHeight(4);
  EXPECT_EQ(v.YOffset(), 1);
  v.SetHeight(10);
  EXPECT_EQ(v.YOffset(), 0);
  EXPECT_TRUE(v.AtBottom());
  EXPECT_EQ(v.ScrollPercent(), 1.0);

  v.SetHeight(3);
  v.SetYOffset(-5);
  EXPECT_EQ(v.YOffset(), 0);
  v.SetYOffset(99);
  EXPECT_EQ(v.YOffset(), 2);
  EXPECT_EQ(v.VisibleLineCount(), 3);

  v.SetContent("");
  EXPECT_EQ(v.YOffset(), 0);
  EXPECT_EQ(v.View(), "  \n  \n  ");
}

TEST(ViewportTest, CopiesScrollIndependently) {
  Viewport a(2, 2);
  a.SetContent(Numbered(6));
  Viewport b = a;
  b.Update(KeyMsg{"pgdown", ""});
  EXPECT_EQ(a.YOffset(), 0);
  EXPECT_EQ(b.YOffset(), 2);
}

}  // namespace
}  // namespace tui
