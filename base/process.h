// Running outside programs: PATH look-up and child processes.
//
// Children are started with an argument vector, never through a shell, so no
// argument is ever interpreted (posix_spawn, or for a child that must die with
// its parent the same clone and exec done by hand). Every descriptor we create is
// close-on-exec, and a child holds none but its standard input, output and
// error, not even one we were given without close-on-exec by whoever started
// us; it starts with an empty signal mask and every signal at its default
// disposition, whatever the parent blocked or ignored.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/fd.h"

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

// kErrTimedOut: a run that outlived its command's Timeout; text "timed out".
inline const Sentinel kErrTimedOut{"timed out"};

// Command: what to run.
struct Command {
  Command() = default;
  Command(std::string name, std::vector<std::string> args = {}, std::stop_token stop = {})
      : Name(std::move(name)), Args(std::move(args)), Stop(std::move(stop)) {}

  // The program: a path when it contains '/', otherwise a name looked up with
  // LookPath when the command is run.
  std::string Name;
  // Arguments after the program name; argv[0] is Name.
  std::vector<std::string> Args;
  // When this token is stopped while the child runs, the child's process group
  // gets SIGKILL and reading ends once the child is reaped, even if a process
  // that left the group still holds a pipe. A token stopped before the start
  // starts nothing. The default token never stops.
  std::stop_token Stop;
  // Timeout: when positive, a run (Run, CombinedOutput, Stream) whose child
  // has not ended and closed its output this long after the start has its
  // group killed (SIGKILL) and fails with kErrTimedOut once the child is
  // reaped. Zero waits for as long as the child runs. Background children
  // (Process, StartBackground) do not use it.
  std::chrono::milliseconds Timeout{0};
  // Working directory of the child; empty keeps ours.
  std::string Dir;
  // The child's whole environment as "KEY=VALUE" entries; unset passes ours.
  std::optional<std::vector<std::string>> Env;
  // DieWithParent: the child gets SIGTERM when its parent dies, however it
  // dies (SIGKILL, the out-of-memory killer), and what else is in its group
  // (the helpers it started) is killed once the child has ended, three
  // seconds after the parent's death at the latest (the child as well then),
  // so neither a tool or daemon
  // child nor anything it started outlives a killed program (Linux: a
  // parent-death signal, set in the child before its exec and confirmed
  // against the parent's pid, and one guard process per program, in a
  // session of its own and holding none of our descriptors, which is told
  // every such child and kills the groups still listed when we are gone:
  // this program started again as "tavik-process-watchdog <our pid> <fd>",
  // which takes over before main, or a fork of it where /proc/self/exe
  // cannot be run; a guard that ends while children are listed is replaced
  // at once, by a thread of ours that lives as long as they are listed, and
  // the new one told of them all; elsewhere nothing). The kernel sends the
  // child's signal when the *thread* that started the child ends (and may
  // send it again as each further thread of a dying program ends): the runs
  // below wait for their child on that thread; start a background child
  // this way only from a thread that lives as long as the child (the
  // program's main thread).
  bool DieWithParent = false;
};

// ExitStatus: how a finished child ended.
struct ExitStatus {
  int Code = -1;   // exit code, or -1 when a signal ended the child
  int Signal = 0;  // the signal that ended the child, 0 when it exited
  bool CoreDumped = false;

  bool Success() const { return Code == 0; }
  // Go's ProcessState.String: "exit status 3", "signal: killed",
  // "signal: aborted (core dumped)".
  std::string String() const;
};

// SignalName: the name of signal `sig` as people know it, "SIGKILL",
// "SIGSEGV", "SIGTERM"; "signal 42" for a number without a name (the
// real-time signals, or no signal at all).
std::string SignalName(int sig);

// What every run below shares:
// - The child starts with standard input from /dev/null, our environment and
//   working directory (or the command's), in a process group of its own (so a stop reaches the
//   helpers it starts too), with an empty signal mask and default dispositions.
// - A non-zero exit or an end by a signal is not an error: look at the status.
// - Errors are a failed look-up (LookPath's texts), a child that could not be
//   started ("fork/exec /x/tt: no such file or directory"; the arguments never
//   appear in an error), a working directory that is not there
//   ("chdir /x: no such file or directory"), kErrCanceled when Stop was stopped before the start,
//   or a failure to read the pipes (reported after the child was reaped).
// - Without a stop, a run ends when the child has exited and every copy of its
//   pipes is closed, as Go's Cmd.Wait does, but waits for the pipes to close
//   at most two seconds after the child's exit (Go's WaitDelay): a helper
//   the child left behind holding them never holds the run. What is already
//   in the pipes then is still taken.
// - Once the child has ended, whatever is left of its group (helpers it
//   started, whether they hold the pipes or not) is killed (SIGKILL) before
//   the child is reaped; the run reports the child's own end.
// - Safe to call from several threads at once.

