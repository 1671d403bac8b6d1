/*
 * Records what stat shows for each of a list of paths and compares two such records, so a polling
 * caller learns which paths appeared or changed since its last look. Files are never opened or
 * read. containsPath lets that caller ask whether one given path is among the changed ones.
 */
#include "internal/daemon/watch.h"

#include <algorithm>

#include "base/files.h"

namespace vesk::daemon {

watchedFileSnapshot snapshotWatchedFiles(const std::vector<std::string>& paths) {
  watchedFileSnapshot out;
  for (const std::string& path : paths) {
    watchedFileState state;
    base::Result<base::files::FileInfo> info = base::files::Stat(path);
    if (info.ok()) {
      state.Exists = true;
      state.Size = info->size;
      state.ModTimeNano = info->modTime.UnixNanos();
    }
    // Assignment into the map collapses a path passed twice into one entry, so the snapshot has
    // one state per distinct path.
    out[path] = state;
  }
  return out;
}

std::vector<std::string> diffWatchedFiles(const watchedFileSnapshot& previous,
                                          const watchedFileSnapshot& current) {
  std::vector<std::string> changed;
  for (const auto& [path, state] : current) {
    auto it = previous.find(path);
    if (it == previous.end() || it->second != state) changed.push_back(path);
  }
  // std::map iterates its string keys in byte order, so the list is sorted.
  return changed;
}

bool containsPath(const std::vector<std::string>& paths, std::string_view path) {
  // A linear scan, which is enough for the handful of paths one tick compares.
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

}  // namespace vesk::daemon
