// The pump that reads a child's output, as the pieces of base/process.h share
// it: the runs read their child's pipes with it, and Running its standard
// error. Not for callers of base/process.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>

#include "base/errors.h"
#include "base/fd.h"
#include "base/process.h"

namespace base::process::internal {

// Source: one pipe read end and where its bytes go.
struct Source {
  Fd fd;
  const ChunkHandler* onData;
  // When positive, the most bytes taken from this pipe: one more fails the
  // read with kErrOutputTooLarge, before its handler sees any of them.
  size_t max = 0;
  // When set, asked for room before the handler sees a chunk; its error
  // fails the read as the limit does.
  const std::function<Status(size_t)>* reserve = nullptr;
  size_t taken = 0;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Pump: reads the sources (at most two) until each is at its end, until the
// wake descriptor turns readable, or until kExitGrace after the exit
// descriptor (-1: none) turned readable; then takes what is already waiting
// in each pipe, without blocking, and stops. Returns the first read error,
// or kErrTimedOut when the deadline passes first.
Status Pump(std::span<Source> sources, int wakeFd, int exitFd, const Deadline& deadline);

}  // namespace base::process::internal
