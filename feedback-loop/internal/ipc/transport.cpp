#include "internal/ipc/transport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/files.h"
#include "base/lines.h"
#include "base/paths.h"
#include "base/unixsock.h"

namespace vesk::ipc {
namespace {

constexpr std::chrono::milliseconds kStaleProbeTimeout{150};
constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
// How long a connection whose client stopped sending may take to read the
// answers still queued for it before it is closed.
constexpr std::chrono::milliseconds kDrainOnClose{10000};

base::fd::Pipe wakePipe() {
  // Without a wake pipe a reader could not be stopped; the daemon cannot
  // serve without one, and pipe(2) fails only when descriptors run out.
  base::Result<base::fd::Pipe> p = base::fd::MakePipe(O_NONBLOCK);
  if (!p.ok()) return {};
  return std::move(*p);
}

// wake: makes the pipe's read end readable for good (it is never drained).
void wake(const base::fd::Pipe& p) {
  if (p.Write.valid()) (void)base::fd::WriteOnce(p.Write.get(), "x", "");
}

}  // namespace

void QueueSink::Write(std::string line) { WriteHeld(std::move(line), nullptr); }

void QueueSink::WriteHeld(std::string line, std::shared_ptr<void> hold) {
  for (;;) {
    switch (queue_.Offer(line, hold)) {
      case base::OutputQueue::Offered::kTaken:
        return;
      case base::OutputQueue::Offered::kOverBudget:
        // Room is made by closing the connection that holds the most, which
        // may be this one (its queue then takes and drops the line).
        if (onBudgetFull_ && onBudgetFull_()) continue;
        [[fallthrough]];
      case base::OutputQueue::Offered::kOverBound:
        if (onOverflow_) onOverflow_();
        return;
    }
  }
}

// ---- standard input/output ------------------------------------------------

StdoutSink::StdoutSink(int fd, size_t maxUnsent, std::shared_ptr<LineSink> report)
    : queue_(fd, maxUnsent), maxUnsent_(maxUnsent), report_(std::move(report)) {}

void StdoutSink::Write(std::string line) {
  queue_.PushWait(std::move(line));
  afterPush();
}

void StdoutSink::WriteHeld(std::string line, std::shared_ptr<void> hold) {
  queue_.PushWait(std::move(line), std::move(hold));
  afterPush();
}

void StdoutSink::WriteEvent(std::string line) {
  if (!queue_.Push(std::move(line))) {
    std::lock_guard lock(mu_);
    ++dropped_;
    return;
  }
  afterPush();
}

void StdoutSink::afterPush() {
  {
    std::lock_guard lock(mu_);
    if (dropped_ == 0) return;
  }
  // Told only once the reader has taken a good part of what waited, not at
  // the first line that happens to fit.
  if (queue_.Unsent() <= maxUnsent_ / 2) report();
}

void StdoutSink::report() {
  int64_t dropped;
  {
    std::lock_guard lock(mu_);
    dropped = dropped_;
    dropped_ = 0;
  }
  if (dropped > 0 && report_) {
    report_->Write("Warning: standard output was not read: " + std::to_string(dropped) +
                   " event lines dropped\n");
  }
}

void StdoutSink::Close() {
  queue_.Abort();
  report();
}

StdioTransport::StdioTransport(int in, std::shared_ptr<LineSink> out, std::stop_token stop,
                               const HandlerFactory& factory, TransportOptions options)
    : options_(std::move(options)), wake_(wakePipe()) {
  // A reader of standard output that goes away must not end the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  endpoint_ = std::make_shared<daemonIPCServer>(
      std::move(out), std::make_shared<daemonTopicFilter>(), options_.clock);
  auto handlers = std::make_shared<const daemonIPCHandlers>(factory(endpoint_));
  // Once the daemon stops no further line is handled; the reader itself is
  // woken only when the transport goes.
  reader_ = endpoint_->StartWithDone(in, wake_.Read.get(), stop, std::move(handlers), [this] {
    std::lock_guard lock(doneMu_);
    readerDone_ = true;
    doneCv_.notify_all();
  });
}

StdioTransport::~StdioTransport() {
  wake(wake_);
  reader_ = {};  // joins
}

bool StdioTransport::ReaderDone() const {
  std::lock_guard lock(doneMu_);
  return readerDone_;
}

bool StdioTransport::FinishRequests(std::chrono::milliseconds limit,
                                    const std::optional<daemonIPCError>& unfinished) {
  wake(wake_);
  {
    std::unique_lock lock(doneMu_);
    if (doneCv_.wait_for(lock, limit, [&] { return readerDone_; })) return true;
  }
  if (unfinished) (void)endpoint_->AnswerInFlight(*unfinished);
  return false;
}

