/*
 * Tests the workbench root model by feeding its Update keys, window sizes, view changes and
 * command results, then reading back the router state, the rendered screen, a shared journal of
 * what each view received, the daemon calls and the activity log. FakeView writes each message it
 * gets into the journal, tagged with its route and instance number, so a test can tell which
 * instance a result reached. RouterTest builds a model with a FakeView for every route and a run
 * helper that acts as the program loop. SaveTest adds a temporary directory for the configuration
 * files that saves write.
 */
#include "internal/app/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testing/process_helpers.h"
#include "base/width.h"
#include "internal/activity/activity.h"
#include "internal/cli/vesk_socket.h"
#include "internal/config/config.h"
#include "internal/views/import/model.h"
#include "internal/views/project/model.h"
#include "internal/views/settings/model.h"
#include "internal/views/welcome/model.h"
#include "internal/views/project/testing/cmd_queue.h"
#include "internal/views/project/testing/fake_daemon.h"
#include "testing/files.h"
#include "tui/testing/keys.h"
#include "tui/testing/run.h"

namespace workbench::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Journal = std::shared_ptr<std::vector<std::string>>;

// What a fake view's command answers with.
struct EchoMsg {
  // Text is the issuing view's name plus " loaded" or " result", for example "import#2 result", so
  // the journal shows which instance a routed result came back to.
  std::string Text;
};
// TickMsg carries nothing: the console instance keeps its own count of ticks in ticks_.
struct TickMsg {};

// FakeView: writes every message it gets into the shared journal as
// "<route>#<instance> <what>". Keys: "x" starts a background load answering
// EchoMsg, "e" one answering an ErrorMsg, "v" one asking for the settings
// view, "s" (settings views only) a save of the configuration with the
// provider "openai". The console's init arms a tick that re-arms itself
// twice.
class FakeView : public tui::Model {
 public:
  // name is "<route>#<n>". clock lets tui::Tick resolve its one-second wait without real time. app
  // is set only for settings views and is what makes the "s" key save.
  FakeView(std::string name, Journal journal, base::FakeClock* clock,
           views::settings::AppModel* app = nullptr)
      : name_(std::move(name)), journal_(std::move(journal)), clock_(clock), app_(app) {}

  tui::Cmd Init() override {
    note("init");
    // Console instances start a tick chain instead of a load, so the tests can watch ticks stop
    // while the console is hidden.
    if (name_.starts_with("console")) return tick();
    // The init load answers with the instance's own name, for example "welcome#1 loaded", so
    // "welcome#1 got welcome#1 loaded" proves the result came back to the instance that ran init.
    return [n = name_] { return tui::Msg(EchoMsg{n + " loaded"}); };
  }

  tui::Cmd Update(const tui::Msg& msg) override {
    // Each key is journaled before it acts, so an empty journal after a key means the router kept
    // the key and the view never saw it.
    if (auto* k = msg.As<tui::KeyMsg>()) {
      note("key " + k->Key);
      if (k->Key == "x") return [n = name_] { return tui::Msg(EchoMsg{n + " result"}); };
      if (k->Key == "e") {
        return [] { return tui::Msg(messages::ErrorMsg{base::Error("load failed")}); };
      }
      if (k->Key == "v") return [] { return tui::Msg(messages::ViewChangeMsg{"settings", {}}); };
      // The cross-cast from the settings interface to the welcome interface works because app_
      // points at the workbench Model, which implements both. The copy keeps every field of the
      // configuration in use and changes only the AI choice before it is handed to SaveConfig.
      if (k->Key == "s" && app_ != nullptr) {
        domain::Config cfg = *dynamic_cast<views::welcome::AppModel*>(app_)->GetConfig();
        cfg.AIProvider = "openai";
        cfg.AIModel = "gpt-test";
        return app_->SaveConfig(cfg);
      }
      // Every other key returns no command, so it leaves only its "key <k>" line.
      return {};
    }
    if (auto* w = msg.As<tui::WindowSizeMsg>()) {
      note("size " + std::to_string(w->Width) + "x" + std::to_string(w->Height));
    } else if (auto* e = msg.As<EchoMsg>()) {
      note("got " + e->Text);
    } else if (msg.As<TickMsg>()) {
      note("tick");
      // ticks_ goes 0→1 on the first tick and re-arms, 1→2 and re-arms, 2→3 and stops: three ticks
      // in all when none is dropped.
      if (++ticks_ < 3) return tick();
    } else if (auto* v = msg.As<messages::ViewChangeMsg>()) {
      note("view change " + v->ViewName);
    } else if (auto* e = msg.As<messages::ErrorMsg>()) {
      note("error " + e->Err->Text());
    } else if (auto* s = msg.As<views::settings::ConfigSavedMsg>()) {
      // ConfigSavedMsg reports a failure through Err; on success it carries the saved
      // configuration, whose provider is journaled.
      note(s->Err ? "save failed" : "saved " + s->Config->AIProvider);
    } else {
      // "other" flags any message the tests do not expect, so a stray message breaks an exact
      // journal match.
      note("other");
    }
    return {};
  }

  // The screen names the instance, so View() shows which instance the router renders.
  std::string View() override { return name_ + " screen"; }

 private:
  void note(const std::string& what) { journal_->push_back(name_ + " " + what); }
  // The tick runs on the test's FakeClock, so RunCmd returns TickMsg at once.
  tui::Cmd tick() {
    return tui::Tick(
        base::Duration::Seconds(1), [](base::Time) { return tui::Msg(TickMsg{}); }, *clock_);
  }

  std::string name_;
  Journal journal_;
  base::FakeClock* clock_;
  views::settings::AppModel* app_;
  // ticks_ is never reset by Init. The console instance lives as long as the model, so a reopened
  // console re-arms only until the count over all its openings reaches three.
  int ticks_ = 0;
};

// FakeDaemon: records the calls; ensure fails while `failure` is set.
struct DaemonCalls {
  // calls holds one "ensure <path>" per ensureVESKDaemon and one "stop" per stopVESKDaemon, in the
  // order they were made.
  std::vector<std::string> calls;
  // While failure is set, each ensure still records its call before failing, so every retry adds
  // another "ensure" line.
  std::optional<base::Error> failure;
};
class FakeDaemon : public DaemonController {
 public:
  explicit FakeDaemon(std::shared_ptr<DaemonCalls> calls) : calls_(std::move(calls)) {}
  base::Status ensureVESKDaemon(const std::string& path) override {
    calls_->calls.push_back("ensure " + path);
    // The stored error is returned as it is, so the error screen and the log show its exact text.
    if (calls_->failure) return *calls_->failure;
    return {};
  }
  void stopVESKDaemon() override { calls_->calls.push_back("stop"); }

