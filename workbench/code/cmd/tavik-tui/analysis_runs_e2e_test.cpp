// What an open project says about its analyses, in a real terminal (tmux)
// with the daemon and the tools' stand-in: a failed analysis ends "failed"
// with its reason, a refused one changes nothing and says why for a moment,
// and a reopened project blocks nothing whose gate is open.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/tavik-tui/testing/project.h"
#include "cmd/tavik-tui/testing/workbench.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/tmux.h"

namespace workbench::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class AnalysisRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
    box_.WriteConfig();
  }

  // MakePackage: the sample parsed into the projects directory by the
  // stand-in and ingested, its scenes analysed when `analysed`.
  std::string MakePackage(const std::string& name, bool analysed) {
    return MakeToolPackage(box_, name, SampleScreenplay(), true, analysed);
  }

  // Open: enter on the only package, up to its scene list with the daemon's
  // events coming.
  void Open(testkit::Terminal& term) {
    ASSERT_TRUE(term.WaitFor("Projects (1)"));
    term.SendKeys({"Enter"});
    ASSERT_TRUE(WaitForOpen(term, "Projects (1)"));
    ASSERT_TRUE(term.WaitFor("Showing 1-"));
  }

  void Quit(testkit::Terminal& term, const std::string& pkg) {
    term.SendKeys({"q"});
    EXPECT_EQ(term.WaitForExit(), 0);
    EndToolsOf(pkg);
    ExpectNothingLeft(box_, pkg);
  }

  Sandbox box_;
};

TEST_F(AnalysisRunsTest, AFailedAnalysisEndsFailedWithTheToolsReason) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::function<void(const std::string& pkg)> setup;
    std::string reason;  // at the top of the pane, after "Scene state error: "
  };
  const std::vector<Case> cases = {
      {"the tool exits 3",
       {"TAVIK_TOOLS_STANDIN_MATCH=bot analyze-scene", "TAVIK_TOOLS_STANDIN_EXIT=3"},
       [](const std::string&) {},
       "exit status 3"},
      {"the tool stores it, then exits 3 a moment later",
       {"TAVIK_TOOLS_STANDIN_MATCH=bot analyze-scene", "TAVIK_TOOLS_STANDIN_EXIT=3",
        "TAVIK_TOOLS_STANDIN_HOLD_MS=1500"},
       [](const std::string&) {},
       "exit status 3"},
      {"the tool cannot store it",
       {},
       [](const std::string& pkg) {
         std::filesystem::remove_all(pkg + "/metadata/analysis");
         testkit::WriteFile(pkg + "/metadata/analysis", "not a directory");
       },
       "not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pkg =
        MakePackage("Failed" + std::to_string(&c - cases.data()) + ".zezi", false);
    c.setup(pkg);
    testkit::Terminal term(140, 50);
    box_.Start(term, {}, c.env);
    Open(term);
    term.SendKeys({"a"});
    ASSERT_TRUE(term.WaitFor("failed (retry 1, ", std::chrono::seconds(30)));
    EXPECT_TRUE(term.WaitFor("failed 1"));
    term.SendKeys({"Tab", "Enter"});
    // The tool's own reason may come a moment after the run's end; it shows
    // at the top of the pane, above an analysis the tool stored before it
    // failed, so nothing is scrolled.
    ASSERT_TRUE(term.WaitFor("Scene state error: "));
    ASSERT_TRUE(term.WaitFor(c.reason));
    term.SendKeys({"Escape"});
    ASSERT_TRUE(term.WaitFor("Showing 1-"));
    EXPECT_THAT(term.Screen(), HasSubstr("failed (retry 1, ")) << "opening the pane changed it";
    term.SendKeys({"C-l"});
    // Loads the run's end started log after the failure and may push it up.
    ASSERT_TRUE(ScrollTo(term, "VESK analysis failed", "PageUp"));
    EXPECT_THAT(term.Screen(), Not(HasSubstr("VESK analysis completed")));
    term.SendKeys({"Escape"});
    ASSERT_TRUE(term.WaitFor("Showing 1-"));
    Quit(term, pkg);
    std::filesystem::remove_all(pkg);
  }
}

// The tool's own words, not its exit status, on the first screen of the
// pane at 80 x 24, above the analysis it stored before, and in the console.
TEST_F(AnalysisRunsTest, TheToolsReasonIsOnThePanesFirstScreen) {
  const std::string pkg = MakePackage("Reason.zezi", true);
  testkit::Terminal term(80, 24);
  box_.Start(term, {},
             {"TAVIK_TOOLS_STANDIN_MATCH=bot analyze-scene", "TAVIK_TOOLS_STANDIN_EXIT=2",
              "TAVIK_TOOLS_STANDIN_STDERR=error: model qwen3-coder not found"});
  Open(term);
  term.SendKeys({"a"});
  ASSERT_TRUE(term.WaitFor("failed (retry 1", std::chrono::seconds(30)));
  term.SendKeys({"Tab", "Enter"});
  ASSERT_TRUE(term.WaitForWords("Analysis: FAILED"));
  EXPECT_TRUE(term.WaitFor("Scene state error: error: model qwen3-coder not found"))
      << term.Screen();
  EXPECT_THAT(term.Screen(), Not(HasSubstr("exit status 2")));
  term.SendKeys({"Escape"});
  ASSERT_TRUE(term.WaitFor("Showing 1-"));
  term.SendKeys({"C-l"});
  // At 80 x 24 the loads the run's end started push the failure up; its
  // reason follows it, on the same page or the next.
  ASSERT_TRUE(ScrollTo(term, "VESK analysis failed", "PageUp"));
  EXPECT_TRUE(ScrollTo(term, "model qwen3-coder not found"));
  term.SendKeys({"Escape"});
  ASSERT_TRUE(term.WaitFor("Showing 1-"));
  Quit(term, pkg);
}

