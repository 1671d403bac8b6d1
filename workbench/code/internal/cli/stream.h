// Running a tool while passing on its output line by line.
#pragma once

#include <cstddef>

#include "base/errors.h"
#include "base/process.h"
#include "base/tool_limits.h"
#include "internal/cli/line_scanner.h"

namespace workbench::cli {

// StreamCommand
//
// Runs `command` (its stop token kills the tool's process group) and calls
// onLine for every line of standard output and of standard error, blank ones
// included. The two streams are read by two threads, so onLine may run twice
// at once: lines of one stream keep their order, the two streams are not
// ordered against each other.
//
// The first error counts: the handler's (on either stream) or a read error of
// standard output such as a line longer than 65,535 bytes; a too long line on
// standard error only ends the reading of standard error. After an error the
// streams are still drained, so the tool never blocks on a full pipe.
//
// Past `maxBytes` on both streams together the tool's group is killed and
// the run fails with "streaming error: tool output exceeds the 257 MiB
// limit; the tool was stopped", so a tool that talks without end neither
// runs nor feeds the handler for ever.
//
// Result: "failed to start command: <cause>" when the tool could not start;
// "streaming error: <first error>"; else the tool's failure ("exit status 1",
// "tavik-tools was killed by signal SIGKILL": base::tool::EndText); else Ok.
base::Status StreamCommand(const base::process::Command& command, const LineHandler& onLine,
                           size_t maxBytes = base::tool::kMaxOutputBytes);

}  // namespace workbench::cli
