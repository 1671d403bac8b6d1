// The daemon child against a fake tavik-vesk (testing/fake_vesk.cpp) that
// misbehaves on demand: the command line, start, reuse and stop, and the
// failures of a start; and the router, which holds the child while a project
// is open.
#include "internal/app/vesk_daemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/env.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/proc_info.h"
#include "base/sha.h"
#include "base/testing/process_helpers.h"
#include "internal/activity/activity.h"
#include "internal/app/model.h"
#include "internal/cli/adapter.h"
#include "internal/cli/vesk_socket.h"
#include "internal/projects/lock_holder.h"
#include "internal/views/project/commands.h"
#include "internal/views/project/model.h"
#include "internal/views/project/testing/cmd_queue.h"
#include "internal/views/project/vesk_stream.h"
#include "testing/clock.h"
#include "testing/files.h"
#include "testing/process.h"
#include "tui/ansi.h"
#include "tui/testing/keys.h"

namespace workbench::app {
namespace {

using base::testing::ScopedEnv;
using std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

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

// waitedClock: time that moves only by what its sleepers ask for, each sleep
// taking as long on the real clock. What the daemon child waited out is then
// told apart from how slow a busy machine made the rest.
class waitedClock : public base::Clock {
 public:
  base::Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepUntil(base::Time deadline, std::stop_token stop = {}) override {
    const base::Duration left = deadline.Sub(Now());
    if (left.Count() > 0 && !base::RealClock().SleepFor(left, stop)) return false;
    std::lock_guard lock(mu_);
    if (now_.Sub(deadline).Count() < 0) now_ = deadline;
    return true;
  }

