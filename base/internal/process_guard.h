// The guard process, as the pieces of base/process.h share it: the children
// bound to us (DieWithParent) are listed with it while they may run. Not for
// callers of base/process.h.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/errors.h"
#include "base/fd.h"
#include "base/internal/process_start.h"

namespace base::process::internal {

#if defined(__linux__)
// A child bound to us lists itself with the guard between its clone and its
// exec (ListSelf), so no moment after its start leaves it unguarded, not
// even one where we are killed before the start returns.

// GuardLease: a copy of our end of the guard's socket (close-on-exec, above
// the standard descriptors) for a child about to start, and which guard it
// reaches: a guard that goes away is replaced by a new one.
struct GuardLease {
  Fd sock;
  uint64_t guard = 0;
};

// LeaseGuard: the guard's socket, the guard started first when there is none
// (again, when one was lost), and told of every child listed.
Result<GuardLease> LeaseGuard();

// ListSelf: the child's side, run in the clone before it execs: tells the
// guard on `sock` of the calling process. Raw system calls only. 0, or the
// errno of the send: the guard did not take it.
int ListSelf(int sock);

// Listed: `child` has listed itself with guard `guard`; ours now to take off
// the list once reaped (Unguard). When that guard was replaced meanwhile, the
// new one is told. An error: the child is not listed, and must not run.
Status Listed(pid_t child, uint64_t guard);

// Unlisted: a child that listed itself but did not start, reaped: its guard
// forgets it.
void Unlisted(pid_t child, uint64_t guard);

// GuardLost: guard `guard` did not take a child's message; the next lease
// starts a new one.
void GuardLost(uint64_t guard);
#endif

// Unguard: takes a reaped bound child off the guard's list.
void Unguard(const Started& started);

}  // namespace base::process::internal
