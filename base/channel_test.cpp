/*
 * Tests Channel<T> for order, drops by TrySend when full, the capacity floor of one, Close, stop
 * tokens ending waits, a FakeClock-driven time-out and delivery across many threads. Each test
 * makes its own channels. Every thread it starts is joined, or its future is read, before the test
 * returns, so no thread outlives the channel it uses.
 */
#include "base/channel.h"

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace base {
namespace {

using std::chrono::seconds;

// With capacity 3, the fourth TrySend sees size 3 >= capacity. Receiving 1 frees a slot, so 5 fits
// behind 2 and 3, and Drain returns them in that order.
TEST(ChannelTest, KeepsOrderAndDropsWhatDoesNotFit) {
  Channel<int> ch(3);
  EXPECT_EQ(ch.Capacity(), 3u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4));  // full: dropped, never waits
  EXPECT_EQ(ch.Size(), 3u);
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_TRUE(ch.TrySend(5));
  EXPECT_EQ(ch.Drain(), (std::vector<int>{2, 3, 5}));
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  EXPECT_TRUE(ch.Drain().empty());

  Channel<int> zero(0);  // a channel always holds at least one value
  EXPECT_EQ(zero.Capacity(), 1u);
}

TEST(ChannelTest, CloseRefusesSendsButHandsOutWhatIsQueued) {
  // A move-only value type shows that the channel only moves values in and out, never copies them.
  Channel<std::unique_ptr<std::string>> ch(4);
  EXPECT_TRUE(ch.Send(std::make_unique<std::string>("a")));
  EXPECT_TRUE(ch.Send(std::make_unique<std::string>("b")));
  ch.Close();
  ch.Close();  // twice is harmless
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send(std::make_unique<std::string>("c")));
  EXPECT_FALSE(ch.TrySend(std::make_unique<std::string>("d")));
  auto a = ch.Receive();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(**a, "a");
  auto b = ch.TryReceive();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(**b, "b");
  EXPECT_EQ(ch.Receive(), std::nullopt);  // closed and empty: no wait
}

TEST(ChannelTest, CloseWakesBlockedSendersAndReceivers) {
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(1));
  // The sender may or may not be waiting yet when Close runs. Either way Send ends false, because
  // the wait's predicate turns true on closed_ and the closed_ check follows it.
  std::future<bool> sender = std::async(std::launch::async, [&] { return full.Send(2); });
  Channel<int> empty(1);
  std::future<std::optional<int>> receiver =
      std::async(std::launch::async, [&] { return empty.Receive(); });
  full.Close();
  empty.Close();
  EXPECT_FALSE(sender.get());
  EXPECT_EQ(receiver.get(), std::nullopt);
  EXPECT_EQ(full.Drain(), std::vector<int>{1});  // the refused value never went in
}

TEST(ChannelTest, AStopEndsWaitingSendsAndReceives) {
  std::stop_source stop;
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(1));
  std::future<bool> sender =
      std::async(std::launch::async, [&] { return full.Send(2, stop.get_token()); });
  Channel<int> empty(1);
  std::future<std::optional<int>> receiver =
      std::async(std::launch::async, [&] { return empty.Receive(stop.get_token()); });
  // As with Close, the stop may land before or during each wait. A wait on a stopped token returns
  // its predicate, which is false here, so both calls fail.
  stop.request_stop();
  EXPECT_FALSE(sender.get());
  EXPECT_EQ(receiver.get(), std::nullopt);
  EXPECT_EQ(full.Drain(), std::vector<int>{1});
  EXPECT_FALSE(full.Closed());

  // With the token already stopped nothing waits, but a value that is there
  // or room that is free is still used.
  EXPECT_EQ(full.Receive(stop.get_token()), std::nullopt);
  // The channel is empty after Drain, so Send's predicate is true at once and the stopped token
  // does not matter.
  EXPECT_TRUE(full.Send(3, stop.get_token()));
  EXPECT_EQ(full.Receive(stop.get_token()), 3);
}

// A receive with a time-out: a timer on the fake clock stops the wait. No
// real time passes.
TEST(ChannelTest, ATimerOnTheFakeClockEndsAWait) {
  FakeClock clock;
  Channel<std::string> ch(8);
  std::stop_source timeout;
  std::jthread timer([&](std::stop_token cancel) {
    if (clock.SleepFor(Duration::Seconds(5), cancel)) timeout.request_stop();
  });
  // Waiting until the timer sleeps keeps the Advance calls from running first. Otherwise the
  // timer's deadline would be counted from the moved clock.
  ASSERT_TRUE(clock.WaitForSleepers(1));

  ASSERT_TRUE(ch.Send("before the time-out"));
  EXPECT_EQ(ch.Receive(timeout.get_token()), "before the time-out");

  std::future<std::optional<std::string>> waiting =
      std::async(std::launch::async, [&] { return ch.Receive(timeout.get_token()); });
  // The deadline is start+5s and now is start+4s, so the timer sleeps on and the receive is still
  // blocked.
  clock.Advance(Duration::Seconds(4));
  EXPECT_EQ(waiting.wait_for(seconds(0)), std::future_status::timeout);
  EXPECT_FALSE(timeout.stop_requested());
  // Reaching start+5s wakes the timer, which stops the token. Receive on an empty channel then
  // returns nullopt, whether it was already waiting or not.
  clock.Advance(Duration::Seconds(1));
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_TRUE(timeout.stop_requested());
}

TEST(ChannelTest, ABoundedChannelCarriesEveryValueOnceAcrossThreads) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kEach = 5000;
  // Capacity 8 against 20000 values makes producers wait often, so the full-channel path is
  // exercised under contention.
  Channel<int> ch(8);
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      while (auto v = ch.Receive()) got[c].push_back(*v);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.Send(p * kEach + i));
    });
  }
  for (auto& t : producers) t.join();
  // Closing only after every producer has joined means no Send is refused. Consumers empty the
  // queue and then get nullopt.
  ch.Close();
  for (auto& t : consumers) t.join();

  std::set<int> all;
  for (const auto& values : got) {
    // Each consumer sees each producer's values in the order they were sent.
    std::vector<int> last(kProducers, -1);
    for (int v : values) {
      // v / kEach recovers the producer: 7342 / 5000 is 1, producer 1's 2342nd value.
      EXPECT_GT(v, last[v / kEach]);
      last[v / kEach] = v;
      EXPECT_TRUE(all.insert(v).second) << v << " delivered twice";
    }
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kProducers * kEach));
}

TEST(ChannelTest, DroppingProducersNeverBlockBehindASlowReceiver) {
  Channel<int> ch(16);
  std::atomic<int> accepted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (ch.TrySend(i)) accepted.fetch_add(1);
      }
    });
  }
  for (auto& t : producers) t.join();  // no receiver at all: nothing waits
  // With no receiver, the first 16 TrySends across all threads fill the queue and every later one
  // sees it full, so exactly 16 are accepted.
  EXPECT_EQ(accepted.load(), 16);
  EXPECT_EQ(ch.Drain().size(), 16u);
}

}  // namespace
}  // namespace base