TEST_F(AnalysisRunsTest, ABusyDaemonRefusesAndNothingChanges) {
  const std::string pkg = MakePackage("Busy.zezi", true);
  const size_t total = ReadPackageLists(pkg).scenes.size();
  testkit::Terminal term(140, 50);
  // The run holds after its first scene for as long as the test lasts (the
  // gate never opens), so its middle is no moment to catch.
  box_.Start(term, {}, {"TAVIK_TOOLS_STANDIN_GATE=" + box_.Sub("gate")});
  Open(term);
  ASSERT_TRUE(term.WaitFor("Scenes: complete " + std::to_string(total)));
  term.SendKeys({"A"});
  ASSERT_TRUE(term.WaitFor("VESK Active Runs (1)"));
  // The run's first scene is analysed again before the others.
  ASSERT_TRUE(
      term.WaitForWords("Scenes: complete 1 pending 0 analyzing " + std::to_string(total - 1),
                        std::chrono::seconds(60)));
  term.SendKeys({"a"});
  // The legend names every state: rows and counts tell. The notice and the
  // analysed row may reach the terminal apart.
  const std::optional<std::string> shown =
      ScreenShowing(term, {"An analysis is already running", "● analyzed"});
  ASSERT_TRUE(shown.has_value());
  const std::string& screen = *shown;
  EXPECT_THAT(screen, Not(HasSubstr("failed (retry")));
  EXPECT_THAT(testkit::Terminal::Words(screen), Not(HasSubstr("failed 1")));
  EXPECT_THAT(screen, Not(HasSubstr("Analyze-all-scenes error")));
  // The next key takes the line away.
  term.SendKeys({"Tab"});
  ASSERT_TRUE(term.WaitForGone("An analysis is already running"));
  Quit(term, pkg);
}

// A tool that has written its analysis and holds on before it exits: the
// row reads analysed, the dashboard shows the daemon's job still running,
// and a key the busy daemon refuses says what holds it.
TEST_F(AnalysisRunsTest, AToolHeldAfterItsRecordsShowsAsRunning) {
  const std::string pkg = MakePackage("Held.zezi", false);
  testkit::Terminal term(80, 24);
  box_.Start(term, {},
             {"TAVIK_TOOLS_STANDIN_MATCH=bot analyze-scene", "TAVIK_TOOLS_STANDIN_HOLD_MS=600000"});
  Open(term);
  term.SendKeys({"a"});
  // At 80 x 24 the dashboard is the compact one.
  ASSERT_TRUE(ScreenShowing(term, {"scenes 1/", "daemon runs: 1 (finishing)"}));
  term.SendKeys({"Tab", "j", "a"});
  ASSERT_TRUE(term.WaitForWords("An analysis is already running: scene "));
  EXPECT_TRUE(term.WaitFor("(finishing, "));
  Quit(term, pkg);
}

