/*
 * Filesystem helpers built on raw descriptors: reading whole files with size limits, replacing a
 * file atomically through a temporary name and rename, appending lines under an exclusive lock,
 * creating directories while refusing symbolic links, recursive removal, and stat wrappers. Errors
 * come back as Status or Result carrying the operation, the path and errno, and some also carry a
 * sentinel (kErrLock, kErrTooLarge, kErrNotRegular, kErrRename, kErrNotPinned) so callers can tell
 * the cases apart. Many steps work relative to an open directory descriptor (the *At forms), so
 * later steps act on the directory that was opened even if its path is swapped in between.
 * WriteFileAtomicAt first removes temporaries that dead writers left behind, which it recognises
 * by the name format that TempWriter parses. RemoveAll, RemoveAllAt, RemoveAllIn and NamesIn call
 * one another to walk a tree.
 */
#include "base/files.h"
#include "base/files_guard.h"

#include <dirent.h>
#include <sys/file.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>
#include <span>
#include <utility>

#include "base/paths.h"
#include "base/write_target.h"

namespace base::files {

namespace {


// Strips trailing slashes, keeping a lone "/".
std::string_view TrimTrailingSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

// unlink is tried first because it removes files, links and any other non-directory in one call.
// EISDIR, EPERM and EACCES are the errors unlink can give for a directory, so only those lead on
// to the directory path below.
Status RemoveAllAt(int parentFd, const std::string& name, const std::string& full) {
  if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return Status::Ok();
  int unlinkErr = errno;
  if (unlinkErr != EISDIR && unlinkErr != EPERM && unlinkErr != EACCES) {
    return Error::FromErrno("unlinkat", full, unlinkErr);
  }
  // Never follow a link into another tree: only a real directory is entered.
  int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Status::Ok();
    // The entry is neither a directory nor a link into one, so unlink's original error is the one
    // that explains the failure.
    if (errno == ENOTDIR || errno == ELOOP) return Error::FromErrno("unlinkat", full, unlinkErr);
    return Error::FromErrno("openfdat", full, errno);
  }
  // The contents go first, and the descriptor is closed before the directory itself is removed.
  Status first = RemoveAllIn(fd, full);
  ::close(fd);
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    // When rmdir fails, an error from a child, if there was one, is reported in place of rmdir's
    // own.
    if (!first.ok()) return first;
    return Error::FromErrno("unlinkat", full, errno);
  }
  // A successful rmdir means the whole tree is gone, so any earlier child error is dropped.
  return Status::Ok();
}

Result<Fd> OpenRead(const std::string& path) { return fd::Open(path, O_RDONLY); }

// The check runs on the open descriptor, so it tests the very file that was opened, not whatever
// the path names later.
Status RequireRegular(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::FromErrno("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file: " + path).WithSentinel(&kErrNotRegular);
  return Status::Ok();
}

Result<Fd> OpenRegular(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before the type check rejects
  // it.
  Result<Fd> f = fd::Open(path, O_RDONLY | O_NONBLOCK);
  if (!f.ok()) return f;
  if (Status s = RequireRegular(f->get(), path); !s.ok()) return s.error();
  return f;
}

Result<std::string> ReadRegularFile(const std::string& path) {
  Result<Fd> f = OpenRegular(path);
  if (!f) return f.error();
  struct stat st {};
  size_t hint = 0;
  // The size only sizes ReadAll's first buffer. A regular file reporting 0 bytes still gets read,
  // with no hint.
  if (::fstat(f->get(), &st) == 0 && st.st_size > 0) hint = static_cast<size_t>(st.st_size);
  return fd::ReadAll(f->get(), path, hint);
}

// For example: "too large: /x (2048 bytes; limit 1024)".
Error TooLarge(const std::string& path, int64_t size, int64_t maxBytes) {
  return Error("too large: " + path + " (" + std::to_string(size) + " bytes; limit " +
               std::to_string(maxBytes) + ")")
      .WithSentinel(&kErrTooLarge);
}

// A negative maxBytes refuses every file here, unlike the append functions, where negative means
// no limit.
Status RequireRegularUpTo(int fd, const std::string& path, int64_t maxBytes) {
  if (Status s = RequireRegular(fd, path); !s.ok()) return s;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::FromErrno("stat", path, errno);
  if (maxBytes < 0 || st.st_size > maxBytes) return TooLarge(path, st.st_size, maxBytes);
  return Status::Ok();
}