 private:
  std::mutex mu_;
  base::Time now_ = base::Time::FromUnix(1700000000, 0);
};

TEST(VeskSocketPathTest, NameFromOurPidAndThePath) {
  const std::string pid = std::to_string(::getpid());
  // The digits, as sha1sum computes them.
  testkit::RunOptions opts;
  opts.Stdin = "/p/Tide.zezi";
  testkit::RunResult sum = testkit::Run("sha1sum", {}, opts);
  ASSERT_EQ(sum.Status, 0) << sum.Stderr;
  const std::string digits = sum.Stdout.substr(0, 12);
  ASSERT_EQ(digits, base::Sha1Hex("/p/Tide.zezi").substr(0, 12));
  const std::string name = "tavik-tui-vesk-" + pid + "-" + digits + ".sock";
  EXPECT_EQ(veskSocketNameForProject("/p/Tide.zezi"), name);
  EXPECT_EQ(veskSocketNameForProject(" /p/Tide.zezi\n"), name);
  // Not made canonical: another spelling is another socket.
  EXPECT_NE(veskSocketNameForProject("/p/Tide.zezi/"), veskSocketNameForProject("/p/Tide.zezi"));
}

// The sockets' directory is made afresh, 0700, under XDG_RUNTIME_DIR, else
// TMPDIR, else /tmp, its name carrying our pid; a variable naming a place
// where it cannot be made (gone, or a file) gives way to the next.
TEST(VeskSocketPathTest, PrivateDirectoryUnderTheFirstUsableParent) {
  testkit::TempDir dir;
  testkit::MakeDir(dir.Sub("run"));
  testkit::MakeDir(dir.Sub("tmp"));
  testkit::WriteFile(dir.Sub("file"), "not a directory");
  struct Case {
    const char* runtime;  // nullptr: unset
    const char* tmpdir;
    std::string parent;
  };
  const std::string run = dir.Sub("run"), tmp = dir.Sub("tmp"), gone = dir.Sub("gone"),
                    file = dir.Sub("file"), deeper = gone + "/deeper";
  const Case cases[] = {
      {run.c_str(), tmp.c_str(), run},
      {"", tmp.c_str(), tmp},
      {nullptr, tmp.c_str(), tmp},
      {nullptr, nullptr, "/tmp"},
      {"", "", "/tmp"},
      {gone.c_str(), tmp.c_str(), tmp},
      {file.c_str(), tmp.c_str(), tmp},
      {run.c_str(), gone.c_str(), run},
      {nullptr, gone.c_str(), "/tmp"},
      {gone.c_str(), deeper.c_str(), "/tmp"},
      {file.c_str(), file.c_str(), "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.runtime ? c.runtime : "<unset>") + " " +
                 (c.tmpdir ? c.tmpdir : "<unset>"));
    std::optional<ScopedEnv> runtimeVar, tmpVar;
    scopedVar(runtimeVar, "XDG_RUNTIME_DIR", c.runtime);
    scopedVar(tmpVar, "TMPDIR", c.tmpdir);
    base::Result<std::string> made = makeVeskSocketDir(veskSocketNameForProject("/p"));
    ASSERT_TRUE(made) << made.error().Text();
    base::Result<std::string> again = makeVeskSocketDir(veskSocketNameForProject("/p"));
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_NE(*made, *again) << "a fresh name every time";
    for (const std::string& d : {*made, *again}) {
      EXPECT_EQ(base::paths::Dir(d), c.parent);
      const std::string name = base::paths::Base(d);
      EXPECT_EQ(name.rfind("tavik-tui-" + std::to_string(::getpid()) + "-", 0), 0u) << d;
      EXPECT_EQ(name.size(), veskSocketDirPrefix().size() + 6) << d;
      struct stat st {};
      ASSERT_EQ(::lstat(d.c_str(), &st), 0) << d;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_TRUE(base::files::Remove(d).ok());
    }
  }
  EXPECT_FALSE(base::files::Exists(gone)) << "a missing parent is not made";

  // When none serves, each place is named with its reason.
  base::Result<std::string> refused =
      makeVeskSocketDir({gone, file}, veskSocketNameForProject("/p"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "failed to create daemon socket directory: " + gone +
                                        " (no such file or directory); " + file +
                                        " (not a directory)");
}

// The socket path must fit the address a socket is bound at: a parent that
// would make it longer than 107 bytes gives way to the next one, /tmp last.
TEST(VeskSocketPathTest, ALongTemporaryDirectoryFallsBackToAShorterOne) {
  const std::string name = veskSocketNameForProject("/p/Tide.zezi");
  // "<parent>/tavik-tui-<pid>-XXXXXX/<name>": the parent's length plus this.
  const size_t rest = 1 + veskSocketDirPrefix().size() + 6 + 1 + name.size();
  ASSERT_EQ(kMaxSocketPathBytes, 107u);
  testkit::TempDir dir;
  // A real directory whose path is exactly `length` bytes long.
  auto dirOfLength = [&dir](size_t length, char fill) {
    std::string path = dir.Path() + "/";
    EXPECT_LT(path.size(), length) << "the test's temporary directory is too long";
    path += std::string(length - std::min(length, path.size()), fill);
    testkit::MakeDir(path);
    return path;
  };
  const std::string fits = dirOfLength(107 - rest, 'f');
  const std::string over = dirOfLength(107 - rest + 1, 'o');
  struct Case {
    std::vector<std::string> parents;
    std::string want;  // the parent, or the error
  } cases[] = {
      {{fits, "/tmp"}, fits},
      {{over, "/tmp"}, "/tmp"},
      {{over, fits + "/", "/tmp"}, fits},
      {{over},
       "failed to create daemon socket directory: " + over +
           " (socket path too long (108 bytes, limit 107)); set TMPDIR to a shorter directory "
           "and start tavik-tui again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::Result<std::string> made = makeVeskSocketDir(c.parents, name);
    EXPECT_EQ(made ? base::paths::Dir(*made) : made.error().Text(), c.want);
    if (made) {
      EXPECT_LE(base::paths::Join(*made, name).size(), 107u);
      EXPECT_TRUE(base::files::Remove(*made).ok());
    }
  }

  // Through the environment: a 90-character TMPDIR, XDG_RUNTIME_DIR unset.
  std::string longDir = dir.Path() + "/";
  longDir += std::string(90 - std::min<size_t>(89, longDir.size()), 'd');
  ASSERT_GE(longDir.size(), 90u);
  testkit::MakeDir(longDir);
  ScopedEnv tmpVar("TMPDIR", longDir);
  ScopedEnv runtimeVar("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(veskSocketParents(), (std::vector<std::string>{longDir, "/tmp"}));
  base::Result<std::string> made = makeVeskSocketDir(name);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(base::paths::Dir(*made), "/tmp");
  EXPECT_LE(base::paths::Join(*made, name).size(), 107u);
  EXPECT_TRUE(base::files::Remove(*made).ok());
}

// A parent others may write (group or world) without the sticky bit could
// have our directory renamed away and another user's put in its place: it
// gives way to the next one, with its reason when none serves. A sticky one
// (as /tmp is) serves.
TEST(VeskSocketPathTest, AParentOthersMayWriteWithoutTheStickyBitIsPassedOver) {
  testkit::TempDir dir;
  auto withMode = [&dir](const std::string& name, mode_t mode) {
    const std::string path = dir.Sub(name);
    testkit::MakeDir(path);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  const std::string world = withMode("world", 0777);
  const std::string group = withMode("group", 0775);
  const std::string sticky = withMode("sticky", 01777);
  const std::string own = withMode("own", 0755);
  const std::string name = veskSocketNameForProject("/p/Tide.zezi");
  struct Case {
    std::vector<std::string> parents;
    std::string want;  // the parent, or the error
  } cases[] = {
      {{world, sticky}, sticky},
      {{group, own}, own},
      {{sticky}, sticky},
      {{own}, own},
      {{world, group},
       "failed to create daemon socket directory: " + world +
           " (writable by other users and not sticky); " + group +
           " (writable by other users and not sticky)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::Result<std::string> made = makeVeskSocketDir(c.parents, name);
    EXPECT_EQ(made ? base::paths::Dir(*made) : made.error().Text(), c.want);
    if (made) {
      EXPECT_TRUE(base::files::Remove(*made).ok());
    }
  }
  for (const std::string& d : {world, group}) {
    EXPECT_TRUE(testkit::StoredFiles(d).empty()) << "something was made in " << d;
  }

  // Through the environment: such an $XDG_RUNTIME_DIR gives way to /tmp.
  ScopedEnv runtimeVar("XDG_RUNTIME_DIR", world);
  ScopedEnv tmpVar("TMPDIR", nullptr);
  base::Result<std::string> made = makeVeskSocketDir(name);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(base::paths::Dir(*made), "/tmp");
  EXPECT_TRUE(base::files::Remove(*made).ok());
}

// A parent owned by another user than us or root (an $XDG_RUNTIME_DIR left
// from before su) could have our directory renamed away by its owner, sticky
// bit or not: it gives way to the next one, the activity log says why, and
// nothing is made in it.
TEST(VeskSocketPathTest, AParentOfAnotherUserIsPassedOverAndSaidSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user takes root";
  testkit::TempDir dir;
  auto ofNobody = [&dir](const std::string& name, mode_t mode) {
    const std::string path = dir.Sub(name);
    testkit::MakeDir(path);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    return path;
  };
  const std::string theirs = ofNobody("theirs", 0700);
  const std::string theirsSticky = ofNobody("sticky", 01777);
  const std::string own = dir.Sub("own");
  testkit::MakeDir(own);
  const std::string name = veskSocketNameForProject("/p/Tide.zezi");
  const std::string why = " (owned by another user (uid 65534))";
  struct Case {
    std::vector<std::string> parents;
    std::string want;  // the parent, or the error
  } cases[] = {
      {{theirs, own}, own},
      {{theirsSticky, own}, own},
      {{theirs, theirsSticky},
       "failed to create daemon socket directory: " + theirs + why + "; " + theirsSticky + why},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    activity::Clear();
    base::Result<std::string> made = makeVeskSocketDir(c.parents, name);
    EXPECT_EQ(made ? base::paths::Dir(*made) : made.error().Text(), c.want);
    if (made) {
      EXPECT_TRUE(base::files::Remove(*made).ok());
    }
    EXPECT_TRUE(logged("daemon socket directory not made here parent=" + c.parents[0] +
                       " reason=\"owned by another user (uid 65534)\""));
  }

  // Through the environment: such an $XDG_RUNTIME_DIR gives way to $TMPDIR.
  activity::Clear();
  ScopedEnv runtimeVar("XDG_RUNTIME_DIR", theirs);
  ScopedEnv tmpVar("TMPDIR", own);
  base::Result<std::string> made = makeVeskSocketDir(name);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(base::paths::Dir(*made), own);
  EXPECT_TRUE(base::files::Remove(*made).ok());
  EXPECT_TRUE(logged("daemon socket directory not made here parent=" + theirs));
  for (const std::string& d : {theirs, theirsSticky}) {
    EXPECT_TRUE(testkit::StoredFiles(d).empty()) << "something was made in " << d;
  }
}

// A workbench killed outright leaves its socket directory; the next one
// removes those whose workbench is gone, when they are empty, and nothing
// else: a live workbench's, a non-empty one, a link, or any other name.
TEST(VeskSocketPathTest, StaleSocketDirectoriesOfGoneWorkbenchesAreRemoved) {
  testkit::TempDir dir;
  // A pid that no process has: a child that has been reaped.
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);
  const std::string d = std::to_string(dead);
  const std::string live = std::to_string(::getppid());
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {"tavik-tui-" + d + "-Ab3xZ9", true},
      {"tavik-tui-" + d + "-full01", false},  // holds a socket file
      {"tavik-tui-" + live + "-Ab3xZ9", false},
      {"tavik-tui-" + std::to_string(::getpid()) + "-Ab3xZ9", false},
      {"tavik-tui-Ab3xZ9", false},  // no pid: not ours to judge
      {"tavik-tui-" + d + "-Ab3xZ", false},
      {"tavik-tui-" + d + "-Ab3xZ9.zezi", false},
      {"tavik-tui-" + d + "-Ab3x.9", false},
      {"tavik-tui-x" + d + "-Ab3xZ9", false},
      {"tavik-tui-vesk-" + d + "-Ab3xZ9", false},
  };
  for (const Case& c : cases) testkit::MakeDir(dir.Sub(c.name));
  testkit::WriteFile(dir.Sub("tavik-tui-" + d + "-full01/tavik-tui-vesk.sock"), "");
  // A link of that shape to an empty directory is neither followed nor removed.
  testkit::MakeDir(dir.Sub("elsewhere"));
  ASSERT_EQ(::symlink(dir.Sub("elsewhere").c_str(), dir.Sub("tavik-tui-" + d + "-link01").c_str()),
            0);

  std::vector<std::string> removed = removeStaleVeskSocketDirs({dir.Path(), dir.Sub("missing")});
  EXPECT_EQ(removed, std::vector<std::string>{dir.Sub(cases[0].name)});
  for (const Case& c : cases) {
    EXPECT_EQ(base::files::Exists(dir.Sub(c.name)), !c.removed) << c.name;
  }
  EXPECT_TRUE(base::files::Exists(dir.Sub("tavik-tui-" + d + "-link01")));
  EXPECT_TRUE(base::files::IsDir(dir.Sub("elsewhere")));
}

// tavik-vesk on PATH wins; without it, the one beside our own executable;
// without either, both places are named.
TEST(VeskProgramTest, LookedUpOnPathThenBesideUs) {
  testkit::TempDir dir;
  const std::string onPath = dir.Sub("path/tavik-vesk");
  const std::string beside = dir.Sub("app/tavik-vesk");
  for (const std::string& f : {onPath, beside}) {
    testkit::WriteFile(f, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
  }
  testkit::MakeDir(dir.Sub("empty"));
  const std::string self = dir.Sub("app/tavik-tui");
  const std::string lonely = dir.Sub("empty/tavik-tui");
  struct Case {
    std::string path;
    base::Result<std::string> own;
    std::string want;  // the program, or the error
  } cases[] = {
      {dir.Sub("path"), self, onPath},
      {dir.Sub("empty"), self, beside},
      {"", self, beside},
      {dir.Sub("empty"), lonely,
       "tavik-vesk not found in PATH or beside tavik-tui in " + dir.Sub("empty")},
      {dir.Sub("empty"), base::Error("readlink /proc/self/exe: no such file or directory"),
       "tavik-vesk not found in PATH, and the directory of tavik-tui is unknown: readlink "
       "/proc/self/exe: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedEnv pathVar("PATH", c.path);
    base::Result<std::string> found = findVeskProgram(c.own);
    EXPECT_EQ(found ? *found : found.error().Text(), c.want);
  }
}

// Who holds a package's lock: the pid of the lock file, else the one the
// daemon's message names, else nothing to say.
TEST(VeskSocketPathTest, LockHolderHint) {
  testkit::TempDir dir;
  const std::string pkg = dir.Sub("Tide.zezi");
  const std::string hint4321 =
      "The package is held by process 4321 (another tavik-vesk daemon).\n"
      "Close the program that runs it, or run \"kill 4321\", to free the package.";
  const std::string plain = "Error: project is already locked by another daemon";
  EXPECT_EQ(lockHolderHint(pkg, plain), "");
  EXPECT_EQ(lockHolderHint(pkg, "Error: project is already locked by another daemon (pid 4321)"),
            hint4321);
  testkit::WriteFile(pkg + "/metadata/.tavik-vesk.daemon.lock",
                     "{\"pid\":4321,\"startedAt\":\"2024-05-01T10:00:00Z\"}\n");
  EXPECT_EQ(lockHolderHint(pkg, plain), hint4321);
  testkit::WriteFile(pkg + "/metadata/.tavik-vesk.daemon.lock", "garbage");
  EXPECT_EQ(lockHolderHint(pkg, plain), "");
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
    // A tool on the search path: the child's command line is then the one
    // the workbench always gives (without one it names the tool beside us).
    ASSERT_EQ(::symlink("/bin/true", dir_.Sub("bin/tavik-tools").c_str()), 0);
    path_.emplace("PATH", dir_.Sub("bin") + ":" + base::env::Get("PATH"));
    tmpdir_.emplace("TMPDIR", dir_.Sub("tmp"));
    runtime_.emplace("XDG_RUNTIME_DIR", nullptr);
    args_.emplace("TAVIK_FAKE_VESK_ARGS", dir_.Sub("args.jsonl"));
    signalled_.emplace("TAVIK_FAKE_VESK_SIGNALLED", dir_.Sub("signalled"));
    Mode("serve");
    cli::ClearVeskDaemon();
    activity::Clear();
  }
  void TearDown() override { cli::ClearVeskDaemon(); }

  void Mode(const std::string& mode) { mode_.emplace("TAVIK_FAKE_VESK_MODE", mode); }

  // The first child held, however long a busy machine keeps it from
  // answering: the short start limit some tests give is meant for the
  // children they hold at a gate, so a first start that overran it is
  // retried (kept while slow) until one answers.
  void HoldFirst(VeskDaemon& daemon) {
    base::Status st = daemon.ensureVESKDaemon(pkg_);
    if (st.ok()) return;
    ASSERT_TRUE(st.error().Is(&cli::kErrDaemonStartTimedOut)) << st.error().Text();
    ASSERT_TRUE(base::testing::Eventually(
        [&] {
          base::Result<bool> held = daemon.retryVESKDaemon(pkg_, false);
          return held && *held;
        },
        std::chrono::seconds(120)));
  }

  // Whether exactly `n` starts were logged, once at least `n` are: a child
  // just started may not have run far enough to log its own on a busy
  // machine.
  bool StartsAre(size_t n) {
    base::testing::Eventually([&] { return Starts().size() >= n; }, std::chrono::seconds(60));
    return Starts().size() == n;
  }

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
  std::optional<ScopedEnv> path_, tmpdir_, runtime_, args_, signalled_, mode_;
};

TEST_F(VeskDaemonTest, StartReuseAnalyseStop) {
  VeskDaemon daemon;
  ASSERT_EQ(errorText(daemon.ensureVESKDaemon(" " + pkg_ + "\n")), "<ok>");
  const std::string socket = daemon.SocketPath();
  // In a directory of our own, made for us under TMPDIR.
  EXPECT_EQ(base::paths::Base(socket), veskSocketNameForProject(pkg_));
  const std::string socketDir = base::paths::Dir(socket);
  EXPECT_EQ(base::paths::Dir(socketDir), dir_.Sub("tmp"));
  struct stat st {};
  ASSERT_EQ(::lstat(socketDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(Starts(), (std::vector<std::vector<std::string>>{
                          {"daemon", "--project", pkg_, "-ipc", "uds", "-ipc-addr", socket,
                           "-watch=true", "-run-on-start=false"}}));
  EXPECT_TRUE(daemon.Held());
  EXPECT_EQ(daemon.Project(), pkg_);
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

  daemon.stopVESKDaemon();
  EXPECT_FALSE(base::files::Exists(dir_.Sub("signalled")))
      << "a daemon that obeys the stop request is not signalled";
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

// A file left at the socket path (a child killed before it removed its
// socket) is removed before the next start (the fake could not listen
// otherwise); a link there goes, not what it points to. The directory goes
// with its owner.
TEST_F(VeskDaemonTest, LeftoverAtTheSocketPathIsRemoved) {
  std::string socketDir;
  {
    VeskDaemon daemon;
    ASSERT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)), "<ok>");
    const std::string socket = daemon.SocketPath();
    socketDir = base::paths::Dir(socket);
    daemon.stopVESKDaemon();
    for (bool link : {false, true}) {
      SCOPED_TRACE(link ? "a link" : "a file");
      testkit::WriteFile(dir_.Sub("victim"), "keep");
      if (link) {
        ASSERT_EQ(::symlink(dir_.Sub("victim").c_str(), socket.c_str()), 0);
      } else {
        testkit::WriteFile(socket, "old");
      }
      ASSERT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)), "<ok>");
      EXPECT_EQ(daemon.SocketPath(), socket);
      EXPECT_EQ(testkit::ReadFile(dir_.Sub("victim")), "keep");
      daemon.stopVESKDaemon();
    }
    testkit::WriteFile(socket, "left by a killed child");
  }
  EXPECT_FALSE(base::files::Exists(socketDir));
}

// At its end the workbench removes the socket directory it made, and no
// other: renamed away, ours goes from where it went, with what is in it; a
// directory put at its path since stays with all it holds.
TEST_F(VeskDaemonTest, OnlyTheSocketDirectoryItMadeIsRemovedAtTheEnd) {
  std::string socketDir;
  const std::string moved = dir_.Sub("moved");
  {
    VeskDaemon daemon;
    ASSERT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)), "<ok>");
    socketDir = base::paths::Dir(daemon.SocketPath());
    daemon.stopVESKDaemon();
    testkit::WriteFile(socketDir + "/left by a killed child", "");
    ASSERT_EQ(::rename(socketDir.c_str(), moved.c_str()), 0);
    testkit::MakeDir(socketDir + "/inner");
    testkit::WriteFile(socketDir + "/inner/theirs", "keep");
  }
  EXPECT_EQ(testkit::ReadFile(socketDir + "/inner/theirs"), "keep");
  EXPECT_FALSE(base::files::Exists(moved)) << "ours was left where it went";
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

// A package locked by another daemon: the error names the lock's holder
// and how to free the package.
TEST_F(VeskDaemonTest, PackageLockedByAnotherDaemonNamesItsHolder) {
  Mode("exit");
  ScopedEnv code("TAVIK_FAKE_VESK_EXIT", "5");
  ScopedEnv text("TAVIK_FAKE_VESK_STDERR", "Error: project is already locked by another daemon\n");
  testkit::WriteFile(pkg_ + "/metadata/.tavik-vesk.daemon.lock",
                     "{\"pid\":4321,\"startedAt\":\"2024-05-01T10:00:00Z\"}\n");
  VeskDaemon daemon;
  EXPECT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)),
            "tavik-vesk daemon exited during startup: exit status 5 (stderr: Error: project is "
            "already locked by another daemon)\n"
            "The package is held by process 4321 (another tavik-vesk daemon).\n"
            "Close the program that runs it, or run \"kill 4321\", to free the package.");
  EXPECT_FALSE(daemon.Held());
}

