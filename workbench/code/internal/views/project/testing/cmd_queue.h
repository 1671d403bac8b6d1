// Running the project view's commands in tests the way the program does:
// each command on a thread of its own, batches split into their members
// (members of a routed batch stay routed), and the results collected in
// arrival order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "tui/runtime.h"

namespace workbench::views::project {

class CmdQueue {
 public:
  // Run: starts `cmd` (none: nothing). Its threads own what they use, so a
  // command that never answers (a timer on a clock nobody moves) is left
  // behind harmlessly.
  void Run(tui::Cmd cmd) {
    if (!cmd) return;
    std::thread([s = state_, cmd = std::move(cmd)] {
      tui::Msg m = cmd();
      CmdQueue q;
      q.state_ = s;
      if (const auto* b = m.As<tui::BatchMsg>()) {
        for (const tui::Cmd& c : b->Cmds) q.Run(c);
        return;
      }
      // A batch addressed to a view: its members stay addressed to it.
      if (const auto* r = m.As<tui::RoutedMsg>()) {
        if (const auto* b = r->Inner().As<tui::BatchMsg>()) {
          for (const tui::Cmd& c : b->Cmds) q.Run(tui::Rebind(*r, c));
          return;
        }
      }
      if (m.Empty()) return;
      {
        std::lock_guard lock(s->mu);
        s->results.push_back(std::move(m));
      }
      s->cv.notify_all();
    }).detach();
  }

  // Next: the oldest result not yet taken, waiting up to `limit`.
  std::optional<tui::Msg> Next(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, limit, [&] { return !state_->results.empty(); })) {
      return std::nullopt;
    }
    tui::Msg m = std::move(state_->results.front());
    state_->results.pop_front();
    return m;
  }

  // NextOf: the next result of type T within `limit`; results of other
  // types on the way are dropped.
  template <class T>
  std::optional<T> NextOf(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return std::nullopt;
      std::optional<tui::Msg> m = Next(left);
      if (!m) return std::nullopt;
      if (const T* t = m->As<T>()) return *t;
    }
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<tui::Msg> results;  // guarded by mu
  };
  std::shared_ptr<state> state_ = std::make_shared<state>();
};

}  // namespace workbench::views::project
