// The two transports: the standard input/output endpoint and the Unix-domain
// socket with any number of connections; each is the daemon's event emitter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/fd.h"
#include "base/output_queue.h"
#include "internal/ipc/handlers.h"
#include "internal/ipc/messages.h"
#include "internal/ipc/server.h"
#include "internal/ipc/value.h"

namespace vesk::ipc {

// kMaxUnsentBytes: the output one endpoint may have waiting for its reader.
// On a socket it cuts only a reader that has stopped (kStallLimit): one whose
// single answer is larger still gets all of it.
inline constexpr size_t kMaxUnsentBytes = 16 << 20;
// kStallLimit: how long a socket connection with more than kMaxUnsentBytes
// waiting may go without taking a byte before it is closed.
inline constexpr std::chrono::milliseconds kStallLimit{5000};
// kMaxConnections: the socket connections served at once; one more is told
// "too many connections" and closed. Each takes three descriptors and two
// threads, so a daemon under the usual limit of 1,024 descriptors still has
// room for its own files and tool runs when all are taken.
inline constexpr size_t kMaxConnections = 256;
// kMaxTotalUnsentBytes: the output all socket connections together may have
// waiting for their readers (held events included).
inline constexpr size_t kMaxTotalUnsentBytes = size_t{256} << 20;
// kUnfinishedLineIdle: how long a request line may take on a socket
// connection, from its first byte to its end; past it the connection is
// closed, so clients that send half a line and then nothing, or a byte now
// and then, cannot hold every place for good. A connection quiet between
// whole lines may stay as long as it likes.
inline constexpr std::chrono::milliseconds kUnfinishedLineIdle{30000};

// QueueSink: a LineSink over a base::OutputQueue writing to one descriptor.
// A line that would pass the bound is dropped and `onOverflow` runs (on the
// thread that wrote it); without one, the line is just dropped. With a
// `stallLimit` the bound is soft (base::OutputQueue::Stall): a line passes
// it while the reader makes progress, and `onOverflow` runs (on the queue's
// writer thread, or on the writing one) once the reader has stalled with
// more than the bound waiting. With a shared budget, a line the budget has
// no room for first has `onBudgetFull` make room (it returns false when it
// could not, and the line is then dropped as one over the bound). Throws
// std::system_error when the writer thread cannot be started.
class QueueSink : public LineSink {
 public:
  QueueSink(int fd, size_t maxUnsent, std::function<void()> onOverflow = nullptr,
            std::shared_ptr<base::UnsentBudget> budget = nullptr,
            std::function<bool()> onBudgetFull = nullptr,
            std::optional<std::chrono::milliseconds> stallLimit = std::nullopt)
      : queue_(fd, maxUnsent, std::move(budget),
               base::OutputQueue::Stall{stallLimit, stallLimit ? onOverflow : nullptr}),
        onOverflow_(std::move(onOverflow)),
        onBudgetFull_(std::move(onBudgetFull)) {}
  void Write(std::string line) override;
  void WriteHeld(std::string line, std::shared_ptr<void> hold) override;
  // Drain: waits up to `timeout` for everything written so far to go out.
  bool Drain(std::chrono::milliseconds timeout) { return queue_.Drain(timeout); }
  void Abort() { queue_.Abort(); }
  size_t Unsent() const { return queue_.Unsent(); }
  // Ready: whether the queue got its descriptors (see base::OutputQueue).
  const base::Status& Ready() const { return queue_.Ready(); }

 private:
  base::OutputQueue queue_;
  const std::function<void()> onOverflow_;
  const std::function<bool()> onBudgetFull_;
};

// StdoutSink: the process's standard output as the standard input/output
// endpoint writes it. A response waits for room while the reader is
// `maxUnsent` bytes behind, so no answer is ever lost; an event (or a daemon
// error line) that would pass the bound is dropped and counted, and the count
// goes to `report` (standard error) as one line, "Warning: standard output
// was not read: <n> event lines dropped", once the reader has caught up again
// (half the bound or less waits) or at Close.
class StdoutSink : public LineSink {
 public:
  StdoutSink(int fd, size_t maxUnsent, std::shared_ptr<LineSink> report);
  void Write(std::string line) override;
  void WriteHeld(std::string line, std::shared_ptr<void> hold) override;
  void WriteEvent(std::string line) override;
  // WriteNoWait: the line is queued when the bound has room for it, and
  // dropped otherwise (the reader is far behind and the daemon is ending).
  void WriteNoWait(std::string line) override { (void)queue_.Push(std::move(line)); }
  // Drain: waits up to `timeout` for everything written so far to go out.
  bool Drain(std::chrono::milliseconds timeout) { return queue_.Drain(timeout); }
  // Close: no line waits any longer (what is unsent is dropped), and a count
  // of dropped lines not yet told is told now.
  void Close();

