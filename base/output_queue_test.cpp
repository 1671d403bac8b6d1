#include "base/output_queue.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"

namespace base {
namespace {

using std::chrono::milliseconds;

// A connected socket pair whose sending side has a small buffer, so a
// writer meets a full socket after a few KiB.
void SmallBufferPair(Fd& ours, Fd& peer) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ours = Fd(sv[0]);
  peer = Fd(sv[1]);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
}

TEST(OutputQueueTest, WritesLinesInOrderAndDrains) {
  Result<fd::Pipe> p = fd::MakePipe();
  ASSERT_TRUE(p.ok());
  std::string want;
  {
    OutputQueue q(p->Write.get(), 1 << 20);
    for (int i = 0; i < 1000; ++i) {
      std::string line =
          "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'x') + "\n";
      want += line;
      ASSERT_TRUE(q.Push(line));
    }
    std::string got;
    std::thread reader([&] {
      char buf[4096];
      while (got.size() < want.size()) {
        Result<size_t> n = fd::Read(p->Read.get(), buf, "");
        if (!n.ok() || *n == 0) break;
        got.append(buf, *n);
      }
    });
    EXPECT_TRUE(q.Drain(milliseconds(60000)));
    reader.join();
    EXPECT_EQ(got, want);
  }
  // The queue wrote through its own descriptor: the caller's is still open.
  EXPECT_TRUE(fd::WriteAll(p->Write.get(), "x", "").ok());
}

// On a socket the pusher sends what the socket takes at once and leaves the
// rest to the writer: lines that fit, a line cut where the socket filled up,
// lines queued behind it, and lines pushed again once the queue emptied must
// all arrive whole and in order.
TEST(OutputQueueTest, ASocketGetsEveryLineInOrderWhateverItTakesAtOnce) {
  Fd ours;
  Fd peer;
  ASSERT_NO_FATAL_FAILURE(SmallBufferPair(ours, peer));
  std::string want;
  std::string got;
  // Reads until `size` bytes came, the input ended or nothing came for 60 s.
  auto readUpTo = [&](size_t size) {
    char buf[4096];
    while (got.size() < size) {
      Result<uint32_t> ready = fd::WaitReadable({peer.get()}, milliseconds(60000));
      if (!ready.ok() || *ready == 0) break;
      Result<size_t> n = fd::Read(peer.get(), buf, "");
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
  };
  OutputQueue q(ours.get(), 4 << 20);
  // Odd rounds read while lines are pushed, so the socket has room again
  // while lines still wait in the queue; even rounds read only afterwards.
  for (int round = 0; round < 4; ++round) {
    std::string lines;
    for (int i = 0; i < 300; ++i) {
      // Every tenth line, the first included, is longer than the socket
      // takes in one piece.
      const int size = i % 10 == 0 ? 20000 + i : i * 37 % 3001;
      lines += std::to_string(round) + " line " + std::to_string(i) +
               std::string(static_cast<size_t>(size), 'x') + "\n";
    }
    want += lines;
    std::thread reader;
    if (round % 2 == 1) reader = std::thread([&] { readUpTo(want.size()); });
    bool pushed = true;
    for (size_t at = 0; at < lines.size();) {
      size_t end = lines.find('\n', at) + 1;
      pushed = q.Push(lines.substr(at, end - at)) && pushed;
      at = end;
    }
    if (round % 2 == 0) reader = std::thread([&] { readUpTo(want.size()); });
    EXPECT_TRUE(q.Drain(milliseconds(60000)));
    reader.join();
    EXPECT_TRUE(pushed);
    // Megabytes of output: name where it goes wrong rather than print it.
    const size_t same = static_cast<size_t>(
        std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
    ASSERT_TRUE(got == want) << "round " << round << ": got " << got.size() << " bytes of "
                             << want.size() << ", the first " << same << " as sent";
  }
  // An empty queue and an idle peer: the next line goes out at once.
  ASSERT_TRUE(q.Push("last\n"));
  EXPECT_TRUE(q.Drain(milliseconds(60000)));
  want += "last\n";
  readUpTo(want.size());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got.ends_with("\nlast\n"));
}

// A line given with a hold keeps it until the line is written, or dropped
// by Abort, and is counted by its holder rather than against the shared
// budget: a budget with no room still takes it.
TEST(OutputQueueTest, AHeldLineKeepsItsHoldUntilWrittenAndSkipsTheBudget) {
  Fd ours;
  Fd peer;
  ASSERT_NO_FATAL_FAILURE(SmallBufferPair(ours, peer));
  auto budget = std::make_shared<UnsentBudget>(1000);
  const std::string line = std::string(100000, 'a') + "\n";
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "aborted" : "written");
    OutputQueue q(ours.get(), 1 << 20, budget);
    auto hold = std::make_shared<int>(0);
    std::weak_ptr<int> held = hold;
    std::string data = line;
    EXPECT_EQ(q.Offer(data, std::move(hold)), OutputQueue::Offered::kTaken);
    EXPECT_EQ(budget->Used(), 0u);
    EXPECT_FALSE(held.expired()) << "let go before the line was written";
    std::string unheld = line;
    EXPECT_EQ(q.Offer(unheld), OutputQueue::Offered::kOverBudget);
    if (abort) {
      q.Abort();
    } else {
      std::string got;
      char buf[65536];
      while (got.size() < line.size()) {
        Result<uint32_t> ready = fd::WaitReadable({peer.get()}, milliseconds(60000));
        if (!ready.ok() || *ready == 0) break;
        Result<size_t> n = fd::Read(peer.get(), buf, "");
        if (!n.ok() || *n == 0) break;
        got.append(buf, *n);
      }
      EXPECT_EQ(got.size(), line.size());
      EXPECT_TRUE(q.Drain(milliseconds(60000)));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!held.expired() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(held.expired()) << "the hold outlived its line";
  }
}

TEST(OutputQueueTest, APeerThatDoesNotReadNeverBlocksThePusher) {
  // A pipe is written by the writer thread only; a socket also by the pusher.
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    Fd ours;
    Fd peer;
    if (socket) {
      ASSERT_NO_FATAL_FAILURE(SmallBufferPair(ours, peer));
    } else {
      Result<fd::Pipe> p = fd::MakePipe();
      ASSERT_TRUE(p.ok());
      ours = std::move(p->Write);
      peer = std::move(p->Read);
    }
    const std::string line(1000, 'a');
    auto q = std::make_unique<OutputQueue>(ours.get(), 200 * 1000);
    size_t accepted = 0;
    for (int i = 0; i < 1000; ++i) {
      if (q->Push(line + "\n")) ++accepted;
    }
    // The descriptor took what it holds; the queue held up to its bound; the
    // rest was refused at once.
    EXPECT_GT(accepted, 150u);
    EXPECT_LT(accepted, 1000u);
    EXPECT_FALSE(q->Drain(milliseconds(50)));
    // Going away does not wait for the reader either.
    const auto start = std::chrono::steady_clock::now();
    q.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  }
}

