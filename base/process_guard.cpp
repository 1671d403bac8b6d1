// The guard process: one per program with children bound to it
// (DieWithParent), which kills the groups of those children once the program
// is gone, however it went.
#include "base/internal/process_guard.h"

#if defined(__linux__)
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/fd.h"

extern char** environ;
#endif

namespace base::process {
#if defined(__linux__)
namespace {

// How long the guard leaves the children of a parent that died to end on
// their own parent-death signal before it kills their groups: a daemon child
// stops in order (its lock and socket removed) well within it.
constexpr long kOrphanGraceSeconds = 3;

// The guard: one small process per program that has children bound to it
// (DieWithParent). It learns of each bound child over a socket of ours (its
// pidfd passed along), of each run's end as well, and when the socket says
// we are gone (every copy of our end closed, however we died) it gives the
// children the grace to end, then kills every group still listed. One
// process for all, and this program started again rather than a fork: a
// forked copy would hold our memory and make each later write of ours a
// copy-on-write fault (a fork per run made the workbench's runs half as
// fast). A group cannot be another's while it is listed: we kill it before
// we reap its leader, and take it off the list only then.
namespace guard {

constexpr char kName[] = "tavik-process-watchdog";
constexpr char kTaskName[] = "tavik-watchdog";
constexpr int kWatch = 1;
constexpr int kForget = 2;
struct Message {
  int op;
  int pid;
};

// Send: one message to the guard on `sock`, with `pidfd` (the child's, which
// the guard waits on for its end) when it is not -1. 0, or the errno. Raw
// system calls only: a child about to exec sends its own (ListSelf).
__attribute__((no_sanitize("address", "undefined"))) int Send(int sock, int op, pid_t pid,
                                                              int pidfd) {
  Message m{op, static_cast<int>(pid)};
  struct iovec iov = {&m, sizeof m};
  struct msghdr h {};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (pidfd >= 0) {
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    __builtin_memcpy(CMSG_DATA(c), &pidfd, sizeof pidfd);
  }
  long sent;
  do {
    sent = ::syscall(SYS_sendmsg, sock, &h, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? errno : 0;
}
// How many children it follows at once; one past them is still killed at
// the end, only without the wait for its end.
constexpr int kMaxChildren = 16384;
struct Entry {
  int pid;
  int pidfd;  // -1: none (no pidfds here, or the table's fds ran out)
};
Entry table[kMaxChildren];
struct pollfd polls[kMaxChildren];
int overflow[kMaxChildren];  // pids without a slot: killed, never waited for

// Serve: the guard's body, on the socket `sock`. It makes raw system calls
// only and uses no memory but its own statics and stack: it also runs as a
// fork of a program with other threads, where nothing else is safe.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void Serve(int sock) {
  if (sock != 0) {
    ::syscall(SYS_dup3, sock, 0, 0);
    sock = 0;
  }
  if (::syscall(SYS_close_range, 1, ~0U, 0) != 0) {
    struct rlimit lim {};
    long top = 1 << 16;
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &lim) == 0 &&
        lim.rlim_cur < static_cast<rlim_t>(top)) {
      top = static_cast<long>(lim.rlim_cur);
    }
    for (long fd = 1; fd < top; ++fd) ::syscall(SYS_close, fd);
  }
  ::syscall(SYS_prctl, PR_SET_NAME, kTaskName, 0, 0, 0);
  // Out of our session: a terminal's signals are not for it, and nothing
  // but the kill of its own pid or our end stops it.
  ::syscall(SYS_setsid);
  const unsigned long all[1] = {~0UL};
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, all, nullptr, sizeof(unsigned long));
  int count = 0, lost = 0;
  for (;;) {
    Message m{};
    struct iovec iov = {&m, sizeof m};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr h {};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    long n = ::syscall(SYS_recvmsg, sock, &h, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // our end is closed: we are gone
    int fd = -1;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        __builtin_memcpy(&fd, CMSG_DATA(c), sizeof fd);
      }
    }
    if (n != sizeof m || m.pid <= 0) {
      if (fd >= 0) ::syscall(SYS_close, fd);
      continue;
    }
    if (m.op == kWatch) {
      if (count < kMaxChildren) {
        table[count++] = {m.pid, fd};
      } else {
        if (fd >= 0) ::syscall(SYS_close, fd);
        if (lost < kMaxChildren) overflow[lost++] = m.pid;
      }
    } else if (m.op == kForget) {
      if (fd >= 0) ::syscall(SYS_close, fd);
      for (int i = 0; i < count; ++i) {
        if (table[i].pid != m.pid) continue;
        if (table[i].pidfd >= 0) ::syscall(SYS_close, table[i].pidfd);
        table[i] = table[--count];
        break;
      }
      for (int i = 0; i < lost; ++i) {
        if (overflow[i] == m.pid) overflow[i] = overflow[--lost];
      }
    } else if (fd >= 0) {
      ::syscall(SYS_close, fd);
    }
  }
  // We are gone. Each child got SIGTERM itself; it has the grace to end.
  struct timespec start {};
  ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &start);
  bool blind = lost > 0;  // a child we cannot see end gets the full grace
  for (int i = 0; i < count; ++i) blind = blind || table[i].pidfd < 0;
  for (;;) {
    struct timespec now {};
    ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    long leftNs = kOrphanGraceSeconds * 1000000000L - ((now.tv_sec - start.tv_sec) * 1000000000L +
                                                       (now.tv_nsec - start.tv_nsec));
    if (leftNs <= 0) break;
    int waiting = 0;
    for (int i = 0; i < count; ++i) {
      if (table[i].pidfd >= 0) polls[waiting++] = {table[i].pidfd, POLLIN, 0};
    }
    if (waiting == 0 && !blind) break;
    struct timespec left = {leftNs / 1000000000L, leftNs % 1000000000L};
    long ready = ::syscall(SYS_ppoll, polls, waiting, &left, nullptr, sizeof(unsigned long));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0, p = 0; i < count; ++i) {
      if (table[i].pidfd < 0) continue;
      if (polls[p++].revents != 0) {
        ::syscall(SYS_close, table[i].pidfd);
        table[i].pidfd = -2;  // ended: only its group is left to kill
      }
    }
  }
  for (int i = 0; i < count; ++i) ::syscall(SYS_kill, -table[i].pid, SIGKILL);
  for (int i = 0; i < lost; ++i) ::syscall(SYS_kill, -overflow[i], SIGKILL);
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

