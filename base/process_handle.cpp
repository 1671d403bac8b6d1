// The owning handle of a started child: signalling it and reaping it, and
// the two handles callers hold, Process and Running.
#include "base/internal/process_handle.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "base/internal/process_guard.h"
#include "base/internal/process_pump.h"
#include "base/internal/process_start.h"
#include "base/process.h"

namespace base::process {

using internal::AboveStandard;
using internal::Child;
using internal::Decode;
using internal::MakePipe;
using internal::Pump;
using internal::Source;
using internal::Start;
using internal::Started;
using internal::Unguard;

namespace internal {

ExitStatus Decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.Code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.Signal = WTERMSIG(raw);
    s.CoreDumped = WCOREDUMP(raw);
  }
  return s;
}

Child::Child(Started started, fd::Pipe wake, fd::Pipe exited)
    : pid_(started.pid),
      started_(started),
      wake_(std::move(wake)),
      exited_(std::move(exited)),
      waiter_([pid = pid_, done = exited_.Write.get()] {
        siginfo_t info;
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        (void)fd::WriteAllSignalSafe(done, "x");
      }) {}

Child::~Child() {
  if (waiter_.joinable()) waiter_.join();
}

void Child::Signal(int sig) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  if (!reaped_) ::kill(pid_, sig);
}

void Child::Kill() noexcept {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reaped_) KillLocked();
  }
  (void)fd::WriteAllSignalSafe(wake_.Write.get(), "x");
}

bool Child::EndsBy(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                           std::chrono::steady_clock::now());
  Result<uint32_t> ready =
      fd::WaitReadable({ExitFd()}, std::max(left, std::chrono::milliseconds(0)));
  return !ready.ok() || *ready != 0;  // a failed wait: Reap reports it
}

Result<ExitStatus> Child::Reap() {
  if (waiter_.joinable()) waiter_.join();
  std::lock_guard<std::mutex> lock(mu_);
  KillLocked();
  int raw = 0;
  int err = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  reaped_ = true;
  if (err == 0) Unguard(started_);
  if (err != 0) return Error::FromErrno("wait", "", err);
  return Decode(raw);
}

void Child::KillLocked() noexcept {
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

}  // namespace internal

std::string ExitStatus::String() const {
  if (Signal == 0) return "exit status " + std::to_string(Code);
  // glibc's descriptions are Go's signal texts with a capital first letter.
  const char* d = sigdescr_np(Signal);
  std::string text = d ? d : "signal " + std::to_string(Signal);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  std::string out = "signal: " + text;
  if (CoreDumped) out += " (core dumped)";
  return out;
}

std::string SignalName(int sig) {
  // The C library's abbreviations are the names without "SIG" (the BSDs'
  // in lower case); there are none for the real-time signals or for a number
  // that is no signal.
#if defined(__GLIBC__)
  const char* abbrev = sig > 0 ? sigabbrev_np(sig) : nullptr;
#elif defined(__APPLE__)
  const char* abbrev = sig > 0 && sig < NSIG ? sys_signame[sig] : nullptr;
#else
  const char* abbrev = nullptr;
#endif
  if (abbrev == nullptr) return "signal " + std::to_string(sig);
  std::string name = "SIG";
  for (const char* c = abbrev; *c != '\0'; ++c) {
    name += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  }
  return name;
}

Result<std::unique_ptr<Process>> Process::Start(const Command& cmd, std::string input) {
  Result<fd::Pipe> in = MakePipe();
  if (!in.ok()) return in.error();
  Result<fd::Pipe> out = MakePipe();
  if (!out.ok()) return out.error();
  Result<fd::Pipe> err = MakePipe();
  if (!err.ok()) return err.error();
  Result<fd::Pipe> wake = fd::MakePipe(O_NONBLOCK);
  if (!wake.ok()) return wake.error();
  // The pump never blocks on the child's input: it waits for room instead.
  if (::fcntl(in->Write.get(), F_SETFL, O_NONBLOCK) != 0) {
    return Error::FromErrno("fcntl", "", errno);
  }
  Result<Started> started =
      internal::Start(cmd, in->Read.get(), out->Write.get(), err->Write.get());
  // Our copies of the child's ends must go, or its reads and ours never end.
  in->Read = Fd();
  out->Write = Fd();
  err->Write = Fd();
  if (!started.ok()) return started.error();

  std::unique_ptr<Process> p(new Process());
  p->pid_ = started->pid;
  p->guarded_ = started->guarded;
  p->input_ = std::move(input);
  p->wakeRead_ = std::move(wake->Read);
  p->wakeWrite_ = std::move(wake->Write);
  Process* self = p.get();
  p->waiter_ = std::thread([self] {
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(self->pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(self->mu_);
    self->ended_ = true;
    self->cv_.notify_all();
  });
  p->pump_ = std::thread(
      [self, i = std::move(in->Write), o = std::move(out->Read), e = std::move(err->Read)]() mutable {
        self->Pump(std::move(i), std::move(o), std::move(e));
      });
  return p;
}

void Process::Pump(Fd in, Fd out, Fd err) {
  // A child that stops reading makes our write fail with EPIPE; the signal
  // that comes with it stays blocked on this thread instead of ending us.
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
  char buf[64 * 1024];
  for (;;) {
    std::string chunk;  // input to offer this round
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      if (!out.valid() && !err.valid() && !outputDone_) {
        outputDone_ = true;
        cv_.notify_all();
      }
      if (in.valid() && input_.empty() && closeInput_) in = Fd();
      if (in.valid()) {
        chunk = input_;
      } else {
        input_.clear();
      }
    }
    struct pollfd fds[4] = {{wakeRead_.get(), POLLIN, 0},
                            {out.get(), POLLIN, 0},
                            {err.get(), POLLIN, 0},
                            {chunk.empty() ? -1 : in.get(), POLLOUT, 0}};
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      std::lock_guard lock(mu_);
      outputDone_ = true;
      cv_.notify_all();
      return;
    }
    if (fds[0].revents != 0) {
      // Empty it; the news itself is in the shared state.
      for (;;) {
        Result<size_t> n = fd::Read(wakeRead_.get(), buf, "");
        if (!n.ok() || *n == 0) break;
      }
    }
    for (int i : {1, 2}) {
      if (fds[i].revents == 0) continue;
      Fd& f = i == 1 ? out : err;
      Result<size_t> n = fd::Read(f.get(), buf, "");
      if (!n.ok() || *n == 0) {
        f = Fd();
        continue;
      }
      std::lock_guard lock(mu_);
      (i == 1 ? out_ : err_).append(buf, *n);
      cv_.notify_all();
    }
    if (fds[3].revents != 0) {
      Result<size_t> n = fd::WriteOnce(in.get(), chunk, "");
      std::lock_guard lock(mu_);
      if (n.ok()) {
        input_.erase(0, *n);
      } else if (n.error().Errno() != EAGAIN) {
        in = Fd();  // the child stopped reading: the rest is dropped
      }
    }
  }
}

