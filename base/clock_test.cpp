/*
 * Tests FakeClock and RealClock. FakeClock starts at a fixed instant and moves only through
 * Advance or Set, never backwards. It wakes each blocked SleepUntil or SleepFor once its time
 * reaches that sleeper's deadline, and a stop token ends a sleep early with false. Sleepers run on
 * std::async threads, and WaitForSleepers makes sure they are blocked before the clock moves, so
 * the move, not a deadline already past, is what wakes them. RealClock is checked against the wall
 * clock, with short sleeps.
 */
#include "base/clock.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using std::chrono::seconds;

TEST(FakeClockTest, MovesOnlyForwardAndOnlyWhenTold) {
  FakeClock clock;
  const Time start = clock.Now();
  EXPECT_EQ(start.FormatRFC3339(), "2026-01-01T00:00:00Z");
  EXPECT_EQ(clock.Now(), start);
  clock.Advance(Duration::Seconds(90));
  EXPECT_EQ(clock.Now().Sub(start), Duration::Seconds(90));
  // Neither a negative Advance nor a Set to an earlier time moves the clock: the check below still
  // finds it 90 seconds after the start.
  clock.Advance(Duration::Seconds(-30));  // never back
  clock.Set(start);
  EXPECT_EQ(clock.Now().Sub(start), Duration::Seconds(90));
  // Set forward goes straight to the given time, from start+90s to start+1h, not by adding to the
  // current time.
  clock.Set(start.Add(Duration::Hours(1)));
  EXPECT_EQ(clock.Now().Sub(start), Duration::Hours(1));
}

TEST(FakeClockTest, SleepersWakeWhenTheClockPassesTheirDeadline) {
  FakeClock clock;
  const Time deadline = clock.Now().Add(Duration::Seconds(10));
  // A deadline that is already here does not wait.
  EXPECT_TRUE(clock.SleepUntil(clock.Now()));

  std::future<bool> early = std::async(std::launch::async, [&] {
    return clock.SleepUntil(deadline.Add(Duration::Seconds(-5)));
  });
  std::future<bool> late = std::async(std::launch::async, [&] { return clock.SleepUntil(deadline); });
  // Both threads must be blocked inside SleepUntil before the Advance, or they could start after
  // it and return at once.
  ASSERT_TRUE(clock.WaitForSleepers(2));

  clock.Advance(Duration::Seconds(5));
  EXPECT_TRUE(early.get());
  // The later sleeper is still waiting: its moment has not come.
  EXPECT_EQ(late.wait_for(seconds(0)), std::future_status::timeout);
  EXPECT_EQ(clock.Sleepers(), 1u);

  // The clock is now at deadline-1s, so late keeps waiting; the final +1s lands exactly on its
  // deadline, which is enough to wake it.
  clock.Advance(Duration::Seconds(4));
  EXPECT_EQ(late.wait_for(seconds(0)), std::future_status::timeout);
  clock.Advance(Duration::Seconds(1));
  EXPECT_TRUE(late.get());
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(FakeClockTest, AStopEndsTheSleepWithoutTheClockMoving) {
  FakeClock clock;
  std::stop_source stop;
  std::future<bool> sleeper = std::async(std::launch::async, [&] {
    return clock.SleepFor(Duration::Hours(1), stop.get_token());
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.request_stop();
  // False tells a stopped sleep from one that reached its deadline, and the sleeper is no longer
  // counted.
  EXPECT_FALSE(sleeper.get());
  EXPECT_EQ(clock.Sleepers(), 0u);

  // A stopped token ends WaitForSleepers too.
  EXPECT_FALSE(clock.WaitForSleepers(1, stop.get_token()));
}

TEST(FakeClockTest, NextDeadlineLetsATestJumpFromTimerToTimer) {
  FakeClock clock;
  const Time start = clock.Now();
  std::future<bool> a = std::async(std::launch::async, [&] {
    return clock.SleepUntil(start.Add(Duration::Seconds(3)));
  });
  std::future<bool> b = std::async(std::launch::async, [&] {
    return clock.SleepUntil(start.Add(Duration::Seconds(1)));
  });
  ASSERT_TRUE(clock.WaitForSleepers(2));
  // b was started second but has the earlier deadline, start+1s; the earliest pending deadline
  // comes back first.
  std::optional<Time> next = clock.WaitForNextDeadline();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, start.Add(Duration::Seconds(1)));
  // Setting exactly to b's deadline wakes b only; a, due at start+3s, is still pending for the
  // next call.
  clock.Set(*next);
  EXPECT_TRUE(b.get());
  // The moment just reached no longer counts as to come.
  next = clock.WaitForNextDeadline();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, start.Add(Duration::Seconds(3)));
  clock.Set(*next);
  EXPECT_TRUE(a.get());

  std::stop_source stop;
  stop.request_stop();
  // With no sleeper left and the token already stopped, the call returns nullopt instead of
  // blocking.
  EXPECT_EQ(clock.WaitForNextDeadline(stop.get_token()), std::nullopt);  // nobody waits
}

TEST(RealClockTest, SleepsUntilTheDeadlineOrTheStop) {
  Clock& clock = RealClock();
  const Time before = clock.Now();
  // A deadline one second in the past returns true without sleeping.
  EXPECT_TRUE(clock.SleepUntil(before.Add(Duration::Seconds(-1))));
  EXPECT_TRUE(clock.SleepFor(Duration::Milliseconds(5)));
  EXPECT_GE(clock.Now().Sub(before), Duration::Milliseconds(5));

  std::stop_source stop;
  std::future<bool> sleeper = std::async(std::launch::async, [&] {
    return clock.SleepFor(Duration::Hours(1), stop.get_token());
  });
  // The stop may come before the thread has begun sleeping; the sleep must still end with false
  // rather than last the hour.
  stop.request_stop();
  EXPECT_FALSE(sleeper.get());
}

}  // namespace
}  // namespace base