 private:
  std::shared_ptr<DaemonCalls> calls_;
};

class RouterTest : public ::testing::Test {
 protected:
  // The activity log is cleared after the build, so the "app initialized" line is gone before each
  // test. TheLogSaysTheModelStarted clears first and then rebuilds to see that line.
  void SetUp() override {
    model_ = build(fakeViews());
    activity::Clear();
  }

  // fakeViews: every route has a FakeView; instances are numbered per route.
  ViewFactory fakeViews() {
    // Instances are numbered per route through built_. Model::New builds all five views, so its
    // views are #1 and the first fresh build on a route visit is #2.
    auto make = [this](const std::string& route) {
      return std::make_unique<FakeView>(route + "#" + std::to_string(++built_[route]), journal_,
                                        &clock_);
    };
    ViewFactory f;
    f.Welcome = [make](views::welcome::AppModel&) -> base::Result<std::unique_ptr<tui::Model>> {
      return std::unique_ptr<tui::Model>(make("welcome"));
    };
    f.Import = [this, make](views::importer::AppModel&,
                            const std::optional<messages::ImportStartOptions>& start) {
      // importStarts_ gets "none" without start options, otherwise "picker" or "plain" according
      // to OpenNativeFilePicker.
      importStarts_.push_back(start ? (start->OpenNativeFilePicker ? "picker" : "plain") : "none");
      return make("import");
    };
    f.Project = [this, make](views::project::AppModel&, const domain::Project& p) {
      // projectsOpened_ gets the path of each project a view is built for. The build inside New
      // gets a project with an empty path, which is the leading "" the tests expect.
      projectsOpened_.push_back(p.Path);
      return make("project");
    };
    // Settings views are made apart from `make` because only they get the application model, which
    // the "s" key needs in order to save.
    f.Settings = [this](views::settings::AppModel& app) {
      return std::make_unique<FakeView>("settings#" + std::to_string(++built_["settings"]),
                                        journal_, &clock_, &app);
    };
    f.Console = [make](views::console::AppModel&) { return make("console"); };
    return f;
  }

  // build: every model starts with projects directory "/projects" and the provider "ollama". The
  // adapter is kept in adapter_ so that saves can be checked against its provider and model.
  std::unique_ptr<Model> build(ViewFactory views) {
    domain::Config cfg;
    cfg.ProjectsDir = "/projects";
    cfg.AIProvider = "ollama";
    adapter_ = std::make_shared<cli::Adapter>("/nowhere/tavik-tools", "ollama", "");
    auto m = Model::New(std::make_shared<const domain::Config>(cfg), adapter_, "/projects",
                        std::move(views), std::make_unique<FakeDaemon>(daemon_));
    // EXPECT rather than ASSERT, since ASSERT cannot return from a function that returns a value;
    // a failed build returns nullptr instead.
    EXPECT_TRUE(m.ok()) << m.error().Text();
    journal_->clear();
    if (!m.ok()) return nullptr;
    (*m)->SetSender([sent = sent_](tui::Msg msg) {
      std::lock_guard lock(sent->mu);
      sent->msgs.push_back(std::move(msg));
    });
    return std::move(*m);
  }

  // run: a command's result, batches taken apart; every message that comes
  // out goes back into the model, as the program loop would do, after what
  // the command sent on its way.
  void run(const tui::Cmd& cmd) {
    // RunCmd runs the command on the test clock. It may send through the sender while it runs,
    // which is why the sent list is only taken afterwards.
    tui::Msg msg = tui::testing::RunCmd(cmd, clock_);
    std::vector<tui::Msg> sent;
    {
      std::lock_guard lock(sent_->mu);
      sent.swap(sent_->msgs);
    }
    // Messages that went through the sender are fed back before the command's own result, each
    // through Update, with their commands run in turn. This is how a save's answer reaches the
    // model.
    for (const tui::Msg& m : sent) run(model_->Update(m));
    // A batch is taken apart and its commands are run one after another, each one's messages fully
    // processed before the next.
    if (auto* batch = msg.As<tui::BatchMsg>()) {
      for (const tui::Cmd& c : batch->Cmds) run(c);
      return;
    }
    // An empty result ends the chain. A quit also ends it, because the program loop would stop
    // there instead of handing it to the model.
    if (msg.Empty() || msg.As<tui::QuitMsg>()) return;
    run(model_->Update(msg));
  }
  // Result: what a command answers, not yet handed to the model.
  tui::Msg result(const tui::Cmd& cmd) { return tui::testing::RunCmd(cmd, clock_); }
  // key returns the command without running it, so its load can be held back and run later, for
  // example after another view covers the one that issued it.
  tui::Cmd key(const std::string& k) { return model_->Update(tui::testing::Key(k)); }
  tui::Cmd change(const std::string& route, messages::ViewChangeMsg::Payload data = {}) {
    return model_->Update(messages::ViewChangeMsg{route, std::move(data)});
  }
  // A null command is not a quit. The check uses its own clock, so the fixture's clock is left
  // untouched.
  static bool quits(const tui::Cmd& cmd) {
    base::FakeClock clock;
    return cmd && tui::testing::RunCmd(cmd, clock).As<tui::QuitMsg>() != nullptr;
  }
  // Log: the activity lines without their clock.
  static std::vector<std::string> log() {
    std::vector<std::string> out;
    // Each history line starts with a clock stamp and a space. For a line with no space, find
    // gives npos and npos + 1 wraps to 0, so the whole line is kept.
    for (const std::string& line : activity::History()) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  std::vector<std::string> takeJournal() {
    std::vector<std::string> out = *journal_;
    journal_->clear();
    return out;
  }

  base::FakeClock clock_;
  Journal journal_ = std::make_shared<std::vector<std::string>>();
  std::map<std::string, int> built_;
  std::vector<std::string> importStarts_, projectsOpened_;
  std::shared_ptr<DaemonCalls> daemon_ = std::make_shared<DaemonCalls>();
  // The sent list is shared with the sender lambda, so it stays valid even after model_ is
  // rebuilt.
  struct Sent {
    std::mutex mu;
    std::vector<tui::Msg> msgs;
  };
  std::shared_ptr<Sent> sent_ = std::make_shared<Sent>();
  std::shared_ptr<cli::Adapter> adapter_;
  std::unique_ptr<Model> model_;
};

// PrevRoute starts equal to Route, so leaving the console before any other view change leads back
// to welcome.
TEST_F(RouterTest, StartsOnTheWelcomeViewWithAllFiveBuilt) {
  EXPECT_EQ(model_->State().Route, "welcome");
  EXPECT_EQ(model_->State().PrevRoute, "welcome");
  for (const char* route : {"welcome", "import", "project", "settings", "console"}) {
    EXPECT_EQ(built_[route], 1) << route;
  }
  EXPECT_EQ(model_->View(), "welcome#1 screen");
  run(model_->Init());
  EXPECT_THAT(takeJournal(), ElementsAre("welcome#1 init", "welcome#1 got welcome#1 loaded"));
}

TEST_F(RouterTest, TheLogSaysTheModelStarted) {
  activity::Clear();
  model_ = build(fakeViews());
  EXPECT_THAT(log(), ElementsAre("INFO app initialized view=welcome"));
}

TEST_F(RouterTest, AWelcomeViewThatCannotBeBuiltStopsTheStart) {
  ViewFactory f = fakeViews();
  f.Welcome = [](views::welcome::AppModel&) -> base::Result<std::unique_ptr<tui::Model>> {
    return base::Error("no projects directory");
  };
  auto m = Model::New(std::make_shared<const domain::Config>(), nullptr, "/p", f,
                      std::make_unique<FakeDaemon>(daemon_));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "failed to initialize welcome view: no projects directory");
}

