/*
 * Implements descriptor ownership and the fd:: wrappers over open, pipe, read, write and poll.
 * Most wrappers repeat a call that failed with EINTR and turn other failures into Error::FromErrno
 * texts. Waker uses one eventfd on Linux and a non-blocking pipe elsewhere: Wake makes WaitFd
 * readable, and Clear drains it. pollUntil underlies WaitReadable and WaitHangup, recomputing the
 * time left after each interrupted poll.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <cerrno>

namespace base {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without the guard a self-move would close the descriptor and then take -1 from itself, losing
  // it.
  if (this != &o) {
    (void)Close();
    fd_ = o.Release();
  }
  return *this;
}

Fd::~Fd() { (void)Close(); }

int Fd::Close() {
  if (fd_ < 0) return 0;
  // Release comes first so fd_ is -1 even when close fails, and the destructor never closes it
  // again.
  int rc = ::close(Release());
  if (rc != 0 && errno != EINTR) return errno;
  return 0;
}

namespace fd {

Result<Fd> Open(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    int f = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (f >= 0) return Fd(f);
    if (errno != EINTR) return Error::FromErrno("open", path, errno);
  }
}

Result<Pipe> MakePipe(int flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) != 0) return Error::FromErrno("pipe", "", errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Result<Waker> Waker::Make() {
  Waker w;
#if defined(__linux__)
  int e = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (e < 0) return Error::FromErrno("eventfd", "", errno);
  // write_ stays empty: Wake writes into the same eventfd it is read from.
  w.read_ = base::Fd(e);
#else
  Result<Pipe> p = MakePipe(O_NONBLOCK);
  if (!p.ok()) return p.error();
  w.read_ = std::move(p->Read);
  w.write_ = std::move(p->Write);
#endif
  return w;
}

void Waker::Wake() const {
  if (!read_.valid()) return;
#if defined(__linux__)
  const uint64_t one = 1;
  // An eventfd takes exactly 8-byte writes that add to its counter; a full counter gives EAGAIN,
  // which ends the loop with the descriptor already readable.
  while (::write(read_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
#else
  // A full pipe gives EAGAIN; it is already readable, so dropping the byte loses nothing.
  while (::write(write_.get(), "x", 1) < 0 && errno == EINTR) {
  }
#endif
}

void Waker::Clear() const {
  if (!read_.valid()) return;
  // An eventfd read needs at least 8 bytes and resets the counter; the loop ends on EAGAIN or end
  // of input.
  char buf[64];
  // Non-blocking: reads until nothing is left (an eventfd in one read).
  for (;;) {
    ssize_t n = ::read(read_.get(), buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

Result<size_t> Read(int fd, std::span<char> buf, std::string_view name) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::FromErrno("read", name, errno);
  }
}

std::optional<std::string> ReadAt(int fd, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // The offset moves with got, so a short read resumes where it stopped.
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    // 0 means the file ended before n bytes.
    if (r <= 0) return std::nullopt;
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> ReadAll(int fd, std::string_view name, size_t sizeHint) {
  std::string data;
  // One byte over the hint sees the end in the same round.
  data.resize(sizeHint > 0 ? sizeHint + 1 : 64 * 1024);
  size_t len = 0;
  for (;;) {
    if (len == data.size()) data.resize(data.size() * 2);
    Result<size_t> n = Read(fd, std::span<char>(data.data() + len, data.size() - len), name);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    len += *n;
  }
  data.resize(len);
  return data;
}

namespace {

// 0 or the errno of the failure; never allocates.
int WriteAllErrno(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes nothing from a non-empty buffer would loop forever, so it fails with EIO.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  if (int e = WriteAllErrno(fd, data); e != 0) return Error::FromErrno("write", name, e);
  return Status::Ok();
}

Result<size_t> WriteOnce(int fd, std::string_view data, std::string_view name) {
  for (;;) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::FromErrno("write", name, errno);
  }
}

bool WriteAllSignalSafe(int fd, std::string_view data) noexcept {
  // A signal handler must leave errno as the interrupted code had it.
  int saved = errno;
  bool ok = WriteAllErrno(fd, data) == 0;
  errno = saved;
  return ok;
}

namespace {

// pollUntil: poll(2) of `p` until something is reported or `timeout` passes
// (negative: no limit), interrupted waits continuing with the time left.
// Returns how many entries report something (0: out of time).
Result<int> pollUntil(struct pollfd* p, nfds_t n, std::chrono::milliseconds timeout) {
  const bool limited = timeout.count() >= 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int wait = -1;
    if (limited) {
      // Rounding up makes 0.4 ms left wait 1 ms; rounded down, the poll would be 0 and report the
      // timeout too early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int r = ::poll(p, n, wait);
    if (r >= 0) return r;
    if (errno != EINTR) return Error::FromErrno("poll", "", errno);
  }
}

}  // namespace

Result<uint32_t> WaitReadable(std::initializer_list<int> fds, std::chrono::milliseconds timeout) {
  struct pollfd p[32];
  // The result is a 32-bit mask, so a 33rd descriptor would have no bit.
  if (fds.size() > std::size(p)) return Error::FromErrno("poll", "", EINVAL);
  nfds_t n = 0;
  for (int f : fds) p[n++] = {f, POLLIN, 0};
  Result<int> polled = pollUntil(p, n, timeout);
  if (!polled.ok()) return polled.error();
  uint32_t ready = 0;
  for (nfds_t i = 0; i < n; ++i) {
    // Hang-up and error count as ready, so the reader sees end of input or the failure.
    if (p[i].fd >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      ready |= 1u << i;
    }
  }
  return ready;
}

Result<std::vector<size_t>> WaitHangup(std::span<const int> watched, int wakeFd,
                                       std::chrono::milliseconds timeout) {
  std::vector<struct pollfd> p;
  p.reserve(watched.size() + 1);
  // No events asked for: poll reports only what it always reports.
  for (int f : watched) p.push_back({f, 0, 0});
  // The wake descriptor goes last, so positions 0 to watched.size()-1 match watched; it only ends
  // the wait and is never reported.
  p.push_back({wakeFd, POLLIN, 0});
  Result<int> polled = pollUntil(p.data(), static_cast<nfds_t>(p.size()), timeout);
  if (!polled.ok()) return polled.error();
  std::vector<size_t> hung;
  for (size_t i = 0; i < watched.size(); ++i) {
    if (p[i].fd >= 0 && (p[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) hung.push_back(i);
  }
  return hung;
}

}  // namespace fd
}  // namespace base
