#include "base/output_queue.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"

namespace base {
namespace {

using std::chrono::milliseconds;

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
    EXPECT_TRUE(q.Drain(milliseconds(5000)));
    reader.join();
    EXPECT_EQ(got, want);
  }
  // The queue wrote through its own descriptor: the caller's is still open.
  EXPECT_TRUE(fd::WriteAll(p->Write.get(), "x", "").ok());
}

TEST(OutputQueueTest, APeerThatDoesNotReadNeverBlocksThePusher) {
  Result<fd::Pipe> p = fd::MakePipe();
  ASSERT_TRUE(p.ok());
  const std::string line(1000, 'a');
  auto q = std::make_unique<OutputQueue>(p->Write.get(), 200 * 1000);
  size_t accepted = 0;
  for (int i = 0; i < 1000; ++i) {
    if (q->Push(line + "\n")) ++accepted;
  }
  // The pipe took what it holds; the queue held up to its bound; the rest
  // was refused at once.
  EXPECT_GT(accepted, 150u);
  EXPECT_LT(accepted, 1000u);
  EXPECT_FALSE(q->Drain(milliseconds(50)));
  // Going away does not wait for the reader either.
  const auto start = std::chrono::steady_clock::now();
  q.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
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

}  // namespace
}  // namespace base
