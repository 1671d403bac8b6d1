#include "testing/guard.h"

#if defined(__linux__)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/proc_info.h"
#include "base/testing/process_helpers.h"
#endif

namespace testkit {
#if defined(__linux__)
namespace {

// The guard's name in the process list (at most 15 bytes).
constexpr char kGuardName[] = "testkit-guard";

// How long the guard keeps killing what is left before it gives up: a
// process stuck in the kernel may take its time to end, but not forever.
constexpr long kGiveUpSeconds = 60;

// StatusField: the number after "<field>:" in /proc/self/status; -1 when it
// cannot be read.
long StatusField(const std::string& field) {
  base::Result<std::string> status = base::testing::ProcFile("/proc/self/status");
  if (!status.ok()) return -1;
  const size_t at = ("\n" + *status).find("\n" + field + ":");
  return at == std::string::npos ? -1 : std::atol(status->c_str() + at + field.size() + 1);
}

// Guardable: whether this run of the test binary gets a guard (see guard.h
// for those that do not).
bool Guardable(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0) return false;
  }
  // A fork copies only the calling thread: one running before main would
  // be missing from the tests.
  return StatusField("TracerPid") == 0 && StatusField("Threads") == 1;
}

// Children: the processes whose parent we are, ended or not: the kernel's
// list of them, or where it keeps none, every process's parent looked up.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  base::Result<std::string> list =
      base::testing::ProcFile("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  if (list.ok()) {
    for (const char* p = list->c_str(); *p != '\0';) {
      char* end = nullptr;
      const long pid = std::strtol(p, &end, 10);
      if (end == p) break;
      if (pid > 0) children.push_back(static_cast<pid_t>(pid));
      p = end;
    }
    return children;
  }
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  const pid_t self = ::getpid();
  while (const struct dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const auto pid = static_cast<pid_t>(std::atol(e->d_name));
    if (base::procinfo::ParentOf(pid) == self) children.push_back(pid);
  }
  ::closedir(proc);
  return children;
}

// CloseAllBut: closes every descriptor but those in `keep`, so the guard
// holds none of the test binary's (its output pipes above all: whoever
// reads them waits for every copy to close).
void CloseAllBut(std::initializer_list<int> keep) {
  std::vector<int> open;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  while (const struct dirent* e = ::readdir(fds)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') open.push_back(std::atoi(e->d_name));
  }
  ::closedir(fds);  // closes its own descriptor, listed above
  for (int fd : open) {
    bool kept = false;
    for (int k : keep) kept = kept || k == fd;
    if (!kept) ::close(fd);
  }
}

long Now() {
  struct timespec t {};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long>(t.tv_sec);
}

// Drain: empties the SIGCHLD descriptor (non-blocking) once it turned
// readable.
void Drain(int sigfd) {
  struct signalfd_siginfo info;
  std::span<char> buf(reinterpret_cast<char*>(&info), sizeof info);
  for (base::Result<size_t> n = base::fd::Read(sigfd, buf, ""); n.ok() && *n > 0;
       n = base::fd::Read(sigfd, buf, "")) {
  }
}

// ReapAll: reaps every child that has ended; the runner's status in `raw`
// once it has. False when no child is left at all.
bool ReapAll(pid_t runner, int& raw, bool& runnerEnded) {
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (pid == runner) {
        raw = status;
        runnerEnded = true;
      }
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    return !(pid < 0 && errno == ECHILD);
  }
}

// EndEverything: kills our children until none is left. A child killed
// leaves its own children to us, and they are killed in the next round.
// Only we reap our children, so until we do a child's pid is its own: a
// kill never reaches a stranger.
void EndEverything(pid_t runner, int sigfd, int& raw, bool& runnerEnded) {
  const long giveUp = Now() + kGiveUpSeconds;
  while (ReapAll(runner, raw, runnerEnded) && Now() < giveUp) {
    for (pid_t child : Children()) ::kill(child, SIGKILL);
    base::Result<uint32_t> ready = base::fd::WaitReadable({sigfd}, std::chrono::milliseconds(100));
    if (ready.ok() && *ready != 0) Drain(sigfd);
  }
}

// Guard: the guard's body. It waits for the runner's end or the first
// process's, reaping orphans meanwhile, ends everything left, and reports
// the runner's end to the first process when that still waits for it.
[[noreturn]] void Guard(pid_t runner, int life, int report, int sigfd) {
  int raw = 0;
  bool runnerEnded = false;
  for (;;) {
    base::Result<uint32_t> ready = base::fd::WaitReadable({life, sigfd}, base::fd::kNoTimeout);
    if (!ready.ok()) break;
    if ((*ready & 2u) != 0) {
      Drain(sigfd);
      (void)ReapAll(runner, raw, runnerEnded);
    }
    // The first process writes nothing: readable means it is gone.
    if (runnerEnded || (*ready & 1u) != 0) break;
  }
  // Once the first process is gone nobody waits for the report.
  const bool tell = runnerEnded;
  EndEverything(runner, sigfd, raw, runnerEnded);
  if (tell) {
    (void)base::fd::WriteAllSignalSafe(
        report, std::string_view(reinterpret_cast<const char*>(&raw), sizeof raw));
  }
  ::_exit(0);
}

// AwaitEnd: the first process's part: it ends as the runner ended, once the
// guard says how; should the guard go without saying, it fails.
[[noreturn]] void AwaitEnd(int report) {
  int raw = 0;
  size_t got = 0;
  while (got < sizeof raw) {
    base::Result<size_t> n = base::fd::Read(
        report, std::span<char>(reinterpret_cast<char*>(&raw) + got, sizeof raw - got), "");
    if (!n.ok() || *n == 0) break;
    got += *n;
  }
  if (got < sizeof raw) {
    (void)base::fd::WriteAllSignalSafe(2, "testkit: the test guard ended before the tests did\n");
    ::_exit(1);
  }
  if (WIFEXITED(raw)) ::_exit(WEXITSTATUS(raw));
  const int sig = WTERMSIG(raw);
  // The runner left its core, if any; a second one would tell nothing.
  struct rlimit none = {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace

void GuardTestBinary(int argc, char** argv) {
  if (!Guardable(argc, argv)) return;
  int life[2], report[2];
  if (::pipe2(life, O_CLOEXEC) != 0) return;
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(life[0]);
    ::close(life[1]);
    return;
  }
  const pid_t guard = ::fork();
  if (guard < 0) {
    for (int fd : {life[0], life[1], report[0], report[1]}) ::close(fd);
    return;
  }
  if (guard > 0) {
    ::close(life[0]);
    ::close(report[1]);
    AwaitEnd(report[0]);
  }
  // The guard. Its copy of the first process's end would keep the pipe open.
  ::close(life[1]);
  ::close(report[0]);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t all, old;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &old);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  const int sigfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  const pid_t self = ::getpid();
  const pid_t runner = sigfd < 0 ? -1 : ::fork();
  if (runner == 0) {
    // The runner: the tests, in the first process's group and session.
    for (int fd : {life[0], report[1], sigfd}) ::close(fd);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::raise(SIGKILL);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return;
  }
  if (runner < 0) ::_exit(1);  // the first process says the guard went
  ::setsid();
  ::prctl(PR_SET_NAME, kGuardName, 0, 0, 0);
  CloseAllBut({life[0], report[1], sigfd});
  Guard(runner, life[0], report[1], sigfd);
}

#else

void GuardTestBinary(int, char**) {}

#endif
}  // namespace testkit
