#include "internal/views/project/package_guard.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace workbench::views::project {

namespace {

// identify: the device and inode of what `path` names (links followed), or
// the stat's errno.
base::Result<struct stat> identify(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Error::FromErrno("stat", path, errno);
  return st;
}

}  // namespace

base::Result<std::shared_ptr<packageGuard>> packageGuard::Open(const std::string& path) {
  base::Result<struct stat> info = identify(path);
  if (!info) return info.error();
  if (!S_ISDIR(info->st_mode)) return base::Error("not a directory: " + path);
  base::Result<base::fd::Waker> wake = base::fd::Waker::Make();
  if (!wake) return wake.error();
  std::optional<inotifyWatcher> watch;
  if (base::Result<inotifyWatcher> w = inotifyWatcher::Open(); w && w->AddSelf(path).ok()) {
    watch.emplace(std::move(*w));
  }
  return std::shared_ptr<packageGuard>(
      new packageGuard(path, info->st_dev, info->st_ino, std::move(watch), std::move(*wake)));
}

bool packageGuard::Gone() const {
  base::Result<struct stat> info = identify(path_);
  if (!info) {
    const int err = info.error().Errno();
    return err == ENOENT || err == ENOTDIR;
  }
  return !S_ISDIR(info->st_mode) || info->st_dev != dev_ || info->st_ino != ino_;
}

bool packageGuard::Wait(std::chrono::milliseconds every) {
  for (;;) {
    if (Gone()) return true;
    const int notifier = watch_ ? watch_->Descriptor() : -1;
    base::Result<uint32_t> ready = base::fd::WaitReadable({wake_.WaitFd(), notifier}, every);
    if (!ready) {
      // The notifier failed: the path is still looked at every interval.
      // Without one the wait itself failed, and the guard gives up.
      if (!watch_) return false;
      watch_.reset();
      continue;
    }
    if (*ready & 1u) return false;
    // What the notification says does not matter: the path is looked at
    // again, and a directory moved back (or a rename in place) is still the
    // package.
    if ((*ready & 2u) && !watch_->Read().ok()) watch_.reset();
  }
}

}  // namespace workbench::views::project
