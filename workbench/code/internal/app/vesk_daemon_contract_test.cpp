// What the workbench relies on of the real `tavik-vesk daemon`: started as
// the workbench starts it, on a copy of the sample project, with the
// tavik-tools stand-in on PATH.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing/process_helpers.h"
#include "internal/activity/activity.h"
#include "internal/app/vesk_daemon.h"
#include "internal/cli/adapter.h"
#include "internal/cli/vesk_socket.h"
#include "testing/files.h"
#include "testing/process.h"

namespace workbench::app {
namespace {

using base::testing::ScopedEnv;

const char kLock[] = "metadata/.tavik-vesk.daemon.lock";

std::string errorText(const base::Status& s) { return s.ok() ? "<ok>" : s.error().Text(); }

bool logged(const std::string& text) {
  for (const std::string& line : activity::History()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// daemonMissing: why these tests cannot run, when the built tavik-vesk has no
// daemon command yet; "" when it has one.
std::string daemonMissing() {
  testkit::RunOptions opts;
  opts.Timeout = std::chrono::seconds(120);
  testkit::RunResult r =
      testkit::Run(testkit::Program("tavik-vesk"), {"daemon", "--project", "/nonexistent/x"}, opts);
  if (r.Stderr.find("unknown command 'daemon'") != std::string::npos) {
    return "the built tavik-vesk has no daemon command yet";
  }
  return "";
}

// The built tavik-vesk and the tavik-tools stand-in first on PATH, a short
// TMPDIR for the sockets, and a copy of the sample project.
class VeskDaemonContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = daemonMissing(); !why.empty()) GTEST_SKIP() << why;
    testkit::MakeDir(dir_.Sub("bin"));
    testkit::MakeDir(dir_.Sub("t"));
    for (const char* program : {"tavik-vesk", "tavik-tools"}) {
      ASSERT_EQ(::symlink(testkit::Program(program).c_str(),
                          dir_.Sub(std::string("bin/") + program).c_str()),
                0);
    }
    path_.emplace("PATH", dir_.Sub("bin") + ":" + base::env::Get("PATH"));
    tmpdir_.emplace("TMPDIR", dir_.Sub("t"));
    runtime_.emplace("XDG_RUNTIME_DIR", nullptr);
    toolsPath_.emplace("TAVIK_TOOLS_PATH", nullptr);
    testkit::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", pkg_);
    testkit::MakeDir(pkg_ + "/metadata");
    cli::ClearVeskDaemon();
    activity::Clear();
  }
  void TearDown() override { cli::ClearVeskDaemon(); }

  // The real daemon under the sanitizers, with the whole suite running
  // beside it, may take longer than the workbench's 4 s to start: these
  // tests are about what it answers, not how soon.
  static constexpr base::Duration kStartLimit = base::Duration::Seconds(60);

  testkit::TempDir dir_;
  std::string pkg_ = dir_.Sub("Sample.zezi");
  std::optional<ScopedEnv> path_, tmpdir_, runtime_, toolsPath_;
};

TEST_F(VeskDaemonContractTest, StartReuseSubmitBusyMismatchStop) {
  // The first job runs until the stop ends it, so it is still running when
  // the second submission comes, however long the steps between take.
  ScopedEnv delay("TAVIK_TOOLS_STANDIN_DELAY_MS", "600000");
  VeskDaemon daemon(base::RealClock(), kStartLimit);
  ASSERT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)), "<ok>");
  const std::string socket = daemon.SocketPath();
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::env::Get("TAVIK_VESK_SOCKET"), socket);
  EXPECT_EQ(base::env::Get("TAVIK_VESK_NETWORK"), "unix");
  EXPECT_TRUE(logged("vesk daemon started project=" + pkg_ + " socket=" + socket));
  EXPECT_TRUE(base::files::Exists(pkg_ + "/" + kLock));

  const pid_t pid = daemon.Pid();
  ASSERT_EQ(::symlink(pkg_.c_str(), dir_.Sub("link.zezi").c_str()), 0);
  ASSERT_EQ(errorText(daemon.ensureVESKDaemon(dir_.Sub("link.zezi"))), "<ok>");
  ASSERT_EQ(errorText(daemon.ensureVESKDaemon(pkg_ + "/")), "<ok>");
  EXPECT_EQ(daemon.Pid(), pid) << "reused, not restarted";

  cli::Adapter adapter(testkit::Program("tavik-tools"), "", "");
  EXPECT_EQ(errorText(adapter.AnalyzeAllScenes({}, pkg_)), "<ok>");
  EXPECT_EQ(errorText(adapter.AnalyzeScene({}, pkg_, "scene-1")),
            "VESKAnalyze: failed to submit analysis request: BUSY: analysis queue is busy");

  const std::string other = dir_.Sub("Other.zezi");
  testkit::MakeDir(other);
  base::Result<std::string> root = cli::canonicalPath(pkg_);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(errorText(adapter.AnalyzeAllScenes({}, other)),
            "VESKSession: failed daemon bootstrap checks: daemon project mismatch: daemon=" + *root +
                " requested=" + other);

  daemon.stopVESKDaemon();
  EXPECT_FALSE(daemon.Held());
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(base::files::Exists(socket));
  EXPECT_FALSE(base::files::Exists(pkg_ + "/" + kLock));
  EXPECT_EQ(base::env::Lookup("TAVIK_VESK_SOCKET"), std::nullopt);
  EXPECT_EQ(base::env::Lookup("TAVIK_VESK_NETWORK"), std::nullopt);
}

