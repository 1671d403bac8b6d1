#include "base/answer_budget.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/process_helpers.h"

namespace base::answer {
namespace {

using base::testing::Eventually;
using std::chrono::milliseconds;

constexpr size_t MiB = size_t{1} << 20;
const std::string kNoRoom = "tool answers in flight exceed the 100 MiB limit; try again later";

// reserveAsync: lease.Reserve on a thread of its own.
std::future<Status> reserveAsync(Lease& lease, size_t bytes, std::stop_token stop = {},
                                 Deadline deadline = {}) {
  return std::async(std::launch::async, [&lease, bytes, stop, deadline] {
    return lease.Reserve(bytes, stop, deadline);
  });
}

bool ready(std::future<Status>& f) {
  return f.wait_for(milliseconds(0)) == std::future_status::ready;
}

TEST(AnswerBudgetTest, RoomIsTakenAtOnceAndGivenBackWhenTheLeaseEnds) {
  Budget budget(100 * MiB);
  {
    Lease a(budget);
    ASSERT_TRUE(a.Reserve(60 * MiB).ok());
    Lease b(budget);
    ASSERT_TRUE(b.Reserve(40 * MiB).ok());  // exactly full
    EXPECT_EQ(budget.Used(), 100 * MiB);
    std::string text(10 * MiB, 'x');
    b.Free(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(b.Held(), 30 * MiB);
    b.Release(100 * MiB);  // never more than it holds
    EXPECT_EQ(b.Held(), 0u);
    EXPECT_EQ(budget.Used(), 60 * MiB);
  }
  EXPECT_EQ(budget.Used(), 0u);
  EXPECT_EQ(budget.Waiting(), 0u);
}

// What could never fit is refused at once, naming the limit; the lease
// keeps what it held.
TEST(AnswerBudgetTest, WhatCouldNeverFitIsRefusedAtOnce) {
  Budget budget(100 * MiB);
  Lease a(budget);
  ASSERT_TRUE(a.Reserve(70 * MiB).ok());
  Status st = a.Reserve(31 * MiB);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), kNoRoom);
  EXPECT_TRUE(st.error().Is(&kErrNoRoom));
  EXPECT_EQ(a.Held(), 70 * MiB);
  Lease b(budget);
  EXPECT_EQ(b.Reserve(101 * MiB).error().Text(), kNoRoom);
  EXPECT_EQ(budget.Used(), 70 * MiB);
  EXPECT_EQ(NoRoom().Text(), "tool answers in flight exceed the 832 MiB limit; try again later");
}

// A reservation without room waits until room is given back, until its
// deadline (refused naming the limit) or until its stop (canceled); a wait
// that ends without room takes nothing.
TEST(AnswerBudgetTest, AReservationWaitsForRoomItsDeadlineOrItsStop) {
  Budget budget(100 * MiB);
  auto holder = std::make_unique<Lease>(budget);
  ASSERT_TRUE(holder->Reserve(80 * MiB).ok());

  {
    Lease waiter(budget);
    std::future<Status> r = reserveAsync(waiter, 30 * MiB);
    ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 1; }));
    EXPECT_FALSE(ready(r));
    holder->Release(5 * MiB);  // still no room for 30
    EXPECT_FALSE(r.wait_for(milliseconds(50)) == std::future_status::ready);
    holder->Release(5 * MiB);
    EXPECT_TRUE(r.get().ok());
    EXPECT_EQ(budget.Used(), 100 * MiB);
  }
  EXPECT_EQ(budget.Used(), 70 * MiB);

  {
    Lease waiter(budget);
    Status st = waiter.Reserve(40 * MiB, {}, std::chrono::steady_clock::now() + milliseconds(50));
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), kNoRoom);
    EXPECT_EQ(waiter.Held(), 0u);
  }

  {
    Lease waiter(budget);
    ASSERT_TRUE(waiter.Reserve(10 * MiB).ok());
    std::stop_source stop;
    std::future<Status> r = reserveAsync(waiter, 40 * MiB, stop.get_token());
    ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 1; }));
    stop.request_stop();
    Status st = r.get();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(&kErrCanceled)) << st.error().Text();
    EXPECT_EQ(waiter.Held(), 10 * MiB);
    // Stopped before it asks: canceled at once, unless there is room.
    EXPECT_TRUE(waiter.Reserve(40 * MiB, stop.get_token()).error().Is(&kErrCanceled));
    EXPECT_TRUE(waiter.Reserve(MiB, stop.get_token()).ok());
  }
  {
    // A lease's own stop ends the waits of reservations given none.
    std::stop_source stop;
    Lease waiter(budget, stop.get_token());
    std::future<Status> r = reserveAsync(waiter, 40 * MiB);
    ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 1; }));
    stop.request_stop();
    EXPECT_TRUE(r.get().error().Is(&kErrCanceled));
    EXPECT_EQ(waiter.Held(), 0u);
  }
  holder.reset();
  EXPECT_EQ(budget.Used(), 0u);
  EXPECT_EQ(budget.Waiting(), 0u);
}

