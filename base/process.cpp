#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#if defined(__linux__)
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/env.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/text.h"

extern char** environ;

namespace base::process {
namespace {

// Go's exec.Error text: exec: "<name>": <cause>.
Error ExecError(std::string_view name, Error cause) {
  return Error::Wrap("exec: " + text::Quote(name), std::move(cause));
}

// Go's findExecutable: a regular file we may execute.
Status FindExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return Error(Error::ErrnoText(EISDIR)).WithErrno(EISDIR);
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return Status::Ok();
  int err = errno;
  // Some sandboxes deny faccessat itself; the mode bits decide then.
  if ((err == ENOSYS || err == EPERM) && (st.st_mode & 0111) != 0) return Status::Ok();
  if (err == ENOSYS || err == EPERM) err = EACCES;
  return Error(Error::ErrnoText(err)).WithErrno(err);
}

// AboveStandard: moves a descriptor above 0, 1 and 2 (keeping close-on-exec),
// so dup2 onto 1 and 2 in the child never meets it already sitting there.
Status AboveStandard(Fd& f) {
  if (f.get() > 2) return Status::Ok();
  int moved = ::fcntl(f.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Error::FromErrno("fcntl", "", errno);
  f = Fd(moved);
  return Status::Ok();
}

// A pipe whose both ends are close-on-exec and above the standard descriptors.
Result<fd::Pipe> MakePipe() {
  Result<fd::Pipe> p = fd::MakePipe();
  if (!p.ok()) return p.error();
  for (Fd* end : {&p->Read, &p->Write}) {
    Status s = AboveStandard(*end);
    if (!s.ok()) return s.error();
  }
  return p;
}

// Holders that release posix_spawn's objects on every path.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

#if defined(__linux__)
// CloneArgs: what the child of CloneExec is given, in memory it shares with
// its parent until it execs.
struct CloneArgs {
  pid_t parent;
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;
  int inFd, outFd, errFd;
  // Set by a child that could not exec; read once the parent resumes.
  int failedStep;
  int err;
};
constexpr int kStepNone = -1;
constexpr int kStepExec = 0;
constexpr int kStepChdir = 1;
constexpr int kStepOrphaned = 2;

// CloneChild: the child's side of CloneExec. It runs on a stack of its own in
// its parent's memory, with the parent's thread held until it execs or
// exits (as posix_spawn's child does), so it makes raw system calls only:
// no library code that could take a lock, write memory of the parent or be
// instrumented by a sanitizer.
__attribute__((no_sanitize("address", "undefined"))) int CloneChild(void* p) {
  CloneArgs* a = static_cast<CloneArgs*>(p);
  // An all-zero kernel sigaction is SIG_DFL with no flags and an empty mask;
  // an all-zero kernel sigset is the empty set.
  const unsigned long zero[8] = {};
  int step = kStepExec;
  for (long sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, zero, nullptr, sizeof(unsigned long));
  }
  if (::syscall(SYS_setpgid, 0, 0) != 0) goto failed;
  // The parent-death signal, then the check that the parent did not die
  // before it was set: a child it would never reach must not run on.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) goto failed;
  if (::syscall(SYS_getppid) != a->parent) {
    step = kStepOrphaned;
    goto failed;
  }
  if (a->inFd < 0) {
    long null = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) goto failed;
    // Opened as 0 itself when our 0 was closed: only the close-on-exec flag
    // must go.
    if (null == 0 ? ::syscall(SYS_fcntl, 0, F_SETFD, 0) != 0
                  : ::syscall(SYS_dup3, null, 0, 0) < 0) {
      goto failed;
    }
  } else if (::syscall(SYS_dup3, a->inFd, 0, 0) < 0) {
    goto failed;
  }
  // Our descriptors sit above 2, so dup3 never meets one already in place.
  if (::syscall(SYS_dup3, a->outFd, 1, 0) < 0) goto failed;
  if (::syscall(SYS_dup3, a->errFd, 2, 0) < 0) goto failed;
  if (a->dir != nullptr && ::syscall(SYS_chdir, a->dir) != 0) {
    step = kStepChdir;
    goto failed;
  }
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, zero, nullptr, sizeof(unsigned long));
  ::syscall(SYS_execve, a->path, a->argv, a->envp);
failed:
  a->err = errno;
  a->failedStep = step;
  ::syscall(SYS_exit_group, 127);
  return 0;
}