// Sorting makes the check independent of the order in which the model hands the size to its views.
TEST_F(RouterTest, AWindowSizeReachesEveryViewAndLaterViewsGetItBeforeInit) {
  run(model_->Update(tui::WindowSizeMsg{100, 30}));
  std::vector<std::string> got = takeJournal();
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre("console#1 size 100x30", "import#1 size 100x30",
                               "project#1 size 100x30", "settings#1 size 100x30",
                               "welcome#1 size 100x30"));
  EXPECT_EQ(model_->State().Width, 100);
  EXPECT_EQ(model_->State().Height, 30);

  // The fresh settings#2 gets the known size before its init, so its first render can use it.
  run(change("settings"));
  EXPECT_THAT(takeJournal(), ElementsAre("settings#2 size 100x30", "settings#2 init",
                                         "settings#2 got settings#2 loaded"));
  // ctrl+l sizes the console the same way.
  (void)key("ctrl+l");
  // key's command is discarded, so the console's init tick never runs and no "tick" line appears.
  EXPECT_THAT(takeJournal(), ElementsAre("console#1 size 100x30", "console#1 init"));
}

// No WindowSizeMsg has arrived yet, so import#2 goes straight to init.
TEST_F(RouterTest, WithoutAKnownSizeAViewGetsNoSizeMessage) {
  run(change("import"));
  EXPECT_THAT(takeJournal(), ElementsAre("import#2 init", "import#2 got import#2 loaded"));
}

// Three import builds: #1 in New and one for each visit. importStarts_ is "none" for New, "picker"
// for the visit with options and "none" for the plain visit.
TEST_F(RouterTest, EveryVisitBuildsImportProjectAndSettingsAfresh) {
  run(change("import", messages::ImportStartOptions{true}));
  run(change("welcome"));
  run(change("import"));
  EXPECT_EQ(built_["import"], 3);
  EXPECT_THAT(importStarts_, ElementsAre("none", "picker", "none"));
  run(change("settings"));
  run(change("settings"));
  EXPECT_EQ(built_["settings"], 3);
  EXPECT_EQ(model_->View(), "settings#3 screen");
  // The welcome view keeps its instance (and state) and only runs init again.
  takeJournal();
  run(change("welcome"));
  EXPECT_EQ(built_["welcome"], 1);
  EXPECT_THAT(takeJournal(), ElementsAre("welcome#1 init", "welcome#1 got welcome#1 loaded"));
}

// Each case gets a new model. "q" is typed into the import wizard, "Q" is not a quit key, and
// ctrl+c quits on every route.
TEST_F(RouterTest, QuitKeysDependOnTheRoute) {
  struct Case {
    std::string route, key;
    bool quits;
  } cases[] = {
      {"welcome", "q", true},     {"settings", "q", true}, {"console", "q", true},
      {"import", "q", false},     {"import", "ctrl+c", true}, {"welcome", "ctrl+c", true},
      {"welcome", "Q", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + c.key);
    built_.clear();
    model_ = build(fakeViews());
    // Cleared so that only a stop caused by the key itself is seen, not one from the view change.
    daemon_->calls.clear();
    run(change(c.route));
    takeJournal();
    activity::Clear();
    tui::Cmd cmd = key(c.key);
    EXPECT_EQ(quits(cmd), c.quits);
    EXPECT_EQ(model_->State().Quitting, c.quits);
    if (c.quits) {
      EXPECT_THAT(daemon_->calls, ElementsAre("stop"));
      EXPECT_THAT(log(), ElementsAre("INFO quit requested key=" + c.key + " view=" + c.route));
      EXPECT_THAT(takeJournal(), IsEmpty());
    } else {
      EXPECT_THAT(daemon_->calls, IsEmpty());
      EXPECT_THAT(takeJournal(),
                  ElementsAre(c.route + "#" + std::to_string(built_[c.route]) + " key " + c.key));
    }
  }
}

TEST_F(RouterTest, QuitMessageStopsTheDaemonAndQuits) {
  // A QuitMsg quits through the same path as the keys: the daemon is stopped and Quitting is set,
  // with source=message in the log.
  EXPECT_TRUE(quits(model_->Update(messages::QuitMsg{})));
  EXPECT_TRUE(model_->State().Quitting);
  EXPECT_THAT(daemon_->calls, ElementsAre("stop"));
  EXPECT_THAT(log(), ElementsAre("INFO quit requested source=message"));
}

