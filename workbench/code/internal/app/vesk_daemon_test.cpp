// The daemon child against a fake tavik-vesk (testing/fake_vesk.cpp) that
// misbehaves on demand: the command line, start, reuse and stop, and the
// failures of a start; and the router, which holds the child while a project
// is open.
#include "internal/app/vesk_daemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/files.h"
#include "base/sha.h"
#include "base/testing/process_helpers.h"
#include "internal/activity/activity.h"
#include "internal/app/model.h"
#include "internal/cli/adapter.h"
#include "internal/cli/vesk_socket.h"
#include "testing/files.h"
#include "testing/process.h"
#include "tui/testing/keys.h"

namespace workbench::app {
namespace {

using base::testing::ScopedEnv;
using std::chrono::steady_clock;

std::string errorText(const base::Status& s) { return s.ok() ? "<ok>" : s.error().Text(); }

// scopedVar: `name` set to `value` for the slot's life, or unset for nullptr.
void scopedVar(std::optional<ScopedEnv>& slot, const char* name, const char* value) {
  slot.reset();
  if (value) {
    slot.emplace(name, value);
  } else {
    slot.emplace(name, nullptr);
  }
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

bool logged(const std::string& text) {
  for (const std::string& line : activity::History()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

double secondsSince(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

TEST(VeskSocketPathTest, NameFromTheTemporaryDirectoryOurPidAndThePath) {
  const std::string pid = std::to_string(::getpid());
  // The digits, as sha1sum computes them.
  testkit::RunOptions opts;
  opts.Stdin = "/p/Tide.zezi";
  testkit::RunResult sum = testkit::Run("sha1sum", {}, opts);
  ASSERT_EQ(sum.Status, 0) << sum.Stderr;
  const std::string digits = sum.Stdout.substr(0, 12);
  ASSERT_EQ(digits, base::Sha1Hex("/p/Tide.zezi").substr(0, 12));

  struct Case {
    const char* tmpdir;  // nullptr: unset
    std::string path;
    std::string want;
  };
  const std::string name = "tavik-tui-vesk-" + pid + "-" + digits + ".sock";
  const Case cases[] = {
      {nullptr, "/p/Tide.zezi", "/tmp/" + name},
      {"", "/p/Tide.zezi", "/tmp/" + name},
      {"/var/run/me", "/p/Tide.zezi", "/var/run/me/" + name},
      {"/var/run/me/", " /p/Tide.zezi\n", "/var/run/me/" + name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir ? c.tmpdir : "<unset>");
    std::optional<ScopedEnv> tmp;
    scopedVar(tmp, "TMPDIR", c.tmpdir);
    EXPECT_EQ(veskSocketPathForProject(c.path), c.want);
  }
  // Not made canonical: another spelling is another socket.
  EXPECT_NE(veskSocketPathForProject("/p/Tide.zezi/"), veskSocketPathForProject("/p/Tide.zezi"));
}

// A fake tavik-vesk first on PATH, a temporary directory for the sockets, and
// the fake's mode.
class VeskDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::MakeDir(dir_.Sub("bin"));
    testkit::MakeDir(dir_.Sub("tmp"));
    testkit::MakeDir(pkg_);
    ASSERT_EQ(::symlink((std::string(TAVIK_BIN_DIR) + "/workbench_fake_vesk").c_str(),
                        dir_.Sub("bin/tavik-vesk").c_str()),
              0);
    path_.emplace("PATH", dir_.Sub("bin") + ":" + base::env::Get("PATH"));
    tmpdir_.emplace("TMPDIR", dir_.Sub("tmp"));
    args_.emplace("TAVIK_FAKE_VESK_ARGS", dir_.Sub("args.jsonl"));
    Mode("serve");
    cli::ClearVeskDaemon();
    activity::Clear();
  }
  void TearDown() override { cli::ClearVeskDaemon(); }

  void Mode(const std::string& mode) { mode_.emplace("TAVIK_FAKE_VESK_MODE", mode); }

  // Starts: the command lines the fake was started with.
  std::vector<std::vector<std::string>> Starts() {
    std::vector<std::vector<std::string>> out;
    base::Result<std::string> log = base::files::ReadFile(dir_.Sub("args.jsonl"));
    if (!log) return out;
    size_t at = 0;
    for (size_t nl; (nl = log->find('\n', at)) != std::string::npos; at = nl + 1) {
      out.push_back(nlohmann::json::parse(log->substr(at, nl - at)).get<std::vector<std::string>>());
    }
    return out;
  }

  testkit::TempDir dir_;
  std::string pkg_ = dir_.Sub("Tide.zezi");
  std::optional<ScopedEnv> path_, tmpdir_, args_, mode_;
};

TEST_F(VeskDaemonTest, StartReuseAnalyseStop) {
  VeskDaemon daemon;
  ASSERT_EQ(errorText(daemon.ensureVESKDaemon(" " + pkg_ + "\n")), "<ok>");
  const std::string socket = veskSocketPathForProject(pkg_);
  EXPECT_EQ(Starts(), (std::vector<std::vector<std::string>>{
                          {"daemon", "--project", pkg_, "-ipc", "uds", "-ipc-addr", socket,
                           "-watch=true", "-run-on-start=false"}}));
  EXPECT_TRUE(daemon.Held());
  EXPECT_EQ(daemon.Project(), pkg_);
  EXPECT_EQ(daemon.SocketPath(), socket);
  const pid_t pid = daemon.Pid();
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(base::env::Get("TAVIK_VESK_SOCKET"), socket);
  EXPECT_EQ(base::env::Get("TAVIK_VESK_NETWORK"), "unix");
  EXPECT_TRUE(logged("vesk daemon started project=" + pkg_ + " socket=" + socket));

  // The same package through a link or with a trailing separator: reused,
  // and the variables are set again.
  ASSERT_EQ(::symlink(pkg_.c_str(), dir_.Sub("link.zezi").c_str()), 0);
  base::env::Unset("TAVIK_VESK_SOCKET");
  for (const std::string& again : {dir_.Sub("link.zezi"), pkg_ + "/"}) {
    ASSERT_EQ(errorText(daemon.ensureVESKDaemon(again)), "<ok>");
    EXPECT_EQ(daemon.Pid(), pid);
    EXPECT_EQ(base::env::Get("TAVIK_VESK_SOCKET"), socket);
  }
  EXPECT_EQ(Starts().size(), 1u) << "nothing else was started";

  // The analysis client reaches the child, which is the trusted peer.
  cli::Adapter adapter("/nonexistent/tavik-tools", "", "");
  EXPECT_EQ(errorText(adapter.AnalyzeScene({}, pkg_, "s1")), "<ok>");

  auto start = steady_clock::now();
  daemon.stopVESKDaemon();
  EXPECT_LT(secondsSince(start), 1.5) << "a daemon that obeys the stop request is not signalled";
  EXPECT_FALSE(daemon.Held());
  EXPECT_EQ(daemon.Pid(), 0);
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(base::files::Exists(socket));
  EXPECT_EQ(base::env::Lookup("TAVIK_VESK_SOCKET"), std::nullopt);
  EXPECT_EQ(base::env::Lookup("TAVIK_VESK_NETWORK"), std::nullopt);
  EXPECT_TRUE(logged("vesk daemon stopped project=" + pkg_));

  // Stopping again, with nothing held, only clears the variables.
  cli::PublishVeskDaemon("/tmp/elsewhere.sock", 0);
  daemon.stopVESKDaemon();
  EXPECT_EQ(base::env::Lookup("TAVIK_VESK_SOCKET"), std::nullopt);
}

TEST_F(VeskDaemonTest, AnotherProjectStopsTheHeldChildFirst) {
  const std::string other = dir_.Sub("Other.zezi");
  testkit::MakeDir(other);
  VeskDaemon daemon;
  ASSERT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)), "<ok>");
  const pid_t first = daemon.Pid();
  const std::string firstSocket = daemon.SocketPath();
  ASSERT_EQ(errorText(daemon.ensureVESKDaemon(other)), "<ok>");
  EXPECT_FALSE(alive(first));
  EXPECT_FALSE(base::files::Exists(firstSocket));
  EXPECT_NE(daemon.Pid(), first);
  EXPECT_EQ(daemon.Project(), other);
  const std::string second = daemon.SocketPath();
  ASSERT_EQ(second.size(), firstSocket.size());
  EXPECT_EQ(second.substr(0, second.size() - 17), firstSocket.substr(0, firstSocket.size() - 17))
      << "only the 12 digits differ";
  EXPECT_NE(second, firstSocket);
  EXPECT_EQ(base::env::Get("TAVIK_VESK_SOCKET"), second);
}

// A file of ours left at the socket path is removed before the start (the
// fake could not listen otherwise); a link there goes, not what it points to.
TEST_F(VeskDaemonTest, LeftoverAtTheSocketPathIsRemoved) {
  const std::string socket = veskSocketPathForProject(pkg_);
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "a file");
    testkit::WriteFile(dir_.Sub("victim"), "keep");
    if (link) {
      ASSERT_EQ(::symlink(dir_.Sub("victim").c_str(), socket.c_str()), 0);
    } else {
      testkit::WriteFile(socket, "old");
    }
    VeskDaemon daemon;
    ASSERT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)), "<ok>");
    EXPECT_EQ(testkit::ReadFile(dir_.Sub("victim")), "keep");
    daemon.stopVESKDaemon();
  }
}

