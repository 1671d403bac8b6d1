// Unix-domain stream sockets: listen, accept, connect with a time-out.
// Every descriptor is close-on-exec; writes to a socket use MSG_NOSIGNAL so a
// peer that went away gives EPIPE instead of SIGPIPE.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/fd.h"

namespace base::unixsock {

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

// Shutdown: shutdown(2) of both directions: a reader blocked on the socket
// sees the end of input and a writer fails; the descriptor stays open.
void Shutdown(int fd);

}  // namespace base::unixsock