// ctrl+l on the console keeps PrevRoute on settings, so ConsoleBackMsg still returns there.
TEST_F(RouterTest, CtrlLOnTheConsoleKeepsThePreviousRouteAndRunsInitAgain) {
  run(change("settings"));
  (void)key("ctrl+l");
  EXPECT_EQ(model_->State().Route, "console");
  EXPECT_EQ(model_->State().PrevRoute, "settings");
  takeJournal();
  activity::Clear();
  tui::Cmd init = key("ctrl+l");
  EXPECT_EQ(model_->State().Route, "console");
  EXPECT_EQ(model_->State().PrevRoute, "settings");
  EXPECT_THAT(takeJournal(), ElementsAre("console#1 init"));
  EXPECT_TRUE(init);
  // Even a change from the console to itself is logged as a view change.
  EXPECT_THAT(log(), ElementsAre("INFO view changed from=console to=console"));
}

// Route names are compared exactly: a capitalised, unknown or empty name is no route, reaches the
// current view as a plain message and changes nothing.
TEST_F(RouterTest, ViewNamesOutsideTheFiveGoToTheCurrentView) {
  for (const std::string name : {"Welcome", "SETTINGS", "elsewhere", ""}) {
    EXPECT_FALSE(change(name));
    EXPECT_EQ(model_->State().Route, "welcome");
  }
  EXPECT_THAT(takeJournal(),
              ElementsAre("welcome#1 view change Welcome", "welcome#1 view change SETTINGS",
                          "welcome#1 view change elsewhere", "welcome#1 view change "));
}

// The daemon is started once for the project and kept while the console covers the view.
TEST_F(RouterTest, TheProjectViewHoldsTheDaemonUntilItIsLeft) {
  domain::Project p;
  p.Path = "/projects/a.zezi";
  run(change("project", p));
  EXPECT_THAT(daemon_->calls, ElementsAre("ensure /projects/a.zezi"));
  // The leading "" is the project view New built; the second entry is the one built for the visit.
  EXPECT_THAT(projectsOpened_, ElementsAre("", "/projects/a.zezi"));
  EXPECT_EQ(model_->View(), "project#2 screen");

  // To the console and back: same daemon, same view, no new init.
  run(key("x"));
  (void)key("ctrl+l");
  EXPECT_EQ(model_->View(), "console#1 screen");
  takeJournal();
  run(model_->Update(messages::ConsoleBackMsg{}));
  EXPECT_EQ(model_->State().Route, "project");
  EXPECT_EQ(model_->View(), "project#2 screen");
  EXPECT_THAT(takeJournal(), IsEmpty());
  // ConsoleBackMsg returns to the project without init, so no new ensure is made.
  EXPECT_THAT(daemon_->calls, ElementsAre("ensure /projects/a.zezi"));

  // Leaving stops it; opening the same project again starts a new one and
  // builds a new view.
  run(change("welcome"));
  // Leaving the project route stops the daemon. Reopening the same path makes a new ensure and a
  // new view, #3, with PrevRoute welcome.
  EXPECT_THAT(daemon_->calls, ElementsAre("ensure /projects/a.zezi", "stop"));
  run(change("project", p));
  EXPECT_THAT(daemon_->calls, ElementsAre("ensure /projects/a.zezi", "stop", "ensure /projects/a.zezi"));
  EXPECT_EQ(model_->View(), "project#3 screen");
  EXPECT_EQ(model_->State().PrevRoute, "welcome");
}

// A project route without project data fails before any daemon call. The route stays on settings,
// and the keys offer no retry because no project was given.
TEST_F(RouterTest, ProjectRouteFailuresShowTheErrorScreenAndKeepTheRoute) {
  run(change("settings"));
  activity::Clear();
  run(change("project"));
  EXPECT_EQ(model_->View(),
            "Error: missing project data for project route\n\nesc/b back to projects • q quit");
  EXPECT_EQ(model_->State().Route, "settings");
  EXPECT_THAT(daemon_->calls, IsEmpty());
  EXPECT_THAT(log(), ElementsAre("ERRO project route setup failed "
                                 "error=\"missing project data for project route\""));

  model_ = build(fakeViews());
  activity::Clear();
  daemon_->failure = base::Error::Wrap("tavik-vesk not found in PATH",
                                       base::Error("exec: \"tavik-vesk\": executable file not found in $PATH"));
  domain::Project p;
  p.Path = "/projects/a.zezi";
  EXPECT_FALSE(change("project", p));
  EXPECT_EQ(model_->State().Route, "welcome");
  // built_ is not cleared by the rebuild, so 2 counts the builds in the two New calls; neither
  // failed open built a project view.
  EXPECT_EQ(built_["project"], 2) << "no project view built for a failed start";
  // A failed ensure shows the wrapped error together with "r retry", because the project is kept
  // for another try.
  EXPECT_EQ(model_->View(),
            "Error: tavik-vesk not found in PATH: exec: \"tavik-vesk\": executable file not found "
            "in $PATH\n\nesc/b back to projects • r retry • q quit");
  EXPECT_THAT(log(), ElementsAre("ERRO vesk daemon setup failed project=/projects/a.zezi "
                                 "error=\"tavik-vesk not found in PATH: exec: \\\"tavik-vesk\\\": "
                                 "executable file not found in $PATH\""));
}

// An ErrorMsg from the view's own command brings up the error screen.
TEST_F(RouterTest, TheErrorScreenCoversTheViewUntilLeft) {
  run(key("e"));
  EXPECT_EQ(model_->View(), "Error: load failed\n\nesc/b back to projects • q quit");
  EXPECT_THAT(takeJournal(), ElementsAre("welcome#1 key e", "welcome#1 error load failed"));
  EXPECT_THAT(log(), ElementsAre("ERRO app error error=\"load failed\""));
  // Keys of the view behind it do nothing, r included: no open failed.
  for (const char* k : {"x", "r", "enter", "ctrl+l"}) EXPECT_FALSE(key(k)) << k;
  EXPECT_THAT(takeJournal(), IsEmpty());
  EXPECT_EQ(model_->State().Route, "welcome");
  EXPECT_TRUE(quits(key("q")));
}

// esc and b lead back to the package list, which is discovered again; from
// the project view that also stops its daemon.
TEST_F(RouterTest, EscOrBLeadsBackToThePackageList) {
  domain::Project p;
  p.Path = "/projects/a.zezi";
  for (const char* back : {"esc", "b"}) {
    SCOPED_TRACE(back);
    run(change("project", p));
    ASSERT_EQ(model_->State().Route, "project");
    run(key("e"));
    ASSERT_TRUE(model_->State().LastError);
    takeJournal();
    daemon_->calls.clear();
    run(key(back));
    EXPECT_FALSE(model_->State().LastError);
    EXPECT_EQ(model_->State().Route, "welcome");
    EXPECT_EQ(model_->View(), "welcome#1 screen");
    // The back key brings back the welcome view, which runs init again and so discovers the
    // package list again.
    EXPECT_THAT(takeJournal(), ElementsAre("welcome#1 init", "welcome#1 got welcome#1 loaded"));
    EXPECT_THAT(daemon_->calls, ElementsAre("stop"));
  }
}