TEST_F(VeskDaemonTest, ChildThatEndsDuringStartup) {
  Mode("exit");
  struct Case {
    const char* exitCode;
    const char* stderrText;  // nullptr: writes nothing
    std::string want;
  };
  const Case cases[] = {
      {"5", "Error: project is already locked by another daemon\n",
       "tavik-vesk daemon exited during startup: exit status 5 (stderr: Error: project is already "
       "locked by another daemon)"},
      {"2", nullptr, "tavik-vesk daemon exited during startup: exit status 2"},
      {"0", "  bye\n", "tavik-vesk daemon exited during startup (no error), stderr: bye"},
      {"0", nullptr, "tavik-vesk daemon exited during startup (no error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedEnv code("TAVIK_FAKE_VESK_EXIT", c.exitCode);
    std::optional<ScopedEnv> text;
    scopedVar(text, "TAVIK_FAKE_VESK_STDERR", c.stderrText);
    VeskDaemon daemon;
    EXPECT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)), c.want);
    EXPECT_FALSE(daemon.Held());
    EXPECT_EQ(base::env::Lookup("TAVIK_VESK_SOCKET"), std::nullopt);
  }
}

TEST_F(VeskDaemonTest, RefusalsBeforeAnyStart) {
  VeskDaemon daemon;
  EXPECT_EQ(errorText(daemon.ensureVESKDaemon(" \t")), "project path is required for daemon setup");
  ScopedEnv emptyPath("PATH", dir_.Sub("tmp"));
  EXPECT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)),
            "tavik-vesk not found in PATH: exec: \"tavik-vesk\": executable file not found in $PATH");
  EXPECT_TRUE(Starts().empty());
}