// The stream's subscription is answered late (a relay holds the
// "vesk.subscribe" line until the daemon has started a job, or the test
// lets it go): the analysis pressed for at once still ends "analyzed", and
// so does the next one.
TEST_F(AnalysisRunsTest, ARunStillEndsWhenTheSubscriptionIsAnsweredLate) {
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << python;
  Sandbox box(Sandbox::Tools{.TavikTools = true, .TavikVesk = false, .Git = true});
  box.WriteConfig();
  const std::string pkg = MakeToolPackage(box, "Late.zezi", SampleScreenplay(), true, false);
  const std::string release = box.Sub("release");
  // The relay is the daemon child: it runs the real daemon on a socket of
  // its own beside ours and passes every connection through, each line
  // whole; a client's subscription waits for the first job's start (seen on
  // the relay's own subscription) or for the release file.
  const std::string script = box.BinDir() + "/tavik-vesk";
  testkit::WriteFile(script, "#!" + python + "\n" + R"PY(
import os, signal, socket, subprocess, sys, threading, time
argv = sys.argv[1:]
at = argv.index('-ipc-addr') + 1
outer = argv[at]
inner = os.path.join(os.path.dirname(outer), 'inner.sock')
argv[at] = inner
real = os.environ['RELAY_REAL']
release = os.environ['RELAY_RELEASE']
daemon = subprocess.Popen([real] + argv)
def stop(sig, frame):
    daemon.send_signal(signal.SIGTERM)
signal.signal(signal.SIGTERM, stop)
def dial():
    while True:
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(inner)
            return s
        except OSError:
            if daemon.poll() is not None:
                sys.exit(daemon.returncode)
            time.sleep(0.05)
started = threading.Event()
watch = dial()
watch.sendall(b'{"id":"relay","method":"vesk.subscribe","params":{"topics":["vesk.analysis.started"]},"type":"req","v":1}\n')
events = watch.makefile('rb')
events.readline()  # subscribed before any client can reach the daemon
def watching():
    for line in events:
        if b'"evt"' in line and b'vesk.analysis.started' in line:
            started.set()
threading.Thread(target=watching, daemon=True).start()
def upstream(c, u):
    f = c.makefile('rb')
    for line in f:
        if b'"vesk.subscribe"' in line:
            while not started.is_set() and not os.path.exists(release):
                time.sleep(0.02)
        u.sendall(line)
    u.shutdown(socket.SHUT_WR)
def downstream(u, c):
    while True:
        data = u.recv(65536)
        if not data:
            break
        c.sendall(data)
    c.shutdown(socket.SHUT_WR)
def serve(listener):
    while True:
        c, _ = listener.accept()
        u = dial()
        threading.Thread(target=upstream, args=(c, u), daemon=True).start()
        threading.Thread(target=downstream, args=(u, c), daemon=True).start()
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(outer)
listener.listen(16)
threading.Thread(target=serve, args=(listener,), daemon=True).start()
code = daemon.wait()
try:
    os.unlink(outer)
except OSError:
    pass
os._exit(code)
)PY");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

  testkit::Terminal term(80, 24);
  box.Start(term, {},
            {"RELAY_REAL=" + testkit::Program("tavik-vesk"), "RELAY_RELEASE=" + release});
  Open(term);
  const size_t total = ReadPackageLists(pkg).scenes.size();
  term.SendKeys({"a"});
  ASSERT_TRUE(term.WaitForWords("active analyses: scenes 1"));
  // Whatever went out before the subscription has started by now; the
  // subscription may go on.
  testkit::WriteFile(release, "");
  ASSERT_TRUE(term.WaitForWords("Complete: scenes 1/" + std::to_string(total),
                                std::chrono::seconds(30)));
  term.SendKeys({"Tab", "j", "a"});
  ASSERT_TRUE(term.WaitForWords("Complete: scenes 2/" + std::to_string(total),
                                std::chrono::seconds(30)));
  EXPECT_TRUE(term.WaitForGone("active analyses")) << "a row still analysing";
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  EndToolsOf(pkg);
  ExpectNothingLeft(box, pkg);
}

TEST_F(AnalysisRunsTest, AReopenedProjectBlocksNothingWhoseGateIsOpen) {
  const std::string pkg = MakePackage("Reopen.zezi", true);
  const PackageLists lists = ReadPackageLists(pkg);
  const size_t locations = lists.locations.size();
  ASSERT_GE(locations, 2u);
  testkit::Terminal term(140, 50);
  box_.Start(term, {});
  Open(term);
  term.SendKeys({"l"});
  ASSERT_TRUE(term.WaitFor(lists.locations[0].label));
  term.SendKeys({"a"});
  ASSERT_TRUE(term.WaitForWords("Locations: complete 1 pending " + std::to_string(locations - 1),
                                std::chrono::seconds(30)));
  // Six locations with one analysed: nothing else shows, blocked included.
  const std::string settled = "Locations: complete 1 pending " + std::to_string(locations - 1);
  // Rows in a state on a screen (the legend's line left out).
  auto rows = [](const std::string& screen, const std::string& state) {
    size_t n = 0;
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Legend:") == std::string::npos &&
          line.find("● " + state) != std::string::npos) {
        ++n;
      }
    }
    return n;
  };
  // The location list once its states have settled: one analysed, the
  // others pending, none blocked and no gate line. While the scenes reload
  // the gate holds and "blocked" is right; it must not outlive the reload.
  auto settledList = [&] {
    return term.WaitForScreen(
        [&](const std::string& screen) {
          return screen.find(lists.locations[0].label) != std::string::npos &&
                 rows(screen, "analyzed") == 1 && rows(screen, "pending") == locations - 1 &&
                 rows(screen, "blocked") == 0 && screen.find("analysis gate") == std::string::npos;
        },
        "one location analysed, the others pending");
  };
  for (int visit = 0; visit < 3; ++visit) {
    SCOPED_TRACE(visit);
    term.SendKeys({"b"});
    ASSERT_TRUE(term.WaitFor("Projects (1)"));
    term.SendKeys({"Enter"});
    ASSERT_TRUE(WaitForOpen(term, "Projects (1)"));
    ASSERT_TRUE(term.WaitFor("Showing 1-"));
    ASSERT_TRUE(term.WaitForWords(settled));
    term.SendKeys({"l"});
    ASSERT_TRUE(settledList());
    // "r" on the scene list reloads it while the index answers.
    term.SendKeys({"s", "r"});
    ASSERT_TRUE(term.WaitFor("Showing 1-"));
    term.SendKeys({"l"});
    ASSERT_TRUE(settledList());
  }
  Quit(term, pkg);
}

}  // namespace
}  // namespace workbench::e2e