// Leases are served oldest first: a younger one takes no room while an
// older one waits, even room that would fit it.
TEST(AnswerBudgetTest, AnOlderWaiterIsServedFirst) {
  Budget budget(100 * MiB);
  Lease holder(budget);
  ASSERT_TRUE(holder.Reserve(90 * MiB).ok());
  Lease older(budget);
  Lease younger(budget);
  std::future<Status> first = reserveAsync(older, 50 * MiB);
  ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 1; }));
  std::future<Status> second = reserveAsync(younger, 5 * MiB);  // would fit now
  ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 2; }));
  EXPECT_FALSE(second.wait_for(milliseconds(50)) == std::future_status::ready);
  holder.Release(90 * MiB);
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ(budget.Used(), 55 * MiB);
}

// Two answers half read, each waiting for room the other holds: the younger
// gives way (refused naming the limit, keeping what it held until its
// caller lets go), and the older one then gets its room. Whichever asks
// first.
TEST(AnswerBudgetTest, TwoHoldersWaitingForEachOtherNeverDeadlock) {
  for (bool olderAsksFirst : {true, false}) {
    SCOPED_TRACE(olderAsksFirst ? "the older asks first" : "the younger asks first");
    Budget budget(100 * MiB);
    Lease older(budget);
    auto younger = std::make_unique<Lease>(budget);
    ASSERT_TRUE(older.Reserve(60 * MiB).ok());
    ASSERT_TRUE(younger->Reserve(30 * MiB).ok());

    std::optional<std::future<Status>> o;
    std::optional<std::future<Status>> y;
    if (olderAsksFirst) {
      o = reserveAsync(older, 30 * MiB);
      ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 1; }));
      y = reserveAsync(*younger, 20 * MiB);
    } else {
      y = reserveAsync(*younger, 20 * MiB);
      ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 1; }));
      o = reserveAsync(older, 30 * MiB);
    }
    Status gaveWay = y->get();
    ASSERT_FALSE(gaveWay.ok());
    EXPECT_EQ(gaveWay.error().Text(), kNoRoom);
    EXPECT_EQ(younger->Held(), 30 * MiB);
    EXPECT_FALSE(ready(*o));  // the room comes back only when the younger lets go
    younger.reset();
    EXPECT_TRUE(o->get().ok());
    EXPECT_EQ(budget.Used(), 90 * MiB);
  }
}

// A lease that holds room and waits is not refused while another holder is
// still at work: that one may give its room back.
TEST(AnswerBudgetTest, NoOneGivesWayWhileAHolderIsAtWork) {
  Budget budget(100 * MiB);
  auto working = std::make_unique<Lease>(budget);
  ASSERT_TRUE(working->Reserve(50 * MiB).ok());
  Lease a(budget);
  Lease b(budget);
  ASSERT_TRUE(a.Reserve(20 * MiB).ok());
  ASSERT_TRUE(b.Reserve(20 * MiB).ok());
  std::future<Status> ra = reserveAsync(a, 30 * MiB);
  ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 1; }));
  std::future<Status> rb = reserveAsync(b, 10 * MiB);
  ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 2; }));
  EXPECT_FALSE(rb.wait_for(milliseconds(50)) == std::future_status::ready);
  working.reset();
  EXPECT_TRUE(ra.get().ok());
  EXPECT_TRUE(rb.get().ok());
  EXPECT_EQ(budget.Used(), 80 * MiB);
}

// Whatever way a lease ends (refused, stopped, timed out, served), nothing
// of it stays counted, and a waiter behind it is served.
TEST(AnswerBudgetTest, EveryWayOutGivesTheRoomBack) {
  Budget budget(100 * MiB);
  {
    Lease refused(budget);
    ASSERT_TRUE(refused.Reserve(40 * MiB).ok());
    EXPECT_FALSE(refused.Reserve(61 * MiB).ok());
  }
  {
    Lease stopped(budget);
    Lease other(budget);
    ASSERT_TRUE(other.Reserve(90 * MiB).ok());
    ASSERT_TRUE(stopped.Reserve(5 * MiB).ok());
    std::stop_source stop;
    std::future<Status> r = reserveAsync(stopped, 20 * MiB, stop.get_token());
    ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 1; }));
    stop.request_stop();
    EXPECT_FALSE(r.get().ok());
  }
  {
    Lease late(budget);
    ASSERT_TRUE(late.Reserve(10 * MiB).ok());
    EXPECT_FALSE(late.Reserve(95 * MiB).ok());
    EXPECT_FALSE(late.Reserve(91 * MiB, {}, std::chrono::steady_clock::now()).ok());
  }
  EXPECT_EQ(budget.Used(), 0u);

  auto first = std::make_unique<Lease>(budget);
  ASSERT_TRUE(first->Reserve(100 * MiB).ok());
  Lease behind(budget);
  std::future<Status> r = reserveAsync(behind, 100 * MiB);
  ASSERT_TRUE(Eventually([&] { return budget.Waiting() == 1; }));
  first.reset();
  EXPECT_TRUE(r.get().ok());
}

}  // namespace
}  // namespace base::answer
