/*
 * Sends the command line's output to descriptors 1 and 2 by direct writes. Text for a person goes
 * through the terminal filter first, while WriteOutBytes passes program bytes unchanged. Each
 * write first flushes the stdio and iostream buffers, so earlier library output keeps its order.
 * Envelope wraps a command's JSON data with its name and ok flag, compact or indented, and
 * WriteEnvelope prints it followed by a new line.
 */
#include "internal/cli/output.h"

#include "base/fd.h"
#include "base/text.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace vesk::cli {

namespace {

base::Status writeFd(int fd, std::string_view s) {
  // The path only labels write errors; callers here pass only 1 or 2.
  return base::fd::WriteAll(fd, s, fd == 1 ? "/dev/stdout" : "/dev/stderr");
}

// Anything a library wrote through stdio or iostreams must come out before
// what we write directly.
void flushBuffered() {
  std::cout.flush();
  std::fflush(stdout);
}

}  // namespace

std::string OneLine(std::string_view s) { return base::text::TerminalSafe(s); }

base::Status WriteOutBytes(std::string_view s) {
  flushBuffered();
  return writeFd(1, s);
}

base::Status WriteOut(std::string_view s) {
  return WriteOutBytes(base::text::TerminalSafeMultiline(s));
}

base::Status WriteErr(std::string_view s) {
  std::string safe = base::text::TerminalSafeMultiline(s);
  flushBuffered();
  std::cerr.flush();
  std::fflush(stderr);
  return writeFd(2, safe);
}

std::string Envelope(std::string_view command, std::string_view dataJSON, bool ok,
                     Layout layout) {
  base::json::Writer w;
  w.BeginObject().Key("command").String(command).Key("data").Raw(dataJSON).Key("ok").Bool(ok)
      .EndObject();
  if (layout == Layout::kIndented) return base::json::Indent(w.str());
  return w.Take();
}

base::Status WriteEnvelope(std::string_view command, std::string_view dataJSON, bool ok,
                           Layout layout) {
  return WriteOutBytes(Envelope(command, dataJSON, ok, layout) + "\n");
}

}  // namespace vesk::cli
