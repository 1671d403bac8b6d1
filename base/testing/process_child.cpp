// A child program for the process tests: it runs the actions named on its
// command line in order, so a test can make it write, wait, fork or end in a
// known way without a shell.
//
//   out N        N bytes of 'o' on standard output
//   err N        N bytes of 'e' on standard error
//   say TEXT     TEXT and a line feed on standard output
//   sleep MS     sleep MS milliseconds
//   exit N       exit with status N
//   raise SIG    end by signal SIG
//   pgid         "<pid> <pgid>" on standard output
//   env NAME     the variable's value, or "<unset>", on standard output
//   cwd          the working directory on standard output
//   stdin        "stdin <bytes read until end of input>" on standard output
//   fork-group MS  a helper that stays in our group, sleeps MS and exits;
//                  "helper <pid>" on standard output
//   fork-away MS   the same, but the helper leaves for a session of its own
//                  and keeps our standard output and error open
//   mark PATH    creates the file PATH
//   close        closes standard output and error
//   fds          "fds" and the numbers of our open descriptors, in order,
//                on standard output: "fds 0 1 2"
//   bound MS     starts "<this program> sleep MS" as a child that dies with
//                us (base::process's DieWithParent); "bound <pid>" on
//                standard output
//   bound-group MS  the same, but the child first starts a helper in its
//                group (fork-group MS)
//   orphan-now TOKEN  (first on the command line only) before anything of
//                the program runs, starts a helper in our group that sleeps ten
//                minutes, then kills our parent outright: a parent killed the
//                moment a child of its starts. TOKEN only marks the processes
//   bound-orphan TOKEN  starts "<this program> orphan-now TOKEN sleep 600000"
//                as a child that dies with us
//   capture N    captures N bytes of our own "out N" through
//                base::process::Run bounded at N bytes; on standard output
//                "size <bytes captured> capacity <buffer capacity>
//                rss <resident bytes before> peak <peak resident bytes>"
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/process.h"

namespace {

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(100);
    done += static_cast<size_t>(n);
  }
}

// StatusBytes: a "kB" figure of /proc/self/status in bytes, or -1.
long StatusBytes(const char* field) {
  char buf[8192];
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  const char* at = std::strstr(buf, field);
  if (at == nullptr) return -1;
  return std::atol(at + std::strlen(field)) * 1024;
}

// OpenDescriptors: our open descriptors, in order, but the one that lists
// them.
std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
#if defined(__linux__)
  DIR* dir = ::opendir("/proc/self/fd");
#else
  DIR* dir = ::opendir("/dev/fd");
#endif
  if (dir == nullptr) std::exit(106);
  while (const struct dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

void SleepMs(long ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }

void Helper(long ms, bool away) {
  pid_t pid = ::fork();
  if (pid < 0) std::exit(101);
  if (pid == 0) {
    if (away) ::setsid();
    SleepMs(ms);
    ::_exit(0);
  }
  WriteAll(1, "helper " + std::to_string(pid) + "\n");
}

// OrphanNow: the "orphan-now" action, run as the program is loaded, before
// its own start-up, so that it comes as soon after the exec as it can.
__attribute__((constructor(101))) void OrphanNow(int argc, char** argv, char** /*envp*/) {
  if (argc < 3 || std::strcmp(argv[1], "orphan-now") != 0) return;
  const pid_t parent = ::getppid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::usleep(600U * 1000 * 1000);
    ::_exit(0);
  }
  ::kill(parent, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string action = argv[i];
    std::string arg = i + 1 < argc ? argv[i + 1] : "";
    if (action == "pgid") {
      WriteAll(1, std::to_string(::getpid()) + " " + std::to_string(::getpgrp()) + "\n");
      continue;
    }
    if (action == "cwd") {
      char buf[4096];
      WriteAll(1, std::string(::getcwd(buf, sizeof buf) ? buf : "?") + "\n");
      continue;
    }
    if (action == "fds") {
      std::string line = "fds";
      for (int fd : OpenDescriptors()) line += " " + std::to_string(fd);
      WriteAll(1, line + "\n");
      continue;
    }
    if (action == "close") {
      ::close(1);
      ::close(2);
      continue;
    }
    if (action == "stdin") {
      char buf[4096];
      size_t total = 0;
      for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<size_t>(n);
      }
      WriteAll(1, "stdin " + std::to_string(total) + "\n");
      continue;
    }
    ++i;  // every other action takes one argument
    if (action == "out") {
      WriteAll(1, std::string(std::strtoul(arg.c_str(), nullptr, 10), 'o'));
    } else if (action == "err") {
      WriteAll(2, std::string(std::strtoul(arg.c_str(), nullptr, 10), 'e'));
    } else if (action == "say") {
      WriteAll(1, arg + "\n");
    } else if (action == "sleep") {
      SleepMs(std::atol(arg.c_str()));
    } else if (action == "exit") {
      return std::atoi(arg.c_str());
    } else if (action == "raise") {
      ::signal(std::atoi(arg.c_str()), SIG_DFL);
      ::raise(std::atoi(arg.c_str()));
    } else if (action == "env") {
      const char* v = std::getenv(arg.c_str());
      WriteAll(1, std::string(v ? v : "<unset>") + "\n");
    } else if (action == "fork-group") {
      Helper(std::atol(arg.c_str()), false);
    } else if (action == "fork-away") {
      Helper(std::atol(arg.c_str()), true);
    } else if (action == "capture") {
      const size_t n = std::strtoul(arg.c_str(), nullptr, 10);
      const long before = StatusBytes("VmRSS:");
      auto run = base::process::Run({argv[0], {"out", arg}}, {.StdoutMax = n});
      if (!run.ok()) {
        WriteAll(2, run.error().Text() + "\n");
        return 105;
      }
      WriteAll(1, "size " + std::to_string(run->Stdout.size()) + " capacity " +
                      std::to_string(run->Stdout.capacity()) + " rss " + std::to_string(before) +
                      " peak " + std::to_string(StatusBytes("VmHWM:")) + "\n");
    } else if (action == "orphan-now") {
      // Done as the program was loaded (OrphanNow).
    } else if (action == "bound" || action == "bound-group" || action == "bound-orphan") {
      std::vector<std::string> args = {"sleep", arg};
      if (action == "bound-group") args.insert(args.begin(), {"fork-group", arg});
      if (action == "bound-orphan") args = {"orphan-now", arg, "sleep", "600000"};
      base::process::Command cmd(argv[0], args);
      cmd.DieWithParent = true;
      auto child = base::process::StartBackground(cmd, nullptr);
      if (!child.ok()) return 104;
      // Kept for the rest of our life: dropping it would kill the child.
      auto* kept = new std::shared_ptr<base::process::Running>(std::move(*child));
      WriteAll(1, "bound " + std::to_string((*kept)->Pid()) + "\n");
    } else if (action == "mark") {
      int fd = ::open(arg.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return 102;
      ::close(fd);
    } else {
      WriteAll(2, "unknown action " + action + "\n");
      return 103;
    }
  }
  return 0;
}
