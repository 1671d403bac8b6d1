#include "base/width.h"

#include <gtest/gtest.h>

namespace base::text {
namespace {

TEST(DisplayWidthTest, Table) {
  struct Case {
    const char* text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"日本語", 6},                                      // CJK: two columns each
      {"e\u0301", 1},                                     // combining acute accent
      {"\U0001F600", 2},                                  // emoji
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},  // ZWJ family
      {"\U0001F1E9\U0001F1EA", 2},                        // flag
      {"\u2764\uFE0F", 2},                                // heart with emoji presentation
      {"\u2764", 1},                                      // text presentation
      {"a\tb", 2},                                        // controls take no column
      {"\xff", 1},  // invalid byte shown as one replacement char
      {"한국어", 6},
      {"\u1100\u1161\u11A8", 2},  // conjoining jamo form one syllable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
  }
}

TEST(NextGraphemeTest, KeepsClustersWhole) {
  std::string s = "e\u0301x";
  Grapheme g = NextGrapheme(s);
  EXPECT_EQ(g.text, "e\u0301");
  EXPECT_EQ(g.width, 1);
  EXPECT_EQ(NextGrapheme("").text, "");
}

TEST(TruncateTest, NeverSplitsAWideCluster) {
  EXPECT_EQ(Truncate("日本語", 3), "日");
  EXPECT_EQ(Truncate("日本語", 4), "日本");
  EXPECT_EQ(Truncate("abc", 5), "abc");
  EXPECT_EQ(Truncate("abc", 0), "");
  EXPECT_EQ(Truncate("ae\u0301b", 2), "ae\u0301");
  EXPECT_EQ(Truncate("a\U0001F600", 2), "a");
}

TEST(PadRightTest, PadsToColumns) {
  EXPECT_EQ(PadRight("日", 4), "日  ");
  EXPECT_EQ(PadRight("abcdef", 3), "abcdef");
}

}  // namespace
}  // namespace base::text
