// Standard output and standard error of the commands, and the JSON envelope.
//
// Both streams are unbuffered: each call is one write(2), so a line written to
// standard output always reaches it before a later message on standard error
// (buffered stdio and iostream output is flushed first). Results go to
// standard output; every "Error: ", "Warning: " and "Hint: " line, usage text
// and flag message goes to standard error, also in JSON mode.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/json.h"

namespace vesk::cli {

// WriteOut / WriteErr: text for a person, `s` to standard output / standard
// error in one write (retried on partial writes). The text goes through
// base::text::TerminalSafeMultiline first: reports, messages and usage quote
// titles, notes and paths from projects that may come from anyone, and none
// of them may reach the terminal as a control sequence. Its line feeds are
// kept: project text in a field of one line passes OneLine first. A failure (closed pipe, full
// disk) is returned; most callers ignore it, as a command's printed result is
// not examined.
base::Status WriteOut(std::string_view s);
base::Status WriteErr(std::string_view s);

// OneLine: text from the project (an id, a note, a title, a message) for a
// field of one line in a text that WriteOut or WriteErr prints: made
// terminal-safe with its line feeds and carriage returns shown as escapes
// (base::text::TerminalSafe), so it cannot start a line that reads as the
// program's own. WriteOut and WriteErr keep the line feeds of the text they
// print, which are the program's.
//   Out("Snapshot: {}\n", OneLine(state.SnapshotID));
std::string OneLine(std::string_view s);

// WriteOutBytes: `s` to standard output unchanged, for documents a program
// reads (JSON, YAML): their encoders escape what they must, and their bytes
// are the promise.
base::Status WriteOutBytes(std::string_view s);

// Out / Err: fmt-formatted WriteOut / WriteErr.
//   Err("Error: failed to load project: {}\n", err.Text());
template <class... Args>
base::Status Out(fmt::format_string<Args...> f, Args&&... args) {
  return WriteOut(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
base::Status Err(fmt::format_string<Args...> f, Args&&... args) {
  return WriteErr(fmt::format(f, std::forward<Args>(args)...));
}

// Layout of the envelope: compact unless a command's output is documented as
// indented by two blanks per level.
enum class Layout { kCompact, kIndented };

// Envelope: {"command":...,"data":<dataJSON>,"ok":...} in `layout`, without a
// final line feed. `dataJSON` is compact JSON from base::json::Writer.
std::string Envelope(std::string_view command, std::string_view dataJSON, bool ok,
                     Layout layout);

// WriteEnvelope: the envelope followed by one "\n" on standard output.
//   base::json::Writer w;
//   WriteJSON(w, result);
//   WriteEnvelope("signals list", w.str(), true, Layout::kCompact);
base::Status WriteEnvelope(std::string_view command, std::string_view dataJSON, bool ok,
                           Layout layout);

}  // namespace vesk::cli
