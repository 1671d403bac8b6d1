// An open project in a real terminal (tmux) under trouble: stored analysis
// files that are not what they claim, the daemon or the workbench killed
// outright, the window shrunk to almost nothing and back, and every way out,
// each leaving the terminal as it was and no daemon, socket or lock behind.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/process_helpers.h"
#include "base/text.h"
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

class OpenProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
    box_.WriteConfig();
  }

  // MakePackage: the sample parsed into the projects directory by the
  // stand-in, optionally ingested and with every scene analysed.
  std::string MakePackage(const std::string& name, bool ingested, bool analysed) {
    return MakeToolPackage(box_, name, SampleScreenplay(), ingested, analysed);
  }

  // Open: the workbench started with `env`, the only package opened, up to
  // its dashboard with the scene list.
  void Open(testkit::Terminal& term, const std::vector<std::string>& env = {}) {
    box_.Start(term, {}, env);
    ASSERT_TRUE(term.WaitFor("Projects (1)"));
    term.SendKeys({"Enter"});
    ASSERT_TRUE(WaitForOpen(term, "Projects (1)"));
    ASSERT_TRUE(term.WaitFor("Showing 1-"));
  }

  Sandbox box_;
};

// boot: enter on the welcome list, then every scene shown analysed. How long
// that takes against a clean copy is a benchmark figure; here a hang on a
// planted file shows as the deadline passing.
void boot(testkit::Terminal& term, size_t scenes) {
  term.SendKeys({"Enter"});
  EXPECT_TRUE(term.WaitFor("Scenes: complete " + std::to_string(scenes), std::chrono::seconds(30)));
}

