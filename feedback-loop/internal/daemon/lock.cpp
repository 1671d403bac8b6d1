#include "internal/daemon/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <span>

#include "base/files.h"
#include "base/files_guard.h"
#include "base/flock_holder.h"
#include "base/json.h"
#include "base/own_file.h"
#include "base/paths.h"
#include "internal/project/layout.h"
#include "internal/project/limits.h"

namespace vesk::daemon {

namespace {

// How often a start gives way to a racing daemon before calling the lock
// held: each round is lost only to another daemon that got further.
constexpr int kAcquireRounds = 8;

base::Error heldError() {
  return base::Error(kErrDaemonLockHeld.name).WithSentinel(&kErrDaemonLockHeld);
}

base::Error notRegularError(const std::string& path) {
  return base::Error("lock file is not a regular file: " + path)
      .WithSentinel(&kErrLockNotRegular);
}

bool validPID(int64_t pid) { return pid >= 1 && pid <= INT_MAX; }

// namesFile: whether `path` itself (not a link's target) is the file open at
// `fd`.
bool namesFile(const std::string& path, int fd) {
  struct stat open {}, named {};
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// pidIn: the running process the lock file open at `fd` names, or 0.
int64_t pidIn(int fd, const std::string& path) {
  // A lock file holds one short line; anything larger names no holder, and
  // is read no further than one byte past the limit.
  std::string content(static_cast<size_t>(project::kMaxDaemonLockBytes) + 1, '\0');
  size_t len = 0;
  while (len < content.size()) {
    base::Result<size_t> n =
        base::fd::Read(fd, std::span<char>(content.data() + len, content.size() - len), path);
    if (!n.ok()) return 0;
    if (*n == 0) break;
    len += *n;
  }
  if (len > static_cast<size_t>(project::kMaxDaemonLockBytes)) return 0;
  content.resize(len);
  base::Result<nlohmann::json> doc = base::json::Parse(content);
  if (!doc.ok() || !doc->is_object()) return 0;
  int64_t pid = 0;
  if (!base::json::Field(*doc, "pid", pid, [](const nlohmann::json& v, int64_t& out) {
         return base::json::GetInt(v, out);
       }).ok()) {
    return 0;
  }
  return daemonPIDRunning(pid) ? pid : 0;
}

enum class Reclaim {
  kRemoved,     // stale and removed, or already gone: create it again
  kHeld,        // another holds its flock, or it cannot be examined
  kChanged,     // another daemon replaced it meanwhile: look again
  kNotRegular,  // a directory, FIFO, link or the like: no lock file at all
  kUntrusted,   // another user's: its flock held by them, or not ours to open
};

// sameFile: whether two stats are of one file.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// `judged` (when given) receives the stat of the file looked at.
Reclaim reclaim(const std::string& path, int64_t* holderPID, struct stat* judged = nullptr) {
  // Without blocking and without following a link: a FIFO put in the lock's
  // place must not stall us, and a link is no lock file of ours.
  base::Result<base::Fd> fd = base::fd::Open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd.ok()) {
    if (fd.error().IsNotExist()) return Reclaim::kRemoved;
    // ELOOP: the path is a link; ENXIO: a socket. Neither is ours to lock.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) return Reclaim::kHeld;
    if (!S_ISREG(named.st_mode)) return Reclaim::kNotRegular;
    // A file we may not open is another user's: no lock of a daemon of ours.
    if (!base::files::OpenableByUserOnly(named)) {
      if (judged != nullptr) *judged = named;
      return Reclaim::kUntrusted;
    }
    return Reclaim::kHeld;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Reclaim::kHeld;
  if (!S_ISREG(st.st_mode)) return Reclaim::kNotRegular;
  if (judged != nullptr) *judged = st;
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // A daemon of ours runs as our user: a flock another user holds proves
    // none, whatever the file's mode (older daemons made it 0644).
    const int64_t named = pidIn(fd->get(), path);
    if (!base::files::FlockHeldByUser(path, st, named)) return Reclaim::kUntrusted;
    if (holderPID != nullptr) *holderPID = named;
    return Reclaim::kHeld;
  }
  // The flock is ours, so no daemon holds this file: whatever it holds, it
  // is stale. Another reclaimer may have removed it and created its own
  // since we opened it; that one is not ours to remove.
  if (!namesFile(path, fd->get())) return Reclaim::kChanged;
  return base::files::Remove(path).ok() ? Reclaim::kRemoved : Reclaim::kHeld;
}

// replacingAlone: the flock of the lock file's directory, taken by a start
// that is about to replace a lock file, so that starts replacing at once go
// one at a time: two exchanges at once could each undo the other's and
// leave two daemons each sure it holds the lock. Another user may hold the
// directory's flock too; it is waited for a short while only, after which
// the replacement goes ahead without it, as it would with no other start
// about. Empty when the directory's flock was not had.
base::Fd replacingAlone(const std::string& dir) {
  base::Result<base::Fd> fd = base::fd::Open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd.ok()) return base::Fd();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return std::move(*fd);
    if (errno != EINTR && errno != EWOULDBLOCK) return base::Fd();
    if (std::chrono::steady_clock::now() >= deadline) return base::Fd();
    ::usleep(2000);
  }
}