// CloneExec: Spawn's way for a child that must die with its parent, which
// posix_spawn cannot arrange: the child is cloned as posix_spawn clones it
// (sharing our memory, our thread held until it execs, so nothing of our
// memory is copied), sets the parent-death signal and execs. The same
// start-up state and the same errors as posix_spawn's way.
Result<pid_t> CloneExec(const std::string& path, char* const* argv, char* const* envp,
                        const Command& cmd, int inFd, int outFd, int errFd) {
  CloneArgs args{::getpid(), path.c_str(), argv, envp,      cmd.Dir.empty() ? nullptr : cmd.Dir.c_str(),
                 inFd,       outFd,        errFd, kStepNone, 0};
  constexpr size_t kStackSize = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Error::FromErrno("fork/exec", path, errno);
  // Every signal blocked, the C library's own included, so that no handler
  // of ours runs in the child, in our memory, before it has reset them.
  const unsigned long all[1] = {~0UL};
  unsigned long old[1] = {0};
  pid_t pid;
  int cloneErr = 0;
  {
    // The child reads our environment until it execs; no variable may
    // change meanwhile.
    env::Reading hold;
    if (args.envp == nullptr) args.envp = environ;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, all, old, sizeof(unsigned long));
    pid = ::clone(CloneChild, static_cast<char*>(stack) + kStackSize,
                  CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    cloneErr = errno;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, old, nullptr, sizeof(unsigned long));
  }
  ::munmap(stack, kStackSize);
  if (pid < 0) return Error::FromErrno("fork/exec", path, cloneErr);
  if (args.failedStep == kStepNone) return pid;
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (args.failedStep == kStepChdir) return Error::FromErrno("chdir", cmd.Dir, args.err);
  if (args.failedStep == kStepOrphaned) return Error::FromErrno("fork/exec", path, ECHILD);
  return Error::FromErrno("fork/exec", path, args.err);
}

// How long a watchdog whose parent died leaves the child to end on its own
// parent-death signal before it kills the child's group: a daemon child
// stops in order (its lock and socket removed) well within it.
constexpr long kOrphanGraceSeconds = 3;

// Watch: the watchdog's side of StartWatchdog. It runs in a copy of its
// parent's memory, forked from a program with other threads, so like
// CloneChild it makes raw system calls only. It holds no descriptor but the
// child's pidfd (so it keeps no pipe, socket or lock of its parent open),
// sits in the child's group, and waits for a signal with every signal
// blocked. The parent-death signal also comes when merely the thread that
// started it ends; only a changed parent means the parent is gone. Then the
// child, which got SIGTERM itself, has a moment to end, and the group, the
// watchdog with it, is killed.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void Watch(pid_t parent,
                                                                             pid_t child,
                                                                             int pidfd) {
  if (pidfd >= 0) {
    if (pidfd != 0) ::syscall(SYS_dup3, pidfd, 0, 0);
    pidfd = 0;
  }
  const unsigned int first = pidfd == 0 ? 1 : 0;
  if (::syscall(SYS_close_range, first, ~0U, 0) != 0) {
    struct rlimit lim {};
    long top = 1 << 16;
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &lim) == 0 &&
        lim.rlim_cur < static_cast<rlim_t>(top)) {
      top = static_cast<long>(lim.rlim_cur);
    }
    for (long fd = first; fd < top; ++fd) ::syscall(SYS_close, fd);
  }
  // A copy of its parent, it would show its parent's command line: what
  // follows the program's name is blanked, so nobody who looks for the
  // parent by its arguments finds the watchdog.
  if (char* args = program_invocation_name; args != nullptr) {
    long fd = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    long length = 0;
    char buf[1024];
    for (long n; fd >= 0 && (n = ::syscall(SYS_read, fd, buf, sizeof buf)) > 0;) length += n;
    if (fd >= 0) ::syscall(SYS_close, fd);
    long name = 0;
    while (name < length && args[name] != 0) ++name;
    for (volatile char* c = args + name; c < args + length; ++c) *c = 0;
  }
  ::syscall(SYS_setpgid, 0, child);
  const unsigned long all[1] = {~0UL};
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) == 0) {
    while (::syscall(SYS_getppid) == parent) {
      siginfo_t info;
      ::syscall(SYS_rt_sigtimedwait, all, &info, nullptr, sizeof(unsigned long));
    }
  }
  struct timespec grace = {kOrphanGraceSeconds, 0};
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    ::syscall(SYS_ppoll, &p, 1, &grace, nullptr, sizeof(unsigned long));
  } else {
    ::syscall(SYS_nanosleep, &grace, nullptr);
  }
  ::syscall(SYS_kill, 0, SIGKILL);
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