// Whether `text` is a whole decimal number below 10^9; its value in `out`.
// No library call: it runs before anything is set up.
bool ParseDecimal(const char* text, long* out) {
  if (text == nullptr || *text == 0) return false;
  long value = 0;
  for (; *text != 0; ++text) {
    if (*text < '0' || *text > '9' || value > 100000000) return false;
    value = value * 10 + (*text - '0');
  }
  *out = value;
  return true;
}

// RunAsGuard: the guard started as this program again, "tavik-process-
// watchdog <parent pid> <socket fd>", takes over before any of the
// program's own start-up runs, and never returns. The parent is named for
// whoever reads the process list; the socket alone tells it is gone.
__attribute__((constructor(101), no_sanitize("address", "undefined"))) void RunAsGuard(
    int argc, char** argv, char** /*envp*/) {
  if (argc != 3 || argv == nullptr || argv[0] == nullptr) return;
  const char* name = argv[0];
  const char* want = kName;
  while (*name != 0 && *name == *want) {
    ++name;
    ++want;
  }
  if (*name != 0 || *want != 0) return;
  // Whatever follows, the program's own main must never run: a guard whose
  // parent died before it got here still has the parent's messages to
  // read, and ends the groups they name.
  long parent = 0, sock = 0;
  if (!ParseDecimal(argv[1], &parent) || !ParseDecimal(argv[2], &sock)) {
    ::syscall(SYS_exit_group, 127);
  }
  Serve(static_cast<int>(sock));
}

// What ExecChild needs, prepared before the clone.
struct ExecArgs {
  int sock;
  char* const* argv;
  char* const* envp;
  int err;
};

// ExecChild: the clone's side of Start, in our memory with our thread held
// until it execs (see CloneChild): signals back to their defaults, a
// session of its own, the socket kept over the exec.
__attribute__((no_sanitize("address", "undefined"))) int ExecChild(void* p) {
  ExecArgs* a = static_cast<ExecArgs*>(p);
  const unsigned long zero[8] = {};
  for (long sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, zero, nullptr, sizeof(unsigned long));
  }
  // Out of our group and session before anything can signal it there: a
  // kill of our whole group (a terminal's ^C, a supervisor's kill -9) must
  // not take the guard with us while it starts.
  if (::syscall(SYS_setsid) >= 0 && ::syscall(SYS_fcntl, a->sock, F_SETFD, 0) == 0) {
    ::syscall(SYS_execve, "/proc/self/exe", a->argv, a->envp);
  }
  a->err = errno;
  ::syscall(SYS_exit_group, 127);
  return 0;
}