TEST_F(VeskDaemonTest, RefusalsBeforeAnyStart) {
  VeskDaemon daemon;
  daemon.SetOwnExecutable(dir_.Sub("tmp/tavik-tui"));
  EXPECT_EQ(errorText(daemon.ensureVESKDaemon(" \t")), "project path is required for daemon setup");
  ScopedEnv emptyPath("PATH", dir_.Sub("tmp"));
  EXPECT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)),
            "tavik-vesk not found in PATH or beside tavik-tui in " + dir_.Sub("tmp"));
  EXPECT_TRUE(Starts().empty());
}

// Started by its path with a PATH that lacks tavik-vesk, the workbench runs
// the one beside it.
TEST_F(VeskDaemonTest, TheDaemonBesideUsStartsWithoutPath) {
  ScopedEnv noVesk("PATH", "/usr/bin:/bin");
  VeskDaemon daemon;
  daemon.SetOwnExecutable(dir_.Sub("bin/tavik-tui"));
  ASSERT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)), "<ok>");
  EXPECT_EQ(Starts().size(), 1u);
  daemon.stopVESKDaemon();
}

// The daemon's socket file exists from its bind, before it listens: the
// start waits for an answer, so whoever connects next is not refused.
TEST_F(VeskDaemonTest, ReadyWhenTheDaemonAnswersNotWhenItsSocketExists) {
  ScopedEnv late("TAVIK_FAKE_VESK_LISTEN_AFTER_MS", "800");
  VeskDaemon daemon;
  ASSERT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)), "<ok>");
  base::Result<cli::VeskConn> conn = cli::VeskConn::Dial({}, daemon.SocketPath(), daemon.Pid(),
                                                         std::chrono::milliseconds(100));
  EXPECT_TRUE(conn) << conn.error().Text();
  daemon.stopVESKDaemon();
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
  EXPECT_LT(took, 60.0) << "a bound on a hang only";
  EXPECT_FALSE(daemon.Held());
  EXPECT_EQ(base::env::Lookup("TAVIK_VESK_SOCKET"), std::nullopt);
  // This test's own package only: other tests' daemons serve packages of the
  // same name at the same time.
  EXPECT_TRUE(base::testing::Eventually([&] {
    for (const auto& p : base::testing::LiveProcesses()) {
      if (p.CommandLine.find("-ipc-addr") != std::string::npos &&
          p.CommandLine.find(pkg_) != std::string::npos) {
        return false;
      }
    }
    return true;
  }, std::chrono::seconds(60))) << "the silent child outlived its time-out";
}