// StartWatchdog: a child that must die with its parent dies by its own
// parent-death signal, but what it started would run on. A small process
// forked beside it, in its group, kills that group when we die, however we
// die. Returns the watchdog's pid; it ends only by a kill of the group (or
// by our death), and is ours to reap. The child must not have been reaped.
__attribute__((no_sanitize("address", "undefined"))) Result<pid_t> StartWatchdog(pid_t child) {
  // Refers to this very child, whatever happens to its pid later; a kernel
  // without pidfds gets the full grace instead.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  const pid_t parent = ::getpid();
  // Every signal blocked, so that no handler of ours ever runs in the copy.
  const unsigned long all[1] = {~0UL};
  unsigned long old[1] = {0};
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, all, old, sizeof(unsigned long));
  // A plain fork, without the C library's fork handlers, which are no
  // concern of a process that makes only raw system calls.
  long pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) Watch(parent, child, pidfd);
  const int err = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, old, nullptr, sizeof(unsigned long));
  if (pidfd >= 0) ::close(pidfd);
  if (pid < 0) return Error::FromErrno("fork", "", err);
  // Into the group at once, from here too, so that a kill of the group
  // never misses it.
  ::setpgid(static_cast<pid_t>(pid), child);
  return static_cast<pid_t>(pid);
}
#endif

// Started: a started child, and the watchdog that ends its group with us
// (-1: none).
struct Started {
  pid_t pid = -1;
  pid_t watchdog = -1;
};

// Starts `path` with argv, in a new process group, in the command's directory
// and environment, with the given descriptors as standard output and error;
// standard input is `inFd`, or /dev/null when it is -1.
Result<Started> Spawn(const std::string& path, const std::vector<std::string>& argv,
                    const Command& cmd, int inFd, int outFd, int errFd) {
  if (!cmd.Dir.empty()) {
    struct stat st;
    if (::stat(cmd.Dir.c_str(), &st) != 0) return Error::FromErrno("chdir", cmd.Dir, errno);
    if (!S_ISDIR(st.st_mode)) return Error::FromErrno("chdir", cmd.Dir, ENOTDIR);
  }
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  char** envp = nullptr;  // ours, taken under the environment's lock below
  if (cmd.Env) {
    for (const auto& e : *cmd.Env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    envp = cenv.data();
  }
#if defined(__linux__)
  if (cmd.DieWithParent) {
    Result<pid_t> pid = CloneExec(path, cargv.data(), envp, cmd, inFd, outFd, errFd);
    if (!pid.ok()) return pid.error();
    Result<pid_t> watchdog = StartWatchdog(*pid);
    if (!watchdog.ok()) {
      // Without its watchdog the child's helpers could outlive us: no start.
      ::kill(*pid, SIGKILL);
      while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return Error::FromErrno("fork/exec", path, watchdog.error().Errno());
    }
    return Started{*pid, *watchdog};
  }
#endif

  SpawnAttr attr;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setpgroup(&attr.attr, 0);
  posix_spawnattr_setflags(&attr.attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  FileActions fa;
  if (inFd < 0) {
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa.actions, inFd, 0);
  }
  posix_spawn_file_actions_adddup2(&fa.actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa.actions, errFd, 2);
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa.actions, cmd.Dir.c_str());

  pid_t pid = -1;
  int rc;
  {
    // The child copies our environment while it starts; no variable may
    // change meanwhile.
    env::Reading hold;
    rc = ::posix_spawn(&pid, path.c_str(), &fa.actions, &attr.attr, cargv.data(),
                       envp != nullptr ? envp : environ);
  }
  if (rc != 0) return Error::FromErrno("fork/exec", path, rc);
  return Started{pid, -1};
}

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

