// A lock file's flock held by another user: a child process that takes the
// ids of `uid` and `gid` and holds the flock of `path` until the object goes.
// Playing another user takes root.
//
//   testkit::FlockHeldAs nobody(lockPath, 65534, 65534);
//   ... the flock is held by a process of uid 65534 ...
#pragma once

#include <sys/types.h>

#include <string>

#include "base/fd.h"

namespace testkit {

// FlockHeldAs: the child opens `path` first (as the test runs, so the file's
// mode does not matter), then takes the user's and group's ids (real,
// effective and saved) and an exclusive flock on the file. Its readiness is
// awaited for up to 60 s. When the object goes the child is told to end,
// waited for (60 s at most) and else killed, and reaped. Throws
// std::runtime_error when the child cannot start, change its ids or take
// the flock.
class FlockHeldAs {
 public:
  FlockHeldAs(const std::string& path, uid_t uid, gid_t gid);
  ~FlockHeldAs();
  FlockHeldAs(const FlockHeldAs&) = delete;
  FlockHeldAs& operator=(const FlockHeldAs&) = delete;

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  base::Fd release_;  // its end closed tells the child to end
};

}  // namespace testkit