// r opens the same package again; while the cause lasts it fails again, once
// it is gone the project view opens.
TEST_F(RouterTest, RRetriesTheFailedOpen) {
  domain::Project p;
  p.Path = "/projects/a.zezi";
  daemon_->failure = base::Error("tavik-vesk daemon exited during startup: exit status 5");
  run(change("project", p));
  ASSERT_TRUE(model_->State().LastError);
  run(key("r"));
  EXPECT_EQ(model_->State().Route, "welcome");
  EXPECT_EQ(model_->View(),
            "Error: tavik-vesk daemon exited during startup: exit status 5\n\n"
            "esc/b back to projects • r retry • q quit");
  daemon_->failure.reset();
  run(key("r"));
  EXPECT_FALSE(model_->State().LastError);
  EXPECT_EQ(model_->State().Route, "project");
  EXPECT_EQ(model_->View(), "project#2 screen");
  EXPECT_THAT(daemon_->calls, ElementsAre("ensure /projects/a.zezi", "ensure /projects/a.zezi",
                                          "ensure /projects/a.zezi"));
  EXPECT_THAT(projectsOpened_, ElementsAre("", "/projects/a.zezi"));
  // Once opened, nothing is left to retry.
  run(key("e"));
  EXPECT_EQ(model_->View(), "Error: load failed\n\nesc/b back to projects • q quit");
}

// Every word of a long error is on the screen, each line within the width;
// q quits even over the wizard, where it would otherwise be typed.
TEST_F(RouterTest, TheErrorWrapsToTheTerminalWidth) {
  run(model_->Update(tui::WindowSizeMsg{40, 12}));
  run(change("import"));
  const std::string reason =
      "tavik-vesk daemon exited during startup: exit status 3 (stderr: Error: failed to create "
      "UDS listener: listen unix /a/very/long/socket/path.sock: bind: invalid argument)";
  daemon_->failure = base::Error(reason);
  domain::Project p;
  p.Path = "/projects/a.zezi";
  run(change("project", p));
  const std::string screen = model_->View();
  std::string words;
  std::istringstream lines(screen);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(base::text::DisplayWidth(line), 40) << line;
    if (!words.empty() && !line.empty()) words += ' ';
    words += line;
  }
  EXPECT_NE(words.find("Error: " + reason), std::string::npos) << screen;
  EXPECT_TRUE(quits(key("q")));
}

// An error longer than the screen keeps the keys and both of its ends in
// sight: what failed opens it, the daemon's own reason closes it.
TEST_F(RouterTest, AnErrorLongerThanTheScreenKeepsItsEndsAndTheKeys) {
  run(model_->Update(tui::WindowSizeMsg{80, 12}));
  std::string stderrText;
  for (int i = 1; i <= 30; ++i) stderrText += "\nwarning " + std::to_string(i);
  daemon_->failure =
      base::Error("tavik-vesk daemon exited during startup: exit status 3 (stderr:" + stderrText +
                  "\nError: the real reason)");
  domain::Project p;
  p.Path = "/projects/a.zezi";
  run(change("project", p));
  EXPECT_EQ(model_->View(),
            "Error: tavik-vesk daemon exited during startup: exit status 3 (stderr:\n"
            "… 23 lines not shown …\n"
            "warning 24\nwarning 25\nwarning 26\nwarning 27\nwarning 28\nwarning 29\n"
            "warning 30\nError: the real reason)\n\n"
            "esc/b back to projects • r retry • q quit");
}

// Returning from the console produces no command and sends the covered wizard no size or init;
// only the route and the log change.
TEST_F(RouterTest, ConsoleBackReturnsWithoutRebuildResizeOrInit) {
  run(model_->Update(tui::WindowSizeMsg{80, 24}));
  run(change("import"));
  (void)key("ctrl+l");
  takeJournal();
  activity::Clear();
  EXPECT_FALSE(model_->Update(messages::ConsoleBackMsg{}));
  EXPECT_EQ(model_->State().Route, "import");
  EXPECT_EQ(model_->View(), "import#2 screen");
  EXPECT_THAT(takeJournal(), IsEmpty());
  EXPECT_THAT(log(), ElementsAre("INFO view changed from=console to=import"));
}

// The load is issued before ctrl+l and run after it, so its result arrives while the console is
// shown and still reaches import#2.
TEST_F(RouterTest, AHiddenViewsResultReachesIt) {
  run(change("import"));
  tui::Cmd load = key("x");
  (void)key("ctrl+l");
  takeJournal();
  run(load);  // arrives while the console covers the wizard
  EXPECT_THAT(takeJournal(), ElementsAre("import#2 got import#2 result"));
  EXPECT_EQ(model_->View(), "console#1 screen");
  run(model_->Update(messages::ConsoleBackMsg{}));
  EXPECT_EQ(model_->View(), "import#2 screen");
}

// settings#2 issued the load, but settings#3 has replaced it, so the result is dropped and neither
// instance hears of it.
TEST_F(RouterTest, AReplacedViewsResultIsDropped) {
  run(change("settings"));
  tui::Cmd load = key("x");
  run(change("welcome"));
  run(change("settings"));
  takeJournal();
  run(load);
  EXPECT_THAT(takeJournal(), IsEmpty());
  EXPECT_EQ(model_->View(), "settings#3 screen");
}

// result() answers the tick without feeding it in, so the test decides whether each tick reaches
// the model while the console is shown or hidden.
TEST_F(RouterTest, ConsoleTicksAreDroppedWhileItIsHidden) {
  tui::Cmd first = key("ctrl+l");
  tui::Cmd again = model_->Update(result(first));
  EXPECT_THAT(takeJournal(), ElementsAre("console#1 init", "console#1 tick"));
  ASSERT_TRUE(again) << "the shown console re-arms its tick";
  EXPECT_FALSE(model_->Update(messages::ConsoleBackMsg{}));
  // The next tick arrives while the console is hidden: dropped, so the chain
  // ends there.
  EXPECT_FALSE(model_->Update(result(again)));
  EXPECT_THAT(takeJournal(), IsEmpty());
  // Opening the console again starts a new chain.
  tui::Cmd restart = key("ctrl+l");
  // The count carries over from the first opening (1→2), so the reopened console still re-arms
  // once.
  EXPECT_TRUE(model_->Update(result(restart)));
  EXPECT_THAT(takeJournal(), ElementsAre("console#1 init", "console#1 tick"));
}

