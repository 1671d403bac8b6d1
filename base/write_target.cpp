#include "base/write_target.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <utility>
#include <vector>

#include "base/paths.h"

namespace base::files {

namespace {

// The links open(2) follows before it gives up with ELOOP (Linux's MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// components: the names of `p` in order, empty ones and "." left out.
std::deque<std::string> components(std::string_view p) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    if (j > i && p.substr(i, j - i) != ".") out.emplace_back(p.substr(i, j - i));
    i = j;
  }
  return out;
}

// readLinkFd: what the link open (O_PATH|O_NOFOLLOW) at `fd` holds.
Result<std::string> readLinkFd(int fd, const std::string& name) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
    if (n < 0) return Error::FromErrno("readlink", name, errno);
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// mayFollow: whether the kernel, with fs.protected_symlinks on, follows the
// link `link` found in the directory `dir`.
bool mayFollow(const struct stat& dir, const struct stat& link) {
  if ((dir.st_mode & S_ISVTX) == 0 || (dir.st_mode & S_IWOTH) == 0) return true;
  return link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

bool onProc(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// physicalCwd: the working directory with its links resolved, or "." when
// it cannot be named.
std::string physicalCwd() {
  Result<std::string> wd = paths::Getwd();
  if (!wd.ok()) return ".";
  Result<std::string> real = paths::EvalSymlinks(*wd);
  return real.ok() ? *real : *wd;
}

std::string joined(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

Result<WriteTarget> WriteTarget::Resolve(const std::string& input) {
  if (input.empty()) return Error::FromErrno("open", input, ENOENT);
  if (input.find('\0') != std::string::npos) return Error::FromErrno("open", input, EINVAL);
  // A path ending in "/", "." or ".." names a directory: nothing to write.
  const bool mustBeDir = input.back() == '/' || input.ends_with("/.") || input == "." ||
                         input.ends_with("/..") || input == "..";
  std::deque<std::string> rest = components(input);
  const bool absolute = input.front() == '/';
  std::string dirPath = absolute ? "/" : physicalCwd();
  Result<Fd> start = fd::Open(absolute ? "/" : ".", O_PATH | O_DIRECTORY);
  if (!start.ok()) return Error::FromErrno("open", input, start.error().Errno());
  Fd dir = std::move(*start);
  // The name a failure is reported under: the path as given, its links at
  // the end replaced by what they hold, as the links spell it.
  std::string spelled = input;
  int links = 0;
  std::string tail;  // below the last directory found, when one is missing

  WriteTarget t;
  t.given_ = input;
  if (rest.empty()) rest.emplace_back(".");  // "/" itself
  while (!rest.empty()) {
    std::string name = std::move(rest.front());
    rest.pop_front();
    const bool last = rest.empty();
    if (name == ".." || name == ".") {
      if (last) {
        t.name_ = name;
        break;
      }
      if (name == ".") continue;
      int up = ::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (up < 0) return Error::FromErrno("open", spelled, errno);
      dir = Fd(up);
      dirPath = paths::Dir(dirPath);
      continue;
    }
    Fd entry(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid()) {
      if (errno == ENOENT && last) {
        t.name_ = std::move(name);
        break;
      }
      if (errno == ENOENT) {
        // A directory on the way is missing: nothing can be written, but
        // the place is still known as far as it exists.
        t.missing_ = Error::FromErrno("open", spelled, ENOENT);
        tail = name;
        for (const std::string& below : rest) tail += "/" + below;
        t.name_ = std::move(name);
        break;
      }
      return Error::FromErrno("open", spelled, errno);
    }
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) return Error::FromErrno("open", spelled, errno);
    if (S_ISLNK(st.st_mode)) {
      const std::string linkPath = joined(dirPath, name);
      struct stat dst {};
      if (::fstat(dir.get(), &dst) != 0) return Error::FromErrno("open", spelled, errno);
      if (!mayFollow(dst, st)) {
        return Error("refusing to follow " + linkPath +
                     ": a link owned by another user in a sticky, world-writable directory")
            .WithSentinel(&kErrUnsafeLink)
            .WithErrno(EACCES);
      }
      if (++links > kMaxLinks) return Error::FromErrno("open", input, ELOOP);
      Result<std::string> text = readLinkFd(entry.get(), linkPath);
      if (!text.ok()) return Error::FromErrno("open", spelled, text.error().Errno());
      if (text->empty()) return Error::FromErrno("open", spelled, ENOENT);
      // A link in /proc that names no path (a pipe's descriptor: "pipe:[7]")
      // leads where only the kernel can follow: it is opened as it is.
      if (last && text->front() != '/' && onProc(dir.get())) {
        struct stat there {};
        if (::fstatat(dir.get(), text->c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT && ::fstatat(dir.get(), name.c_str(), &there, 0) == 0) {
          t.name_ = std::move(name);
          t.existing_ = InfoOf(there);
          t.kernelLink_ = true;
          break;
        }
      }
      if (last) {
        const size_t slash = spelled.rfind('/');
        spelled = text->front() == '/' || slash == std::string::npos
                      ? *text
                      : spelled.substr(0, slash + 1) + *text;
      }
      std::deque<std::string> inLink = components(*text);
      if (inLink.empty() && text->front() != '/') inLink.emplace_back(".");
      for (auto it = inLink.rbegin(); it != inLink.rend(); ++it) rest.push_front(std::move(*it));
      if (text->front() == '/') {
        Result<Fd> root = fd::Open("/", O_PATH | O_DIRECTORY);
        if (!root.ok()) return Error::FromErrno("open", spelled, root.error().Errno());
        dir = std::move(*root);
        dirPath = "/";
        if (rest.empty()) rest.emplace_back(".");
      }
      continue;
    }
    if (last) {
      t.name_ = std::move(name);
      t.existing_ = InfoOf(st);
      break;
    }
    if (!S_ISDIR(st.st_mode)) return Error::FromErrno("open", spelled, ENOTDIR);
    dir = std::move(entry);
    dirPath = joined(dirPath, name);
  }

  struct stat dst {};
  if (::fstat(dir.get(), &dst) != 0) return Error::FromErrno("open", spelled, errno);
  if (t.name_ == "." || t.name_ == "..") {
    struct stat st {};
    if (::fstatat(dir.get(), t.name_.c_str(), &st, 0) != 0) {
      return Error::FromErrno("open", spelled, errno);
    }
    t.existing_ = InfoOf(st);
  }
  if (!t.missing_ && mustBeDir && (!t.existing_ || !t.existing_->isDir)) {
    return Error::FromErrno("open", spelled, t.existing_ ? ENOTDIR : EISDIR);
  }
  t.dir_ = std::move(dir);
  t.dirInfo_ = InfoOf(dst);
  t.path_ = t.missing_        ? joined(dirPath, tail)
            : t.name_ == "."  ? dirPath
            : t.name_ == ".." ? paths::Dir(dirPath)
                              : joined(dirPath, t.name_);
  return t;
}

bool WriteTarget::IsStream() const { return existing_ && (kernelLink_ || !existing_->isRegular); }

bool WriteTarget::Within(const FileInfo& dir) const {
  int cur = ::openat(dir_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return false;
  Fd at(cur);
  // Bounded: a tree deeper than this cannot be walked up by a path anyway.
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat st {};
    if (::fstat(at.get(), &st) != 0) return false;
    if (st.st_dev == dir.dev && st.st_ino == dir.ino) return true;
    Fd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up.valid()) return false;
    struct stat ust {};
    if (::fstat(up.get(), &ust) != 0) return false;
    if (ust.st_dev == st.st_dev && ust.st_ino == st.st_ino) return false;  // "/"
    at = std::move(up);
  }
  return false;
}

Status WriteTarget::Replace(std::string_view data, mode_t mode) const {
  if (missing_) return *missing_;
  return WriteFileAtomicAt(dir_.get(), name_, path_, data, mode);
}

Result<std::optional<Fd>> WriteTarget::OpenStream() const {
  if (missing_) return *missing_;
  // No O_TRUNC until the file is known to be no regular one: a regular file
  // put in its place meanwhile is replaced whole instead, never cut in place.
  const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (kernelLink_ ? 0 : O_NOFOLLOW);
  int f;
  do {
    f = ::openat(dir_.get(), name_.c_str(), flags);
  } while (f < 0 && errno == EINTR);
  if (f < 0) {
    // A link put at the name meanwhile is not followed: the name is then
    // replaced like a file.
    if (errno == ELOOP) return std::optional<Fd>();
    return Error::FromErrno("open", given_, errno);
  }
  Fd fd(f);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno("open", given_, errno);
  if (S_ISREG(st.st_mode) && !kernelLink_) return std::optional<Fd>();
  return std::optional<Fd>(std::move(fd));
}

}  // namespace base::files