// holderLine: what a lock file says of its holder, this process.
std::string holderLine(base::Clock& clock) {
  return "{\"pid\":" + std::to_string(::getpid()) + ",\"startedAt\":\"" +
         clock.Now().UTC().FormatRFC3339Nano() + "\"}\n";
}

// ownLockMode: the lock file readable and writable by its owner alone,
// whatever the umask left of the mode it was created with.
base::Status ownLockMode(int fd, const std::string& path) {
  if (::fchmod(fd, 0600) != 0) return base::Error::FromErrno("chmod", path, errno);
  return base::Status::Ok();
}

enum class Replaced {
  kDone,     // our file stands at the path, locked and naming us
  kChanged,  // what stood there is no longer the file judged: look again
};

// replaceUntrusted: puts a new lock file of ours, locked and naming this
// process, in the place of `judged`, a file at `path` whose flock another
// user holds, or which we may not open. The new file is made under a
// temporary name beside it and exchanged with it in one step, so the other
// holder keeps only the old file, which is then removed. Should the file
// exchanged not be the one judged (another start of ours replaced it
// first), the exchange is undone and ours removed.
base::Result<Replaced> replaceUntrusted(const std::string& path, const struct stat& judged,
                                        base::Fd& out, base::Clock& clock) {
  const std::string dir = base::paths::Dir(path);
  const std::string name = base::paths::Base(path);
  // Named as every temporary file of ours is, so one left by a start that
  // was killed here is removed by the next.
  base::files::RemoveStaleTemps(dir, [&](std::string_view target) { return target == name; });
  std::string tmp = dir + "/." + name + ".tmp-" + std::to_string(::getpid()) + "-XXXXXX";
  base::Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return base::Error::FromErrno("open", path, errno);
  auto fail = [&](base::Error e) -> base::Result<Replaced> {
    (void)::unlink(tmp.c_str());
    return e;
  };
  if (base::Status mode = ownLockMode(fd.get(), path); !mode.ok()) return fail(mode.error());
  // No one else can open it yet: the flock is free.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return fail(base::Error::FromErrno("flock", path, errno));
  }
  (void)base::fd::WriteAll(fd.get(), holderLine(clock), path);

  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;
    if (e == ENOENT) {
      (void)::unlink(tmp.c_str());
      return Replaced::kChanged;  // the file judged went meanwhile
    }
    if (e != EINVAL && e != ENOSYS) return fail(base::Error::FromErrno("rename", path, e));
    // A file system without the exchange: replaced in place instead.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      return fail(base::Error::FromErrno("rename", path, errno));
    }
    if (!namesFile(path, fd.get())) return Replaced::kChanged;
    out = std::move(fd);
    return Replaced::kDone;
  }
  struct stat swapped {};
  if (::lstat(tmp.c_str(), &swapped) == 0 && sameFile(swapped, judged)) {
    // The other holder's descriptor now reaches only this unlinked file.
    (void)::unlink(tmp.c_str());
    out = std::move(fd);
    return Replaced::kDone;
  }
  // Not the file judged: give it its name back, and drop ours.
  (void)::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
  if (namesFile(tmp, fd.get())) (void)::unlink(tmp.c_str());
  return Replaced::kChanged;
}

}  // namespace

