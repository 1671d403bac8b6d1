/*
 * Checks the ansi routines against tables of inputs and wanted outputs: widths and stripping skip
 * CSI and OSC sequences, TruncateLine keeps styles and whole clusters, TruncateMiddle keeps both
 * ends, and StripControls removes escape sequences, controls and bidirectional marks. Each table
 * loop prints the failing input beside the mismatch.
 */
#include "tui/ansi.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tui {
namespace {

TEST(AnsiTest, WidthIgnoresEscapes) {
  EXPECT_EQ(Width("\x1b[1;38;5;99m日本\x1b[0m\nab"), 4);
  // The OSC hyperlink parts end with ST (ESC \), so only "link" is counted: 4 columns.
  EXPECT_EQ(Width("\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\"), 4);
  EXPECT_EQ(Width(""), 0);
  // The trailing newline opens a third, empty line.
  EXPECT_EQ(Height("a\nb\n"), 3);
  EXPECT_EQ(StripAnsi("\x1b[31mred\x1b[m plain"), "red plain");
}

TEST(AnsiTest, TruncateLine) {
  struct Case {
    const char* in;
    int width;
    const char* want;
  } cases[] = {
      {"hello", 3, "hel"},
      {"hello", 9, "hello"},
      {"日本語", 3, "日"},
      {"\x1b[1mbold text\x1b[0m", 4, "\x1b[1mbold\x1b[0m"},
      {"\x1b[1mbold\x1b[0m", 4, "\x1b[1mbold\x1b[0m"},
      {"e\u0301te\u0301", 2, "e\u0301t"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateLine(c.in, c.width), c.want) << c.in;
  }
}

TEST(AnsiTest, TruncateMiddleKeepsBothEnds) {
  struct Case {
    const char* in;
    int width;
    const char* want;
  } cases[] = {
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghij", 7, "abc…hij"},
      {"abcdefghij", 6, "abc…ij"},
      {"abcdefghij", 2, "a…"},
      {"abcdefghij", 1, "…"},
      {"abcdefghij", 0, ""},
      // A wide character that would straddle a side is left out.
      {"日本語日本語", 6, "日…語"},
      {"日本語日本語", 8, "日本…語"},
      {"\x1b[1mbold text here\x1b[0m", 9, "bold…here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateMiddle(c.in, c.width), c.want) << c.in << " " << c.width;
    // Beyond the exact result, every output must fit its width; std::max holds the bound at 0 for
    // width 0.
    EXPECT_LE(Width(TruncateMiddle(c.in, c.width)), std::max(0, c.width)) << c.in;
  }
}

TEST(AnsiTest, StripControlsMakesOutsideTextSafe) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", "plain text"},
      {"keep\nnew lines\tand tabs", "keep\nnew lines\tand tabs"},
      {"a\x1b[2Jb", "ab"},  // CSI: clear screen
      {"a\x1b]0;title\x07"
       "b",
       "ab"},                                // OSC ended by BEL
      {"a\x1b]52;c;ZXZpbA==\x1b\\b", "ab"},  // clipboard write, ended by ST
      {"a\x1bPq#0;2;0;0;0\x1b\\b", "ab"},    // DCS
      {"a\x1b"
       "cb",
       "ab"},  // reset terminal
      {"line\r\n", "line\n"},
      {"bell\x07 back\x08 del\x7f", "bell back del"},
      {"c1\xc2\x9b"
       "31mred",
       "c1red"},                     // C1 CSI
      {"c1\xc2\x85next", "c1next"},  // C1 NEL
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"日本 \U0001F600 é", "日本 \U0001F600 é"},
      {"unterminated\x1b]0;title", "unterminated"},
      // Bidirectional embeddings, overrides (U+202A-U+202E) and isolates
      // (U+2066-U+2069); the characters around those ranges stay.
      {"a\u202ab\u202bc\u202cd\u202de\u202ef", "abcdef"},
      {"a\u2066b\u2067c\u2068d\u2069e", "abcde"},
      {"\u2029\u202f\u2064\u206a", "\u2029\u202f\u2064\u206a"},
  };
  // PrintToString shows a failing input's raw bytes, which may hold escapes and invalid UTF-8; the
  // last case checks that characters just outside the bidirectional ranges survive.
  for (const auto& c : cases) {
    EXPECT_EQ(StripControls(c.in), c.want) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace tui
