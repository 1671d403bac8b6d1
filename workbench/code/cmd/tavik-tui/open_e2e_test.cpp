// Opening a package in a real terminal (tmux) when the way there is rough:
// the workbench started by its path without the daemon on PATH, a temporary
// directory too deep for a socket path, a package held by another daemon, and
// a daemon whose socket file appears well before it listens.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/testing/process_helpers.h"
#include "cmd/tavik-tui/testing/project.h"
#include "cmd/tavik-tui/testing/workbench.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/tmux.h"

namespace workbench::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
  }

  // Launch: the workbench in `term`, started by its path, with the
  // sandbox's variables and then `env` ("KEY=VALUE", PATH among them), which
  // only the workbench gets (through env(1)), not the terminal's shell.
  void Launch(Sandbox& box, testkit::Terminal& term, const std::vector<std::string>& env) {
    std::vector<std::string> vars = box.Env();
    vars.pop_back();  // PATH comes with `env`
    std::vector<std::string> argv = env;
    argv.push_back(testkit::Program("tavik-tui"));
    term.Start("/usr/bin/env", argv, {.Dir = box.Sub(""), .Env = vars});
  }
};

// The socket argument of the live daemon of `pkg`, or "".
std::string daemonSocketOf(const std::string& pkg) {
  for (const base::testing::LiveProcess& p : base::testing::LiveProcesses()) {
    const std::string& cmd = p.CommandLine;
    if (cmd.find(std::string("daemon\0--project\0", 17) + pkg + '\0') == std::string::npos) continue;
    const std::string flag = std::string("-ipc-addr\0", 10);
    size_t at = cmd.find(flag);
    if (at == std::string::npos) continue;
    at += flag.size();
    return cmd.substr(at, cmd.find('\0', at) - at);
  }
  return "";
}

// Started by its path, with a search path that holds neither tool, the
// workbench runs the daemon that sits beside it, and the tool beside it too
// unless the configuration names one.
TEST_F(OpenTest, StartedByItsPathItRunsTheProgramsBesideIt) {
  for (const bool configured : {true, false}) {
    SCOPED_TRACE(configured ? "tavik_tools_path set" : "no tavik_tools_path");
    Sandbox box(Sandbox::Tools{.TavikTools = false, .TavikVesk = false, .Git = false});
    box.WriteConfig(configured
                        ? ",\"tavik_tools_path\": \"" + testkit::Program("tavik-tools") + "\""
                        : "");
    const std::string pkg = MakeToolPackage(box, "Beside.zezi", SampleScreenplay(), true, false);
    testkit::Terminal term(100, 30);
    Launch(box, term, {"PATH=/usr/bin:/bin"});
    std::optional<std::string> list = ScreenShowing(term, {"Projects (1)", "Tidewater"});
    ASSERT_TRUE(list.has_value());
    EXPECT_THAT(*list, Not(HasSubstr("tavik-tools not found")));
    term.SendKeys({"Enter"});
    ASSERT_TRUE(WaitForOpen(term, "Projects (1)"));
    // The scenes listed come from the tool's answers.
    ASSERT_TRUE(term.WaitFor("Showing 1-")) << term.Screen();
    EXPECT_THAT(term.Screen(), HasSubstr("INT. LIGHTHOUSE LAMP ROOM - NIGHT"));
    EXPECT_THAT(term.Screen(), Not(HasSubstr("Error:")));
    // The daemon child runs the analyses with the same tool: one scene ends
    // analysed, not failed for want of the tool on PATH.
    term.SendKeys({"a"});
    ASSERT_TRUE(term.WaitFor("Complete: scenes 1/", std::chrono::seconds(30))) << term.Screen();
    EXPECT_THAT(term.Screen(), Not(HasSubstr("failed (retry")));
    term.SendKeys({"q"});
    EXPECT_EQ(term.WaitForExit(), 0);
    ExpectNothingLeft(box, pkg);
  }
}

