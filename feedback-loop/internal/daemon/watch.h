// Watched files: the daemon polls a few project files instead of asking for
// change notification. Each tick takes a snapshot of their size and time and
// compares it with the previous one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::daemon {

// watchedFileState: what one stat(2) of a watched path showed. A path that
// could not be inspected (missing, under a file, no permission) is
// {false, 0, 0}, so its later appearance counts as a change.
struct watchedFileState {
  bool Exists = false;
  int64_t Size = 0;
  int64_t ModTimeNano = 0;  // modification time, nanoseconds since the epoch

  friend bool operator==(const watchedFileState&, const watchedFileState&) = default;
};

// A snapshot maps each watched path, exactly as it was passed in, to its state.
using watchedFileSnapshot = std::map<std::string, watchedFileState>;

// snapshotWatchedFiles: stats every path, following symbolic links. Opens and
// reads nothing.
watchedFileSnapshot snapshotWatchedFiles(const std::vector<std::string>& paths);

// diffWatchedFiles: the paths of `current` that `previous` lacks or whose
// existence, size or modification time differ, sorted in byte order. Paths
// only in `previous` are not reported. A rewrite of the same size within one
// time stamp is not seen.
std::vector<std::string> diffWatchedFiles(const watchedFileSnapshot& previous,
                                          const watchedFileSnapshot& current);

// containsPath: exact, case-sensitive membership.
bool containsPath(const std::vector<std::string>& paths, std::string_view path);

}  // namespace vesk::daemon
