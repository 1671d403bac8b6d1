/*
 * Drives a fully loaded fixture model (m_, with app_ and clock_ from ScreenTest) by setting its
 * fields directly or by sending Update messages, then compares the text each view method renders.
 * The counts the fixture starts with, such as two analyzed, one pending, one analyzing and one
 * failed scene, underlie most expected strings. The tests cover the ordering and capping of daemon
 * run lines, the status and target badges, progress-bar arithmetic up to int64 limits, the boot
 * screen at several heights, the full and compact dashboards, and the watch badge. They also cover
 * bidi marks in a title, and check that a frame drawn after a change matches a model that never
 * drew before.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/testing/process_helpers.h"
#include "internal/views/project/commands.h"
#include "internal/views/project/model.h"
#include "internal/views/project/testing/screens.h"
#include "internal/views/project/watcher.h"
#include "tui/ansi.h"
#include "tui/testing/view.h"

namespace workbench::views::project {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class DashboardTest : public ScreenTest {
 protected:
  // Builds a run from positional fields, with the sixth field left 0. Kind and target default to
  // empty, so countCanMove treats these runs as able to move.
  veskActiveRun Run(const std::string& id, const std::string& op, const std::string& status,
                    int64_t completed, int64_t total, const std::string& kind = "",
                    const std::string& target = "") {
    return veskActiveRun{id, op, status, completed, total, 0, kind, target};
  }
};

// The label trims the provider. A blank model falls back to the provider's known default model, an
// unknown provider gets "model default", and a null config gives defaults for both. The header
// must carry the same label after "AI: ".
TEST_F(DashboardTest, AIConfigLabel) {
  struct Case {
    const char* name;
    bool configured;
    std::string provider, model, want;
  } cases[] = {
      {"no configuration", false, "", "", "provider default, model default"},
      {"the provider's default model", true, "openai", " ", "provider openai, model gpt-4o-mini"},
      {"an unknown provider", true, "acme", "", "provider acme, model default"},
      {"both given", true, " anthropic ", "claude-x", "provider anthropic, model claude-x"},
  };
  for (const Case& c : cases) {
    if (c.configured) {
      domain::Config cfg;
      cfg.AIProvider = c.provider;
      cfg.AIModel = c.model;
      app_.config = std::make_shared<const domain::Config>(cfg);
    } else {
      // A null config is the unconfigured case, which must not fail.
      app_.config = nullptr;
    }
    EXPECT_EQ(m_->activeAIConfigLabel(), c.want) << c.name;
    EXPECT_THAT(m_->viewProjectHeader(), HasSubstr("AI: " + c.want)) << c.name;
  }
}

TEST_F(DashboardTest, SevenActiveRunsShowFiveAndTheRest) {
  // The IDs are given in reverse (run_7 first), so neither the ID order nor the insertion order
  // matches the op order. The sort by op puts both analyze-character runs first, and parse last,
  // so parse falls among the two runs left out.
  const char* ops[] = {"analyze-scene", "analyze-character", "analyze-scene",    "parse",
                       "analyze-scene", "analyze-location",  "analyze-character"};
  for (int i = 0; i < 7; ++i) {
    const std::string id = "run_" + std::to_string(7 - i);
    m_->veskActive[id] = Run(id, ops[i], "", 0, 0);
  }
  EXPECT_THAT(m_->veskActiveLines(5),
              ElementsAre("  analyze-character", "  analyze-character", "  analyze-location",
                          "  analyze-scene", "  analyze-scene", "  +2 more (total: 7)"));
  // Ties on the op go by run ID.
  m_->veskActive.clear();
  // run_c has an empty op, so it sorts first and, with no other part, shows its ID. The two parse
  // runs tie and go by ID, run_a before run_b, and only run_a carries a status badge.
  m_->veskActive["run_b"] = Run("run_b", "parse", "", 0, 0);
  m_->veskActive["run_a"] = Run("run_a", "parse", "queued", 0, 0);
  m_->veskActive["run_c"] = Run("run_c", "", "", 0, 0);
  EXPECT_THAT(m_->veskActiveLines(0), ElementsAre("  run_c", "  parse  QUEUED ", "  parse"));
  EXPECT_THAT(m_->veskActiveLines(3), ElementsAre("  run_c", "  parse  QUEUED ", "  parse"));
  EXPECT_THAT(m_->veskActiveLines(2).back(), "  +1 more (total: 3)");
  m_->veskActive.clear();
  // An empty map gives no lines at all, not even a "+0 more" line.
  EXPECT_TRUE(m_->veskActiveLines(5).empty());
}

TEST_F(DashboardTest, ActiveRunLineParts) {
  struct Case {
    const char* name;
    veskActiveRun run;
    std::string want;
  } cases[] = {
      {"everything", Run("r", "analyze-scene", "progress", 3, 5, "scene", "scn_2"),
       "  analyze-scene  ANALYZING  [####----] (3/5) scene:scn_2"},
      {"total 0: no bar, no counts", Run("r", "analyze-scene", "started", 3, 0),
       "  analyze-scene  RUNNING "},
      {"completed above total: a full bar, raw numbers", Run("r", "op", "done", 9, 5),
       "  op  COMPLETED  [########] (9/5)"},
      {"negative completed: an empty bar", Run("r", "op", "", -3, 5), "  op [--------] (-3/5)"},
      {"negative total: no bar", Run("r", "op", "", 2, -5), "  op"},
      {"a blank target part shows no target", Run("r", "op", "", 0, 0, " ", "scn_1"), "  op"},
      {"nothing but the run ID", Run("run_9", "", "", 0, 0, "scene", ""), "  run_9"},
  };
  for (const Case& c : cases) {
    m_->veskActive = {{c.run.runID, c.run}};
    // The size is asserted first, so indexing [0] on the next line stays in range.
    ASSERT_EQ(m_->veskActiveLines(5).size(), 1u) << c.name;
    EXPECT_EQ(m_->veskActiveLines(5)[0], c.want) << c.name;
  }
}

TEST_F(DashboardTest, StatusBadges) {
  struct Case {
    const char* status;
    const char* want;
  } cases[] = {
      {"queued", " QUEUED "},        {"Pending", " QUEUED "},  {"Analyzing ", " ANALYZING "},
      {"progress", " ANALYZING "},   {"error", " FAILED "},    {"CANCELLED", " FAILED "},
      {"canceled", " FAILED "},      {"failed", " FAILED "},   {"done", " COMPLETED "},
      {" completed", " COMPLETED "}, {"started", " RUNNING "}, {"running", " RUNNING "},
      {"whatever", " RUNNING "},
  };
  // Case and surrounding space are ignored, both spellings of canceled map to FAILED, and unknown
  // words such as "started" or "whatever" fall back to RUNNING.
  for (const Case& c : cases) EXPECT_EQ(Model::veskStatusBadge(c.status), c.want) << c.status;

  EXPECT_EQ(Model::veskTargetBadge("scene", "scn_1"), "scene:scn_1");
  EXPECT_EQ(Model::veskTargetBadge("", "scn_1"), "");
  // An ID made only of whitespace counts as missing, so no target badge is drawn.
  EXPECT_EQ(Model::veskTargetBadge("scene", " \t"), "");

  EXPECT_EQ(Model::bootStateBadge("done"), " DONE ");
  EXPECT_EQ(Model::bootStateBadge("error"), " ERROR ");
  EXPECT_EQ(Model::bootStateBadge("blocked"), " BLOCKED ");
  EXPECT_EQ(Model::bootStateBadge("running"), " RUNNING ");
  // The boot badge knows done, error and blocked, and shows anything else as RUNNING.
  EXPECT_EQ(Model::bootStateBadge("other"), " RUNNING ");
}

TEST_F(DashboardTest, ProgressBars) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t done, total, width;
    std::string want;
  } cases[] = {
      {2, 5, 26, "[##########----------------]"},
      {0, 5, 8, "[--------]"},
      {5, 5, 8, "[########]"},
      {1, 3, 9, "[###------]"},
      {3, 0, 8, "[--------]"},
      {3, -1, 8, "[--------]"},
      {1, 2, 4, "[####----]"},  // widths below 8 become 8
      {1, 2, -5, "[####----]"},
      {12, 5, 10, "[##########]"},
      {-4, 5, 10, "[----------]"},
      {kMax - 1, kMax, 8, "[#######-]"},  // no overflow of done * width
      {kMax, 2, 8, "[########]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Model::bootProgressBar(c.done, c.total, c.width), c.want)
        << c.done << "/" << c.total << " " << c.width;
    // The daemon bar must give the same text as the boot bar for every case.
    EXPECT_EQ(Model::veskProgressBar(c.done, c.total, c.width), c.want);
  }
}

TEST_F(DashboardTest, BootScreenStepsRowsAndPending) {
  m_->bootLoading = true;
  m_->summaryLoading = true;
  m_->scenesLoading = false;
  // The escape sequence in this error must be gone from the Scenes row's detail, leaving "scenes:
  // boom".
  m_->scenesErr = base::Error("scenes: \x1b[31mboom");
  m_->charactersLoading = true;
  m_->graphSummaryLoading = true;
  m_->graphSummaryErr.reset();
  m_->analysisIndexReady = true;
  m_->sceneIndexedByID = {{"scn_1", true}, {"scn_2", true}, {"scn_3", false}};
  m_->locationIndexedByID = {{"loc_harbor", true}};

  EXPECT_EQ(m_->bootProgress().total, 6);
  // The test expects a failed step to count as done, just like a finished one, so Scenes,
  // Locations and the index make three of six.
  EXPECT_EQ(m_->bootProgress().done, 3);  // scenes, locations, index
  EXPECT_THAT(
      m_->bootOperationRows(),
      ElementsAre(Model::bootOperationRow{"Project Summary", "running", ""},
                  Model::bootOperationRow{"Scenes", "error", "scenes: boom"},
                  Model::bootOperationRow{"Characters", "running", ""},
                  Model::bootOperationRow{"Locations", "done", ""},
                  Model::bootOperationRow{"Analysis Index", "done", "2 scenes, 0 chars, 1 locs"},
                  Model::bootOperationRow{"Graph Metrics", "running", ""}));
  // Only steps still loading are pending, listed in row order with short names.
  EXPECT_THAT(m_->bootPendingOperations(), ElementsAre("summary", "characters", "graph metrics"));
  m_->graphSummaryErr = base::Error("graph: down");
  EXPECT_EQ(m_->bootOperationRows().back(),
            (Model::bootOperationRow{"Graph Metrics", "error", "graph: down"}));
  m_->graphSummaryErr.reset();

  // The bar's width follows the terminal's own width, within 16..30.
  for (auto [width, bar] : {std::pair{40, 16}, {100, 30}, {60, 20}, {0, 16}}) {
    m_->width = width;
    const std::string text = m_->viewBootLoading(0);
    const size_t open = text.find('[');
    // Counts the cells between the brackets, so only the bar's width is checked, whatever the text
    // around it.
    EXPECT_EQ(text.find(']', open) - open - 1, static_cast<size_t>(bar)) << width;
    EXPECT_THAT(text, HasSubstr("] 50%  (3/6)\n\nLoad Pipeline\nProject Summary       RUNNING \n"));
  }

  // Centred in a taller box.
  const std::string plain = m_->viewBootLoading(0);
  const int lines = tui::Height(plain);
  const std::string centred = m_->viewBootLoading(lines + 7);
  // A box seven rows taller than the content puts three blank lines above it.
  EXPECT_EQ(centred, std::string(3, '\n') + plain);

  // A box too low for it: one line of title and progress, the rows, the way
  // back.
  m_->width = 80;
  EXPECT_EQ(tui::testing::TrimLineEnds(m_->viewBootLoading(8)),
            "⠋ Opening Project  [#############-------------] 50%  (3/6)\n"
            "Project Summary       RUNNING\n"
            "Scenes                ERROR   scenes: boom\n"
            "Characters            RUNNING\n"
            "Locations             DONE\n"
            "Analysis Index        DONE   2 scenes, 0 chars, 1 locs\n"
            "Graph Metrics         RUNNING\n"
            "Press b to go back while load continues.");
  // Lower still: the rows alone, as many as fit above the way back.
  EXPECT_EQ(tui::testing::TrimLineEnds(m_->viewBootLoading(3)),
            "Project Summary       RUNNING\n"
            "Scenes                ERROR   scenes: boom\n"
            "Press b to go back while load continues.");
}

// An error above 8 KiB must still fit 76 columns at width 80 and show only three lines.
TEST_F(DashboardTest, BootRowsShowThreeLinesOfAnError) {
  std::string big = "parser query: exit status 3: ";
  while (big.size() < 8192) big += "{\"id\": \"scn_1\", \"slugline\": \"INT. KITCHEN\"},\n";
  m_->bootLoading = true;
  m_->scenesErr = base::Error(big);
  m_->width = 80;
  const std::string text = m_->viewBootLoading(0);
  std::vector<std::string> detail;
  for (std::string_view line : tui::SplitLines(text)) {
    EXPECT_LE(tui::Width(line), 76) << line;
    // Detail lines are the first one, which holds the error's start, and its continuations, whose
    // first non-space character sits at column 30 under the detail.
    if (line.find("parser query") != std::string_view::npos || line.find_first_not_of(' ') == 30) {
      detail.emplace_back(line);
    }
  }
  ASSERT_EQ(detail.size(), 3u) << text;
  EXPECT_TRUE(detail[0].starts_with("Scenes                ERROR   parser query: exit status 3:"));
  // The detail goes on under itself.
  EXPECT_TRUE(detail[1].starts_with(std::string(30, ' '))) << detail[1];
  EXPECT_NE(detail[1][30], ' ') << detail[1];
  EXPECT_TRUE(detail[2].ends_with("…"));
  EXPECT_THAT(text, HasSubstr("Press b to go back while load continues."));
  // Lower boxes keep one line of it.
  EXPECT_THAT(m_->viewBootLoading(10), HasSubstr("\nPress b to go back"));
  // At height 8, the whole boot screen, error row included, still takes exactly eight lines.
  EXPECT_EQ(tui::Height(m_->viewBootLoading(8)), 8);
}

TEST_F(DashboardTest, RunningActivityLine) {
  // The fixture starts with one analyzing scene. Emptying the scene states leaves nothing running,
  // so the line must be empty.
  m_->sceneStateByID.clear();
  m_->syncSceneProcessStates();
  EXPECT_EQ(m_->runningActivityLine(), "");
  m_->ingesting = true;
  m_->analyzingAllCharacters = true;
  m_->sceneStateByID["scn_1"] = "analyzing";
  m_->locationStateByID["loc_harbor"] = "analyzing";
  // A daemon run counts here even though the socket variable is unset.
  m_->veskActive["r1"] = Run("r1", "op", "", 0, 0);
  EXPECT_EQ(m_->runningActivityLine(),
            " RUNNING  ingest | analyze-all-characters | active analyses: scenes 1  chars 0  locs "
            "1 | daemon runs: 1");
}

TEST_F(DashboardTest, SectionSummaries) {
  EXPECT_EQ(m_->sectionStateSummary("scenes"), "complete 2  pending 1  analyzing 1  failed 1");
  EXPECT_EQ(m_->sectionStateSummary("characters"), "complete 0  pending 0  blocked 3");
  // scn_5 was the fixture's only pending scene, so pending falls to 0 and querying appears between
  // analyzing and failed.
  m_->sceneStateByID["scn_5"] = "querying";
  EXPECT_EQ(m_->sectionStateSummary("scenes"),
            "complete 2  pending 0  analyzing 1  querying 1  failed 1");
  // A section name with no tally shows only the two fields that are always printed.
  EXPECT_EQ(m_->sectionStateSummary("compositions"), "complete 0  pending 0");
}

TEST_F(DashboardTest, DashboardLines) {
  m_->summary.reset();
  m_->ingestErr = base::Error("ingest: failed");
  m_->analyzeAllLocationsErr = base::Error("submit: refused");
  // The socket variable is unset, so no daemon section appears. No watcher gives OFF, and the two
  // set errors appear in submissionErrors' order before the graph line.
  EXPECT_EQ(m_->viewProjectDashboard(),
            "Parsed  COMPLETE   Ingested  COMPLETE   Analyzed  PARTIAL \n"
            "Counts: unavailable\n"
            " RUNNING  active analyses: scenes 1  chars 0  locs 0\n"
            "Watch:  OFF \n"
            "Scenes: complete 2  pending 1  analyzing 1  failed 1\n"
            "Characters: complete 0  pending 0  blocked 3\n"
            "Locations: complete 0  pending 0  blocked 2\n"
            "Ingest error: ingest: failed\n"
            "Analyze-all-locations error: submit: refused\n"
            "Graph: entities 42  relationships 97");

  struct Case {
    const char* name;
    bool ingested, loading;
    std::optional<base::Error> err;
    bool summary;
    // Each case checks only the text after the last newline.
    std::string want;  // the last line
  } cases[] = {
      {"not ingested", false, true, base::Error("x"), true, "Graph: available after ingest"},
      {"loading", true, true, base::Error("x"), true, "Graph: loading metrics..."},
      {"failed", true, false, base::Error("graph: down"), true, "Graph: graph: down"},
      {"nothing at all", true, false, std::nullopt, false,
       "Locations: complete 0  pending 0  blocked 2"},
  };
  // Cleared so that each case's last line is the graph line, or the Locations line when there is
  // none.
  m_->ingestErr.reset();
  m_->analyzeAllLocationsErr.reset();
  for (const Case& c : cases) {
    m_->ingestedComplete = c.ingested;
    m_->graphSummaryLoading = c.loading;
    m_->graphSummaryErr = c.err;
    // The graph summary is removed only in the last case, so the earlier cases still hold one.
    if (!c.summary) m_->graphSummary.reset();
    const std::string text = m_->viewProjectDashboard();
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.want) << c.name;
  }

  m_->summaryLoading = true;
  EXPECT_THAT(m_->viewProjectDashboard(), HasSubstr("\nCounts: loading...\n"));
  m_->summaryLoading = false;
  m_->summary = domain::ProjectSummary{5, 3, 2, 1};
  EXPECT_THAT(m_->viewProjectDashboard(),
              HasSubstr("\nCounts: scenes 5  characters 3  locations 2  compositions 1\n"));
}

// The "Ingest error: " label takes room on the first of the three lines. Every line containing
// "ingest" is counted, so a fourth wrapped line would fail the size check.
TEST_F(DashboardTest, ErrorsShowAtMostThreeLines) {
  std::string big = "graph ingest: exit status 3: ";
  while (big.size() < 8192) big += "ingest line with words\n";
  m_->ingestErr = base::Error(big);
  m_->width = 80;
  const std::string text = m_->viewProjectDashboard();
  std::vector<std::string_view> lines;
  for (std::string_view line : tui::SplitLines(text)) {
    EXPECT_LE(tui::Width(line), 76) << line;
    if (line.find("ingest") != std::string_view::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_TRUE(lines[0].starts_with("Ingest error: graph ingest: exit status 3: ingest line"));
  EXPECT_TRUE(lines[2].ends_with("…"));
}

TEST_F(DashboardTest, CompactDashboard) {
  m_->width = 80;
  // At width 80 the pipeline and watch badges fit one line, and the third line is the running line
  // from the fixture's analyzing scene.
  EXPECT_EQ(m_->viewCompactDashboard(),
            "Parsed  COMPLETE   Ingested  COMPLETE   Analyzed  PARTIAL   Watch:  OFF \n"
            "Complete: scenes 2/5  characters 0/3  locations 0/2\n"
            " RUNNING  active analyses: scenes 1  chars 0  locs 0");
  // Narrower: the watch badge moves down to the counts.
  m_->width = 60;
  EXPECT_EQ(m_->viewCompactDashboard(),
            "Parsed  COMPLETE   Ingested  COMPLETE   Analyzed  PARTIAL \n"
            "Watch:  OFF   Complete: scenes 2/5  characters 0/3  locations 0/2\n"
            " RUNNING  active analyses: scenes 1  chars 0  locs 0");

  // Nothing running: the first error takes the third line, cut to one.
  m_->sceneStateByID.erase("scn_4");
  m_->syncSceneProcessStates();
  EXPECT_EQ(m_->viewCompactDashboard(),
            "Parsed  COMPLETE   Ingested  COMPLETE   Analyzed  PARTIAL \n"
            "Watch:  OFF   Complete: scenes 2/5  characters 0/3  locations 0/2");
  m_->graphSummaryErr = base::Error("graph: down");
  // Both errors are set, but the submission error is listed before the graph error, so it takes
  // the line.
  m_->analyzeAllErr = base::Error("submit: " + std::string(100, 'x'));
  const std::string withError = m_->viewCompactDashboard();
  const std::string third = withError.substr(withError.rfind('\n') + 1);
  EXPECT_TRUE(third.starts_with("Analyze-all-scenes error: submit: xxx")) << third;
  EXPECT_EQ(tui::Width(third), 68);
  EXPECT_TRUE(third.ends_with("…"));

  // The daemon's runs: the first of them, and how many more.
  base::testing::ScopedEnv socket("TAVIK_VESK_SOCKET", "/tmp/tavik-tui-vesk-1-ab.sock");
  // All three runs share an op, so they sort by ID: r1, with its bar and counts, is shown without
  // indent, and the other two become "+2 more".
  m_->veskActive["r1"] = Run("r1", "analyze-scene", "progress", 3, 5, "scene", "scn_2");
  m_->veskActive["r2"] = Run("r2", "analyze-scene", "queued", 0, 0);
  m_->veskActive["r3"] = Run("r3", "analyze-scene", "queued", 0, 0);
  m_->width = 80;
  const std::string daemon = m_->viewCompactDashboard();
  // Two newlines mean exactly three lines: the daemon run replaces the running line, and nothing
  // else is added.
  EXPECT_EQ(std::count(daemon.begin(), daemon.end(), '\n'), 2);
  EXPECT_THAT(daemon,
              HasSubstr("\nanalyze-scene  ANALYZING  [####----] (3/5) scene:scn_2  +2 more"));
}

TEST_F(DashboardTest, DaemonModeShowsTheActiveRuns) {
  EXPECT_FALSE(m_->usesVESK());
  // Runs in veskActive alone do not open the daemon section: the socket variable must be set.
  EXPECT_THAT(m_->viewProjectDashboard(), Not(HasSubstr("VESK")));
  m_->veskActive["r1"] = Run("r1", "analyze-scene", "queued", 0, 0);
  EXPECT_THAT(m_->viewProjectDashboard(), Not(HasSubstr("VESK")));

  // A variable made only of whitespace still counts as unset.
  base::testing::ScopedEnv blank("TAVIK_VESK_SOCKET", " \t");
  EXPECT_FALSE(m_->usesVESK());
  base::testing::ScopedEnv socket("TAVIK_VESK_SOCKET", "/tmp/tavik-tui-vesk-1-ab.sock");
  EXPECT_TRUE(m_->usesVESK());
  // With r1 there are seven runs. All share an op, so ID order puts queued r1 first, and five
  // lines leave two for "+2 more".
  for (int i = 2; i <= 7; ++i) {
    const std::string id = "r" + std::to_string(i);
    m_->veskActive[id] = Run(id, "analyze-scene", "", 0, 0);
  }
  const std::string text = m_->viewProjectDashboard();
  EXPECT_THAT(text, HasSubstr("\nVESK Active Runs (7)\n  analyze-scene  QUEUED \n"));
  EXPECT_THAT(text, HasSubstr("\n  +2 more (total: 7)\nWatch: "));
  m_->veskActive.clear();
  // With no runs left and no job held, the section shows a single "none" line right above the
  // watch line.
  EXPECT_THAT(m_->viewProjectDashboard(), HasSubstr("\nVESK active runs: none\nWatch: "));
}

TEST_F(DashboardTest, WatchBadge) {
  EXPECT_EQ(m_->watchStatusBadge(), " OFF ");
  m_->watchEvents = std::make_shared<base::Channel<projectWatchEventMsg>>(kLiveEventSlots);
  // Outside daemon mode, an event channel without a watcher does not count as running.
  EXPECT_EQ(m_->watchStatusBadge(), " OFF ");  // a channel without a watcher
  m_->veskEvents = std::make_shared<base::Channel<veskEventMsg>>(kLiveEventSlots);
  {
    base::testing::ScopedEnv socket("TAVIK_VESK_SOCKET", "/tmp/s.sock");
    // In daemon mode, the daemon's event channel alone makes the watch ACTIVE.
    EXPECT_EQ(m_->watchStatusBadge(), " ACTIVE ");
    m_->watchLastErr = base::Error("vesk event stream stopped");
    EXPECT_EQ(m_->watchStatusBadge(), " ERROR ");
    m_->veskEvents.reset();
    // With the channel gone, the badge shows OFF, even though the stream error is still set.
    EXPECT_EQ(m_->watchStatusBadge(), " OFF ");
  }
  // Watch mode needs the watcher and its channel.
  EXPECT_EQ(m_->watchStatusBadge(), " OFF ");
  base::Result<std::shared_ptr<projectWatcher>> watcher = projectWatcher::Create();
  ASSERT_TRUE(watcher.ok()) << watcher.error().Text();
  m_->watcher = *watcher;
  // watchLastErr is still set from the daemon block, so the new watcher shows ERROR until the
  // error is cleared.
  EXPECT_EQ(m_->watchStatusBadge(), " ERROR ");
  m_->watchLastErr.reset();
  EXPECT_EQ(m_->watchStatusBadge(), " ACTIVE ");
  m_->watchEvents.reset();
  EXPECT_EQ(m_->watchStatusBadge(), " OFF ");
}

TEST_F(DashboardTest, ABidiTitleLeavesTheHeaderBorderInItsColumn) {
  // A right-to-left override reverses the rest of the line in a terminal
  // that applies it; an isolate opens a run of its own.
  m_->project.Title = "Heat \u202eWave\u2066 Night\u2069 \u202aEnd\u202c";
  m_->width = 80;
  const std::string screen = tui::StripAnsi(m_->View());
  for (const char* mark : {"\u202a", "\u202c", "\u202e", "\u2066", "\u2069"}) {
    EXPECT_THAT(screen, Not(HasSubstr(mark))) << screen;
  }
  EXPECT_THAT(screen, HasSubstr("Title: Heat Wave Night End")) << screen;
  std::vector<std::string_view> lines = tui::SplitLines(screen);
  auto title = std::find_if(lines.begin(), lines.end(), [](std::string_view line) {
    return line.find("Title: ") != std::string_view::npos;
  });
  ASSERT_NE(title, lines.end()) << screen;
  ASSERT_NE(title, lines.begin());
  // The title's row ends at the same column as the border above it.
  EXPECT_EQ(tui::Width(*title), tui::Width(*(title - 1))) << screen;
}

// A frame keeps what it counted over every entity for the frames after it:
// after each change, the frame shows it, byte for byte as a view that had
// never drawn (and so counts everything anew) draws it, and the next frame
// draws the same again.
TEST_F(DashboardTest, AFrameAfterAChangeShowsIt) {
  // Builds a loaded scene analysis with a fixed summary and the given title.
  auto analysis = [](const std::string& title) {
    domain::SceneAnalysis a;
    a.Title = title;
    a.Summary = "Maya finds the jar empty.";
    return a;
  };
  auto arrives = [&](const std::string& id) {
    return [id, analysis](Model& m) {
      m.Update(sceneAnalysisLoadedMsg{id, analysis("Scene " + id), false, std::nullopt});
    };
  };
  auto key = [](const char* k) { return [k](Model& m) { m.Update(tui::KeyMsg{k, ""}); }; };
  // Copies the current scene list, edits the copy and sends it back as a load message, so the
  // change goes through Update.
  auto scenesWith = [](std::function<void(std::vector<domain::SceneSummary>&)> edit) {
    return [edit](Model& m) {
      std::vector<domain::SceneSummary> items = m.scenes;
      edit(items);
      m.Update(scenesLoadedMsg{items, std::nullopt});
    };
  };
  struct Case {
    const char* name;
    std::function<void(Model&)> change;
    std::vector<std::string> shows;
  } cases[] = {
      {"a pending scene's analysis arrives",
       arrives("scn_5"),
       {"Scenes: complete 3  pending 0  analyzing 1  failed 1"}},
      {"a scene's analysis fails to load",
       [](Model& m) {
         // A failed analysis load turns the pending scene into a second failure.
         m.Update(sceneAnalysisLoadedMsg{"scn_5", std::nullopt, false, base::Error("timed out")});
       },
       {"Scenes: complete 2  pending 0  analyzing 1  failed 2"}},
      {"the last scenes' analyses arrive: the character gate opens",
       [&](Model& m) {
         // Three analyses arriving in a row move every scene to complete, and the test expects the
         // character and location tallies to leave blocked.
         for (const char* id : {"scn_3", "scn_4", "scn_5"}) arrives(id)(m);
       },
       {"Scenes: complete 5  pending 0", "Characters: complete 0  pending 3",
        "Locations: complete 0  pending 2"}},
      {"the index names a character and another scene",
       [](Model& m) {
         m.Update(analysisIndexLoadedMsg{
             {{"scn_1", true}, {"scn_2", true}, {"scn_5", true}}, {{"chr_eli", true}}, {}, {}, 1});
       },
       {"Scenes: complete 3  pending 0", "Characters: complete 1  pending 0  blocked 2"}},
      {"a scene is added to the list",
       scenesWith([](std::vector<domain::SceneSummary>& items) {
         items.push_back(RichScene(5, "EXT. PIER - NIGHT"));
       }),
       {"Scenes: complete 2  pending 2", "Showing 1-6 of 6"}},
      {"a scene is renamed in a list of the same length",
       scenesWith([](std::vector<domain::SceneSummary>& items) {
         items[0].ID = "scn_1b";
         items[0].Slugline = "INT. PANTRY - NIGHT";
       }),
       {"Scenes: complete 1  pending 2", "INT. PANTRY - NIGHT"}},
      {"the list is reloaded (r)",
       key("r"),
       {"Loading scenes...", "Scenes: complete 0  pending 0"}},
      {"another section (c)", key("c"), {"● blocked MAYA", "Characters: complete 0  pending 0"}},
      {"the cursor moves (j)",
       key("j"),
       {"Scenes: complete 2  pending 1  analyzing 1  failed 1", "▶  ● analyzed EXT. ROOFTOP"}},
      {"the index answers while the boot screen shows",
       [](Model& m) {
         m.bootLoading = true;
         m.summaryLoading = true;
         (void)m.View();
         m.Update(analysisIndexLoadedMsg{
             {{"scn_1", true}, {"scn_2", true}, {"scn_5", true}}, {{"chr_eli", true}}, {}, {}, 1});
       },
       {"3 scenes, 1 chars, 0 locs"}},
      {"a scene is added by hand, without a message",
       [](Model& m) { m.scenes.push_back(RichScene(5, "EXT. PIER - NIGHT")); },
       {"Showing 1-6 of 6", "complete 2  pending 2"}},
  };
  // Each call loads a new model at 120×40 with focus on the content pane, so every case starts
  // from the same state.
  auto drawn = [this] {
    std::unique_ptr<Model> m = LoadedModel(app_, clock_);
    m->width = 120;
    m->height = 40;
    m->focus = kFocusContent;
    return m;
  };
  for (const Case& c : cases) {
    std::unique_ptr<Model> m = drawn();
    // Drawing before the change lets anything the frame keeps be in place when the change happens.
    const std::string before = m->View();
    c.change(*m);
    const std::string after = m->View();
    std::unique_ptr<Model> fresh = drawn();
    c.change(*fresh);
    // The frame after the change must equal, byte for byte, the frame of a model that changed
    // without ever drawing first.
    EXPECT_EQ(after, fresh->View()) << c.name;
    // A second frame with no change between must draw the same again.
    EXPECT_EQ(m->View(), after) << c.name;
    // Every case must change what is drawn, so a frame that kept its old counts would fail here.
    EXPECT_NE(after, before) << c.name;
    const std::string text = tui::StripAnsi(after);
    for (const std::string& want : c.shows) EXPECT_THAT(text, HasSubstr(want)) << c.name;
  }
}

}  // namespace
}  // namespace workbench::views::project
