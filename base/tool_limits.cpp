#include "base/tool_limits.h"

#include <algorithm>
#include <chrono>

namespace base::tool {

process::OutputLimits ReadLimits(const process::Command& cmd, answer::Lease& lease,
                                 size_t stderrTail) {
  answer::Deadline deadline;
  if (cmd.Timeout.count() > 0) deadline = std::chrono::steady_clock::now() + cmd.Timeout;
  return process::OutputLimits{
      .StdoutMax = kMaxOutputBytes,
      .StderrTail = stderrTail,
      .ReserveStdout = [&lease, stop = cmd.Stop, deadline](size_t bytes) {
        return lease.Reserve(bytes, stop, deadline);
      },
  };
}

Result<nlohmann::json> Decode(std::string_view text, answer::Lease& lease, std::stop_token stop) {
  // What the build needs only while it runs: the builder's buffer for the
  // longest string, and the rewritten copy.
  size_t transient = 0;
  size_t reserved = 0;
  json::ParseOptions options = kAnswerOptions;
  options.BeforeBuild = [&](const json::TextShape& shape) -> Status {
    transient = shape.LongestString + shape.CopyBytes;
    const size_t want = text.size() + shape.Values * kValueBytes + transient;
    Status room = lease.Reserve(want, stop);
    if (room.ok()) reserved = want;
    return room;
  };
  Result<nlohmann::json> doc = json::Parse(text, options, stop);
  // A value that was not built holds nothing.
  lease.Release(doc.ok() ? std::min(transient, reserved) : reserved);
  if (!doc.ok() && doc.error().Is(&json::kErrTooManyValues)) return AnswerTooLarge();
  return doc;
}

}  // namespace base::tool
