// The project lock: at most one daemon serves a project at a time.
//
// The lock file <metadata>/.tavik-vesk.daemon.lock holds one line,
// {"pid":<id>,"startedAt":"<RFC 3339 UTC>"}\n. The holder keeps the file open
// with an exclusive flock(2) from right after its exclusive creation (before
// the line is written) until release, and the system drops that flock when
// the holder dies however it dies. So the flock alone tells a held lock from
// a stale one: a lock file whose flock is free is taken over whatever it
// holds (a pid that now names another process after a reboot, nothing,
// garbage); the pid is read to tell the user who holds a held lock, and to
// judge whose a held flock is only where the system names no holder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/errors.h"
#include "base/fd.h"
#include "base/files.h"

namespace vesk::daemon {

// The held-lock error: another daemon (or something that cannot be shown to
// be stale) holds the project. Recognise it with Error::Is, not by its text.
inline const base::Sentinel kErrDaemonLockHeld{"daemon lock already held"};
// The lock's path names something other than a regular file (a directory,
// FIFO, socket or symbolic link): no daemon holds it, and it is left alone.
inline const base::Sentinel kErrLockNotRegular{"lock file is not a regular file"};

// daemonLock: the lock this daemon holds. Used by the daemon's main task only.
// Releasing is idempotent; the destructor releases too.
class daemonLock {
 public:
  // `file` pins the lock file open at `fd` in the metadata directory.
  daemonLock(std::string path, base::Fd fd, base::files::PinnedEntry file)
      : path_(std::move(path)), fd_(std::move(fd)), file_(std::move(file)) {}
  ~daemonLock() { Release(); }
  daemonLock(const daemonLock&) = delete;
  daemonLock& operator=(const daemonLock&) = delete;

  // Release: removes the lock file through the metadata directory it was
  // made in, wherever that directory is now (a package moved while its
  // daemon runs takes its lock file along), and only while the name there
  // still holds that file (failures ignored); then drops the flock. Does
  // nothing once released or for an empty path.
  void Release();

  // path: where the lock file was made (a moved package has it elsewhere).
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  base::Fd fd_;
  base::files::PinnedEntry file_;
};

// acquireDaemonProjectLock: creates `metadataDir` (and its parents, 0755) and
// the lock file in it, exclusively, mode 0600 (set on the open file, whatever
// the umask): no other user can open it, so none can hold it. `metadataDir`
// itself must not be a symbolic link ("is a symbolic link: <dir>"). When the
// file exists it is taken over if stale and created once more. A lock file
// whose flock a process of the user holds is held, whatever its mode (older
// daemons made it 0644); one whose flock another user holds, or that is
// another user's and cannot be opened, proves no daemon of ours
// (base::files::FlockHeldByUser tells whose the flock is): it is replaced by
// a new file of ours, made under a temporary name and exchanged with it in
// one step, so whoever holds it keeps only the old file, now removed.
// Errors: kErrDaemonLockHeld when a process of the user holds it (or a
// racing daemon took it first), "lock file is not a
// regular file: <path>" (kErrLockNotRegular, nothing touched) when the path
// is a directory, FIFO, socket or link, else the cause
// unchanged ("mkdir ...: not a directory", "open ...: permission denied").
// "startedAt" is the time on `clock`. With a held lock, `holderPID` (when
// given) receives the pid the holder wrote, or 0 when it is not known.
base::Result<std::unique_ptr<daemonLock>> acquireDaemonProjectLock(
    const std::string& metadataDir, base::Clock& clock = base::RealClock(),
    int64_t* holderPID = nullptr);

// daemonLockPath: the lock file's path in `metadataDir`.
std::string daemonLockPath(const std::string& metadataDir);

// reclaimStaleDaemonLock: true when the lock file at `path` was stale and has
// been removed (or was already gone). It takes the file's flock without
// waiting: refused means held. A free flock makes it stale whatever the file
// holds; it is removed while its flock is ours, and only when the path still
// names it. A directory, FIFO, link or anything else that is not a regular
// file is never removed and counts as held, and so does a file whose flock
// another user holds (acquireDaemonProjectLock replaces it). With a held lock, `holderPID`
// (when given) receives the pid the file names, or 0 when it names none.
bool reclaimStaleDaemonLock(const std::string& path, int64_t* holderPID = nullptr);

// daemonPIDRunning: whether a process with this id exists (signal 0 succeeds
// or is refused for lack of permission). Ids outside 1..2147483647 are never
// signalled (kill would read them as process groups or every process) and
// give false.
bool daemonPIDRunning(int64_t pid);

}  // namespace vesk::daemon
