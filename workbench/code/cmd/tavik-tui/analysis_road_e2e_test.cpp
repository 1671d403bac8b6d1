// The whole road of an analysis in a real terminal (tmux): a screenplay
// imported through the wizard, the package opened with its daemon, the
// graph ingested, scenes, a character and a location analysed through the
// daemon with the progress followed live, the stored analyses read in the
// pane, the activity console, and the way out leaving nothing behind. The
// stand-in plays tavik-tools; the built tavik-vesk is the daemon.
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/process_helpers.h"
#include "cmd/tavik-tui/testing/project.h"
#include "cmd/tavik-tui/testing/workbench.h"
#include "testing/files.h"
#include "testing/tmux.h"

namespace workbench::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

struct Play {
  const char* name;      // test name
  const char* shared;    // below the shared test data, or nullptr for the sample
  const char* title;     // typed into the wizard
  const char* packageName;
};

void PrintTo(const Play& play, std::ostream* os) { *os << play.name; }

const Play kPlays[] = {
    {"Sample", nullptr, "Tidewater", "Tidewater.zezi"},
    {"Debate", "screenplays/Cyber_Bob_epWinDebateAgainstLincoln.fountain", "Debate", "Debate.zezi"},
};

class AnalysisRoadTest : public ::testing::TestWithParam<Play> {
 protected:
  void SetUp() override {
    if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
    const Play& play = GetParam();
    if (play.shared == nullptr) {
      screenplay_ = std::string(TAVIK_SOURCE_DIR) + "/examples/sample/text.fountain";
    } else {
      screenplay_ = testkit::SharedTestdata(play.shared);
      if (screenplay_.empty()) GTEST_SKIP() << testkit::kNoSharedTestdata;
    }
    box_.WriteConfig();
  }

  Sandbox box_;
  std::string screenplay_;
};

