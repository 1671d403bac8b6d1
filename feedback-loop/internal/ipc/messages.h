// The daemon's message lines: the event log line on standard error and the
// daemon error line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ipc/server.h"
#include "internal/ipc/value.h"

namespace vesk::ipc {

// FormatEventLogLine: "[daemon] <topic>: <payload %v>\n"; an absent payload
// prints as "map[]". The line is for a terminal and carries project data
// (relayed event-log records, titles, the tool's words), so it passes
// base::text::TerminalSafe: it stays one line whatever the payload holds.
std::string FormatEventLogLine(std::string_view topic, const std::optional<Value>& payload);

// FormatDaemonError: the daemon error line: with the JSON format the compact
// object {"command":"daemon","errors":[message],"ok":false} and a line feed
// (for standard output), otherwise "Error: <message>\n" (for standard error),
// the message through base::text::TerminalSafe as it may quote paths and
// tool output (so it stays one line).
std::string FormatDaemonError(bool jsonFormat, std::string_view message);

// Messages: writes the message lines. Standard output is the one ordered
// writer that the standard input/output endpoint also uses, so an error line
// never lands inside a protocol line. Any thread may call it.
class Messages {
 public:
  Messages(bool jsonFormat, bool quiet, std::shared_ptr<LineSink> stdoutSink,
           std::shared_ptr<LineSink> stderrSink)
      : jsonFormat_(jsonFormat),
        quiet_(quiet),
        stdout_(std::move(stdoutSink)),
        stderr_(std::move(stderrSink)) {}

  // EventLogLine: the event log line on standard error, unless quiet.
  void EventLogLine(std::string_view topic, const std::optional<Value>& payload) const;
  // emitDaemonError: the daemon error line; quiet does not suppress it.
  void emitDaemonError(std::string_view message) const;

 private:
  const bool jsonFormat_;
  const bool quiet_;
  const std::shared_ptr<LineSink> stdout_;
  const std::shared_ptr<LineSink> stderr_;
};

}  // namespace vesk::ipc
