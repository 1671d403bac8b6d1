// The model-update-view runtime: messages, commands, models and routing.
//
// One thread (the program's) owns the models: it hands each message to the
// root model's Update, runs every returned command on a thread of its own
// (or on its lane: see Lane), and feeds the command's result back in as the next message. Commands never
// touch a model: they capture copies or shared_ptrs, since they run later,
// elsewhere, possibly after the model is gone.
#pragma once

#include <any>
#include <concepts>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/time.h"

namespace tui {

// Msg: any value; empty means no message. Dispatch reads like a type switch:
//   if (auto* k = msg.As<KeyMsg>()) { ... } else if (auto* w = msg.As<WindowSizeMsg>()) { ... }
class Msg {
 public:
  Msg() = default;
  template <class T>
  requires(!std::same_as<std::decay_t<T>, Msg>) Msg(T value)
      : value_(std::move(value)) {}  // NOLINT: any value is a message
  template <class T>
  const T* As() const {
    return std::any_cast<T>(&value_);
  }
  bool Empty() const { return !value_.has_value(); }

 private:
  std::any value_;
};

// Cmd: work to run off the UI thread; its result is the next message. An
// empty function means no command; a command may return an empty Msg.
using Cmd = std::function<Msg()>;

// Model: a screen or part of one. Update changes the model in place and
// returns the command to run next (or none); View renders the model. Both are
// called only on the program's thread. The first View comes before any window
// size is known, so views must cope with width 0.
//
// Every model instance has an identity for routing (see Bind): a copy or a
// moved-to model is a new instance.
class Model {
 public:
  Model() = default;
  Model(const Model&) {}
  Model& operator=(const Model&) { return *this; }
  virtual ~Model() = default;

  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;

  // EditingText: whether a text field of this model has the keys now. While
  // it does, every key that types text (KeyMsg::Text not empty) belongs to
  // that field: neither the model nor a parent takes such a key as a
  // command. Control and named keys (enter, esc, tab, ctrl+...) still act.
  virtual bool EditingText() const { return false; }