// A view asks for a view change by returning it from its command, and the run helper feeds it back
// to the router.
TEST_F(RouterTest, AViewAsksForAViewChangeThroughItsCommand) {
  run(key("v"));
  EXPECT_EQ(model_->State().Route, "settings");
  EXPECT_EQ(model_->View(), "settings#2 screen");
}

// With an empty ViewFactory no command comes out of anything, but a view change still moves the
// route, and q still quits.
TEST_F(RouterTest, RoutesWithoutAViewShowNoViewLoaded) {
  model_ = build(ViewFactory{});
  EXPECT_EQ(model_->View(), "No view loaded");
  EXPECT_FALSE(model_->Init());
  EXPECT_FALSE(key("x"));
  EXPECT_FALSE(model_->Update(tui::WindowSizeMsg{80, 24}));
  EXPECT_FALSE(change("settings"));
  EXPECT_EQ(model_->State().Route, "settings");
  EXPECT_EQ(model_->View(), "No view loaded");
  EXPECT_TRUE(quits(key("q")));
}

// Checks the real welcome view and console, not FakeViews. The console's "b" answers with a
// command whose message leads back to the previous route.
TEST_F(RouterTest, TheBuiltWelcomeViewAndConsoleAreWired) {
  model_ = build(BuiltViews());
  (void)model_->Update(tui::WindowSizeMsg{100, 30});
  EXPECT_THAT(model_->View(), ::testing::StartsWith("Tavik TUI"));
  (void)key("ctrl+l");
  EXPECT_THAT(model_->View(), ::testing::StartsWith("Activity Console"));
  tui::Cmd back = key("b");
  ASSERT_TRUE(back);
  (void)model_->Update(back());
  EXPECT_EQ(model_->State().Route, "welcome");
  EXPECT_THAT(model_->View(), ::testing::StartsWith("Tavik TUI"));
}

// The shell's key rule, through the router and the built views: while a
// text field is being edited every key that types goes into it, and only
// control and named keys act; elsewhere the letters keep their meaning.
TEST_F(RouterTest, KeysAreTypedWhileAFieldIsEditedAndActElsewhere) {
  testkit::TempDir dir;
  base::testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir.Path());  // where saves go
  base::testing::ScopedEnv path("PATH", dir.Sub("empty"));      // no ollama, no chooser
  const std::string play = dir.Sub("play.fountain");
  testkit::WriteFile(play, "INT. ROOM - DAY\n");
  const std::string saved = dir.Sub("tavik-tui/config.json");

  // Where the keys go: a view and what has its focus.
  struct Where {
    std::string route;
    std::function<void()> setup;
    std::function<std::string()> field;  // the text of the field the keys would go to
  };
  auto welcome = [&] { return dynamic_cast<views::welcome::Model*>(model_->ViewOf("welcome")); };
  auto settings = [&] { return dynamic_cast<views::settings::Model*>(model_->ViewOf("settings")); };
  auto wizard = [&] { return dynamic_cast<views::importer::Model*>(model_->ViewOf("import")); };
  std::map<std::string, Where> places = {
      {"welcome list", {"welcome", [] {}, [&] { return welcome()->List().FilterValue(); }}},
      {"welcome filter",
       {"welcome", [&] { (void)key("/"); }, [&] { return welcome()->List().FilterValue(); }}},
      {"settings list",
       {"settings", [&] { (void)change("settings"); },
        [&] { return settings()->ModelInput().Value(); }}},
      {"settings field",
       {"settings",
        [&] {
          (void)change("settings");
          (void)key("tab");
        },
        [&] { return settings()->ModelInput().Value(); }}},
      {"import path",
       {"import", [&] { (void)change("import"); }, [&] { return wizard()->FileInput().Value(); }}},
      {"import title",
       {"import",
        [&] {
          (void)change("import");
          (void)model_->Update(tui::PasteMsg{play});
          (void)key("enter");
        },
        [&] { return wizard()->TitleInput().Value(); }}},
      {"import result",
       {"import",
        [&] {
          (void)change("import");
          (void)model_->Update(messages::ImportCompleteMsg{domain::ImportStatus::kFailed,
                                                           base::Error("boom")});
        },
        [&] { return wizard()->TitleInput().Value(); }}},
  };

  struct Case {
    std::string where, key;
    std::string want;  // "typed", "quit", "save", "to <route>" or "none"
  } cases[] = {
      {"welcome list", "q", "quit"},
      {"welcome list", "g", "to settings"},
      {"welcome list", "ctrl+l", "to console"},
      {"welcome filter", "q", "typed"},
      {"welcome filter", "g", "typed"},
      {"welcome filter", "c", "typed"},
      {"welcome filter", "ctrl+l", "to console"},
      {"welcome filter", "ctrl+c", "quit"},
      {"settings list", "q", "quit"},
      {"settings list", "b", "to welcome"},
      {"settings list", "s", "save"},
      {"settings field", "q", "typed"},
      {"settings field", "b", "typed"},
      {"settings field", "s", "typed"},
      {"settings field", "o", "typed"},
      {"settings field", "esc", "to welcome"},
      {"settings field", "enter", "save"},
      {"settings field", "ctrl+s", "save"},
      {"settings field", "ctrl+l", "to console"},
      {"settings field", "ctrl+c", "quit"},
      {"import path", "q", "typed"},
      {"import path", "o", "typed"},
      {"import path", "b", "typed"},
      {"import path", "c", "typed"},
      {"import path", "ctrl+o", "none"},  // no chooser program here
      {"import path", "esc", "to welcome"},
      {"import path", "ctrl+c", "quit"},
      {"import title", "q", "typed"},
      {"import title", "s", "typed"},
      {"import title", "ctrl+l", "to console"},
      {"import result", "q", "none"},
      {"import result", "o", "to welcome"},
  };
  // The saved file is removed before every case, so "save" is only reported when this key wrote
  // it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where + " × " + c.key);
    const Where& at = places.at(c.where);
    model_ = build(BuiltViews());
    (void)model_->Update(tui::WindowSizeMsg{100, 30});
    domain::Project quest;
    quest.Title = "Quest";
    quest.Path = dir.Sub("Quest.zezi");
    (void)model_->Update(messages::ProjectsUpdatedMsg{{quest}, std::nullopt});
    std::filesystem::remove(saved);
    at.setup();
    ASSERT_EQ(model_->State().Route, at.route);
    const std::string before = at.field();

    tui::Cmd cmd = key(c.key);
    std::string got = "none";
    // The outcome is judged in this order: a quit, then a route change, then the field text grown
    // by the key's name, then what the command answers.
    if (model_->State().Quitting) {
      got = "quit";
    } else if (model_->State().Route != at.route) {
      got = "to " + model_->State().Route;
    } else if (at.field() == before + c.key) {
      got = "typed";
    } else if (cmd) {
      tui::Msg answer = result(cmd);
      const tui::Msg* inner = &answer;
      while (const auto* routed = inner->As<tui::RoutedMsg>()) inner = &routed->Inner();
      if (inner->As<views::settings::ConfigSavedMsg>() != nullptr) {
        // A save command is told apart from one that wrote nothing by whether the configuration
        // file now exists.
        got = std::filesystem::exists(saved) ? "save" : "save (no file)";
      } else {
        (void)model_->Update(answer);
        if (model_->State().Route != at.route) got = "to " + model_->State().Route;
      }
    }
    EXPECT_EQ(got, c.want);
    if (c.want == "typed") {
      EXPECT_TRUE(model_->CurrentView()->EditingText());
    }
  }
}