TEST_F(OpenProjectTest, PlantedAnalysisFilesNeitherHangTheBootNorHideTheStoredAnalyses) {
  const std::string pkg = MakePackage("Planted.zezi", true, true);
  const PackageLists lists = ReadPackageLists(pkg);
  ASSERT_GE(lists.scenes.size(), 8u);
  const size_t total = lists.scenes.size();

  // A newer run whose files are each a different kind of trouble, under the
  // names of real scenes.
  const std::string run = pkg + "/metadata/analysis/zzzz-planted/scene/";
  fs::create_directories(run);
  auto at = [&](size_t i) { return run + lists.scenes[i].id + ".json"; };
  testkit::WriteFile(at(0), "{\"scene_id\": ");
  testkit::WriteFile(at(1), "{\"scene_id\": \"\xff\xfe\", \"analysis\": {\"summary\": \"\xc3\"}}");
  testkit::WriteFile(at(2), std::string(10000, '[') + std::string(10000, ']'));
  {
    std::ofstream sparse(at(3));
    sparse.close();
    fs::resize_file(at(3), 1ull << 30);
  }
  ASSERT_EQ(::mkfifo(at(4).c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", at(5));
  fs::create_symlink(at(6), at(6));
  fs::create_directories(box_.Sub("elsewhere/x.json"));
  fs::create_symlink(box_.Sub("elsewhere/x.json"), at(7));
  fs::create_directories(run + "x.json");

  testkit::Terminal term(140, 50);
  box_.Start(term, {});
  ASSERT_TRUE(term.WaitFor("Projects (1)"));
  boot(term, total);
  // Each troubled scene still shows its stored analysis.
  term.SendKeys({"Tab"});
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(lists.scenes[i].id);
    term.SendKeys({"Enter"});
    ASSERT_TRUE(term.WaitFor("Heading: " + lists.scenes[i].label));
    ASSERT_TRUE(term.WaitFor("Scene Analysis"));
    term.SendKeys({"Escape"});
    ASSERT_TRUE(term.WaitFor("Showing 1-"));
    term.SendKeys({"j"});
  }
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  ExpectNothingLeft(box_, pkg);
}

// An analysis whose summary spells escape sequences and a reversal as
// character references: the detail pane shows them as visible escapes, and
// the terminal's title and colours stay as they were.
TEST_F(OpenProjectTest, CharacterReferencesInAnAnalysisAreShownNotObeyed) {
  const std::string pkg = MakePackage("Hostile.zezi", true, true);
  const PackageLists lists = ReadPackageLists(pkg);
  ASSERT_FALSE(lists.scenes.empty());
  const std::string run = pkg + "/metadata/analysis/zzzz-planted/scene/";
  fs::create_directories(run);
  testkit::WriteFile(run + lists.scenes[0].id + ".json",
                     "{\"scene_id\": \"" + lists.scenes[0].id +
                         "\", \"analysis\": {\"summary\": \"Zq1 &#27;]2;PWNED&#7; B "
                         "&#27;[31mRED&#27;[0m C &#x202e;rev\"}}");

  testkit::Terminal term(80, 24);
  box_.Start(term, {});
  ASSERT_TRUE(term.WaitFor("Projects (1)"));
  term.SendKeys({"Enter"});
  // At 80 columns the dashboard shows its compact counts.
  ASSERT_TRUE(term.WaitFor(
      "Complete: scenes " + std::to_string(lists.scenes.size()) + "/" +
          std::to_string(lists.scenes.size()),
      std::chrono::seconds(30)));
  const std::string title = term.Query("#{pane_title}");
  term.Record();
  term.SendKeys({"Tab", "Enter"});
  ASSERT_TRUE(term.WaitFor("Heading: " + lists.scenes[0].label));
  ASSERT_TRUE(ScrollTo(term, "Zq1"));
  EXPECT_TRUE(
      ScreenShowing(term, {"Zq1 \\x1b]2;PWNED\\x07 B \\x1b[31mRED\\x1b[0m C \\u202erev"})
          .has_value());
  EXPECT_EQ(term.Query("#{pane_title}"), title);
  // What reached the terminal holds none of the spelled sequences.
  const std::string written = term.Recorded();
  for (const std::string raw : {"\x1b]2;PWNED", "\x1b[31m", "\xe2\x80\xae"}) {
    EXPECT_EQ(written.find(raw), std::string::npos) << base::text::Quote(raw) << " was written";
  }
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  ExpectNothingLeft(box_, pkg);
}

// daemonsOf: the live tavik-vesk daemons of `pkg` (a start the sandbox's
// script holds counts: it becomes the daemon).
std::vector<pid_t> daemonsOf(const std::string& pkg) {
  std::vector<pid_t> found;
  for (const base::testing::LiveProcess& p : base::testing::LiveProcesses()) {
    if (p.CommandLine.find(std::string("daemon\0--project\0", 17) + pkg + '\0') !=
        std::string::npos) {
      found.push_back(p.Pid);
    }
  }
  return found;
}

// daemonOf: the pid of the live tavik-vesk daemon of `pkg`, or -1.
pid_t daemonOf(const std::string& pkg) {
  const std::vector<pid_t> found = daemonsOf(pkg);
  return found.empty() ? -1 : found.front();
}

// analysisRuns: the live tool runs analysing `pkg`.
std::vector<pid_t> analysisRuns(const std::string& pkg) {
  std::vector<pid_t> found;
  for (const base::testing::LiveProcess& p : base::testing::LiveProcesses()) {
    if (p.CommandLine.find(std::string("tavik-tools\0bot\0analyze-", 22)) != std::string::npos &&
        p.CommandLine.find(pkg) != std::string::npos) {
      found.push_back(p.Pid);
    }
  }
  return found;
}
size_t analysisRunsOf(const std::string& pkg) { return analysisRuns(pkg).size(); }

// The daemon child killed outright during "A": its tool ends with it, the
// view starts a new daemon for the package and follows it, the scenes the run
// had not finished show failed with the reason, which the dashboard names
// until the next run, and the next "a" is served without leaving the project.
TEST_F(OpenProjectTest, ADaemonKilledDuringARunIsReplacedAndTheNextAnalysisServed) {
  const std::string pkg = MakePackage("Killed.zezi", true, false);
  const size_t total = ReadPackageLists(pkg).scenes.size();
  testkit::Terminal term(140, 50);
  // The run holds after its first scene (the gate never opens): it is still
  // running when the daemon is killed, however slow the machine.
  Open(term, {"TAVIK_TOOLS_STANDIN_GATE=" + box_.Sub("gate")});
  term.SendKeys({"A"});
  ASSERT_TRUE(term.WaitFor("VESK Active Runs (1)"));
  // The kill waits for the first scene to be analysed: on a loaded machine the
  // run shows as active well before it, and a kill then would leave every
  // scene failed, not the twelve the rest of the test counts on.
  ASSERT_TRUE(
      term.WaitForWords("Scenes: complete 1 pending 0 analyzing " + std::to_string(total - 1),
                        std::chrono::seconds(60)));
  const pid_t killed = daemonOf(pkg);
  ASSERT_GT(killed, 0);
  ASSERT_EQ(analysisRunsOf(pkg), 1u);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  // How soon each shows is a benchmark figure; the deadlines only stop a
  // test that would otherwise wait for ever.
  EXPECT_TRUE(base::testing::Eventually([&] { return analysisRunsOf(pkg) == 0; },
                                        std::chrono::seconds(120)))
      << "the tool outlived its daemon";
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        pid_t now = daemonOf(pkg);
        return now > 0 && now != killed;
      },
      std::chrono::seconds(120)))
      << "no new daemon";
  ASSERT_TRUE(term.WaitForWords("Watch: ACTIVE", std::chrono::seconds(30)));
  ASSERT_TRUE(term.WaitFor("VESK active runs: none"));

  // The killed daemon's run will never report: its scenes are not left
  // under analysis, nor shown as never asked for.
  ASSERT_TRUE(term.WaitFor("Analysis error: the daemon exited during the run"));
  // The rows and the counts may reach the terminal apart.
  std::optional<std::string> failed = ScreenShowing(term, {"failed (retry 1", "pending 0  failed "});
  ASSERT_TRUE(failed.has_value());
  EXPECT_THAT(*failed, Not(HasSubstr("analyzing (")));

  // The next analysis, of a scene the killed run left failed, is served: it
  // ends analysed, and the next run takes the old reason away. A run of one
  // scene may start and end between two looks at the screen, so its end is
  // what is waited for.
  term.SendKeys({"Tab", "j", "a"});
  ASSERT_TRUE(term.WaitForWords("Scenes: complete 2 pending 0 failed ", std::chrono::seconds(60)));
  EXPECT_TRUE(term.WaitForGone("the daemon exited during the run"));
  ASSERT_TRUE(term.WaitFor("VESK active runs: none", std::chrono::seconds(30)));
  term.SendKeys({"C-l"});
  // The second run and the loads its end started log after the exit; the
  // console opens on its newest lines.
  ASSERT_TRUE(ScrollTo(term, "vesk daemon exited", "PageUp"));
  term.SendKeys({"Escape"});
  ASSERT_TRUE(term.WaitForWords("Watch: ACTIVE"));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  ExpectNothingLeft(box_, pkg);
}