// A fake that never creates its socket is killed after about 4 s.
TEST_F(VeskDaemonTest, SocketThatNeverAppears) {
  Mode("silent");
  VeskDaemon daemon;
  auto start = steady_clock::now();
  EXPECT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)),
            "tavik-vesk daemon startup timed out for project " + pkg_);
  double took = secondsSince(start);
  EXPECT_GE(took, 3.9);
  EXPECT_LT(took, 7.0);
  EXPECT_FALSE(daemon.Held());
  EXPECT_EQ(base::env::Lookup("TAVIK_VESK_SOCKET"), std::nullopt);
  EXPECT_TRUE(base::testing::Eventually([] {
    for (const auto& p : base::testing::LiveProcesses()) {
      if (p.CommandLine.find("-ipc-addr") != std::string::npos &&
          p.CommandLine.find("Tide.zezi") != std::string::npos) {
        return false;
      }
    }
    return true;
  }, std::chrono::seconds(5))) << "the silent child outlived its time-out";
}

// A daemon deaf to the stop request and to SIGTERM gets SIGKILL about 3.5 s
// after the request.
TEST_F(VeskDaemonTest, StubbornChildIsKilled) {
  Mode("stubborn");
  VeskDaemon daemon;
  ASSERT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)), "<ok>");
  const pid_t pid = daemon.Pid();
  auto start = steady_clock::now();
  daemon.stopVESKDaemon();
  double took = secondsSince(start);
  EXPECT_GE(took, 3.4);
  EXPECT_LT(took, 6.0);
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(base::files::Exists(veskSocketPathForProject(pkg_)));
  EXPECT_EQ(base::env::Lookup("TAVIK_VESK_SOCKET"), std::nullopt);
}