// The bounds count what waits by its bytes, so what waits holds no more: a
// line built by appending has room for up to twice its bytes, and 2,000 lines
// of 10,000 bytes, each with room for 20,000, take about 20 MB waiting, not 40.
TEST(OutputQueueTest, WhatWaitsHoldsNoMoreThanItsBytes) {
  if (testkit::Sanitized()) {
    GTEST_SKIP() << "the sanitizers' allocator keeps no count that mallinfo2 reads";
  }
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd ours(sv[0]);
  Fd peer(sv[1]);  // never read
  constexpr size_t kLines = 2000;
  constexpr size_t kBytes = 10000;
  OutputQueue q(ours.get(), size_t{64} << 20);
  const size_t before = ::mallinfo2().uordblks;
  for (size_t i = 0; i < kLines; ++i) {
    std::string line;
    line.reserve(2 * kBytes);
    line.assign(kBytes - 1, 'a');
    line.push_back('\n');
    ASSERT_TRUE(q.Push(std::move(line))) << i;
  }
  const size_t held = ::mallinfo2().uordblks - before;
  EXPECT_LT(held, kLines * kBytes * 5 / 4) << "bytes held for " << kLines * kBytes << " waiting";
}

TEST(OutputQueueTest, APeerThatLeftFailsTheQueueWithoutSignal) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd ours(sv[0]);
  ::close(sv[1]);
  OutputQueue q(ours.get(), 1 << 20);
  EXPECT_TRUE(q.Push("hello\n"));
  EXPECT_FALSE(q.Drain(milliseconds(5000)));
  EXPECT_TRUE(q.Failed());
  EXPECT_TRUE(q.Push("dropped\n"));  // dropped quietly
}

