// Starting a child: the program's look-up, the start itself (posix_spawn, or
// for a child bound to us a clone and exec done by hand) and the state the
// child starts in.
#include "base/internal/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

#include <cerrno>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/fd.h"
#include "base/internal/process_guard.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"

extern char** environ;

// Whether posix_spawn can close every descriptor above the standard three
// itself (glibc 2.34 on); where it cannot, Linux starts every child by hand.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define TAVIK_SPAWN_CLOSES_FROM 1
#endif

namespace base::process {
namespace {

using internal::Started;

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
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// CloseAboveStandard: the child's side, before its exec: every descriptor
// above 0, 1 and 2 is closed at the exec, so the program gets none but its
// standard three, whatever we were given without close-on-exec by whoever
// started us. Raw system calls only (see CloneChild).
__attribute__((no_sanitize("address", "undefined"))) void CloseAboveStandard() {
  if (::syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  if (::syscall(SYS_close_range, 3, ~0U, 0) == 0) return;
  // No close_range (kernels before 5.9): each descriptor /proc lists is
  // marked; marking rather than closing keeps the listing as it was.
  const long dir =
      ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    struct Entry {
      unsigned long long ino;
      long long off;
      unsigned short reclen;
      unsigned char type;
      char name[1];
    };
    alignas(Entry) char buf[2048];
    long n;
    while ((n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
      for (long at = 0; at < n;) {
        const Entry* e = reinterpret_cast<const Entry*>(buf + at);
        at += e->reclen;
        long fd = 0;
        const char* c = e->name;
        for (; *c >= '0' && *c <= '9' && fd < (1L << 31); ++c) fd = fd * 10 + (*c - '0');
        if (*c == 0 && c != e->name && fd > 2 && fd != dir) {
          ::syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
        }
      }
    }
    ::syscall(SYS_close, dir);
    if (n == 0) return;
  }
  // Nor /proc: every number up to the descriptor limit (at most 65536).
  struct rlimit lim {};
  long top = 1 << 16;
  if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &lim) == 0 &&
      lim.rlim_cur < static_cast<rlim_t>(top)) {
    top = static_cast<long>(lim.rlim_cur);
  }
  for (long fd = 3; fd < top; ++fd) ::syscall(SYS_close, fd);
}

// CloneArgs: what the child of CloneExec is given, in memory it shares with
// its parent until it execs.
struct CloneArgs {
  pid_t parent;
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;
  int inFd, outFd, errFd;
  int guardSock;  // the guard's socket, which the child lists itself on;
                  // -1: a child not bound to us
  // Set by a child that could not exec; read once the parent resumes.
  int failedStep;
  int err;
  bool listed;  // the child listed itself with the guard
};
constexpr int kStepNone = -1;
constexpr int kStepExec = 0;
constexpr int kStepChdir = 1;
constexpr int kStepOrphaned = 2;
constexpr int kStepGuard = 3;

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
  if (a->guardSock >= 0) {
    // The parent-death signal, then the check that the parent did not die
    // before it was set: a child it would never reach must not run on.
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) goto failed;
    if (::syscall(SYS_getppid) != a->parent) {
      step = kStepOrphaned;
      goto failed;
    }
    // Listed with the guard before it runs: killed from here on, the parent
    // leaves the guard to end the child's group. Should the parent die after
    // the check above, its signal waits, blocked, and ends us before the exec.
    if (int err = internal::ListSelf(a->guardSock); err != 0) {
      errno = err;
      step = kStepGuard;
      goto failed;
    }
    a->listed = true;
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
  CloseAboveStandard();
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
// memory is copied), sets the parent-death signal, lists itself with the
// guard on `lease` and execs. The same start-up state and the same errors as
// posix_spawn's way; `guardRefused` when the guard did not take the child's
// message (nothing started). A lease without a socket starts a child that is
// not bound to us.
Result<pid_t> CloneExec(const std::string& path, char* const* argv, char* const* envp,
                        const Command& cmd, int inFd, int outFd, int errFd,
                        const internal::GuardLease& lease, bool& guardRefused) {
  CloneArgs args{.parent = ::getpid(),
                 .path = path.c_str(),
                 .argv = argv,
                 .envp = envp,
                 .dir = cmd.Dir.empty() ? nullptr : cmd.Dir.c_str(),
                 .inFd = inFd,
                 .outFd = outFd,
                 .errFd = errFd,
                 .guardSock = lease.sock.get(),
                 .failedStep = kStepNone,
                 .err = 0,
                 .listed = false};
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
  if (args.listed) internal::Unlisted(pid, lease.guard);
  guardRefused = args.failedStep == kStepGuard;
  if (args.failedStep == kStepChdir) return Error::FromErrno("chdir", cmd.Dir, args.err);
  if (args.failedStep == kStepOrphaned) return Error::FromErrno("fork/exec", path, ECHILD);
  return Error::FromErrno("fork/exec", path, args.err);
}
#endif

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
    // A guard that went away (killed) refuses the child's message: a new one
    // is started and the start tried once more.
    for (int attempt = 0;; ++attempt) {
      Result<internal::GuardLease> lease = internal::LeaseGuard();
      if (!lease.ok()) return Error::FromErrno("fork/exec", path, lease.error().Errno());
      bool guardRefused = false;
      Result<pid_t> pid =
          CloneExec(path, cargv.data(), envp, cmd, inFd, outFd, errFd, *lease, guardRefused);
      if (guardRefused) {
        internal::GuardLost(lease->guard);
        if (attempt == 0) continue;
      }
      if (!pid.ok()) return pid.error();
      Status listed = internal::Listed(*pid, lease->guard);
      if (!listed.ok()) {
        // Without the guard the child's helpers could outlive us: no start.
        ::kill(-*pid, SIGKILL);
        ::kill(*pid, SIGKILL);
        while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return Error::FromErrno("fork/exec", path, listed.error().Errno());
      }
      return Started{*pid, true};
    }
  }
#if !defined(TAVIK_SPAWN_CLOSES_FROM)
  {
    // This posix_spawn cannot close what we were given without
    // close-on-exec: the same start by hand, unbound.
    bool guardRefused = false;
    Result<pid_t> pid = CloneExec(path, cargv.data(), envp, cmd, inFd, outFd, errFd,
                                  internal::GuardLease{}, guardRefused);
    if (!pid.ok()) return pid.error();
    return Started{*pid, false};
  }
#endif
#endif

  SpawnAttr attr;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setpgroup(&attr.attr, 0);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP;
#if defined(__APPLE__)
  // Only what the file actions below set up reaches the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&attr.attr, flags);

  FileActions fa;
  if (inFd < 0) {
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa.actions, inFd, 0);
  }
  posix_spawn_file_actions_adddup2(&fa.actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa.actions, errFd, 2);
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa.actions, cmd.Dir.c_str());
#if defined(TAVIK_SPAWN_CLOSES_FROM)
  // Nothing above the standard three reaches the child, not even what we
  // were given without close-on-exec by whoever started us.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
#endif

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

}  // namespace

namespace internal {

Status AboveStandard(Fd& f) {
  if (f.get() > 2) return Status::Ok();
  int moved = ::fcntl(f.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Error::FromErrno("fcntl", "", errno);
  f = Fd(moved);
  return Status::Ok();
}

Result<fd::Pipe> MakePipe() {
  Result<fd::Pipe> p = fd::MakePipe();
  if (!p.ok()) return p.error();
  for (Fd* end : {&p->Read, &p->Write}) {
    Status s = AboveStandard(*end);
    if (!s.ok()) return s.error();
  }
  return p;
}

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

}  // namespace internal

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

}  // namespace base::process
