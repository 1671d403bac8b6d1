/*
 * Turns the header's bounds into the limits of one tool run and the checked decode of its answer.
 * ReadLimits gives the process reader a callback that reserves each chunk in the lease. Decode
 * reserves the decoded value's room in that same lease before json::Parse builds it.
 */
#include "base/tool_limits.h"

#include <chrono>

namespace base::tool {

process::OutputLimits ReadLimits(const process::Command& cmd, answer::Lease& lease,
                                 size_t stderrTail) {
  answer::Deadline deadline;
  // A Timeout of zero or less leaves the deadline default-constructed, so only Stop ends a wait
  // for room.
  if (cmd.Timeout.count() > 0) deadline = std::chrono::steady_clock::now() + cmd.Timeout;
  return process::OutputLimits{
      .StdoutMax = kMaxOutputBytes,
      .StderrTail = stderrTail,
      .ReserveStdout = [&lease, stop = cmd.Stop,
                        deadline](size_t bytes) { return lease.Reserve(bytes, stop, deadline); },
  };
}

Result<nlohmann::json> Decode(std::string_view text, answer::Lease& lease, std::stop_token stop) {
  // A caller with no stop of its own waits on the lease's stop.
  if (!stop.stop_possible()) stop = lease.Stop();
  size_t reserved = 0;
  json::ParseOptions options = kAnswerOptions;
  options.BeforeBuild = [&](size_t values) -> Status {
    // For the test's 36-byte text of 6 values this is 36 + 6 * 160 = 996 bytes.
    const size_t want = text.size() + values * kValueBytes;
    Status room = lease.Reserve(want, stop);
    // It is recorded only once granted, so a failed parse releases no more than this call took.
    if (room.ok()) reserved = want;
    return room;
  };
  // The stop-aware read builds the value without copies of the text.
  Result<nlohmann::json> doc = json::Parse(text, options, stop);
  // A value that was not built holds nothing.
  if (!doc.ok()) lease.Release(reserved);
  // Gives the parser's value-count error the tool's own message.
  if (!doc.ok() && doc.error().Is(&json::kErrTooManyValues)) return AnswerTooLarge();
  return doc;
}

}  // namespace base::tool