Result<Fd> OpenRegularUpTo(const std::string& path, int64_t maxBytes) {
  Result<Fd> f = fd::Open(path, O_RDONLY | O_NONBLOCK);
  if (!f.ok()) return f;
  if (Status s = RequireRegularUpTo(f->get(), path, maxBytes); !s.ok()) return s.error();
  return f;
}

Result<std::string> ReadRegularFileUpTo(const std::string& path, int64_t maxBytes) {
  Result<Fd> f = OpenRegularUpTo(path, maxBytes);
  if (!f.ok()) return f.error();
  struct stat st {};
  if (::fstat(f->get(), &st) != 0) return Error::FromErrno("stat", path, errno);
  // One byte over the limit tells a file that grew while we read it.
  std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t len = 0;
  auto tooLarge = [&] { return TooLarge(path, static_cast<int64_t>(len), maxBytes); };
  for (;;) {
    if (len == data.size()) {
      if (static_cast<int64_t>(len) > maxBytes) return tooLarge();
      // Growth is capped at maxBytes + 1. With a limit of 15 and a stat size of 10, a file grown
      // to 20 bytes goes 11 → 16 bytes, and at len 16 the check above reports it as too large.
      data.resize(std::min<size_t>(data.size() * 2, static_cast<size_t>(maxBytes) + 1));
    }
    Result<size_t> n =
        fd::Read(f->get(), std::span<char>(data.data() + len, data.size() - len), path);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    len += *n;
  }
  if (static_cast<int64_t>(len) > maxBytes) return tooLarge();
  data.resize(len);
  return data;
}

Result<Fd> OpenLocked(const std::string& path, int flags, mode_t mode, LockMode lock) {
  Result<Fd> f = fd::Open(path, flags, mode);
  if (!f.ok()) return f;
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK; without it, flock blocks until the
  // lock is free.
  const int op = lock == LockMode::kTryOnce ? LOCK_EX | LOCK_NB : LOCK_EX;
  while (::flock(f->get(), op) != 0) {
    // A signal interrupting a blocked flock just retries the lock.
    if (errno == EINTR) continue;
    Error e = Error::FromErrno("flock", path, errno);
    e.WithSentinel(&kErrLock);
    return e;
  }
  return f;
}

Result<std::string> ReadFile(const std::string& path) {
  Result<Fd> f = OpenRead(path);
  if (!f) return f.error();
  struct stat st {};
  size_t hint = 0;
  // Only a regular file's size is used as a hint; for other kinds of file, st_size means something
  // else or nothing.
  if (::fstat(f->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    hint = static_cast<size_t>(st.st_size);
  }
  return fd::ReadAll(f->get(), path, hint);
}

namespace {

// The prefix of every temporary name WriteFileAtomic gives `base`'s writes.
std::string TempPrefix(const std::string& base) { return "." + base + ".tmp-"; }

// TempWriter: the target and the writer's process id that a name
// ".<target>.tmp-<pid>-<random>" carries, or nothing for any other name.
std::optional<std::pair<std::string_view, pid_t>> TempWriter(std::string_view name) {
  // For example, ".log.tmp-123-aB3xYz" gives ("log", 123). rfind splits at the last ".tmp-", so a
  // target whose name contains ".tmp-" still parses.
  static constexpr std::string_view kMark = ".tmp-";
  if (!name.starts_with('.')) return std::nullopt;
  const size_t mark = name.rfind(kMark);
  // mark < 2 rejects a name with an empty target, such as ".tmp-1-x".
  if (mark == std::string_view::npos || mark < 2) return std::nullopt;
  std::string_view rest = name.substr(mark + kMark.size());
  const size_t dash = rest.find('-');
  // The process id must have 1 to 9 digits, which keeps pid within range, and some random part
  // must follow the dash.
  if (dash == 0 || dash == std::string_view::npos || dash > 9 || dash + 1 == rest.size()) {
    return std::nullopt;
  }
  pid_t pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0) return std::nullopt;
  return std::make_pair(name.substr(1, mark - 1), pid);
}

}  // namespace

