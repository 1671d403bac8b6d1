// Running outside programs: PATH look-up and child processes.
//
// Children are started with posix_spawn and an argument vector, never through a
// shell, so no argument is ever interpreted. Every descriptor we create is
// close-on-exec; a child starts with an empty signal mask and every signal at
// its default disposition, whatever the parent blocked or ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace base::process {

// Sentinels of LookPath failures (Go: exec.ErrNotFound, exec.ErrDot).
inline const Sentinel kErrNotFound{"executable file not found in $PATH"};
inline const Sentinel kErrDot{"cannot run executable found relative to current directory"};

// LookPath
//
// Finds an executable the way a shell would. A name containing '/' is checked
// as given; otherwise each directory of $PATH is tried in order (an empty entry
// means "."), and the first regular file we may execute wins. A match found
// through a relative PATH entry is refused with kErrDot.
// Errors read `exec: "gh": executable file not found in $PATH`,
// `exec: "./gh": stat ./gh: no such file or directory`,
// `exec: "gh": cannot run executable found relative to current directory`.
// Go: os/exec.LookPath on Unix, identical texts and rules.
//
//   LookPath("sh")  ->  "/usr/bin/sh"
Result<std::string> LookPath(std::string_view file);

// Command: what to run. More knobs (working directory, environment, separate
// output pipes, streaming, cancellation with a process-group kill) will be
// added here as fields with defaults that keep today's behaviour.
struct Command {
  // The program: a path when it contains '/', otherwise a name looked up with
  // LookPath when the command is run.
  std::string Name;
  // Arguments after the program name; argv[0] is Name.
  std::vector<std::string> Args;
};

// ExitStatus: how a finished child ended.
struct ExitStatus {
  int Code = -1;    // exit code, or -1 when a signal ended the child
  int Signal = 0;   // the signal that ended the child, 0 when it exited
  bool CoreDumped = false;

  bool Success() const { return Code == 0; }
  // Go's ProcessState.String: "exit status 3", "signal: killed",
  // "signal: aborted (core dumped)".
  std::string String() const;
};

// CombinedResult: the child's end and everything it wrote to standard output
// and standard error, interleaved in the order it wrote it.
struct CombinedResult {
  ExitStatus Status;
  std::string Output;
};

// CombinedOutput
//
// Runs the command to its end with standard input from /dev/null and standard
// output and error sent to one pipe, and returns what it wrote and how it ended.
// A non-zero exit is not an error here: look at Status. Errors are only a failed
// look-up (LookPath's texts) or a child that could not be started
// ("fork/exec /usr/bin/gh: permission denied"). Blocks until the child ends and
// every copy of the pipe is closed. Safe to call from several threads.
// Go: exec.Cmd.CombinedOutput, but the exit status is returned, not an error.
Result<CombinedResult> CombinedOutput(const Command& cmd);

}  // namespace base::process