// The daemon child killed outright while its replacement's start is held
// past the 4 s the workbench gives it (a loaded machine): the view says so
// and tries again, takes the replacement once it answers, without starting a
// second beside it, and the next "a" is served without leaving the project.
TEST_F(OpenProjectTest, AReplacementDaemonSlowToStartIsTakenOnceItAnswers) {
  const std::string pkg = MakePackage("Slow.zezi", true, false);
  const std::string gate = box_.Sub("vesk-gate");
  testkit::WriteFile(gate, "");
  box_.HoldVeskStarts(gate, box_.Sub("vesk-refuse"));
  testkit::Terminal term(140, 40);
  Open(term);
  const pid_t killed = daemonOf(pkg);
  ASSERT_GT(killed, 0);
  fs::remove(gate);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(term.WaitForWords(
      "No tavik-vesk daemon is running for this package (its start timed out; retrying); press r "
      "to start it.",
      std::chrono::seconds(120)));
  // The replacement waits at the gate, the only one.
  const std::vector<pid_t> held = daemonsOf(pkg);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held.front(), killed);

  testkit::WriteFile(gate, "");
  ASSERT_TRUE(term.WaitForWords("Watch: ACTIVE", std::chrono::seconds(120)));
  EXPECT_THAT(term.Screen(), Not(HasSubstr("No tavik-vesk daemon")));
  EXPECT_EQ(daemonsOf(pkg), held) << "the slow one was taken, none started beside it";
  term.SendKeys({"Tab", "a"});
  ASSERT_TRUE(term.WaitForWords("Scenes: complete 1 pending", std::chrono::seconds(60)));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  ExpectNothingLeft(box_, pkg);
}