// A 90-character TMPDIR (and runtime directory) would give a socket path past
// what a socket address holds: the socket goes under /tmp and the package
// opens; its directory goes with the workbench.
TEST_F(OpenTest, ADeepTemporaryDirectoryStillOpensAPackage) {
  Sandbox box;
  box.WriteConfig();
  const std::string pkg = MakeToolPackage(box, "Deep.zezi", SampleScreenplay(), false, false);
  std::string deep = box.Sub("tmp/");
  deep += std::string(90 - std::min<size_t>(89, deep.size()), 'd');
  ASSERT_GE(deep.size(), 90u);
  testkit::MakeDir(deep);
  testkit::Terminal term(100, 30);
  Launch(box, term, {"TMPDIR=" + deep, "XDG_RUNTIME_DIR=" + deep, "PATH=" + box.BinDir()});
  ASSERT_TRUE(term.WaitFor("Projects (1)"));
  term.SendKeys({"Enter"});
  ASSERT_TRUE(WaitForOpen(term, "Projects (1)"));
  const std::string socket = daemonSocketOf(pkg);
  EXPECT_EQ(socket.rfind("/tmp/tavik-tui-", 0), 0u) << socket;
  EXPECT_LE(socket.size(), 107u);
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  ExpectNothingLeft(box, pkg);
  EXPECT_FALSE(fs::exists(base::paths::Dir(socket))) << "the socket directory outlived us";
}

// A runtime or temporary directory that is gone (a variable left from
// another session) gives way to the next place: the package opens, its
// socket directory is where the next usable parent is, and goes with us.
TEST_F(OpenTest, AMissingRuntimeOrTemporaryDirectoryStillOpensAPackage) {
  Sandbox box;
  box.WriteConfig();
  const std::string pkg = MakeToolPackage(box, "Gone.zezi", SampleScreenplay(), false, false);
  const std::string goneRun = box.Sub("gone/run"), goneTmp = box.Sub("gone/tmp");
  struct Case {
    const char* name;
    std::string runtime, tmpdir;
    std::string parent;  // where the socket directory goes
  } cases[] = {
      {"XDG_RUNTIME_DIR missing", goneRun, box.TempDir(), box.TempDir()},
      {"TMPDIR missing", "", goneTmp, "/tmp"},
      {"both missing", goneRun, goneTmp, "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Terminal term(80, 24);
    Launch(box, term,
           {"XDG_RUNTIME_DIR=" + c.runtime, "TMPDIR=" + c.tmpdir, "PATH=" + box.BinDir()});
    ASSERT_TRUE(term.WaitFor("Projects (1)"));
    term.SendKeys({"Enter"});
    ASSERT_TRUE(WaitForOpen(term, "Projects (1)"));
    EXPECT_THAT(term.Screen(), Not(HasSubstr("Error:")));
    const std::string socket = daemonSocketOf(pkg);
    EXPECT_EQ(base::paths::Dir(base::paths::Dir(socket)), c.parent) << socket;
    term.SendKeys({"q"});
    EXPECT_EQ(term.WaitForExit(), 0);
    ExpectNothingLeft(box, pkg);
    EXPECT_FALSE(fs::exists(base::paths::Dir(socket))) << "the socket directory outlived us";
  }
  EXPECT_FALSE(fs::exists(box.Sub("gone"))) << "a missing parent is not made";
}

// A workbench killed outright cannot remove its socket directory (its
// daemon, told of the end, removes its socket and stops): the next
// workbench to start removes it.
TEST_F(OpenTest, AKilledWorkbenchsSocketDirectoryGoesAtTheNextStart) {
  Sandbox box;
  box.WriteConfig();
  const std::string pkg = MakeToolPackage(box, "Killed.zezi", SampleScreenplay(), false, false);
  std::string dir;
  {
    testkit::Terminal term(80, 24);
    box.Start(term, {});
    ASSERT_TRUE(term.WaitFor("Projects (1)"));
    term.SendKeys({"Enter"});
    ASSERT_TRUE(WaitForOpen(term, "Projects (1)"));
    dir = base::paths::Dir(daemonSocketOf(pkg));
    const pid_t pid = term.Pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(dir.rfind(box.TempDir() + "/tavik-tui-" + std::to_string(pid) + "-", 0), 0u) << dir;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    (void)term.WaitForExit();
    ASSERT_TRUE(base::testing::Eventually([&] { return daemonSocketOf(pkg).empty(); },
                                          std::chrono::seconds(120)))
        << "the daemon outlived its workbench";
    ASSERT_TRUE(base::testing::Eventually([&] { return fs::is_empty(dir); },
                                          std::chrono::seconds(120)));
  }
  // A workbench still running keeps its own.
  const std::string live = box.TempDir() + "/tavik-tui-" + std::to_string(::getpid()) + "-Ab3xZ9";
  testkit::MakeDir(live);

  testkit::Terminal term(80, 24);
  box.Start(term, {});
  ASSERT_TRUE(term.WaitFor("Projects (1)"));
  EXPECT_FALSE(fs::exists(dir)) << "the killed workbench's socket directory is left";
  EXPECT_TRUE(fs::exists(live));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  fs::remove(live);
  ExpectNothingLeft(box, pkg);
}

// A package held by a daemon started from a shell: the error screen names
// the holder in full at 80 columns; esc leads back to the list, the open
// fails again while the holder lives, and once it is stopped r opens it.
TEST_F(OpenTest, APackageHeldByAnotherDaemonCanBeOpenedOnceItIsFree) {
  Sandbox box;
  box.WriteConfig();
  const std::string pkg = MakeToolPackage(box, "Held.zezi", SampleScreenplay(), false, false);
  const std::string handSocket = box.Sub("tmp/hand.sock");
  testkit::RunOptions opts;
  opts.Env = {"PATH=" + box.BinDir()};
  std::unique_ptr<testkit::Running> byHand = testkit::Start(
      testkit::Program("tavik-vesk"),
      {"daemon", "--project", pkg, "-ipc", "uds", "-ipc-addr", handSocket, "-watch=true",
       "-run-on-start=false"},
      opts);
  ASSERT_TRUE(base::testing::Eventually([&] { return fs::exists(handSocket); },
                                        std::chrono::seconds(120)))
      << byHand->Stderr();
  const std::string holder = std::to_string(byHand->Pid());

  testkit::Terminal term(80, 24);
  box.Start(term, {});
  ASSERT_TRUE(term.WaitFor("Projects (1)"));
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("esc/b back to projects")) << term.Screen();
  // Every word of the reason, wrapped at the edge rather than cut there.
  std::string screen = term.Screen();
  std::replace(screen.begin(), screen.end(), '\n', ' ');
  const std::string words = testkit::Terminal::Words(screen);
  for (const std::string& part :
       {std::string("Error: tavik-vesk daemon exited during startup: exit status 5"),
        std::string("project is already locked by another daemon"),
        "The package is held by process " + holder + " (another tavik-vesk daemon).",
        "Close the program that runs it, or run \"kill " + holder + "\", to free the package.",
        std::string("r retry"), std::string("q quit")}) {
    EXPECT_THAT(words, HasSubstr(part)) << term.Screen();
  }

  term.SendKeys({"Escape"});
  ASSERT_TRUE(term.WaitFor("Projects (1)"));
  EXPECT_THAT(term.Screen(), Not(HasSubstr("Error:")));
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("esc/b back to projects"));

  byHand->Signal(SIGTERM);
  ASSERT_TRUE(byHand->Wait(std::chrono::seconds(120)).has_value());
  term.SendKeys({"r"});
  ASSERT_TRUE(WaitForOpen(term, "Projects (1)"));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  ExpectNothingLeft(box, pkg);
}

