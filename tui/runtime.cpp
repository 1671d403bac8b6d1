#include "tui/runtime.h"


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
  base::Time due = clock.Now().Add(d);
  return [due, fn = std::move(fn), &clock]() -> Msg {
    clock.SleepUntil(due);
    return fn ? fn(clock.Now()) : Msg();
  };
}

Cmd Bind(const Model& owner, Cmd cmd) {
  if (!cmd) return {};
  std::weak_ptr<const int> to = owner.identity_;
  return [to, cmd = std::move(cmd)]() -> Msg {
    Msg result = cmd();
    if (result.Empty()) return result;
    return RoutedMsg(to, std::move(result));
  };
}

Cmd Rebind(const RoutedMsg& routed, Cmd cmd) {
  if (!cmd) return {};
  return [to = routed.to_, cmd = std::move(cmd)]() -> Msg {
    Msg result = cmd();
    if (result.Empty()) return result;
    return RoutedMsg(to, std::move(result));
  };
}

bool RoutedMsg::IsFor(const Model& m) const {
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