// Without a daemon (its replacement's start held, then refused), the view
// says why nothing starts and what to press, on a line of its own and when
// "a" asks for an analysis, while the console keeps the adapter's words;
// "r" then starts one, which serves the next "a". At both layouts.
TEST_F(OpenProjectTest, WithoutADaemonTheViewSaysSoAndRStartsOne) {
  const std::string gate = box_.Sub("vesk-gate");
  const std::string refuse = box_.Sub("vesk-refuse");
  box_.HoldVeskStarts(gate, refuse);
  for (auto [w, h] : {std::pair{80, 24}, std::pair{140, 40}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const bool compact = w == 80;
    const std::string pkg = MakePackage("Lost.zezi", true, false);
    testkit::WriteFile(gate, "");
    testkit::Terminal term(w, h);
    Open(term);
    const pid_t killed = daemonOf(pkg);
    ASSERT_GT(killed, 0);
    fs::remove(gate);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    const std::string timedOut =
        compact ? "No daemon running (start timed out"
                : "No tavik-vesk daemon is running for this package (its start timed out";
    ASSERT_TRUE(term.WaitForWords(timedOut, std::chrono::seconds(120)));
    term.SendKeys({"Tab", "a"});
    if (!compact) {
      // The key's notice says it again, above the watch line.
      EXPECT_TRUE(term.WaitForScreen(
                          [&](const std::string& s) {
                            const std::string words = testkit::Terminal::Words(s);
                            const size_t said = words.find(timedOut);
                            const size_t watch = words.find("Watch: OFF");
                            return said != std::string::npos && watch != std::string::npos &&
                                   said < watch;
                          },
                          "the notice above the watch line")
                      .has_value());
      term.SendKeys({"C-l"});
      EXPECT_TRUE(ScrollTo(term, "VESK analysis not started", "PageUp"));
      term.SendKeys({"Escape"});
      ASSERT_TRUE(term.WaitForWords(timedOut));
    }

    // The held start is refused, and so is the next; or the retries ran out
    // first. No daemon runs either way.
    testkit::WriteFile(refuse, "");
    testkit::WriteFile(gate, "");
    const std::string failed =
        compact ? "(start failed); press r to start it." : "package (its start failed: ";
    const std::string gaveUp = compact ? "(start timed out); press r" : "(its start timed out); press r";
    ASSERT_TRUE(term.WaitForScreen(
                        [&](const std::string& s) {
                          const std::string words = testkit::Terminal::Words(s);
                          return words.find(failed) != std::string::npos ||
                                 words.find(gaveUp) != std::string::npos;
                        },
                        "no daemon, and no retry left", std::chrono::seconds(120))
                    .has_value());
    EXPECT_TRUE(base::testing::Eventually([&] { return daemonsOf(pkg).empty(); },
                                          std::chrono::seconds(30)));

    fs::remove(refuse);
    term.SendKeys({"r"});
    // "r" reloads the list too: "a" needs its rows back.
    ASSERT_TRUE(term.WaitForScreen(
                        [](const std::string& s) {
                          const std::string words = testkit::Terminal::Words(s);
                          return words.find("Watch: ACTIVE") != std::string::npos &&
                                 words.find("Showing 1-") != std::string::npos;
                        },
                        "the watch on and the list back", std::chrono::seconds(120))
                    .has_value());
    EXPECT_EQ(daemonsOf(pkg).size(), 1u);
    term.SendKeys({"a"});
    ASSERT_TRUE(term.WaitForWords(compact ? "Complete: scenes 1/" : "Scenes: complete 1 pending",
                                  std::chrono::seconds(60)));
    term.SendKeys({"q"});
    EXPECT_EQ(term.WaitForExit(), 0);
    ExpectNothingLeft(box_, pkg);
    fs::remove_all(pkg);
  }
}

// stoppedDaemon: the daemon child `pid` of `pkg`, which a test stops
// (SIGSTOP), killed when the test ends, should it still be that daemon.
base::testing::StoppedProcess stoppedDaemon(pid_t pid, const std::string& pkg) {
  return base::testing::StoppedProcess(pid, [pkg](pid_t p) {
    const std::vector<pid_t> live = daemonsOf(pkg);
    return std::find(live.begin(), live.end(), p) != live.end();
  });
}

// The daemon child stops answering (stopped by a signal) while the view is
// open: with no key pressed, the workbench finds it out by its pings, kills
// it, starts a new daemon for the package and follows it, and the next "a"
// is served through the new one.
TEST_F(OpenProjectTest, AStoppedDaemonIsReplacedWithoutAKeyAndTheNextAnalysisServed) {
  const std::string pkg = MakePackage("Stopped.zezi", true, false);
  testkit::Terminal term(140, 40);
  Open(term);
  const pid_t frozen = daemonOf(pkg);
  ASSERT_GT(frozen, 0);
  base::testing::StoppedProcess daemon = stoppedDaemon(frozen, pkg);
  ASSERT_TRUE(daemon.Stop());
  // How soon it is found out is a matter of its pings; the deadlines only
  // stop a test that would otherwise wait for ever.
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        const std::vector<pid_t> live = daemonsOf(pkg);
        return live.size() == 1 && live.front() != frozen;
      },
      std::chrono::seconds(180)))
      << "the stopped daemon was not replaced by one new daemon";
  ASSERT_TRUE(term.WaitForWords("Watch: ACTIVE", std::chrono::seconds(120)));
  term.SendKeys({"Tab", "a"});
  ASSERT_TRUE(term.WaitForWords("Scenes: complete 1 pending", std::chrono::seconds(120)));
  term.SendKeys({"C-l"});
  ASSERT_TRUE(ScrollTo(term, "vesk daemon not answering", "PageUp"));
  term.SendKeys({"Escape"});
  ASSERT_TRUE(term.WaitForWords("Watch: ACTIVE"));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  ExpectNothingLeft(box_, pkg);
}

