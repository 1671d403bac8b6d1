/*
 * Renders styles, wraps text, joins blocks and places them, and compares the results with exact
 * expected strings. Most tests run in the default plain profile, so the expected strings hold no
 * escape codes and can be read directly. The colour tests switch the process-wide profile and
 * background through a ColorScope object, which puts back the earlier settings when it goes out of
 * scope. Width, Height, SplitLines and StripAnsi measure a block by display columns, so East Asian
 * characters and emoji count as two columns each.
 */
#include "tui/style.h"

#include <gtest/gtest.h>

#include "tui/ansi.h"

namespace tui {
namespace {

// Its horizontal frame is 1 + 1 columns of padding plus 2 of border, which makes 4. Its vertical
// frame is only the 2 border lines, because the vertical padding is 0.
const Style kBox = Style().BorderStyle(RoundedBorder()).Padding(0, 1);

// Golden renderings in the plain profile (the default: no escape codes).
TEST(StyleRenderTest, PlainGoldens) {
  // All cases are rendered while the array is built, so every Render call runs before the first
  // check.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"box fits content", kBox.Render("hello"),
       "╭───────╮\n"
       "│ hello │\n"
       "╰───────╯"},
      // Width counts the padding, not the border.
      {"box with width", kBox.Width(20).Render("hello world"),
       "╭────────────────────╮\n"
       "│ hello world        │\n"
       "╰────────────────────╯"},
      {"wrapping at the width less padding", kBox.Width(12).Render("the quick brown fox jumps"),
       "╭────────────╮\n"
       "│ the quick  │\n"
       "│ brown fox  │\n"
       "│ jumps      │\n"
       "╰────────────╯"},
      {"height adds lines, CJK wraps by columns",
       kBox.Width(10).Height(5).Render("日本語のテキスト"),
       "╭──────────╮\n"
       "│ 日本語の │\n"
       "│ テキスト │\n"
       "│          │\n"
       "│          │\n"
       "│          │\n"
       "╰──────────╯"},
      {"padding and margins", Style().Padding(1, 2).Margin(1, 3).Render("ab\ncde"),
       "             \n"
       "             \n"
       "     ab      \n"
       "     cde     \n"
       "             \n"
       "             "},
      {"centred lines", Style().Width(9).Align(kCenter).Render("ab\nabcd"),
       "   ab    \n"
       "  abcd   "},
      {"right and bottom",
       Style().Width(6).Height(3).Align(kRight).AlignVertical(kBottom).Render("x"),
       "      \n"
       "      \n"
       "     x"},
      {"content taller than the height is kept", Style().Height(2).Render("a\nb\nc"), "a\nb\nc"},
      {"bottom margin", Style().Bold().MarginBottom(1).Render("Title"), "Title\n     "},
      {"top margin", Style().MarginTop(1).Render("help"), "    \nhelp"},
      {"tabs and CRLF; lines padded to the block", Style().Render("a\tb\r\nc"), "a    b\nc     "},
      {"emoji in a box", kBox.Render("ok \U0001F600"),
       "╭───────╮\n"
       "│ ok 😀 │\n"
       "╰───────╯"},
      {"some sides only",
       Style().BorderStyle(RoundedBorder(), true, false, true, false).Render("ab"), "──\nab\n──"},
  };
  // The rendered block is printed after the case name, so a failure shows the whole block and not
  // only a string diff.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name << "\n" << c.got;
  }
}

TEST(StyleRenderTest, BoxRuleWidthAndHeight) {
  // A box of width W and height H is W columns inside its border, and the
  // border adds one line above and below.
  std::string block = kBox.Width(30).Height(6).Render("line one\nline two");
  // The 30 inner columns plus the two border columns give 32. The 6 lines plus the top and bottom
  // border give 8.
  EXPECT_EQ(Width(block), 32);
  EXPECT_EQ(Height(block), 8);
  // Every line is padded to the full block, not only the first, so each line must measure 32
  // columns.
  for (std::string_view line : SplitLines(block)) EXPECT_EQ(Width(line), 32) << line;
}

TEST(StyleRenderTest, SettersReturnCopies) {
  Style base = Style().Padding(0, 1);
  Style wide = base.Width(10);
  EXPECT_EQ(base.GetWidth(), 0);
  EXPECT_EQ(wide.GetWidth(), 10);
  EXPECT_EQ(kBox.GetHorizontalFrameSize(), 4);
  EXPECT_EQ(kBox.GetVerticalFrameSize(), 2);
  // A padding of -3 counts as 0, so "x" comes out with no blank around it.
  EXPECT_EQ(Style().Padding(-3).Render("x"), "x");
}

