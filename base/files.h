// File-system helpers. Whole-file writes are atomic; appends are one write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/fd.h"
#include "base/time.h"

namespace base::files {

// ReadFile: the whole file. Errors: "open <path>: no such file or directory", ...
Result<std::string> ReadFile(const std::string& path);

// ReadRegularFile: ReadFile for a file that must be a regular one, opened
// without blocking (see OpenRegular), so a FIFO or a device put in its place
// fails at once instead of stalling or flooding the reader. Errors as
// OpenRegular, then "read <path>: ...".
Result<std::string> ReadRegularFile(const std::string& path);

// ReadRegularFileUpTo: ReadRegularFile for a file of at most `maxBytes`
// bytes, checked on the opened descriptor before reading and again while
// reading (a file that grows past the limit is refused too). Links are
// followed. Errors as ReadRegularFile, or TooLarge's (files_guard.h: "too
// large: <path> (<size> bytes; limit <maxBytes>)", carrying kErrTooLarge).
inline const Sentinel kErrTooLarge{"file too large"};
Result<std::string> ReadRegularFileUpTo(const std::string& path, int64_t maxBytes);

// WriteFileAtomic: writes data to a temporary file in the same directory, fsyncs,
// then renames it over `path`. A planted symbolic link at `path` is replaced,
// never followed; a crash never leaves a half file. Mode applies to the new file.
// The temporary file is removed on every failure. Its name,
// ".<name>.tmp-<pid>-<random>", carries the writer's process id: before
// writing, temporary files of the same target left by writers that no longer
// run (a killed process) are removed (RemoveStaleTemps). A failure of the final rename
// carries kErrRename, so callers can tell "could not write" from "could not
// replace".
inline const Sentinel kErrRename{"rename failed"};
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// RemoveStaleTemps: removes from `dir` the temporary files WriteFileAtomic
// left for targets whose file name `isTarget` accepts, when their writer no
// longer runs (a killed process). A name without a process id, or with the id
// of a running process or of this one, is left alone: it may be a write in
// progress. WriteFileAtomic does this for its own target before it writes;
// writers whose every write names a new file (one record per run) call it for
// the names they write, since no later write has the same target.
//
//   RemoveStaleTemps(dir, [](std::string_view name) { return name.ends_with(".json"); });
void RemoveStaleTemps(const std::string& dir,
                      const std::function<bool(std::string_view name)>& isTarget);
// RemoveStaleTempsAt: RemoveStaleTemps of the directory open at `dirFd`.
void RemoveStaleTempsAt(int dirFd, const std::function<bool(std::string_view name)>& isTarget);

// AppendLine: opens `path` with O_RDWR|O_CREAT|O_APPEND|O_NOFOLLOW|O_CLOEXEC
// (mode 0644), takes an exclusive flock on it and appends record + "\n" with
// AppendLineTo. Only a regular file is appended to ("not a regular file:
// <path>").
Status AppendLine(const std::string& path, std::string_view record);

// AppendLineTo: the one append of every line log. Writes LineFor(record) to
// `fd` (open O_RDWR|O_APPEND on a regular file) in one write(2), so
// concurrent writers never interleave inside a line. Either the whole line
// lands or the file is cut back (ftruncate) to the length it had before: a
// short or failed write (disk full, file size limit) never leaves half a
// record for readers to trip over. REQUIRES: the caller holds the lock that
// orders the appends (OpenLocked), so no other record lands meanwhile.
// Errors: "stat <name>: ...", "read <name>: ...", or the write's own error,
// "write <name>: <errno text>" ("no space left on device", "file too large").
Status AppendLineTo(int fd, std::string_view record, const std::string& name);

// LineFor: record + "\n" as it should be appended to the file behind `fd`
// (open for reading): with a line feed in front when a non-empty regular file
// ends without one (a writer killed mid-append), so the record starts on a
// line of its own; the torn line itself is left as it is. Call it under the
// lock that orders the appends. Errors: "read <name>: <errno text>".
Result<std::string> LineFor(int fd, std::string_view record, const std::string& name);

// MkdirAll: Go's os.MkdirAll (mode 0755 by default); fails with ENOTDIR text
// when a path component is a file.
Status MkdirAll(const std::string& path, mode_t mode = 0755);

// MkdirReal: makes `path` a directory (one level, `mode`) unless it already
// is one of its own, never through a link: a symbolic link in its place
// (whatever it points at) fails with "is a symbolic link: <path>", any other
// entry that is not a directory with "not a directory: <path>", and nothing is
// made. For writers into a tree that may come from anyone, which must not
// follow a planted link out of it. Its parent must exist (MkdirAll it first).
//
//   MkdirReal("/p/metadata/analysis")  ->  "is a symbolic link: /p/metadata/analysis"
Status MkdirReal(const std::string& path, mode_t mode = 0755);

// Stat-like facts. Exists follows links (os.Stat).
struct FileInfo {
  bool isDir = false;
  bool isRegular = false;
  bool isSymlink = false;  // only from Lstat
  bool isSocket = false;
  uid_t uid = 0;  // the owner
  int64_t size = 0;
  mode_t mode = 0;  // permission bits (st_mode & 07777)
  Time modTime;     // shown in UTC
  // Which file it is: two names with the same device and inode are one file
  // (a hard link, or a path through links), whatever their spelling.
  dev_t dev = 0;
  ino_t ino = 0;
};
Result<FileInfo> Stat(const std::string& path);
Result<FileInfo> Lstat(const std::string& path);
// InfoOf: the facts of a stat(2) result already at hand (an fstat or
// fstatat of a file held open).
FileInfo InfoOf(const struct stat& st);
bool Exists(const std::string& path);
bool IsDir(const std::string& path);
bool IsRegular(const std::string& path);

// ReadDir: names of entries (no "." / ".."), sorted by name like os.ReadDir.
// isDir is the entry's own type: a link to a directory is not a directory.
struct DirEntry {
  std::string name;
  bool isDir = false;
};
Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// Remove / RemoveAll: Go's os.Remove / os.RemoveAll.
Status Remove(const std::string& path);
Status RemoveAll(const std::string& path);
// RemoveAllAt: RemoveAll of the entry `name` of the directory open at
// `dirFd`, wherever that directory is by now; a link is removed as a link,
// only real directories are entered. `path` names the entry in errors.
Status RemoveAllAt(int dirFd, const std::string& name, const std::string& path);

// NamesIn: the names in the directory open at `dirFd` ("." and ".." left
// out), in the order the directory gives them. `path` names it in errors.
Result<std::vector<std::string>> NamesIn(int dirFd, const std::string& path);

// RemoveAllIn: removes everything in the directory open at `dirFd`, wherever
// that directory is now, as RemoveAll removes a tree (a link goes itself,
// never what it leads to); the directory itself stays. `path` names it in
// errors. Errors as RemoveAll's.
Status RemoveAllIn(int dirFd, const std::string& path);

// PathOfOpen: where the file or directory open at `fd` is now, as the system
// tells (Linux: the link /proc/self/fd/<fd>; macOS: F_GETPATH); nullopt when
// it does not, or when the file has no name left.
std::optional<std::string> PathOfOpen(int fd);

// PinnedEntry: a file (or directory) this program made in a directory, to be
// removed on its way out from wherever that directory is by then. The directory is held
// by a descriptor, so a rename or move of it (or of a directory above it)
// takes the removal along; and the name is removed only while it still names
// the very file pinned (same device and inode), never what took its place.
// Not for use by two threads at once; moving hands the pin over.
//
//   PinnedEntry lock = *PinnedEntry::Pin("/p/metadata/x.lock", fd);
//   // "/p" is renamed "/q" meanwhile
//   lock.Remove();  // removes /q/metadata/x.lock
class PinnedEntry {
 public:
  PinnedEntry() = default;
  // Pin: the entry `path` names now (a link itself, never its target), its
  // directory opened (O_PATH). With `fd` (>= 0) that entry must be the file
  // open there. Errors: "open <dir>: <errno text>", "stat <path>: <errno
  // text>", "<path> is no longer the file pinned" (kErrNotPinned).
  static Result<PinnedEntry> Pin(const std::string& path, int fd = -1);

