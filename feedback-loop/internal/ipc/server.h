// One protocol endpoint: the standard input/output pair or one socket
// connection. It reads request lines, answers each with one response line,
// and delivers the events its subscriptions select, holding them back while
// a request of its own is being answered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/lines.h"
#include "base/output_queue.h"
#include "internal/ipc/errors.h"
#include "internal/ipc/handlers.h"
#include "internal/ipc/topic_filter.h"
#include "internal/ipc/value.h"

namespace vesk::ipc {

// kMaxRequestDepth: how deeply a request line may nest arrays and objects; a
// deeper line is not JSON the daemon reads ("invalid JSON request"). Nothing
// that handles a request takes a stack frame per level (the decoder, the
// writer that echoes an id or encodes a graph write's data, and the copy of
// a job's params all keep stacks of their own), so handling a line at the
// limit needs a small fixed part of a reader thread's stack in every build;
// the limit keeps that true should a walk by recursion ever join them, and is
// still far beyond any real request.
inline constexpr size_t kMaxRequestDepth = 512;

// kMaxResponseBytes: the longest response line an endpoint sends. A longer
// answer is replaced by an error naming its size (and, for a method that
// pages, its "limit" and "offset" parameters), so the client learns why and
// how to ask for less instead of waiting on an answer no reader could take
// whole.
inline constexpr size_t kMaxResponseBytes = size_t{256} << 20;

// LineSink: where an endpoint's lines go, in the order they are given. Write
// takes one whole line (its line feed included): a response, or a message
// line. WriteEvent takes an event line and never waits for the reader at the
// other end; a sink may drop events its reader is too far behind to take,
// never responses. Any thread may call them.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void Write(std::string line) = 0;
  virtual void WriteEvent(std::string line) { Write(std::move(line)); }
  // WriteNoWait: a response from a thread that must not wait for the reader
  // (the daemon's shutdown): as Write, except that a sink whose Write may
  // wait drops the line instead of waiting.
  virtual void WriteNoWait(std::string line) { Write(std::move(line)); }
  // WriteHeld: a response as Write takes it, whose memory `hold` counts (a
  // tool's answer, in the answers' budget): the sink keeps `hold` until the
  // line is written or dropped, and does not count the line against a
  // budget of its own. A sink that writes at once lets go of it on return.
  virtual void WriteHeld(std::string line, std::shared_ptr<void> hold) {
    Write(std::move(line));
    hold.reset();
  }
};

// responseLine: the response envelope of `result` to the request `id`,
// {"error"|"result","id","ok","type":"res","v":1}, with its line feed.
std::string responseLine(const nlohmann::json& id, const MethodResult& result);

// validateIPCRequest: the envelope checks, in order, each INVALID_REQUEST:
// "method" a text that is not blank ("missing required field 'method'",
// {"field":"method"}); "type", when present, a text that is not blank ("field
// 'type' must be a non-empty string") and exactly "req" ("field 'type' must
// be 'req'"), both {"field":"type"}; "v", when present, reading as the integer
// 1 the way intParam reads ("unsupported protocol version",
// {"expected":1,"field":"v"}).
std::optional<daemonIPCError> validateIPCRequest(const nlohmann::json& request);

// daemonIPCServer: one endpoint. Any thread may call SendEvent and the
// subscription methods; the reader (Serve, or handleLine in tests) runs on one
// thread at a time.
class daemonIPCServer : public std::enable_shared_from_this<daemonIPCServer> {
 public:
  // `out` receives every line of this endpoint; `filter` is its own
  // subscription set; `clock` stamps events ("ts"; the real clock when none).
  daemonIPCServer(std::shared_ptr<LineSink> out, std::shared_ptr<daemonTopicFilter> filter,
                  std::shared_ptr<base::Clock> clock = nullptr);

