#include "base/answer_budget.h"

#include "base/heap.h"

namespace base::answer {

Error NoRoom(size_t limit) {
  return Error("tool answers in flight exceed the " + std::to_string(limit >> 20) +
               " MiB limit; try again later")
      .WithSentinel(&kErrNoRoom);
}

Budget& Budget::Program() {
  // Answers may still be in flight on other threads while the program ends.
  static auto* program = new Budget(kLimit);
  return *program;
}

size_t Budget::Used() const {
  std::lock_guard lock(mu_);
  return used_;
}

size_t Budget::Waiting() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& entry : leases_) {
    if (entry.second->waiting_) ++n;
  }
  return n;
}

bool Budget::olderWaits(uint64_t ticket) const {
  for (const auto& [t, lease] : leases_) {
    if (t >= ticket) return false;
    if (lease->waiting_ && !lease->refused_) return true;
  }
  return false;
}

void Budget::breakDeadlock() {
  Lease* head = nullptr;    // the oldest waiter
  Lease* victim = nullptr;  // the youngest waiter that holds room
  for (const auto& entry : leases_) {
    Lease* lease = entry.second;
    if (!lease->waiting_ || lease->refused_) {
      // A holder that does not wait gives its room back in time, or comes
      // to wait itself: no deadlock yet.
      if (lease->held_ > 0) return;
      continue;
    }
    if (head == nullptr) head = lease;
    if (lease->held_ > 0) victim = lease;
  }
  if (head == nullptr || used_ <= limit_ - head->want_) return;
  // A lone holder never waits for room it could not get: Reserve refused
  // that at once.
  if (victim == nullptr || victim == head) return;
  victim->refused_ = true;
  changed_.notify_all();
}

Lease::Lease(Budget& budget, std::stop_token stop) : budget_(budget), stop_(std::move(stop)) {
  std::lock_guard lock(budget_.mu_);
  ticket_ = budget_.nextTicket_++;
  budget_.leases_.emplace(ticket_, this);
}

Lease::~Lease() {
  std::lock_guard lock(budget_.mu_);
  giveBack(held_);
  budget_.leases_.erase(ticket_);
  budget_.breakDeadlock();
  budget_.changed_.notify_all();
}

Status Lease::Reserve(size_t bytes, const std::stop_token& given, Deadline deadline) {
  if (bytes == 0) return Status::Ok();
  const std::stop_token& stop = given.stop_possible() ? given : stop_;
  Budget& b = budget_;
  std::unique_lock lock(b.mu_);
  if (bytes > b.limit_ || held_ > b.limit_ - bytes) return NoRoom(b.limit_);
  auto fits = [&] { return b.used_ <= b.limit_ - bytes; };
  if (!b.olderWaits(ticket_) && fits()) {
    held_ += bytes;
    b.used_ += bytes;
    return Status::Ok();
  }
  if (stop.stop_requested()) return Canceled();
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return NoRoom(b.limit_);

  waiting_ = true;
  want_ = bytes;
  refused_ = false;
  b.breakDeadlock();
  auto ready = [&] { return refused_ || (!b.olderWaits(ticket_) && fits()); };
  bool woke = deadline ? b.changed_.wait_until(lock, stop, *deadline, ready)
                       : b.changed_.wait(lock, stop, ready);
  const bool gaveWay = refused_;
  const bool granted = woke && !gaveWay;
  waiting_ = false;
  refused_ = false;
  want_ = 0;
  if (granted) {
    held_ += bytes;
    b.used_ += bytes;
  }
  // A lease that waited behind this one may go now, or the waiters left may
  // now all hold room.
  b.breakDeadlock();
  b.changed_.notify_all();
  if (granted) return Status::Ok();
  if (!gaveWay && stop.stop_requested()) return Canceled();
  return NoRoom(b.limit_);
}

void Lease::giveBack(size_t bytes) {
  if (bytes > held_) bytes = held_;
  if (bytes == 0) return;
  held_ -= bytes;
  budget_.used_ -= bytes;
  // An answer is the largest thing the program lets go of: its pages may go
  // back to the system at the program's next quiet moment.
  heap::NoteDropped(bytes);
}

void Lease::Release(size_t bytes) {
  std::lock_guard lock(budget_.mu_);
  giveBack(bytes);
  budget_.breakDeadlock();
  budget_.changed_.notify_all();
}

void Lease::Free(std::string& text) {
  const size_t size = text.size();
  std::string().swap(text);
  Release(size);
}

size_t Lease::Held() const {
  std::lock_guard lock(budget_.mu_);
  return held_;
}

}  // namespace base::answer