void Process::Wake() { (void)fd::WriteAllSignalSafe(wakeWrite_.get(), "x"); }

Status Process::WriteStdin(std::string_view data) {
  {
    std::lock_guard lock(mu_);
    if (closeInput_) return Error("write /dev/stdin: file already closed");
    input_.append(data);
  }
  Wake();
  return Status::Ok();
}

void Process::CloseStdin() {
  {
    std::lock_guard lock(mu_);
    closeInput_ = true;
  }
  Wake();
}

Status Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (status_) return Status::Ok();
  // Not reaped yet, so the pid (which is also the group's id) cannot belong
  // to anyone else.
  if (::kill(-pid_, sig) != 0) return Error::FromErrno("kill", "", errno);
  return Status::Ok();
}

void Process::ReapLocked() {
  if (status_ || !ended_) return;
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = Decode(raw);
}

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [&] { return ended_; })) return std::nullopt;
  ReapLocked();
  cv_.wait_until(lock, deadline, [&] { return outputDone_; });
  return status_;
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

Process::~Process() {
  // The group goes even when its leader has ended by itself: what it started
  // must not outlive the Process. Before the reap the id cannot be anyone
  // else's; after it, a group without members refuses the signal.
  (void)::kill(-pid_, SIGKILL);
  waiter_.join();
  {
    std::lock_guard lock(mu_);
    ReapLocked();
    stop_ = true;
  }
  Unguard(Started{pid_, guarded_});
  Wake();
  pump_.join();
}

struct Running::State {
  State(Started started, fd::Pipe wake, fd::Pipe exited, ChunkHandler onStderr)
      : child(started, std::move(wake), std::move(exited)), onStderr(std::move(onStderr)) {}

  Child child;
  ChunkHandler onStderr;
  // Declared after the child: gone before it, and no callback runs then.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  std::jthread reader;
  std::mutex waitMu;
  std::optional<Result<ExitStatus>> status;  // guarded by waitMu
};

Running::Running(pid_t pid, std::unique_ptr<State> state) : pid_(pid), state_(std::move(state)) {}

Running::~Running() {
  bool waited;
  {
    std::lock_guard<std::mutex> lock(state_->waitMu);
    waited = state_->status.has_value();
  }
  if (!waited) {
    KillGroup();
    (void)Wait();
  }
}

void Running::Signal(int sig) { state_->child.Signal(sig); }

void Running::KillGroup() { state_->child.Kill(); }

Result<ExitStatus> Running::Wait() {
  std::lock_guard<std::mutex> lock(state_->waitMu);
  if (state_->status) return *state_->status;
  Result<ExitStatus> status = state_->child.Reap();
  // After the reap Kill only wakes the reader, which takes what is waiting in
  // the pipe and stops.
  state_->child.Kill();
  if (state_->reader.joinable()) state_->reader.join();
  state_->status = status;
  return status;
}

Result<std::shared_ptr<Running>> StartBackground(const Command& cmd, ChunkHandler onStderr) {
  if (cmd.Stop.stop_requested()) return Canceled();
  Result<Fd> devNull = fd::Open("/dev/null", O_WRONLY);
  if (!devNull.ok()) return devNull.error();
  Status moved = AboveStandard(*devNull);
  if (!moved.ok()) return moved.error();
  Result<fd::Pipe> err = MakePipe();
  if (!err.ok()) return err.error();
  Result<fd::Pipe> wake = MakePipe();
  if (!wake.ok()) return wake.error();
  Result<fd::Pipe> exited = MakePipe();
  if (!exited.ok()) return exited.error();
  Result<Started> started = Start(cmd, -1, devNull->get(), err->Write.get());
  *devNull = Fd();
  err->Write = Fd();
  if (!started.ok()) return started.error();

  if (!onStderr) onStderr = [](std::string_view) {};
  auto state = std::make_unique<Running::State>(*started, std::move(*wake), std::move(*exited),
                                                std::move(onStderr));
  Running::State* s = state.get();
  // Owned by the Running from here on, so a failure below still reaps.
  std::shared_ptr<Running> running(new Running(started->pid, std::move(state)));
  s->onStop.emplace(cmd.Stop, [s]() noexcept { s->child.Kill(); });
  s->reader = std::jthread([s, errRead = std::move(err->Read)]() mutable {
    Source sources[] = {{std::move(errRead), &s->onStderr}};
    (void)Pump(sources, s->child.WakeFd(), -1, std::nullopt);
  });
  return running;
}

}  // namespace base::process
