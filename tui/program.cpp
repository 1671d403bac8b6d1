#include "tui/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/fd.h"
#include "tui/color.h"
#include "tui/keys.h"
#include "tui/renderer.h"

namespace tui {
namespace {

// Messages only the loop sees.
struct SignalMsg {
  int Signal;
};
struct FailureMsg {
  std::string What;
};

constexpr auto kEscTimeout = std::chrono::milliseconds(50);
// A paste may arrive in pieces with pauses; wait longer before giving up on
// its end marker.
constexpr auto kPasteTimeout = std::chrono::milliseconds(2000);
constexpr auto kBackgroundTimeout = std::chrono::milliseconds(200);

constexpr std::string_view kEnter = "\x1b[?1049h\x1b[?25l\x1b[?2004h\x1b[H\x1b[2J";
constexpr std::string_view kLeave = "\x1b[0m\x1b[?2004l\x1b[?25h\x1b[?1049l";

// The terminal is written on a best-effort basis: a closed or broken output
// leaves nothing to tell the user on.
void WriteAll(int fd, std::string_view data) {
  if (fd >= 0) (void)base::fd::WriteAll(fd, data, "");
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// What a fatal-signal handler needs to put the terminal back; plain data so
// the handler touches nothing else.
struct Restore {
  std::atomic<bool> active{false};
  int inFd = -1;
  int outFd = -1;
  struct termios saved {};
  struct sigaction previous[std::size(kFatalSignals)]{};
};
Restore gRestore;

// Self-pipe for SIGWINCH, SIGINT, SIGTERM and SIGHUP: the handlers only write the
// signal number into it.
std::atomic<int> gSignalPipe{-1};

void OnSignal(int sig) {
  int fd = gSignalPipe.load();
  if (fd >= 0) {
    char b = static_cast<char>(sig);
    (void)base::fd::WriteAllSignalSafe(fd, std::string_view(&b, 1));
  }
}

// Puts the terminal back, then lets the handler that was there before (a
// crash reporter, or the default action) deal with the signal.
void OnFatal(int sig) {
  if (gRestore.active.exchange(false)) {
    ::tcsetattr(gRestore.inFd, TCSAFLUSH, &gRestore.saved);
    (void)base::fd::WriteAllSignalSafe(gRestore.outFd, kLeave);
  }
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &gRestore.previous[i], nullptr);
  }
  ::raise(sig);
}

bool WindowSize(int fd, int* w, int* h) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return false;
  *w = ws.ws_col;
  *h = ws.ws_row;
  return true;
}

}  // namespace

// How many messages may wait for the loop. Senders (command threads, the
// input reader) wait while it is full, which only happens when the loop falls
// far behind.
constexpr size_t kQueueCapacity = 4096;

struct Program::State {
  base::Channel<Msg> queue{kQueueCapacity};

  // Dropped once the program has ended (the channel is closed then).
  void Push(Msg m) {
    if (!m.Empty()) (void)queue.Send(std::move(m));
  }
};

namespace {

// Runs one command and queues its result; the state is shared so a result
// that arrives after the program ended is dropped harmlessly.
void RunCmd(Program::State& state, const Cmd& cmd) {
  try {
    state.Push(cmd());
  } catch (const std::exception& e) {
    state.Push(FailureMsg{e.what()});
  } catch (...) {
    state.Push(FailureMsg{"unknown exception in command"});
  }
}

// Runs one command on its lane, or else on a thread of its own.
void Spawn(const std::shared_ptr<Program::State>& state, Cmd cmd) {
  if (!cmd) return;
  if (const auto* laned = cmd.target<LanedCmd>()) {
    laned->lane->Run([state, cmd = laned->cmd] { RunCmd(*state, cmd); });
    return;
  }
  std::thread([state, cmd = std::move(cmd)] { RunCmd(*state, cmd); }).detach();
}

// The terminal while the program owns it.
class TerminalSession {
 public:
  TerminalSession(int in, int out) : in_(in), out_(out) {}
  ~TerminalSession() { Leave(); }

  base::Status Enter() {
    if (::tcgetattr(in_, &saved_) != 0) return base::Error::FromErrno("tcgetattr", "", errno);
    struct termios raw = saved_;
    raw.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    gRestore.inFd = in_;
    gRestore.outFd = out_;
    gRestore.saved = saved_;
    gRestore.active.store(true);
    installed_ = true;
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
      struct sigaction sa {};
      sa.sa_handler = OnFatal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = 0;
      ::sigaction(kFatalSignals[i], &sa, &gRestore.previous[i]);
    }
    if (::tcsetattr(in_, TCSAFLUSH, &raw) != 0) {
      int err = errno;
      Leave();
      return base::Error::FromErrno("tcsetattr", "", err);
    }
    entered_ = true;
    WriteAll(out_, kEnter);
    return {};
  }

