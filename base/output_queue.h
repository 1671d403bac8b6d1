// OutputQueue: ordered output of whole lines to one descriptor, written by a
// thread of its own, so whoever hands a line over never waits for the reader
// at the other end (a pipe or socket whose peer has stopped reading).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/fd.h"

namespace base {

// UnsentBudget: one bound on the bytes waiting in several queues together
// (and in whatever else their owners count against it). Any thread may call.
class UnsentBudget {
 public:
  explicit UnsentBudget(size_t max) : max_(max) {}
  // TryTake: counts `n` more bytes, unless that would pass the bound.
  bool TryTake(size_t n);
  // Take: counts `n` more bytes, past the bound if need be.
  void Take(size_t n);
  // Give: `n` bytes counted before no longer wait.
  void Give(size_t n);
  size_t Used() const { return used_.load(); }

 private:
  const size_t max_;
  std::atomic<size_t> used_{0};
};

class OutputQueue {
 public:
  // Stall: how the bound treats a reader that is behind. Without a limit the
  // bound is hard: a line that would pass it is refused. With one, the
  // bound cuts only a reader that has stopped: a line that passes it is
  // taken while the reader still makes progress, and refused once more than
  // the bound has waited with nothing written for `limit`; the writer also
  // gives up by itself then (the queue fails, dropping what waits) and runs
  // `onStall` on its thread, so a reader that stops for good is cut even
  // when nothing more is pushed.
  struct Stall {
    std::optional<std::chrono::milliseconds> limit;
    std::function<void()> onStall;
  };

  // The queue writes to its own duplicate of `fd` (closed once the writer
  // has ended), so the caller may close `fd` at any time. At most
  // `maxUnsent` bytes wait at a time (see Stall for a soft bound), and the
  // bytes waiting are counted against `budget` too when one is given. What
  // waits is kept in buffers of its own size, so the bytes counted are the
  // memory held (a line built by appending may come with room for twice its
  // size).
  // Throws std::system_error when its writer thread cannot be started.
  OutputQueue(int fd, size_t maxUnsent, std::shared_ptr<UnsentBudget> budget = nullptr,
              Stall stall = {});
  // Stops the writer at once (as Abort) and joins it.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Push: queues `data` (one or more whole lines) behind everything pushed
  // before. False, with nothing queued, when the bytes waiting would pass
  // the bound (with a stall limit: only while the reader has stalled), or
  // the budget. After a write failure or Abort, data is dropped and true is
  // returned: the peer is gone, which the reader of the descriptor notices.
  // On a socket with nothing waiting, Push itself sends what the socket
  // takes without blocking; the writer thread gets only the rest.
  bool Push(std::string data);
  // PushWait: as Push, but instead of refusing data that would pass the
  // bound it waits until the writer has made room for it (or has nothing
  // left to write: a line longer than the bound still goes, alone), and
  // until Abort or a write failure, after which it drops the data.
  void PushWait(std::string data);
  // Offer: Push that says which bound refused; `data` is left as it was
  // when one did.
  enum class Offered { kTaken, kOverBound, kOverBudget };
  Offered Offer(std::string& data);
  // Offer, with `hold` kept until `data` is written or dropped: data whose
  // memory its holder counts (a tool's answer, in the answers' budget) and
  // which is therefore not counted against the shared budget.
  Offered Offer(std::string& data, std::shared_ptr<void> hold);
  // PushWait, with `hold` kept as Offer keeps it.
  void PushWait(std::string data, std::shared_ptr<void> hold);
  // Drain: waits until everything pushed so far is written (true), or a
  // write failed, the queue was aborted or `timeout` passed (false).
  bool Drain(std::chrono::milliseconds timeout);
  // Abort: the writer stops now, even inside a write the peer does not take;
  // what is unsent is dropped (and no longer counted against the budget once
  // the writer has let go of it) and later pushes too.
  void Abort();
  // Failed: whether a write failed (the peer went away).
  bool Failed() const;
  // Ready: whether the queue got the descriptors it writes and stops with
  // ("dup: too many open files" when not); without them it drops everything.
  const Status& Ready() const { return setup_; }
  // Unsent: the bytes waiting now.
  size_t Unsent() const;

 private:
  void run();
  // writeAll: writes all of data; kFailed on a write failure or when
  // aborted, kStalled once the reader has stalled (see Stall).
  enum class Wrote { kAll, kFailed, kStalled };
  Wrote writeAll(const std::string& data);

  // Forget: `n` bytes no longer wait, `budgeted` ones counted against the
  // budget. REQUIRES: mu_ held.
  void forget(size_t n, bool budgeted);
  // progressed: the reader took something (or something started to wait).
  void progressed();
  // stalled: with `incoming` more bytes, more than the bound would wait, and
  // something waits that nothing has been written of for the stall limit.
  // REQUIRES: mu_ held.
  bool stalled(size_t incoming) const;

  Fd fd_;
  const size_t max_;
  const std::shared_ptr<UnsentBudget> budget_;
  const Stall stall_;
  // When the writer last wrote something, or when something started to wait
  // on an empty queue: steady-clock nanoseconds.
  std::atomic<int64_t> lastProgress_{0};
  bool isSocket_ = false;
  bool chunked_ = false;  // a pipe or terminal: writes of at most PIPE_BUF
  fd::Waker wake_;        // woken once Abort ran
  Status setup_;          // why fd_ or wake_ is missing

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // A line waiting, with what its holder keeps until it is written or
  // dropped (declared first, so let go of last).
  struct Line {
    std::shared_ptr<void> hold;
    std::string data;
  };
  // budgeted: whether `line` counts against the shared budget.
  bool budgeted(const Line& line) const { return budget_ != nullptr && line.hold == nullptr; }

  std::deque<Line> queue_;         // guarded by mu_
  size_t unsent_ = 0;              // guarded by mu_; queue_ and the line being written
  bool aborted_ = false;           // guarded by mu_
  bool failed_ = false;            // guarded by mu_
  std::thread writer_;
};

}  // namespace base
