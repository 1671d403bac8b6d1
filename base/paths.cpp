#include "base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/text.h"


namespace base::paths {

std::string Clean(std::string_view p) {
  // Go's lexical algorithm: one pass that drops empty and "." elements and
  // removes each ".." with the element before it where there is one.
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out index where ".." backtracking must stop
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

std::string JoinAll(std::initializer_list<std::string_view> parts) {
  std::string s;
  bool any = false;
  for (std::string_view e : parts) {
    if (e.empty()) continue;
    if (any) s.push_back('/');
    s.append(e);
    any = true;
  }
  if (!any) return "";
  return Clean(s);
}

}  // namespace

std::string Join(std::string_view a, std::string_view b) { return JoinAll({a, b}); }
std::string Join(std::string_view a, std::string_view b, std::string_view c) {
  return JoinAll({a, b, c});
}
std::string Join(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  return JoinAll({a, b, c, d});
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string Dir(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  return Clean(p.substr(0, i + 1));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

Result<std::string> Getwd() {
  // $PWD keeps the user's spelling (links included) when it still names the
  // working directory; compare by device and inode as the shell's may be stale.
  const char* pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/') {
    struct stat dot {};
    struct stat env {};
    if (::stat(".", &dot) == 0 && ::stat(pwd, &env) == 0 && dot.st_dev == env.st_dev &&
        dot.st_ino == env.st_ino) {
      return std::string(pwd);
    }
  }
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return Error::FromErrno("getwd", "", errno);
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  Result<std::string> wd = Getwd();
  if (!wd) return wd.error();
  return Join(*wd, p);
}

namespace {

// readLink: the text of the link at `path`, whose lstat is `st`.
Result<std::string> readLink(const std::string& path, const struct stat& st) {
  std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Error::FromErrno("readlink", path, errno);
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// The links open(2) follows before it gives up with ELOOP (Linux's MAXSYMLINKS).
constexpr int kMaxFollowedLinks = 40;

}  // namespace

Result<std::string> EvalSymlinks(std::string_view input) {
  // Go's walk: resolve one component at a time; ".." removes the last
  // component of what has been resolved so far, so "link/.." is the link
  // target's parent, not the link's directory.
  // A NUL would silently cut the path at the system call; refuse it as the
  // kernel refuses what it cannot represent.
  if (input.find('\0') != std::string_view::npos) return Error::FromErrno("lstat", input, EINVAL);
  std::string path(input);
  size_t volLen = 0;
  if (!path.empty() && path[0] == '/') volLen = 1;
  std::string vol = path.substr(0, volLen);
  std::string dest = vol;
  int linksWalked = 0;
  size_t end = volLen;
  for (size_t start = volLen; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    if (end == start) break;
    std::string_view comp(path.data() + start, end - start);
    if (comp == ".") continue;
    if (comp == "..") {
      size_t r = dest.size();
      bool found = false;
      while (r > volLen) {
        --r;
        if (dest[r] == '/') {
          found = true;
          break;
        }
      }
      if (!found || std::string_view(dest).substr(r + 1) == "..") {
        if (dest.size() > volLen) dest += '/';
        dest += "..";
      } else {
        dest.resize(r);
      }
      continue;
    }
    if (!dest.empty() && dest.back() != '/') dest += '/';
    dest.append(comp);

    struct stat st {};
    if (::lstat(dest.c_str(), &st) != 0) return Error::FromErrno("lstat", dest, errno);
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISDIR(st.st_mode) && end < path.size()) {
        return Error(Error::ErrnoText(ENOTDIR)).WithErrno(ENOTDIR);
      }
      continue;
    }
    if (++linksWalked > 255) return Error("EvalSymlinks: too many links");
    Result<std::string> read = readLink(dest, st);
    if (!read.ok()) return read.error();
    const std::string& link = *read;
    path = link + path.substr(end);
    if (!link.empty() && link[0] == '/') {
      dest = "/";
      end = 1;
      vol = "/";
      volLen = 1;
    } else {
      size_t r = dest.size();
      bool found = false;
      while (r > volLen) {
        --r;
        if (dest[r] == '/') {
          found = true;
          break;
        }
      }
      if (!found) {
        dest = vol;
      } else {
        dest.resize(r);
      }
      end = 0;
    }
  }
  return Clean(dest);
}

Result<std::string> Canonical(std::string_view p) {
  Result<std::string> abs = Abs(text::TrimSpace(p));
  if (!abs) return abs.error();
  // Abs already cleans. Only a path that does not exist keeps its absolute
  // form; a file used as a directory, a link loop or a permission failure is
  // an error the caller must see.
  Result<std::string> real = EvalSymlinks(*abs);
  if (real) return std::move(real).value();
  if (real.error().IsNotExist()) return abs;
  return real.error();
}

Result<std::string> FollowLinks(std::string_view input) {
  if (input.find('\0') != std::string_view::npos) return Error::FromErrno("open", input, EINVAL);
  std::string name(input);
  for (int followed = 0;; ++followed) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) {
      if (errno != ENOENT) return Error::FromErrno("open", input, errno);
      break;
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (followed == kMaxFollowedLinks) return Error::FromErrno("open", input, ELOOP);
    Result<std::string> link = readLink(name, st);
    if (!link.ok()) return Error::FromErrno("open", input, link.error().Errno());
    if (IsAbs(*link)) {
      name = std::move(*link);
      continue;
    }
    // A relative target is taken from the link's own directory, as spelled:
    // the system resolves ".." after a link on the way from where that link
    // leads, not lexically.
    const size_t slash = name.rfind('/');
    name = slash == std::string::npos ? std::move(*link)
                                      : name.substr(0, slash + 1) + std::move(*link);
  }
  if (name == input) return name;
  // The directory the name ends in, as the system resolves it, where it
  // exists; otherwise the name as the links spelled it (a write there fails).
  const size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  Result<std::string> real = EvalSymlinks(dir);
  if (!real.ok()) return name;
  return Join(*real, name.substr(slash == std::string::npos ? 0 : slash + 1));
}

bool IsSafeComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace base::paths
