#include "tui/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tui/program.h"
#include "tui/testing/run.h"

namespace tui {
namespace {

Cmd Returning(std::string s) {
  return [s] { return Msg(s); };
}

std::string TextOf(const Msg& m) {
  auto* s = m.As<std::string>();
  return s ? *s : "<not a string>";
}

TEST(MsgTest, TypeSwitch) {
  Msg m = KeyMsg{"up", ""};
  EXPECT_FALSE(m.Empty());
  ASSERT_NE(m.As<KeyMsg>(), nullptr);
  EXPECT_EQ(m.As<KeyMsg>()->String(), "up");
  EXPECT_EQ(m.As<WindowSizeMsg>(), nullptr);
  EXPECT_TRUE(Msg().Empty());
}

TEST(BatchTest, Semantics) {
  // No members, or only empty ones: no command.
  EXPECT_FALSE(Batch({}));
  EXPECT_FALSE(Batch({Cmd(), Cmd()}));
  // One member left: the command itself, not a batch.
  Cmd single = Batch({Cmd(), Returning("one"), Cmd()});
  ASSERT_TRUE(single);
  EXPECT_EQ(TextOf(single()), "one");
  // Several: a batch message carrying the non-empty members in order.
  Cmd several = Batch({Returning("a"), Cmd(), Returning("b")});
  Msg m = several();
  auto* batch = m.As<BatchMsg>();
  ASSERT_NE(batch, nullptr);
  ASSERT_EQ(batch->Cmds.size(), 2u);
  EXPECT_EQ(TextOf(batch->Cmds[0]()), "a");
  EXPECT_EQ(TextOf(batch->Cmds[1]()), "b");
}

TEST(TickTest, MeasuresFromCreation) {
  base::FakeClock clock;
  const base::Time created = clock.Now();
  Cmd tick = Tick(base::Duration::Milliseconds(100), [](base::Time t) { return Msg(t); }, clock);
  clock.Advance(base::Duration::Milliseconds(150));
  // Already due: it fires at once instead of waiting another 100 ms.
  std::future<Msg> fired = std::async(std::launch::async, tick);
  const bool atOnce = fired.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!atOnce) clock.Advance(base::Duration::Hours(1));  // let a waiting tick go
  EXPECT_TRUE(atOnce);
  EXPECT_EQ(clock.Sleepers(), 0u);
  Msg m = fired.get();
  ASSERT_NE(m.As<base::Time>(), nullptr);
  EXPECT_EQ(*m.As<base::Time>(), created.Add(base::Duration::Milliseconds(150)));
}

TEST(TickTest, FiresOnlyWhenTheClockReachesItsMoment) {
  base::FakeClock clock;
  const base::Time created = clock.Now();
  Cmd tick = Tick(base::Duration::Seconds(2), [](base::Time t) { return Msg(t); }, clock);
  clock.Advance(base::Duration::Milliseconds(500));  // time passes before the command runs
  std::future<Msg> fired = std::async(std::launch::async, tick);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(base::Duration::Milliseconds(1499));
  EXPECT_EQ(fired.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock.Advance(base::Duration::Milliseconds(1));
  Msg m = fired.get();
  ASSERT_NE(m.As<base::Time>(), nullptr);
  EXPECT_EQ(*m.As<base::Time>(), created.Add(base::Duration::Seconds(2)));
}

TEST(TickTest, RunsSynchronouslyUnderTheFakeClock) {
  base::FakeClock clock;
  const base::Time created = clock.Now();
  // A spinner-like chain: each tick arms the next one on the same clock.
  Cmd chain = Tick(base::Duration::Seconds(1), [&clock](base::Time t) {
    return Msg(Tick(base::Duration::Seconds(2), [t](base::Time u) {
      return Msg(std::vector<base::Time>{t, u});
    }, clock));
  }, clock);
  Msg first = testing::RunCmd(chain, clock);
  ASSERT_NE(first.As<Cmd>(), nullptr);
  Msg second = testing::RunCmd(*first.As<Cmd>(), clock);
  ASSERT_NE(second.As<std::vector<base::Time>>(), nullptr);
  EXPECT_EQ(*second.As<std::vector<base::Time>>(),
            (std::vector<base::Time>{created.Add(base::Duration::Seconds(1)),
                                     created.Add(base::Duration::Seconds(3))}));
  EXPECT_TRUE(testing::RunCmd(Cmd(), clock).Empty());
}

// A child view that records what reaches it.
class Child : public Model {
 public:
  explicit Child(std::function<Cmd(const Msg&)> onUpdate = nullptr)
      : onUpdate_(std::move(onUpdate)) {}
  Cmd Init() override { return {}; }
  Cmd Update(const Msg& msg) override {
    if (auto* s = msg.As<std::string>()) received.push_back(*s);
    if (msg.As<RoutedMsg>()) received.push_back("<routed>");
    return onUpdate_ ? onUpdate_(msg) : Cmd();
  }
  std::string View() override { return ""; }
  std::vector<std::string> received;

 private:
  std::function<Cmd(const Msg&)> onUpdate_;
};

TEST(RoutingTest, BoundResultsFindTheirOwner) {
  Child a, b;
  Cmd cmd = Bind(a, Returning("done"));
  Msg result = cmd();
  auto* routed = result.As<RoutedMsg>();
  ASSERT_NE(routed, nullptr);
  EXPECT_TRUE(routed->IsFor(a));
  EXPECT_FALSE(routed->IsFor(b));
  EXPECT_FALSE(routed->Gone());
  // Forward unwraps it for its owner.
  Forward(a, result);
  EXPECT_EQ(a.received, std::vector<std::string>{"done"});
  // A copy of a model is another instance.
  Child copy = a;
  EXPECT_FALSE(routed->IsFor(copy));
  // Empty stays empty; an empty result stays empty.
  EXPECT_FALSE(Bind(a, Cmd()));
  EXPECT_TRUE(Bind(a, [] { return Msg(); })().Empty());
}

TEST(RoutingTest, ResultOfADiscardedInstanceIsGone) {
  auto child = std::make_unique<Child>();
  Cmd cmd = Bind(*child, Returning("late"));
  child.reset();
  Msg result = cmd();
  ASSERT_NE(result.As<RoutedMsg>(), nullptr);
  EXPECT_TRUE(result.As<RoutedMsg>()->Gone());
}

TEST(RoutingTest, NestedBindingUnwrapsLevelByLevel) {
  Child widget;
  Child view([&](const Msg& m) { return Forward(widget, m); });
  Msg result = Bind(view, Bind(widget, Returning("tick")))();
  Forward(view, result);
  EXPECT_EQ(view.received, std::vector<std::string>{"<routed>"});
  EXPECT_EQ(widget.received, std::vector<std::string>{"tick"});
}

// Messages the test root understands.
struct StartWork {};
struct ShowOther {};
struct DiscardFirst {};
struct Finish {};

// A root with two child views; it forwards to the current one and routes
// results by owner, like the workbench's application model.
class Root : public Model {
 public:
  // `token` travels with the work commands and is released when the last
  // of them has finished and handed its result to the program.
  explicit Root(std::shared_future<void> release, std::shared_ptr<void> token = nullptr)
      : release_(std::move(release)), token_(std::move(token)) {
    first = std::make_unique<Child>([this](const Msg& m) -> Cmd {
      if (!m.As<StartWork>()) return {};
      auto release = release_;
      auto token = std::move(token_);
      // Two results at once, both for this view.
      return Batch({[release, token] {
                      release.wait();
                      return Msg(std::string("result one"));
                    },
                    [release, token] {
                      release.wait();
                      return Msg(std::string("result two"));
                    }});
    });
    second = std::make_unique<Child>();
    current = first.get();
  }
  Cmd Init() override { return {}; }
  Cmd Update(const Msg& msg) override {
    if (auto* r = msg.As<RoutedMsg>()) {
      for (Child* c : {first.get(), second.get()}) {
        if (c != nullptr && r->IsFor(*c)) {
          Cmd cmd = Forward(*c, msg);
          if (c->received.size() == 2) return Quit;
          return cmd;
        }
      }
      unrouted.push_back("routed to nobody");
      return {};
    }
    if (msg.As<ShowOther>()) current = second.get();
    if (msg.As<DiscardFirst>()) {
      first = std::make_unique<Child>();
      current = second.get();
    }
    if (msg.As<Finish>()) return Quit;
    if (msg.As<WindowSizeMsg>()) return {};
    return Forward(*current, msg);
  }
  std::string View() override { return "root"; }

  std::unique_ptr<Child> first, second;
  Child* current;
  std::vector<std::string> unrouted;

 private:
  std::shared_future<void> release_;
  std::shared_ptr<void> token_;
};

ProgramOptions Headless() {
  ProgramOptions o;
  o.Terminal = false;
  o.InputFd = -1;
  o.OutputFd = -1;
  return o;
}

TEST(ProgramRoutingTest, ResultsReachAHiddenView) {
  std::promise<void> release;
  Root root(release.get_future().share());
  Program program(root, Headless());
  program.Send(StartWork{});
  program.Send(ShowOther{});
  std::thread runner([&] { ASSERT_TRUE(program.Run().ok()); });
  // The first view is hidden before its results come; they still reach it,
  // and its quit ends the program.
  release.set_value();
  runner.join();
  EXPECT_EQ(root.current, root.second.get());
  std::vector<std::string> got = root.first->received;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"result one", "result two"}));
  EXPECT_TRUE(root.second->received.empty());
  EXPECT_TRUE(root.unrouted.empty());
}