  // SetHoldLimit: the events held back while a request is in flight take at
  // most `maxBytes`; an event that would pass it is dropped and `onOverflow`
  // runs, on the emitting thread, under no lock of the endpoint's. Without a
  // limit the held list has no bound. With a `budget`, held events are
  // counted against it too; when it has no room, `onBudgetFull` (run under
  // this endpoint's event lock) is asked to make some and returns false when
  // it could not; the event is then dropped as one over the limit. Call it
  // before the endpoint reads or receives events.
  void SetHoldLimit(size_t maxBytes, std::function<void()> onOverflow,
                    std::shared_ptr<base::UnsentBudget> budget = nullptr,
                    std::function<bool()> onBudgetFull = nullptr);
  // DropHeld: this endpoint's connection is being closed: the events it
  // holds no longer count against the budget, are freed the next time the
  // endpoint handles an event or ends a request, and no more are held. Any
  // thread; takes no lock of the endpoint's.
  void DropHeld();
  // HeldBytes: the held events counted against the budget now.
  size_t HeldBytes() const { return heldCounted_.load(); }

  // SetUnfinishedLineLimit: the reader ends once a request line has not
  // ended `limit` after its first bytes came (base::LineReader::
  // SetUnfinishedLineLimit), timed on `clock` (the monotonic clock when
  // none); without a call an unfinished line may wait for good. Call it
  // before the endpoint reads.
  void SetUnfinishedLineLimit(std::chrono::milliseconds limit,
                              std::shared_ptr<base::Clock> clock = nullptr) {
    lineIdle_ = limit;
    lineClock_ = std::move(clock);
  }

  // Start: runs the reader task (Serve) on a thread of its own, reading `in`
  // with the line reader's limits until its end, a read error, an over-long
  // line, or `wakeFd` becoming readable (-1: none). The thread keeps the
  // endpoint and the handlers alive; the caller owns it and joins it.
  // REQUIRES: the endpoint is held by a shared_ptr.
  std::jthread Start(int in, int wakeFd, std::stop_token stop,
                     std::shared_ptr<const daemonIPCHandlers> handlers);
  // StartWithDone: the same, with `onDone` run on that thread once reading
  // has ended, whatever the cause.
  std::jthread StartWithDone(int in, int wakeFd, std::stop_token stop,
                             std::shared_ptr<const daemonIPCHandlers> handlers,
                             std::function<void()> onDone);

  // Serve: the reader task: takes lines from `reader` until the end of input,
  // a read error, an over-long line or an unfinished line left idle past its
  // limit (neither is answered), trims each,
  // skips blank ones and handles the rest in order, each to completion before
  // the next is read. Once `stop` is requested no further line is handled,
  // and the request in flight is stopped (HandlerStop).
  void Serve(base::LineReader& reader, std::stop_token stop, const daemonIPCHandlers& handlers);

  // HandlerStop: the stop token of the requests this endpoint handles,
  // requested once its connection has ended (ConnectionEnded) or, while
  // Serve runs, the daemon stops. A handler that works long on the project's
  // files (a read through a log) checks it, so no work goes on for a client
  // that has gone. Handlers run one at a time per endpoint, so it is always
  // the token of the one request in flight. Any thread.
  std::stop_token HandlerStop() const { return handlerStop_.get_token(); }
  // ConnectionEnded: the endpoint's connection has gone (its peer closed it,
  // or it is being closed): the request in flight, and any later one, is
  // stopped. Any thread.
  void ConnectionEnded() { handlerStop_.request_stop(); }

  // handleLine: one trimmed, non-blank line: exactly one response, then the
  // events held back meanwhile. A result whose response line would pass
  // the response limit is answered with an error instead (see kMaxResponseBytes):
  // INVALID_PARAMS "response too large: <n> bytes, more than the <max> one
  // response may hold; ask for less with the limit and offset parameters"
  // for a method that pages, IO_ERROR without the advice for another, both
  // with details {"bytes","maxBytes"}. A result carrying its answer's lease
  // (MethodResult::AnswerLease) is sized first: one past the limit is
  // refused so without being built, and the room for one within it is
  // reserved in the lease before it is built (waiting until the reader's
  // stop; a refusal answers BUSY naming the answers' limit).
  void handleLine(const daemonIPCHandlers& handlers, std::string_view line);
  // setMaxResponse: another response limit than kMaxResponseBytes (tests).
  // Call it before the endpoint reads.
  void setMaxResponse(size_t bytes) { maxResponse_ = bytes; }