// Two workbenches on one package, at both layouts: the second is told that
// the first has it open, by the first's pid, with no advice to kill the
// daemon (the first would start another at once); its delete of the package
// is refused with the same words and deletes nothing. Once the first has
// left the package, the second opens it.
TEST_F(OpenTest, APackageOpenInAnotherWorkbenchNamesThatWorkbench) {
  for (auto [w, h] : {std::pair{80, 24}, std::pair{140, 40}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    Sandbox box;
    box.WriteConfig();
    const std::string pkg = MakeToolPackage(box, "Shared.zezi", SampleScreenplay(), false, false);
    testkit::Terminal first(w, h);
    box.Start(first, {});
    ASSERT_TRUE(first.WaitFor("Projects (1)"));
    first.SendKeys({"Enter"});
    ASSERT_TRUE(WaitForOpen(first, "Projects (1)"));
    const std::string firstPid = std::to_string(first.Pid());

    testkit::Terminal second(w, h);
    box.Start(second, {});
    ASSERT_TRUE(second.WaitFor("Projects (1)"));
    second.SendKeys({"Enter"});
    ASSERT_TRUE(second.WaitFor("esc/b back to projects")) << second.Screen();
    std::string words = testkit::Terminal::Words(second.Screen());
    std::replace(words.begin(), words.end(), '\n', ' ');
    words = testkit::Terminal::Words(words);
    for (const std::string& part :
         {std::string("Error: tavik-vesk daemon exited during startup: exit status 5"),
          "The package is open in another workbench (tavik-tui, process " + firstPid + ").",
          std::string("Quit it there to free the package.")}) {
      EXPECT_THAT(words, HasSubstr(part)) << second.Screen();
    }
    EXPECT_THAT(words, Not(HasSubstr("kill"))) << second.Screen();

    second.SendKeys({"Escape"});
    ASSERT_TRUE(second.WaitFor("Projects (1)"));
    second.SendKeys({"d"});
    // The refusal wraps at the screen's width: its words are looked for.
    auto wordsOf = [](std::string screen) {
      std::replace(screen.begin(), screen.end(), '\n', ' ');
      return testkit::Terminal::Words(screen);
    };
    std::optional<std::string> refused = second.WaitForScreen(
        [&](const std::string& s) {
          return wordsOf(s).find("refusing to delete open project: " + pkg + ". ") !=
                     std::string::npos &&
                 wordsOf(s).find("Quit it there to free the package.") != std::string::npos;
        },
        "the delete refused");
    ASSERT_TRUE(refused.has_value());
    words = wordsOf(*refused);
    EXPECT_THAT(words, HasSubstr("The package is open in another workbench (tavik-tui, process " +
                                 firstPid + ")."));
    EXPECT_THAT(words, Not(HasSubstr("y confirm")));
    // No question was asked: a "y" now deletes nothing.
    second.SendKeys({"y"});
    EXPECT_TRUE(fs::exists(pkg + "/manifest.json"));
    EXPECT_TRUE(DaemonRunning(pkg));

    // The first leaves the package; the second now opens it.
    first.SendKeys({"Escape"});
    ASSERT_TRUE(first.WaitFor("Projects (1)"));
    ASSERT_TRUE(base::testing::Eventually([&] { return !DaemonRunning(pkg); },
                                          std::chrono::seconds(20)));
    second.SendKeys({"Enter"});
    ASSERT_TRUE(WaitForOpen(second, "Projects (1)"));
    second.SendKeys({"q"});
    EXPECT_EQ(second.WaitForExit(), 0);
    first.SendKeys({"q"});
    EXPECT_EQ(first.WaitForExit(), 0);
    ExpectNothingLeft(box, pkg);
  }
}

// A tavik-vesk whose socket file exists well before anything listens there:
// the workbench waits for the daemon's answer, its stream connects, and an
// analysis started from the view ends analysed. The workbench gives a start
// 4 s; on a loaded machine the sanitized daemon may need longer behind the
// fake's hold, so a start that timed out is tried again (the fault looked for is
// a start taken as done before the daemon answers, never a time-out).
TEST_F(OpenTest, ADaemonThatListensLateIsWaitedFor) {
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << python;
  Sandbox box(Sandbox::Tools{.TavikTools = true, .TavikVesk = false, .Git = true});
  box.WriteConfig();
  const std::string pkg = MakeToolPackage(box, "Late.zezi", SampleScreenplay(), true, false);
  // Binds the daemon's socket path, holds it unlistened, then lets the real
  // daemon take the same process (and so the same, trusted, pid).
  const std::string script = box.BinDir() + "/tavik-vesk";
  testkit::WriteFile(script, "#!" + python + "\n" +
                                 "import os, socket, sys, time\n"
                                 "path = sys.argv[sys.argv.index('-ipc-addr') + 1]\n"
                                 "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                                 "s.bind(path)\n"
                                 "time.sleep(0.8)\n"
                                 "s.close()\n"
                                 "os.unlink(path)\n"
                                 "real = '" + testkit::Program("tavik-vesk") + "'\n"
                                 "os.execv(real, [real] + sys.argv[1:])\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

  testkit::Terminal term(140, 50);
  box.Start(term, {});
  ASSERT_TRUE(term.WaitFor("Projects (1)"));
  term.SendKeys({"Enter"});
  ASSERT_TRUE(WaitForOpen(term, "Projects (1)"));
  ASSERT_TRUE(term.WaitFor("Showing 1-"));
  term.SendKeys({"a"});
  EXPECT_TRUE(term.WaitFor("● analyzed", std::chrono::seconds(30))) << term.Screen();
  EXPECT_THAT(term.Screen(), Not(HasSubstr("Watch: ERROR")));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  ExpectNothingLeft(box, pkg);
}

}  // namespace
}  // namespace workbench::e2e
