// The project view on the terminal most people start with, 80 x 24: the
// selected row, the boot screen's pipeline and the way to retry a failed
// query all stay on the screen, and growing the window back gives the frame
// it had before.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavik-tui/testing/project.h"
#include "cmd/tavik-tui/testing/workbench.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/tmux.h"

namespace workbench::e2e {
namespace {

class SmallTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
    box_.WriteConfig();
  }

  // MakePackage: `screenplay` parsed into the projects directory by the
  // stand-in, optionally ingested.
  std::string MakePackage(const std::string& name, const std::string& screenplay,
                          bool ingested = false) {
    return MakeToolPackage(box_, name, screenplay, ingested, false);
  }

  std::string Sample() { return SampleScreenplay(); }

  // ThirtyScenes: a screenplay of thirty short scenes, "INT. ROOM 01 - DAY"
  // to "INT. ROOM 30 - DAY".
  std::string ThirtyScenes() {
    std::string text = "Title: Thirty Rooms\n\n";
    for (int i = 1; i <= 30; ++i) {
      const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
      text +=
          "INT. ROOM " + n + " - DAY\n\nANNA walks in and out again.\n\nANNA\nRoom " + n + ".\n\n";
    }
    const std::string path = box_.Sub("thirty.fountain");
    testkit::WriteFile(path, text);
    return path;
  }

  // Open: the workbench started with `env` in `term`, the only package
  // opened.
  void Open(testkit::Terminal& term, const std::vector<std::string>& env = {}) {
    box_.Start(term, {}, env);
    ASSERT_TRUE(term.WaitFor("Projects (1)"));
    term.SendKeys({"Enter"});
    ASSERT_TRUE(WaitForOpen(term, "Projects (1)", "Project Dashboard"));
  }

  Sandbox box_;
};

// lastLine: the screen's last line that is not blank.
std::string lastLine(const std::string& screen) {
  std::string last;
  size_t from = 0;
  while (from <= screen.size()) {
    size_t nl = screen.find('\n', from);
    if (nl == std::string::npos) nl = screen.size();
    const std::string line = screen.substr(from, nl - from);
    if (line.find_first_not_of(' ') != std::string::npos) last = line;
    from = nl + 1;
  }
  return last;
}

bool helpIsLast(const std::string& screen) {
  return lastLine(screen).find("q quit") != std::string::npos;
}

TEST_F(SmallTerminalTest, TheSelectedRowStaysOnScreenAndResizingBackRestoresTheFrame) {
  // Ingested, so that no gate line shares the list's box.
  const std::string pkg = MakePackage("Thirty.zezi", ThirtyScenes(), true);
  testkit::Terminal term(80, 24);
  Open(term);
  ASSERT_TRUE(term.WaitForWords("Watch: ACTIVE", std::chrono::seconds(30)));
  ASSERT_TRUE(term.WaitFor("of 30"));

  term.SendKeys({"Tab"});
  for (int i = 0; i < 6; ++i) term.SendKeys({"j"});
  const std::optional<std::string> moved = term.WaitForScreen(
      [](const std::string& s) {
        const size_t row = s.find("INT. ROOM 07 - DAY");
        return row != std::string::npos && s.rfind("▶", row) != std::string::npos &&
               s.find('\n', s.rfind("▶", row)) > row;
      },
      "the seventh row selected");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(helpIsLast(*moved)) << *moved;
  EXPECT_NE(moved->find("Showing 2-7 of 30"), std::string::npos) << *moved;

  // Growing the window, shrinking it and growing it back: the same frame.
  term.Resize(140, 40);
  const std::optional<std::string> big = term.WaitForScreen(
      [](const std::string& s) {
        return s.find("Counts: scenes 30") != std::string::npos &&
               s.find("of 30") != std::string::npos;
      },
      "the full dashboard at 140 x 40");
  ASSERT_TRUE(big);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string before = term.Screen();
  term.Resize(80, 24);
  ASSERT_TRUE(term.WaitForScreen(
      [](const std::string& s) { return s.find("Complete: scenes 0/30") != std::string::npos; },
      "the compact dashboard at 80 x 24"));
  EXPECT_TRUE(helpIsLast(term.Screen())) << term.Screen();
  term.Resize(140, 40);
  ASSERT_TRUE(term.WaitForScreen([&](const std::string& s) { return s == before; },
                                 "the 140 x 40 frame as before:\n" + before));

  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  ExpectNothingLeft(box_, pkg);
}

TEST_F(SmallTerminalTest, TheBootScreenShowsItsPipelineWhileAQueryIsSlow) {
  const std::string pkg = MakePackage("Slow.zezi", Sample());
  testkit::Terminal term(80, 24);
  Open(term, {"TAVIK_TOOLS_STANDIN_MATCH=parser query", "TAVIK_TOOLS_STANDIN_DELAY_MS=600000"});
  ASSERT_TRUE(term.WaitFor("Opening Project"));
  const std::optional<std::string> boot = term.WaitForScreen(
      [](const std::string& s) {
        for (const char* text :
             {"Project Summary", "Scenes ", "Characters ", "Locations ", "Analysis Index",
              "Graph Metrics", "Press b to go back while load continues."}) {
          if (s.find(text) == std::string::npos) return false;
        }
        return true;
      },
      "every pipeline row and the way back");
  ASSERT_TRUE(boot);
  EXPECT_TRUE(helpIsLast(*boot)) << *boot;

  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  EndToolsOf(pkg);
  ExpectNothingLeft(box_, pkg);
}

TEST_F(SmallTerminalTest, AFailedQueryLeavesTheWayToRetryOnScreen) {
  const std::string pkg = MakePackage("Failing.zezi", Sample());
  testkit::Terminal term(80, 24);
  // Every parser query fails after printing its whole answer, which the
  // error then carries.
  Open(term, {"TAVIK_TOOLS_STANDIN_MATCH=parser query", "TAVIK_TOOLS_STANDIN_EXIT=3"});
  const std::optional<std::string> failed = term.WaitForScreen(
      [](const std::string& s) {
        return s.find("Failed to load scenes:") != std::string::npos &&
               s.find("Press r to retry.") != std::string::npos;
      },
      "the failed list with the way to retry", std::chrono::seconds(120));
  ASSERT_TRUE(failed);
  EXPECT_TRUE(helpIsLast(*failed)) << *failed;

  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  ExpectNothingLeft(box_, pkg);
}

}  // namespace
}  // namespace workbench::e2e
