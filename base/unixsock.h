// Unix-domain stream sockets: listen, accept, connect with a time-out.
// Every descriptor is close-on-exec; writes to a socket use MSG_NOSIGNAL so a
// peer that went away gives EPIPE instead of SIGPIPE.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/fd.h"

namespace base::unixsock {

// kMaxPathBytes: the longest path a socket can be bound at or connected to:
// the address field less its closing NUL (107 bytes on Linux). A longer one
// fails in Listen and Connect with "invalid argument"; a program that makes
// the path up checks it first, so it can say why.
inline constexpr size_t kMaxPathBytes = sizeof(sockaddr_un{}.sun_path) - 1;

// Listen: a stream socket bound to `path` and listening. The socket file is
// created with mode 0600 (the process umask is 0177 around bind(2) and
// restored at once), so no other user can connect at any moment. Errors are
// Go's net.Listen texts: "listen unix <path>: bind: address already in use".
Result<Fd> Listen(const std::string& path);

// Accept: the next connection on `listener`, close-on-exec. Errors:
// "accept unix <path>: accept4: <errno text>" with the errno kept (EMFILE, ...).
Result<Fd> Accept(int listener, std::string_view path);

// Connect: a connection to the socket at `path`, given up after `timeout`.
// Errors are Go's net.Dial texts: "dial unix <path>: connect: connection
// refused" (errno kept: ECONNREFUSED, ENOENT, and EAGAIN for a live listener
// whose backlog is full), "dial unix <path>: i/o timeout" (ETIMEDOUT).
Result<Fd> Connect(const std::string& path, std::chrono::milliseconds timeout);

// SendAll: all of `data` on a connected socket (MSG_NOSIGNAL). Errors:
// "write unix <errno text>" with the errno kept.
Status SendAll(int fd, std::string_view data);

// Deadline: a moment on the monotonic clock after which a socket call gives
// up; Deadline::max() means none.
using Deadline = std::chrono::steady_clock::time_point;

// SendAll (with a deadline): as above, but waits for room in the socket's
// buffer no later than `deadline`. Extra error: "write unix <path>: i/o
// timeout" (ETIMEDOUT). Go: net.Conn.Write after SetWriteDeadline.
Status SendAll(int fd, std::string_view data, Deadline deadline, std::string_view path);

// Receive: one read of at most buf.size() bytes, waiting for data no later
// than `deadline`; 0 means end of input. Shutdown from another thread ends
// the wait with the end of input. Errors: "read unix <path>: i/o timeout"
// (ETIMEDOUT), "read unix <path>: <errno text>". Go: net.Conn.Read after
// SetReadDeadline.
Result<size_t> Receive(int fd, std::span<char> buf, Deadline deadline, std::string_view path);

// Peer: who is at the other end of a connected socket, as the kernel recorded
// it when that process connected or listened (SO_PEERCRED); it cannot be
// forged by the peer.
struct Peer {
  pid_t Pid = 0;
  uid_t Uid = 0;
  gid_t Gid = 0;
};
Result<Peer> PeerOf(int fd);

// Shutdown: shutdown(2) of both directions: a reader blocked on the socket
// sees the end of input and a writer fails; the descriptor stays open.
void Shutdown(int fd);

}  // namespace base::unixsock