// Child: a started child and the means to stop it. Until the child is reaped
// its pid (which is also its group id) cannot be reused, so a kill before the
// reap never reaches a stranger; the mutex keeps the two apart. A thread sees
// the child end (without reaping it) and makes ExitFd readable then.
class Child {
 public:
  Child(Started started, fd::Pipe wake, fd::Pipe exited)
      : pid_(started.pid),
        watchdog_(started.watchdog),
        wake_(std::move(wake)),
        exited_(std::move(exited)),
        waiter_([pid = pid_, done = exited_.Write.get()] {
          siginfo_t info;
          while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
                 errno == EINTR) {
          }
          (void)fd::WriteAllSignalSafe(done, "x");
        }) {}
  ~Child() {
    if (waiter_.joinable()) waiter_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Read end of the wake pipe: readable once Kill has run.
  int WakeFd() const { return wake_.Read.get(); }
  // Readable once the child has ended (it may not be reaped yet).
  int ExitFd() const { return exited_.Read.get(); }

  // Signal: `sig` to the child alone, unless it has been reaped.
  void Signal(int sig) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reaped_) ::kill(pid_, sig);
  }

  // Kill: SIGKILL to the child's group (and to the child, should it have
  // moved to another group), then wakes every reader. Called from a stop
  // callback, on whatever thread stopped the token.
  void Kill() noexcept {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!reaped_) KillLocked();
    }
    (void)fd::WriteAllSignalSafe(wake_.Write.get(), "x");
  }

  // EndsBy: true once the child has ended (not yet reaped), waiting for
  // that until `deadline`; false when it still runs then.
  bool EndsBy(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                             std::chrono::steady_clock::now());
    Result<uint32_t> ready =
        fd::WaitReadable({ExitFd()}, std::max(left, std::chrono::milliseconds(0)));
    return !ready.ok() || *ready != 0;  // a failed wait: Reap reports it
  }

  // Reap: waits for the child's end, kills what is left of its group (a
  // helper it started must not run on after it, holding a pipe or not), and
  // collects its status. The wait itself leaves the child a zombie, so Kill
  // may run meanwhile and its group id stays ours; only the final collection
  // happens under the lock.
  Result<ExitStatus> Reap() {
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
    while (watchdog_ > 0 && ::waitpid(watchdog_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (err != 0) return Error::FromErrno("wait", "", err);
    return Decode(raw);
  }

 private:
  void KillLocked() noexcept {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    if (watchdog_ > 0) ::kill(watchdog_, SIGKILL);
  }

  const pid_t pid_;
  const pid_t watchdog_;
  fd::Pipe wake_;
  fd::Pipe exited_;
  std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
  std::thread waiter_;   // last: it uses the members above
};

// Source: one pipe read end and where its bytes go.
struct Source {
  Fd fd;
  const ChunkHandler* onData;
  // When positive, the most bytes taken from this pipe: one more fails the
  // read with kErrOutputTooLarge, before its handler sees any of them.
  size_t max = 0;
  size_t taken = 0;
};

Error OutputTooLarge(size_t max) {
  return Error("standard output exceeds " + std::to_string(max) + " bytes")
      .WithSentinel(&kErrOutputTooLarge);
}

// After a stop, what is already in a pipe is still taken, up to this much per
// stream: a process outside the group could otherwise keep us reading forever.
constexpr size_t kDrainLimit = 1 << 20;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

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

// Pump: reads the sources (at most two) until each is at its end, until the
// wake descriptor turns readable, or until kExitGrace after the exit
// descriptor (-1: none) turned readable; then takes what is already waiting
// in each pipe, without blocking, and stops. Returns the first read error,
// or kErrTimedOut when the deadline passes first.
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

// Start: looks the program up, and starts it with `in` (-1: /dev/null), `out`
// and `err` as its standard input, output and error (out and err are the same
// descriptor for combined output).
Result<Started> Start(const Command& cmd, int in, int out, int err) {
  std::string path = cmd.Name;
  if (path.find('/') == std::string::npos) {
    Result<std::string> found = LookPath(path);
    if (!found.ok()) return found.error();
    path = std::move(found.value());
  }
  std::vector<std::string> argv;
  argv.reserve(cmd.Args.size() + 1);
  argv.push_back(cmd.Name);
  argv.insert(argv.end(), cmd.Args.begin(), cmd.Args.end());
  return Spawn(path, argv, cmd, in, out, err);
}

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

Result<std::string> LookPath(std::string_view file) {
  std::string name(file);
  if (name.find('/') != std::string::npos) {
    Status s = FindExecutable(name);
    if (!s.ok()) return ExecError(name, s.error());
    return name;
  }
  const std::string pathList = env::Get("PATH");
  std::string_view list = pathList;
  // An empty PATH has no entries at all; inside a list an empty entry is ".".
  std::vector<std::string_view> dirs;
  if (!list.empty()) {
    for (;;) {
      size_t colon = list.find(':');
      dirs.push_back(list.substr(0, colon));
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  for (std::string_view dir : dirs) {
    std::string candidate = paths::Join(dir.empty() ? "." : dir, name);
    if (!FindExecutable(candidate).ok()) continue;
    if (!paths::IsAbs(candidate)) {
      return ExecError(name, Error(kErrDot.name).WithSentinel(&kErrDot));
    }
    return candidate;
  }
  return ExecError(name, Error(kErrNotFound.name).WithSentinel(&kErrNotFound));
}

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
  Source sources[] = {{std::move(pipe->Read), &append, limits.StdoutMax}};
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
  Source sources[] = {{std::move(out->Read), &toOut, limits.StdoutMax},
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
      process::Start(cmd, in->Read.get(), out->Write.get(), err->Write.get());
  // Our copies of the child's ends must go, or its reads and ours never end.
  in->Read = Fd();
  out->Write = Fd();
  err->Write = Fd();
  if (!started.ok()) return started.error();

  std::unique_ptr<Process> p(new Process());
  p->pid_ = started->pid;
  p->watchdog_ = started->watchdog;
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
  if (watchdog_ > 0) {
    (void)::kill(watchdog_, SIGKILL);
    while (::waitpid(watchdog_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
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
