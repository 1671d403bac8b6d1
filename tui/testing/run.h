// Running commands in tests: synchronously, under a fake clock.
#pragma once

#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "tui/runtime.h"

namespace tui::testing {

// RunCmd: runs `cmd` to its result, moving `clock` on to every moment the
// command waits for on it, so timers fire at once and no real time passes.
// An empty command gives an empty message.
//
//   base::FakeClock clock;
//   Msg m = RunCmd(tui::Tick(base::Duration::Seconds(5), fn, clock), clock);
inline Msg RunCmd(const Cmd& cmd, base::FakeClock& clock) {
  if (!cmd) return Msg();
  Msg result;
  std::stop_source done;
  std::jthread worker([&] {
    result = cmd();
    done.request_stop();
  });
  while (std::optional<base::Time> next = clock.WaitForNextDeadline(done.get_token())) {
    clock.Set(*next);
  }
  worker.join();
  return result;
}

// Answer: the result of a command that does not wait, as a T; a test failure
// (and a default T) when there is no command or it answers otherwise.
//
//   auto change = Answer<messages::ViewChangeMsg>(view.Update(Key("g")));
template <class T>
T Answer(const Cmd& cmd) {
  EXPECT_TRUE(cmd) << "no command";
  if (!cmd) return T{};
  Msg msg = cmd();
  const T* v = msg.As<T>();
  EXPECT_NE(v, nullptr) << "the command answered with another message";
  return v == nullptr ? T{} : *v;
}

}  // namespace tui::testing