  void Leave() {
    if (!installed_) return;
    installed_ = false;
    bool restore = gRestore.active.exchange(false);
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
      ::sigaction(kFatalSignals[i], &gRestore.previous[i], nullptr);
    }
    if (restore && entered_) {
      WriteAll(out_, kLeave);
      ::tcsetattr(in_, TCSAFLUSH, &saved_);
    }
    entered_ = false;
  }

 private:
  int in_, out_;
  struct termios saved_ {};
  bool entered_ = false;
  bool installed_ = false;
};

// Asks the terminal for its background colour, falling back to COLORFGBG,
// then dark. Bytes read that are not part of the answers (keys typed meanwhile)
// are returned in `rest`.
bool DetectDarkBackground(int in, int out, std::string* rest) {
  WriteAll(out, "\x1b]11;?\x07\x1b[c");
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + kBackgroundTimeout;
  for (;;) {
    // The device-attributes answer comes after the colour answer on every
    // terminal, so it ends the wait early.
    size_t da = got.find("\x1b[?");
    if (da != std::string::npos && got.find('c', da) != std::string::npos) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    base::Result<uint32_t> r = base::fd::WaitReadable({in}, left);
    if (!r.ok() || *r == 0) break;
    char buf[256];
    base::Result<size_t> n = base::fd::Read(in, buf, "");
    if (!n.ok() || *n == 0) break;
    got.append(buf, *n);
  }
  *rest = got;  // the decoder swallows the answers themselves
  if (auto dark = ParseBackgroundReply(got)) return *dark;
  if (const char* fgbg = std::getenv("COLORFGBG")) {
    if (auto dark = ParseColorFgBg(fgbg)) return *dark;
  }
  return true;
}

std::once_flag gBackgroundOnce;

// SIGWINCH, SIGINT, SIGTERM and SIGHUP go to the self-pipe while installed.
class SignalHandlers {
 public:
  void Install(int pipeWrite) {
    gSignalPipe.store(pipeWrite);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &saved_[i]);
    installed_ = true;
  }
  ~SignalHandlers() {
    if (!installed_) return;
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
    gSignalPipe.store(-1);
  }

 private:
  static constexpr int kSignals[] = {SIGWINCH, SIGINT, SIGTERM, SIGHUP};
  struct sigaction saved_[std::size(kSignals)]{};
  bool installed_ = false;
};

}  // namespace

Program::Program(Model& model, ProgramOptions options)
    : model_(model), options_(options), state_(std::make_shared<State>()) {}

Program::~Program() { state_->queue.Close(); }

void Program::Send(Msg msg) { state_->Push(std::move(msg)); }

std::function<void(Msg)> Program::Sender() {
  return [state = state_](Msg msg) { state->Push(std::move(msg)); };
}