// CombinedResult: the child's end and everything it wrote to standard output
// and standard error, interleaved in the order it wrote it.
struct CombinedResult {
  ExitStatus Status;
  std::string Output;
};

// CombinedOutput
//
// Runs the command to its end with standard output and error sent to one pipe,
// and returns what it wrote and how it ended.
// Go: exec.Cmd.CombinedOutput, but the exit status is returned, not an error.
Result<CombinedResult> CombinedOutput(const Command& cmd);

// Output: the child's end and its two output streams, each captured whole.
struct Output {
  ExitStatus Status;
  std::string Stdout;
  std::string Stderr;
};

// Run
//
// Runs the command to its end, capturing standard output and standard error
// apart. Both pipes are read together, so a child that fills one while we wait
// on the other never blocks.
// Go: exec.Cmd.Run with bytes.Buffers as Stdout and Stderr.
Result<Output> Run(const Command& cmd);

// kErrOutputTooLarge: a run whose child wrote more on standard output than
// its limit allows; text "standard output exceeds <n> bytes".
inline const Sentinel kErrOutputTooLarge{"standard output too large"};

// OutputLimits: how much of a child's output a capture may hold.
struct OutputLimits {
  // When positive: standard output longer than this many bytes ends the run
  // (the child's group gets SIGKILL and is reaped) with kErrOutputTooLarge,
  // so a child that writes without end never fills our memory. The buffer
  // never grows past the limit, and is never copied once large: the memory
  // it takes stays near what was written, the limit at most.
  size_t StdoutMax = 0;
  // When positive: only the last this many bytes of standard error are
  // kept; the child runs on whatever it writes there.
  size_t StderrTail = 0;
  // ReserveStdout: when set, asked for room before each chunk of standard
  // output (for CombinedOutput, of the one stream both outputs share) is
  // kept, with the chunk's size, on the thread that reads it. It may wait
  // for room (the child meanwhile waits on a full pipe), so it must end its
  // wait at the command's Stop and Timeout itself. An error ends the run as
  // StdoutMax does, with that error: nothing more is read, the child's
  // group gets SIGKILL and is reaped.
  std::function<Status(size_t bytes)> ReserveStdout = nullptr;
};

// CombinedOutput (bounded): as CombinedOutput, with StdoutMax bounding the
// one stream both outputs share (StderrTail is not used): past it the run
// fails with kErrOutputTooLarge, the child's group killed.
Result<CombinedResult> CombinedOutput(const Command& cmd, const OutputLimits& limits);

// Run (bounded): as Run, holding at most what `limits` allows.
//
//   Run(cmd, {.StdoutMax = 1 << 20, .StderrTail = 64 << 10})
Result<Output> Run(const Command& cmd, const OutputLimits& limits);

// ChunkHandler: receives bytes of one stream as they arrive, in order. Chunks
// follow no line boundaries. It must not throw.
using ChunkHandler = std::function<void(std::string_view bytes)>;

// Stream
//
// Runs the command to its end, handing what it writes to the two handlers as
// it comes: standard output is read on a thread of its own, standard error on
// the calling thread, so the two handlers may run at the same time. Each
// stream is read to its end whatever its handler does with the bytes. Returns
// once both streams are done and the child is reaped.
// Go: exec.Cmd with StdoutPipe and StderrPipe, each read by its own goroutine.
Result<ExitStatus> Stream(const Command& cmd, const ChunkHandler& onStdout,
                          const ChunkHandler& onStderr);

