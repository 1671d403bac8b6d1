#include "tui/spinner.h"

#include <gtest/gtest.h>

namespace tui {
namespace {

SpinnerTickMsg TickOf(const Cmd& cmd) {
  Msg m = cmd();
  const SpinnerTickMsg* t = m.As<SpinnerTickMsg>();
  EXPECT_NE(t, nullptr);
  return t != nullptr ? *t : SpinnerTickMsg{};
}

Spinner Fast(SpinnerFrames frames) {
  frames.Interval = base::Duration::Milliseconds(1);
  return Spinner(std::move(frames));
}

TEST(SpinnerTest, TicksAdvanceTheFramesInACycle) {
  Spinner s = Fast(DotSpinner());
  EXPECT_EQ(s.View(), "⣾ ");
  Cmd next = s.Tick();
  const char* want[] = {"⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ ", "⣾ ", "⣽ "};
  for (const char* frame : want) {
    SpinnerTickMsg t = TickOf(next);
    EXPECT_EQ(t.ID, s.ID());
    next = s.Update(t);
    ASSERT_TRUE(next);
    EXPECT_EQ(s.View(), frame);
  }
}

TEST(SpinnerTest, ARestartedSpinnerKeepsOneTickChain) {
  Spinner s = Fast(LineSpinner());
  SpinnerTickMsg first = TickOf(s.Tick());
  SpinnerTickMsg restart = TickOf(s.Tick());  // started again before the first tick arrived

  Cmd chain = s.Update(first);
  ASSERT_TRUE(chain);
  EXPECT_EQ(s.Frame(), 1);
  // The second chain's tick is stale now: it neither advances nor re-arms.
  EXPECT_FALSE(s.Update(restart));
  EXPECT_EQ(s.Frame(), 1);

  // The surviving chain goes on; its old ticks are dropped too.
  SpinnerTickMsg second = TickOf(chain);
  EXPECT_TRUE(s.Update(second));
  EXPECT_FALSE(s.Update(second));
  EXPECT_FALSE(s.Update(first));
  EXPECT_EQ(s.Frame(), 2);
  EXPECT_EQ(s.View(), "-");
}

TEST(SpinnerTest, TicksOfAnotherSpinnerAreIgnored) {
  Spinner a = Fast(LineSpinner());
  Spinner b = Fast(LineSpinner());
  EXPECT_NE(a.ID(), b.ID());
  EXPECT_FALSE(b.Update(TickOf(a.Tick())));
  EXPECT_EQ(b.Frame(), 0);
  EXPECT_FALSE(a.Update(Msg(KeyMsg{"x", "x"})));

  // A copy is the same spinner held elsewhere: it takes the original's ticks.
  Spinner copy = a;
  EXPECT_EQ(copy.ID(), a.ID());
  EXPECT_TRUE(copy.Update(TickOf(a.Tick())));
}

TEST(SpinnerTest, StoppedSpinnerRestartsFromItsFrame) {
  Spinner s = Fast(MiniDotSpinner());
  EXPECT_EQ(s.Frames.Frames.size(), 10u);
  EXPECT_EQ(MiniDotSpinner().Interval, base::Duration::Nanoseconds(83333333));
  EXPECT_EQ(DotSpinner().Interval, base::Duration::Milliseconds(100));
  ASSERT_TRUE(s.Update(TickOf(s.Tick())));  // the next tick is dropped by the owner: stopped
  EXPECT_EQ(s.View(), "⠙");
  ASSERT_TRUE(s.Update(TickOf(s.Tick())));  // restarted
  EXPECT_EQ(s.View(), "⠹");
}

}  // namespace
}  // namespace tui