// The view left while its daemon child answers nothing: the child is ended,
// and neither its lock nor its socket is left, while the workbench runs on.
TEST_F(OpenProjectTest, AViewLeftWhileItsDaemonIsStoppedLeavesNoDaemonLockOrSocket) {
  const std::string pkg = MakePackage("Frozen.zezi", false, false);
  testkit::Terminal term(100, 30);
  Open(term);
  const pid_t frozen = daemonOf(pkg);
  ASSERT_GT(frozen, 0);
  base::testing::StoppedProcess daemon = stoppedDaemon(frozen, pkg);
  ASSERT_TRUE(daemon.Stop());
  term.SendKeys({"Escape"});
  ASSERT_TRUE(term.WaitFor("Projects (1)", std::chrono::seconds(120)));
  EXPECT_TRUE(base::testing::Eventually([&] { return daemonsOf(pkg).empty(); },
                                        std::chrono::seconds(120)))
      << "the stopped daemon outlived the view";
  EXPECT_FALSE(fs::exists(pkg + "/metadata/.tavik-vesk.daemon.lock")) << "its lock is left";
  std::vector<std::string> sockets;
  for (const auto& e : fs::recursive_directory_iterator(box_.TempDir())) {
    if (e.path().extension() == ".sock") sockets.push_back(e.path().string());
  }
  EXPECT_THAT(sockets, ::testing::IsEmpty()) << "its socket is left";
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  ExpectNothingLeft(box_, pkg);
}

