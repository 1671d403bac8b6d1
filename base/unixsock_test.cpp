/*
 * Tests the Unix-socket wrappers on sockets in a fresh temporary directory that SetUp makes with
 * mkdtemp and TearDown removes. They check a full round trip (file mode, close-on-exec, blocking
 * mode, data, a closed peer, shutdown), the exact Go-style error texts and errnos, and the
 * deadline, peer and shutdown behaviour of Receive, SendAll and PeerOf.
 */
#include "base/unixsock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"

namespace base::unixsock {
namespace {

using std::chrono::milliseconds;

class UnixSockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/us.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)files::RemoveAll(dir_); }
  // Builds a path inside this test's own directory, so tests do not collide over socket names.
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

bool CloseOnExec(int f) { return (::fcntl(f, F_GETFD) & FD_CLOEXEC) != 0; }

TEST_F(UnixSockTest, ListenAcceptConnectAndTalk) {
  // With the umask at 0 around Listen, only Listen's own umask can give the file mode 0600; the
  // value the second umask call returns shows that Listen put 0 back.
  const mode_t old = ::umask(0);
  Result<Fd> l = Listen(P("s.sock"));
  const mode_t during = ::umask(old);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  EXPECT_EQ(during, 0u) << "the umask is restored";
  struct stat st {};
  ASSERT_EQ(::stat(P("s.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Result<Fd> c = Connect(P("s.sock"), milliseconds(1000));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  Result<Fd> a = Accept(l->get(), P("s.sock"));
  ASSERT_TRUE(a.ok()) << a.error().Text();
  for (int f : {l->get(), c->get(), a->get()}) EXPECT_TRUE(CloseOnExec(f));
  // Connect used a non-blocking socket while connecting; this checks that it cleared the flag
  // again.
  EXPECT_EQ(::fcntl(c->get(), F_GETFL) & O_NONBLOCK, 0) << "connected sockets block";

  ASSERT_TRUE(SendAll(c->get(), "ping\n").ok());
  char buf[16];
  Result<size_t> n = fd::Read(a->get(), buf, "");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "ping\n");

  // A peer that left: EPIPE, not SIGPIPE.
  a->Close();
  Status first = SendAll(c->get(), "x");
  Status second = SendAll(c->get(), "x");
  // Either send may be the one that fails; the point is that the process is still alive, which a
  // SIGPIPE would have prevented.
  EXPECT_FALSE(first.ok() && second.ok());

  // Shutdown wakes a reader with the end of input.
  Result<Fd> c2 = Connect(P("s.sock"), milliseconds(1000));
  ASSERT_TRUE(c2.ok());
  Shutdown(c2->get());
  n = fd::Read(c2->get(), buf, "");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

TEST_F(UnixSockTest, FailuresReadLikeGo) {
  Result<Fd> missing = Connect(P("none.sock"), milliseconds(200));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "dial unix " + P("none.sock") + ": connect: no such file or directory");
  EXPECT_EQ(missing.error().Errno(), ENOENT);

  // A socket file nobody listens on any more.
  {
    Result<Fd> l = Listen(P("stale.sock"));
    ASSERT_TRUE(l.ok());
  }
  Result<Fd> stale = Connect(P("stale.sock"), milliseconds(200));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Errno(), ECONNREFUSED);
  EXPECT_EQ(stale.error().Text(), "dial unix " + P("stale.sock") + ": connect: connection refused");

  // bind fails on the leftover file even though nothing listens on it.
  Result<Fd> again = Listen(P("stale.sock"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(),
            "listen unix " + P("stale.sock") + ": bind: address already in use");

  // The directory plus 120 bytes is longer than kMaxPathBytes, so Listen rejects the path before
  // it calls bind.
  const std::string tooLong = P(std::string(120, 'x'));
  Result<Fd> longPath = Listen(tooLong);
  ASSERT_FALSE(longPath.ok());
  EXPECT_EQ(longPath.error().Text(), "listen unix " + tooLong + ": bind: invalid argument");
}

TEST_F(UnixSockTest, DeadlinesAndThePeer) {
  Result<Fd> l = Listen(P("s.sock"));
  ASSERT_TRUE(l.ok()) << l.error().Text();
  Result<Fd> c = Connect(P("s.sock"), milliseconds(1000));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  Result<Fd> a = Accept(l->get(), P("s.sock"));
  ASSERT_TRUE(a.ok()) << a.error().Text();

  Result<Peer> peer = PeerOf(c->get());
  ASSERT_TRUE(peer.ok()) << peer.error().Text();
  EXPECT_EQ(peer->Pid, ::getpid());
  EXPECT_EQ(peer->Uid, ::geteuid());
  EXPECT_FALSE(PeerOf(-1).ok());

  // A silent peer: the read gives up at its deadline.
  char buf[64];
  auto start = std::chrono::steady_clock::now();
  // Nothing has been sent yet, so the read must time out; msLeft rounds up, so at least the full
  // 150 ms passes.
  Result<size_t> n = Receive(c->get(), buf, start + milliseconds(150), "s.sock");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Text(), "read unix s.sock: i/o timeout");
  EXPECT_EQ(n.error().Errno(), ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(150));

  ASSERT_TRUE(SendAll(a->get(), "hi\n", start + std::chrono::seconds(5), "s.sock").ok());
  n = Receive(c->get(), buf, std::chrono::steady_clock::now() + std::chrono::seconds(5), "s.sock");
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(std::string(buf, *n), "hi\n");

  // A peer that reads nothing: the write gives up once the buffer is full.
  std::string big(1 << 20, 'x');
  // The test relies on 1 MiB being more than the socket buffers hold while the accepted end reads
  // nothing.
  Status full = SendAll(c->get(), big, std::chrono::steady_clock::now() + milliseconds(150), "s.sock");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Text(), "write unix s.sock: i/o timeout");

  // Shutdown from elsewhere ends a wait with the end of input.
  Fd other = std::move(*a);
  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    Shutdown(c->get());
  });
  // The 10-second deadline is far longer than the 50 ms sleep, so a result of 0 must come from
  // Shutdown, not from the deadline.
  n = Receive(c->get(), buf, std::chrono::steady_clock::now() + std::chrono::seconds(10), "s.sock");
  closer.join();
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace base::unixsock
