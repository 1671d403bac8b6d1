// Starting a child, as the pieces of base/process.h share it: the pipes a
// child is given and the start itself. Not for callers of base/process.h.
#pragma once

#include <sys/types.h>

#include "base/errors.h"
#include "base/fd.h"
#include "base/process.h"

namespace base::process::internal {

// Started: a started child, and whether the guard lists it (it is then
// ours to take off the list once its group is killed and it is reaped).
struct Started {
  pid_t pid = -1;
  bool guarded = false;
};

// AboveStandard: moves a descriptor above 0, 1 and 2 (keeping close-on-exec),
// so dup2 onto 1 and 2 in the child never meets it already sitting there.
Status AboveStandard(Fd& f);

// A pipe whose both ends are close-on-exec and above the standard descriptors.
Result<fd::Pipe> MakePipe();

// Start: looks the program up, and starts it with `in` (-1: /dev/null), `out`
// and `err` as its standard input, output and error (out and err are the same
// descriptor for combined output).
Result<Started> Start(const Command& cmd, int in, int out, int err);

}  // namespace base::process::internal