// Every number k of "(k/N)" in `text`, in order (the active run's line).
std::vector<int64_t> runProgress(const std::string& text, size_t total) {
  const std::string tail = "/" + std::to_string(total) + ")";
  std::vector<int64_t> out;
  for (size_t end = text.find(tail); end != std::string::npos; end = text.find(tail, end + 1)) {
    size_t open = text.rfind('(', end);
    if (open == std::string::npos || end - open < 2 || end - open > 8) continue;
    const std::string digits = text.substr(open + 1, end - open - 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(std::stoll(digits));
  }
  return out;
}

// runFrames: what the program wrote from `mark` on, once the record (written
// a little behind the screen) shows the run and then no run again.
std::string runFrames(testkit::Terminal& term, size_t mark) {
  std::string frames;
  base::testing::Eventually(
      [&] {
        frames = term.Recorded().substr(mark);
        const size_t run = frames.rfind("VESK Active Runs (1)");
        return run != std::string::npos && frames.find("VESK active runs: none", run) != std::string::npos;
      },
      std::chrono::seconds(120));
  return frames;
}

TEST_P(AnalysisRoadTest, ImportOpenIngestAnalyseFollowReadAndLeave) {
  const Play& play = GetParam();
  testkit::Terminal term(160, 60);
  // Each analysed entity takes a while, so a run can be watched; queries
  // answer at once. The first run holds at its scene until the test opens
  // the gate, so its middle is on screen however busy the machine.
  const std::string gate = box_.Sub("gate");
  box_.Start(term, {},
             {"TAVIK_TOOLS_STANDIN_ENTITY_DELAY_MS=400", "TAVIK_TOOLS_STANDIN_GATE=" + gate,
              "TAVIK_TOOLS_STANDIN_GATE_FROM=0"});
  ASSERT_TRUE(term.WaitFor("Tavik Projects"));
  const std::string settingsBefore = term.SettingsBefore();

  // 1. Import.
  const std::string pkg = box_.ProjectsDir() + "/" + play.packageName;
  ImportScreenplay(term, screenplay_, play.title);
  ASSERT_TRUE(term.WaitFor("Import to " + pkg + "?"));
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("Import Successful", std::chrono::seconds(30)));
  EXPECT_TRUE(term.WaitFor("Output: " + pkg));
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("Projects (1)"));
  const PackageLists lists = ReadPackageLists(pkg);
  ASSERT_FALSE(lists.scenes.empty());
  ASSERT_FALSE(lists.characters.empty());
  ASSERT_FALSE(lists.locations.empty());

  // 2. Open: the boot screen, then the dashboard and every scene heading.
  term.Record();
  term.SendKeys({"Enter"});
  ASSERT_TRUE(WaitForOpen(term, "Projects (1)"));
  ASSERT_TRUE(term.WaitFor("Showing 1-"));
  EXPECT_THAT(term.Recorded(), HasSubstr("Opening Project"));
  // Each list's rows may reach the terminal after its first one.
  auto labels = [](const std::vector<PackageLists::Item>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.label);
    return out;
  };
  std::vector<std::string> dashboard = labels(lists.scenes);
  dashboard.push_back("Counts: scenes " + std::to_string(lists.scenes.size()) + "  characters " +
                      std::to_string(lists.characters.size()) + "  locations " +
                      std::to_string(lists.locations.size()));
  EXPECT_TRUE(ScreenShowing(term, dashboard).has_value());
  term.SendKeys({"c"});
  ASSERT_TRUE(ScreenShowing(term, labels(lists.characters)).has_value());
  term.SendKeys({"l"});
  ASSERT_TRUE(ScreenShowing(term, labels(lists.locations)).has_value());

  // 3. Ingest.
  term.SendKeys({"s"});
  term.SendKeys({"i"});
  ASSERT_TRUE(term.WaitForWords("Ingested COMPLETE"));
  ASSERT_TRUE(term.WaitFor("Graph: entities "));

  // 4. One scene through the daemon, held at its middle, then its stored
  // analysis in the pane.
  term.SendKeys({"a"});
  EXPECT_TRUE(
      ScreenShowing(term, {"VESK Active Runs (1)", "● analyzing " + lists.scenes.front().label})
          .has_value());
  testkit::WriteFile(gate, "");
  ASSERT_TRUE(term.WaitFor("Scenes: complete 1", std::chrono::seconds(60)));
  ASSERT_TRUE(term.WaitFor("VESK active runs: none"));
  // The run's end shows before the analysis it stored is loaded.
  EXPECT_TRUE(term.WaitFor("● analyzed"));
  term.SendKeys({"Tab", "Enter"});
  ASSERT_TRUE(term.WaitFor("Scene Analysis"));
  std::optional<std::string> analysis =
      ScreenShowing(term, {"Scene Analysis", "Heading: " + lists.scenes.front().label});
  ASSERT_TRUE(analysis.has_value());
  EXPECT_THAT(*analysis, Not(HasSubstr("**")));
  // The source line is at the end of the pane.
  ASSERT_TRUE(ScrollTo(term, "Analysis source: tavik-tools bot query-analysis."));
  term.SendKeys({"Escape"});
  ASSERT_TRUE(term.WaitFor("Showing 1-"));

  // 5. Every scene, followed through the daemon's progress: every frame
  // from the record, since a short run can rise by more than one scene
  // between two captures.
  const size_t total = lists.scenes.size();
  const std::string complete = "Scenes: complete " + std::to_string(total);
  const size_t mark = term.Recorded().size();
  term.SendKeys({"A"});
  ASSERT_TRUE(term.WaitFor(complete, std::chrono::seconds(60)));
  ASSERT_TRUE(term.WaitFor("VESK active runs: none"));
  {
    const std::string frames = runFrames(term, mark);
    EXPECT_THAT(frames, HasSubstr("VESK Active Runs (1)"));
    const std::vector<int64_t> steps = runProgress(frames, total);
    ASSERT_FALSE(steps.empty()) << "no \"(k/" << total << ")\" in the run's frames";
    std::set<int64_t> seen;
    for (size_t i = 0; i < steps.size(); ++i) {
      if (i > 0) {
        EXPECT_GE(steps[i], steps[i - 1]) << "the progress fell";
      }
      seen.insert(steps[i]);
    }
    if (*seen.rbegin() * 8 >= static_cast<int64_t>(total)) {  // one of the bar's eight cells
      EXPECT_THAT(frames, HasSubstr("[#")) << "the run's bar";
    }
    if (total > 2) {
      EXPECT_GE(seen.size(), 2u) << "the progress never rose";
    }
  }

  // 6. A character and a location; their panes list their scenes.
  std::vector<std::string> entityRuns;  // "<kind>/<id>" of each
  for (const auto& [key, kind, items] :
       {std::tuple{"c", "character", &lists.characters}, std::tuple{"l", "location", &lists.locations}}) {
    SCOPED_TRACE(kind);
    term.SendKeys({key});
    ASSERT_TRUE(term.WaitFor(items->front().label));
    term.SendKeys({"a"});
    ASSERT_TRUE(term.WaitFor("● analyzed"));
    term.SendKeys({"Enter"});
    ASSERT_TRUE(term.WaitFor("Analysis: "));
    std::optional<std::string> first = term.WaitForScreen(
        [](const std::string& s) { return s.find("ID: ") != std::string::npos; }, "the item's id");
    ASSERT_TRUE(first);
    const PackageLists::Item* item = nullptr;
    for (const auto& i : *items) {
      if (first->find("ID: " + i.id + " ") != std::string::npos) item = &i;
    }
    ASSERT_NE(item, nullptr) << *first;
    const std::string related = "Scenes (" + std::to_string(item->scenes.size()) + ")";
    // The related scenes come last in the pane, below the analysis.
    std::string pane;
    ASSERT_TRUE(base::testing::Eventually(
        [&] {
          pane = PaneText(term);
          return pane.find(related) != std::string::npos && pane.find(" pending)") == std::string::npos;
        },
        std::chrono::seconds(120)))
        << "no \"" + related + "\" with every load done:\n" << pane;
    entityRuns.push_back(std::string(kind) + "/" + item->id);
    for (const std::string& sceneID : item->scenes) {
      EXPECT_THAT(pane, HasSubstr(lists.Heading(sceneID))) << sceneID;
    }
    term.SendKeys({"Escape"});
    ASSERT_TRUE(term.WaitFor("Showing 1-"));
  }

  // 7. The console keeps the daemon's runs; esc comes back.
  term.SendKeys({"C-l"});
  ASSERT_TRUE(term.WaitFor("Activity Console"));
  // The console opens on its newest lines, and the loads each run's end
  // started log after it: the runs are looked for paging up, the last run's
  // end first, then a start logged above it.
  ASSERT_TRUE(ScrollTo(term, "VESK analysis completed", "PageUp"));
  ASSERT_TRUE(ScrollTo(term, "VESK analysis started", "PageUp"));
  term.SendKeys({"Escape"});
  ASSERT_TRUE(term.WaitForWords("Watch: ACTIVE"));

  // 8. Back to the list, then out: nothing left behind.
  term.SendKeys({"b"});
  ASSERT_TRUE(term.WaitFor("Projects (1)"));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  EXPECT_EQ(term.SettingsAfter(), settingsBefore);
  ExpectNothingLeft(box_, pkg);

  // One analysis file per entity of each run, and the runs in the event log.
  const std::map<std::string, std::set<std::string>> runs = StoredAnalyses(pkg);
  std::set<std::string> want = {"scene/" + lists.scenes.front().id};
  std::set<std::string> all;
  for (const auto& s : lists.scenes) all.insert("scene/" + s.id);
  std::multiset<std::set<std::string>> got;
  for (const auto& [run, files] : runs) got.insert(files);
  std::multiset<std::set<std::string>> expected = {
      want, all, {entityRuns.at(0)}, {entityRuns.at(1)}};
  EXPECT_EQ(got, expected);
  const std::string events = testkit::ReadFile(pkg + "/metadata/events.jsonl");
  for (const auto& [run, files] : runs) EXPECT_THAT(events, HasSubstr("\"runId\":\"" + run + "\""));
}

INSTANTIATE_TEST_SUITE_P(Plays, AnalysisRoadTest, ::testing::ValuesIn(kPlays),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace workbench::e2e