void StdioTransport::Emit(std::string_view topic, const std::optional<Value>& payload) {
  endpoint_->SendEvent(topic, payload);
  if (options_.messages) options_.messages->EventLogLine(topic, payload);
}

// ---- Unix-domain socket ------------------------------------------------------

base::Result<base::Fd> prepareUDSListener(const std::string& path) {
  if (base::Status st = base::files::MkdirAll(base::paths::Dir(path), 0755); !st.ok()) {
    return base::Error::Wrap("create socket directory", st.error());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Error("ipc path exists and is not a socket: " + path);
    base::Result<base::Fd> probe = base::unixsock::Connect(path, kStaleProbeTimeout);
    // A live listener whose backlog is full refuses with EAGAIN: still live.
    if (probe.ok() || probe.error().Errno() == EAGAIN) {
      return base::Error("ipc socket already active: " + path);
    }
    if (base::Status rm = base::files::Remove(path); !rm.ok()) {
      return base::Error::Wrap("remove stale socket", rm.error());
    }
  } else if (errno != ENOENT) {
    return base::Error::Wrap("stat ipc path", base::Error::FromErrno("stat", path, errno));
  }
  base::Result<base::Fd> listener = base::unixsock::Listen(path);
  if (!listener.ok()) return listener.error();
  // The file was born 0600; this only confirms it.
  if (::chmod(path.c_str(), 0600) != 0) {
    base::Error err = base::Error::FromErrno("chmod", path, errno);
    listener->Close();
    (void)base::files::Remove(path);
    return base::Error::Wrap("chmod ipc socket", err);
  }
  return listener;
}

struct SocketServer::Connection {
  base::Fd fd;
  std::shared_ptr<QueueSink> out;
  std::shared_ptr<daemonIPCServer> endpoint;
  std::jthread reader;
  bool readEnded = false;  // guarded by the server's connsMu_: no request in flight any more
  std::atomic<bool> done{false};
  std::atomic<bool> shed{false};  // closed to make room in the budget
  bool hungUp = false;            // watcher thread only: its requests are stopped
};

SocketServer::SocketServer(base::Fd listener, std::string path, std::stop_token stop,
                           HandlerFactory factory, TransportOptions options)
    : listener_(std::move(listener)),
      path_(std::move(path)),
      stop_(stop),
      factory_(std::move(factory)),
      options_(std::move(options)),
      budget_(std::make_shared<base::UnsentBudget>(options_.maxTotalUnsent)),
      acceptWake_(wakePipe()),
      readersWake_(wakePipe()) {
  // Without it a connection's end is noticed at the next accept instead.
  if (base::Result<base::fd::Waker> w = base::fd::Waker::Make(); w.ok()) reapWake_ = std::move(*w);
  // Without its waker the watcher could never be ended: requests then run
  // to their end whether or not their client stays.
  if (base::Result<base::fd::Waker> w = base::fd::Waker::Make(); w.ok()) {
    watchWake_ = std::move(*w);
    watcher_ = std::jthread([this] { watchHangups(); });
  }
  // The closer: the daemon's stop ends accepting and closes the listener.
  onStop_.emplace(stop_, [this] { wake(acceptWake_); });
  acceptor_ = std::jthread([this] { acceptLoop(); });
}

SocketServer::~SocketServer() {
  closing_ = true;
  wake(acceptWake_);
  acceptor_ = {};  // joins
  if (watchWake_.valid()) watchWake_.Wake();
  watcher_ = {};  // joins
  onStop_.reset();
  wake(readersWake_);
  reap(true);
}

