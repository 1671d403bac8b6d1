// The program loop: owns the terminal while a root model runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/errors.h"
#include "tui/runtime.h"

namespace tui {

struct ProgramOptions {
  int InputFd = 0;   // keys are read here; -1 reads none
  int OutputFd = 1;  // frames are written here; -1 writes none
  // Take over the terminal: raw mode, alternate screen, hidden cursor,
  // bracketed paste, window-size messages on resize, colour profile and
  // background detection (once per process). Without it (tests) the program
  // only runs the loop, with the size below.
  bool Terminal = true;
  int Width = 80;  // the size sent at start when Terminal is false
  int Height = 24;
  // The shortest time between two frames (60 a second): a change that a
  // command's result or a timer made within that time of the last frame is
  // drawn at its end, with whatever else came meanwhile, so a stream of
  // results is not drawn once per result. What the user did (a key, a paste,
  // a resize) is drawn at once. Zero draws after every round.
  std::chrono::nanoseconds FrameTime{1'000'000'000 / 60};
};

// Program: runs `model` until a Quit. The first message is the window size,
// then the model's Init command runs; every message goes to Update, every
// returned command runs on a thread of its own, and the view is drawn after
// each round of messages that changed something (see FrameTime). The
// terminal is restored on every way out: quit, error, exception, SIGINT,
// SIGTERM, SIGHUP, and (as far as a signal handler can) fatal signals.
class Program {
 public:
  Program(Model& model, ProgramOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Run: blocks until the program ends. Errors: the terminal could not be
  // set up; "program was interrupted" (SIGINT), "program was terminated"
  // (SIGTERM) or "program's terminal hung up" (SIGHUP); "program failed:
  // <what>" when Update, View or a command threw.
  // Call once.
  base::Status Run();

  // Send: hands a message to the loop from any thread (dropped once the
  // program has ended).
  void Send(Msg msg);
  // Sender: Send as a function that commands may keep: it holds the loop's
  // queue, not the Program, so it may be called from any thread at any time,
  // also after the Program is gone (the message is then dropped). A message
  // sent this way reaches the root model unaddressed, whoever sent it.
  std::function<void(Msg)> Sender();

  struct State;

 private:
  Model& model_;
  ProgramOptions options_;
  std::shared_ptr<State> state_;
};

}  // namespace tui
