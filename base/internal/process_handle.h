// The owning handle of a started child, as the pieces of base/process.h share
// it: the runs and Running stop and reap their child through it. Not for
// callers of base/process.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/fd.h"
#include "base/internal/process_start.h"
#include "base/process.h"

namespace base::process::internal {

// Decode: how a child ended, from the status waitpid gave.
ExitStatus Decode(int raw);

// Child: a started child and the means to stop it. Until the child is reaped
// its pid (which is also its group id) cannot be reused, so a kill before the
// reap never reaches a stranger; the mutex keeps the two apart. A thread sees
// the child end (without reaping it) and makes ExitFd readable then.
class Child {
 public:
  Child(Started started, fd::Pipe wake, fd::Pipe exited);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Read end of the wake pipe: readable once Kill has run.
  int WakeFd() const { return wake_.Read.get(); }
  // Readable once the child has ended (it may not be reaped yet).
  int ExitFd() const { return exited_.Read.get(); }

  // Signal: `sig` to the child alone, unless it has been reaped.
  void Signal(int sig) noexcept;

  // Kill: SIGKILL to the child's group (and to the child, should it have
  // moved to another group), then wakes every reader. Called from a stop
  // callback, on whatever thread stopped the token.
  void Kill() noexcept;

  // EndsBy: true once the child has ended (not yet reaped), waiting for
  // that until `deadline`; false when it still runs then.
  bool EndsBy(std::chrono::steady_clock::time_point deadline);

  // Reap: waits for the child's end, kills what is left of its group (a
  // helper it started must not run on after it, holding a pipe or not), and
  // collects its status. The wait itself leaves the child a zombie, so Kill
  // may run meanwhile and its group id stays ours; only the final collection
  // happens under the lock.
  Result<ExitStatus> Reap();

 private:
  void KillLocked() noexcept;

  const pid_t pid_;
  const Started started_;
  fd::Pipe wake_;
  fd::Pipe exited_;
  std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
  std::thread waiter_;   // last: it uses the members above
};

}  // namespace base::process::internal
