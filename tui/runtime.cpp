/*
 * Builds the runtime's commands and routing. Batch and Tick wrap commands in closures, and Lane
 * runs jobs on a few detached threads that drain its queue. Bind, Rebind and Forward share one
 * path: Addressed wraps a command so that its non-empty result comes back as a RoutedMsg carrying
 * the owner's weak identity, which IsFor compares against a model's identity later.
 */
#include "tui/runtime.h"

#include <thread>

namespace tui {

Msg Quit() { return QuitMsg{}; }

Msg Repaint() { return RepaintMsg{}; }

Cmd Batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (auto& c : cmds) {
    if (c) kept.push_back(std::move(c));
  }
  if (kept.empty()) return {};
  if (kept.size() == 1) return std::move(kept.front());
  return [kept = std::move(kept)]() -> Msg { return BatchMsg{kept}; };
}

Cmd Tick(base::Duration d, std::function<Msg(base::Time)> fn, base::Clock& clock) {
  // The deadline is fixed now, so a 100 ms tick first run 150 ms later fires at once.
  base::Time due = clock.Now().Add(d);
  return [due, fn = std::move(fn), &clock]() -> Msg {
    clock.SleepUntil(due);
    return fn ? fn(clock.Now()) : Msg();
  };
}

void Lane::Run(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (running_ >= width_) {
      queue_.push_back(std::move(job));
      return;
    }
    ++running_;
  }
  // Each thread holds the lane alive and keeps taking queued jobs under the lock. running_ drops
  // only when the queue is empty, so it never exceeds width_.
  std::thread([self = shared_from_this(), job = std::move(job)]() mutable {
    for (;;) {
      job();
      std::lock_guard lock(self->mu_);
      if (self->queue_.empty()) {
        --self->running_;
        return;
      }
      job = std::move(self->queue_.front());
      self->queue_.pop_front();
    }
  }).detach();
}

Cmd OnLane(std::shared_ptr<Lane> lane, Cmd cmd) {
  if (!cmd) return {};
  if (lane == nullptr) return cmd;
  return LanedCmd{std::move(lane), std::move(cmd)};
}

namespace {

// to: where results go; cmd addressed there, on its lane if it had one.
Cmd Addressed(std::weak_ptr<const int> to, Cmd cmd) {
  if (!cmd) return {};
  std::shared_ptr<Lane> lane;
  // The laned wrapper is taken apart so the bound closure can be put back on the same lane.
  if (const auto* laned = cmd.target<LanedCmd>()) {
    lane = laned->lane;
    Cmd inner = laned->cmd;
    cmd = std::move(inner);
  }
  Cmd bound = [to = std::move(to), cmd = std::move(cmd)]() -> Msg {
    Msg result = cmd();
    // An empty result stays unaddressed, so binding never makes a message out of nothing.
    if (result.Empty()) return result;
    return RoutedMsg(to, std::move(result));
  };
  return lane ? OnLane(std::move(lane), std::move(bound)) : bound;
}

}  // namespace

Cmd Bind(const Model& owner, Cmd cmd) { return Addressed(owner.identity_, std::move(cmd)); }

Cmd Rebind(const RoutedMsg& routed, Cmd cmd) { return Addressed(routed.to_, std::move(cmd)); }

bool RoutedMsg::IsFor(const Model& m) const {
  // Once the owner is destroyed the lock yields null, so nothing matches.
  auto target = to_.lock();
  return target != nullptr && target == m.identity_;
}

Cmd Forward(Model& child, const Msg& msg) {
  if (auto* r = msg.As<RoutedMsg>(); r != nullptr && r->IsFor(child)) {
    return Bind(child, child.Update(r->Inner()));
  }
  return Bind(child, child.Update(msg));
}

Cmd InitOf(Model& child) { return Bind(child, child.Init()); }

}  // namespace tui
