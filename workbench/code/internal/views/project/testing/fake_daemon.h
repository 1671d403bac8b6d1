// A daemon stand-in for the project view's event stream: it listens on a
// socket in the test process, takes one connection, records what the client
// writes and sends whatever the test tells it to.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/unixsock.h"

namespace workbench::views::project {

class FakeDaemon {
 public:
  // Listens on `path` at once; the connection is accepted in the background.
  explicit FakeDaemon(std::string path) : path_(std::move(path)) {
    base::Result<base::Fd> l = base::unixsock::Listen(path_);
    if (!l) throw std::runtime_error(l.error().Text());
    listener_ = std::move(*l);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    base::unixsock::Shutdown(listener_.get());
    {
      std::lock_guard lock(mu_);
      if (conn_.valid()) base::unixsock::Shutdown(conn_.get());
    }
    thread_.join();
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  bool Connected() const { return connected_.load(); }
  // ClientGone: the client closed its end (the daemon read its end of input).
  bool ClientGone() const { return clientGone_.load(); }
  // Received: every byte the client wrote so far.
  std::string Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Send: bytes to the client, as they are (lines carry their own "\n").
  void Send(const std::string& bytes) {
    std::lock_guard lock(mu_);
    if (conn_.valid()) (void)base::unixsock::SendAll(conn_.get(), bytes);
  }
  // Hangup: the daemon closes the connection, as a stopping daemon does.
  void Hangup() {
    std::lock_guard lock(mu_);
    if (conn_.valid()) base::unixsock::Shutdown(conn_.get());
  }

 private:
  void serve() {
    base::Result<base::Fd> conn = base::unixsock::Accept(listener_.get(), path_);
    if (!conn) return;
    int fd = conn->get();
    {
      std::lock_guard lock(mu_);
      conn_ = std::move(*conn);
    }
    connected_ = true;
    char buf[4096];
    for (;;) {
      base::Result<size_t> n = base::fd::Read(fd, buf, "");
      if (!n || *n == 0) break;
      std::lock_guard lock(mu_);
      received_.append(buf, *n);
    }
    clientGone_ = true;
  }

  std::string path_;
  base::Fd listener_;
  std::mutex mu_;
  base::Fd conn_;          // guarded by mu_
  std::string received_;   // guarded by mu_
  std::atomic<bool> connected_{false};
  std::atomic<bool> clientGone_{false};
  std::thread thread_;
};

}  // namespace workbench::views::project
