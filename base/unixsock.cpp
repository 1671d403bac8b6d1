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
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

Result<Fd> Listen(const std::string& path) {
  sockaddr_un addr;
  if (!address(path, addr)) return opError("listen", path, "bind", EINVAL);
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return opError("listen", path, "socket", errno);
  // umask is process-wide; nothing else creates files while the daemon binds.
  const mode_t old = ::umask(0177);
  const int rc = ::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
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
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return opError("accept", std::string(path), "accept4", errno);
  }
}

Result<Fd> Connect(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr;
  if (!address(path, addr)) return opError("dial", path, "connect", EINVAL);
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return opError("dial", path, "socket", errno);
  int rc;
  do {
    rc = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EINPROGRESS) return opError("dial", path, "connect", errno);
    struct pollfd p = {s.get(), POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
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
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("write unix: " + Error::ErrnoText(errno)).WithErrno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

void Shutdown(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace base::unixsock
