#include "base/own_file.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/files_guard.h"

namespace base::files {

namespace {

// kMaxLinks: the links one walk follows, as the system's own limit.
constexpr int kMaxLinks = 40;

Error notOwn(std::string text) { return Error(std::move(text)).WithSentinel(&kErrNotOwn); }

// privateGroup: the user's primary group when it is theirs alone: named
// like the user and listing no other member (the user-private-group
// convention, under which directories are made group-writable). Looked up
// once: neither the user nor the groups change while the program runs.
std::optional<gid_t> privateGroup() {
  static const std::optional<gid_t> group = []() -> std::optional<gid_t> {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* pwp = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &pwp) != 0 || pwp == nullptr) {
      return std::nullopt;
    }
    const std::string user = pw.pw_name;
    const gid_t gid = ::getegid();
    std::vector<char> gbuf(65536);
    struct group gr {};
    struct group* grp = nullptr;
    if (::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &grp) != 0 || grp == nullptr) {
      return std::nullopt;
    }
    if (user != gr.gr_name) return std::nullopt;
    for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) {
      if (user != *m) return std::nullopt;
    }
    return gid;
  }();
  return group;
}

// trustedOwner: the user or root, who can change anything anyway.
bool trustedOwner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

std::string joinDirs(const std::vector<std::string>& dirs) {
  if (dirs.empty()) return "/";
  std::string out;
  for (const std::string& d : dirs) out += "/" + d;
  return out;
}

// pushComponents: the names of `path` put in front of `todo`, in order.
void pushComponents(std::string_view path, std::deque<std::string>& todo) {
  std::vector<std::string> names;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  todo.insert(todo.begin(), names.begin(), names.end());
}

// readChecked: the file at `full`, whose lstat was `st`, read when the file
// opened is that one, still regular, at most maxBytes.
Result<std::string> readChecked(const std::string& full, const struct stat& st, int64_t maxBytes) {
  Result<Fd> f = fd::Open(full, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!f) return f.error();
  struct stat opened {};
  if (::fstat(f->get(), &opened) != 0) return Error::FromErrno("stat", full, errno);
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || !S_ISREG(opened.st_mode)) {
    // Only the user or root can have put another file there meanwhile.
    return Error("changed while it was read: " + full);
  }
  if (opened.st_size > maxBytes) return TooLarge(full, opened.st_size, maxBytes);
  Result<std::string> data = fd::ReadAll(f->get(), full, static_cast<size_t>(opened.st_size));
  if (!data) return data.error();
  if (static_cast<int64_t>(data->size()) > maxBytes) {
    return TooLarge(full, static_cast<int64_t>(data->size()), maxBytes);
  }
  return data;
}

}  // namespace

bool OpenableByUserOnly(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

bool OthersMayWrite(const struct stat& st, const std::string& path) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  if ((st.st_mode & S_IWGRP) == 0) return false;
  std::optional<gid_t> own = privateGroup();
  if (!own || st.st_gid != *own) return true;
  // With an access control list the group bits are its mask: a named user
  // or group may hold the write they allow.
  const ssize_t acl = ::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0);
  return acl >= 0 || (errno != ENODATA && errno != ENOTSUP);
}

Result<std::optional<std::string>> ReadOwnFile(const std::string& path, int64_t maxBytes) {
  std::deque<std::string> todo;
  pushComponents(path, todo);
  if (!path.starts_with('/')) {
    std::vector<char> cwd(PATH_MAX + 1);
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return Error::FromErrno("getwd", "", errno);
    pushComponents(cwd.data(), todo);
  }
  // The directories walked into from "/", each with its lstat; ".." takes
  // the last one off, as the system's own walk goes to the parent of the
  // directory it stands in, which is the one before it here.
  std::vector<std::string> dirs;
  std::vector<struct stat> stats;
  struct stat root {};
  if (::lstat("/", &root) != 0) return Error::FromErrno("lstat", "/", errno);
  if (!trustedOwner(root.st_uid) || OthersMayWrite(root, "/")) {
    return notOwn("in a directory other users can change: /");
  }
  stats.push_back(root);
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (!dirs.empty()) {
        dirs.pop_back();
        stats.pop_back();
      }
      continue;
    }
    const std::string dir = joinDirs(dirs);
    const struct stat& dirSt = stats.back();
    const std::string full = (dirs.empty() ? "" : dir) + "/" + name;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      const int e = errno;
      if (e != ENOENT) return Error::FromErrno("lstat", full, e);
      // Nothing there: only who may write the directory could put it there.
      if (OthersMayWrite(dirSt, dir)) return notOwn("in a directory other users can change: " + dir);
      return std::optional<std::string>();
    }
    // An entry of a directory others may write stays only when the sticky
    // bit keeps them from removing or renaming what is not theirs.
    if (OthersMayWrite(dirSt, dir) &&
        ((dirSt.st_mode & S_ISVTX) == 0 || !trustedOwner(st.st_uid))) {
      return notOwn("in a directory other users can change: " + dir);
    }
    const bool last = todo.empty();
    if (S_ISLNK(st.st_mode)) {
      if (last) return notOwn("is a symbolic link: " + path);
      if (++links > kMaxLinks) {
        return Error("too many levels of symbolic links: " + path).WithErrno(ELOOP);
      }
      // A link cannot be changed, only replaced, which its directory rules.
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
      if (n < 0) return Error::FromErrno("readlink", full, errno);
      if (static_cast<size_t>(n) >= target.size()) {
        return Error::FromErrno("readlink", full, ENAMETOOLONG);
      }
      const std::string_view to(target.data(), static_cast<size_t>(n));
      pushComponents(to, todo);
      if (to.starts_with('/')) {
        dirs.clear();
        stats.resize(1);
      }
      continue;
    }
    if (last) {
      if (!S_ISREG(st.st_mode)) return notOwn("is not a regular file: " + path);
      if (st.st_uid != ::geteuid()) return notOwn("owned by another user: " + path);
      if (OthersMayWrite(st, full)) return notOwn("writable by other users: " + path);
      Result<std::string> data = readChecked(full, st, maxBytes);
      if (!data) return data.error();
      return std::optional<std::string>(std::move(*data));
    }
    if (!S_ISDIR(st.st_mode)) {
      // A file where a directory would be: nothing lies below it, and its
      // directory keeps it there.
      return std::optional<std::string>();
    }
    if (!trustedOwner(st.st_uid)) return notOwn("in a directory other users can change: " + full);
    dirs.push_back(std::move(name));
    stats.push_back(st);
  }
  // The path ends in a directory ("/", "a/..", "a/.").
  return notOwn("is not a regular file: " + path);
}

}  // namespace base::files