void SocketServer::acceptLoop() {
  std::chrono::milliseconds backoff = kAcceptBackoffFirst;
  // A connection accepted when no descriptors were left for its queue: it
  // waits here, as those not yet accepted wait in the listener's backlog.
  base::Fd waiting;
  // pause: after a failure that repeats at once (descriptors exhausted), so
  // as not to spin; a connection that ends frees some, so it ends the pause
  // early. False once the server is to stop.
  auto pause = [&] {
    reap(false);
    base::Result<uint32_t> woken =
        base::fd::WaitReadable({acceptWake_.Read.get(), reapWake_.WaitFd()}, backoff);
    if (stop_.stop_requested() || (woken.ok() && (*woken & 1u))) return false;
    if (woken.ok() && (*woken & 2u)) {
      reapWake_.Clear();
      backoff = kAcceptBackoffFirst;
    } else {
      backoff = std::min(backoff * 2, kAcceptBackoffMax);
    }
    return true;
  };
  for (;;) {
    // Finished connections give their descriptors and threads back first,
    // before every try: when descriptors are exhausted, only that frees them.
    reap(false);
    if (stop_.stop_requested()) break;
    if (!waiting.valid()) {
      base::Result<uint32_t> ready = base::fd::WaitReadable(
          {listener_.get(), acceptWake_.Read.get(), reapWake_.WaitFd()}, base::fd::kNoTimeout);
      if (stop_.stop_requested() || (ready.ok() && (*ready & 2u))) break;
      if (ready.ok() && (*ready & 4u)) reapWake_.Clear();
      if (ready.ok() && !(*ready & 1u)) continue;
      base::Result<base::Fd> conn = base::unixsock::Accept(listener_.get(), path_);
      if (!conn.ok()) {
        if (stop_.stop_requested()) break;
        if (options_.messages)
          options_.messages->emitDaemonError("ipc accept error: " + conn.error().Text());
        if (!pause()) break;
        continue;
      }
      waiting = std::move(*conn);
    }
    if (!serve(waiting)) {
      if (!pause()) break;
      continue;
    }
    backoff = kAcceptBackoffFirst;
  }
  listener_.Close();
}

