/*
 * Splits chunks of one stream into lines. Write keeps a partial line in pending_ until its "\n"
 * arrives, Emit strips one trailing "\r" and hands the line to the handler, and Close passes on
 * whatever remains at the end. Any error sets stopped_, after which Write and Close return Ok
 * without doing anything.
 */
#include "internal/cli/line_scanner.h"

#include "base/lines.h"

namespace workbench::cli {

base::Status LineScanner::Emit(std::string_view line, const LineHandler& onLine) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  base::Status s = onLine(std::string(line));
  if (!s.ok()) stopped_ = true;
  return s;
}

base::Status LineScanner::Write(std::string_view bytes, const LineHandler& onLine) {
  if (stopped_) return base::Status::Ok();
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(bytes);
      if (pending_.size() >= max_) {
        // The buffer is full and holds no line end: Go gives up here.
        stopped_ = true;
        pending_.clear();
        return base::Error(base::kErrTooLong.name).WithSentinel(&base::kErrTooLong);
      }
      return base::Status::Ok();
    }
    // A line fails when the bytes before its "\n" reach max_. With the default 65536, a line of
    // 65,535 bytes passes and one of 65,536 fails.
    if (pending_.size() + nl >= max_) {
      stopped_ = true;
      pending_.clear();
      return base::Error(base::kErrTooLong.name).WithSentinel(&base::kErrTooLong);
    }
    base::Status s;
    // With nothing buffered, the line is passed straight from the chunk, without being copied into
    // pending_.
    if (pending_.empty()) {
      s = Emit(bytes.substr(0, nl), onLine);
    } else {
      pending_.append(bytes.substr(0, nl));
      std::string line = std::move(pending_);
      pending_.clear();
      s = Emit(line, onLine);
    }
    if (!s.ok()) return s;
    bytes.remove_prefix(nl + 1);
  }
  return base::Status::Ok();
}

base::Status LineScanner::Close(const LineHandler& onLine) {
  if (stopped_ || pending_.empty()) return base::Status::Ok();
  std::string line = std::move(pending_);
  pending_.clear();
  return Emit(line, onLine);
}

}  // namespace workbench::cli
