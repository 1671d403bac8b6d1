/*
 * Wraps Unix-domain stream sockets in calls that return Result or Status, with error texts in the
 * form "<op> unix <path>: [<call>: ]<errno text>" built by opError. Listen and Connect both check
 * the path through address() first. Connect uses a non-blocking socket only while it connects,
 * then makes it blocking again. The deadline forms of SendAll and Receive use MSG_DONTWAIT and
 * wait in poll through waitFor, which limits each wait with msLeft.
 */
#include "base/unixsock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base::unixsock {
namespace {

// An empty `call` leaves out the middle part, e.g. "read unix s.sock: <errno text>"; the errno is
// attached so callers can test it.
Error opError(std::string_view op, const std::string& path, std::string_view call, int err) {
  std::string msg(op);
  msg += " unix ";
  msg += path;
  msg += ": ";
  if (!call.empty()) {
    msg += call;
    msg += ": ";
  }
  msg += Error::ErrnoText(err);
  return Error(std::move(msg)).WithErrno(err);
}

// address: the socket address of path; false when the path does not fit
// (or holds a NUL, which would cut it).
bool address(const std::string& path, sockaddr_un& addr) {
  // Zeroing first means sun_path always ends in a NUL, because at most kMaxPathBytes bytes are
  // copied in.
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() > kMaxPathBytes || path.find('\0') != std::string::npos) {
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

Result<Fd> Listen(const std::string& path) {
  sockaddr_un addr;
  // A path that does not fit is reported as bind failing with EINVAL, the same text Go gives, e.g.
  // "listen unix <path>: bind: invalid argument".
  if (!address(path, addr)) return opError("listen", path, "bind", EINVAL);
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return opError("listen", path, "socket", errno);
  // umask is process-wide; nothing else creates files while the daemon binds.
  const mode_t old = ::umask(0177);
  const int rc = ::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // errno is taken before any other call, so restoring the umask cannot change the error that is
  // reported.
  const int bindErr = errno;
  ::umask(old);
  if (rc != 0) return opError("listen", path, "bind", bindErr);
  if (::listen(s.get(), SOMAXCONN) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return opError("listen", path, "listen", err);
  }
  return s;
}

Result<Fd> Accept(int listener, std::string_view path) {
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return Fd(c);
    // EINTR and ECONNABORTED (a client that left before it was accepted) do not concern the
    // listener, so it waits for the next connection.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return opError("accept", std::string(path), "accept4", errno);
  }
}

Result<Fd> Connect(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr;
  if (!address(path, addr)) return opError("dial", path, "connect", EINVAL);
  // The socket is non-blocking so that connect returns at once and the time-out can be enforced
  // with poll.
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return opError("dial", path, "socket", errno);
  int rc;
  do {
    rc = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Any error but EINPROGRESS, including EAGAIN from a full backlog, is returned at once with
    // its errno.
    if (errno != EINPROGRESS) return opError("dial", path, "connect", errno);
    struct pollfd p = {s.get(), POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // poll treats a negative timeout as "wait forever", so time that has already run out is
      // clamped to 0.
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return opError("dial", path, "poll", errno);
      if (n == 0) {
        return Error("dial unix " + path + ": i/o timeout").WithErrno(ETIMEDOUT);
      }
      break;
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // Once the socket is writable, SO_ERROR holds the result of the connect; if getsockopt itself
    // fails, its errno is reported as the connect error.
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return opError("dial", path, "connect", soErr);
  }
  // Callers read and write blocking; only the connect itself had a limit.
  const int flags = ::fcntl(s.get(), F_GETFL);
  if (flags >= 0) ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK);
  return s;
}

Status SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A blocking send may take only part of the data; the loop sends the rest until the view is
    // empty.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("write unix: " + Error::ErrnoText(errno)).WithErrno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

namespace {

// msLeft: the wait left until `deadline`, at least 0.
int msLeft(Deadline deadline) {
  // Rounded up, so a wait never ends before its moment.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A far deadline (Deadline::max(): none) waits in slices of an hour.
  constexpr int64_t kSlice = 3600 * 1000;
  // For Deadline::max() the wait left is far beyond an hour, so poll gets 3600000 ms and waitFor
  // loops back when the slice ends.
  if (left.count() > kSlice) return static_cast<int>(kSlice);
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

Error timeoutError(std::string_view op, std::string_view path) {
  return Error(std::string(op) + " unix " + std::string(path) + ": i/o timeout").WithErrno(ETIMEDOUT);
}

// waitFor: waits until the socket is ready for `events` or the deadline
// passes (false then).
Result<bool> waitFor(int fd, short events, Deadline deadline, std::string_view op,
                     std::string_view path) {
  for (;;) {
    struct pollfd p = {fd, events, 0};
    int n = ::poll(&p, 1, msLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return opError(op, std::string(path), "", errno);
    if (n == 0) {
      // An empty poll before the deadline means an hour-long slice ended, so it waits again; only
      // a passed deadline counts as a time-out.
      if (std::chrono::steady_clock::now() < deadline) continue;
      return false;
    }
    return true;
  }
}

}  // namespace

Status SendAll(int fd, std::string_view data, Deadline deadline, std::string_view path) {
  while (!data.empty()) {
    // The send is tried first and the loop waits only when it reports EAGAIN; a partial send just
    // moves on in the data.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return opError("write", std::string(path), "", errno);
    Result<bool> ready = waitFor(fd, POLLOUT, deadline, "write", path);
    if (!ready.ok()) return ready.error();
    if (!*ready) return timeoutError("write", path);
  }
  return Status::Ok();
}

Result<size_t> Receive(int fd, std::span<char> buf, Deadline deadline, std::string_view path) {
  for (;;) {
    Result<bool> ready = waitFor(fd, POLLIN, deadline, "read", path);
    if (!ready.ok()) return ready.error();
    if (!*ready) return timeoutError("read", path);
    // Readiness reported by poll may no longer hold by the time recv runs; EAGAIN then goes back
    // to waiting, still limited by the same deadline.
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return opError("read", std::string(path), "", errno);
  }
}

Result<Peer> PeerOf(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    // The error carries no path, because only a descriptor is given.
    return Error::FromErrno("getsockopt", "", errno);
  }
  return Peer{cred.pid, cred.uid, cred.gid};
}

void Shutdown(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace base::unixsock