void RemoveStaleTemps(const std::string& dir,
                      const std::function<bool(std::string_view name)>& isTarget) {
  // Errors are ignored: stale-temporary removal is best effort. O_PATH is enough here because the
  // descriptor is only used to reopen the directory.
  Result<Fd> d = fd::Open(dir, O_PATH | O_DIRECTORY);
  if (!d.ok()) return;
  RemoveStaleTempsAt(d->get(), isTarget);
}

void RemoveStaleTempsAt(int dirFd, const std::function<bool(std::string_view name)>& isTarget) {
  // "." is reopened readable because fdopendir needs a descriptor it can read. fdopendir then owns
  // it, and closedir closes it.
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> stale;
  while (struct dirent* ent = ::readdir(d)) {
    std::optional<std::pair<std::string_view, pid_t>> writer = TempWriter(ent->d_name);
    // Temporaries of this process, and those of other targets, are left alone.
    if (!writer || writer->second == ::getpid() || !isTarget(writer->first)) continue;
    // Signal 0 only tests whether the process exists. Only ESRCH counts as dead; a live process
    // owned by another user (EPERM) keeps its file.
    if (::kill(writer->second, 0) != 0 && errno == ESRCH) stale.emplace_back(ent->d_name);
  }
  // Names are unlinked after the scan ends, so the scan never walks a directory it is changing.
  for (const std::string& name : stale) (void)::unlinkat(::dirfd(d), name.c_str(), 0);
  ::closedir(d);
}

namespace {

// tempSuffix: six random letters and digits, as mkostemp(3) puts in place of
// its XXXXXX.
std::string tempSuffix() {
  static constexpr std::string_view kChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked for, so the loop keeps going until all six are
    // filled. Any error other than EINTR falls through to the fallback below.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    // No random source: the time and a counter still make names that rarely
    // meet, and a name that exists is never opened (O_EXCL) but tried again.
    static std::atomic<uint64_t> counter{0};
    // The time and a counter shared by the process seed x. Each byte takes x's low 8 bits, then x
    // is stepped.
    uint64_t x = static_cast<uint64_t>(::time(nullptr)) * 1000003u + counter.fetch_add(1);
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(x);
      x = x * 6364136223846793005u + 1442695040888963407u;
    }
  }
  std::string s;
  // Each byte picks one of the 62 characters by remainder.
  for (unsigned char b : bytes) s.push_back(kChars[b % kChars.size()]);
  return s;
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  Result<Fd> dir = fd::Open(paths::Dir(path), O_PATH | O_DIRECTORY);
  // The failure is reported against the target path, with the directory's errno.
  if (!dir.ok()) return Error::FromErrno("open", path, dir.error().Errno());
  return WriteFileAtomicAt(dir->get(), paths::Base(path), path, data, mode);
}

Status WriteFileAtomicAt(int dirFd, const std::string& name, const std::string& path,
                         std::string_view data, mode_t mode) {
  // Only temporaries for this same name are swept.
  RemoveStaleTempsAt(dirFd, [&](std::string_view target) { return target == name; });
  // The ".<name>.tmp-<pid>-" form is what TempWriter parses, so a leftover from a writer that dies
  // is found and swept by a later write.
  const std::string prefix = TempPrefix(name) + std::to_string(::getpid()) + "-";
  std::string tmp;
  Fd fd;
  // O_EXCL: never an existing file, nor a link someone planted under the
  // temporary name. A name already taken is tried again with another.
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    tmp = prefix + tempSuffix();
    // The file is created 0600. fchmod sets the requested mode before the rename, and unlike
    // creation it is not reduced by the umask.
    int f = ::openat(dirFd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f >= 0) {
      fd = Fd(f);
    } else if (errno != EEXIST && errno != EINTR) {
      return Error::FromErrno("open", path, errno);
    }
  }
  // All 100 names were already taken.
  if (!fd.valid()) return Error::FromErrno("open", path, EEXIST);
  // Each failure after creation removes the temporary file, so no partial file is left behind.
  auto fail = [&](std::string_view op, int err) -> Status {
    (void)::unlinkat(dirFd, tmp.c_str(), 0);
    return Error::FromErrno(op, path, err);
  };
  if (Status w = fd::WriteAll(fd.get(), data, path); !w.ok()) {
    (void)::unlinkat(dirFd, tmp.c_str(), 0);
    return w;
  }
  // The data is flushed before the rename makes it visible under the target name.
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  // Close returns the error number rather than setting errno, so e is passed on directly.
  if (int e = fd.Close(); e != 0) return fail("close", e);
  // rename replaces whatever entry sits at the name, a symbolic link
  // included, without touching what that link points to.
  if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
    int e = errno;
    (void)::unlinkat(dirFd, tmp.c_str(), 0);
    // The error names both the temporary path and the target.
    return Error::FromErrno("rename", paths::Dir(path) + "/" + tmp + " " + path, e)
        .WithSentinel(&kErrRename);
  }
  // Make the rename itself durable; a failure here leaves a complete file.
  if (int d = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return Status::Ok();
}