// Start: the guard on the socket end `sock`, as this program again; where
// that cannot be (no /proc), as a fork of us. Its pid.
__attribute__((no_sanitize("address", "undefined"))) Result<pid_t> Start(int sock) {
  char parentText[24], sockText[24];
  std::snprintf(parentText, sizeof parentText, "%ld", static_cast<long>(::getpid()));
  std::snprintf(sockText, sizeof sockText, "%d", sock);
  char* argv[] = {const_cast<char*>(kName), parentText, sockText, nullptr};
  ExecArgs args{sock, argv, nullptr, 0};
  constexpr size_t kStackSize = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Error::FromErrno("fork/exec", "/proc/self/exe", errno);
  const unsigned long all[1] = {~0UL};
  unsigned long old[1] = {0};
  long pid;
  int err = 0;
  {
    // Our environment goes along (the loader may need it), read until the
    // exec: no variable may change meanwhile.
    env::Reading hold;
    args.envp = environ;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, all, old, sizeof(unsigned long));
    pid = ::clone(ExecChild, static_cast<char*>(stack) + kStackSize,
                  CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    err = errno;
    if (pid > 0 && args.err != 0) {
      while (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
      }
      // A plain fork, without the C library's fork handlers, which are no
      // concern of a process that makes only raw system calls.
      pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
      if (pid == 0) Serve(sock);
      err = errno;
    }
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, old, nullptr, sizeof(unsigned long));
  }
  ::munmap(stack, kStackSize);
  if (pid < 0) return Error::FromErrno("fork/exec", "/proc/self/exe", err);
  return static_cast<pid_t>(pid);
}

// Guard: our side. Every bound child is listed until its run has killed its
// group and reaped it; a guard that went away (killed) is started again and
// told the whole list: at once by the watcher while children are listed,
// otherwise at the next start.
class Guard {
 public:
  static Guard& Get() {
    // Never destroyed: children may still be listed while the program ends.
    static Guard* guard = new Guard();
    return *guard;
  }