  // writeResponse: {"error"|"result","id","ok","type":"res","v":1}.
  void writeResponse(const nlohmann::json& id, const MethodResult& result);
  // writeJSONLine: one encoded JSON value and its line feed, as one line.
  void writeJSONLine(std::string encoded);

  // SendEvent: when this endpoint is subscribed to `topic`, builds the event
  // {"data"?,"id":<new ULID>,"topic","ts","type":"evt","v":1} ("data" left
  // out when there is no payload) and hands it to emitEvent.
  void SendEvent(std::string_view topic, const std::optional<Value>& data);

  // AnswerInFlight: at shutdown, when the request this endpoint's reader is
  // handling cannot finish in time (a tool's answer still being decoded, say):
  // answers it with `error` now, in its place, and lets the events held back
  // behind it go, so what is emitted next reaches the client after the
  // answer. The handler's own answer, when it comes, is dropped: every
  // request gets one answer. False when no request waits for its answer
  // (none in flight, or its answer already written). Any thread.
  bool AnswerInFlight(const daemonIPCError& error);

  // The hold-back: events emitted while a request is in flight wait, in
  // order, until its response has been written.
  void beginRequest();
  void endRequest();
  void emitEvent(std::string encoded);

  std::vector<std::string> setSubscriptions(const std::vector<std::string>& topics);
  std::vector<std::string> addSubscriptions(const std::vector<std::string>& topics);
  std::vector<std::string> removeSubscriptions(const std::vector<std::string>& topics);
  std::vector<std::string> currentSubscriptions() const;
  bool isTopicSubscribed(std::string_view topic) const;

 private:
  void respondError(const nlohmann::json& id, daemonIPCError error);
  // respondTooLarge: the error of a response line of `size` bytes, past the
  // limit.
  void respondTooLarge(const nlohmann::json& id, std::string_view method, size_t size);
  // answerCounted: the response of a result carrying its answer's lease.
  void answerCounted(const nlohmann::json& id, std::string_view method, MethodResult result);
  // awaitAnswer: the request `id` is being handled; until answer() it may be
  // answered by AnswerInFlight.
  void awaitAnswer(const nlohmann::json& id);
  // answer: the handler's response line, unless AnswerInFlight gave one;
  // `hold` (when set) goes to the sink with it (LineSink::WriteHeld).
  void answer(std::string line, std::shared_ptr<void> hold = nullptr);
  // releaseHeldLocked: ends the hold-back of the request in flight: the
  // held events go out. REQUIRES: eventMu_ held.
  void releaseHeldLocked();
  // clearHeld: frees the held events. REQUIRES: eventMu_ held.
  void clearHeld();

  const std::shared_ptr<LineSink> out_;
  const std::shared_ptr<daemonTopicFilter> topicFilter_;
  const std::shared_ptr<base::Clock> clock_;
  std::stop_source handlerStop_;  // thread-safe itself

  size_t maxHeld_ = SIZE_MAX;              // set before use, then constant
  std::chrono::milliseconds lineIdle_{-1};  // likewise; negative: no limit
  std::shared_ptr<base::Clock> lineClock_;  // likewise; none: the monotonic clock
  size_t maxResponse_ = kMaxResponseBytes;  // likewise
  std::function<void()> onHoldOverflow_;  // likewise
  std::shared_ptr<base::UnsentBudget> budget_;  // likewise
  std::function<bool()> onBudgetFull_;          // likewise
  // The part of pendingBytes_ counted against budget_; DropHeld takes it
  // back without the lock.
  std::atomic<size_t> heldCounted_{0};
  std::atomic<bool> heldDropped_{false};

  std::mutex answerMu_;
  bool awaiting_ = false;         // guarded by answerMu_: a handler's answer is due
  std::string awaitingID_;        // guarded by answerMu_: its id, encoded
  bool answeredInPlace_ = false;  // guarded by answerMu_: AnswerInFlight answered it

  std::mutex eventMu_;
  int inFlight_ = 0;                  // guarded by eventMu_
  // guarded by eventMu_: AnswerInFlight ended the hold-back of the request
  // in flight, so its endRequest does nothing.
  bool released_ = false;
  std::vector<std::string> pending_;  // guarded by eventMu_
  size_t pendingBytes_ = 0;           // guarded by eventMu_
};

}  // namespace vesk::ipc
