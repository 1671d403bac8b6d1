// File descriptors: ownership and the system calls on them.
//
// Code outside base never calls open, read, write or poll itself; it goes
// through these helpers, which retry interrupted calls in one place and open
// every descriptor close-on-exec so no child process inherits one by accident.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace base {

// Fd: owns a descriptor and closes it when it goes (or when another is moved
// in). -1 means none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Release: gives up ownership without closing.
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Close: closes now and reports close(2)'s errno (0 on success, or when
  // there was nothing to close). An interrupted close is not retried: on
  // Linux the descriptor is gone either way, and EINTR counts as success.
  int Close();

 private:
  int fd_ = -1;
};

namespace fd {

// Open: open(2) with O_CLOEXEC added to `flags`; an interrupted call is
// retried. Errors: "open <path>: <errno text>" with the errno kept.
Result<Fd> Open(const std::string& path, int flags, mode_t mode = 0);

// Pipe: both ends of a pipe, close-on-exec. `flags` adds O_NONBLOCK and the
// like to both ends. Errors: "pipe: <errno text>".
struct Pipe {
  Fd Read;
  Fd Write;
};
Result<Pipe> MakePipe(int flags = 0);

// Waker: a descriptor another thread waits on (WaitReadable, poll) that Wake
// makes readable until Clear. One descriptor where the system has an eventfd
// (a server with one per connection runs out of descriptors later), a pipe's
// two elsewhere. Wake and Clear never block; any thread may call them.
class Waker {
 public:
  Waker() = default;
  // Make: a new waker, not woken. Errors: "eventfd: ..." or "pipe: ...".
  static Result<Waker> Make();
  bool valid() const { return read_.valid(); }
  // WaitFd: the descriptor to wait on; -1 for a waker never made.
  int WaitFd() const { return read_.get(); }
  void Wake() const;
  void Clear() const;

 private:
  base::Fd read_;
  base::Fd write_;  // none with an eventfd, which is both ends
};

// Read: one read(2) of at most buf.size() bytes, retried when interrupted.
// 0 means end of input. Errors: "read <name>: <errno text>" ("read: ..." when
// name is empty), errno kept.
Result<size_t> Read(int fd, std::span<char> buf, std::string_view name);

// ReadAll: everything up to end of input; `sizeHint` (say, the file's size)
// lets a whole file come in one read. Errors as Read.
Result<std::string> ReadAll(int fd, std::string_view name, size_t sizeHint = 0);

// ReadAt: exactly `n` bytes at `offset` (pread(2), retried when interrupted
// or short), leaving the file offset alone; nothing when the file ends
// before them or a read fails.
std::optional<std::string> ReadAt(int fd, uint64_t offset, size_t n);

// WriteAll: all of `data`, through as many write(2) calls as it takes;
// interrupted and partial writes continue where they stopped. Errors:
// "write <name>: <errno text>"; a write that takes nothing fails with EIO.
Status WriteAll(int fd, std::string_view data, std::string_view name);

// WriteOnce: a single write(2), retried only when interrupted before writing
// anything. Returns how much was taken, which can be less than data.size()
// (disk full). For appends that must never be split into two writes.
Result<size_t> WriteOnce(int fd, std::string_view data, std::string_view name);

// WriteAllSignalSafe: WriteAll for signal handlers and other places that
// cannot allocate: no error text, errno left as it was. False on failure.
bool WriteAllSignalSafe(int fd, std::string_view data) noexcept;

// WaitReadable: waits until one of `fds` has something to read (data, end of
// input, an error) or `timeout` passes; a negative timeout waits without
// limit. Negative descriptors are ignored. Interrupted waits continue with
// the time left. The result has bit i set when fds[i] is ready; 0 means the
// time ran out. At most 32 descriptors. Errors: "poll: <errno text>".
Result<uint32_t> WaitReadable(std::initializer_list<int> fds, std::chrono::milliseconds timeout);
inline constexpr std::chrono::milliseconds kNoTimeout{-1};

// WaitHangup: waits until one of `watched` is hung up (POLLHUP, POLLERR or
// POLLNVAL: a socket whose peer closed it or that was shut down on this side,
// a pipe whose other end is closed), `wakeFd` has something to read, or
// `timeout` passes (negative: no limit). Data waiting to be read does not
// count, nor does a peer that only ended its sending half: a client that
// half-closes still waits for its answers. Returns the positions in `watched`
// hung up, in order; empty when woken or out of time. Negative descriptors
// are ignored; any number may be watched. Errors: "poll: <errno text>".
Result<std::vector<size_t>> WaitHangup(std::span<const int> watched, int wakeFd,
                                       std::chrono::milliseconds timeout);

}  // namespace fd
}  // namespace base