  // Remove: unlinks the entry through the directory's descriptor when its
  // name there still holds the pinned file (a directory only once it is
  // empty); a name that is gone, or holds another file, is left as it is. Pins nothing afterwards, so a second call
  // does nothing. Errors: "unlinkat <path>: <errno text>" (the path as given
  // to Pin).
  Status Remove();

  bool Pinned() const { return dir_.valid(); }

 private:
  Fd dir_;
  std::string name_;  // within dir_
  std::string path_;  // as given, for errors
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};
inline const Sentinel kErrNotPinned{"not the file pinned"};

// OpenRead: open(path, O_RDONLY|O_CLOEXEC) with Go's error text on failure.
Result<Fd> OpenRead(const std::string& path);

// OpenRegular: opens `path` for reading without blocking (O_NONBLOCK, so a
// FIFO without a writer cannot stall the caller) and keeps it only when it is
// a regular file. Reads of a regular file are unaffected by O_NONBLOCK.
// Errors: the open error as fd::Open gives it, "stat <path>: ...", or
// "not a regular file: <path>" (a directory, FIFO, socket or device; carries
// kErrNotRegular).
Result<Fd> OpenRegular(const std::string& path);

// RequireRegular: fails with "not a regular file: <path>" (carrying
// kErrNotRegular) unless `fd` is open on a regular file; "stat <path>: ..."
// when it cannot be examined. Readers report the refusal where they report
// their read errors: the file opened, but is nothing to read.
inline const Sentinel kErrNotRegular{"not a regular file"};
Status RequireRegular(int fd, const std::string& path);

// OpenLocked: opens `path` like fd::Open (close-on-exec added) and takes an
// exclusive flock(2) on it, held until the descriptor is closed. kWait blocks
// until the lock is free; kTryOnce fails at once when another descriptor holds
// it (errno EWOULDBLOCK). The lock is advisory: it binds only those who take
// it. Errors: the open error as fd::Open gives it, or
// "flock <path>: <errno text>" carrying kErrLock.
enum class LockMode { kWait, kTryOnce };
inline const Sentinel kErrLock{"flock failed"};
Result<Fd> OpenLocked(const std::string& path, int flags, mode_t mode, LockMode lock);

}  // namespace base::files
