// Memory for tool answers in flight: one budget per program.
//
// A tool's answer takes memory from its first byte read until the program
// lets go of the last copy made of it: the text read, the value decoded from
// it, and a copy such as the daemon's response line until that is written.
// base/tool_limits.h bounds each answer alone; this bounds them together, so
// a daemon answering many connections, or a workbench running many loads,
// stays within one figure however many answers are in flight.
//
// Every answer holds a Lease, which reserves room before the memory is taken
// (as the text is read, before a value is built) and gives all of it back
// when it ends, whatever way it ends. A reservation the budget has no room
// for waits, until its stop, its deadline, or room; it is refused at once
// when it could never fit.
//
// Waiting never deadlocks. Leases are served in the order they were made: a
// younger one takes no room while an older one waits, so the waiting do not
// starve. And when every lease that holds room waits for more (two answers
// half read, each waiting for what the other holds), the youngest of them is
// refused, and gives its room back as its caller unwinds, until the oldest
// can go on. So the oldest answer in flight always gets its room, unless it
// asks for more than the whole budget.
//
//   answer::Lease lease;                      // the program's budget
//   if (Status st = lease.Reserve(n, stop); !st.ok()) return st.error();
//   ... take n bytes ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/errors.h"

namespace base::answer {

// kErrNoRoom: a reservation the budget refused (it could never fit, its
// deadline passed while it waited, or it gave way to an older answer).
inline const Sentinel kErrNoRoom{"tool answers in flight exceed their limit"};

// kLimit: the program's budget. One answer at every bound (257 MiB read and
// 2,000,000 values decoded: 820 MiB as tool_limits.h counts them) still fits
// alone; with the program's own memory beside it (a few tens of MiB, and
// what its allocator keeps) the program stays under 1 GiB.
inline constexpr size_t kLimit = size_t{832} << 20;

// NoRoom: the refusal, "tool answers in flight exceed the 832 MiB limit; try
// again later" (the limit in whole MiB), carrying kErrNoRoom.
Error NoRoom(size_t limit = kLimit);

// Deadline: the latest a reservation may wait; none: as long as it takes.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class Lease;

// Budget: bytes shared by the leases made on it. Any thread may call.
class Budget {
 public:
  explicit Budget(size_t limit) : limit_(limit) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Program: the program's budget of kLimit bytes (never destroyed).
  static Budget& Program();

  size_t Limit() const { return limit_; }
  // Used: the bytes all leases hold now.
  size_t Used() const;
  // Waiting: how many reservations wait for room now.
  size_t Waiting() const;

 private:
  friend class Lease;

  // olderWaits: whether a lease made before `ticket` waits for room.
  // REQUIRES: mu_ held.
  bool olderWaits(uint64_t ticket) const;
  // breakDeadlock: when every lease that holds room waits and the oldest
  // waiter cannot be served, refuses the youngest waiting holder.
  // REQUIRES: mu_ held.
  void breakDeadlock();

  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  size_t used_ = 0;                    // guarded by mu_
  uint64_t nextTicket_ = 0;            // guarded by mu_
  std::map<uint64_t, Lease*> leases_;  // guarded by mu_; by age, oldest first
};

// Lease: one answer's share of a budget, given back whole when the lease
// ends. Its age is the order it was made in. Reserve and Release are called
// by one thread at a time; Held by any.
class Lease {
 public:
  // A lease on `budget` whose reservations wait at most until `stop` (when
  // they are not given a stop of their own).
  explicit Lease(Budget& budget = Budget::Program(), std::stop_token stop = {});
  // A lease on the program's budget.
  explicit Lease(std::stop_token stop) : Lease(Budget::Program(), std::move(stop)) {}
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Reserve: `bytes` more for this answer. Taken at once when the budget has
  // room and no older lease waits; otherwise waits. Errors: NoRoom at once
  // when what this lease would hold passes the whole budget, NoRoom when the
  // deadline passes first or this lease gives way to an older one (see
  // above), Canceled when `stop` (or, for a stop that can never be
  // requested, the lease's own) is requested first. A refused reservation
  // takes nothing; what the lease held before stays held.
  Status Reserve(size_t bytes, const std::stop_token& stop = {}, Deadline deadline = {});
  // Release: gives back `bytes` of what the lease holds (at most all of it),
  // once that memory has been let go.
  void Release(size_t bytes);
  // Free: lets go of `text` (its memory returned, not just emptied) and
  // gives back its size: for a text whose bytes this lease reserved.
  void Free(std::string& text);
  // Held: what the lease holds now.
  size_t Held() const;
  // Limit: the budget's limit.
  size_t Limit() const { return budget_.Limit(); }
  // Stop: the lease's own stop.
  const std::stop_token& Stop() const { return stop_; }

 private:
  friend class Budget;
  // giveBack: Release's work. REQUIRES: budget_.mu_ held.
  void giveBack(size_t bytes);

  Budget& budget_;
  const std::stop_token stop_;
  uint64_t ticket_ = 0;   // set under budget_.mu_, then constant
  size_t held_ = 0;       // guarded by budget_.mu_
  size_t want_ = 0;       // guarded by budget_.mu_; while waiting
  bool waiting_ = false;  // guarded by budget_.mu_
  bool refused_ = false;  // guarded by budget_.mu_; told to give way
};

}  // namespace base::answer
