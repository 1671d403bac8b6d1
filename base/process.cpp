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
#include <sys/socket.h>
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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
// told the whole list.
class Guard {
 public:
  static Guard& Get() {
    // Never destroyed: children may still be listed while the program ends.
    static Guard* guard = new Guard();
    return *guard;
  }

  Status Watch(pid_t child) {
    std::lock_guard<std::mutex> lock(mu_);
    listed_.push_back(child);
    Status sent = SendLocked(kWatch, child);
    if (!sent.ok()) {
      // Gone, or never there: a new guard, told of every child.
      Status started = RestartLocked();
      if (started.ok()) {
        for (pid_t p : listed_) {
          if (sent = SendLocked(kWatch, p); !sent.ok()) break;
        }
      } else {
        sent = started;
      }
    }
    if (!sent.ok()) listed_.pop_back();
    return sent;
  }

  void Forget(pid_t child) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find(listed_.begin(), listed_.end(), child);
    if (it == listed_.end()) return;
    listed_.erase(it);
    (void)SendLocked(kForget, child);
  }

 private:
  Status SendLocked(int op, pid_t pid) {
    if (!sock_.valid()) return Error::FromErrno("sendmsg", "", EPIPE);
    Message m{op, static_cast<int>(pid)};
    struct iovec iov = {&m, sizeof m};
    struct msghdr h {};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    // The child's pidfd, which the guard waits on for the child's end.
    Fd pidfd;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (op == kWatch) pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.valid()) {
      h.msg_control = control;
      h.msg_controllen = sizeof control;
      struct cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      const int fd = pidfd.get();
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    while (::sendmsg(sock_.get(), &h, MSG_NOSIGNAL) < 0) {
      if (errno != EINTR) return Error::FromErrno("sendmsg", "", errno);
    }
    return Status::Ok();
  }

  Status RestartLocked() {
    sock_ = Fd();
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
    if (Status moved = AboveStandard(theirs); !moved.ok()) return moved;
    Result<pid_t> started = Start(theirs.get());
    if (!started.ok()) return started.error();
    pid_ = *started;
    sock_ = std::move(ours);
    return Status::Ok();
  }

  std::mutex mu_;
  Fd sock_;                    // guarded by mu_
  pid_t pid_ = -1;             // the guard; guarded by mu_
  std::vector<pid_t> listed_;  // guarded by mu_
};

}  // namespace guard
#endif

// Started: a started child, and whether the guard lists it (it is then
// ours to take off the list once its group is killed and it is reaped).
struct Started {
  pid_t pid = -1;
  bool guarded = false;
};

// Unguard: takes a reaped bound child off the guard's list.
void Unguard(const Started& started) {
#if defined(__linux__)
  if (started.guarded) guard::Guard::Get().Forget(started.pid);
#else
  (void)started;
#endif
}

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
    Status watched = guard::Guard::Get().Watch(*pid);
    if (!watched.ok()) {
      // Without the guard the child's helpers could outlive us: no start.
      ::kill(-*pid, SIGKILL);
      ::kill(*pid, SIGKILL);
      while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return Error::FromErrno("fork/exec", path, watched.error().Errno());
    }
    return Started{*pid, true};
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
  return Started{pid, false};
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
    reaped_ = true;
    if (err == 0) Unguard(started_);
    if (err != 0) return Error::FromErrno("wait", "", err);
    return Decode(raw);
  }

 private:
  void KillLocked() noexcept {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  const pid_t pid_;
  const Started started_;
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
  // When set, asked for room before the handler sees a chunk; its error
  // fails the read as the limit does.
  const std::function<Status(size_t)>* reserve = nullptr;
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