// Process
//
// A child running in the background, in a process group of its own, with its
// standard input, output and error connected to us. A thread of the Process
// reads both output streams as they come (so the child never blocks on a full
// pipe) and feeds it the input given to Start and WriteStdin; input the child
// no longer reads is dropped, without a SIGPIPE reaching us. Dropping a
// Process kills its group (whatever the child started, even after the child
// itself ended) and reaps the child: nothing outlives its Process. The
// command's Stop token is not used: call Signal.
//
//   auto p = Process::Start({"/bin/cat"}, "hello");
//   (*p)->CloseStdin();
//   auto status = (*p)->Wait(std::chrono::seconds(10));  // nullopt: still running
//   (*p)->Stdout();  // "hello"
class Process {
 public:
  // Start: errors as Run's.
  static Result<std::unique_ptr<Process>> Start(const Command& cmd, std::string input = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // WriteStdin: more input, queued and written in order without waiting.
  // Errors: "write /dev/stdin: file already closed" after CloseStdin.
  Status WriteStdin(std::string_view data);
  // CloseStdin: the child sees the end of its input once what is queued is
  // written.
  void CloseStdin();

  // Signal: sends `sig` to the child's group. Does nothing once the child has
  // been reaped.
  Status Signal(int sig);

  // Wait: waits up to `timeout` for the child to end and then, within the
  // same time, for its output to reach its end (a process outside the group
  // may hold the pipes open; then what came so far is kept). Nullopt when the
  // child is still running at the deadline.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);

  // What the child wrote so far.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  Process() = default;
  void Pump(Fd in, Fd out, Fd err);
  void ReapLocked();
  void Wake();

  pid_t pid_ = -1;
  bool guarded_ = false;  // a child bound to us: on the guard's list until reaped
  Fd wakeRead_;  // the pump waits on it for news from us
  Fd wakeWrite_;
  std::thread waiter_;  // sees the child end (without reaping it)
  std::thread pump_;    // reads the output, writes the input

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;                   // guarded by mu_
  std::string err_;                   // guarded by mu_
  std::string input_;                 // guarded by mu_; not yet written
  bool closeInput_ = false;           // guarded by mu_
  bool outputDone_ = false;           // guarded by mu_
  bool ended_ = false;                // guarded by mu_; the child can be reaped
  bool stop_ = false;                 // guarded by mu_; the pump must end
  std::optional<ExitStatus> status_;  // guarded by mu_; set once reaped
};

// Running: a child that runs on after StartBackground returns, for as long
// as a program keeps it (a daemon). Unlike Process, which keeps everything
// the child writes, it keeps nothing itself: standard input and output are
// /dev/null, and standard error is read for the child's whole life on a
// thread of its own and handed to the start's handler, so a child that writes
// a line per event never stalls on a full pipe nor fills our memory. Signal
// reaches the child alone, so it can end its own helpers in order.
//
// Thread safety: Pid, Signal and KillGroup may be called from any thread at
// any time, also while another thread waits in Wait. Until the child is
// reaped its pid cannot be reused, and no signal is sent after the reap, so a
// signal never reaches a stranger.
class Running {
 public:
  // A child that nobody waited for gets SIGKILL (its whole group) and is
  // reaped here: no child outlives its Running. Must not run while another
  // thread is in Wait (share the Running with the waiter to ensure that).
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Pid: the child's process id, which is also its process group's id.
  pid_t Pid() const { return pid_; }

  // Signal: sends `sig` to the child alone, not to its group, so the child
  // can end the helpers it started in its own order. Nothing once reaped.
  void Signal(int sig);

  // KillGroup: SIGKILL to the child's whole group (and to the child, should
  // it have left the group). Nothing once reaped.
  void KillGroup();

  // Wait: blocks until the child has ended, kills what is left of its group
  // and reaps it, then takes what its standard error still holds (helpers
  // outside the group may keep the pipe open; they are not waited for) and
  // ends the reading. The first call does the work; later calls return the
  // same answer at once.
  Result<ExitStatus> Wait();

 private:
  struct State;
  friend Result<std::shared_ptr<Running>> StartBackground(const Command& cmd,
                                                          ChunkHandler onStderr);
  Running(pid_t pid, std::unique_ptr<State> state);

  const pid_t pid_;
  std::unique_ptr<State> state_;
};

// StartBackground
//
// Starts the command (looked up like the runs above, same start-up state,
// same start errors, a stopped Stop token kills the group) and returns at
// once. `onStderr` (may be empty) receives the child's standard error as it
// arrives, on the reading thread; it must not throw.
// Go: exec.Cmd.Start with Stdout nil and Stderr an io.Writer.
Result<std::shared_ptr<Running>> StartBackground(const Command& cmd, ChunkHandler onStderr);

}  // namespace base::process