  Result<internal::GuardLease> Lease() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!Connected()) {
      // Never started, or lost: a new guard, told of every child listed.
      if (Status told = RestartAndTellLocked(); !told.ok()) return told.error();
    }
    const int copy = ::fcntl(sock_->get(), F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return Error::FromErrno("fcntl", "", errno);
    return internal::GuardLease{Fd(copy), generation_};
  }

  Status Listed(pid_t child, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mu_);
    listed_.push_back(child);
    // The guard the child told is still ours: it knows.
    if (generation == generation_ && Connected()) {
      WatchLocked();
      return Status::Ok();
    }
    Status sent = SendLocked(kWatch, child);
    if (!sent.ok()) sent = RestartAndTellLocked();
    if (!sent.ok()) {
      listed_.pop_back();
      return sent;
    }
    WatchLocked();
    return sent;
  }

  void Unlisted(pid_t child, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mu_);
    if (generation == generation_) (void)SendLocked(kForget, child);
  }

  void Lost(uint64_t generation) {
    std::lock_guard<std::mutex> lock(mu_);
    if (generation == generation_) sock_.reset();
  }

  void Forget(pid_t child) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find(listed_.begin(), listed_.end(), child);
    if (it == listed_.end()) return;
    listed_.erase(it);
    (void)SendLocked(kForget, child);
    if (listed_.empty()) watchWake_.Wake();  // the watcher's work is done
  }

 private:
  // How long the watcher waits before it tries again to start a guard that
  // could not be started.
  static constexpr std::chrono::seconds kRetry{1};

  // WatchLocked: the watcher, started when a child is listed and none runs.
  // Without it (no thread to be had) a lost guard is replaced at the next
  // start, as it always is.
  void WatchLocked() {
    if (watching_) return;
    if (!watchWake_.valid()) {
      Result<fd::Waker> made = fd::Waker::Make();
      if (!made.ok()) return;
      watchWake_ = std::move(*made);
    }
    // Every signal blocked from its first instruction: the program's signals
    // are for its own threads to take.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([this] { Watch(); }).detach();
      watching_ = true;
    } catch (const std::system_error&) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  // Watch: the watcher's body. While children are listed it waits for the
  // guard's end of the socket to hang up (the guard killed, however) and
  // then starts a new guard told of every child listed, so that our death
  // after the guard's still ends their groups. It ends once no child is
  // listed: a guard with nothing to guard is replaced at the next start.
  void Watch() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (listed_.empty()) {
        watching_ = false;
        return;
      }
      const uint64_t generation = generation_;
      // Shared, not copied: the socket stays open while it is watched, and
      // the watch costs no descriptor of its own.
      const std::shared_ptr<const Fd> watched = sock_;
      const int watchedFd = watched ? watched->get() : -1;
      lock.unlock();
      // The guard never writes to us: our end turns readable only when the
      // guard's end is closed, which is when the guard has ended. Without a
      // socket (a guard that could not be started) the wait is a pause.
      Result<uint32_t> ready = fd::WaitReadable(
          {watchedFd, watchWake_.WaitFd()},
          watchedFd >= 0 ? std::chrono::milliseconds(-1) : std::chrono::milliseconds(kRetry));
      watchWake_.Clear();
      if (!ready.ok()) std::this_thread::sleep_for(kRetry);
      const bool hungUp = ready.ok() && (*ready & 1U) != 0;
      lock.lock();
      // Replaced meanwhile (by a start that found it gone): watch the new one.
      if (generation != generation_ || listed_.empty()) continue;
      if (hungUp || !Connected()) (void)RestartAndTellLocked();
    }
  }

  bool Connected() const { return sock_ != nullptr && sock_->valid(); }

  Status SendLocked(int op, pid_t pid) {
    if (!Connected()) return Error::FromErrno("sendmsg", "", EPIPE);
    // The child's pidfd, which the guard waits on for the child's end.
    Fd pidfd;
    if (op == kWatch) pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (int err = Send(sock_->get(), op, pid, pidfd.get()); err != 0) {
      return Error::FromErrno("sendmsg", "", err);
    }
    return Status::Ok();
  }

  // RestartAndTellLocked: a new guard, told of every child listed.
  Status RestartAndTellLocked() {
    Status sent = RestartLocked();
    for (size_t i = 0; sent.ok() && i < listed_.size(); ++i) sent = SendLocked(kWatch, listed_[i]);
    return sent;
  }

  Status RestartLocked() {
    ++generation_;
    sock_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
      return Error::FromErrno("socketpair", "", errno);
    }
    Fd ours(ends[0]);
    Fd theirs(ends[1]);
    // Above the standard descriptors, where the guard's exec keeps it.
    if (Status moved = internal::AboveStandard(theirs); !moved.ok()) return moved;
    Result<pid_t> started = Start(theirs.get());
    if (!started.ok()) return started.error();
    pid_ = *started;
    sock_ = std::make_shared<const Fd>(std::move(ours));
    return Status::Ok();
  }

  std::mutex mu_;
  // Our end of the guard's socket (none: never started, or lost); guarded
  // by mu_. Shared with the watcher while it waits on it.
  std::shared_ptr<const Fd> sock_;
  pid_t pid_ = -1;             // the guard; guarded by mu_
  uint64_t generation_ = 0;    // which guard sock_ reaches; guarded by mu_
  std::vector<pid_t> listed_;  // guarded by mu_
  bool watching_ = false;      // a watcher runs; guarded by mu_
  fd::Waker watchWake_;        // made once under mu_, then only used
};

}  // namespace guard

}  // namespace
#endif

namespace internal {

#if defined(__linux__)
Result<GuardLease> LeaseGuard() { return guard::Guard::Get().Lease(); }

Status Listed(pid_t child, uint64_t guard) { return guard::Guard::Get().Listed(child, guard); }

void Unlisted(pid_t child, uint64_t guard) { guard::Guard::Get().Unlisted(child, guard); }

void GuardLost(uint64_t guard) { guard::Guard::Get().Lost(guard); }

__attribute__((no_sanitize("address", "undefined"))) int ListSelf(int sock) {
  const long self = ::syscall(SYS_getpid);
  // Without a pidfd (none here, or no descriptor left) the guard gives us
  // the full grace.
  const long pidfd = ::syscall(SYS_pidfd_open, self, 0);
  const int err = guard::Send(sock, guard::kWatch, static_cast<pid_t>(self),
                              pidfd >= 0 ? static_cast<int>(pidfd) : -1);
  if (pidfd >= 0) ::syscall(SYS_close, pidfd);
  return err;
}
#endif

void Unguard(const Started& started) {
#if defined(__linux__)
  if (started.guarded) guard::Guard::Get().Forget(started.pid);
#else
  (void)started;
#endif
}

}  // namespace internal
}  // namespace base::process
