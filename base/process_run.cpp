// The runner: a child run to its end with its output captured or handed on
// (Run, CombinedOutput, Stream), within the output limits and the time-out
// its command sets, and the pump that reads a child's pipes.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/internal/process_handle.h"
#include "base/internal/process_pump.h"
#include "base/internal/process_start.h"
#include "base/process.h"

namespace base::process {
namespace {

using internal::Child;
using internal::Deadline;
using internal::MakePipe;
using internal::Pump;
using internal::Source;
using internal::Start;
using internal::Started;

Error OutputTooLarge(size_t max) {
  return Error("standard output exceeds " + std::to_string(max) + " bytes")
      .WithSentinel(&kErrOutputTooLarge);
}

// After a stop, what is already in a pipe is still taken, up to this much per
// stream: a process outside the group could otherwise keep us reading forever.
constexpr size_t kDrainLimit = 1 << 20;

// untilDeadline: the wait left before `deadline` (none: no limit).
std::chrono::milliseconds untilDeadline(const Deadline& deadline) {
  if (!deadline) return fd::kNoTimeout;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                           std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

Error TimedOut() { return Error(kErrTimedOut.name).WithSentinel(&kErrTimedOut); }

// Once the child itself has ended, how long its pipes are still read: a
// helper it started may hold them open for as long as it likes, and what
// the child wrote is already in them.
constexpr std::chrono::seconds kExitGrace{2};

}  // namespace

namespace internal {

Status Pump(std::span<Source> sources, int wakeFd, int exitFd, const Deadline& deadline) {
  char buf[64 * 1024];
  Status failed;
  bool overflowed = false;
  auto readOnce = [&](Source& s) {
    Result<size_t> n = fd::Read(s.fd.get(), buf, "");
    if (!n.ok() || *n == 0) {
      if (!n.ok() && failed.ok()) failed = n.error();
      s.fd = Fd();
      return size_t{0};
    }
    if (s.max > 0 && *n > s.max - s.taken) {
      if (failed.ok()) failed = OutputTooLarge(s.max);
      overflowed = true;
      s.fd = Fd();
      return size_t{0};
    }
    if (s.reserve != nullptr && *s.reserve) {
      if (Status room = (*s.reserve)(*n); !room.ok()) {
        if (failed.ok()) failed = room;
        overflowed = true;
        s.fd = Fd();
        return size_t{0};
      }
    }
    s.taken += *n;
    (*s.onData)(std::string_view(buf, *n));
    return *n;
  };
  auto fdOf = [&](size_t i) { return i < sources.size() ? sources[i].fd.get() : -1; };
  Deadline graceEnd;  // set once the child has ended
  for (;;) {
    if (fdOf(0) < 0 && fdOf(1) < 0) return failed;
    Deadline until = deadline;
    if (graceEnd && (!until || *graceEnd < *until)) until = graceEnd;
    Result<uint32_t> ready =
        fd::WaitReadable({fdOf(0), fdOf(1), wakeFd, exitFd}, untilDeadline(until));
    if (!ready.ok()) return ready.error();
    if (*ready & 4u) break;
    if (*ready & 8u) {
      exitFd = -1;
      graceEnd = std::chrono::steady_clock::now() + kExitGrace;
    }
    if (*ready == 0) {
      if (graceEnd && std::chrono::steady_clock::now() >= *graceEnd) break;
      return TimedOut();
    }
    for (size_t i = 0; i < sources.size() && i < 2; ++i) {
      if (*ready & (1u << i)) readOnce(sources[i]);
    }
    // Past its limit nothing more is read: the caller kills the child.
    if (overflowed) return failed;
  }
  for (Source& s : sources) {
    size_t taken = 0;
    while (s.fd.valid() && taken < kDrainLimit) {
      Result<uint32_t> ready = fd::WaitReadable({s.fd.get()}, std::chrono::milliseconds(0));
      if (!ready.ok() || *ready == 0) break;
      size_t n = readOnce(s);
      if (n == 0) break;
      taken += n;
    }
  }
  return failed;
}

}  // namespace internal

namespace {

// Supervise: runs `cmd` with the write ends given (err may be invalid: then
// standard error shares `out`), lets `read` consume the read ends with the
// wake descriptor that a stop makes readable, and reaps the child. A stop
// kills the group synchronously from the stop callback.
Result<ExitStatus> Supervise(
    const Command& cmd, Fd out, Fd err,
    const std::function<Status(int wakeFd, int exitFd, const Deadline&)>& read) {
  // A job canceled before its tool started must not start it at all.
  if (cmd.Stop.stop_requested()) return Canceled();
  Deadline deadline;
  if (cmd.Timeout.count() > 0) deadline = std::chrono::steady_clock::now() + cmd.Timeout;
  Result<fd::Pipe> wake = MakePipe();
  if (!wake.ok()) return wake.error();
  Result<fd::Pipe> exited = MakePipe();
  if (!exited.ok()) return exited.error();
  Result<Started> started = Start(cmd, -1, out.get(), err.valid() ? err.get() : out.get());
  // Our copies of the write ends must go before reading, or no read ends.
  out = Fd();
  err = Fd();
  if (!started.ok()) return started.error();
  Child child(*started, std::move(*wake), std::move(*exited));
  // Declared after the child, so it is gone (and any running callback
  // finished) before the child's state is. It stays until the reap: a child
  // that closed its pipes early may still be running.
  std::stop_callback onStop(cmd.Stop, [&child]() noexcept { child.Kill(); });
  Status readStatus = read(child.WakeFd(), child.ExitFd(), deadline);
  // A child that closed its output may still run: the limit holds for its
  // end too.
  if (readStatus.ok() && deadline && !child.EndsBy(*deadline)) readStatus = TimedOut();
  // A run whose reading failed is reported as failed; its child must not be
  // left running, perhaps blocked on a pipe that nobody reads any more.
  if (!readStatus.ok()) child.Kill();
  Result<ExitStatus> status = child.Reap();
  if (!status.ok()) return status.error();
  if (!readStatus.ok()) return readStatus.error();
  return *status;
}

}  // namespace

Result<CombinedResult> CombinedOutput(const Command& cmd) {
  return CombinedOutput(cmd, OutputLimits{});
}

Result<CombinedResult> CombinedOutput(const Command& cmd, const OutputLimits& limits) {
  Result<fd::Pipe> pipe = MakePipe();
  if (!pipe.ok()) return pipe.error();
  CombinedResult result;
  ChunkHandler append = [&result, max = limits.StdoutMax](std::string_view b) {
    std::string& s = result.Output;
    // As Run's standard output: grown by doubling, never past the limit.
    if (max > 0 && s.size() + b.size() > s.capacity()) {
      s.reserve(std::min(std::max(s.capacity() * 2, s.size() + b.size()), max));
    }
    s.append(b);
  };
  Source sources[] = {{std::move(pipe->Read), &append, limits.StdoutMax, &limits.ReserveStdout}};
  Result<ExitStatus> status =
      Supervise(cmd, std::move(pipe->Write), Fd(),
                [&](int wakeFd, int exitFd, const Deadline& deadline) {
                  return Pump(sources, wakeFd, exitFd, deadline);
                });
  if (!status.ok()) return status.error();
  result.Status = *status;
  return result;
}

Result<Output> Run(const Command& cmd) { return Run(cmd, OutputLimits{}); }

namespace {
// The size up to which a bounded capture grows by doubling.
constexpr size_t kDoublingLimit = size_t{4} << 20;
}  // namespace

Result<Output> Run(const Command& cmd, const OutputLimits& limits) {
  Result<fd::Pipe> out = MakePipe();
  if (!out.ok()) return out.error();
  Result<fd::Pipe> err = MakePipe();
  if (!err.ok()) return err.error();
  Output result;
  ChunkHandler toOut = [&result, max = limits.StdoutMax](std::string_view b) {
    std::string& s = result.Stdout;
    // Grown by doubling as append would while small; past that the whole
    // limit is taken at once. Each doubling copies the buffer into a new one
    // twice its size, so near the limit the old and the new would be held
    // together, about twice the limit; a buffer of the limit's size costs
    // only the pages written to, and never moves again. A string's own
    // reserve would double a capacity less than twice as large as the one
    // asked for, past the limit; an empty string's takes what it is asked.
    if (max > 0 && s.size() + b.size() > s.capacity()) {
      size_t want = std::max(s.capacity() * 2, s.size() + b.size());
      if (want > kDoublingLimit) want = max;
      std::string larger;
      larger.reserve(std::min(want, max));
      larger.append(s);
      s.swap(larger);
    }
    s.append(b);
  };
  ChunkHandler toErr = [&result, tail = limits.StderrTail](std::string_view b) {
    std::string& s = result.Stderr;
    if (tail > 0 && b.size() >= tail) {
      s.assign(b.substr(b.size() - tail));
      return;
    }
    s.append(b);
    // Cut back once it holds twice the tail, so the cutting costs little.
    if (tail > 0 && s.size() >= 2 * tail) s.erase(0, s.size() - tail);
  };
  Source sources[] = {{std::move(out->Read), &toOut, limits.StdoutMax, &limits.ReserveStdout},
                      {std::move(err->Read), &toErr}};
  Result<ExitStatus> status =
      Supervise(cmd, std::move(out->Write), std::move(err->Write),
                [&](int wakeFd, int exitFd, const Deadline& deadline) {
                  return Pump(sources, wakeFd, exitFd, deadline);
                });
  if (!status.ok()) return status.error();
  if (limits.StderrTail > 0 && result.Stderr.size() > limits.StderrTail) {
    result.Stderr.erase(0, result.Stderr.size() - limits.StderrTail);
  }
  result.Status = *status;
  return result;
}

Result<ExitStatus> Stream(const Command& cmd, const ChunkHandler& onStdout,
                          const ChunkHandler& onStderr) {
  Result<fd::Pipe> out = MakePipe();
  if (!out.ok()) return out.error();
  Result<fd::Pipe> err = MakePipe();
  if (!err.ok()) return err.error();
  Source outSource[] = {{std::move(out->Read), &onStdout}};
  Source errSource[] = {{std::move(err->Read), &onStderr}};
  return Supervise(cmd, std::move(out->Write), std::move(err->Write),
                   [&](int wakeFd, int exitFd, const Deadline& deadline) {
    Status outStatus;
    {
      std::jthread outReader([&] { outStatus = Pump(outSource, wakeFd, exitFd, deadline); });
      Status errStatus = Pump(errSource, wakeFd, exitFd, deadline);
      if (!errStatus.ok()) {
        outReader.join();
        return errStatus;
      }
    }
    return outStatus;
  });
}

}  // namespace base::process
