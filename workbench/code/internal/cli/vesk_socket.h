// The workbench's connection to its tavik-vesk daemon: where the daemon
// listens, who may answer there, and one checked connection to it.
//
// The daemon's socket sits in a shared temporary directory under a name
// anyone can work out, so every connection asks the kernel who is at the
// other end (SO_PEERCRED): a process of another user is never trusted, and
// while the workbench holds a daemon child only that child is.
//
// The socket is published in two variables of the workbench's own process,
// TAVIK_VESK_SOCKET and TAVIK_VESK_NETWORK, read again at every use. The
// trusted pid is kept beside them; all three change together under the
// environment's lock (base::env), so a reader never sees one without the
// others.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/errors.h"
#include "base/fd.h"
#include "base/unixsock.h"

namespace workbench::cli {

inline constexpr char kVeskSocketVar[] = "TAVIK_VESK_SOCKET";
inline constexpr char kVeskNetworkVar[] = "TAVIK_VESK_NETWORK";

// PublishVeskDaemon: sets TAVIK_VESK_SOCKET to `socketPath`, TAVIK_VESK_NETWORK
// to "unix", and trusts only the process `pid` at that socket (0: any process
// of our user).
void PublishVeskDaemon(std::string_view socketPath, pid_t pid);

// ClearVeskDaemon: unsets both variables and forgets the trusted pid.
void ClearVeskDaemon();

// VeskConnection: where to reach the daemon, read from the variables.
struct VeskConnection {
  std::string Network;  // always "unix"
  std::string Address;  // the socket path, trimmed
  pid_t TrustedPid = 0;  // the daemon child's pid; 0 when none is held
};

// VeskVariables: the two variables as they are set (untrimmed, "" when
// unset) and the trusted pid, read together under the environment's lock.
struct VeskVariables {
  std::string Socket;
  std::string Network;
  pid_t TrustedPid = 0;
};
VeskVariables readVeskVariables();

// veskConnectionFromEnv: the connection settings. TAVIK_VESK_SOCKET trimmed;
// blank fails with "tavik-vesk socket is not configured; set
// TAVIK_VESK_SOCKET". TAVIK_VESK_NETWORK trimmed: "", "uds" and "unix" mean
// "unix"; anything else (also "UNIX") fails with "unsupported
// TAVIK_VESK_NETWORK \"tcp\" (expected unix)".
base::Result<VeskConnection> veskConnectionFromEnv();

// kErrDaemonStartTimedOut marks a daemon child that did not answer on its
// socket within the time a start gives it ("tavik-vesk daemon startup timed
// out for project <path>"): a start that may be tried again.
inline const base::Sentinel kErrDaemonStartTimedOut{"tavik-vesk daemon startup timed out"};

// kUntrustedPeer marks the refusal of a socket's peer.
inline const base::Sentinel kErrUntrustedPeer{"untrusted socket peer"};

// VeskConn: one connection to a daemon socket whose peer has been checked.
// It has one deadline for all its reads and writes, and is closed when it
// goes. Not for use from two threads at once, except Shutdown.
class VeskConn {
 public:
  // Dial: connects to the socket at `address`, giving up after
  // `connectTimeout`, then checks the peer: its uid must be ours and, when
  // `trustedPid` is not 0, its pid must be that one. A stop requested before
  // the connect fails with "context canceled". Errors: base::unixsock's
  // ("dial unix <path>: connect: connection refused"), or "untrusted socket
  // peer (pid 123, uid 1000)" (kErrUntrustedPeer).
  static base::Result<VeskConn> Dial(std::stop_token stop, const std::string& address,
                                     pid_t trustedPid, std::chrono::milliseconds connectTimeout);

  VeskConn(VeskConn&&) = default;
  VeskConn& operator=(VeskConn&&) = default;

  // SetDeadline: the moment after which every read and write fails with an
  // "i/o timeout" error. Without one they wait as long as it takes.
  void SetDeadline(base::unixsock::Deadline deadline) { deadline_ = deadline; }

  // Write: all of `data`. Errors: "write unix <path>: broken pipe", "write
  // unix <path>: i/o timeout".
  base::Status Write(std::string_view data);

  // ReadLine: the next line, up to and including its "\n", however long.
  // Bytes after it stay for the next call. The end of input before a "\n"
  // fails with "EOF" (bytes read so far are dropped); a passed deadline with
  // "read unix <path>: i/o timeout" (ETIMEDOUT), keeping the start of a line
  // read so far for a later call with a new deadline; a stop of `stop` while
  // waiting with "context canceled".
  base::Result<std::string> ReadLine(std::stop_token stop = {});

  // Shutdown: ends the connection in both directions from any thread; a read
  // waiting in ReadLine then sees the end of input.
  void Shutdown() { base::unixsock::Shutdown(fd_.get()); }

 private:
  VeskConn(base::Fd fd, std::string address) : fd_(std::move(fd)), address_(std::move(address)) {}

  base::Fd fd_;
  std::string address_;
  base::unixsock::Deadline deadline_ = base::unixsock::Deadline::max();
  std::string buffered_;  // read past the last line handed out
};

// PingVesk: whether the daemon at `address` (the peer checked as Dial
// checks it) answers a "vesk.ping" request with the id `id` by `due` on
// `clock`: connects (`connectTimeout` at most), writes the request and reads
// one line, looking at `clock` between short reads, so a test's fake clock
// decides when the daemon is late. Any line counts as an answer (a busy
// daemon's refusal too). Errors: Dial's, the write's, the read's ("EOF"),
// "no answer to vesk.ping in time" (ETIMEDOUT) once `due` has passed, and
// "context canceled" on a stop.
base::Status PingVesk(std::stop_token stop, const std::string& address, pid_t trustedPid,
                      std::string_view id, base::Clock& clock, base::Time due,
                      std::chrono::milliseconds connectTimeout);

}  // namespace workbench::cli