// If a non-empty regular file does not end in a newline, one is put before the record. A file
// holding "a" gives "\nrec\n", while "a\n" or an empty file gives "rec\n". pread leaves the file
// offset unmoved.
Result<std::string> LineFor(int fd, std::string_view record, const std::string& name) {
  std::string line;
  line.reserve(record.size() + 2);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    char last = 0;
    ssize_t n;
    do {
      n = ::pread(fd, &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error::FromErrno("read", name, errno);
    if (n == 1 && last != '\n') line.push_back('\n');
  }
  line.append(record);
  line.push_back('\n');
  return line;
}

namespace {

// appendLineTo: AppendLineTo, refusing (TooLarge) a line that would take the
// file past `maxBytes` (negative: none). A file already past it names its
// own size; one the line would carry past it, the size it would reach.
Status appendLineTo(int fd, std::string_view record, const std::string& name, int64_t maxBytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::FromErrno("stat", name, errno);
  if (maxBytes >= 0 && st.st_size > maxBytes) return TooLarge(name, st.st_size, maxBytes);
  Result<std::string> line = LineFor(fd, record, name);
  if (!line.ok()) return line.error();
  const auto length = static_cast<int64_t>(line->size());
  // The room left is worked out as a difference, since size ≤ maxBytes at this point. With a limit
  // of 100, a size of 95 and a 7-byte line, 7 > 5, so the error names 102 bytes.
  if (maxBytes >= 0 && length > maxBytes - st.st_size) {
    return TooLarge(name, st.st_size + length, maxBytes);
  }
  Status written = fd::WriteAll(fd, *line, name);
  if (written.ok()) return written;
  // Part of the line may have landed before the write failed (the rest did
  // not fit). Cut it off, so the log ends with its last whole record and the
  // next append starts clean; the caller learns of the failure either way.
  while (::ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
  }
  return written;
}

// appendLine: AppendLine, a line that would take the file past `maxBytes`
// (negative: none) refused.
Status appendLine(const std::string& path, std::string_view record, int64_t maxBytes) {
  // O_NONBLOCK: opening a FIFO or a device must not stall; appends to a
  // regular file are unaffected by it.
  Result<Fd> fd = OpenLocked(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0644,
                             LockMode::kWait);
  if (!fd.ok()) return fd.error();
  // The type is checked after locking, on the descriptor that will be written.
  if (Status s = RequireRegular(fd->get(), path); !s.ok()) return s;
  return appendLineTo(fd->get(), record, path, maxBytes);
}

}  // namespace

// Here, and in AppendLine, -1 means no limit.
Status AppendLineTo(int fd, std::string_view record, const std::string& name) {
  return appendLineTo(fd, record, name, -1);
}

Status AppendLineToUpTo(int fd, std::string_view record, const std::string& name,
                        int64_t maxBytes) {
  return appendLineTo(fd, record, name, maxBytes);
}

Status AppendLine(const std::string& path, std::string_view record) {
  return appendLine(path, record, -1);
}

Status AppendLineUpTo(const std::string& path, std::string_view record, int64_t maxBytes) {
  return appendLine(path, record, maxBytes);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  // stat follows links, so a link to an existing directory counts as done.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Error::FromErrno("mkdir", path, ENOTDIR);
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  // For "a/b/c/", trailing slashes are skipped (i = 5) and j = 4, giving the parent "a/b". j ≤ 1
  // means a top-level name such as "/x" or "x", which has no parent to make.
  if (j > 1) {
    std::string parent = path.substr(0, j - 1);
    if (Status s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // "foo/." and races with another creator end here with the directory present.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::Ok();
    return Error::FromErrno("mkdir", path, e);
  }
  return Status::Ok();
}

Status MkdirReal(const std::string& path, mode_t mode) {
  // Twice at most: a directory another creator made between our look and
  // our mkdir is looked at again.
  for (int attempt = 0;; ++attempt) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      // lstat does not follow links, so a link at the name is refused even if it leads to a
      // directory.
      if (S_ISLNK(st.st_mode)) return Error("is a symbolic link: " + path).WithErrno(ELOOP);
      if (!S_ISDIR(st.st_mode)) return Error("not a directory: " + path).WithErrno(ENOTDIR);
      return Status::Ok();
    }
    if (errno != ENOENT) return Error::FromErrno("lstat", path, errno);
    if (::mkdir(path.c_str(), mode) == 0) return Status::Ok();
    // A second EEXIST, or any other error, is final.
    if (errno != EEXIST || attempt > 0) return Error::FromErrno("mkdir", path, errno);
  }
}