// A project view covered by the console keeps receiving the daemon's events through its own
// command chain. The daemon is published with the test's own pid, and feedUntil plays the loop
// until a condition holds or 60 seconds pass.
TEST_F(RouterTest, AProjectViewBehindTheConsoleKeepsFollowingTheDaemon) {
  testkit::TempDir dir;
  domain::Project p;
  p.Path = dir.Sub("Tide.zezi");
  testkit::MakeDir(p.Path);
  const std::string socket = dir.Sub("d.sock");
  views::project::FakeDaemon daemon(socket);
  cli::PublishVeskDaemon(socket, ::getpid());  // as the daemon child does
  model_ = build(BuiltViews());

  views::project::CmdQueue q;
  q.Run(change("project", p));
  auto* view = dynamic_cast<views::project::Model*>(model_->ViewOf("project"));
  ASSERT_NE(view, nullptr);
  ASSERT_NE(view->veskEvents, nullptr);
  // The daemon must see the view connect before events are sent, or the first one could be lost.
  ASSERT_TRUE(base::testing::Eventually([&] { return daemon.Connected(); }));
  (void)key("ctrl+l");
  ASSERT_EQ(model_->State().Route, "console");

  // feedUntil: the loop's work: every result back into the model, its
  // commands run, until `done` holds.
  auto feedUntil = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (std::optional<tui::Msg> m = q.Next(std::chrono::milliseconds(50))) {
        q.Run(model_->Update(*m));
      }
    }
    return done();
  };
  daemon.Send(R"({"v":1,"type":"evt","topic":"vesk.analysis.progress","data":{"runId":"r1","status":"running","percent":40,"target":{"kind":"scene","id":"s1"}}})"
              "\n");
  // The first event reports run r1 at 40 percent for scene s1, which the hidden view records.
  EXPECT_TRUE(feedUntil([&] { return view->veskActive.contains("r1"); }));
  EXPECT_EQ(view->sceneProgressByID["s1"], 40);
  // The next poll was armed behind the console: a second event arrives too.
  daemon.Send(R"({"v":1,"type":"evt","topic":"vesk.analysis.active","data":{"active":[{"runId":"r2","status":"running"}]}})"
              "\n");
  EXPECT_TRUE(feedUntil([&] { return view->veskActive.contains("r2"); }));
  // The second event lists only r2 as active, so the view drops r1, which proves the poll kept
  // running behind the console.
  EXPECT_FALSE(view->veskActive.contains("r1"));
  EXPECT_EQ(model_->State().Route, "console");
  cli::ClearVeskDaemon();
}

// Every route change is logged with where it came from and where it went, the console's back
// message included.
TEST_F(RouterTest, TheLogFollowsTheRoutes) {
  activity::Clear();
  run(change("settings"));
  (void)key("ctrl+l");
  run(model_->Update(messages::ConsoleBackMsg{}));
  EXPECT_THAT(log(), ElementsAre("INFO view changed from=welcome to=settings",
                                 "INFO view changed from=settings to=console",
                                 "INFO view changed from=console to=settings"));
}

TEST_F(RouterTest, ClearingTheActivityHistoryLeavesOneLine) {
  activity::Info("something");
  model_->ClearActivityHistory();
  // Clearing keeps one line, the note that the log was cleared.
  EXPECT_THAT(model_->GetActivityHistory().size(), 1u);
  EXPECT_THAT(log(), ElementsAre("INFO activity log cleared"));
}

// The loader is called after the model is destroyed and still lists the package: Title is the
// directory name without ".zezi".
TEST(ProjectsLoaderTest, TheLoaderOutlivesTheModel) {
  testkit::TempDir dir;
  testkit::MakeDir(dir.Sub("Tide.zezi"));
  auto m = Model::New(std::make_shared<const domain::Config>(), nullptr, dir.Path(), ViewFactory{},
                      std::make_unique<FakeDaemon>(std::make_shared<DaemonCalls>()));
  ASSERT_TRUE(m.ok());
  views::welcome::ProjectsLoader load = (*m)->GetProjects();
  // This resets the unique_ptr inside the Result, which destroys the model while the loader is
  // still held.
  m->reset();
  auto found = load({});
  ASSERT_TRUE(found.ok()) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Title, "Tide");
  EXPECT_EQ((*found)[0].Path, dir.Sub("Tide.zezi"));
}

// Saves write the default configuration file in the background; the model
// adopts the saved configuration when the answer comes back.
class SaveTest : public RouterTest {
 protected:
  testkit::TempDir dir_;
};