// A tool killed by a signal (as the kernel kills one that takes too much
// memory) is named as such where its end shows: the dashboard, the pane of a
// scene it left failed, the console; no exit status stands for it.
TEST_F(OpenProjectTest, AToolKilledByASignalIsNamed) {
  const std::string pkg = MakePackage("Signal.zezi", true, false);
  testkit::Terminal term(140, 50);
  // The run holds after its first scene until the tool is killed.
  Open(term, {"TAVIK_TOOLS_STANDIN_GATE=" + box_.Sub("gate")});
  term.SendKeys({"A"});
  ASSERT_TRUE(term.WaitFor("VESK Active Runs (1)"));
  const std::vector<pid_t> tools = analysisRuns(pkg);
  ASSERT_EQ(tools.size(), 1u);
  ASSERT_EQ(::kill(tools.front(), SIGKILL), 0);
  const std::string killed = "tavik-tools was killed by signal SIGKILL";
  std::optional<std::string> shown =
      ScreenShowing(term, {"Analyze-all-scenes error: " + killed, "failed (retry 1"});
  ASSERT_TRUE(shown.has_value());
  EXPECT_THAT(*shown, Not(HasSubstr("exit status")));
  EXPECT_TRUE(DaemonRunning(pkg)) << "only the tool was killed";

  // The second scene, which the run had not finished, says why in its pane.
  term.SendKeys({"Tab", "j", "Enter"});
  ASSERT_TRUE(term.WaitFor("Scene state error: " + killed));
  term.SendKeys({"Escape"});
  ASSERT_TRUE(term.WaitFor("Showing 1-"));
  term.SendKeys({"C-l"});
  ASSERT_TRUE(ScrollTo(term, "VESK analysis failed error=\"" + killed + "\"", "PageUp"));
  term.SendKeys({"Escape"});
  ASSERT_TRUE(term.WaitForWords("Watch: ACTIVE"));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  ExpectNothingLeft(box_, pkg);
}

// liveHelpers: the helpers whose pids the stand-in appended to `file` that
// still run.
std::vector<pid_t> liveHelpers(const std::string& file) {
  std::vector<pid_t> live;
  std::ifstream in(file);
  long pid = 0;
  while (in >> pid) {
    if (base::testing::Alive(static_cast<pid_t>(pid))) live.push_back(static_cast<pid_t>(pid));
  }
  return live;
}

// The workbench killed outright while the daemon's tool runs, a helper the
// tool started holding its output: nothing of them is left, not the daemon,
// not the tool, not the helper.
TEST_F(OpenProjectTest, AKilledWorkbenchLeavesNeitherAToolNorWhatTheToolStarted) {
  const std::string pkg = MakePackage("Helper.zezi", true, false);
  const std::string helpers = box_.Sub("helpers");
  testkit::Terminal term(140, 50);
  Open(term, {"TAVIK_TOOLS_STANDIN_GATE=" + box_.Sub("gate"), "TAVIK_TOOLS_STANDIN_HELPER=" + helpers,
              "TAVIK_TOOLS_STANDIN_MATCH=bot analyze-all-scenes"});
  term.SendKeys({"A"});
  ASSERT_TRUE(term.WaitFor("VESK Active Runs (1)"));
  ASSERT_TRUE(base::testing::Eventually([&] { return !liveHelpers(helpers).empty(); },
                                        std::chrono::seconds(30)));
  // The tool and its helper, a copy of it.
  ASSERT_EQ(analysisRunsOf(pkg), 2u);
  ASSERT_EQ(::kill(term.Pid(), SIGKILL), 0);
  EXPECT_EQ(term.WaitForExit(), 128 + SIGKILL);
  const bool gone = base::testing::Eventually(
      [&] { return liveHelpers(helpers).empty() && analysisRunsOf(pkg) == 0 && daemonOf(pkg) < 0; },
      std::chrono::seconds(30));
  for (pid_t left : liveHelpers(helpers)) ::kill(left, SIGKILL);  // nothing outlives the test
  EXPECT_TRUE(gone) << "a daemon, tool or helper outlived its workbench";
}