// A daemon deaf to the stop request and to SIGTERM gets SIGKILL about 3.5 s
// after the request.
TEST_F(VeskDaemonTest, StubbornChildIsKilled) {
  Mode("stubborn");
  VeskDaemon daemon;
  ASSERT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)), "<ok>");
  const pid_t pid = daemon.Pid();
  const std::string socket = daemon.SocketPath();
  auto start = steady_clock::now();
  daemon.stopVESKDaemon();
  double took = secondsSince(start);
  EXPECT_GE(took, 3.4);
  EXPECT_LT(took, 60.0) << "a bound on a hang only";
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(base::files::Exists(socket));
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
  waitedClock clock;
  VeskDaemon daemon(clock);
  ASSERT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)), "<ok>");
  ASSERT_EQ(::kill(daemon.Pid(), SIGKILL), 0);
  ASSERT_TRUE(base::testing::Eventually([&] { return !alive(daemon.Pid()); },
                                        std::chrono::seconds(5)));
  // Until then it counts as held and is reused.
  ASSERT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)), "<ok>");
  const std::string socket = daemon.SocketPath();
  const base::Time start = clock.Now();
  daemon.stopVESKDaemon();
  EXPECT_LT(clock.Now().Sub(start).SecondsF(), 1.5) << "waited for a child known to be gone";
  EXPECT_FALSE(base::files::Exists(socket));
}

