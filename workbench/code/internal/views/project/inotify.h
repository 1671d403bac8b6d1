// A small layer over Linux inotify for the project view's file watcher: one
// watch per directory, change notifications as a path and a few operation
// bits, and a kernel queue overflow reported as an error.
//
// Thread safety: Add and Read may be called from different threads (the
// kernel serialises them); the object itself is not copied between threads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/fd.h"

namespace workbench::views::project {

// The operation bits of a change. One notification may carry several.
inline constexpr uint32_t kOpCreate = 1u << 0;  // created, or moved in
inline constexpr uint32_t kOpWrite = 1u << 1;   // contents changed
inline constexpr uint32_t kOpRemove = 1u << 2;  // deleted
inline constexpr uint32_t kOpRename = 1u << 3;  // moved away
inline constexpr uint32_t kOpChmod = 1u << 4;   // attributes only (mode, times, owner)

// inotifyEvent: one change (path and op), or one failure (err). isDir: the
// entry that changed is a directory.
struct inotifyEvent {
  std::string path;
  uint32_t op = 0;
  std::optional<base::Error> err;
  bool isDir = false;
};

// The error of a kernel queue that overflowed: changes were lost.
inline constexpr char kWatchOverflowText[] = "file watch event queue overflowed";

class inotifyWatcher {
 public:
  // Open: a watcher with no watches, close-on-exec and non-blocking. Errors:
  // "inotify_init1: <errno text>".
  static base::Result<inotifyWatcher> Open();

  inotifyWatcher(inotifyWatcher&& o) noexcept;
  inotifyWatcher& operator=(inotifyWatcher&&) = delete;

  // Add: watches the directory `dir` (not what lies below it). Paths of its
  // changes are `dir` + "/" + the entry's name. Errors: "inotify_add_watch
  // <dir>: <errno text>" (ENOTDIR for a file).
  base::Status Add(const std::string& dir);
  // AddSelf: watches only the directory `dir` itself being deleted or moved
  // (kOpRemove, kOpRename, the path being `dir`), not what happens in it.
  // Errors as Add.
  base::Status AddSelf(const std::string& dir);

  // Read: the notifications waiting now, oldest first; empty when none.
  // Errors: "read inotify: <errno text>".
  base::Result<std::vector<inotifyEvent>> Read();

  // Descriptor: for a wait on several descriptors at once.
  int Descriptor() const { return fd_.get(); }

  // decode: the notifications in `raw`, bytes as read(2) returns them from
  // an inotify descriptor, with directory paths from `dirs` (watch
  // descriptor -> path). A watch that the kernel dropped (its directory
  // removed) leaves `dirs`. Exposed for tests of the byte format.
  static std::vector<inotifyEvent> decode(std::span<const char> raw,
                                          std::map<int, std::string>& dirs);

 private:
  explicit inotifyWatcher(base::Fd fd) : fd_(std::move(fd)) {}
  base::Status add(const std::string& dir, uint32_t mask);

  base::Fd fd_;
  std::mutex mu_;
  std::map<int, std::string> dirs_;  // guarded by mu_: watch descriptor -> directory
};

}  // namespace workbench::views::project
