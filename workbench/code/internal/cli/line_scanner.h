// Splitting a tool's output stream into lines as it arrives, with the limits
// of Go's bufio.Scanner: lines end at "\n", a "\r" before it is dropped, the
// last line may lack its "\n", and a line may hold at most 65,535 bytes before
// its "\n"; a longer one fails with "bufio.Scanner: token too long".
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace workbench::cli {

// LineHandler: receives one line without its end; an error stops the scan.
using LineHandler = std::function<base::Status(const std::string& line)>;

// LineScanner: fed with chunks of one stream in order; calls the handler for
// every complete line. After the first error (the handler's, or a line too
// long) it ignores further input and keeps returning nothing new.
// Not thread-safe: one scanner per stream.
class LineScanner {
 public:
  static constexpr size_t kMaxLine = 65536;  // the buffer: 65,535 bytes plus "\n"

  explicit LineScanner(size_t maxLine = kMaxLine) : max_(maxLine) {}

  // Write: the next bytes of the stream. Returns the error that stopped the
  // scan, once; after that Write and Close do nothing and return Ok.
  base::Status Write(std::string_view bytes, const LineHandler& onLine);
  // Close: the end of the stream; passes a final line without "\n".
  base::Status Close(const LineHandler& onLine);
  // Stopped: whether an error ended the scan.
  bool Stopped() const { return stopped_; }

 private:
  base::Status Emit(std::string_view line, const LineHandler& onLine);
  size_t max_;
  std::string pending_;
  bool stopped_ = false;
};

// NewLineScanner: a scanner with the 64 KiB buffer.
inline LineScanner NewLineScanner() { return LineScanner(); }

}  // namespace workbench::cli
