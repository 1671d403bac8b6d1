// Signal capture: SIGINT and SIGTERM end the daemon's stop context instead of
// the process.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace vesk::daemon {

// SignalCapture: blocks SIGINT and SIGTERM in the calling thread (every
// thread started later inherits the mask, so the signals reach no thread but
// this capture's) and runs one thread that takes them with sigwait and calls
// `onSignal` for each. The destructor ends the capture: the thread is woken
// and joined, and the calling thread's signal mask restored, so from then on
// the signals take their default action again.
// REQUIRES: constructed before any other thread of the process starts, and
// destroyed on the thread that constructed it.
class SignalCapture {
 public:
  explicit SignalCapture(std::function<void(int sig)> onSignal);
  ~SignalCapture();
  SignalCapture(const SignalCapture&) = delete;
  SignalCapture& operator=(const SignalCapture&) = delete;

 private:
  sigset_t previous_;
  std::atomic<bool> ending_{false};
  std::function<void(int)> onSignal_;
  std::thread waiter_;
};

}  // namespace vesk::daemon
