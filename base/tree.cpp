#include "base/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"

namespace base::files {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names of `rel`, empty ones ("a//b", a trailing "/") left out.
std::vector<std::string> namesOf(std::string_view rel) {
  std::vector<std::string> out;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string_view name = rel.substr(0, slash);
    if (!name.empty()) out.emplace_back(name);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return out;
}

// gone: an open of a name that found nothing to enter: no entry, a link, or
// something that is no directory.
bool gone(int err) { return err == ENOENT || err == ELOOP || err == ENOTDIR; }

// openBelow: the directory `rel` below `root`, each name below the root
// opened from the one above it without following a link; nullopt when one
// is missing, a link or no directory.
Result<std::optional<Fd>> openBelow(const std::string& root, std::string_view rel) {
  Result<Fd> top = fd::Open(root, O_RDONLY | O_DIRECTORY);
  if (!top.ok()) {
    if (gone(top.error().Errno())) return std::optional<Fd>();
    return top.error();
  }
  Fd dir = std::move(top).value();
  std::string path = root;
  for (const std::string& name : namesOf(rel)) {
    path = paths::Join(path, name);
    int next = ::openat(dir.get(), name.c_str(), kDirFlags);
    if (next < 0) {
      if (gone(errno)) return std::optional<Fd>();
      return Error::FromErrno("open", path, errno);
    }
    dir = Fd(next);
  }
  return std::optional<Fd>(std::move(dir));
}

// sameEntry: the name `name` in `dirFd` still holds the file open at `fd`.
bool sameEntry(int dirFd, const std::string& name, int fd) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 &&
         ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

Result<size_t> RemoveMarkedDirs(const std::string& root, std::string_view dir,
                                std::string_view mark) {
  Result<std::optional<Fd>> opened = openBelow(root, dir);
  if (!opened.ok()) return opened.error();
  if (!opened->has_value()) return size_t{0};
  const int dirFd = (*opened)->get();
  const std::string dirPath = paths::Join(root, std::string(dir));
  Result<std::vector<std::string>> names = NamesIn(dirFd, dirPath);
  if (!names.ok()) return names.error();
  const std::string markName(mark);
  size_t removed = 0;
  for (const std::string& name : *names) {
    int fd = ::openat(dirFd, name.c_str(), kDirFlags);
    if (fd < 0) continue;  // a link, a file, or gone
    Fd entry(fd);
    struct stat st {};
    if (::fstatat(entry.get(), markName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    // The directory examined is the one removed: one put in its place since
    // is left for the next look.
    if (!sameEntry(dirFd, name, entry.get())) continue;
    if (Status st = RemoveAllAt(dirFd, name, paths::Join(dirPath, name)); !st.ok())
      return st.error();
    ++removed;
  }
  return removed;
}

Result<bool> RemoveMarkedFile(const std::string& root, std::string_view file,
                              std::string_view head) {
  const std::string rel(file);
  Result<std::optional<Fd>> opened = openBelow(root, paths::Dir(rel) == "." ? "" : paths::Dir(rel));
  if (!opened.ok()) return opened.error();
  if (!opened->has_value()) return false;
  const int dirFd = (*opened)->get();
  const std::string name = paths::Base(rel);
  // Without blocking: a FIFO of that name is opened, looked at and left.
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  Fd held(fd);
  struct stat st {};
  if (::fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::optional<std::string> start = fd::ReadAt(held.get(), 0, head.size());
  if (!start || *start != head) return false;
  if (!sameEntry(dirFd, name, held.get())) return false;
  if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return Error::FromErrno("unlinkat", paths::Join(root, rel), errno);
  }
  return true;
}

Status LinkTree(const std::string& from, const std::string& to,
                const std::function<bool(std::string_view name)>& skip) {
  // Depth first, holding open only the directories on the way down to the
  // one being filled, however many a directory holds.
  struct level {
    Fd src;
    Fd dst;
    std::string srcPath;
    std::string rel;  // below `to`, "" for `to` itself
    std::vector<std::string> names;
    size_t next = 0;
  };
  Result<Fd> src = fd::Open(from, O_RDONLY | O_DIRECTORY);
  if (!src.ok()) return src.error();
  Result<Fd> dst = fd::Open(to, O_RDONLY | O_DIRECTORY);
  if (!dst.ok()) return dst.error();
  // `to` once more, for the directories given their bits at the end.
  Result<Fd> made = fd::Open(to, O_RDONLY | O_DIRECTORY);
  if (!made.ok()) return made.error();
  Result<std::vector<std::string>> names = NamesIn(src->get(), from);
  if (!names.ok()) return names.error();
  std::vector<level> stack;
  stack.push_back(
      {std::move(src).value(), std::move(dst).value(), from, "", std::move(names).value()});
  // Directories whose bits deny their owner something: made open enough to
  // fill, given their own bits once full, deepest first.
  std::vector<std::pair<std::string, mode_t>> closeLater;
  while (!stack.empty()) {
    level& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string name = top.names[top.next++];
    if (top.rel.empty() && skip && skip(name)) continue;
    const std::string path = paths::Join(top.srcPath, name);
    struct stat st {};
    if (::fstatat(top.src.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return Error::FromErrno("lstat", path, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::linkat(top.src.get(), name.c_str(), top.dst.get(), name.c_str(), 0) != 0) {
        return Error::FromErrno("link", path, errno);
      }
      continue;
    }
    const std::string rel = top.rel.empty() ? name : top.rel + "/" + name;
    const std::string copy = paths::Join(to, rel);
    if (::mkdirat(top.dst.get(), name.c_str(), 0700) != 0)
      return Error::FromErrno("mkdir", copy, errno);
    int inner = ::openat(top.src.get(), name.c_str(), kDirFlags);
    if (inner < 0) return Error::FromErrno("open", path, errno);
    Fd innerSrc(inner);
    inner = ::openat(top.dst.get(), name.c_str(), kDirFlags);
    if (inner < 0) return Error::FromErrno("open", copy, errno);
    Fd innerDst(inner);
    const mode_t bits = st.st_mode & 07777;
    if (::fchmod(innerDst.get(), bits | S_IRWXU) != 0)
      return Error::FromErrno("chmod", copy, errno);
    if ((bits & S_IRWXU) != S_IRWXU) closeLater.emplace_back(rel, bits);
    Result<std::vector<std::string>> inside = NamesIn(innerSrc.get(), path);
    if (!inside.ok()) return inside.error();
    // `top` is not used past this point: the push may move it.
    stack.push_back(
        {std::move(innerSrc), std::move(innerDst), path, rel, std::move(inside).value()});
  }
  for (auto it = closeLater.rbegin(); it != closeLater.rend(); ++it) {
    if (::fchmodat(made->get(), it->first.c_str(), it->second, 0) != 0) {
      return Error::FromErrno("chmod", paths::Join(to, it->first), errno);
    }
  }
  return Status::Ok();
}

}  // namespace base::files