base::Status Program::Run() {
  const bool terminal = options_.Terminal;
  const int in = options_.InputFd;
  const int out = options_.OutputFd;
  std::string early;
  int width = options_.Width, height = options_.Height;

  base::fd::Pipe signalPipe;
  base::Result<base::fd::Pipe> stopPipe = base::fd::MakePipe();
  if (!stopPipe.ok()) return stopPipe.error();
  // Handlers go in before the terminal changes and come out after it is
  // restored, so no SIGINT, SIGTERM or SIGHUP can leave it raw.
  SignalHandlers handlers;
  if (terminal) {
    base::Result<base::fd::Pipe> p = base::fd::MakePipe(O_NONBLOCK);
    if (!p.ok()) return p.error();
    signalPipe = std::move(*p);
    handlers.Install(signalPipe.Write.get());
  }
  TerminalSession session(in, out);
  if (terminal) {
    if (auto st = session.Enter(); !st.ok()) return st;
    SetColorProfile(DetectColorProfile());
    std::call_once(gBackgroundOnce,
                   [&] { SetHasDarkBackground(DetectDarkBackground(in, out, &early)); });
    if (!WindowSize(out, &width, &height) && !WindowSize(in, &width, &height)) {
      width = options_.Width;
      height = options_.Height;
    }
  }

  // Input and signals are watched by one thread; it ends when the stop pipe
  // is written.
  auto state = state_;
  int sigRead = signalPipe.Read.get();
  int stopRead = stopPipe->Read.get();
  std::thread reader([state, in, out, sigRead, stopRead, early] {
    KeyDecoder decoder;
    for (auto& m : decoder.Feed(early)) state->Push(std::move(m));
    for (;;) {
      auto timeout = base::fd::kNoTimeout;
      if (decoder.Pending()) timeout = decoder.InPaste() ? kPasteTimeout : kEscTimeout;
      base::Result<uint32_t> ready = base::fd::WaitReadable({stopRead, in, sigRead}, timeout);
      if (!ready.ok() || (*ready & 1u)) return;
      if (*ready == 0) {
        for (auto& m : decoder.Flush()) state->Push(std::move(m));
        continue;
      }
      if (*ready & 4u) {
        char sigs[16];
        base::Result<size_t> n = base::fd::Read(sigRead, sigs, "");
        for (size_t i = 0; n.ok() && i < *n; ++i) {
          int sig = static_cast<unsigned char>(sigs[i]);
          if (sig == SIGWINCH) {
            int w = 0, h = 0;
            if (WindowSize(out, &w, &h) || WindowSize(in, &w, &h)) state->Push(WindowSizeMsg{w, h});
          } else {
            state->Push(SignalMsg{sig});
          }
        }
      }
      if (*ready & 2u) {
        char buf[4096];
        base::Result<size_t> n = base::fd::Read(in, buf, "");
        if (!n.ok() && n.error().Errno() == EAGAIN) continue;
        if (!n.ok() || *n == 0) {
          // Input closed: stop watching it but keep serving signals.
          for (;;) {
            base::Result<uint32_t> rest = base::fd::WaitReadable({stopRead, sigRead}, base::fd::kNoTimeout);
            if (!rest.ok() || (*rest & 1u)) return;
            char sigs[16];
            base::Result<size_t> k = base::fd::Read(sigRead, sigs, "");
            for (size_t i = 0; k.ok() && i < *k; ++i) {
              int sig = static_cast<unsigned char>(sigs[i]);
              if (sig != SIGWINCH) state->Push(SignalMsg{sig});
            }
          }
        }
        for (auto& m : decoder.Feed(std::string_view(buf, *n))) state->Push(std::move(m));
      }
    }
  });

  Renderer renderer;
  renderer.Resize(width, height);
  base::Status result;
  using Clock = std::chrono::steady_clock;
  const auto frameTime = std::chrono::duration_cast<Clock::duration>(options_.FrameTime);
  Clock::time_point lastFrame;
  bool framePending = false;  // a change waits for its frame's time
  auto draw = [&] {
    std::string frame = renderer.Frame(model_.View());
    if (!frame.empty()) WriteAll(out, frame);
    lastFrame = Clock::now();
    framePending = false;
  };

  try {
    state_->Push(WindowSizeMsg{width, height});
    Spawn(state_, model_.Init());
    draw();
    bool quit = false;
    while (!quit) {
      std::optional<Msg> first = framePending ? state_->queue.ReceiveUntil(lastFrame + frameTime)
                                              : state_->queue.Receive();
      if (!first) {
        if (state_->queue.Closed()) break;  // the program is going away
        draw();                             // the waiting change's time came
        continue;
      }
      // Only messages that reach the model (or the renderer) can change the
      // frame: a batch that only started commands is not drawn again, which
      // halves the frames of a stream of results that each start more work.
      bool changed = false;
      bool byUser = false;  // a key, a paste or a resize: drawn at once
      std::vector<Msg> batch;
      batch.push_back(std::move(*first));
      for (Msg& m : state_->queue.Drain()) batch.push_back(std::move(m));
      for (auto& msg : batch) {
        // Look through routing envelopes for the runtime's own messages.
        const Msg* inner = &msg;
        bool gone = false;
        std::vector<const RoutedMsg*> chain;
        while (auto* r = inner->As<RoutedMsg>()) {
          gone = gone || r->Gone();
          chain.push_back(r);
          inner = &r->Inner();
        }
        if (gone) continue;  // its owner no longer exists
        if (auto* s = inner->As<SignalMsg>()) {
          result = base::Error(s->Signal == SIGINT   ? "program was interrupted"
                               : s->Signal == SIGHUP ? "program's terminal hung up"
                                                     : "program was terminated");
          quit = true;
          break;
        }
        if (auto* f = inner->As<FailureMsg>()) {
          result = base::Error("program failed: " + f->What);
          quit = true;
          break;
        }
        if (inner->As<QuitMsg>()) {
          quit = true;
          break;
        }
        if (inner->As<RepaintMsg>()) {
          renderer.Repaint();
          changed = true;
          continue;
        }
        if (auto* b = inner->As<BatchMsg>()) {
          for (const Cmd& c : b->Cmds) {
            Cmd bound = c;
            for (auto it = chain.rbegin(); it != chain.rend(); ++it)
              bound = Rebind(**it, std::move(bound));
            Spawn(state_, std::move(bound));
          }
          continue;
        }
        if (auto* w = inner->As<WindowSizeMsg>(); w && chain.empty())
          renderer.Resize(w->Width, w->Height);
        if (chain.empty() &&
            (inner->As<KeyMsg>() || inner->As<PasteMsg>() || inner->As<WindowSizeMsg>()))
          byUser = true;
        changed = true;
        Spawn(state_, model_.Update(msg));
      }
      if (!quit && changed) {
        if (byUser || Clock::now() - lastFrame >= frameTime) {
          draw();
        } else {
          framePending = true;
        }
      }
    }
  } catch (const std::exception& e) {
    result = base::Error(std::string("program failed: ") + e.what());
  } catch (...) {
    result = base::Error("program failed: unknown exception");
  }

  state_->queue.Close();
  (void)state_->queue.Drain();
  WriteAll(stopPipe->Write.get(), "x");
  reader.join();
  session.Leave();
  return result;
}

}  // namespace tui