void daemonLock::Release() {
  if (path_.empty()) return;
  // Removed while still locked, so no other daemon can take over a file we
  // are about to drop.
  (void)file_.Remove();
  path_.clear();
  fd_ = base::Fd();
}

std::string daemonLockPath(const std::string& metadataDir) {
  return base::paths::Join(metadataDir, project::kDaemonLockName);
}

base::Result<std::unique_ptr<daemonLock>> acquireDaemonProjectLock(const std::string& metadataDir,
                                                                   base::Clock& clock,
                                                                   int64_t* holderPID) {
  if (holderPID != nullptr) *holderPID = 0;
  if (base::Status s = base::files::MkdirAllReal(metadataDir, 0755); !s.ok()) return s.error();
  const std::string path = daemonLockPath(metadataDir);
  for (int round = 0; round < kAcquireRounds; ++round) {
    // The flock waits: only a reclaimer that opened the new file before we
    // locked it can hold it, and it lets go at once.
    // Created for its owner alone (the umask can only take bits away, and
    // the mode is set again once it is open): no other user can open it,
    // and so none can hold it.
    base::Result<base::Fd> fd = base::files::OpenLocked(
        path, O_WRONLY | O_CREAT | O_EXCL, 0600, base::files::LockMode::kWait);
    if (fd.ok()) {
      // Until our flock was taken the new file looked stale: a racing daemon
      // may have removed it and made its own. Then ours is no lock at all.
      if (!namesFile(path, fd->get())) continue;
      if (base::Status mode = ownLockMode(fd->get(), path); !mode.ok()) {
        (void)base::files::Remove(path);  // ours, and still locked
        return mode.error();
      }
      // Held through the directory it is in, so that its removal follows the
      // package wherever it is moved while we run.
      base::Result<base::files::PinnedEntry> file = base::files::PinnedEntry::Pin(path, fd->get());
      if (!file.ok()) {
        if (file.error().Is(&base::files::kErrNotPinned)) continue;
        (void)base::files::Remove(path);  // ours, and still locked
        return file.error();
      }
      // The lock is taken once the file exists and is locked; a line that
      // cannot be written only leaves the holder unnamed.
      (void)base::fd::WriteAll(fd->get(), holderLine(clock), path);
      return std::make_unique<daemonLock>(path, std::move(*fd), std::move(*file));
    }
    if (fd.error().Errno() != EEXIST) return fd.error();
    struct stat judged {};
    const Reclaim r = reclaim(path, holderPID, &judged);
    if (r == Reclaim::kHeld) return heldError();
    if (r == Reclaim::kNotRegular) return notRegularError(path);
    if (r != Reclaim::kUntrusted) continue;
    const base::Fd alone = replacingAlone(metadataDir);
    // Judged again once alone: another start may have replaced it meanwhile.
    const Reclaim again = reclaim(path, holderPID, &judged);
    if (again == Reclaim::kHeld) return heldError();
    if (again == Reclaim::kNotRegular) return notRegularError(path);
    if (again != Reclaim::kUntrusted) continue;
    base::Fd ours;
    base::Result<Replaced> replaced = replaceUntrusted(path, judged, ours, clock);
    if (!replaced.ok()) return replaced.error();
    if (*replaced != Replaced::kDone) continue;
    base::Result<base::files::PinnedEntry> file = base::files::PinnedEntry::Pin(path, ours.get());
    if (!file.ok()) {
      if (file.error().Is(&base::files::kErrNotPinned)) continue;
      (void)base::files::Remove(path);  // ours, and still locked
      return file.error();
    }
    return std::make_unique<daemonLock>(path, std::move(ours), std::move(*file));
  }
  return heldError();
}

bool reclaimStaleDaemonLock(const std::string& path, int64_t* holderPID) {
  if (holderPID != nullptr) *holderPID = 0;
  return reclaim(path, holderPID) == Reclaim::kRemoved;
}

bool daemonPIDRunning(int64_t pid) {
  if (!validPID(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

}  // namespace vesk::daemon
