// Channel<T>: a bounded first-in-first-out hand-over between threads.
//
// Senders wait while it is full, receivers while it is empty; every wait ends
// when the caller's std::stop_token is stopped or the channel is closed. A
// producer that must never block (an event publisher) uses TrySend and loses
// the value when the channel is full.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace base {

template <class T>
class Channel {
 public:
  // capacity: how many values may wait at once (at least 1).
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Send: queues `value`, waiting while the channel is full. False, with the
  // value dropped, when the channel is or becomes closed, or `stop` is
  // requested, before there is room.
  bool Send(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!notFull_.wait(lock, stop, [&] { return closed_ || queue_.size() < capacity_; })) {
      return false;  // stopped
    }
    if (closed_) return false;
    queue_.push_back(std::move(value));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // TrySend: queues `value` if there is room now; otherwise (full or closed)
  // drops it and returns false. Never waits.
  bool TrySend(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(value));
    }
    notEmpty_.notify_one();
    return true;
  }

  // Receive: the oldest value, waiting while there is none. Values queued
  // before Close are still handed out; nullopt once the channel is closed and
  // empty, or when `stop` is requested while waiting.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); })) {
      return std::nullopt;  // stopped
    }
    return PopLocked(lock);
  }

  // ReceiveUntil: as Receive, but nullopt also once `deadline` has passed
  // with nothing queued (Closed tells the two apart).
  std::optional<T> ReceiveUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    notEmpty_.wait_until(lock, deadline, [&] { return closed_ || !queue_.empty(); });
    return PopLocked(lock);
  }

  // TryReceive: the oldest value if one is queued now.
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return PopLocked(lock);
  }

  // Drain: everything queued now, oldest first, without waiting.
  std::vector<T> Drain() {
    std::vector<T> out;
    {
      std::lock_guard lock(mu_);
      out.reserve(queue_.size());
      for (T& v : queue_) out.push_back(std::move(v));
      queue_.clear();
    }
    notFull_.notify_all();
    return out;
  }

  // Close: refuses further values and wakes every waiter; what is queued
  // stays for receivers. Closing twice does nothing more.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notFull_;
  std::condition_variable_any notEmpty_;
  std::deque<T> queue_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace base
