#include "internal/daemon/signal_capture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/testing/process_helpers.h"

namespace vesk::daemon {
namespace {

bool blocked(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

// Each case runs in a child process of its own: the signals go to the whole
// process, and the test binary's other threads must not see them.
void captureThenDefault() {
  std::atomic<int> got = 0;
  {
    SignalCapture capture([&](int sig) { got = sig; });
    if (!blocked(SIGTERM) || !blocked(SIGINT)) _exit(10);
    // A thread started now inherits the mask: the signal reaches the capture.
    std::thread worker([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
    kill(getpid(), SIGTERM);
    if (!base::testing::Eventually([&] { return got == SIGTERM; }, std::chrono::seconds(60))) {
      _exit(11);
    }
    kill(getpid(), SIGINT);
    if (!base::testing::Eventually([&] { return got == SIGINT; }, std::chrono::seconds(60))) {
      _exit(12);
    }
    worker.join();
  }
  if (blocked(SIGTERM) || blocked(SIGINT)) _exit(13);
  // Capture has ended: the default action again.
  kill(getpid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  _exit(14);
}

TEST(SignalCaptureDeathTest, TakesTheSignalsWhileItLastsAndRestoresTheDefaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(captureThenDefault(), ::testing::KilledBySignal(SIGTERM), "");
}

// Ending the capture with no signal ever sent returns at once and leaves
// nothing behind.
TEST(SignalCaptureDeathTest, EndsWithoutASignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 3; ++i) {
          SignalCapture capture([](int) { _exit(20); });
        }
        _exit(blocked(SIGTERM) ? 21 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vesk::daemon