// The workbench killed outright with a project open: its daemon child ends
// with it (lock and socket removed), and the next workbench opens the package.
TEST_F(OpenProjectTest, AKilledWorkbenchLeavesNoDaemonAndTheNextOneOpensThePackage) {
  const std::string pkg = MakePackage("Orphan.zezi", false, false);
  {
    testkit::Terminal term(100, 30);
    Open(term);
    ASSERT_GT(daemonOf(pkg), 0);
    ASSERT_EQ(::kill(term.Pid(), SIGKILL), 0);
    EXPECT_EQ(term.WaitForExit(), 128 + SIGKILL);
    EXPECT_TRUE(base::testing::Eventually([&] { return daemonOf(pkg) < 0; },
                                          std::chrono::seconds(120)))
        << "the daemon outlived its workbench";
    // The process list has once stopped showing the daemon a moment before
    // the lock was gone, so the lock is waited for too, not looked at once.
    EXPECT_TRUE(base::testing::Eventually(
        [&] { return !fs::exists(pkg + "/metadata/.tavik-vesk.daemon.lock"); },
        std::chrono::seconds(120)))
        << "the daemon's lock outlived its workbench";
  }
  testkit::Terminal term(100, 30);
  Open(term);
  EXPECT_THAT(term.Screen(), Not(HasSubstr("Error:")));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  ExpectNothingLeft(box_, pkg);
}

// A package moved away or deleted (from a shell) while it is open, at both
// layouts: within seconds the view says so, with the way back, shows the
// watch off, and its daemon child is gone. Back on the list, a moved
// package opens from its new place.
TEST_F(OpenProjectTest, APackageMovedOrDeletedWhileOpenIsToldAndLetGo) {
  for (auto [w, h] : {std::pair{80, 24}, std::pair{140, 40}}) {
    for (const bool moved : {true, false}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + (moved ? " moved" : " deleted"));
      const std::string pkg = MakePackage("Going.zezi", false, false);
      const std::string away = box_.ProjectsDir() + "/Gone Elsewhere.zezi";
      testkit::Terminal term(w, h);
      Open(term);
      ASSERT_TRUE(DaemonRunning(pkg));
      if (moved) {
        fs::rename(pkg, away);
      } else {
        // Whatever the daemon writes meanwhile goes too.
        ASSERT_TRUE(base::testing::Eventually([&] {
          std::error_code ec;
          fs::remove_all(pkg, ec);
          return !fs::exists(pkg);
        }));
      }
      std::optional<std::string> told = term.WaitForScreen(
          [&](const std::string& s) {
            return testkit::Terminal::Words(s).find("Watch: OFF") != std::string::npos &&
                   s.find("This package was moved or deleted:") != std::string::npos &&
                   s.find("esc/b back to projects") != std::string::npos;
          },
          "the package's departure told", std::chrono::seconds(30));
      ASSERT_TRUE(told.has_value());
      std::string words = *told;
      std::replace(words.begin(), words.end(), '\n', ' ');
      EXPECT_THAT(testkit::Terminal::Words(words), HasSubstr("Press esc or b to go back"));
      EXPECT_TRUE(base::testing::Eventually([&] { return !DaemonRunning(pkg); },
                                            std::chrono::seconds(30)))
          << "the daemon child runs on";

      // Back on the list, which is read again.
      term.SendKeys({"Escape"});
      ASSERT_TRUE(term.WaitFor(moved ? "Projects (1)" : "Projects (0)")) << term.Screen();
      term.SendKeys({"q"});
      EXPECT_EQ(term.WaitForExit(), 0);
      ExpectNothingLeft(box_, pkg);
      if (moved) {
        // Its daemon's lock went with it, let go: it opens from there.
        testkit::Terminal again(w, h);
        Open(again);
        again.SendKeys({"q"});
        EXPECT_EQ(again.WaitForExit(), 0);
        EXPECT_TRUE(base::testing::Eventually([&] { return !DaemonRunning(away); },
                                              std::chrono::seconds(10)));
      }
      fs::remove_all(away);
    }
  }
}

// withoutSpinner: the screen with the spinner's frame masked on the pane's
// loading line ("│ ⡿  Loading ... (2 pending)").
std::string withoutSpinner(const std::string& screen) {
  std::string out;
  size_t from = 0;
  while (from < screen.size()) {
    size_t nl = screen.find('\n', from);
    if (nl == std::string::npos) nl = screen.size();
    std::string line = screen.substr(from, nl - from);
    if (line.find(" pending)") != std::string::npos) {
      size_t start = line.find("│ ");
      start = start == std::string::npos ? 0 : start + std::string("│ ").size();
      size_t end = line.find(' ', start);
      if (end != std::string::npos) line.replace(start, end - start, "*");
    }
    out += line + "\n";
    from = nl + 1;
  }
  return out;
}

