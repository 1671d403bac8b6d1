#include "internal/projects/lock_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/flock_holder.h"
#include "base/own_file.h"
#include "base/paths.h"
#include "base/proc_info.h"
#include "internal/projects/projects.h"

namespace workbench::projects {

namespace {

bool validPid(int64_t pid) { return pid >= 1 && pid <= INT_MAX; }

// pidInLock: the pid a lock file's text {"pid":<id>,...} names; 0 for none.
int64_t pidInLock(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("pid") || !doc["pid"].is_number_integer()) return 0;
  const int64_t pid = doc["pid"].get<int64_t>();
  return validPid(pid) ? pid : 0;
}

// running: a process with this id exists (also one of another user's, which
// refuses our signal).
bool running(int64_t pid) {
  if (!validPid(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

ProcessTable SystemProcesses() {
  return {
      [](int64_t pid) -> std::optional<int64_t> {
        if (!validPid(pid)) return std::nullopt;
        std::optional<pid_t> parent = base::procinfo::ParentOf(static_cast<pid_t>(pid));
        if (!parent) return std::nullopt;
        return static_cast<int64_t>(*parent);
      },
      [](int64_t pid) -> std::string {
        if (!validPid(pid)) return "";
        return base::procinfo::ProgramName(static_cast<pid_t>(pid));
      },
  };
}

LockHolder DescribeHolder(int64_t pid, const ProcessTable& procs) {
  LockHolder holder{pid, 0};
  if (!validPid(pid) || !procs.ParentOf || !procs.ProgramName) return holder;
  const std::optional<int64_t> parent = procs.ParentOf(pid);
  // A daemon whose workbench died was handed to init (or a subreaper):
  // only a parent that runs the workbench is one.
  if (!parent || !validPid(*parent) || *parent == 1) return holder;
  if (procs.ProgramName(*parent) == kWorkbenchProgram) holder.Workbench = *parent;
  return holder;
}

std::string HolderHint(const LockHolder& holder) {
  if (holder.Workbench > 0) {
    // Its workbench starts a daemon again as soon as this one ends: only
    // quitting the workbench (or leaving the package there) frees it.
    return "The package is open in another workbench (tavik-tui, process " +
           std::to_string(holder.Workbench) + ").\nQuit it there to free the package.";
  }
  if (holder.Pid <= 0) return "";
  const std::string p = std::to_string(holder.Pid);
  return "The package is held by process " + p + " (another tavik-vesk daemon).\n" +
         "Close the program that runs it, or run \"kill " + p + "\", to free the package.";
}

int64_t LockFilePid(const std::string& packagePath) {
  // A package file like any other: only a regular one of sane size is read,
  // so a FIFO or device planted there cannot stall the caller.
  base::Result<std::string> lock = base::files::ReadRegularFileUpTo(
      base::paths::Join(packagePath, kDaemonLockFile), kMaxPackageFileBytes);
  if (!lock) return 0;
  return pidInLock(*lock);
}

bool RemoveDeadLock(const std::string& packagePath, int64_t pid) {
  if (!validPid(pid)) return false;
  const std::string path = base::paths::Join(packagePath, kDaemonLockFile);
  // Its flock taken without waiting: refused, a live daemon holds it.
  base::Result<base::Fd> fd = base::files::OpenLocked(
      path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0, base::files::LockMode::kTryOnce);
  if (!fd || !base::files::RequireRegular(fd->get(), path).ok()) return false;
  // The daemon's line is short; a larger file names nobody of ours.
  constexpr size_t kMaxLockBytes = 512;
  char buf[kMaxLockBytes + 1];
  base::Result<size_t> n = base::fd::Read(fd->get(), buf, path);
  if (!n || *n > kMaxLockBytes || pidInLock(std::string_view(buf, *n)) != pid) return false;
  // Removed only while its name still holds the file read.
  base::Result<base::files::PinnedEntry> pinned = base::files::PinnedEntry::Pin(path, fd->get());
  return pinned && pinned->Remove().ok();
}

std::optional<LockHolder> HeldLock(const std::string& packagePath, const ProcessTable& procs) {
  const int64_t pid = LockFilePid(packagePath);
  if (!running(pid)) return std::nullopt;
  // The pid alone may be stale (a daemon killed outright, its number since
  // given to another process): the holder keeps the file's flock.
  const std::string path = base::paths::Join(packagePath, kDaemonLockFile);
  base::Result<base::Fd> fd = base::fd::Open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  struct stat st {};
  if (!fd) {
    if (fd.error().IsNotExist()) return std::nullopt;
    // Not ours to open: a daemon of ours makes its lock for its user alone,
    // so it is no daemon's lock either.
    if (::lstat(path.c_str(), &st) == 0 && !base::files::OpenableByUserOnly(st)) {
      return std::nullopt;
    }
    return DescribeHolder(pid, procs);
  }
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return std::nullopt;  // free: let go with fd
  // Held, but by another user: that proves no daemon of ours, whatever the
  // file's mode (the daemon replaces such a file).
  if (::fstat(fd->get(), &st) == 0 && !base::files::FlockHeldByUser(path, st, pid)) {
    return std::nullopt;
  }
  return DescribeHolder(pid, procs);
}

std::string OpenPackageRefusal(const std::string& path, std::string_view action,
                               const ProcessTable& procs) {
  std::optional<LockHolder> holder = HeldLock(path, procs);
  if (!holder) return "";
  std::string hint = HolderHint(*holder);
  std::replace(hint.begin(), hint.end(), '\n', ' ');
  return "refusing to " + std::string(action) + " open project: " + path + ". " + hint;
}

}  // namespace workbench::projects
