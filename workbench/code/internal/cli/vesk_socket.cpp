#include "internal/cli/vesk_socket.h"

#include <errno.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "base/env.h"
#include "base/text.h"

namespace workbench::cli {
namespace {

// The daemon child's pid while one is published. Guarded by the environment's
// lock (base::env::Locked), like the two variables it belongs to.
pid_t trustedPid = 0;

}  // namespace

void PublishVeskDaemon(std::string_view socketPath, pid_t pid) {
  base::env::Locked vars;
  vars.Set(kVeskSocketVar, socketPath);
  vars.Set(kVeskNetworkVar, "unix");
  trustedPid = pid;
}

void ClearVeskDaemon() {
  base::env::Locked vars;
  vars.Unset(kVeskSocketVar);
  vars.Unset(kVeskNetworkVar);
  trustedPid = 0;
}

VeskVariables readVeskVariables() {
  base::env::Locked vars;
  return {vars.Get(kVeskSocketVar), vars.Get(kVeskNetworkVar), trustedPid};
}

base::Result<VeskConnection> veskConnectionFromEnv() {
  auto [socket, network, pid] = readVeskVariables();
  VeskConnection c;
  c.Address = std::string(base::text::TrimSpace(socket));
  if (c.Address.empty()) {
    return base::Error("tavik-vesk socket is not configured; set TAVIK_VESK_SOCKET");
  }
  std::string net(base::text::TrimSpace(network));
  if (!net.empty() && net != "uds" && net != "unix") {
    return base::Error("unsupported TAVIK_VESK_NETWORK " + base::text::Quote(net) +
                       " (expected unix)");
  }
  c.Network = "unix";
  c.TrustedPid = pid;
  return c;
}

base::Result<VeskConn> VeskConn::Dial(std::stop_token stop, const std::string& address,
                                      pid_t trustedPid, std::chrono::milliseconds connectTimeout) {
  // A connect to a Unix socket does not wait for the peer: it is done, or
  // refused, at once. A stop can only come before it.
  if (stop.stop_requested()) return base::Canceled();
  base::Result<base::Fd> fd = base::unixsock::Connect(address, connectTimeout);
  if (!fd) return fd.error();
  base::Result<base::unixsock::Peer> peer = base::unixsock::PeerOf(fd->get());
  if (!peer) return peer.error();
  if (peer->Uid != ::geteuid() || (trustedPid != 0 && peer->Pid != trustedPid)) {
    return base::Error("untrusted socket peer (pid " + std::to_string(peer->Pid) + ", uid " +
                       std::to_string(peer->Uid) + ")")
        .WithSentinel(&kErrUntrustedPeer);
  }
  return VeskConn(std::move(*fd), address);
}

base::Status VeskConn::Write(std::string_view data) {
  return base::unixsock::SendAll(fd_.get(), data, deadline_, address_);
}

base::Result<std::string> VeskConn::ReadLine(std::stop_token stop) {
  std::stop_callback onStop(stop, [this] { Shutdown(); });
  std::array<char, 4096> buf;
  size_t scanned = 0;
  for (;;) {
    size_t nl = buffered_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl + 1);
      buffered_.erase(0, nl + 1);
      return line;
    }
    scanned = buffered_.size();
    base::Result<size_t> n = base::unixsock::Receive(fd_.get(), buf, deadline_, address_);
    if (stop.stop_requested()) return base::Canceled();
    if (!n && n.error().Errno() == ETIMEDOUT) return n.error();  // the line may go on later
    if (!n || *n == 0) {
      buffered_.clear();
      if (!n) return n.error();
      return base::Error("EOF");
    }
    buffered_.append(buf.data(), *n);
  }
}

base::Status PingVesk(std::stop_token stop, const std::string& address, pid_t trustedPid,
                      std::string_view id, base::Clock& clock, base::Time due,
                      std::chrono::milliseconds connectTimeout) {
  base::Result<VeskConn> conn = VeskConn::Dial(stop, address, trustedPid, connectTimeout);
  if (!conn) return conn.error();
  // The request is one short line: a daemon that does not read it still
  // takes it into its socket's buffer.
  conn->SetDeadline(std::chrono::steady_clock::now() + connectTimeout);
  base::Status sent = conn->Write("{\"id\":" + base::text::Quote(id) +
                                  ",\"method\":\"vesk.ping\",\"params\":{},\"type\":\"req\",\"v\":1}\n");
  if (!sent.ok()) return sent;
  // Short reads, each followed by a look at the clock: the time allowed is
  // measured on `clock`, not on the socket's own timer.
  constexpr std::chrono::milliseconds kSlice(100);
  for (;;) {
    conn->SetDeadline(std::chrono::steady_clock::now() + kSlice);
    base::Result<std::string> line = conn->ReadLine(stop);
    if (line) return base::Status::Ok();
    if (line.error().Errno() != ETIMEDOUT) return line.error();
    if (clock.Now().Sub(due).Count() >= 0) {
      return base::Error("no answer to vesk.ping in time").WithErrno(ETIMEDOUT);
    }
  }
}

}  // namespace workbench::cli