Status MkdirAllReal(const std::string& path, mode_t mode) {
  // A link is refused whatever it leads to (a directory, a file, nowhere);
  // anything else is MkdirAll's to make or to refuse.
  struct stat st {};
  // Trailing slashes are trimmed because lstat of "link/" would follow the link.
  if (::lstat(std::string(TrimTrailingSlashes(path)).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Error("is a symbolic link: " + path).WithErrno(ELOOP);
  }
  return MkdirAll(path, mode);
}

Result<Fd> OpenRealDirAt(int parentFd, const std::string& name, const std::string& path) {
  for (;;) {
    int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    if (errno == EINTR) continue;
    const int err = errno;
    // With O_NOFOLLOW and O_DIRECTORY, ELOOP and ENOTDIR alone don't say which case applies. If
    // fstatat fails, or now finds a directory, the errno from openat is reported instead.
    if (err == ELOOP || err == ENOTDIR) {
      // Told apart by what is there now: a link, or something else.
      struct stat st {};
      if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return Error("is a symbolic link: " + path).WithErrno(ELOOP);
        if (!S_ISDIR(st.st_mode)) return Error("not a directory: " + path).WithErrno(ENOTDIR);
      }
    }
    return Error::FromErrno("open", path, err);
  }
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo fi;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isRegular = S_ISREG(st.st_mode);
  fi.isSymlink = S_ISLNK(st.st_mode);
  fi.isSocket = S_ISSOCK(st.st_mode);
  fi.uid = st.st_uid;
  fi.size = static_cast<int64_t>(st.st_size);
  // Only the permission bits plus setuid, setgid and sticky are kept; the file type is dropped.
  fi.mode = st.st_mode & 07777;
  fi.modTime = Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  return fi;
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat", path, errno);
  return InfoOf(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::FromErrno("lstat", path, errno);
  return InfoOf(st);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    // Go opens first and fails on reading a file that is not a directory.
    if (errno == ENOTDIR) return Error::FromErrno("readdirent", path, ENOTDIR);
    return Error::FromErrno("open", path, errno);
  }
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on error, so errno must be cleared before each call
    // to tell the two apart.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) {
        int e = errno;
        ::closedir(d);
        return Error::FromErrno("readdirent", path, e);
      }
      break;
    }
    std::string_view n(ent->d_name);
    if (n == "." || n == "..") continue;
    DirEntry e;
    e.name = std::string(n);
    // Some filesystems don't fill d_type. The fallback does not follow links, so a link to a
    // directory is not marked as a directory.
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      e.isDir = ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode);
    } else {
      e.isDir = ent->d_type == DT_DIR;
    }
    out.push_back(std::move(e));
  }
  ::closedir(d);
  // Entries are sorted by name, so the order does not depend on the filesystem.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Status::Ok();
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return Status::Ok();
  // rmdir of a non-directory fails with ENOTDIR: then unlink's error is the
  // real one, otherwise rmdir's is.
  if (errno != ENOTDIR) e = errno;
  return Error::FromErrno("remove", path, e);
}

