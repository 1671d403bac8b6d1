#include "internal/ipc/messages.h"

#include "base/json.h"
#include "base/text.h"

namespace vesk::ipc {

std::string FormatEventLogLine(std::string_view topic, const std::optional<Value>& payload) {
  std::string line = "[daemon] ";
  line += topic;
  line += ": ";
  line += payload ? payload->FormatV() : "map[]";
  // One line, whatever the payload holds: a line feed in a relayed event's
  // text would start a line that reads as the daemon's own.
  return base::text::TerminalSafe(line) + "\n";
}

std::string FormatDaemonError(bool jsonFormat, std::string_view message) {
  if (!jsonFormat) return "Error: " + base::text::TerminalSafe(message) + "\n";
  base::json::Writer w;
  w.BeginObject().Key("command").String("daemon").Key("errors").BeginArray().String(message);
  w.EndArray().Key("ok").Bool(false).EndObject();
  return w.Take() + "\n";
}

void Messages::EventLogLine(std::string_view topic, const std::optional<Value>& payload) const {
  if (quiet_) return;
  stderr_->Write(FormatEventLogLine(topic, payload));
}

void Messages::emitDaemonError(std::string_view message) const {
  std::string line = FormatDaemonError(jsonFormat_, message);
  // On standard output it goes like an event: the main task and the worker
  // write these lines, and neither may wait for a reader that stopped.
  if (jsonFormat_) {
    stdout_->WriteEvent(std::move(line));
  } else {
    stderr_->Write(std::move(line));
  }
}

}  // namespace vesk::ipc