// PushWait holds a line back until the reader has made room, instead of
// refusing it; Abort releases a pusher that still waits, dropping its line.
TEST(OutputQueueTest, PushWaitWaitsForRoomAndAbortReleasesIt) {
  Result<fd::Pipe> p = fd::MakePipe();
  ASSERT_TRUE(p.ok());
  // A pipe of one page: what the writer can still put into it once the
  // queue is full is far less than the line that must wait below.
  ASSERT_GE(::fcntl(p->Write.get(), F_SETPIPE_SZ, 4096), 0);
  const std::string line(1000, 'a');
  OutputQueue q(p->Write.get(), 100 * 1000);
  // Fill the pipe and then the queue up to its bound.
  while (q.Push(line + "\n")) {
  }
  // Larger than any line queued: it fits only once the reader has read.
  const std::string last = std::string(8000, 'z') + "\n";
  std::atomic<bool> pushed{false};
  std::thread waiting([&] {
    q.PushWait(last);
    pushed = true;
  });
  // Still waiting while nobody reads (a deadline, not a bound on speed).
  EXPECT_FALSE(q.Drain(milliseconds(100)));
  EXPECT_FALSE(pushed);
  std::string got;
  char buf[65536];
  while (!got.ends_with(last)) {
    Result<size_t> n = fd::Read(p->Read.get(), buf, "");
    ASSERT_TRUE(n.ok() && *n > 0);
    got.append(buf, *n);
  }
  waiting.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ((got.size() - last.size()) % 1001, 0u) << "every line whole, the waiting one last";

  while (q.Push(line + "\n")) {
  }
  std::thread aborted([&] { q.PushWait(last); });
  q.Abort();
  aborted.join();  // returns: the pusher was released
}

// With a stall limit the bound is soft: lines far past it go to a reader
// that keeps reading, and only a reader that takes nothing for the limit
// with more than the bound waiting is given up on, by the writer itself.
TEST(OutputQueueTest, WithAStallLimitOnlyAReaderThatStopsIsCut) {
  for (bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "a reader that reads" : "a reader that stopped");
    Fd ours;
    Fd peer;
    ASSERT_NO_FATAL_FAILURE(SmallBufferPair(ours, peer));
    std::atomic<int> stalls{0};
    // A reader that reads may still be kept off the processor for a while on
    // a busy machine: its limit is long; the one that stopped is cut soon.
    OutputQueue q(ours.get(), 10 * 1000, nullptr,
                  OutputQueue::Stall{milliseconds(reads ? 20000 : 200), [&] { ++stalls; }});
    // One line ten times the bound, then more lines behind it.
    const std::string big = std::string(100 * 1000, 'b') + "\n";
    const std::string small_line = std::string(1000, 's') + "\n";
    ASSERT_TRUE(q.Push(big));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Push(small_line)) << i;
    const std::string want = big + small_line + small_line + small_line + small_line + small_line;
    if (reads) {
      std::string got;
      char buf[65536];
      while (got.size() < want.size()) {
        ASSERT_TRUE(fd::WaitReadable({peer.get()}, milliseconds(60000)).ok());
        Result<size_t> n = fd::Read(peer.get(), buf, "");
        ASSERT_TRUE(n.ok() && *n > 0);
        got.append(buf, *n);
      }
      EXPECT_EQ(got, want);
      EXPECT_TRUE(q.Drain(milliseconds(60000)));
      EXPECT_FALSE(q.Failed());
      EXPECT_EQ(stalls, 0);
    } else {
      // A deadline, not a bound on speed.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (stalls == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      EXPECT_EQ(stalls, 1);
      EXPECT_TRUE(q.Failed());
      EXPECT_EQ(q.Unsent(), 0u) << "what waited is dropped";
    }
  }
}

}  // namespace
}  // namespace base