// A look at the held child: one that still runs is kept; one that died is
// replaced by a new child for the same project, published in its place; a
// replacement that cannot start leaves nothing held.
TEST_F(VeskDaemonTest, ReviveReplacesADeadChildOnly) {
  VeskDaemon daemon;
  EXPECT_EQ(daemon.reviveVESKDaemon(std::chrono::milliseconds(0)).value(), false)
      << "nothing held";
  ASSERT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)), "<ok>");
  const pid_t first = daemon.Pid();
  EXPECT_EQ(daemon.reviveVESKDaemon(std::chrono::milliseconds(0)).value(), false);
  EXPECT_EQ(daemon.Pid(), first);

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  base::Result<bool> revived = daemon.reviveVESKDaemon(std::chrono::seconds(20));
  ASSERT_TRUE(revived) << revived.error().Text();
  EXPECT_TRUE(*revived);
  EXPECT_TRUE(daemon.Held());
  EXPECT_NE(daemon.Pid(), first);
  EXPECT_TRUE(alive(daemon.Pid()));
  EXPECT_EQ(daemon.Project(), pkg_);
  EXPECT_EQ(base::env::Get("TAVIK_VESK_SOCKET"), daemon.SocketPath());
  EXPECT_EQ(Starts().size(), 2u);
  EXPECT_TRUE(logged("vesk daemon exited project=" + pkg_ + " error=\"signal: killed\""));

  Mode("exit");
  ScopedEnv code("TAVIK_FAKE_VESK_EXIT", "2");
  ASSERT_EQ(::kill(daemon.Pid(), SIGKILL), 0);
  revived = daemon.reviveVESKDaemon(std::chrono::seconds(20));
  ASSERT_FALSE(revived);
  EXPECT_EQ(revived.error().Text(), "tavik-vesk daemon exited during startup: exit status 2");
  EXPECT_FALSE(daemon.Held());
  EXPECT_EQ(base::env::Lookup("TAVIK_VESK_SOCKET"), std::nullopt);
}