TEST(ProgramRoutingTest, ResultsOfADiscardedViewAreDropped) {
  std::promise<void> release;
  auto finished = std::make_shared<std::promise<void>>();
  auto finishedFuture = finished->get_future();
  std::shared_ptr<void> token(nullptr, [finished](void*) { finished->set_value(); });
  Root root(release.get_future().share(), std::move(token));
  Program program(root, Headless());
  // The view issues its commands and is replaced before their results come.
  program.Send(StartWork{});
  program.Send(DiscardFirst{});
  std::thread runner([&] { ASSERT_TRUE(program.Run().ok()); });
  release.set_value();
  finishedFuture.wait();  // both results are in the program's queue now
  program.Send(Finish{});
  runner.join();
  EXPECT_TRUE(root.first->received.empty());
  EXPECT_TRUE(root.second->received.empty());
  EXPECT_TRUE(root.unrouted.empty()) << "the program drops results of a gone instance";
}

// A root whose Init runs a batch whose first member waits for the second's
// result: only concurrent members, each delivered on its own, finish.
class BatchRoot : public Model {
 public:
  Cmd Init() override {
    auto second = secondSeen_;
    return Batch({
        [second] {
          if (second->wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return Msg(std::string("timeout"));
          return Msg(std::string("first"));
        },
        Cmd(),
        Returning("second"),
    });
  }
  Cmd Update(const Msg& msg) override {
    if (auto* s = msg.As<std::string>()) {
      seen.push_back(*s);
      if (*s == "second") secondPromise_->set_value();
      if (seen.size() == 2) return Quit;
    }
    if (msg.As<BatchMsg>()) seen.push_back("batch reached Update");
    return {};
  }
  std::string View() override { return ""; }
  std::vector<std::string> seen;

 private:
  std::shared_ptr<std::promise<void>> secondPromise_ = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::shared_future<void>> secondSeen_ =
      std::make_shared<std::shared_future<void>>(secondPromise_->get_future().share());
};

TEST(ProgramTest, BatchMembersRunConcurrentlyAndArriveSeparately) {
  BatchRoot root;
  Program program(root, Headless());
  ASSERT_TRUE(program.Run().ok());
  EXPECT_EQ(root.seen, (std::vector<std::string>{"second", "first"}));
}

class Thrower : public Model {
 public:
  explicit Thrower(bool inCommand) : inCommand_(inCommand) {}
  Cmd Init() override {
    if (inCommand_) return []() -> Msg { throw std::runtime_error("command broke"); };
    return Returning("go");
  }
  Cmd Update(const Msg& msg) override {
    if (msg.As<std::string>()) throw std::runtime_error("update broke");
    return {};
  }
  std::string View() override { return ""; }

