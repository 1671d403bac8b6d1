// The help lines in a real terminal (tmux), at 80 x 24 and 140 x 40: on the
// welcome view, with the delete question, in the console, in the settings
// and in the project view every entry is whole on one line of the screen,
// "q quit" (or its stand-in while text is typed) included.
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/tavik-tui/testing/project.h"
#include "cmd/tavik-tui/testing/workbench.h"
#include "testing/tmux.h"
#include "tui/testing/view.h"

namespace workbench::e2e {
namespace {

class HelpLinesTest : public ::testing::TestWithParam<std::pair<int, int>> {
 protected:
  void SetUp() override {
    if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
    box_.WriteConfig();
  }

  // ExpectHelp: once the screen shows `ready`, each of `entries` whole on one
  // of its lines, and no line past the terminal.
  void ExpectHelp(testkit::Terminal& term, const std::string& ready,
                  const std::vector<std::string>& entries) {
    ASSERT_TRUE(term.WaitFor(ready));
    const auto [w, h] = GetParam();
    // A frame drawn in parts is read again once it is whole.
    std::string problems;
    for (int tries = 0; tries < 20; ++tries) {
      problems = tui::testing::HelpFits(term.Screen(), w, h, entries);
      if (problems.empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "at " << w << "x" << h << " on \"" << ready << "\":\n" << problems;
  }

  Sandbox box_;
};

TEST_P(HelpLinesTest, EveryEntryStaysWholeOnScreen) {
  const auto [w, h] = GetParam();
  MakeToolPackage(box_, "Help.zezi", SampleScreenplay(), true, false);
  testkit::Terminal term(w, h);
  box_.Start(term, {});
  ASSERT_TRUE(term.WaitFor("Projects (1)"));
  ExpectHelp(term, "Projects (1)",
             {"c create new project", "d delete project", "g settings", "ctrl+l console",
              "enter open project", "r refresh", "q quit", "enter open", "? more"});

  term.SendKeys({"d"});
  ExpectHelp(term, "n cancel", {"y confirm", "n cancel", "q quit"});
  term.SendKeys({"n"});
  ASSERT_TRUE(term.WaitFor("Delete cancelled"));

  term.SendKeys({"C-l"});
  ExpectHelp(term, "Activity Console",
             {"j/k scroll", "pgup/pgdown page", "r refresh", "c clear", "b/esc back", "q quit"});
  term.SendKeys({"Escape"});
  ASSERT_TRUE(term.WaitFor("Projects (1)"));

  term.SendKeys({"g"});
  ExpectHelp(term, "Focus: providers",
             {"↑↓ pick provider", "tab switch", "enter save", "s save", "ctrl+l console",
              "b/esc back", "q quit"});
  term.SendKeys({"Escape"});
  ASSERT_TRUE(term.WaitFor("Projects (1)"));

  term.SendKeys({"Enter"});
  ASSERT_TRUE(WaitForOpen(term, "Projects (1)", "Project Dashboard"));
  ExpectHelp(term, "Showing 1-",
             {"tab move to list", "s/c/l sections", "A analyze all scenes", "r refresh",
              "ctrl+l console", "b back", "q quit"});
  term.SendKeys({"Tab", "Enter"});
  ExpectHelp(term, "Scene Number: 1",
             {"esc/b close detail", "j/k scroll", "pgup/pgdown page", "a analyze scene",
              "r refresh", "ctrl+l console", "q quit"});
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HelpLinesTest,
                         ::testing::Values(std::pair{80, 24}, std::pair{140, 40}),
                         [](const auto& info) {
                           return std::to_string(info.param.first) + "x" +
                                  std::to_string(info.param.second);
                         });

}  // namespace
}  // namespace workbench::e2e