// A replacement slow to answer (its listen held at a gate) is not killed at
// the start's limit: kept, looked at again by each retry without another
// being started beside it, and adopted once it answers.
TEST_F(VeskDaemonTest, ASlowReplacementIsAdoptedNotDoubled) {
  VeskDaemon daemon(base::RealClock(), base::Duration::Milliseconds(300));
  ASSERT_NO_FATAL_FAILURE(HoldFirst(daemon));
  const pid_t first = daemon.Pid();
  const size_t started = Starts().size();
  ScopedEnv gate("TAVIK_FAKE_VESK_LISTEN_GATE", dir_.Sub("gate"));
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  base::Result<bool> revived = daemon.reviveVESKDaemon(std::chrono::seconds(20));
  ASSERT_FALSE(revived);
  EXPECT_EQ(revived.error().Text(), "tavik-vesk daemon startup timed out for project " + pkg_);
  EXPECT_TRUE(revived.error().Is(&cli::kErrDaemonStartTimedOut));
  EXPECT_FALSE(daemon.Held());
  const pid_t slow = daemon.StartingPid();
  ASSERT_GT(slow, 0);
  EXPECT_TRUE(alive(slow));
  EXPECT_EQ(base::env::Lookup("TAVIK_VESK_SOCKET"), std::nullopt)
      << "not published before it answers";
  EXPECT_TRUE(logged("vesk daemon slow to start project=" + pkg_));

  for (int retry = 0; retry < 3; ++retry) {
    base::Result<bool> again = daemon.retryVESKDaemon(pkg_, false);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(&cli::kErrDaemonStartTimedOut));
    EXPECT_EQ(daemon.StartingPid(), slow);
  }
  EXPECT_TRUE(StartsAre(started + 1)) << "none was started beside the slow one";

  testkit::WriteFile(dir_.Sub("gate"), "");
  EXPECT_TRUE(base::testing::Eventually([&] {
    base::Result<bool> again = daemon.retryVESKDaemon(pkg_, false);
    return again && *again;
  }, std::chrono::seconds(60)));
  EXPECT_TRUE(daemon.Held());
  EXPECT_EQ(daemon.Pid(), slow);
  EXPECT_EQ(daemon.StartingPid(), 0);
  EXPECT_EQ(base::env::Get("TAVIK_VESK_SOCKET"), daemon.SocketPath());
  EXPECT_TRUE(StartsAre(started + 1));
  // Held, nothing is retried.
  EXPECT_EQ(daemon.retryVESKDaemon(pkg_, false).value(), false);
  EXPECT_EQ(daemon.startVESKDaemon(pkg_).value(), false);
  EXPECT_EQ(daemon.Pid(), slow);
}