 private:
  bool inCommand_;
};

TEST(ProgramTest, ExceptionsEndTheProgramWithAnError) {
  Thrower inUpdate(false);
  base::Status st = Program(inUpdate, Headless()).Run();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "program failed: update broke");
  Thrower inCommand(true);
  st = Program(inCommand, Headless()).Run();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "program failed: command broke");
}

// A root whose child starts many bound commands on one narrow lane: each
// command notes how many of the lane's commands run at that moment, and
// gives others a moment to join it, so a lane that ran more at once would be
// seen.
class LaneRoot : public Model {
 public:
  struct Child : Model {
    Cmd Init() override { return {}; }
    Cmd Update(const Msg& msg) override {
      if (auto* s = msg.As<std::string>()) received.push_back(*s);
      return {};
    }
    std::string View() override { return ""; }
    std::vector<std::string> received;
  };
  struct Shared {
    std::mutex mu;
    std::condition_variable changed;
    int running = 0;
    int most = 0;
  };

  LaneRoot(size_t width, int commands) : lane_(std::make_shared<Lane>(width)), n_(commands) {}
  Cmd Init() override {
    std::vector<Cmd> cmds;
    for (int i = 0; i < n_; ++i) {
      cmds.push_back(OnLane(lane_, [shared = shared_, i]() -> Msg {
        std::unique_lock lock(shared->mu);
        shared->most = std::max(shared->most, ++shared->running);
        shared->changed.notify_all();
        shared->changed.wait_for(lock, std::chrono::milliseconds(100), [] { return false; });
        --shared->running;
        return Msg("done " + std::to_string(i));
      }));
    }
    return Bind(child, Batch(std::move(cmds)));
  }
  Cmd Update(const Msg& msg) override {
    if (auto* r = msg.As<RoutedMsg>(); r != nullptr && r->IsFor(child)) {
      Cmd cmd = Forward(child, msg);
      if (static_cast<int>(child.received.size()) == n_) return Quit;
      return cmd;
    }
    return {};
  }
  std::string View() override { return ""; }

