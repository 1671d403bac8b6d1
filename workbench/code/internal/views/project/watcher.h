// The project view's file watcher, for a view without a daemon: inotify on
// the package's directories, and a forwarder thread that hands each change
// to the UI through a channel that never makes it wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/errors.h"
#include "base/fd.h"
#include "internal/views/project/inotify.h"
#include "internal/views/project/model.h"

namespace workbench::views::project {

// The message a poll hands over once the forwarder has closed the channel.
inline const base::Sentinel kErrWatcherStopped{"project watcher stopped"};

// The throttle: at most one watch refresh per this long.
inline constexpr std::chrono::milliseconds kWatchRefreshInterval{600};

// watchTrailingTickMsg: the throttle window of the file watch is over.
struct watchTrailingTickMsg {};

// projectWatcher: directory watches and their forwarder.
//
// Create, Add, Start and Close are for one thread (the UI thread); the
// forwarder runs on a thread of its own until Close.
class projectWatcher {
 public:
  // Create: a watcher with no directories and no forwarder. Errors: the
  // notifier's ("inotify_init1: too many open files").
  static base::Result<std::shared_ptr<projectWatcher>> Create();

  ~projectWatcher();
  projectWatcher(const projectWatcher&) = delete;
  projectWatcher& operator=(const projectWatcher&) = delete;

  // Add: watches one directory (not its sub-directories).
  base::Status Add(const std::string& dir);

  // Start: the forwarder. It waits for changes or for Close, and puts each
  // change or error into `out` without waiting: when `out` is full the
  // message is dropped. When it ends (Close, or a notifier failure, which it
  // hands over first) it closes `out`. Call once.
  void Start(std::shared_ptr<base::Channel<projectWatchEventMsg>> out);

  // Close: wakes the forwarder and waits for it to end (it never blocks, so
  // this is quick). Closing twice does nothing more.
  void Close();

  // Dropped: messages the forwarder could not hand over (channel full).
  uint64_t Dropped() const { return shared_->dropped.load(); }

 private:
  struct shared {
    explicit shared(inotifyWatcher w) : watcher(std::move(w)) {}
    inotifyWatcher watcher;
    base::Fd wake;  // eventfd: readable once Close has written to it
    std::atomic<uint64_t> dropped{0};
  };
  explicit projectWatcher(std::shared_ptr<shared> s) : shared_(std::move(s)) {}

  std::shared_ptr<shared> shared_;
  std::thread forwarder_;
  bool closed_ = false;
};

}  // namespace workbench::views::project