namespace {

// refuse: the one answer of a connection that is not served, then its end.
void refuse(const base::Fd& fd) {
  static const std::string line = responseLine(
      nullptr, MethodResult(daemonIPCError{std::string(kCodeBusy), "too many connections"}));
  // A new connection's buffer takes a line this short at once.
  (void)::send(fd.get(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

bool SocketServer::serve(base::Fd& fd) {
  if (reap(false) >= options_.maxConnections) {
    refuse(fd);
    fd = base::Fd();
    return true;
  }
  auto c = std::make_shared<Connection>();
  c->fd = std::move(fd);
  const Started started = start(c);
  if (started == Started::kYes) return true;
  {
    std::lock_guard lock(registryMu_);
    std::erase(registry_, c);
  }
  {
    std::lock_guard lock(connsMu_);
    conns_.remove(c);
  }
  if (c->out) c->out->Abort();
  if (started == Started::kNoDescriptors) {
    // Served once a connection ends and gives its descriptors back.
    c->endpoint.reset();
    c->out.reset();
    fd = std::move(c->fd);
    return false;
  }
  // No thread to serve it (the process is at its thread limit): the daemon
  // goes on with the connections it has.
  refuse(c->fd);
  return true;
}

SocketServer::Started SocketServer::start(const std::shared_ptr<Connection>& c) {
  const int sock = c->fd.get();
  // Too much unsent output: the peer is not reading. Ending the socket
  // ends its reader, which takes the endpoint out of the registry.
  auto overflow = [sock] { base::unixsock::Shutdown(sock); };
  auto makeRoom = [this] { return shedLargest(); };
  try {
    c->out = std::make_shared<QueueSink>(sock, options_.maxUnsent, overflow, budget_, makeRoom,
                                         options_.stallLimit);
    if (const base::Status& ready = c->out->Ready(); !ready.ok()) {
      // As an accept that fails for the same want of descriptors.
      if (options_.messages) {
        options_.messages->emitDaemonError("ipc accept error: accept unix " + path_ + ": " +
                                           ready.error().Text());
      }
      return Started::kNoDescriptors;
    }
    c->endpoint = std::make_shared<daemonIPCServer>(c->out, std::make_shared<daemonTopicFilter>(),
                                                    options_.clock);
    // Events held back while a request waits count against the same bounds.
    c->endpoint->SetHoldLimit(options_.maxUnsent, overflow, budget_, makeRoom);
    c->endpoint->SetUnfinishedLineLimit(options_.unfinishedLineIdle, options_.clock);
    {
      std::lock_guard lock(registryMu_);
      registry_.push_back(c);
    }
    {
      std::lock_guard lock(connsMu_);
      conns_.push_back(c);
    }
    if (watchWake_.valid()) watchWake_.Wake();
    auto handlers = std::make_shared<const daemonIPCHandlers>(factory_(c->endpoint));
    c->reader = c->endpoint->StartWithDone(sock, readersWake_.Read.get(), stop_,
                                           std::move(handlers), [this, c] { readingEnded(c); });
    return Started::kYes;
  } catch (const std::system_error&) {
    return Started::kNoThreads;
  }
}

void SocketServer::readingEnded(const std::shared_ptr<Connection>& conn) {
  {
    std::lock_guard lock(connsMu_);
    conn->readEnded = true;
    readerEnded_.notify_all();
  }
  // Once the daemon stops, a connection stays registered until the server
  // goes, so the last events ("daemon.stopped") still reach it.
  if (!stop_.stop_requested() && !closing_) {
    // End of reading: out of the registry, the answers written, then closed.
    {
      std::lock_guard lock(registryMu_);
      std::erase(registry_, conn);
    }
    conn->out->Drain(kDrainOnClose);
    base::unixsock::Shutdown(conn->fd.get());
    conn->out->Abort();
  }
  conn->done = true;
  reapWake_.Wake();
}

bool SocketServer::FinishRequests(std::chrono::milliseconds limit,
                                  const std::optional<daemonIPCError>& unfinished) {
  // A reader ends at its next read; one answering a request finishes it
  // first. A connection accepted meanwhile ends at once.
  wake(readersWake_);
  std::vector<std::shared_ptr<Connection>> busy;
  {
    std::unique_lock lock(connsMu_);
    if (readerEnded_.wait_for(lock, limit, [&] {
          return std::all_of(conns_.begin(), conns_.end(),
                             [](const auto& c) { return c->readEnded; });
        })) {
      return true;
    }
    for (const auto& c : conns_) {
      if (!c->readEnded) busy.push_back(c);
    }
  }
  // Answered outside the lock: an answer never waits for its reader here,
  // but a reader that ends meanwhile takes the lock.
  if (unfinished) {
    for (const auto& c : busy) (void)c->endpoint->AnswerInFlight(*unfinished);
  }
  return false;
}

size_t SocketServer::reap(bool all) {
  std::list<std::shared_ptr<Connection>> finished;
  size_t left = 0;
  {
    std::lock_guard lock(connsMu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    left = conns_.size();
  }
  for (const auto& c : finished) {
    if (all) {
      base::unixsock::Shutdown(c->fd.get());
      c->out->Abort();
    }
    if (c->reader.joinable()) c->reader.join();
  }
  return left;
}

bool SocketServer::shedLargest() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(connsMu_);
    all.assign(conns_.begin(), conns_.end());
  }
  std::shared_ptr<Connection> largest;
  size_t most = 0;
  for (const auto& c : all) {
    if (c->shed || !c->out) continue;
    const size_t held = c->out->Unsent() + c->endpoint->HeldBytes();
    if (held > most) {
      most = held;
      largest = c;
    }
  }
  if (!largest) return false;
  if (largest->shed.exchange(true)) return true;  // another thread is at it
  // Its reader sees the end of input and takes it out of the registry.
  base::unixsock::Shutdown(largest->fd.get());
  largest->out->Abort();
  largest->endpoint->DropHeld();
  return true;
}

void SocketServer::watchHangups() {
  // A wait that fails (the system short of memory) is tried again after
  // this pause rather than at once.
  constexpr std::chrono::milliseconds kRetry{100};
  std::vector<std::shared_ptr<Connection>> watched;  // kept open while watched
  std::vector<int> fds;
  for (;;) {
    // Cleared before the connections are listed: one added after the list
    // wakes the wait below at once.
    watchWake_.Clear();
    if (closing_) return;
    watched.clear();
    fds.clear();
    {
      std::lock_guard lock(connsMu_);
      for (const auto& c : conns_) {
        if (c->hungUp) continue;
        watched.push_back(c);
        fds.push_back(c->fd.get());
      }
    }
    base::Result<std::vector<size_t>> hung =
        base::fd::WaitHangup(fds, watchWake_.WaitFd(), base::fd::kNoTimeout);
    if (!hung.ok()) {
      (void)base::fd::WaitReadable({watchWake_.WaitFd()}, kRetry);
      continue;
    }
    // Hung up for good, so looked at no more: its reader sees the end of
    // input once the request in flight has stopped.
    for (size_t i : *hung) {
      watched[i]->hungUp = true;
      watched[i]->endpoint->ConnectionEnded();
    }
  }
}

void SocketServer::Emit(std::string_view topic, const std::optional<Value>& payload) {
  std::vector<std::shared_ptr<Connection>> copy;
  {
    std::lock_guard lock(registryMu_);
    copy = registry_;
  }
  for (const auto& c : copy) c->endpoint->SendEvent(topic, payload);
  if (options_.messages) options_.messages->EventLogLine(topic, payload);
}

bool SocketServer::Drain(std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<Connection>> copy;
  {
    std::lock_guard lock(registryMu_);
    copy = registry_;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool all = true;
  for (const auto& c : copy) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!c->out->Drain(std::max(left, std::chrono::milliseconds(0)))) all = false;
  }
  return all;
}

size_t SocketServer::Connections() const {
  std::lock_guard lock(registryMu_);
  return registry_.size();
}

}  // namespace vesk::ipc
