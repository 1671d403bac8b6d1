#include "base/output_queue.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/heap.h"

namespace base {

bool UnsentBudget::TryTake(size_t n) {
  size_t used = used_.load();
  do {
    if (n > max_ || used > max_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void UnsentBudget::Take(size_t n) { used_.fetch_add(n); }

void UnsentBudget::Give(size_t n) { used_.fetch_sub(n); }

namespace {

// holdOnly: `data` in a buffer of its own size. A line built by appending
// holds up to twice its size, and a line partly sent keeps the room of what
// went; the bounds count what waits by its size, so what waits holds no more.
std::string holdOnly(std::string data) {
  if (data.capacity() > data.size()) data.shrink_to_fit();
  return data;
}

int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

OutputQueue::OutputQueue(int fd, size_t maxUnsent, std::shared_ptr<UnsentBudget> budget,
                         Stall stall)
    : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)),
      max_(maxUnsent),
      budget_(std::move(budget)),
      stall_(std::move(stall)) {
  // Without a descriptor of its own the queue cannot write: it drops.
  if (!fd_.valid()) {
    failed_ = true;
    setup_ = Error::FromErrno("dup", "", errno);
  }
  struct stat st {};
  if (fd_.valid() && ::fstat(fd_.get(), &st) == 0) {
    isSocket_ = S_ISSOCK(st.st_mode);
    chunked_ = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode);
  }
  if (Result<fd::Waker> w = fd::Waker::Make(); w.ok()) {
    wake_ = std::move(*w);
  } else if (setup_.ok()) {
    setup_ = w.error();
  }
  // With nothing to write to there is nothing for a writer to do.
  if (fd_.valid()) writer_ = std::thread([this] { run(); });
}

OutputQueue::~OutputQueue() {
  Abort();
  if (writer_.joinable()) writer_.join();
}

bool OutputQueue::Push(std::string data) { return Offer(data) == Offered::kTaken; }

OutputQueue::Offered OutputQueue::Offer(std::string& data) { return Offer(data, nullptr); }

OutputQueue::Offered OutputQueue::Offer(std::string& data, std::shared_ptr<void> hold) {
  std::lock_guard lock(mu_);
  if (aborted_ || failed_) return Offered::kTaken;
  // A reader that still reads is never cut for being far behind (a large
  // answer alone passes the bound); one that stopped is.
  if (unsent_ + data.size() > max_ && (!stall_.limit || stalled(data.size()))) {
    return Offered::kOverBound;
  }
  const bool counted = budget_ != nullptr && hold == nullptr;
  if (counted && !budget_->TryTake(data.size())) return Offered::kOverBudget;
  if (unsent_ == 0) progressed();
  size_t taken = data.size();
  if (isSocket_ && unsent_ == 0) {
    // Nothing is queued or being written, so the line may go out at once on
    // this thread: a send that does not wait, holding the lock so nothing
    // pushed meanwhile can overtake it. Waking the writer for every answer
    // would cost a thread hop on each request; only what the socket does
    // not take now is left to it.
    ssize_t w = ::send(fd_.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      failed_ = true;
      if (counted) budget_->Give(taken);
      cv_.notify_all();
      return Offered::kTaken;
    }
    if (w > 0) {
      progressed();
      if (counted) budget_->Give(static_cast<size_t>(w));
      if (static_cast<size_t>(w) == data.size()) return Offered::kTaken;
      taken -= static_cast<size_t>(w);
      data.erase(0, static_cast<size_t>(w));
    }
  }
  unsent_ += taken;
  queue_.push_back(Line{std::move(hold), holdOnly(std::move(data))});
  cv_.notify_all();
  return Offered::kTaken;
}

void OutputQueue::forget(size_t n, bool budgeted) {
  unsent_ -= n;
  if (budgeted) budget_->Give(n);
  heap::NoteDropped(n);
}

void OutputQueue::progressed() { lastProgress_.store(steadyNow()); }

bool OutputQueue::stalled(size_t incoming) const {
  return stall_.limit && unsent_ > 0 && unsent_ + incoming > max_ &&
         steadyNow() - lastProgress_.load() >=
             std::chrono::duration_cast<std::chrono::nanoseconds>(*stall_.limit).count();
}

void OutputQueue::PushWait(std::string data) { PushWait(std::move(data), nullptr); }

void OutputQueue::PushWait(std::string data, std::shared_ptr<void> hold) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return aborted_ || failed_ || unsent_ == 0 || unsent_ + data.size() <= max_; });
  if (aborted_ || failed_) return;
  Line line{std::move(hold), std::move(data)};
  // A line that is never refused counts against the budget even past it.
  if (budgeted(line)) budget_->Take(line.data.size());
  if (unsent_ == 0) progressed();
  line.data = holdOnly(std::move(line.data));
  unsent_ += line.data.size();
  queue_.push_back(std::move(line));
  cv_.notify_all();
}

