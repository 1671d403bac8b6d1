// Runs tavik-tui in a pseudo-terminal, answers its terminal queries as a
// terminal does, and times what appears on the screen.
//
//   tavik-bench-first-frame <tavik-tui> list
//       prints "<first frame ms> <list ms> <list realtime ns>": the loading
//       screen and the list ("Projects (") after the start, and the wall-clock
//       moment the list arrived (to compare with the end of discovery's last
//       git call);
//   tavik-bench-first-frame <tavik-tui> console
//       after the loading screen sends ctrl+l and, once the console shows,
//       "b"; prints "<console ms> <back ms> <loading>": the time from each
//       key to its screen, and 1 when the list had not appeared by then
//       (discovery still running).
//
// The program runs with our environment (the caller sets HOME,
// XDG_CONFIG_HOME, TMPDIR and PATH) and TERM=xterm-256color, in a 120 × 40
// terminal. It is ended with "q", and killed with whatever it started when it
// has not gone 10 s later. Exit status 1 when a screen never came (60 s).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kScreenTimeout = std::chrono::seconds(60);

// Screen: the program's output as it arrives, with its terminal control
// sequences taken out of `text` and its queries answered.
class Screen {
 public:
  explicit Screen(int master) : master_(master) {}

  // WaitFor: the moment `needle` appeared in the text after `from` (a
  // position in text()), or nullopt at the deadline or when output ends.
  std::optional<Clock::time_point> WaitFor(std::string_view needle, size_t from = 0) {
    auto deadline = Clock::now() + kScreenTimeout;
    for (;;) {
      if (text_.find(needle, from) != std::string::npos) return arrived_;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !readSome(left)) return std::nullopt;
    }
  }
  const std::string& text() const { return text_; }
  void Send(std::string_view keys) { (void)base::fd::WriteAll(master_, keys, "pty"); }

 private:
  bool readSome(std::chrono::milliseconds timeout) {
    base::Result<uint32_t> ready = base::fd::WaitReadable({master_}, timeout);
    if (!ready.ok() || *ready == 0) return false;
    char buf[65536];
    base::Result<size_t> n = base::fd::Read(master_, buf, "pty");
    if (!n.ok() || *n == 0) return false;
    arrived_ = Clock::now();
    raw_.append(buf, *n);
    answerQueries();
    strip(std::string_view(buf, *n));
    return true;
  }

  // answerQueries: a dark background and the device attributes, once each.
  void answerQueries() {
    if (!answeredColour_ && raw_.find("\x1b]11;?") != std::string::npos) {
      answeredColour_ = true;
      Send("\x1b]11;rgb:0000/0000/0000\x07");
    }
    if (!answeredDevice_ && raw_.find("\x1b[c") != std::string::npos) {
      answeredDevice_ = true;
      Send("\x1b[?62;22c");
    }
  }

  // strip: escape sequences (CSI, OSC and two-byte ones) left out.
  void strip(std::string_view bytes) {
    for (char c : bytes) {
      switch (state_) {
        case kText:
          if (c == '\x1b') {
            state_ = kEscape;
          } else {
            text_ += c;
          }
          break;
        case kEscape:
          state_ = c == '[' ? kCsi : c == ']' ? kOsc : kText;
          break;
        case kCsi:
          if (c >= 0x40 && c <= 0x7e) state_ = kText;
          break;
        case kOsc:
          if (c == '\x07') state_ = kText;
          if (c == '\x1b') state_ = kEscape;  // ESC \ ends it
          break;
      }
    }
  }

  enum { kText, kEscape, kCsi, kOsc } state_ = kText;
  int master_;
  std::string raw_;
  std::string text_;
  Clock::time_point arrived_;
  bool answeredColour_ = false;
  bool answeredDevice_ = false;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// spawnInTerminal: `argv` as the leader of a new session whose controlling
// terminal is the pty's other end.
pid_t spawnInTerminal(const std::string& slave, const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, slave.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("TERM=")) continue;
    env.emplace_back(*e);
  }
  env.emplace_back("TERM=xterm-256color");
  std::vector<char*> cargv, cenv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = -1;
  int err = posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return err == 0 ? pid : -1;
}

// finish: "q", then up to 10 s for the end; the session is killed after that.
void finish(Screen& screen, pid_t pid) {
  screen.Send("q");
  auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);  // whatever it left behind in its session
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string_view(argv[2]) != "list" && std::string_view(argv[2]) != "console")) {
    std::fprintf(stderr, "usage: tavik-bench-first-frame <tavik-tui> list|console\n");
    return 2;
  }
  const std::string mode = argv[2];
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    std::perror("bench: pseudo-terminal");
    return 2;
  }
  base::Fd owned(master);
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) {
    std::perror("bench: ptsname");
    return 2;
  }
  struct winsize size {};
  size.ws_col = 120;
  size.ws_row = 40;
  ::ioctl(master, TIOCSWINSZ, &size);

  Screen screen(master);
  Clock::time_point start = Clock::now();
  pid_t pid = spawnInTerminal(name, {argv[1]});
  if (pid < 0) {
    std::perror("bench: spawn");
    return 2;
  }
  int rc = 0;
  std::optional<Clock::time_point> first = screen.WaitFor("Discovering projects...");
  if (!first) {
    std::fprintf(stderr, "bench: no loading screen; screen text:\n%s\n", screen.text().c_str());
    rc = 1;
  } else if (mode == "list") {
    std::optional<Clock::time_point> list = screen.WaitFor("Projects (");
    auto wall = std::chrono::system_clock::now();
    if (!list) {
      std::fprintf(stderr, "bench: the list never came\n");
      rc = 1;
    } else {
      // The list's moment on the wall clock, for the comparison with git's.
      auto listWall = wall - (Clock::now() - *list);
      std::printf("%.1f %.1f %lld\n", ms(*first - start), ms(*list - start),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             listWall.time_since_epoch())
                                             .count()));
    }
  } else {
    size_t mark = screen.text().size();
    Clock::time_point sent = Clock::now();
    screen.Send("\x0c");  // ctrl+l
    std::optional<Clock::time_point> console = screen.WaitFor("Activity Console", mark);
    if (!console) {
      std::fprintf(stderr, "bench: the console never came\n");
      rc = 1;
    } else {
      mark = screen.text().size();
      Clock::time_point back = Clock::now();
      screen.Send("b");
      std::optional<Clock::time_point> loading = screen.WaitFor("Discovering projects...", mark);
      if (!loading) {
        std::fprintf(stderr, "bench: the loading screen never came back\n");
        rc = 1;
      } else {
        bool stillLoading = screen.text().find("Projects (") == std::string::npos;
        std::printf("%.1f %.1f %d\n", ms(*console - sent), ms(*loading - back), stillLoading ? 1 : 0);
      }
    }
  }
  finish(screen, pid);
  std::fflush(stdout);
  return rc;
}
