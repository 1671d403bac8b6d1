#include "internal/project/kept_files.h"

#include <vector>

#include "base/files.h"
#include "base/paths.h"

namespace vesk::project {

namespace {

bool sameFile(const base::files::FileInfo& a, const base::files::FileInfo& b) {
  return a.dev == b.dev && a.ino == b.ino;
}

}  // namespace

std::optional<std::string> KeptFileNamed(const Layout& layout,
                                         const base::files::WriteTarget& target) {
  if (layout.Root().empty()) return std::nullopt;
  const std::string& root = layout.Root();
  // The package's own names at its root, whether present yet or not: a
  // document written there would replace one of them, or stand in the place
  // of a directory the package makes later.
  if (base::Result<base::files::FileInfo> top = base::files::Stat(root);
      top.ok() && sameFile(*top, target.DirInfo())) {
    for (std::string_view name : {kManifestName, kGitDirName, kStoryDirName, kMetadataDirName,
                                  kIndexDirName, kTextFountainPath}) {
      if (target.Name() == name) return base::paths::Join(root, name);
    }
  }
  std::vector<std::string> files{layout.StoryGraph(), layout.Screenplay(), layout.FeedbackIndex(),
                                 base::paths::Join(root, kManifestName)};
  std::vector<std::string> dirs{layout.IndexDir(), base::paths::Join(root, kStoryDirName),
                                base::paths::Join(root, kGitDirName)};
  if (!layout.MetadataDir().empty()) {
    dirs.push_back(layout.MetadataDir());
    for (std::string name : {layout.EventLog(), layout.StoryStateLog(), layout.SignalLog(),
                             layout.GraphCache(), layout.DaemonLock(), layout.DaemonSocket()}) {
      files.push_back(std::move(name));
    }
  }
  const std::optional<base::files::FileInfo>& there = target.Existing();
  for (const std::string& file : files) {
    // Its name in its directory, whether the file is there yet or not.
    if (base::paths::Base(file) == target.Name()) {
      if (base::Result<base::files::FileInfo> dir = base::files::Stat(base::paths::Dir(file));
          dir.ok() && sameFile(*dir, target.DirInfo())) {
        return file;
      }
    }
    // The same file by another name: a hard link, or a bind mount.
    if (there) {
      if (base::Result<base::files::FileInfo> kept = base::files::Stat(file);
          kept.ok() && sameFile(*kept, *there)) {
        return file;
      }
    }
  }
  for (const std::string& dir : dirs) {
    base::Result<base::files::FileInfo> kept = base::files::Stat(dir);
    if (!kept.ok() || !kept->isDir) continue;
    if ((there && sameFile(*there, *kept)) || target.Within(*kept)) return target.Path();
  }
  return std::nullopt;
}

}  // namespace vesk::project