TEST_F(OpenProjectTest, ShrinkingTheWindowAndBackLeavesNoStrayCells) {
  const std::string pkg = MakePackage("Resized.zezi", true, true);
  testkit::Terminal term(120, 40);
  // The pane's loads are held, so its spinner runs throughout.
  Open(term, {"TAVIK_TOOLS_STANDIN_MATCH=bot query-analysis", "TAVIK_TOOLS_STANDIN_DELAY_MS=600000"});
  ASSERT_TRUE(term.WaitForGone("Loading scenes"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string list = term.Screen();
  term.Resize(20, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  term.Resize(120, 40);
  ASSERT_TRUE(term.WaitForScreen([&](const std::string& s) { return s == list; }, "the list as before"));

  term.SendKeys({"Tab", "Enter"});
  ASSERT_TRUE(term.WaitFor("Loading scene detail and analysis..."));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string pane = withoutSpinner(term.Screen());
  term.Resize(20, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  term.Resize(120, 40);
  ASSERT_TRUE(term.WaitForScreen([&](const std::string& s) { return withoutSpinner(s) == pane; },
                                 "the pane as before:\n" + pane));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  EndToolsOf(pkg);
  ExpectNothingLeft(box_, pkg);
}

TEST_F(OpenProjectTest, EveryWayOutOfAnOpenProjectRestoresTheTerminalAndLeavesNothing) {
  const std::string pkg = MakePackage("Quit.zezi", false, false);
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    int signal;
    int status;
  } cases[] = {
      {"q", {"q"}, 0, 0},
      {"ctrl+c", {"C-c"}, 0, 0},
      {"SIGTERM", {}, SIGTERM, 1},
      {"SIGINT", {}, SIGINT, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Terminal term(100, 30);
    Open(term);
    ASSERT_TRUE(DaemonRunning(pkg));
    EXPECT_EQ(term.Query("#{alternate_on} #{cursor_flag}"), "1 0");
    if (c.signal != 0) {
      ASSERT_EQ(::kill(term.Pid(), c.signal), 0);
    } else {
      term.SendKeys(c.keys);
    }
    EXPECT_EQ(term.WaitForExit(), c.status);
    EXPECT_EQ(term.SettingsAfter(), term.SettingsBefore());
    EXPECT_EQ(term.Query("#{alternate_on} #{cursor_flag}"), "0 1");
    ExpectNothingLeft(box_, pkg);
  }
}

// peakKB: the most memory process `pid` has held resident so far (VmHWM), in
// kB; -1 when it cannot be read.
int64_t peakKB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// A package whose graph store is 120 MB of tiny values ({"entities":[0,0,...]}),
// which once took the stand-in past 3 GB and left the dashboard "loading
// metrics" for minutes: the dashboard names the value limit within a minute
// and the workbench stays under 1 GiB.
TEST_F(OpenProjectTest, AGraphStoreOfTinyValuesShowsTheLimitWithoutFillingTheMemory) {
  const std::string pkg = MakePackage("Tiny.zezi", true, false);
  {
    std::ofstream store(pkg + "/metadata/artifacts/story-storage.db",
                        std::ios::binary | std::ios::trunc);
    store << R"({"entities":[)";
    std::string chunk;
    for (int k = 0; k < (1 << 19); ++k) chunk += "0,";
    for (int k = 0; k < 120; ++k) store << chunk;
    store << "0]}";
    ASSERT_TRUE(store.good());
  }
  // Wide enough for the dashboard's one error line to hold the whole text
  // (narrower, its end is cut with "…"; the activity log has it whole).
  testkit::Terminal term(140, 40);
  Open(term);
  // A single word, so the wrapping of the error cannot split it.
  EXPECT_TRUE(term.WaitFor("2,000,000-value", std::chrono::seconds(60)));
  EXPECT_THAT(term.Screen(), Not(HasSubstr("loading metrics")));
  const int64_t peak = peakKB(term.Pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, int64_t{1} << 20) << "kB resident at the workbench's peak";
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  ExpectNothingLeft(box_, pkg);
}

}  // namespace
}  // namespace workbench::e2e
