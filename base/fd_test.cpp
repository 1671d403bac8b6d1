/*
 * Exercises the descriptor helpers in fd and files::OpenLocked against real files, pipes and
 * sockets inside a fresh temporary directory. Most tests check a property of the descriptor, such
 * as close-on-exec or a status flag, or the exact error, whose text is "<op> <name>: <lower-case
 * errno message>" and drops the name when it is empty. Blocking cases are driven by a second
 * thread: a writer interrupted by SIGUSR1, and a locker waiting for a holder to close. The
 * readiness helpers report by position in the list they were given, as a bitmask or as a list of
 * indices.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/files.h"

namespace base {
namespace {

using std::chrono::milliseconds;

// Members initialise in declaration order, so tmp_ must stay above dir_, which is read from it.
class FdTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp_;
  const std::string dir_ = tmp_.Path();
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
};

// Close-on-exec is a descriptor flag (F_GETFD), unlike O_NONBLOCK, which is a status flag read
// with F_GETFL.
bool CloseOnExec(int f) { return (::fcntl(f, F_GETFD) & FD_CLOEXEC) != 0; }

TEST_F(FdTest, OpenIsCloseOnExecAndReportsGoText) {
  // O_EXCL is what makes the second open of the same name fail below.
  Result<Fd> f = fd::Open(P("new"), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_TRUE(CloseOnExec(f->get()));
  ASSERT_TRUE(fd::WriteAll(f->get(), "hello", P("new")).ok());
  EXPECT_EQ(f->Close(), 0);
  // Close empties the Fd, so the second Close has nothing to release and also returns 0.
  EXPECT_FALSE(f->valid());
  EXPECT_EQ(f->Close(), 0);  // nothing left to close

  Result<Fd> again = fd::Open(P("new"), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "open " + P("new") + ": file exists");
  EXPECT_EQ(again.error().Errno(), EEXIST);

  Result<Fd> r = fd::Open(P("new"), O_RDONLY);
  ASSERT_TRUE(r.ok());
  Result<std::string> all = fd::ReadAll(r->get(), P("new"));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "hello");
}

TEST_F(FdTest, ReadAtTakesExactlyTheBytesAskedForOrNothing) {
  testkit::WriteFile(P("f"), "0123456789");
  Result<Fd> f = fd::Open(P("f"), O_RDONLY);
  ASSERT_TRUE(f.ok());
  // On this 10-byte file, offset 6 plus 4 ends exactly at byte 10 and succeeds, while offset 8
  // plus 4 would need bytes up to 12 and yields nullopt rather than a short string.
  EXPECT_EQ(fd::ReadAt(f->get(), 0, 4), std::optional<std::string>("0123"));
  EXPECT_EQ(fd::ReadAt(f->get(), 6, 4), std::optional<std::string>("6789"));
  EXPECT_EQ(fd::ReadAt(f->get(), 3, 0), std::optional<std::string>(""));
  EXPECT_EQ(fd::ReadAt(f->get(), 8, 4), std::nullopt);  // past the end
  // The file offset is left where it was.
  Result<std::string> all = fd::ReadAll(f->get(), P("f"));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "0123456789");
}

TEST_F(FdTest, PipeEndsAreCloseOnExecAndTakeExtraFlags) {
  // O_NONBLOCK is ORed onto both ends, so a read of the empty pipe fails with EAGAIN instead of
  // hanging the test.
  Result<fd::Pipe> p = fd::MakePipe(O_NONBLOCK);
  ASSERT_TRUE(p.ok());
  for (const Fd* end : {&p->Read, &p->Write}) {
    EXPECT_TRUE(CloseOnExec(end->get()));
    EXPECT_TRUE(::fcntl(end->get(), F_GETFL) & O_NONBLOCK);
  }
  char buf[8];
  Result<size_t> n = fd::Read(p->Read.get(), buf, "pipe");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Text(), "read pipe: resource temporarily unavailable");
}

TEST_F(FdTest, ErrorsNameTheFile) {
  Result<fd::Pipe> p = fd::MakePipe();
  ASSERT_TRUE(p.ok());
  // Each end is one-way: writing the read end and reading the write end fail.
  Status w = fd::WriteAll(p->Read.get(), "x", "/dev/stdout");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "write /dev/stdout: bad file descriptor");
  char buf[4];
  Result<size_t> r = fd::Read(p->Write.get(), buf, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "read: bad file descriptor");
  // The signal-safe variant reports failure only as false, with no error text.
  EXPECT_FALSE(fd::WriteAllSignalSafe(p->Read.get(), "x"));

  // A directory opens but does not read.
  Result<Fd> d = fd::Open(dir_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(d.ok());
  Result<std::string> all = fd::ReadAll(d->get(), dir_);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().Text(), "read " + dir_ + ": is a directory");
}

// A signal handler installed without SA_RESTART makes a blocked write return
// early (partly written or EINTR); WriteAll must carry on where it stopped.
std::atomic<int> gInterrupts{0};
// The handler only counts. Having one installed turns SIGUSR1 into an interruption rather than the
// default action, which ends the process.
void CountInterrupt(int) { gInterrupts.fetch_add(1); }

TEST_F(FdTest, WriteAllSurvivesInterruptsAndPartialWrites) {
  struct sigaction sa {}, old {};
  sa.sa_handler = CountInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  Result<fd::Pipe> p = fd::MakePipe();
  ASSERT_TRUE(p.ok());
  std::string data;
  // About 4 MiB, far more than a pipe holds, so the writer blocks many times and the signals have
  // writes to interrupt.
  for (int i = 0; data.size() < 4 * 1024 * 1024; ++i) data += std::to_string(i) + ",";
  std::atomic<bool> done{false};
  Status written;
  std::thread writer([&] {
    written = fd::WriteAll(p->Write.get(), data, "pipe");
    (void)p->Write.Close();
    done.store(true);
  });
  std::string got;
  char buf[4096];
  for (;;) {
    // A signal is sent before every read for as long as the writer is still running.
    if (!done.load()) ::pthread_kill(writer.native_handle(), SIGUSR1);
    Result<size_t> n = fd::Read(p->Read.get(), buf, "pipe");
    ASSERT_TRUE(n.ok()) << n.error().Text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(written.ok()) << written.error().Text();
  EXPECT_EQ(got.size(), data.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both multi-megabyte strings.
  EXPECT_TRUE(got == data);
  EXPECT_GT(gInterrupts.load(), 0);
}

TEST_F(FdTest, WriteOnceTakesWhatOneWriteTakes) {
  Result<fd::Pipe> p = fd::MakePipe(O_NONBLOCK);
  ASSERT_TRUE(p.ok());
  // F_GETPIPE_SZ is Linux-specific. A data size of capacity plus 100 guarantees that one write
  // cannot take it all.
  const int capacity = ::fcntl(p->Write.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  std::string big(static_cast<size_t>(capacity) + 100, 'z');
  Result<size_t> n = fd::WriteOnce(p->Write.get(), big, "pipe");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, static_cast<size_t>(capacity));  // short, never looped
  // The pipe is now full and non-blocking, so even one byte is refused with EAGAIN.
  Result<size_t> full = fd::WriteOnce(p->Write.get(), "x", "pipe");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Errno(), EAGAIN);
}

TEST_F(FdTest, WaitReadableReportsWhichDescriptorIsReady) {
  Result<fd::Pipe> a = fd::MakePipe();
  Result<fd::Pipe> b = fd::MakePipe();
  ASSERT_TRUE(a.ok() && b.ok());
  // Bit i stands for the i-th descriptor. A zero timeout with nothing ready gives mask 0, not an
  // error.
  Result<uint32_t> r = fd::WaitReadable({a->Read.get(), b->Read.get()}, milliseconds(0));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);  // nothing yet: the time ran out

  ASSERT_TRUE(fd::WriteAll(b->Write.get(), "x", "").ok());
  // The -1 entry is skipped but keeps its slot, so b's read end at index 2 gives 1 << 2 = 4.
  r = fd::WaitReadable({-1, a->Read.get(), b->Read.get()}, fd::kNoTimeout);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1u << 2);

  // The end of input counts as readable, so a reader learns the writer left.
  (void)a->Write.Close();
  r = fd::WaitReadable({a->Read.get(), b->Read.get()}, milliseconds(1000));
  ASSERT_TRUE(r.ok());
  // a (end of input) at bit 0 and b (the unread "x") at bit 1 give 0b11 = 3.
  EXPECT_EQ(*r, 3u);
}

// Only a hang-up counts: data waiting, or a peer that ended only its sending
// half (a client still waiting for its answers), does not.
TEST_F(FdTest, WaitHangupReportsOnlyWhatHungUp) {
  int pair[2];
  // A socket pair, unlike a pipe, lets one side shut down only its sending half.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd ours(pair[0]);
  Fd peer(pair[1]);
  Result<fd::Pipe> p = fd::MakePipe();
  Result<fd::Waker> w = fd::Waker::Make();
  ASSERT_TRUE(p.ok() && w.ok());
  // The -1 slot is skipped, yet the indices reported still count it.
  const int watched[] = {ours.get(), -1, p->Read.get()};

  ASSERT_TRUE(fd::WriteAll(peer.get(), "data", "").ok());
  ASSERT_TRUE(fd::WriteAll(p->Write.get(), "data", "").ok());
  ASSERT_EQ(::shutdown(peer.get(), SHUT_WR), 0);
  Result<std::vector<size_t>> hung = fd::WaitHangup(watched, w->WaitFd(), milliseconds(0));
  ASSERT_TRUE(hung.ok()) << hung.error().Text();
  EXPECT_TRUE(hung->empty());

  // A wake makes the wait return at once with an empty list, even with no timeout.
  w->Wake();
  hung = fd::WaitHangup(watched, w->WaitFd(), fd::kNoTimeout);
  ASSERT_TRUE(hung.ok());
  EXPECT_TRUE(hung->empty());  // woken
  // Clearing the waker lets the next wait block again.
  w->Clear();

  (void)peer.Close();
  (void)p->Write.Close();
  hung = fd::WaitHangup(watched, w->WaitFd(), fd::kNoTimeout);
  ASSERT_TRUE(hung.ok());
  // Index 0 is the socket whose peer closed and index 2 the pipe whose writer closed; slot 1 was
  // -1.
  EXPECT_EQ(*hung, (std::vector<size_t>{0, 2}));
}

TEST_F(FdTest, AWakerIsReadableFromWakeUntilClear) {
  Result<fd::Waker> w = fd::Waker::Make();
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_EQ(::fcntl(w->WaitFd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  auto readable = [&] {
    Result<uint32_t> r = fd::WaitReadable({w->WaitFd()}, milliseconds(0));
    return r.ok() && *r == 1u;
  };
  EXPECT_FALSE(readable());
  w->Clear();  // nothing to clear: does not block
  // Three wakes leave one readable state, which a single Clear removes.
  for (int i = 0; i < 3; ++i) w->Wake();
  EXPECT_TRUE(readable());
  EXPECT_TRUE(readable());  // waiting does not use it up
  w->Clear();
  EXPECT_FALSE(readable());
  w->Wake();
  EXPECT_TRUE(readable());
}

TEST_F(FdTest, OpenLockedExcludesOtherHoldersUntilClosed) {
  const std::string path = P("lock");
  const int flags = O_RDWR | O_CREAT | O_NOFOLLOW;
  // kTryOnce asks for the lock without waiting, so a held lock fails at once.
  Result<Fd> first = files::OpenLocked(path, flags, 0644, files::LockMode::kTryOnce);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(CloseOnExec(first->get()));

  Result<Fd> second = files::OpenLocked(path, flags, 0644, files::LockMode::kTryOnce);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "flock " + path + ": resource temporarily unavailable");
  EXPECT_EQ(second.error().Errno(), EWOULDBLOCK);
  // The sentinel tells a lock refusal apart from a failure to open.
  EXPECT_TRUE(second.error().Is(&files::kErrLock));

  // A waiting locker gets the lock once the holder closes its descriptor.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    Result<Fd> w = files::OpenLocked(path, flags, 0644, files::LockMode::kWait);
    got.store(w.ok());
  });
  // Whether or not the waiter has reached flock yet, it cannot have the lock while first holds it.
  EXPECT_FALSE(got.load());
  (void)first->Close();
  waiter.join();
  EXPECT_TRUE(got.load());

  Result<Fd> third = files::OpenLocked(path, flags, 0644, files::LockMode::kTryOnce);
  EXPECT_TRUE(third.ok());

  // An open failure is reported as such, without the lock sentinel.
  Result<Fd> bad = files::OpenLocked(P("file/child"), flags, 0644, files::LockMode::kWait);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().Is(&files::kErrLock));
  EXPECT_EQ(bad.error().Text(), "open " + P("file/child") + ": no such file or directory");
}

}  // namespace
}  // namespace base
