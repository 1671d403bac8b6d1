// The project view in a real terminal (tmux), with the stand-in tavik-tools
// and the real tavik-vesk daemon child: open a package, ingest it, analyse
// one scene and then all of them while the daemon's events come in, read an
// analysis in the pane, and go back.
#include <string>

#include <gtest/gtest.h>

#include "base/testing/process_helpers.h"
#include "cmd/tavik-tui/testing/workbench.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/tmux.h"

namespace workbench::e2e {
namespace {

TEST(ProjectFlowTest, OpenIngestAnalyseReadAndLeave) {
  if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
  Sandbox box;
  box.WriteConfig();
  const std::string pkg = box.ProjectsDir() + "/Sample.zezi";
  testkit::RunResult parsed =
      testkit::Run(testkit::Program("tavik-tools"),
                   {"parser", "parse", "--output", pkg,
                    std::string(TAVIK_SOURCE_DIR) + "/examples/sample/text.fountain"});
  ASSERT_EQ(parsed.Status, 0) << parsed.Stderr;

  testkit::Terminal term(120, 40);
  box.Start(term, {});
  ASSERT_TRUE(term.WaitFor("The Tidewater Ledger"));
  term.SendKeys({"Enter"});
  ASSERT_TRUE(WaitForOpen(term, "The Tidewater Ledger", "Project Dashboard"));
  // The daemon child is up and the view follows it.
  ASSERT_TRUE(term.WaitFor("Watch:  ACTIVE"));
  ASSERT_TRUE(term.WaitFor("● blocked INT. LIGHTHOUSE LAMP ROOM - NIGHT"));

  term.SendKeys({"i"});
  ASSERT_TRUE(term.WaitFor("Ingested  COMPLETE"));
  ASSERT_TRUE(term.WaitFor("Scenes: complete 0  pending 13"));

  // One scene: submitted to the daemon, then reloaded when its events say
  // the analysis is stored.
  term.SendKeys({"Tab", "a"});
  ASSERT_TRUE(term.WaitFor("● analyzed INT. LIGHTHOUSE LAMP ROOM - NIGHT"));
  ASSERT_TRUE(term.WaitFor("Scenes: complete 1  pending 12"));

  // All scenes; the characters' gate opens once they are done.
  term.SendKeys({"A"});
  ASSERT_TRUE(term.WaitFor("Scenes: complete 13  pending 0", std::chrono::seconds(60)));
  ASSERT_TRUE(term.WaitFor("Characters: complete 0  pending 4"));

  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("### Scene Analysis"));
  term.SendKeys({"Escape"});
  ASSERT_TRUE(term.WaitFor("enter open detail"));  // the pane is closed
  term.SendKeys({"Escape"});
  ASSERT_TRUE(term.WaitFor("Tavik Projects"));

  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  // The daemon child went with the project.
  EXPECT_TRUE(base::testing::Eventually(
      [&] {
        for (const base::testing::LiveProcess& p : base::testing::LiveProcesses()) {
          if (p.CommandLine.find(pkg) != std::string::npos) return false;
        }
        return true;
      },
      std::chrono::seconds(120)));
}

}  // namespace
}  // namespace workbench::e2e