// The save's answer arrives through the sender after settings#2 was replaced. The model still
// adopts it into the configuration and the adapter, while the dropped routed result leaves the
// journal empty.
TEST_F(SaveTest, ASaveIsAdoptedAfterTheSettingsViewWasLeft) {
  base::testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir_.Path());
  run(change("settings"));
  tui::Cmd save = key("s");
  // Left, and even replaced by a new settings view, before the save ends.
  run(change("welcome"));
  run(change("settings"));
  activity::Clear();
  takeJournal();
  run(save);
  EXPECT_EQ(model_->GetConfig()->AIProvider, "openai");
  EXPECT_EQ(model_->GetConfig()->AIModel, "gpt-test");
  EXPECT_EQ(adapter_->AIProvider(), "openai");
  EXPECT_EQ(adapter_->AIModel(), "gpt-test");
  EXPECT_THAT(log(), ElementsAre("INFO config saved provider=openai model=gpt-test"));
  EXPECT_THAT(takeJournal(), IsEmpty()) << "the view that saved is gone";
  auto onDisk = config::Decode(testkit::ReadFile(dir_.Sub("tavik-tui/config.json")));
  ASSERT_TRUE(onDisk.ok());
  EXPECT_EQ(onDisk->AIProvider, "openai");
  EXPECT_EQ(onDisk->AIModel, "gpt-test");
}

// A save goes to the file read at start-up and changes only the AI choice in
// it; the configuration in use keeps its own other fields (a one-off
// projects directory among them).
TEST_F(SaveTest, ASaveChangesOnlyTheAIChoiceOfTheFileThatWasRead) {
  base::testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir_.Sub("default"));
  const std::string file = dir_.Sub("chosen/config.json");
  const domain::Config asRead{"/from-file", "/opt/tools", "groq", "old", "rename", 3};
  struct Case {
    std::string name;
    std::optional<std::string> onDisk;  // nullopt: gone since start-up
    domain::Config want;                // the file afterwards
  } cases[] = {
      {"as read", config::Encode(asRead), {"/from-file", "/opt/tools", "openai", "gpt-test", "rename", 3}},
      {"changed on disk since start-up",
       config::Encode({"/moved", "/usr/bin/tools", "mock", "", "prompt", 4}),
       {"/moved", "/usr/bin/tools", "openai", "gpt-test", "prompt", 4}},
      {"gone since start-up", std::nullopt, {"/from-file", "/opt/tools", "openai", "gpt-test", "rename", 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_ = build(fakeViews());
    model_->SetConfigFile({file, asRead});
    // Removed and written again per case, so each case starts from the state on disk it names.
    std::filesystem::remove(file);
    if (c.onDisk) testkit::WriteFile(file, *c.onDisk);
    run(change("settings"));
    run(key("s"));
    auto onDisk = config::Decode(testkit::ReadFile(file));
    ASSERT_TRUE(onDisk.ok());
    EXPECT_EQ(*onDisk, c.want);
    EXPECT_FALSE(std::filesystem::exists(dir_.Sub("default/tavik-tui/config.json")))
        << "the default file is not the one read";
    // The configuration in use keeps the "/projects" the model was started with, not the file's
    // projects directory.
    EXPECT_EQ(model_->GetConfig()->ProjectsDir, "/projects") << "in use: as started";
    EXPECT_EQ(model_->GetConfig()->AIProvider, "openai");
    EXPECT_EQ(model_->GetConfig()->AIModel, "gpt-test");
  }
}

// A file that no longer parses makes the save fail before anything is written: the truncated text
// stays as it was and the provider stays "ollama".
TEST_F(SaveTest, AFileThatNoLongerDecodesIsLeftAloneAndNothingIsAdopted) {
  const std::string file = dir_.Sub("config.json");
  testkit::WriteFile(file, "{\"ai_model\": ");
  model_->SetConfigFile({file, std::nullopt});
  run(change("settings"));
  takeJournal();
  activity::Clear();
  run(key("s"));
  EXPECT_EQ(testkit::ReadFile(file), "{\"ai_model\": ");
  EXPECT_EQ(model_->GetConfig()->AIProvider, "ollama");
  EXPECT_THAT(takeJournal(), ElementsAre("settings#2 key s", "settings#2 save failed"));
  EXPECT_THAT(log(), ElementsAre("ERRO save config failed error=\"failed to load config from " +
                                 file + ": failed to parse config: unexpected end of JSON input\""));
}

TEST_F(SaveTest, AHiddenSettingsViewHearsOfItsSave) {
  base::testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir_.Path());
  run(change("settings"));
  tui::Cmd save = key("s");
  (void)key("ctrl+l");
  takeJournal();
  run(save);
  EXPECT_EQ(model_->GetConfig()->AIProvider, "openai");
  EXPECT_THAT(takeJournal(), ElementsAre("settings#2 saved openai"));
}

TEST_F(SaveTest, TheSettingsViewHearsOfItsSave) {
  base::testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir_.Path());
  run(change("settings"));
  takeJournal();
  run(key("s"));
  EXPECT_THAT(takeJournal(), ElementsAre("settings#2 key s", "settings#2 saved openai"));
}

// A plain file stands where the configuration directory should be, so reading config.json inside
// it fails with "not a directory". The save stops there, the file is left empty, and the
// configuration and adapter are unchanged.
TEST_F(SaveTest, AFailedSaveAdoptsNothing) {
  // A file where the configuration directory should be.
  testkit::WriteFile(dir_.Sub("tavik-tui"), "");
  base::testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir_.Path());
  std::shared_ptr<const domain::Config> before = model_->GetConfig();
  run(change("settings"));
  takeJournal();
  activity::Clear();
  run(key("s"));
  // The same shared configuration object is still in use, not just an equal copy.
  EXPECT_EQ(model_->GetConfig(), before);
  EXPECT_EQ(adapter_->AIProvider(), "ollama");
  EXPECT_THAT(takeJournal(), ElementsAre("settings#2 key s", "settings#2 save failed"));
  std::vector<std::string> lines = log();
  ASSERT_EQ(lines.size(), 1u);
  // The file is read first, through the file in its directory's place.
  EXPECT_EQ(lines[0], "ERRO save config failed error=\"failed to load config from " +
                          dir_.Sub("tavik-tui/config.json") + ": open " +
                          dir_.Sub("tavik-tui/config.json") + ": not a directory\"");
  EXPECT_EQ(testkit::ReadFile(dir_.Sub("tavik-tui")), "");
}

}  // namespace
}  // namespace workbench::app
