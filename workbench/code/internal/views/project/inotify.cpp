/*
 * Wraps a non-blocking inotify descriptor. Add and AddSelf register a directory under mu_ and
 * record its watch descriptor's path in dirs_. Read drains whatever records are waiting and passes
 * them to decode, which turns each raw record into a path plus kOp bits. Both paths take mu_, so a
 * watch added on one thread is seen by the next decode on another. decode also drops a dirs_ entry
 * when the kernel reports IN_IGNORED, and turns a queue overflow into an error event with an empty
 * path.
 */
#include "internal/views/project/inotify.h"

#include <errno.h>
#include <sys/inotify.h>

#include <array>
#include <cstring>

namespace workbench::views::project {

namespace {

// What every directory watch asks the kernel for. IN_DELETE_SELF and
// IN_MOVE_SELF tell when the watched directory itself goes.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVED_FROM | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;

// Folds kernel mask bits into kOp bits, and several may combine. For example, IN_CREATE|IN_ISDIR
// gives kOpCreate alone, while bits outside these five groups, such as IN_IGNORED or IN_ISDIR,
// give nothing.
uint32_t opOf(uint32_t mask) {
  uint32_t op = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) op |= kOpCreate;
  if (mask & IN_MODIFY) op |= kOpWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) op |= kOpRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) op |= kOpRename;
  if (mask & IN_ATTRIB) op |= kOpChmod;
  return op;
}

}  // namespace

base::Result<inotifyWatcher> inotifyWatcher::Open() {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return base::Error::FromErrno("inotify_init1", "", errno);
  return inotifyWatcher(base::Fd(fd));
}

// std::mutex cannot be moved, so the new object gets its own fresh mu_. The source's lock is held
// only while its map is taken.
inotifyWatcher::inotifyWatcher(inotifyWatcher&& o) noexcept : fd_(std::move(o.fd_)) {
  std::lock_guard lock(o.mu_);
  dirs_ = std::move(o.dirs_);
}

base::Status inotifyWatcher::Add(const std::string& dir) { return add(dir, kWatchMask); }

base::Status inotifyWatcher::AddSelf(const std::string& dir) {
  return add(dir, IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
}

base::Status inotifyWatcher::add(const std::string& dir, uint32_t mask) {
  std::lock_guard lock(mu_);
  // Watching a directory that is already watched returns the same wd, so dirs_[wd] is overwritten
  // rather than duplicated.
  int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), mask);
  if (wd < 0) return base::Error::FromErrno("inotify_add_watch", dir, errno);
  dirs_[wd] = dir;
  return base::Status::Ok();
}

base::Result<std::vector<inotifyEvent>> inotifyWatcher::Read() {
  // Room for many events with names up to NAME_MAX; the kernel never splits
  // one event across reads.
  alignas(struct inotify_event) std::array<char, 64 * 1024> buf;
  base::Result<size_t> n = base::fd::Read(fd_.get(), buf, "inotify");
  if (!n) {
    // With IN_NONBLOCK an empty queue reads as EAGAIN, which is reported as no events rather than
    // as an error.
    if (n.error().Errno() == EAGAIN) return std::vector<inotifyEvent>{};
    return n.error();
  }
  std::lock_guard lock(mu_);
  return decode(std::span<const char>(buf.data(), *n), dirs_);
}

std::vector<inotifyEvent> inotifyWatcher::decode(std::span<const char> raw,
                                                 std::map<int, std::string>& dirs) {
  std::vector<inotifyEvent> out;
  size_t at = 0;
  while (at + sizeof(struct inotify_event) <= raw.size()) {
    struct inotify_event ev;
    std::memcpy(&ev, raw.data() + at, sizeof ev);
    const size_t nameAt = at + sizeof ev;
    if (nameAt + ev.len > raw.size()) break;  // a cut record: nothing more to trust
    // The name is padded with NUL bytes up to ev.len.
    std::string name(raw.data() + nameAt, ev.len);
    // Cuts the name at its first NUL. For ev.len 16 and the name "a.txt", 16 bytes become 5, and a
    // record with ev.len 0 gives an empty name.
    name.resize(std::strlen(name.c_str()));
    at = nameAt + ev.len;

    if (ev.mask & IN_Q_OVERFLOW) {
      out.push_back({"", 0, base::Error(kWatchOverflowText)});
      continue;
    }
    auto dir = dirs.find(ev.wd);
    if (ev.mask & IN_IGNORED) {
      if (dir != dirs.end()) dirs.erase(dir);
      continue;
    }
    // Records for a wd that is no longer in dirs are skipped.
    if (dir == dirs.end()) continue;
    const uint32_t op = opOf(ev.mask);
    // A mask that maps to no kOp bit yields no event.
    if (op == 0) continue;
    out.push_back({name.empty() ? dir->second : dir->second + "/" + name, op, std::nullopt,
                   (ev.mask & IN_ISDIR) != 0});
  }
  return out;
}

}  // namespace workbench::views::project