TEST(WrapTest, Table) {
  struct Case {
    const char* in;
    int width;
    const char* want;
  } cases[] = {
      {"fits", 10, "fits"},
      {"one two three", 7, "one two\nthree"},
      {"one  two", 4, "one\ntwo"},
      {"supercalifragilistic is long", 8, "supercal\nifragili\nstic is\nlong"},
      {"  indented text here", 10, "  indented\ntext here"},
      {"keep\nnewlines here", 8, "keep\nnewlines\nhere"},
      {"日本語のテキスト", 5, "日本\n語の\nテキ\nスト"},
      {"a \U0001F600\U0001F600 b", 4, "a\n😀😀\nb"},
      {"a \U0001F600 \U0001F600 b", 4, "a 😀\n😀 b"},
      {"x", 0, "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Wrap(c.in, c.width), c.want) << c.in << " @" << c.width;
  }
}

TEST(WrapTest, StylesCarryOverBreaks) {
  std::string got = Wrap("\x1b[1mbold words here\x1b[0m", 10);
  // The bold sequence open at the break is closed at the end of the first line and reopened at the
  // start of the next.
  EXPECT_EQ(got, "\x1b[1mbold words\x1b[0m\n\x1b[1mhere\x1b[0m");
}

TEST(JoinTest, Horizontal) {
  EXPECT_EQ(JoinHorizontal(kTop, {kBox.Render("a\nb\nc"), "  ", kBox.Render("日本\U0001F600")}),
            "╭───╮  ╭────────╮\n"
            "│ a │  │ 日本😀 │\n"
            "│ b │  ╰────────╯\n"
            "│ c │            \n"
            "╰───╯            ");
  // Three spare lines are split with one above "Y" and two below.
  EXPECT_EQ(JoinHorizontal(kCenter, {"x\nx\nx\nx", "Y"}), "x \nxY\nx \nx ");
  EXPECT_EQ(JoinHorizontal(kBottom, {"a\nb", "c"}), "a \nbc");
  EXPECT_EQ(JoinHorizontal(kTop, {}), "");
}

TEST(JoinTest, Vertical) {
  // The widest line is 6 columns. "a" has 5 spare columns, 2 placed left and 3 right. "😀x" is 3
  // columns and gets 1 on the left and 2 on the right.
  EXPECT_EQ(JoinVertical(kCenter, {"日本語", "a", "\U0001F600x"}), "日本語\n  a   \n 😀x  ");
  EXPECT_EQ(JoinVertical(kLeft, {"abc", "d"}), "abc\nd  ");
  EXPECT_EQ(JoinVertical(kRight, {"abc", "d"}), "abc\n  d");
}

TEST(PlaceTest, Table) {
  // The block is 3 columns wide in an area of 10: 3 blanks go left and 4 go right. Of the 3 spare
  // lines, one goes above and two below.
  EXPECT_EQ(Place(10, 4, kCenter, kCenter, "日x"),
            "          \n"
            "   日x    \n"
            "          \n"
            "          ");
  EXPECT_EQ(Place(5, 2, kLeft, kTop, "ab"), "ab   \n     ");
  EXPECT_EQ(Place(5, 1, kRight, kTop, "ab"), "   ab");
  // A block larger than the area is shown whole.
  EXPECT_EQ(Place(2, 1, kLeft, kTop, "abcd\nef"), "abcd\nef  ");
}

// Restores the process-wide colour settings a test changed.
class ColorScope {
 public:
  // The members are set from the current settings before the body changes them, so the values
  // saved are the earlier ones.
  ColorScope(Profile p, bool dark) : profile_(ColorProfile()), dark_(HasDarkBackground()) {
    SetColorProfile(p);
    SetHasDarkBackground(dark);
  }
  // The saved settings are put back even when an EXPECT in the scope fails, because EXPECT does
  // not leave the scope early.
  ~ColorScope() {
    SetColorProfile(profile_);
    SetHasDarkBackground(dark_);
  }

 private:
  Profile profile_;
  bool dark_;
};

TEST(StyleColorTest, AdaptiveColourFollowsTheBackground) {
  Style s = Style().Foreground(AdaptiveColor{"#5A4FCF", "#9B8FFF"}).Bold();
  {
    ColorScope scope(Profile::kTrueColor, true);
    // With a dark background the second colour given is used. Bold and the true-colour foreground
    // share one escape sequence.
    EXPECT_EQ(s.Render("hi"), "\x1b[1;38;2;155;143;255mhi\x1b[0m");
  }
  {
    ColorScope scope(Profile::kTrueColor, false);
    EXPECT_EQ(s.Render("hi"), "\x1b[1;38;2;90;79;207mhi\x1b[0m");
  }
}

TEST(StyleColorTest, ReverseVideo) {
  ColorScope scope(Profile::kAnsi16, true);
  EXPECT_EQ(Style().Reverse().Render("x"), "\x1b[7mx\x1b[0m");
  // The profile changes inside the scope, and the destructor still puts back the profile saved
  // before the scope began.
  SetColorProfile(Profile::kNone);
  EXPECT_EQ(Style().Reverse().Render("x"), "x");
}

TEST(StyleColorTest, StyledBlocksMeasureByColumns) {
  ColorScope scope(Profile::kAnsi256, true);
  Style border = kBox.BorderForeground(Color("#374151")).Width(8);
  std::string inner = Style().Foreground(Color("9")).Render("日本");
  std::string block = border.Render(inner + " x");
  // The inner "日本 x" is 4 + 2 columns. The padding makes that 8, which is the set width, and the
  // border makes it 10, so nothing wraps.
  EXPECT_EQ(Width(block), 10);
  EXPECT_EQ(StripAnsi(block), "╭────────╮\n│ 日本 x │\n╰────────╯");
  // Each line is closed, so no colour leaks into the next.
  for (std::string_view line : SplitLines(block)) {
    // Each line ends with its own reset, so a terminal that draws the lines one at a time never
    // carries the border colour over.
    EXPECT_TRUE(line.ends_with("\x1b[0m")) << line;
  }
}

TEST(StyleColorTest, InnerResetDoesNotEndTheOuterStyle) {
  ColorScope scope(Profile::kAnsi16, true);
  std::string inner = Style().Bold().Render("b");
  std::string got = Style().Foreground("1").Render("a" + inner + "c");
  // The inner block's reset would otherwise end the red. The outer style reopens red after it, so
  // "c" stays red.
  EXPECT_EQ(got, "\x1b[31ma\x1b[1mb\x1b[0m\x1b[31mc\x1b[0m");
}

}  // namespace
}  // namespace tui