 private:
  // afterPush: tells the count once the reader has caught up.
  void afterPush();
  void report();

  base::OutputQueue queue_;
  const size_t maxUnsent_;
  const std::shared_ptr<LineSink> report_;
  std::mutex mu_;
  int64_t dropped_ = 0;  // guarded by mu_; not yet told
};

// EventEmitter: the daemon's one sink for events. Emit delivers the event to
// every endpoint subscribed to its topic, then writes the event log line; it
// never waits for a peer. Any thread may call it; in the daemon only the main
// task and the job worker do (handlers return results and never emit).
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void Emit(std::string_view topic, const std::optional<Value>& payload) = 0;
};

// HandlerFactory: builds the handler table of one endpoint.
using HandlerFactory = std::function<daemonIPCHandlers(const std::shared_ptr<daemonIPCServer>&)>;

struct TransportOptions {
  // Where the message lines go (accept errors, event log lines).
  std::shared_ptr<Messages> messages;
  // Unsent output per socket connection before it is closed, once its
  // reader has taken nothing for `stallLimit`.
  size_t maxUnsent = kMaxUnsentBytes;
  std::chrono::milliseconds stallLimit = kStallLimit;
  // Socket connections served at once, and their unsent output together.
  size_t maxConnections = kMaxConnections;
  size_t maxTotalUnsent = kMaxTotalUnsentBytes;
  // How long a request line may take on a socket connection, from its first
  // byte to its end, before the connection is closed.
  std::chrono::milliseconds unfinishedLineIdle = kUnfinishedLineIdle;
  // The clock that stamps events (the real clock when none) and times
  // unfinished lines (the monotonic clock when none).
  std::shared_ptr<base::Clock> clock;
};

// StdioTransport: one endpoint reading `in` and writing to `out` (the
// process's ordered standard output, shared with the daemon error line).
// End of input ends only the reader; events still go out. Once the daemon
// stops no further line is handled. The destructor ends the reader and joins
// it. Also ignores SIGPIPE for the process: a reader of standard output that
// goes away must not end the daemon.
class StdioTransport : public EventEmitter {
 public:
  StdioTransport(int in, std::shared_ptr<LineSink> out, std::stop_token stop,
                 const HandlerFactory& factory, TransportOptions options);
  ~StdioTransport() override;

  void Emit(std::string_view topic, const std::optional<Value>& payload) override;
  const std::shared_ptr<daemonIPCServer>& Endpoint() const { return endpoint_; }
  // ReaderDone: whether the reader has ended (end of input, stop, error).
  bool ReaderDone() const;
  // FinishRequests: at shutdown: no further line is read, and the request
  // being answered, if any, is finished (its response and the events held
  // behind it written). True when the reader ended within `limit`. When it
  // did not and `unfinished` is given, the request still being handled is
  // answered with it then (daemonIPCServer::AnswerInFlight).
  bool FinishRequests(std::chrono::milliseconds limit,
                      const std::optional<daemonIPCError>& unfinished = std::nullopt);

 private:
  const TransportOptions options_;
  std::shared_ptr<daemonIPCServer> endpoint_;
  base::fd::Pipe wake_;  // ends the reading (shutdown, or the transport goes)
  mutable std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool readerDone_ = false;  // guarded by doneMu_
  std::jthread reader_;
};

// prepareUDSListener: a listening socket at `path`: the parent directories
// made (0755), a stale socket file replaced, a live one or another kind of
// file refused, the file's mode 0600. Errors: "create socket directory: %w",
// "stat ipc path: %w", "ipc path exists and is not a socket: %s", "ipc socket
// already active: %s", "remove stale socket: %w", the listen error as is,
// "chmod ipc socket: %w".
base::Result<base::Fd> prepareUDSListener(const std::string& path);