// The ways a starting child ends: the user's start ends a silent one and
// starts another; the last retry ends a silent one and leaves nothing; one
// that ended by itself is replaced by the next retry; a stop ends it. Never
// two at once.
TEST_F(VeskDaemonTest, ASilentStartingChildIsEndedBeforeAnotherStarts) {
  VeskDaemon daemon(base::RealClock(), base::Duration::Milliseconds(300));
  ASSERT_NO_FATAL_FAILURE(HoldFirst(daemon));
  const size_t started = Starts().size();
  ScopedEnv gate("TAVIK_FAKE_VESK_LISTEN_GATE", dir_.Sub("gate"));
  ASSERT_EQ(::kill(daemon.Pid(), SIGKILL), 0);
  ASSERT_FALSE(daemon.reviveVESKDaemon(std::chrono::seconds(20)));
  const pid_t slow = daemon.StartingPid();
  ASSERT_GT(slow, 0);
  ASSERT_TRUE(StartsAre(started + 1)) << "the slow one logged its start before it is ended";
  auto gone = [](pid_t pid) {
    return base::testing::Eventually([pid] { return !alive(pid); }, std::chrono::seconds(30));
  };

  base::Result<bool> now = daemon.startVESKDaemon(pkg_);
  ASSERT_FALSE(now);
  EXPECT_TRUE(now.error().Is(&cli::kErrDaemonStartTimedOut));
  EXPECT_TRUE(gone(slow)) << "the silent one ended";
  const pid_t next = daemon.StartingPid();
  EXPECT_GT(next, 0);
  EXPECT_NE(next, slow);
  EXPECT_TRUE(StartsAre(started + 2));

  base::Result<bool> last = daemon.retryVESKDaemon(pkg_, true);
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().Is(&cli::kErrDaemonStartTimedOut));
  EXPECT_EQ(daemon.StartingPid(), 0);
  EXPECT_TRUE(gone(next));
  EXPECT_TRUE(StartsAre(started + 2));

  // Nothing starting: a retry starts one (kept while slow).
  ASSERT_FALSE(daemon.retryVESKDaemon(pkg_, false));
  const pid_t third = daemon.StartingPid();
  ASSERT_GT(third, 0);
  EXPECT_TRUE(StartsAre(started + 3));
  // One that ends by itself is replaced by the first retry that sees its
  // end (its waiter may hand the end over a moment after it is gone); the
  // retries before that keep it, starting none.
  ASSERT_EQ(::kill(third, SIGKILL), 0);
  ASSERT_TRUE(gone(third));
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        EXPECT_FALSE(daemon.retryVESKDaemon(pkg_, false));
        return daemon.StartingPid() != third;
      },
      std::chrono::seconds(60)));
  const pid_t fourth = daemon.StartingPid();
  EXPECT_GT(fourth, 0);
  EXPECT_NE(fourth, third);
  EXPECT_TRUE(StartsAre(started + 4));
  EXPECT_TRUE(logged("vesk daemon exited project=" + pkg_));

  const std::string socket = daemon.SocketPath();
  daemon.stopVESKDaemon();
  EXPECT_EQ(daemon.StartingPid(), 0);
  EXPECT_TRUE(gone(fourth));
  EXPECT_EQ(base::env::Lookup("TAVIK_VESK_SOCKET"), std::nullopt);
}

// stopped: a child of ours that a case stops (SIGSTOP), killed when the case
// ends unless it has been reaped by then.
base::testing::StoppedProcess stopped(pid_t pid) {
  return base::testing::StoppedProcess(
      pid, [](pid_t p) { return base::procinfo::ParentOf(p) == ::getpid(); });
}

// gone: `pid` has ended and been reaped, within a minute.
bool gone(pid_t pid) {
  return base::testing::Eventually([pid] { return !alive(pid); }, std::chrono::seconds(60));
}

// A child that answers nothing (stopped) when its project is left: it is
// killed, and its lock file and socket file, which it could not remove
// itself, are removed; but only while they are still its own: a lock that
// names another process and a socket file made since at its path stay.
TEST_F(VeskDaemonTest, AStoppedChildIsEndedWithoutLeavingItsLockOrSocket) {
  ScopedEnv locks("TAVIK_FAKE_VESK_LOCK", "1");
  const std::string lock = pkg_ + "/metadata/.tavik-vesk.daemon.lock";
  for (const bool replacedMeanwhile : {false, true}) {
    SCOPED_TRACE(replacedMeanwhile ? "lock and socket replaced meanwhile" : "left as they were");
    VeskDaemon daemon;
    ASSERT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)), "<ok>");
    const pid_t pid = daemon.Pid();
    const std::string socket = daemon.SocketPath();
    ASSERT_EQ(projects::LockFilePid(pkg_), pid);
    base::testing::StoppedProcess child = stopped(pid);
    ASSERT_TRUE(child.Stop());
    std::optional<base::Fd> newer;
    if (replacedMeanwhile) {
      testkit::WriteFile(lock + ".new", "{\"pid\":1,\"startedAt\":\"2026-01-01T00:00:00Z\"}\n");
      ASSERT_EQ(::rename((lock + ".new").c_str(), lock.c_str()), 0);
      ASSERT_EQ(::unlink(socket.c_str()), 0);
      base::Result<base::Fd> listening = base::unixsock::Listen(socket);
      ASSERT_TRUE(listening.ok()) << listening.error().Text();
      newer.emplace(std::move(*listening));
    }
    daemon.stopVESKDaemon();
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(daemon.Held());
    EXPECT_EQ(base::files::Exists(lock), replacedMeanwhile);
    EXPECT_EQ(base::files::Exists(socket), replacedMeanwhile);
    if (replacedMeanwhile) {
      EXPECT_EQ(projects::LockFilePid(pkg_), 1);
    }
    (void)base::files::Remove(lock);
  }
}

// A child that stopped answering is replaced when it is the child held: it
// is killed (its lock and socket with it), a new one takes its place and its
// lock; asked about another process, or again, nothing is done.
TEST_F(VeskDaemonTest, AChildThatStoppedAnsweringIsKilledAndReplaced) {
  ScopedEnv locks("TAVIK_FAKE_VESK_LOCK", "1");
  VeskDaemon daemon;
  EXPECT_EQ(daemon.replaceVESKDaemon(::getpid()).value(), false) << "nothing held";
  ASSERT_EQ(errorText(daemon.ensureVESKDaemon(pkg_)), "<ok>");
  const pid_t first = daemon.Pid();
  base::testing::StoppedProcess child = stopped(first);
  ASSERT_TRUE(child.Stop());
  EXPECT_EQ(daemon.replaceVESKDaemon(::getpid()).value(), false) << "not the child held";
  EXPECT_EQ(daemon.Pid(), first);

  base::Result<bool> replaced = daemon.replaceVESKDaemon(first);
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_TRUE(*replaced);
  EXPECT_TRUE(gone(first));
  EXPECT_TRUE(daemon.Held());
  EXPECT_NE(daemon.Pid(), first);
  EXPECT_EQ(daemon.Project(), pkg_);
  EXPECT_EQ(base::env::Get("TAVIK_VESK_SOCKET"), daemon.SocketPath());
  EXPECT_EQ(projects::LockFilePid(pkg_), daemon.Pid());
  EXPECT_TRUE(StartsAre(2));
  EXPECT_TRUE(logged("vesk daemon not answering project=" + pkg_ + " pid=" + std::to_string(first)));
  EXPECT_EQ(daemon.replaceVESKDaemon(first).value(), false) << "replaced already";
  daemon.stopVESKDaemon();
}

