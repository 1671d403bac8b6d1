/*
 * Tests that, with no colour profile set, the shared styles render plain text with only their
 * margins and borders. It also checks that a sized box fills its interior, and that inside a
 * ColorScope each colour renders as the light or dark value of its pair.
 */
#include "internal/styles/styles.h"

#include <gtest/gtest.h>

#include "tui/testing/color_scope.h"

#include "tui/ansi.h"

namespace workbench::styles {
namespace {

using tui::testing::ColorScope;

TEST(StylesTest, PlainRenderings) {
  // The margin line is blank, padded to the 14 columns of the text.
  EXPECT_EQ(TitleStyle.Render("Tavik Projects"), "Tavik Projects\n              ");
  EXPECT_EQ(HelpStyle.Render("q quit"), "      \nq quit");
  for (const tui::Style* s :
       {&SubtitleStyle, &HighlightStyle, &MutedStyle, &ErrorStyle, &SuccessStyle}) {
    EXPECT_EQ(s->Render("text"), "text");
  }
  // One padding column on each side makes the border four dashes wider than "body", six in all.
  EXPECT_EQ(BoxStyle.Render("body"),
            "╭──────╮\n"
            "│ body │\n"
            "╰──────╯");
}

TEST(StylesTest, BoxOfWidthAndHeight) {
  // Width 24 counts the padding inside the border; the border adds two, giving 26. Height 3 gives
  // two text rows and one blank row, plus two border rows, 5 in all.
  std::string box = BoxStyle.Width(24).Height(3).Render("one\ntwo");
  EXPECT_EQ(tui::Width(box), 26);
  EXPECT_EQ(tui::Height(box), 5);
  EXPECT_EQ(box,
            "╭────────────────────────╮\n"
            "│ one                    │\n"
            "│ two                    │\n"
            "│                        │\n"
            "╰────────────────────────╯");
  // Deriving a variant leaves the shared style unchanged.
  EXPECT_EQ(BoxStyle.GetWidth(), 0);
}

TEST(StylesTest, ColoursFollowTheBackground) {
  {
    ColorScope scope(tui::Profile::kTrueColor, true);
    // A dark background takes the second value of a pair: "#9B8FFF" becomes 155;143;255, and bold
    // joins the colour in a single sequence.
    EXPECT_EQ(HighlightStyle.Render("x"), "\x1b[1;38;2;155;143;255mx\x1b[0m");
    EXPECT_EQ(ErrorStyle.Render("x"), "\x1b[38;2;248;113;113mx\x1b[0m");
    EXPECT_TRUE(BoxStyle.Render("x").starts_with("\x1b[38;2;55;65;81m╭"));
  }
  {
    // A light background takes the first value of a pair: "#16A34A" becomes 22;163;74.
    ColorScope scope(tui::Profile::kTrueColor, false);
    EXPECT_EQ(SuccessStyle.Render("x"), "\x1b[38;2;22;163;74mx\x1b[0m");
    EXPECT_EQ(MutedStyle.Render("x"), "\x1b[38;2;107;114;128mx\x1b[0m");
  }
}

}  // namespace
}  // namespace workbench::styles
