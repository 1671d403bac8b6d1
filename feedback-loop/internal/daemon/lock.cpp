#include "internal/daemon/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "internal/project/layout.h"

namespace vesk::daemon {

namespace {

base::Error heldError() {
  return base::Error(kErrDaemonLockHeld.name).WithSentinel(&kErrDaemonLockHeld);
}

// createLock: the exclusive creation. The flock waits: only a reclaimer that
// opened the new file in the moment before we locked it can hold it, and it
// lets go at once because an empty file never counts as stale. Giving up
// instead would leave an empty file that every later daemon takes as held.
base::Result<base::Fd> createLock(const std::string& path) {
  return base::files::OpenLocked(path, O_WRONLY | O_CREAT | O_EXCL, 0644,
                                 base::files::LockMode::kWait);
}

bool validPID(int64_t pid) { return pid >= 1 && pid <= INT_MAX; }

}  // namespace

void daemonLock::Release() {
  if (path_.empty()) return;
  // Removed while still locked, so no other daemon can take over a file we
  // are about to drop.
  (void)base::files::Remove(path_);
  path_.clear();
  fd_ = base::Fd();
}

base::Result<std::unique_ptr<daemonLock>> acquireDaemonProjectLock(const std::string& metadataDir,
                                                                   base::Clock& clock) {
  if (base::Status s = base::files::MkdirAll(metadataDir, 0755); !s.ok()) return s.error();
  const std::string path = base::paths::Join(metadataDir, project::kDaemonLockName);
  base::Result<base::Fd> fd = createLock(path);
  if (!fd.ok() && fd.error().Errno() == EEXIST) {
    if (!reclaimStaleDaemonLock(path)) return heldError();
    fd = createLock(path);
    if (!fd.ok()) return heldError();
  }
  if (!fd.ok()) return fd.error();
  const std::string line = "{\"pid\":" + std::to_string(::getpid()) + ",\"startedAt\":\"" +
                           clock.Now().UTC().FormatRFC3339Nano() + "\"}\n";
  // The lock is taken once the file exists; a line that cannot be written
  // only makes the file look held to a later reclaimer.
  (void)base::fd::WriteAll(fd->get(), line, path);
  return std::make_unique<daemonLock>(path, std::move(*fd));
}

bool reclaimStaleDaemonLock(const std::string& path) {
  // Without blocking: a FIFO put in the lock's place must not stall us.
  base::Result<base::Fd> fd = base::files::OpenLocked(path, O_RDONLY | O_NONBLOCK, 0,
                                                      base::files::LockMode::kTryOnce);
  if (!fd.ok()) return false;
  struct stat held {};
  if (::fstat(fd->get(), &held) != 0 || !S_ISREG(held.st_mode)) return false;
  base::Result<std::string> content = base::fd::ReadAll(fd->get(), path);
  if (!content.ok()) return false;
  base::Result<nlohmann::json> doc = base::json::Parse(*content);
  if (!doc.ok() || !doc->is_object()) return false;
  int64_t pid = 0;
  if (!base::json::Field(*doc, "pid", pid, [](const nlohmann::json& v, int64_t& out) {
         return base::json::GetInt(v, out);
       }).ok()) {
    return false;
  }
  if (!validPID(pid) || daemonPIDRunning(pid)) return false;
  // Another reclaimer may have removed this file and created its own since we
  // opened it; that one is not ours to remove.
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino) {
    return false;
  }
  return base::files::Remove(path).ok();
}

bool daemonPIDRunning(int64_t pid) {
  if (!validPID(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

}  // namespace vesk::daemon