 private:
  friend class RoutedMsg;
  friend Cmd Bind(const Model& owner, Cmd cmd);
  std::shared_ptr<const int> identity_ = std::make_shared<const int>(0);
};

// Messages the program sends.
struct KeyMsg {
  // The key's name: "up", "down", "left", "right", "pgup", "pgdown", "home",
  // "end", "insert", "delete", "tab", "shift+tab", "enter", "esc", "backspace",
  // "ctrl+a".."ctrl+z" (but ctrl+i is "tab" and ctrl+m "enter": the terminal
  // sends the same bytes), "f1".."f12", " " for the space bar, a printable
  // character as itself ("a", "A", "é", "日"); "alt+" in front when Alt was
  // held; "shift+", "ctrl+" in front of arrows and the like when the terminal
  // reports those modifiers.
  std::string Key;
  // Text the key types: the character for printable keys (space included),
  // empty for every other key (Alt combinations included).
  std::string Text;
  const std::string& String() const { return Key; }
};
// PasteMsg: text pasted with bracketed paste, as one message (never as key
// presses). Line ends are "\n"; terminal control sequences are removed.
struct PasteMsg {
  std::string Text;
};
// WindowSizeMsg: the terminal's size; sent at start and after every resize.
struct WindowSizeMsg {
  int Width = 0;
  int Height = 0;
};
// QuitMsg: ends the program (see Quit).
struct QuitMsg {};
// RepaintMsg: the runtime's own (see Repaint). Never reaches Update.
struct RepaintMsg {};
// BatchMsg: the runtime's own; runs each command concurrently. Never reaches
// Update.
struct BatchMsg {
  std::vector<Cmd> Cmds;
};

// Quit: the command that ends the program after the current message:
// `return tui::Quit;`.
Msg Quit();

// Repaint: the command after which the next frame is painted in full, for
// a screen that something else wrote on (a warning on standard error).
Msg Repaint();

// Batch: runs the commands at once, each result arriving as a message of its
// own, in no fixed order. Empty members are dropped; no member left gives no
// command, one member is that command itself.
Cmd Batch(std::vector<Cmd> cmds);

// Tick: a one-shot timer on `clock`. `fn` gets the time at which it fires, `d`
// after the moment Tick was called (not after the command started). The clock
// must outlive the command; tests pass a base::FakeClock and advance it.
Cmd Tick(base::Duration d, std::function<Msg(base::Time)> fn,
         base::Clock& clock = base::RealClock());

// Lane: runs at most `width` of the commands given to it at once, on threads
// it keeps while it has work; the others wait in a queue, in the order they
// came, holding no thread. For commands that would each wait on one scarce
// resource (a few tool processes for thousands of loads): a thread of their
// own each, started and ended for every command, cost more than their work.
// One lane may serve several programs; it is kept alive by its commands.
class Lane : public std::enable_shared_from_this<Lane> {
 public:
  explicit Lane(size_t width) : width_(width == 0 ? 1 : width) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Run: `job` on one of the lane's threads, now or once one is free.
  void Run(std::function<void()> job);

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  const size_t width_;
};

// LanedCmd: a command given to a lane (OnLane). The runtime hands it to its
// lane; called directly (as a test does) it runs in place.
struct LanedCmd {
  std::shared_ptr<Lane> lane;
  Cmd cmd;
  Msg operator()() const { return cmd(); }
};

// OnLane: `cmd` run on `lane` instead of a thread of its own. Binding keeps
// the lane. Empty stays empty.
Cmd OnLane(std::shared_ptr<Lane> lane, Cmd cmd);

// Routing of results to the model instance that asked for them.
//
// A parent that shows one of several child models forwards messages to the
// current child. A command of a child that is not current when its result
// arrives (hidden behind another view) would otherwise be handed to the wrong
// model. Bind marks a command with its owner; its result then arrives at the
// root as a RoutedMsg, which the parent hands to that owner (Forward does
// this) whether it is shown or not. When the owner no longer exists the
// result is dropped. Batches inside a bound command stay bound member by
// member; a bound Quit quits only while its owner exists.
//
// A parent with several views routes like this:
//   tui::Cmd App::Update(const tui::Msg& msg) {
//     if (auto* r = msg.As<tui::RoutedMsg>()) {
//       // Messages meant for the parent itself (a view change asked for by
//       // a view's command) arrive wrapped too: look at r->Inner() first.
//       for (auto& [name, view] : views_) {
//         if (r->IsFor(*view)) return tui::Forward(*view, msg);
//       }
//       return {};  // that view was rebuilt since
//     }
//     ...
//     return tui::Forward(*views_[route_], msg);  // and tui::InitOf(*view)
//   }

// Bind: `cmd` with its result addressed to `owner`. Empty stays empty.
Cmd Bind(const Model& owner, Cmd cmd);

// RoutedMsg: a result addressed to one model instance.
class RoutedMsg {
 public:
  RoutedMsg(std::weak_ptr<const int> to, Msg inner)
      : to_(std::move(to)), inner_(std::move(inner)) {}
  // The message as the command returned it (itself routed when bound twice).
  const Msg& Inner() const { return inner_; }
  // Whether it is addressed to that instance.
  bool IsFor(const Model& m) const;
  // Whether the addressed instance no longer exists.
  bool Gone() const { return to_.expired(); }

 private:
  friend Cmd Bind(const Model& owner, Cmd cmd);
  friend Cmd Rebind(const RoutedMsg& routed, Cmd cmd);
  std::weak_ptr<const int> to_;
  Msg inner_;
};

// Rebind: `cmd` addressed like `routed` (the runtime uses it for the members
// of a routed batch).
Cmd Rebind(const RoutedMsg& routed, Cmd cmd);

// Forward: hands msg to `child` (unwrapping it when it is a RoutedMsg for
// that child) and returns the child's command bound to the child. Use it for
// every message a parent passes on, so the child's results find it again.
Cmd Forward(Model& child, const Msg& msg);
// InitOf: the child's Init command bound to the child.
Cmd InitOf(Model& child);

}  // namespace tui
