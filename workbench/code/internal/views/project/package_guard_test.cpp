// The look-out for a package leaving its path, and what the view does then.
#include "internal/views/project/package_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/testing/process_helpers.h"
#include "internal/cli/vesk_socket.h"
#include "internal/messages/messages.h"
#include "internal/views/project/commands.h"
#include "internal/views/project/model.h"
#include "internal/views/project/testing/cmd_queue.h"
#include "internal/views/project/testing/fake_app.h"
#include "internal/views/project/testing/screens.h"
#include "testing/files.h"
#include "tui/testing/keys.h"
#include "tui/testing/view.h"

namespace workbench::views::project {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Generous for a loaded machine; no case needs more than a moment.
constexpr std::chrono::seconds kDeadline{60};

// stoppingApp: the fake application model, counting the daemon stops asked.
class stoppingApp : public FakeApp {
 public:
  void StopDaemon() override { ++stops; }
  int stops = 0;
};

// waitFor: the guard's Wait on a thread of its own, its answer within the
// deadline; a Wait still blocked then is closed, and the case fails.
std::optional<bool> waitFor(const std::shared_ptr<packageGuard>& guard, milliseconds every,
                            const std::function<void()>& meanwhile) {
  std::future<bool> waited = std::async(std::launch::async, [guard, every] { return guard->Wait(every); });
  meanwhile();
  if (waited.wait_for(kDeadline) != std::future_status::ready) {
    guard->Close();
    (void)waited.get();
    return std::nullopt;
  }
  return waited.get();
}

// Each way a package leaves its path ends the wait. The directory's own
// deletion or move is told at once (the interval is far longer than the
// deadline); a parent renamed, or a new directory made at the same path
// before anyone looked, is found by looking every interval.
TEST(PackageGuardTest, EveryWayOfLeavingThePathIsNoticed) {
  const milliseconds never{std::chrono::hours(1)};
  const milliseconds often{50};
  struct Case {
    const char* name;
    milliseconds every;
    std::function<void(const std::string& pkg, testkit::TempDir& dir)> leave;
  } cases[] = {
      {"deleted", never, [](const std::string& pkg, testkit::TempDir&) { fs::remove_all(pkg); }},
      {"renamed", never,
       [](const std::string& pkg, testkit::TempDir& dir) { fs::rename(pkg, dir.Sub("p/Renamed.zezi")); }},
      {"moved elsewhere", never,
       [](const std::string& pkg, testkit::TempDir& dir) { fs::rename(pkg, dir.Sub("Away.zezi")); }},
      {"its parent renamed", often,
       [](const std::string&, testkit::TempDir& dir) { fs::rename(dir.Sub("p"), dir.Sub("q")); }},
      {"replaced by another directory", often,
       [](const std::string& pkg, testkit::TempDir& dir) {
         fs::rename(pkg, dir.Sub("Old.zezi"));
         testkit::MakeDir(pkg + "/metadata");
       }},
      {"replaced by a file", often,
       [](const std::string& pkg, testkit::TempDir&) {
         fs::remove_all(pkg);
         testkit::WriteFile(pkg, "not a package");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const std::string pkg = dir.Sub("p/Tide.zezi");
    testkit::WriteFile(pkg + "/metadata/scenes.json", "{}");
    base::Result<std::shared_ptr<packageGuard>> guard = packageGuard::Open(pkg);
    ASSERT_TRUE(guard.ok()) << guard.error().Text();
    EXPECT_FALSE((*guard)->Gone());
    EXPECT_EQ(waitFor(*guard, c.every, [&] { c.leave(pkg, dir); }), std::optional<bool>(true));
    EXPECT_TRUE((*guard)->Gone());
  }
}

// Changes inside the package are no departure; Close ends the wait, and a
// guard closed first never waits. Nothing that is not a directory is
// guarded.
TEST(PackageGuardTest, ChangesInsideAndCloseDoNotCountAsGone) {
  testkit::TempDir dir;
  const std::string pkg = dir.Sub("Tide.zezi");
  testkit::WriteFile(pkg + "/manifest.json", "{}");
  base::Result<std::shared_ptr<packageGuard>> guard = packageGuard::Open(pkg);
  ASSERT_TRUE(guard.ok()) << guard.error().Text();
  std::shared_ptr<packageGuard> g = *guard;
  EXPECT_EQ(waitFor(g, milliseconds(20),
                    [&] {
                      testkit::WriteFile(pkg + "/metadata/scenes.json", "{}");
                      fs::rename(pkg + "/manifest.json", pkg + "/manifest.old");
                      fs::remove_all(pkg + "/metadata");
                      // Several looks at the path have passed by then.
                      std::this_thread::sleep_for(milliseconds(200));
                      g->Close();
                    }),
            std::optional<bool>(false));
  EXPECT_FALSE(g->Wait(milliseconds(20)));

  EXPECT_FALSE(packageGuard::Open(dir.Sub("Missing.zezi")).ok());
  testkit::WriteFile(dir.Sub("File.zezi"), "x");
  EXPECT_FALSE(packageGuard::Open(dir.Sub("File.zezi")).ok());
}

// The view of a package that left its path: the body says so and how to go
// back, the watch is off, the daemon child is stopped, and only esc/b (and
// the application's keys) act.
TEST(PackageGoneTest, AViewWhosePackageWentSaysSoAndStopsFollowingIt) {
  base::testing::ScopedEnv socket(cli::kVeskSocketVar, nullptr);
  stoppingApp app_;
  base::FakeClock clock(kScreenNow);
  std::unique_ptr<Model> m_ = LoadedModel(app_, clock);
  const std::string path = m_->project.Path;
  // A word about another path is not about this package.
  EXPECT_FALSE(m_->Update(packageGoneMsg{"/projects/other.zezi"}));
  EXPECT_FALSE(m_->packageGone);

  (void)m_->Update(packageGoneMsg{path});
  EXPECT_TRUE(m_->packageGone);
  EXPECT_EQ(app_.stops, 1);
  EXPECT_EQ(m_->watchStatusBadge(), " OFF ");
  (void)m_->Update(packageGoneMsg{path});
  EXPECT_EQ(app_.stops, 1) << "stopped once";

  for (auto [w, h] : {std::pair{80, 24}, std::pair{140, 40}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    (void)m_->Update(tui::WindowSizeMsg{w, h});
    const std::string screen = m_->View();
    EXPECT_THAT(screen, HasSubstr("This package was moved or deleted: " + path));
    EXPECT_THAT(screen, HasSubstr("Press esc or b to go back to the project list."));
    EXPECT_THAT(screen, HasSubstr("Watch:  OFF"));
    // The lists of what is gone are not shown as if it were there.
    EXPECT_THAT(screen, Not(HasSubstr("INT. KITCHEN - NIGHT")));
    EXPECT_EQ(tui::testing::HelpFits(screen, w, h,
                                     {"esc/b back to projects", "ctrl+l console", "q quit"}),
              "");
  }

  // Keys that would read or run something do nothing; esc leads back.
  for (const char* k : {"r", "a", "A", "i", "enter", "tab", "down", "s"}) {
    EXPECT_FALSE(m_->Update(tui::testing::Key(k))) << k;
  }
  EXPECT_FALSE(m_->Update(sceneStatePollTickMsg{m_->pollGeneration}));
  tui::Cmd back = m_->Update(tui::testing::Key("esc"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back().As<messages::ViewChangeMsg>()->ViewName, "welcome");
  EXPECT_TRUE(m_->left);
}

// From its start the view watches its package: a package renamed while it
// is open is reported by the view's own command, with no daemon (the file
// watcher stops) and with the daemon's socket set (the stream stops).
TEST(PackageGoneTest, TheViewsStartWatchesThePackage) {
  for (const bool daemon : {false, true}) {
    SCOPED_TRACE(daemon ? "with a daemon socket" : "with the file watcher");
    std::optional<base::testing::ScopedEnv> socket;
    if (daemon) {
      socket.emplace(cli::kVeskSocketVar, "/nonexistent/vesk.sock");
    } else {
      socket.emplace(cli::kVeskSocketVar, nullptr);
    }
    testkit::TempDir dir;
    domain::Project proj;
    proj.Path = dir.Sub("Tide.zezi");
    testkit::MakeDir(proj.Path + "/metadata");
    stoppingApp app;
    std::unique_ptr<Model> m = New(app, proj);
    // The daemon's first ping waits on it after the case has ended.
    m->clock = &idleClock();
    CmdQueue q;
    q.Run(m->Init());
    ASSERT_NE(m->packageWatch, nullptr);
    EXPECT_EQ(m->watcher != nullptr, !daemon);

    fs::rename(proj.Path, dir.Sub("Moved.zezi"));
    std::optional<packageGoneMsg> gone = q.NextOf<packageGoneMsg>(kDeadline);
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->path, proj.Path);
    (void)m->Update(*gone);
    EXPECT_TRUE(m->packageGone);
    EXPECT_EQ(app.stops, 1);
    EXPECT_EQ(m->watcher, nullptr);
    EXPECT_EQ(m->veskEvents, nullptr);
    EXPECT_EQ(m->packageWatch, nullptr);
  }
}

}  // namespace
}  // namespace workbench::views::project