// The workbench with its project view and a daemon child that stops
// answering (stopped by a signal): the view pings it on its own clock, and
// after two missed pings the child is killed and replaced with no key
// pressed, the dashboard says so, and the next analysis goes to the new
// child.
TEST_F(VeskDaemonTest, AStoppedChildIsReplacedWithoutAKeyAndServesTheNextAnalysis) {
  const std::string requests = dir_.Sub("requests.jsonl");
  ScopedEnv logRequests("TAVIK_FAKE_VESK_REQUESTS", requests);
  // The view's timers may still wait on it after the case.
  static base::FakeClock* const clock = new base::FakeClock();
  ViewFactory views = BuiltViews();
  views.Project = [](views::project::AppModel& app,
                     const domain::Project& p) -> std::unique_ptr<tui::Model> {
    std::unique_ptr<views::project::Model> view = views::project::New(app, p);
    view->clock = clock;
    return view;
  };
  auto owned = std::make_unique<VeskDaemon>();
  VeskDaemon* daemon = owned.get();
  base::Result<std::unique_ptr<Model>> made = Model::New(
      std::make_shared<const domain::Config>(),
      std::make_shared<cli::Adapter>("/nonexistent/tavik-tools", "", ""), dir_.Path(), views,
      std::move(owned));
  ASSERT_TRUE(made.ok()) << made.error().Text();
  std::unique_ptr<Model> model = std::move(*made);

  views::project::CmdQueue q;
  q.Run(model->Update(tui::WindowSizeMsg{120, 40}));
  domain::Project p;
  p.Title = "Tide";
  p.Path = pkg_;
  q.Run(model->Update(messages::ViewChangeMsg{"project", p}));
  ASSERT_EQ(model->State().Route, "project") << model->View();
  auto* view = dynamic_cast<views::project::Model*>(model->ViewOf("project"));
  ASSERT_NE(view, nullptr);
  const pid_t first = daemon->Pid();
  ASSERT_GT(first, 0);
  base::testing::StoppedProcess child = stopped(first);

  // feedUntil: every result back into the model and its commands run, as the
  // program loop does, until `done` holds; with `tick`, the view's clock
  // moves on by a second whenever nothing is left to handle.
  auto feedUntil = [&](const std::function<bool()>& done, bool tick) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(120);
    while (!done() && steady_clock::now() < deadline) {
      if (std::optional<tui::Msg> m = q.Next(std::chrono::milliseconds(50))) {
        q.Run(model->Update(*m));
      } else if (tick) {
        clock->Advance(base::Duration::Seconds(1));
      }
    }
    return done();
  };
  auto pinged = [&](pid_t pid) {
    base::Result<std::string> log = base::files::ReadFile(requests);
    const std::string line = "{\"id\":\"tui-ping\",\"method\":\"vesk.ping\",\"pid\":" +
                             std::to_string(pid) + "}";
    return log && log->find(line) != std::string::npos;
  };

  // While it answers, its pings are answered and nothing happens.
  std::optional<base::Time> due = testkit::NextDeadline(*clock);
  ASSERT_TRUE(due.has_value()) << "no ping is due";
  clock->Set(*due);
  ASSERT_TRUE(feedUntil([&] { return pinged(first) && view->daemonPingArmed; }, false));
  EXPECT_EQ(view->daemonPingMisses, 0);
  EXPECT_EQ(daemon->Pid(), first);

  // Stopped, it misses two pings and is replaced; the dashboard says so
  // right then, in both of its forms.
  ASSERT_TRUE(child.Stop());
  std::string full, compact;
  ASSERT_TRUE(feedUntil(
      [&] {
        if (!daemon->Held() || daemon->Pid() == first) return false;
        full = model->View();
        (void)model->Update(tui::WindowSizeMsg{80, 24});
        compact = model->View();
        (void)model->Update(tui::WindowSizeMsg{120, 40});
        return true;
      },
      true))
      << model->View();
  const pid_t second = daemon->Pid();
  EXPECT_THAT(tui::StripAnsi(full), HasSubstr(views::project::kDaemonUnresponsiveNotice));
  EXPECT_THAT(tui::StripAnsi(compact),
              HasSubstr(views::project::kDaemonUnresponsiveNoticeCompact));
  EXPECT_TRUE(gone(first)) << "the stopped child was killed";
  EXPECT_EQ(daemon->StartingPid(), 0);
  EXPECT_EQ(base::env::Get("TAVIK_VESK_SOCKET"), daemon->SocketPath());
  EXPECT_TRUE(logged("vesk daemon not answering project=" + pkg_ + " pid=" + std::to_string(first)));

  // The next analysis goes to the new child.
  // (Its answer is taken here, not handed to the view.)
  tui::Cmd submit = view->analyzeSceneCmd("s1");
  ASSERT_TRUE(submit);
  const tui::Msg got = submit();
  const auto* answer = got.As<views::project::analyzeSceneCompletedMsg>();
  ASSERT_NE(answer, nullptr);
  EXPECT_FALSE(answer->err.has_value()) << answer->err->Text();
  base::Result<std::string> log = base::files::ReadFile(requests);
  ASSERT_TRUE(log.ok());
  EXPECT_THAT(*log, HasSubstr("\"method\":\"vesk.analyze\",\"pid\":" + std::to_string(second) + "}"));
  EXPECT_THAT(*log, Not(HasSubstr("\"method\":\"vesk.analyze\",\"pid\":" + std::to_string(first) + "}")));
  model.reset();
  EXPECT_TRUE(gone(second));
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
