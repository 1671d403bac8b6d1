// The guard process, as the pieces of base/process.h share it: the children
// bound to us (DieWithParent) are listed with it while they may run. Not for
// callers of base/process.h.
#pragma once

#include <sys/types.h>

#include "base/errors.h"
#include "base/internal/process_start.h"

namespace base::process::internal {

#if defined(__linux__)
// Watch: lists a child just bound to us with the guard, starting the guard
// first (again, when it went away) and telling it of every child listed.
// An error: the child is not listed, and must not run.
Status Watch(pid_t child);
#endif

// Unguard: takes a reaped bound child off the guard's list.
void Unguard(const Started& started);

}  // namespace base::process::internal
