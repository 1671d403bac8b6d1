/*
 * Routes SIGINT and SIGTERM to a callback instead of their default action. The constructor blocks
 * them and starts a thread that takes each with sigwait. The destructor sets ending_ first, then
 * wakes that thread with SIGTERM, joins it and restores the saved mask.
 */
#include "internal/daemon/signal_capture.h"

#include <utility>

namespace vesk::daemon {
namespace {

sigset_t captured() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalCapture::SignalCapture(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  const sigset_t set = captured();
  // The mask is set before the thread starts, so the thread inherits it and sigwait can take the
  // signals.
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
  waiter_ = std::thread([this, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // The destructor wakes the thread with a signal of its own.
      if (ending_.load()) return;
      onSignal_(sig);
    }
  });
}

SignalCapture::~SignalCapture() {
  ending_.store(true);
  pthread_kill(waiter_.native_handle(), SIGTERM);
  waiter_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace vesk::daemon
