#include "base/lines.h"

#include "base/clock.h"
#include "base/fd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace base {

namespace {

// Reads go in chunks of at least this size so a large file costs few syscalls.
constexpr size_t kMinChunk = 64 * 1024;
// The first read's buffer: most files read line by line are small.
constexpr size_t kFirstBuffer = 4 * 1024;

Error TooLong() { return Error(kErrTooLong.name).WithSentinel(&kErrTooLong); }

Error LineIdle(std::chrono::milliseconds limit) {
  return Error("unfinished line not ended within " + std::to_string(limit.count()) + "ms")
      .WithSentinel(&kErrLineIdle);
}

// FindLineEnd: where the first line end in [from, to) of `a` is: a LF, or
// with `crToo` a CR as well; npos when there is none.
size_t FindLineEnd(std::string_view a, size_t from, size_t to, bool crToo) {
  if (from >= to) return std::string_view::npos;
  if (crToo) {
    for (size_t i = from; i < to; ++i) {
      if (a[i] == '\n' || a[i] == '\r') return i;
    }
    return std::string_view::npos;
  }
  const void* p = std::memchr(a.data() + from, '\n', to - from);
  return p == nullptr ? std::string_view::npos
                      : static_cast<size_t>(static_cast<const char*>(p) - a.data());
}

}  // namespace

LineReader::LineReader(int fd, size_t maxLine, int wakeFd)
    : fd_(fd), wake_(wakeFd), max_(maxLine == 0 ? 1 : maxLine) {}

LineReader LineReader::FromString(std::string_view data, size_t maxLine) {
  LineReader r;
  r.mem_ = data;
  r.fromMem_ = true;
  r.eof_ = true;
  r.max_ = maxLine == 0 ? 1 : maxLine;
  return r;
}

std::string_view LineReader::Avail() const {
  if (fromMem_) return mem_.substr(start_);
  return std::string_view(buf_.get() + start_, end_ - start_);
}

void LineReader::Consume(size_t n) {
  start_ += n;
  offset_ += n;
  scanned_ = 0;
  // What remains begins the next line, whose time counts from the next wait.
  lineBegan_.reset();
}

std::chrono::nanoseconds LineReader::lineNow() const {
  if (lineClock_ != nullptr) return std::chrono::nanoseconds(lineClock_->Now().UnixNanos());
  return std::chrono::steady_clock::now().time_since_epoch();
}

Status LineReader::Fill() {
  if (stop_.stop_requested()) {
    readErr_ = Canceled();
    return *readErr_;
  }
  const size_t full = max_ + std::max(max_, kMinChunk);
  if (end_ == cap_ && cap_ < full) {
    // The last read filled the buffer: a larger one, the unfinished line
    // moved to its front. Bytes move once per doubling, so a few times.
    const size_t cap = cap_ == 0 ? std::min(kFirstBuffer, full) : std::min(cap_ * 2, full);
    auto buf = std::make_unique_for_overwrite<char[]>(cap);
    if (end_ > start_) std::memcpy(buf.get(), buf_.get() + start_, end_ - start_);
    buf_ = std::move(buf);
    cap_ = cap;
    end_ -= start_;
    start_ = 0;
  } else if (start_ == end_) {
    start_ = end_ = 0;
  } else if (end_ == cap_) {
    // Only the unfinished line (shorter than max_) moves, and only once the
    // buffer's tail is used up, so each byte is moved at most once.
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Bytes of a line wait for the rest: that wait has what is left of the
  // line's limit, counted from when its first bytes were held, so a peer
  // cannot stretch it a byte at a time. Past it the wait only looks.
  const bool unfinished = lineIdle_.count() >= 0 && end_ > start_;
  std::chrono::milliseconds wait = fd::kNoTimeout;
  if (unfinished) {
    const std::chrono::nanoseconds now = lineNow();
    if (!lineBegan_) lineBegan_ = now;
    wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(lineIdle_ - (now - *lineBegan_)),
                    std::chrono::milliseconds(0));
  }
  if (wake_ >= 0 || unfinished) {
    Result<uint32_t> ready = fd::WaitReadable({fd_, wake_}, wait);
    if (!ready.ok()) {
      readErr_ = ready.error();
      return *readErr_;
    }
    if (*ready & 2u) {
      woken_ = eof_ = true;
      return Status::Ok();
    }
    if (*ready == 0) {
      readErr_ = LineIdle(lineIdle_);
      return *readErr_;
    }
  }
  Result<size_t> n = fd::Read(fd_, std::span<char>(buf_.get() + end_, cap_ - end_), "");
  if (!n.ok()) {
    readErr_ = n.error();
    return *readErr_;
  }
  if (*n == 0) eof_ = true;
  end_ += *n;
  return Status::Ok();
}

Result<bool> LineReader::Next(std::string& line) {
  if (woken_) return false;
  if (readErr_) return *readErr_;
  if (tooLong_) return TooLong();
  auto take = [&](std::string_view a, size_t len, size_t used) {
    line.assign(a.data(), len);
    Consume(used);
    terminated_ = true;
    ++lineNo_;
    return true;
  };
  for (;;) {
    std::string_view a = Avail();
    // A line and its LF must fit in max_ bytes, as in a full scanner buffer.
    size_t limit = std::min(a.size(), max_);
    if (scanned_ < limit) {
      size_t i = FindLineEnd(a, scanned_, limit, crEnds_);
      if (i == std::string_view::npos) {
        scanned_ = limit;
      } else if (a[i] == '\n') {
        return take(a, (i > 0 && a[i - 1] == '\r') ? i - 1 : i, i + 1);
      } else if (i + 1 < a.size()) {
        // A CR (only found when it ends lines): alone, or the start of a CR
        // LF, whose LF must be inside the limit too.
        if (a[i + 1] != '\n') return take(a, i, i + 1);
        if (i + 1 < max_) return take(a, i, i + 2);
        scanned_ = limit;
      } else if (eof_) {
        if (woken_) return false;
        return take(a, i, i + 1);
      } else {
        // The byte after the CR decides what ends the line: read it, then
        // look again from the CR.
        scanned_ = i;
        if (Status st = Fill(); !st) return st.error();
        continue;
      }
    }
    if (a.size() >= max_) {
      tooLong_ = true;
      ++lineNo_;
      return TooLong();
    }
    if (eof_) {
      if (woken_ || a.empty()) return false;
      size_t len = a.back() == '\r' ? a.size() - 1 : a.size();
      line.assign(a.data(), len);
      Consume(a.size());
      terminated_ = false;
      ++lineNo_;
      return true;
    }
    if (Status st = Fill(); !st) return st.error();
  }
}

Status LineReader::SkipLongLine() {
  if (!tooLong_) return Status::Ok();
  if (readErr_) return *readErr_;
  for (;;) {
    std::string_view a = Avail();
    size_t p = FindLineEnd(a, 0, a.size(), crEnds_);
    if (p != std::string_view::npos && a[p] == '\r' && p + 1 == a.size() && !eof_) {
      // A CR LF may be split across reads: keep the CR until the next byte
      // is in.
      Consume(p);
      if (Status st = Fill(); !st) return st;
      continue;
    }
    if (p != std::string_view::npos) {
      bool crlf = a[p] == '\r' && p + 1 < a.size() && a[p + 1] == '\n';
      Consume(p + (crlf ? 2 : 1));
      tooLong_ = false;
      terminated_ = true;
      return Status::Ok();
    }
    Consume(a.size());
    if (eof_) {
      tooLong_ = false;
      terminated_ = false;
      return Status::Ok();
    }
    if (Status st = Fill(); !st) return st;
  }
}

}  // namespace base