// The identity recorded is that of the entry named by path, not followed. If fd is given, it must
// refer to that same file. The parent stays open so that Remove later acts in the same directory.
Result<PinnedEntry> PinnedEntry::Pin(const std::string& path, int fd) {
  PinnedEntry pin;
  const std::string_view p = TrimTrailingSlashes(path);
  Result<Fd> dir = fd::Open(paths::Dir(p), O_PATH | O_DIRECTORY);
  if (!dir.ok()) return dir.error();
  pin.name_ = paths::Base(p);
  pin.path_ = path;
  struct stat named {};
  if (::fstatat(dir->get(), pin.name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::FromErrno("stat", path, errno);
  }
  if (fd >= 0) {
    struct stat open {};
    if (::fstat(fd, &open) != 0) return Error::FromErrno("stat", path, errno);
    if (open.st_dev != named.st_dev || open.st_ino != named.st_ino) {
      return Error(path + " is no longer the file pinned").WithSentinel(&kErrNotPinned);
    }
  }
  pin.dev_ = named.st_dev;
  pin.ino_ = named.st_ino;
  pin.dir_ = std::move(*dir);
  return pin;
}

Status PinnedEntry::Remove() {
  if (!dir_.valid()) return Status::Ok();
  // Moving dir_ out makes later calls return Ok without doing anything.
  const Fd dir = std::move(dir_);
  struct stat named {};
  if (::fstatat(dir.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return Status::Ok();
  // Someone put another file under the name: it is not ours to remove.
  if (named.st_dev != dev_ || named.st_ino != ino_) return Status::Ok();
  // A directory is removed only if empty; AT_REMOVEDIR does not recurse.
  const int flags = S_ISDIR(named.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(dir.get(), name_.c_str(), flags) != 0 && errno != ENOENT) {
    return Error::FromErrno("unlinkat", path_, errno);
  }
  return Status::Ok();
}

Status RemoveAll(const std::string& path) {
  if (path.empty()) return Status::Ok();
  std::string_view raw = path;
  // "." and any path ending in "/." are refused with EINVAL.
  if (raw == "." || (raw.size() >= 2 && raw.substr(raw.size() - 2) == "/.")) {
    return Error::FromErrno("RemoveAll", path, EINVAL);
  }
  std::string_view p = TrimTrailingSlashes(path);
  // Remove handles files and empty directories, and a missing path counts as success; only a
  // non-empty directory goes on.
  if (Status s = Remove(path); s.ok() || s.error().IsNotExist()) return Status::Ok();
  std::string parent = paths::Dir(p);
  Result<Fd> pfd = fd::Open(parent, O_RDONLY | O_DIRECTORY);
  if (!pfd.ok()) {
    // A missing parent means there is nothing left to remove.
    if (pfd.error().IsNotExist()) return Status::Ok();
    return pfd.error();
  }
  return RemoveAllAt(pfd->get(), paths::Base(p), std::string(p));
}

Result<std::vector<std::string>> NamesIn(int dirFd, const std::string& path) {
  // "." is reopened so that fdopendir and closedir take this copy, leaving the caller's dirFd open
  // and its offset untouched.
  int own = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return Error::FromErrno("open", path, errno);
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    int e = errno;
    ::close(own);
    return Error::FromErrno("fdopendir", path, e);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n(ent->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    // errno is cleared after each entry, so after the loop a non-zero errno can only come from the
    // readdir that ended it.
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return Error::FromErrno("readdir", path, e);
  return names;
}

// Removal goes on past failing entries, and the first error is returned.
Status RemoveAllIn(int dirFd, const std::string& path) {
  Result<std::vector<std::string>> names = NamesIn(dirFd, path);
  if (!names.ok()) return names.error();
  Status first;
  for (const std::string& n : *names) {
    Status st = RemoveAllAt(dirFd, n, path + "/" + n);
    if (!st && first.ok()) first = st;
  }
  return first;
}

std::optional<std::string> PathOfOpen(int fd) {
  if (fd < 0) return std::nullopt;
#if defined(__APPLE__)
  char buf[PATH_MAX];
  if (::fcntl(fd, F_GETPATH, buf) != 0) return std::nullopt;
  return std::string(buf);
#else
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // A result that fills the whole buffer may have been cut short, so it is refused.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  // A file whose last name is gone is named with the kernel's mark.
  if (!buf.starts_with('/') || buf.ends_with(" (deleted)")) return std::nullopt;
  return buf;
#endif
}

}  // namespace base::files