  Child child;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();

 private:
  std::shared_ptr<Lane> lane_;
  int n_;
};

TEST(ProgramTest, ALaneRunsAtMostItsWidthAtOnceAndResultsFindTheirOwner) {
  for (size_t width : {1, 3}) {
    LaneRoot root(width, 9);
    Program program(root, Headless());
    ASSERT_TRUE(program.Run().ok());
    std::vector<std::string> got = root.child.received;
    std::sort(got.begin(), got.end());
    std::vector<std::string> want;
    for (int i = 0; i < 9; ++i) want.push_back("done " + std::to_string(i));
    EXPECT_EQ(got, want) << "width " << width;
    EXPECT_LE(root.shared_->most, static_cast<int>(width)) << "width " << width;
  }
}

TEST(LaneTest, CalledDirectlyALanedCommandRunsInPlace) {
  auto lane = std::make_shared<Lane>(1);
  EXPECT_FALSE(OnLane(lane, Cmd()));
  Cmd laned = OnLane(lane, Returning("here"));
  EXPECT_EQ(TextOf(laned()), "here");
  // Binding keeps the lane: the runtime still finds it on the bound command.
  struct Owner : Model {
    Cmd Init() override { return {}; }
    Cmd Update(const Msg&) override { return {}; }
    std::string View() override { return ""; }
  } owner;
  Cmd bound = Bind(owner, laned);
  ASSERT_NE(bound.target<LanedCmd>(), nullptr);
  Msg m = bound();
  auto* r = m.As<RoutedMsg>();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->IsFor(owner));
  EXPECT_EQ(TextOf(r->Inner()), "here");
}

class SizeRecorder : public Model {
 public:
  Cmd Init() override { return Returning("init"); }
  Cmd Update(const Msg& msg) override {
    if (auto* w = msg.As<WindowSizeMsg>())
      order.push_back("size " + std::to_string(w->Width) + "x" + std::to_string(w->Height));
    if (msg.As<std::string>()) {
      order.push_back("init result");
      return Quit;
    }
    return {};
  }
  std::string View() override {
    ++views;
    return "";
  }
  std::vector<std::string> order;
  int views = 0;
};

TEST(ProgramTest, WindowSizeComesFirstAndViewRendersBeforeIt) {
  SizeRecorder m;
  ProgramOptions o = Headless();
  o.Width = 100;
  o.Height = 30;
  ASSERT_TRUE(Program(m, o).Run().ok());
  EXPECT_EQ(m.order, (std::vector<std::string>{"size 100x30", "init result"}));
  EXPECT_GE(m.views, 1);
}

// A root whose init command sends a message through the program's sender
// before it returns its own result.
class SenderRoot : public Model {
 public:
  std::function<void(Msg)> send;
  Cmd Init() override {
    auto s = send;
    return [s] {
      s(std::string("sent"));
      return Msg(std::string("returned"));
    };
  }
  Cmd Update(const Msg& msg) override {
    if (auto* s = msg.As<std::string>()) {
      seen.push_back(*s);
      if (seen.size() == 2) return Quit;
    }
    return {};
  }
  std::string View() override { return ""; }
  std::vector<std::string> seen;
};

