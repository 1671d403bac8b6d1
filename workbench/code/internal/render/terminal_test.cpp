/*
 * Tests the markdown terminal renderer. A table of markdown inputs and wrap widths checks the
 * plain layout: headings, breaks, lists, quotes, code, links, tables, wide characters and word
 * breaking. Colour tests use ColorScope to set the colour profile and background for a block. They
 * check that styles emit escapes only under a profile, and that the default palette follows the
 * background. One test renders a sample document at many widths, with and without colour, and
 * requires that stripping escapes gives the plain output back. The last test feeds very deep
 * nesting.
 */
#include "internal/render/terminal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tui/testing/color_scope.h"

#include <fstream>
#include <sstream>
#include <string>

#include "base/width.h"
#include "tui/ansi.h"
#include "tui/color.h"

namespace workbench::render {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds a renderer for `wrap` and `palette` and renders `markdown`. A failure to construct or
// render is recorded as a test failure and yields "", so the caller's comparison fails instead of
// reading an error value.
std::string Draw(std::string_view markdown, int wrap, const Palette& palette = LightPalette()) {
  auto r = NewTermRenderer(wrap, palette);
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return "";
  auto out = (*r)->Render(markdown);
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : "";
}

using tui::testing::ColorScope;

// Layout cases, worked. For a list numbered 3, 7 and 12, the numbers are right-aligned to the
// widest marker, giving " 3." and "12.". For indented code at wrap 24, two columns go to the
// indent, so the 28-digit line is cut after 22 digits. Each "日本語の文章" is six characters of two
// columns each, 12 columns in all, so two of them plus a blank fill exactly 25.
TEST(TermRendererTest, PlainConstructs) {
  struct Case {
    const char* name;
    const char* markdown;
    int wrap;
    const char* want;
  } cases[] = {
      {"heading levels", "# One\n\n### Three", 40, "# One\n\n### Three\n"},
      {"setext heading", "Title\n=====", 40, "# Title\n"},
      {"new lines kept", "first line\nsecond line", 40, "first line\nsecond line\n"},
      {"hard break", "first  \nsecond\\\nthird", 40, "first\nsecond\nthird\n"},
      {"inline styles are plain", "*a* **b** ~~c~~ `d` ***e***", 40, "a b c d e\n"},
      {"a single tilde is text", "~5 pages and ~3 scenes~", 40, "~5 pages and ~3 scenes~\n"},
      {"paragraph wraps at blanks", "one two three four five six seven", 24,
       "one two three four five\nsix seven\n"},
      {"long word is broken", "abcdefghijklmnopqrstuvwxyz0123", 24,
       "abcdefghijklmnopqrstuvwx\nyz0123\n"},
      {"wide characters count two columns", "日本語の文章 日本語の文章 日本語の文章", 25,
       "日本語の文章 日本語の文章\n日本語の文章\n"},
      {"bullets by depth", "- a\n  - b\n    - c\n      - d", 40,
       "• a\n  ◦ b\n    ▪ c\n      • d\n"},
      {"loose list", "- a\n\n- b", 40, "• a\n\n• b\n"},
      {"item text wraps under its start", "- one two three four five six seven", 24,
       "• one two three four\n  five six seven\n"},
      {"ordered items keep their numbers", "1. a\n1. b\n1. c", 40, "1. a\n1. b\n1. c\n"},
      {"numbers from the source, not counted", "3. a\n7. b\n12. c", 40, " 3. a\n 7. b\n12. c\n"},
      {"leading zeros kept", "007. a\n008. b", 40, "007. a\n008. b\n"},
      {"paren delimiter", "4) a\n2) b", 40, "4) a\n2) b\n"},
      {"numbers in a quote", "> 5. a\n> 9. b", 40, "│ 5. a\n│ 9. b\n"},
      {"numbers after a tab", "-\t2. a\n\t 6. b", 40, "• 2. a\n  6. b\n"},
      {"nested ordered in bullet", "- a\n  4. x\n  8. y", 40, "• a\n  4. x\n  8. y\n"},
      {"item with two paragraphs", "1. a\n\n   more\n2. b", 40, "1. a\n\n   more\n\n2. b\n"},
      {"block quote", "> a\n>\n> b", 40, "│ a\n│\n│ b\n"},
      {"quote wraps inside the bar", "> one two three four five six", 24,
       "│ one two three four\n│ five six\n"},
      {"rule spans the width", "a\n\n***\n\nb", 24, "a\n\n────────────────────────\n\nb\n"},
      {"fenced code keeps blanks", "```\n  x  =  1\n\nend\n```", 40, "    x  =  1\n\n  end\n"},
      {"code lines are cut, not wrapped", "    0123456789012345678901234567", 24,
       "  0123456789012345678901\n  234567\n"},
      {"link shows its address", "[outline](https://x.org/o)", 40, "outline (https://x.org/o)\n"},
      {"autolink shown once", "<https://x.org>", 40, "https://x.org\n"},
      {"html is text", "<b>hi</b>", 40, "<b>hi</b>\n"},
      {"table", "| a | b |\n|---|--:|\n| xx | 1 |", 40, "a  │ b\n───┼──\nxx │ 1\n"},
      {"table row with missing cells", "| a | b |\n|---|---|\n| x |", 40, "a │ b\n──┼──\nx │\n"},
      {"deep quotes stop indenting", "> > > > > > > > > > > > deep", 24, "│ │ │ │ │ │ │ │ deep\n"},
      {"deep lists stop indenting",
       "- a\n  - b\n    - c\n      - d\n        - e\n          - f\n            - g\n              "
       "- h\n                - i",
       24,
       "• a\n  ◦ b\n    ▪ c\n      • d\n        ◦ e\n          ▪ f\n            • g\n"
       "              ◦ h\n                ▪\n                i\n"},
      {"narrow table wraps its cells",
       "| name | notes |\n|---|---|\n| Mara | arrives late with the letter |", 24,
       "name │ notes\n─────┼──────────────────\nMara │ arrives late with\n     │ the letter\n"},
  };
  // The case name is streamed with the failure, so a broken row can be told from the others.
  for (const Case& c : cases) {
    EXPECT_EQ(Draw(c.markdown, c.wrap), c.want) << c.name;
  }
}

// Neither renderer is given a palette, so each takes the one matching the background at
// construction.
TEST(TermRendererTest, PaletteFollowsTheBackground) {
  ColorScope scope(tui::Profile::kTrueColor, true);
  auto dark = NewTermRenderer(40);
  // The background changes after `dark` is built but before either renders, so the two results
  // differ only if the palette is fixed when the renderer is made.
  tui::SetHasDarkBackground(false);
  auto light = NewTermRenderer(40);
  ASSERT_TRUE(dark.ok() && light.ok());
  const std::string onDark = *(*dark)->Render("# Title");
  const std::string onLight = *(*light)->Render("# Title");
  EXPECT_THAT(onDark, HasSubstr("38;2;155;143;255"));  // the primary colour for dark screens
  EXPECT_THAT(onLight, HasSubstr("38;2;90;79;207"));   // and for light ones
  // With escapes removed, the coloured heading is the same text as the plain one.
  EXPECT_EQ(tui::StripAnsi(onDark), "# Title\n");
}

// Bold, italic and strike appear as the standard SGR codes 1, 3 and 9. Bold italic combines both
// in one sequence, "1;3". Unstyled text emits no escape at all.
TEST(TermRendererTest, StylesInAColourTerminal) {
  ColorScope scope(tui::Profile::kAnsi256, false);
  EXPECT_THAT(Draw("**b**", 40), HasSubstr("\x1b[1m"));
  EXPECT_THAT(Draw("*i*", 40), HasSubstr("\x1b[3m"));
  EXPECT_THAT(Draw("~~s~~", 40), HasSubstr("\x1b[9m"));
  EXPECT_THAT(Draw("***both***", 40), HasSubstr("1;3"));
  EXPECT_THAT(Draw("plain", 40), Not(HasSubstr("\x1b")));
}

// Reads the whole file as bytes, with no newline translation. A file that cannot be read yields an
// empty string, which the test's non-empty assertion then stops on.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Colours must never move text: with escapes removed, a styled rendering is
// the plain one, and no line is wider than the wrap at any width.
TEST(TermRendererTest, ColourDoesNotChangeTheLayout) {
  const std::string doc =
      ReadFile(std::string(TAVIK_SOURCE_DIR) + "/workbench/code/internal/render/testdata/showcase.md");
  ASSERT_FALSE(doc.empty());
  // Widths 24, 31, 38 and so on up to 94, eleven in all; the next step, 101, passes the limit.
  for (int wrap = 24; wrap <= 100; wrap += 7) {
    const std::string plain = Draw(doc, wrap);
    std::string styled;
    {
      // The scope covers only the styled rendering, so the plain one above is drawn without
      // colour.
      ColorScope scope(tui::Profile::kTrueColor, true);
      styled = Draw(doc, wrap, DarkPalette());
    }
    // Without this check, a run that emitted no colour would pass the equality below vacuously.
    EXPECT_NE(styled, plain);
    EXPECT_EQ(tui::StripAnsi(styled), plain) << "wrap " << wrap;
    // Widths are measured on the plain output, which the check above makes equal to the styled
    // output with its escapes stripped.
    for (std::string_view line : tui::SplitLines(plain)) {
      EXPECT_LE(base::text::DisplayWidth(line), wrap) << "wrap " << wrap << ": «" << line << "»";
    }
  }
}

// Three extreme inputs: 5000 quote markers, emphasis wrapped in 3000 stars on each side, and 300
// list levels. Each must render something with no line wider than 24 columns.
TEST(TermRendererTest, DeepNestingIsDrawnWithoutFailing) {
  const std::string quotes = std::string(5000, '>') + " deep";
  const std::string emphasis = std::string(3000, '*') + "x" + std::string(3000, '*');
  std::string lists;
  // Level i is indented 2·i spaces, so the deepest item starts after 598 spaces.
  for (int i = 0; i < 300; ++i) lists += std::string(static_cast<size_t>(i) * 2, ' ') + "- l\n";
  for (const std::string& doc : {quotes, emphasis, lists}) {
    const std::string out = Draw(doc, 24);
    EXPECT_FALSE(out.empty());
    for (std::string_view line : tui::SplitLines(out)) {
      EXPECT_LE(base::text::DisplayWidth(line), 24) << "«" << line << "»";
    }
  }
  // The quote's text must survive even though the markers stop indenting.
  EXPECT_THAT(Draw(quotes, 24), HasSubstr("deep"));
}

}  // namespace
}  // namespace workbench::render
