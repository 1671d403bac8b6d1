// Line reading with Go's bufio.Scanner limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace base {

class Clock;

inline const Sentinel kErrTooLong{"bufio.Scanner: token too long"};
// kErrLineIdle: an unfinished line got no further input within the limit a
// reader was given (SetUnfinishedLineLimit).
inline const Sentinel kErrLineIdle{"unfinished line idle"};

// LineReader reads lines from a file descriptor (or an in-memory buffer) like
// Go's bufio.Scanner with ScanLines and its 65,536-byte buffer: a line of at most
// 65,535 bytes before its LF is read (a CR before the LF counts toward the
// limit and is then dropped); a longer one fails with the error text
// "bufio.Scanner: token too long" (sentinel kErrTooLong) and ends the read.
// A final line without LF counts. Lines are returned without LF/CR; callers
// trim white space themselves.
//
// Skip-and-continue: readers that must survive a damaged log call
// SkipLongLine() after kErrTooLong to drop the rest of that line and read on.
class LineReader {
 public:
  static constexpr size_t kMaxLine = 65536;

  // Reads from fd, which the reader does not own or close. With a wake
  // descriptor the reader waits on both before every read, and once `wakeFd`
  // is readable it stops: Next reports the end of input, dropping any line
  // not yet complete. A reader blocked on a peer can so be ended from
  // another thread.
  explicit LineReader(int fd, size_t maxLine = kMaxLine, int wakeFd = -1);
  // Reads from a buffer the caller keeps alive.
  static LineReader FromString(std::string_view data, size_t maxLine = kMaxLine);

  // SetUnfinishedLineLimit: once part of a line has been read, the rest of
  // it must arrive within `limit`, counted from when the reader first holds
  // part of that line (not from its latest byte), or Next fails with
  // kErrLineIdle ("unfinished line not ended within <limit>") and the read
  // ends. Input already waiting when the limit passes is still read, so a
  // line that has arrived is never cut; each whole line starts the count
  // anew, and waiting between whole lines has no limit. Without a call (and
  // for a reader of a buffer) no wait has a limit. A peer that sends half a
  // line, then a byte now and then, so cannot hold its reader for good.
  // Time is read from `clock` (kept alive by the caller) when given, else
  // from the monotonic clock.
  void SetUnfinishedLineLimit(std::chrono::milliseconds limit, Clock* clock = nullptr) {
    lineIdle_ = limit;
    lineClock_ = clock;
  }

  // SetStop: once `stop` is requested, the next read of the descriptor fails
  // with base::Canceled() (kErrCanceled), which stays pending like any read
  // error. A read takes at most twice the line limit (128 KiB by default), so
  // a reader going through a long file (a line of gigabytes passed over
  // included) ends soon after the stop.
  void SetStop(std::stop_token stop) { stop_ = std::move(stop); }

  // EndLinesAtCarriageReturn: from now on a CR alone ends a line as a LF does
  // (files written with classic Mac line ends); a CR LF is still one line
  // end. The limit holds for every line alike: a line and whatever ends it
  // (LF, CR or CR LF) fit in the limit's bytes. SkipLongLine then drops up
  // to the next line end of any kind. Without a call a CR is an ordinary
  // byte but right before a LF or at the end of the input.
  void EndLinesAtCarriageReturn() { crEnds_ = true; }

  // Next: true with `line` filled, false at the end of input, or an error
  // (kErrTooLong, or an OS read error).
  Result<bool> Next(std::string& line);
  // After kErrTooLong: discards input up to and including the next LF so Next
  // can continue with the following line. Without a pending kErrTooLong it
  // does nothing. A read error is returned and stays pending.
  Status SkipLongLine();
  // 1-based number of the line last returned, or of the line that failed with
  // kErrTooLong (which SkipLongLine then drops).
  size_t LineNumber() const { return lineNo_; }
  // Offset: input bytes used so far: through the line last returned (its LF
  // included), or through a line SkipLongLine dropped. A reader that resumes a
  // file at a known position adds this to where it started.
  uint64_t Offset() const { return offset_; }
  // Terminated: whether the line last returned, or the one SkipLongLine last
  // dropped, ended with a LF; false for a final line cut off by the end of
  // input, which may still be growing.
  bool Terminated() const { return terminated_; }

 private:
  LineReader() = default;
  // Unconsumed bytes: [start_, end_) of buf_, or of mem_.
  std::string_view Avail() const;
  void Consume(size_t n);
  // Reads more input from fd_; sets eof_ at the end. REQUIRES: !fromMem_.
  Status Fill();
  int fd_ = -1;
  int wake_ = -1;
  // Now on the clock that times unfinished lines.
  std::chrono::nanoseconds lineNow() const;
  std::chrono::milliseconds lineIdle_{-1};  // negative: no limit
  std::stop_token stop_;
  Clock* lineClock_ = nullptr;              // nullptr: the monotonic clock
  // When the reader first held part of the line it waits to end (lineNow);
  // none between whole lines.
  std::optional<std::chrono::nanoseconds> lineBegan_;
  bool woken_ = false;
  std::string_view mem_;
  bool fromMem_ = false;
  size_t max_ = kMaxLine;
  // The read buffer, cap_ bytes: it starts small, so that a short file costs
  // a small buffer, and doubles while reads fill it, up to room for a line of
  // max_ bytes and a large read after it.
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;  // bytes after start_ already known to hold no LF
  bool eof_ = false;
  bool tooLong_ = false;
  std::optional<Error> readErr_;
  size_t lineNo_ = 0;
  uint64_t offset_ = 0;
  bool terminated_ = false;
  bool crEnds_ = false;
};

}  // namespace base