// SocketServer: accepts connections on a listener until the stop token ends;
// each connection is an endpoint with its own handler table, reader thread
// and output queue, registered for events while it reads. A connection whose
// unsent output passes the bound while its reader takes nothing for the stall
// limit is closed (a reader that reads gets an answer of any size); the
// events held back while one of its requests is answered count against the
// bound at once. A connection whose line has not ended the unfinished-line
// limit after its first byte is closed without an answer. A connection whose
// client hangs up while one of its requests is handled has that request
// stopped (daemonIPCServer::ConnectionEnded): one thread of the server
// watches every connection for it. When the unsent output of all
// connections together would pass its bound, the connection holding the most
// is closed first. At most maxConnections are served at once: one more, or
// one whose threads cannot be started, is sent one failure response (BUSY,
// "too many connections", id null) and closed. When descriptors run out, an
// accept that fails, or an accepted connection that finds none left for its
// queue, is tried again after a pause that ends early when a connection
// ends; finished connections are reaped before every try. Once the daemon
// stops, the listener is closed and no further line is handled, but
// connections stay registered, so the last events still reach them, until
// the server goes: the destructor closes every connection and joins every
// thread. The socket file itself is the caller's to remove.
class SocketServer : public EventEmitter {
 public:
  SocketServer(base::Fd listener, std::string path, std::stop_token stop, HandlerFactory factory,
               TransportOptions options);
  ~SocketServer() override;

  void Emit(std::string_view topic, const std::optional<Value>& payload) override;
  // Drain: waits up to `timeout` for every connection's written output to
  // go out; true when it all did.
  bool Drain(std::chrono::milliseconds timeout);
  // Connections: how many endpoints are registered now.
  size_t Connections() const;
  // UnsentBytes: the output all connections have waiting now (held events
  // included).
  size_t UnsentBytes() const { return budget_->Used(); }
  // FinishRequests: at shutdown, once the daemon has stopped: no connection
  // reads a further line, and every request being answered is finished (its
  // response and the events held behind it written), so what is emitted
  // after it ("daemon.stopped") comes last. True when every reader ended
  // within `limit`. When one did not and `unfinished` is given, the request
  // it is still handling is answered with it then, in its place.
  bool FinishRequests(std::chrono::milliseconds limit,
                      const std::optional<daemonIPCError>& unfinished = std::nullopt);

 private:
  struct Connection;
  void acceptLoop();
  // serve: makes the accepted connection an endpoint and starts its threads,
  // or refuses it when too many are served or its threads cannot be started;
  // either way it takes `fd`. False, with `fd` left as it was, when no
  // descriptors were left for it.
  bool serve(base::Fd& fd);
  enum class Started { kYes, kNoDescriptors, kNoThreads };
  // start: sets the connection up and starts its threads.
  Started start(const std::shared_ptr<Connection>& c);
  // readingEnded: the end-of-reading action of a connection, on its thread.
  void readingEnded(const std::shared_ptr<Connection>& conn);
  // reap: joins the connections that have ended (all of them with `all`);
  // returns how many are left.
  size_t reap(bool all);
  // shedLargest: closes the connection holding the most unsent output to
  // make room in the budget; false when none holds any. Any thread; takes
  // no endpoint's lock.
  bool shedLargest();
  // watchHangups: the watcher's task: stops the requests of every connection
  // that hangs up, until the server goes.
  void watchHangups();

  base::Fd listener_;  // used by the accept thread only
  const std::string path_;
  const std::stop_token stop_;
  const HandlerFactory factory_;
  const TransportOptions options_;
  const std::shared_ptr<base::UnsentBudget> budget_;
  base::fd::Pipe acceptWake_;   // the daemon stopped, or the server goes
  base::fd::Pipe readersWake_;  // the server goes
  base::fd::Waker reapWake_;    // a connection ended
  base::fd::Waker watchWake_;   // a connection was added, or the server goes
  std::atomic<bool> closing_{false};

  mutable std::mutex registryMu_;
  std::vector<std::shared_ptr<Connection>> registry_;  // guarded by registryMu_

  std::mutex connsMu_;
  std::condition_variable readerEnded_;           // with connsMu_
  std::list<std::shared_ptr<Connection>> conns_;  // guarded by connsMu_; all not yet joined

  std::optional<std::stop_callback<std::function<void()>>> onStop_;
  std::jthread acceptor_;
  std::jthread watcher_;  // none when watchWake_ could not be made
};

}  // namespace vesk::ipc