TEST_F(VeskDaemonContractTest, PackageLockedByADaemonStartedByHand) {
  testkit::RunOptions opts;
  std::unique_ptr<testkit::Running> byHand = testkit::Start(
      testkit::Program("tavik-vesk"),
      {"daemon", "--project", pkg_, "-ipc", "uds", "-ipc-addr", dir_.Sub("t/hand.sock"),
       "-watch=true", "-run-on-start=false"},
      opts);
  ASSERT_TRUE(base::testing::Eventually([&] { return base::files::Exists(dir_.Sub("t/hand.sock")); },
                                        std::chrono::seconds(20)))
      << byHand->Stderr();
  VeskDaemon daemon(base::RealClock(), kStartLimit);
  // The error names the holder, from the lock file, and how to free the
  // package.
  const std::string got = errorText(daemon.ensureVESKDaemon(pkg_));
  const std::string holder = std::to_string(byHand->Pid());
  EXPECT_EQ(got.rfind("tavik-vesk daemon exited during startup: exit status 5 (stderr: Error: "
                      "project is already locked by another daemon",
                      0),
            0u)
      << got;
  const std::string hint = "\nThe package is held by process " + holder +
                           " (another tavik-vesk daemon).\nClose the program that runs it, or "
                           "run \"kill " +
                           holder + "\", to free the package.";
  EXPECT_TRUE(got.ends_with(hint)) << got;
  // The daemon's own message names the holder and the lock file.
  const std::string lock = std::filesystem::canonical(pkg_).string() + "/" + kLock;
  EXPECT_NE(got.find("another daemon (pid " + holder + ", lock file " + lock + "))"),
            std::string::npos)
      << got;
  EXPECT_FALSE(daemon.Held());
  // Nothing is left in our socket directory.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Sub("t"))) {
    if (entry.path().filename().string().rfind("tavik-tui-", 0) != 0) continue;
    EXPECT_TRUE(std::filesystem::is_empty(entry.path())) << entry.path();
  }
  byHand->Signal(SIGTERM);
  EXPECT_TRUE(byHand->Wait(std::chrono::seconds(20)).has_value());
}

TEST_F(VeskDaemonContractTest, ProjectWithoutItsStoryGraph) {
  ASSERT_TRUE(base::files::Remove(pkg_ + "/story/story.json").ok());
  VeskDaemon daemon(base::RealClock(), kStartLimit);
  EXPECT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)),
            "tavik-vesk daemon exited during startup: exit status 2 (stderr: Error: project is "
            "missing required files story/story.json or text.fountain)");
}

// A temporary directory so deep that a socket path under it would not fit in
// a socket address: the socket goes under /tmp instead, and the daemon
// starts.
TEST_F(VeskDaemonContractTest, ATemporaryDirectoryTooDeepForASocketGivesWayToTmp) {
  std::string deep = dir_.Sub("t/" + std::string(100, 'd'));
  testkit::MakeDir(deep);
  ScopedEnv tmp("TMPDIR", deep);
  VeskDaemon daemon(base::RealClock(), kStartLimit);
  ASSERT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)), "<ok>");
  EXPECT_EQ(base::paths::Dir(base::paths::Dir(daemon.SocketPath())), "/tmp");
  EXPECT_LE(daemon.SocketPath().size(), kMaxSocketPathBytes);
  daemon.stopVESKDaemon();
}

}  // namespace
}  // namespace workbench::app