TEST_F(VeskDaemonTest, HeldChildEndsWithItsOwner) {
  pid_t pid;
  {
    VeskDaemon daemon;
    ASSERT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)), "<ok>");
    pid = daemon.Pid();
  }
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(base::env::Lookup("TAVIK_VESK_SOCKET"), std::nullopt);
}

// A child that died on its own while held is noticed by the next stop, which
// finds its end at once.
TEST_F(VeskDaemonTest, ChildThatDiedWhileHeld) {
  VeskDaemon daemon;
  ASSERT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)), "<ok>");
  ASSERT_EQ(::kill(daemon.Pid(), SIGKILL), 0);
  ASSERT_TRUE(base::testing::Eventually([&] { return !alive(daemon.Pid()); },
                                        std::chrono::seconds(5)));
  // Until then it counts as held and is reused.
  ASSERT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)), "<ok>");
  auto start = steady_clock::now();
  daemon.stopVESKDaemon();
  EXPECT_LT(secondsSince(start), 1.5);
  EXPECT_FALSE(base::files::Exists(veskSocketPathForProject(pkg_)));
}

// The router with the real daemon child: the child lives exactly while the
// project view is shown or covered by the console, and every way out stops it.
class RouterDaemonTest : public VeskDaemonTest {
 protected:
  class Blank : public tui::Model {
   public:
    tui::Cmd Init() override { return {}; }
    tui::Cmd Update(const tui::Msg&) override { return {}; }
    std::string View() override { return "project"; }
  };

  void SetUp() override {
    VeskDaemonTest::SetUp();
    ViewFactory views;
    views.Project = [](views::project::AppModel&, const domain::Project&) {
      return std::make_unique<Blank>();
    };
    auto m = Model::New(std::make_shared<const domain::Config>(), nullptr, dir_.Path(), views,
                        NewDaemonController());
    ASSERT_TRUE(m.ok());
    model_ = std::move(*m);
  }
  void TearDown() override {
    model_.reset();
    VeskDaemonTest::TearDown();
  }

  void open() {
    domain::Project p;
    p.Path = pkg_;
    (void)model_->Update(messages::ViewChangeMsg{"project", p});
    ASSERT_EQ(model_->State().Route, "project") << model_->View();
  }
  static std::optional<std::string> socket() { return base::env::Lookup("TAVIK_VESK_SOCKET"); }

  std::unique_ptr<Model> model_;
};

TEST_F(RouterDaemonTest, TheChildLivesWhileTheProjectIsOpen) {
  open();
  std::optional<std::string> sock = socket();
  ASSERT_TRUE(sock.has_value());
  EXPECT_TRUE(base::files::Exists(*sock));
  EXPECT_EQ(base::env::Get("TAVIK_VESK_NETWORK"), "unix");

  // Covered by the console and shown again: the same child.
  (void)model_->Update(tui::testing::Key("ctrl+l"));
  (void)model_->Update(messages::ConsoleBackMsg{});
  EXPECT_EQ(socket(), sock);
  EXPECT_TRUE(base::files::Exists(*sock));
  EXPECT_EQ(Starts().size(), 1u);

  // Left: stopped, its socket gone, the variables cleared.
  (void)model_->Update(messages::ViewChangeMsg{"welcome", {}});
  EXPECT_EQ(socket(), std::nullopt);
  EXPECT_EQ(base::env::Lookup("TAVIK_VESK_NETWORK"), std::nullopt);
  EXPECT_FALSE(base::files::Exists(*sock));
}

TEST_F(RouterDaemonTest, QuittingAndShutdownStopTheChild) {
  open();
  std::optional<std::string> sock = socket();
  ASSERT_TRUE(sock.has_value());
  (void)model_->Update(tui::testing::Key("q"));
  EXPECT_EQ(socket(), std::nullopt);
  EXPECT_FALSE(base::files::Exists(*sock));

  // A signal ends the loop without passing through the model; the program
  // calls Shutdown then.
  open();
  sock = socket();
  ASSERT_TRUE(sock.has_value());
  model_->Shutdown();
  EXPECT_EQ(socket(), std::nullopt);
  EXPECT_FALSE(base::files::Exists(*sock));
}

}  // namespace
}  // namespace workbench::app