TEST(ProgramTest, ASenderReachesTheRootBeforeTheCommandsResult) {
  SenderRoot root;
  std::function<void(Msg)> send;
  {
    Program program(root, Headless());
    send = root.send = program.Sender();
    ASSERT_TRUE(program.Run().ok());
  }
  EXPECT_EQ(root.seen, (std::vector<std::string>{"sent", "returned"}));
  send(std::string("late"));  // the program is gone: dropped
  EXPECT_EQ(root.seen.size(), 2u);
}

// A root whose work each starts one more command: the frames it gets.
class ChainRoot : public Model {
 public:
  Cmd Init() override { return {}; }
  Cmd Update(const Msg& msg) override {
    if (auto* s = msg.As<std::string>()) {
      if (*s == "go") {
        // Two commands, so the runtime hands them out as a batch; the
        // second ends once "done" has been seen.
        auto later = later_;
        return Batch({Returning("done"), [later] {
                        later.wait();
                        return Msg(std::string("late"));
                      }});
      }
      if (*s == "done") {
        viewsAtDone = views;
        done_.set_value();
        return Quit;
      }
    }
    return {};
  }
  std::string View() override {
    ++views;
    return "chain";
  }
  int views = 0;
  int viewsAtDone = -1;

 private:
  std::promise<void> done_;
  std::shared_future<void> later_ = done_.get_future().share();
};

TEST(ProgramFramesTest, ABatchThatOnlyStartsCommandsIsNotDrawnAgain) {
  ChainRoot root;
  ProgramOptions options = Headless();
  options.FrameTime = std::chrono::nanoseconds(0);  // every round that changes something is drawn
  Program program(root, options);
  program.Send(std::string("go"));
  ASSERT_TRUE(program.Run().ok());
  // The first frame, and the one after "go"; handing out the batch's
  // command changed nothing on screen.
  EXPECT_EQ(root.viewsAtDone, 2);
}

// A root fed a stream of numbers, one a round, faster than frames are
// drawn: the frames it gets, and the last number a frame showed.
class StreamRoot : public Model {
 public:
  Cmd Init() override { return {}; }
  Cmd Update(const Msg& msg) override {
    if (auto* n = msg.As<int>()) value = *n;
    if (auto* k = msg.As<KeyMsg>()) value = -static_cast<int>(k->Key.size());
    if (msg.As<std::string>()) return Quit;
    return {};
  }
  std::string View() override {
    ++views;
    shown.store(value);
    return std::to_string(value);
  }
  int value = 0;
  int views = 0;
  std::atomic<int> shown{-1};
};

TEST(ProgramFramesTest, AStreamOfChangesIsDrawnAtMostAtTheFrameRateAndItsLastStateIsDrawn) {
  constexpr int kValues = 200;
  StreamRoot root;
  ProgramOptions options = Headless();
  options.FrameTime = std::chrono::milliseconds(50);
  Program program(root, options);
  auto send = program.Sender();
  const auto began = std::chrono::steady_clock::now();
  std::thread runner([&] { EXPECT_TRUE(program.Run().ok()); });
  // One value per round: the next is sent once the loop has taken the last.
  for (int i = 1; i <= kValues; ++i) {
    send(Msg(i));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // The last change is drawn without a further message to wake the loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (root.shown.load() != kValues && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(root.shown.load(), kValues);
  send(Msg(std::string("quit")));
  runner.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The first frame, then at most one per twentieth of a second.
  EXPECT_LE(root.views, 2 + static_cast<int>(seconds * 20)) << seconds << " s";
}

// What the user does is drawn at once, however recent the last frame: a
// change a result made waits for its frame's time (here an hour), a key's
// frame shows it and everything before it.
TEST(ProgramFramesTest, AKeyIsDrawnAtOnceWithTheChangesWaitingForTheirFrame) {
  StreamRoot root;
  ProgramOptions options = Headless();
  options.FrameTime = std::chrono::hours(1);
  Program program(root, options);
  auto send = program.Sender();
  std::thread runner([&] { EXPECT_TRUE(program.Run().ok()); });
  auto waitShown = [&](int want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (root.shown.load() != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return root.shown.load();
  };
  // The start's window size is drawn at once.
  EXPECT_EQ(waitShown(0), 0);
  send(Msg(7));
  program.Send(KeyMsg{"abc", "abc"});
  EXPECT_EQ(waitShown(-3), -3);
  send(Msg(std::string("quit")));
  runner.join();
}

}  // namespace
}  // namespace tui
