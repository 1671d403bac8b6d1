/*
 * Tests cover the entry format, value quoting, the clock text, how the history store splits, trims
 * and bounds lines, and logging from many threads. The history is shared by the whole process, so
 * each test that reads it calls Clear first. Tests of the store alone use their own HistoryStore.
 */
#include "internal/activity/activity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace workbench::activity {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

TEST(ActivityTest, InfoLineHasTimeLevelMessageAndPairs) {
  Clear();
  Info("x", "user", 1);
  std::vector<std::string> h = History();
  ASSERT_EQ(h.size(), 1u);
  // The clock is live, so only its shape is matched.
  EXPECT_THAT(h[0], MatchesRegex("[0-9]{1,2}:[0-9]{2}(AM|PM) INFO x user=1"));
}

TEST(ActivityTest, LevelsAndDebugDropped) {
  Clear();
  Debug("hidden", "k", "v");
  EXPECT_THAT(History(), IsEmpty());
  Warn("w");
  // The error's text holds spaces, so it is quoted.
  Error("e", "error", base::Error("exit status 1"));
  std::vector<std::string> h = History();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_THAT(h[0], MatchesRegex("[0-9]{1,2}:[0-9]{2}(AM|PM) WARN w"));
  EXPECT_THAT(h[1], MatchesRegex("[0-9]{1,2}:[0-9]{2}(AM|PM) ERRO e error=\"exit status 1\""));
}

TEST(ActivityTest, ClockText) {
  struct Case {
    int hour, minute;
    std::string want;
  };
  const Case cases[] = {
      {0, 5, "12:05AM"},  {1, 0, "1:00AM"},  {11, 59, "11:59AM"},
      {12, 0, "12:00PM"}, {15, 4, "3:04PM"}, {23, 59, "11:59PM"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatClock(c.hour, c.minute), c.want);
}

// Each case logs one key "k" with the given value; the last check shows several pairs in order.
TEST(ActivityTest, ValueQuoting) {
  struct Case {
    Arg value;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "k=plain"},
      {"", "k=\"\""},
      {"exit status 1", "k=\"exit status 1\""},
      {"a=b", "k=\"a=b\""},
      {"say \"hi\"", "k=\"say \\\"hi\\\"\""},
      {"tab\there", "k=\"tab\\there\""},
      {"bell\a", "k=\"bell\\a\""},
      {"Été", "k=Été"},
      {"/tmp/a b.zezi", "k=\"/tmp/a b.zezi\""},
      {42, "k=42"},
      {-7L, "k=-7"},
      {true, "k=true"},
      {1.5, "k=1.5"},
      {1e6, "k=1e+06"},
      {base::Duration::Milliseconds(1500), "k=1.5s"},
      {std::optional<base::Error>(), "k=<nil>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatEntry("3:04PM", Level::kInfo, "m", {"k", c.value}),
              "3:04PM INFO m " + c.want + "\n");
  }
  EXPECT_EQ(
      FormatEntry("3:04PM", Level::kWarn, "view changed", {"from", "welcome", "to", "import"}),
      "3:04PM WARN view changed from=welcome to=import\n");
}

TEST(ActivityTest, MultiLineValueGivesOneHistoryLinePerLine) {
  Clear();
  Info("tool output", "out", "first line\n  second line\nthird line");
  std::vector<std::string> h = History();
  ASSERT_EQ(h.size(), 3u);
  // The value holds line feeds, so it is not quoted. Its second line loses its leading spaces when
  // the store trims it.
  EXPECT_THAT(h[0], MatchesRegex("[0-9]{1,2}:[0-9]{2}(AM|PM) INFO tool output out=first line"));
  EXPECT_EQ(h[1], "second line");
  EXPECT_EQ(h[2], "third line");
}

TEST(HistoryStoreTest, SplitsTrimsAndHoldsThePendingTail) {
  HistoryStore s;
  EXPECT_EQ(s.Write("abc"), 3u);
  EXPECT_THAT(s.Lines(), IsEmpty());
  s.Write("def\n");
  EXPECT_THAT(s.Lines(), ElementsAre("abcdef"));

  // Blank lines and white-space-only lines are dropped, and the trailing "\r" is trimmed, so only
  // "a" is added.
  s.Write("\n\n\n");
  s.Write("   \t \n");
  s.Write("  a  \r\n");
  EXPECT_THAT(s.Lines(), ElementsAre("abcdef", "a"));

  // "thr" has no line feed yet; it joins the next write to form "three".
  s.Write("one\ntwo\nthr");
  EXPECT_THAT(s.Lines(), ElementsAre("abcdef", "a", "one", "two"));
  s.Write("ee\n");
  EXPECT_THAT(s.Lines(), ElementsAre("abcdef", "a", "one", "two", "three"));
}

TEST(HistoryStoreTest, ClearDropsLinesAndPendingTail) {
  HistoryStore s;
  s.Write("kept\npartial");
  s.Clear();
  EXPECT_THAT(s.Lines(), IsEmpty());
  s.Write(" line\n");
  EXPECT_THAT(s.Lines(), ElementsAre("line"));
}

TEST(HistoryStoreTest, KeepsTheNewest2000) {
  HistoryStore s;
  // 2001 lines go into a store of 2000, so "entry 1" is dropped.
  for (int i = 1; i <= 2001; ++i) s.Write("entry " + std::to_string(i) + "\n");
  std::vector<std::string> lines = s.Lines();
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front(), "entry 2");
  EXPECT_EQ(lines.back(), "entry 2001");
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], "entry " + std::to_string(i + 2));
}

TEST(ActivityTest, ConcurrentLoggersLeaveWholeLines) {
  struct Shape {
    int threads, perThread;
  };
  for (Shape shape : {Shape{4, 100}, Shape{8, 400}}) {
    Clear();
    std::vector<std::thread> threads;
    for (int t = 0; t < shape.threads; ++t) {
      threads.emplace_back([t, n = shape.perThread] {
        for (int i = 0; i < n; ++i) Info("entry", "thread", t, "n", i);
        (void)History();  // readers run beside the writers
      });
    }
    for (std::thread& th : threads) th.join();
    std::vector<std::string> h = History();
    // With 4×100 = 400 entries all are kept; with 8×400 = 3200 only the newest 2000 are kept.
    size_t want = std::min<size_t>(2000, static_cast<size_t>(shape.threads * shape.perThread));
    ASSERT_EQ(h.size(), want);
    const auto whole = MatchesRegex("[0-9]{1,2}:[0-9]{2}(AM|PM) INFO entry thread=[0-9]+ n=[0-9]+");
    // Every line must match the whole pattern, which shows that entries from different threads
    // never mixed.
    for (const std::string& line : h) ASSERT_THAT(line, whole);
  }
}

TEST(ActivityTest, ClearThenLogAgain) {
  // Whatever earlier tests left in the history does not matter, since Clear follows.
  Info("before");
  Clear();
  EXPECT_THAT(History(), IsEmpty());
  Info("activity log cleared");
  ASSERT_EQ(History().size(), 1u);
}

}  // namespace
}  // namespace workbench::activity