size_t OutputQueue::Unsent() const {
  std::lock_guard lock(mu_);
  return unsent_;
}

bool OutputQueue::Drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return unsent_ == 0 || aborted_ || failed_; });
  return unsent_ == 0 && !aborted_ && !failed_;
}

void OutputQueue::Abort() {
  {
    std::lock_guard lock(mu_);
    if (aborted_) return;
    aborted_ = true;
    // What waits goes now; the line being written goes when the writer
    // lets go of it.
    for (const Line& l : queue_) forget(l.data.size(), budgeted(l));
    queue_.clear();
    cv_.notify_all();
  }
  wake_.Wake();
}

bool OutputQueue::Failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

void OutputQueue::run() {
  for (;;) {
    Line line;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return aborted_ || !queue_.empty(); });
      if (aborted_) return;
      line = std::move(queue_.front());
      queue_.pop_front();
    }
    const Wrote wrote = writeAll(line.data);
    const bool ok = wrote == Wrote::kAll;
    {
      std::lock_guard lock(mu_);
      forget(line.data.size(), budgeted(line));
      if (!ok) {
        if (!aborted_) failed_ = true;
        for (const Line& l : queue_) forget(l.data.size(), budgeted(l));
        queue_.clear();
      }
      cv_.notify_all();
    }
    // Its memory goes now, and only then what its holder counted.
    std::string().swap(line.data);
    line.hold.reset();
    if (wrote == Wrote::kStalled && stall_.onStall) stall_.onStall();
    if (!ok) return;
  }
}

OutputQueue::Wrote OutputQueue::writeAll(const std::string& data) {
  // With a stall limit the wait wakes up now and then to see whether the
  // reader has stopped for good.
  const int wait = stall_.limit ? static_cast<int>(std::max<int64_t>(stall_.limit->count(), 1)) : -1;
  size_t done = 0;
  while (done < data.size()) {
    // Wait until the descriptor takes more, or until Abort.
    struct pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {wake_.WaitFd(), POLLIN, 0}};
    int n = ::poll(fds, wake_.valid() ? 2 : 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrote::kFailed;
    }
    if (n == 0) {
      std::lock_guard lock(mu_);
      if (stalled(0)) return Wrote::kStalled;
      continue;
    }
    if (wake_.valid() && (fds[1].revents & POLLIN)) return Wrote::kFailed;
    if (fds[0].revents & POLLNVAL) return Wrote::kFailed;
    size_t want = data.size() - done;
    ssize_t w;
    if (isSocket_) {
      // Never blocks, and a peer that went away gives EPIPE, not SIGPIPE.
      w = ::send(fd_.get(), data.data() + done, want, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      // After POLLOUT a pipe takes PIPE_BUF bytes without blocking.
      if (chunked_ && want > PIPE_BUF) want = PIPE_BUF;
      w = ::write(fd_.get(), data.data() + done, want);
    }
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Wrote::kFailed;
    }
    if (w > 0) progressed();
    done += static_cast<size_t>(w);
  }
  return Wrote::kAll;
}

}  // namespace base
