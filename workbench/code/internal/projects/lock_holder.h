// Who holds a package's daemon lock, told in words the user can act on.
//
// A tavik-vesk daemon locks the package it serves (a flock on
// metadata/.tavik-vesk.daemon.lock, which names the daemon's pid). When that
// daemon is the child of a workbench, killing it frees nothing: its workbench
// starts a new one at once. So the holder is named by what runs it: the
// workbench, which the user can quit, or else the daemon itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace workbench::projects {

// kDaemonLockFile: the daemon's lock file, relative to the package.
inline constexpr std::string_view kDaemonLockFile = "metadata/.tavik-vesk.daemon.lock";

// kWorkbenchProgram: the program name of a workbench.
inline constexpr std::string_view kWorkbenchProgram = "tavik-tui";

// ProcessTable: what describing a holder asks of the system: a process's
// parent (nullopt when unknown) and its program's file name ("" when
// unknown). SystemProcesses reads the real ones (base::procinfo); tests give
// a table of their own.
struct ProcessTable {
  std::function<std::optional<int64_t>(int64_t pid)> ParentOf;
  std::function<std::string(int64_t pid)> ProgramName;
};
ProcessTable SystemProcesses();

// LockHolder: the process holding a lock, and the workbench that runs it as
// its daemon child (0 when its parent is no workbench or cannot be told).
struct LockHolder {
  int64_t Pid = 0;
  int64_t Workbench = 0;

  friend bool operator==(const LockHolder&, const LockHolder&) = default;
};

// DescribeHolder: the holder `pid`, its workbench being its parent when that
// parent's program is named "tavik-tui". Pid 1 (a daemon whose workbench is
// gone was handed to it) and unknown parents are no workbench.
LockHolder DescribeHolder(int64_t pid, const ProcessTable& procs = SystemProcesses());

// HolderHint: how to free the package, two lines. For a workbench's daemon:
//   The package is open in another workbench (tavik-tui, process <W>).
//   Quit it there to free the package.
// For any other holder:
//   The package is held by process <P> (another tavik-vesk daemon).
//   Close the program that runs it, or run "kill <P>", to free the package.
// "" for a holder with no pid.
std::string HolderHint(const LockHolder& holder);

// LockFilePid: the pid the package's lock file names; 0 when the file is
// missing, not a regular file of sane size, or names none.
int64_t LockFilePid(const std::string& packagePath);

// RemoveDeadLock: removes the package's daemon lock file when it names the
// daemon `pid` and nothing holds its flock any more: that daemon has ended
// without removing it, as one killed outright does. The file is examined
// and removed while its flock is ours, and only while its name still holds
// the file that was read, so a lock another daemon holds or has made since,
// a lock naming another process, and anything but a regular file stay as
// they are. True when the file was removed.
bool RemoveDeadLock(const std::string& packagePath, int64_t pid);

// HeldLock: the live holder of the package's daemon lock, described; nullopt
// when the lock is free. Held means: the pid the lock file names runs, and
// the file's flock is taken (tried once without waiting, and let go at
// once when it was free: a stale file whose pid now names another process).
// A lock file that names a live process but cannot be opened to try counts
// as held, unless it is another user's. A flock held by another user is held
// by no daemon of the user's, whatever the file's mode (the daemon replaces
// such a file); whose it is, base::files::FlockHeldByUser tells.
std::optional<LockHolder> HeldLock(const std::string& packagePath,
                                   const ProcessTable& procs = SystemProcesses());

// OpenPackageRefusal: why `action` ("delete", "overwrite") may not be done
// to the package at `path` now: a live process holds its daemon lock
// (HeldLock), and the package would vanish from under the program that has
// it open. "refusing to <action> open project: <path>. " followed by
// HolderHint's two lines on one line; "" when none holds it. Asked at the
// moment of the change, not only when it is offered: the package may have
// been opened elsewhere in between.
std::string OpenPackageRefusal(const std::string& path, std::string_view action,
                               const ProcessTable& procs = SystemProcesses());

}  // namespace workbench::projects
