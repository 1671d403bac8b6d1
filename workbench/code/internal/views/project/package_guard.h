// The project view's look-out for its package leaving its path: deleted,
// moved or renamed (from a shell, a file manager, another program) while the
// view has it open. The view's loads, its daemon child and its watches all
// go by the path; once the path no longer names the package they would read
// nothing, or another directory, while the screen still showed the old one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/fd.h"
#include "internal/views/project/inotify.h"

namespace workbench::views::project {

// kPackageCheckInterval: how often the guard looks at the path when no
// notification comes (a parent directory renamed, a file system without
// inotify, a watch the system refused).
inline constexpr std::chrono::milliseconds kPackageCheckInterval{1000};

// packageGoneMsg: the package directory is no longer at `path`.
struct packageGoneMsg {
  std::string path;
};

// packageGuard: the identity (device and inode) of the package directory,
// and a watch on that directory's own deletion or move.
//
// Thread safety: Wait runs on one thread (a command's); Close may be called
// from any thread, also while Wait runs, and more than once.
class packageGuard {
 public:
  // Open: the guard of the directory at `path` (links followed), as it is
  // now. Errors: the stat's ("stat <path>: no such file or directory"), or
  // "not a directory: <path>". A notifier that cannot be had is no error:
  // the guard then only looks every interval.
  static base::Result<std::shared_ptr<packageGuard>> Open(const std::string& path);

  packageGuard(const packageGuard&) = delete;
  packageGuard& operator=(const packageGuard&) = delete;

  // Gone: `path` no longer names the directory it named at Open: nothing is
  // there, or something else is. A path that cannot be examined for another
  // reason (permissions, I/O) is not taken for gone.
  bool Gone() const;

  // Wait: blocks until the directory is gone (true) or Close (false),
  // looking at the path at once on a notification and at least every
  // `every` without one.
  bool Wait(std::chrono::milliseconds every = kPackageCheckInterval);

  // Close: ends a Wait, now or to come.
  void Close() const { wake_.Wake(); }

  const std::string& Path() const { return path_; }

 private:
  packageGuard(std::string path, dev_t dev, ino_t ino, std::optional<inotifyWatcher> watch,
               base::fd::Waker wake)
      : path_(std::move(path)), dev_(dev), ino_(ino), watch_(std::move(watch)),
        wake_(std::move(wake)) {}

  const std::string path_;
  const dev_t dev_;
  const ino_t ino_;
  std::optional<inotifyWatcher> watch_;  // used by Wait's thread only
  base::fd::Waker wake_;
};

}  // namespace workbench::views::project
