// OutputQueue: ordered output of whole lines to one descriptor, written by a
// thread of its own, so whoever hands a line over never waits for the reader
// at the other end (a pipe or socket whose peer has stopped reading).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/fd.h"

namespace base {

class OutputQueue {
 public:
  // The queue writes to its own duplicate of `fd` (closed once the writer
  // has ended), so the caller may close `fd` at any time. At most
  // `maxUnsent` bytes wait at a time.
  OutputQueue(int fd, size_t maxUnsent);
  // Stops the writer at once (as Abort) and joins it.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Push: queues `data` (one or more whole lines) behind everything pushed
  // before. False, with nothing queued, when the bytes waiting would pass
  // the bound. After a write failure or Abort, data is dropped and true is
  // returned: the peer is gone, which the reader of the descriptor notices.
  // On a socket with nothing waiting, Push itself sends what the socket
  // takes without blocking; the writer thread gets only the rest.
  bool Push(std::string data);
  // PushWait: as Push, but instead of refusing data that would pass the
  // bound it waits until the writer has made room for it (or has nothing
  // left to write: a line longer than the bound still goes, alone), and
  // until Abort or a write failure, after which it drops the data.
  void PushWait(std::string data);
  // Unsent: the bytes waiting now.
  size_t Unsent() const;
  // Drain: waits until everything pushed so far is written (true), or a
  // write failed, the queue was aborted or `timeout` passed (false).
  bool Drain(std::chrono::milliseconds timeout);
  // Abort: the writer stops now, even inside a write the peer does not take;
  // what is unsent is dropped and later pushes too.
  void Abort();
  // Failed: whether a write failed (the peer went away).
  bool Failed() const;

 private:
  void run();
  // Writes all of data; false on a write failure or when aborted.
  bool writeAll(const std::string& data);

  Fd fd_;
  const size_t max_;
  bool isSocket_ = false;
  bool chunked_ = false;  // a pipe or terminal: writes of at most PIPE_BUF
  Fd wakeRead_;           // readable once Abort ran
  Fd wakeWrite_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_
  size_t unsent_ = 0;              // guarded by mu_
  bool aborted_ = false;           // guarded by mu_
  bool failed_ = false;            // guarded by mu_
  std::thread writer_;
};

}  // namespace base
