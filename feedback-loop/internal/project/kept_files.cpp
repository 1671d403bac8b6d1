#include "internal/project/kept_files.h"

#include <array>
#include <vector>

#include "base/files.h"
#include "base/paths.h"

namespace vesk::project {

namespace {

// resolved: the absolute `path` with its links and ".." components resolved
// as the system resolves them, as far as it exists; the part below the
// nearest existing directory is joined to that directory as spelled. nullopt
// when it cannot be resolved at all (a link loop, a file used as a
// directory): nothing can be written there either.
std::optional<std::string> resolved(std::string path) {
  std::string rest;
  for (;;) {
    base::Result<std::string> real = base::paths::EvalSymlinks(path);
    if (real.ok()) return rest.empty() ? *real : base::paths::Join(*real, rest);
    if (!real.error().IsNotExist()) return std::nullopt;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/") return std::nullopt;
    const std::string last = path.substr(slash + 1);
    rest = rest.empty() ? last : last + "/" + rest;
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

bool sameFile(const base::files::FileInfo& a, const base::files::FileInfo& b) {
  return a.dev == b.dev && a.ino == b.ino;
}

// within: whether `path` is `dir` or lies below it (both resolved).
bool within(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) &&
                         (dir.back() == '/' || path[dir.size()] == '/'));
}

// namedIn: the kept file that the resolved `path` is or lies in.
std::optional<std::string> namedIn(const std::string& path, const Layout& layout) {
  std::vector<std::string> files{layout.StoryGraph(), layout.Screenplay(), layout.FeedbackIndex()};
  std::vector<std::string> dirs{layout.IndexDir()};
  if (!layout.MetadataDir().empty()) {
    dirs.push_back(layout.MetadataDir());
    for (std::string name : {layout.EventLog(), layout.StoryStateLog(), layout.SignalLog(),
                             layout.GraphCache(), layout.DaemonLock(), layout.DaemonSocket()}) {
      files.push_back(std::move(name));
    }
  }
  const base::Result<base::files::FileInfo> target = base::files::Stat(path);
  for (const std::string& file : files) {
    if (resolved(file) == path) return file;
    if (!target.ok()) continue;
    // A hard link, or a name reached by a way the resolution cannot see (a
    // bind mount).
    if (base::Result<base::files::FileInfo> kept = base::files::Stat(file);
        kept.ok() && sameFile(*kept, *target)) {
      return file;
    }
  }
  for (const std::string& dir : dirs) {
    if (std::optional<std::string> real = resolved(dir); real && within(path, *real)) return path;
    base::Result<base::files::FileInfo> kept = base::files::Stat(dir);
    if (!kept.ok() || !kept->isDir) continue;
    // The nearest existing directories above it, by device and inode.
    for (std::string up = path;; up = base::paths::Dir(up)) {
      if (base::Result<base::files::FileInfo> at = base::files::Stat(up);
          at.ok() && sameFile(*at, *kept)) {
        return path;
      }
      if (up == "/") break;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> KeptFileNamed(const Layout& layout, std::string_view path) {
  if (layout.Root().empty() || path.empty()) return std::nullopt;
  base::Result<std::string> wd = base::paths::Getwd();
  if (!wd.ok()) return std::nullopt;
  const std::string spelled = base::paths::IsAbs(path) ? std::string(path)
                                                       : *wd + "/" + std::string(path);
  // A link to a file not yet present, or a chain of links ending at one,
  // counts by where it leads: that is the file a write through it makes. A
  // name that cannot be followed (a loop of links) is judged as spelled.
  std::string named = spelled;
  if (!base::files::Exists(spelled)) {
    if (base::Result<std::string> followed = base::paths::FollowLinks(spelled); followed.ok()) {
      named = std::move(*followed);
    }
  }
  // As the system resolves it (where the document lands), and with ".."
  // taken lexically (where its temporary file is made).
  std::vector<std::string> ways;
  if (std::optional<std::string> real = resolved(named)) ways.push_back(std::move(*real));
  if (std::optional<std::string> lexical = resolved(base::paths::Clean(named))) {
    ways.push_back(std::move(*lexical));
  }
  for (const std::string& way : ways) {
    if (std::optional<std::string> kept = namedIn(way, layout)) return kept;
  }
  return std::nullopt;
}

}  // namespace vesk::project
