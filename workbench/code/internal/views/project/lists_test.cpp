/*
 * Tests for the project list views, run against the model that ScreenTest loads into m_: the
 * sidebar entries, the row window and the order in which legend, gate and footer give way in a low
 * box, and how the legend shortens. They also cover cutting names and rows, the loading, error and
 * empty states, state labels and elapsed times, badges, action verbs and the context help line.
 * Expected strings depend on the fixture's scenes, characters, locations, stored states and clock,
 * e.g. a failed scn_3 with two retries and an analyzing scene at 40%.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/process_helpers.h"
#include "internal/views/project/model.h"
#include "internal/views/project/testing/screens.h"
#include "tui/ansi.h"

namespace workbench::views::project {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using ListsTest = ScreenTest;

// Height 0 means no limit. Three lines go to the heading, the blank line and the focus line, so
// height 5 leaves two entries, and heights 3 and 1 leave none.
TEST_F(ListsTest, NavigationEntriesForTheSidebarHeight) {
  struct Case {
    int64_t height;
    std::string want;
  } cases[] = {
      {0, "▶ Scenes\n  Characters\n  Locations\n\nFocus: navigation"},
      {9, "▶ Scenes\n  Characters\n  Locations\n\nFocus: navigation"},
      {5, "▶ Scenes\n  Characters\n\nFocus: navigation"},
      {4, "▶ Scenes\n\nFocus: navigation"},
      {3, "\nFocus: navigation"},
      {1, "\nFocus: navigation"},
  };
  for (const Case& c : cases) EXPECT_EQ(m_->viewNav(c.height), c.want) << c.height;
  m_->focus = kFocusContent;
  m_->navCursor = 1;
  EXPECT_EQ(m_->viewNav(0), "  Scenes\n• Characters\n  Locations\n\nFocus: content");
  // The sidebar adds only its "Sections" heading above the navigation text.
  EXPECT_EQ(m_->viewProjectSidebar(0), "Sections\n" + m_->viewNav(0));
}

TEST_F(ListsTest, TheWindowOfRowsAndItsFooter) {
  m_->contentRows = 3;  // still 6 rows
  m_->scenes.clear();
  for (int i = 0; i < 10; ++i)
    m_->scenes.push_back(Scene("s" + std::to_string(i), i, "SCENE " + std::to_string(i)));
  m_->syncSceneProcessStates();
  std::string text = m_->viewScenes();
  EXPECT_THAT(text, HasSubstr("SCENE 5\n"));
  EXPECT_THAT(text, Not(HasSubstr("SCENE 6")));
  EXPECT_THAT(text, HasSubstr("Showing 1-6 of 10\n"));

  // Offset 3 and cursor 4 lie inside a six-row window starting at row 4; without content focus,
  // the cursor row has no marker.
  m_->offset = 3;
  m_->cursor = 4;
  text = m_->viewScenes();
  EXPECT_THAT(text, Not(HasSubstr("SCENE 2")));
  EXPECT_THAT(text,
              HasSubstr("  ● pending SCENE 3\n  ● pending SCENE 4\n"));  // focus on the sidebar
  EXPECT_THAT(text, HasSubstr("Showing 4-9 of 10\n"));
  m_->focus = kFocusContent;
  EXPECT_THAT(m_->viewScenes(), HasSubstr("\n▶  ● pending SCENE 4 \n"));

  // A cursor outside the window (the screen grew lower since the offset was
  // set) brings the window along.
  m_->offset = 0;
  m_->cursor = 8;
  EXPECT_THAT(m_->viewScenes(), HasSubstr("Showing 4-9 of 10\n"));
  m_->offset = 7;
  m_->cursor = 1;
  EXPECT_THAT(m_->viewScenes(), HasSubstr("Showing 2-7 of 10\n"));

  // With four scenes, the window holds every row, and the fixture's width only fits the dots form
  // of the legend.
  m_->scenes.resize(4);
  m_->offset = 0;
  m_->cursor = 0;
  text = m_->viewScenes();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);  // 4 rows, legend, footer
  EXPECT_THAT(text, HasSubstr("\nLegend: ● ● ● ● ● ●\n"));
  EXPECT_THAT(text, HasSubstr("Showing 1-4 of 4\n"));
}

TEST_F(ListsTest, ALowBoxKeepsItsRowsBeforeLegendGateAndFooter) {
  m_->scenes.clear();
  for (int i = 0; i < 10; ++i)
    m_->scenes.push_back(Scene("s" + std::to_string(i), i, "SCENE " + std::to_string(i)));
  m_->syncSceneProcessStates();
  m_->contentRows = 20;
  struct Case {
    int64_t height;
    std::string want;
  } cases[] = {
      // Room for every row of the window and the chrome: nothing gives way.
      {0, "SCENE 0-9 legend footer"},
      {12, "SCENE 0-9 legend footer"},
      {5, "SCENE 0-2 legend footer"},
      // Fewer than three rows: the legend goes first...
      {4, "SCENE 0-2 footer"},
      // ...and with no room for one row, the footer.
      {1, "SCENE 0-0"},
  };
  for (const Case& c : cases) {
    const std::string text = m_->viewScenes(c.height);
    std::string got;
    int rows = 0;
    for (std::string_view line : tui::SplitLines(text))
      rows += line.find("SCENE") != std::string_view::npos;
    got = "SCENE 0-" + std::to_string(rows - 1);
    if (text.find("Legend:") != std::string::npos) got += " legend";
    if (text.find("Showing") != std::string::npos) got += " footer";
    EXPECT_EQ(got, c.want) << c.height;
    if (c.height > 0) {
      // Height counts the empty line after the final newline, hence the minus one.
      EXPECT_LE(tui::Height(text) - 1, c.height) << text;
    }
  }

  // Locations behind their gate: the reason goes after the legend.
  m_->currentSection = "locations";
  m_->locations.clear();
  for (int i = 0; i < 5; ++i)
    m_->locations.push_back(RichLocation("l" + std::to_string(i), "PLACE", 1));
  m_->syncLocationProcessStates();
  // Height 5 with a two-line gate leaves 1 row, fewer than three, so the legend goes; the gate
  // stays because the room then equals two.
  EXPECT_THAT(m_->viewLocations(5), Not(HasSubstr("Legend")));
  EXPECT_THAT(m_->viewLocations(5), HasSubstr("Location analysis gate: "));
  // At height 3 the gate also goes, leaving 2 rows and the footer.
  EXPECT_THAT(m_->viewLocations(3), Not(HasSubstr("gate")));
  EXPECT_THAT(m_->viewLocations(3), HasSubstr("Showing 1-2 of 5"));
}

// The list text width is the inner width plus two. The full legend is 67 columns, 75 with its
// title: inner 73 keeps the title, 72 drops it, 64 falls to the dots, and 14 gives 16 columns cut
// with an ellipsis.
TEST_F(ListsTest, TheLegendShortensInsteadOfWrapping) {
  struct Case {
    int64_t inner;
    std::string want;
  } cases[] = {
      {73, "Legend: ● blocked  ● pending  ● querying  ● analyzing  ● complete  ● failed"},
      {72, "● blocked  ● pending  ● querying  ● analyzing  ● complete  ● failed"},
      {65, "● blocked  ● pending  ● querying  ● analyzing  ● complete  ● failed"},
      {64, "Legend: ● ● ● ● ● ●"},
      {14, "Legend: ● ● ● ●…"},
  };
  for (const Case& c : cases) {
    m_->contentInnerWidth = c.inner;
    EXPECT_THAT(m_->viewScenes(), HasSubstr("\n" + c.want + "\n")) << c.inner;
  }
}

// The selected failed scene's label stays whole while the heading is cut; no line may exceed
// listTextWidth.
TEST_F(ListsTest, RowsFitTheirWidthWhateverTheirLabel) {
  m_->focus = kFocusContent;
  m_->cursor = 2;
  m_->contentInnerWidth = 44;  // an 80-column terminal
  const std::string text = m_->viewScenes();
  // Label and heading together are cut, the label kept whole.
  EXPECT_THAT(text, HasSubstr("\n▶  ● failed (retry 2, 1m ago) INT. SUBWAY CA… \n"));
  EXPECT_THAT(text, HasSubstr("\n  ● analyzing (40%) EXT. HARBOR - DUSK\n"));
  for (std::string_view line : tui::SplitLines(text)) {
    EXPECT_LE(tui::Width(line), m_->listTextWidth()) << line;
  }

  // An error of kilobytes: three lines, the way to retry after them.
  std::string big = "parser query: exit status 3: ";
  while (big.size() < 8192) big += "{\"id\": \"scn_1\", \"slugline\": \"INT. KITCHEN\"},\n";
  m_->scenesErr = base::Error(big);
  const std::string failed = m_->viewScenes();
  const std::vector<std::string_view> lines = tui::SplitLines(failed);
  // The trailing newline makes SplitLines return an empty fifth line.
  ASSERT_EQ(lines.size(), 5u);  // three lines, the hint, and the end of the last line
  EXPECT_TRUE(lines[0].starts_with("Failed to load scenes: parser query:"));
  EXPECT_TRUE(lines[2].ends_with("…"));
  EXPECT_EQ(lines[3], "Press r to retry.");
  // Height 2 leaves one error line: clamp(2 - 1, 1, 3) = 1.
  EXPECT_EQ(tui::SplitLines(m_->viewScenes(2)).size(), 3u);  // one line of the error
}

TEST_F(ListsTest, ListStatesBeforeRows) {
  // Loading wins over an error; the error wins over an empty list.
  m_->charactersLoading = true;
  EXPECT_EQ(m_->viewCharacters(), "Loading characters...\n");
  m_->charactersLoading = false;
  // The terminal escape in the error text is removed before display.
  m_->charactersErr = base::Error("characters: \x1b]0;x\x07timed out");
  EXPECT_EQ(m_->viewCharacters(),
            "Failed to load characters: characters: timed out\nPress r to retry.\n");
  m_->locations.clear();
  EXPECT_EQ(m_->viewLocations(), "No locations found.\n");
  m_->currentSection = "locations";
  EXPECT_EQ(m_->viewSectionContent(), "No locations found.\n");
  // An unknown section falls back to the scene list.
  m_->currentSection = "whatever";
  EXPECT_EQ(m_->viewSectionContent(), m_->viewScenes());
}

TEST_F(ListsTest, GatedListsSayWhy) {
  // The fixture's locations are blocked; the gate reason wraps at the list's text width between
  // the legend and the footer.
  const std::string text = m_->viewLocations();
  EXPECT_THAT(text, HasSubstr("  ● blocked KITCHEN\n"));
  // The reason wraps at the list's width, under the legend.
  EXPECT_THAT(text, HasSubstr("Location analysis gate: Analyze all scenes before running\nlocation "
                              "analysis.\nShowing 1-2 of 2\n"));
}

TEST_F(ListsTest, NamesAreCutToTheListWidth) {
  // fitText counts runes: ten runes keep seven plus "...". Seven CJK runes fit a width of 7
  // although wider on screen. Below width 3 the result is just "...", and empty text at width 0
  // stays empty.
  EXPECT_EQ(fitText("Zoë Ångström-Ñuñez", 10), "Zoë Ång...");
  EXPECT_EQ(fitText("日本語のなまえ", 7), "日本語のなまえ");
  EXPECT_EQ(fitText("日本語のなまえ", 6), "日本語...");
  EXPECT_EQ(fitText("exactly10!", 10), "exactly10!");
  EXPECT_EQ(fitText("abcdef", 2), "...");
  EXPECT_EQ(fitText("", 0), "");

  // Inner width 25 gives a name width of 5, raised to the minimum: "INT. KITC..." is 9 runes plus
  // three dots, while the 11-rune "INT. HALL12" fits. Characters cut at 10: "MAYA RO...".
  m_->contentInnerWidth = 25;  // 5, raised to 12 for scenes and 10 for the others
  m_->scenes = {Scene("s1", 0, "INT. KITCHEN - NIGHT"), Scene("s2", 1, "INT. HALL12")};
  m_->syncSceneProcessStates();
  EXPECT_THAT(m_->viewScenes(), HasSubstr("pending INT. KITC...\n"));
  EXPECT_THAT(m_->viewScenes(), HasSubstr("pending INT. HALL12\n"));
  m_->characters = {RichCharacter("c1", "MAYA ROSALIND", 1),
                    RichCharacter("c2", "ELI\x1b[2JSTONE", 1)};
  m_->syncCharacterProcessStates();
  EXPECT_THAT(m_->viewCharacters(), HasSubstr("blocked MAYA RO...\n"));
  EXPECT_THAT(m_->viewCharacters(), HasSubstr("blocked ELISTONE\n"));
}

TEST_F(ListsTest, StateLabels) {
  const base::Time now = kScreenNow;
  struct Case {
    const char* name;
    std::string state;
    int64_t progress, retries;
    std::optional<int64_t> secondsAgo;
    std::string want;
  } cases[] = {
      {"analyzing without progress", "analyzing", 0, 0, std::nullopt, "analyzing"},
      {"analyzing at 40", "analyzing", 40, 0, std::nullopt, "analyzing (40%)"},
      {"failed 90 s ago", "failed", 0, 2, 90, "failed (retry 2, 1m ago)"},
      {"failed 59 s ago", "failed", 0, 2, 59, "failed (retry 2, 59s ago)"},
      {"failed 7,199 s ago", "failed", 0, 2, 7199, "failed (retry 2, 1h ago)"},
      {"no time stored", "failed", 0, 2, std::nullopt, "failed (retry 2)"},
      {"retry 0", "failed", 0, 0, 30, "failed"},
      {"analyzed", "analyzed", 50, 3, 30, "analyzed"},
      {"querying", "querying", 0, 0, std::nullopt, "querying"},
  };
  // Each case runs against all three sections' tables under the id "x".
  for (const char* section : {"scenes", "characters", "locations"}) {
    for (const Case& c : cases) {
      m_->characterProgressByID.clear();
      m_->locationRetryCountByID.clear();
      byID<int64_t>& progress = std::string(section) == "scenes"       ? m_->sceneProgressByID
                                : std::string(section) == "characters" ? m_->characterProgressByID
                                                                       : m_->locationProgressByID;
      byID<int64_t>& retries = std::string(section) == "scenes"       ? m_->sceneRetryCountByID
                               : std::string(section) == "characters" ? m_->characterRetryCountByID
                                                                      : m_->locationRetryCountByID;
      byID<base::Time>& last = std::string(section) == "scenes"       ? m_->sceneLastErrorByID
                               : std::string(section) == "characters" ? m_->characterLastErrorByID
                                                                      : m_->locationLastErrorByID;
      progress["x"] = c.progress;
      retries["x"] = c.retries;
      last.erase("x");
      // The error time is set relative to the fixture clock: 90 s gives "1m", and 7,199 s
      // truncates to "1h".
      if (c.secondsAgo) last["x"] = now.Add(base::Duration::Seconds(-*c.secondsAgo));
      // A count of completed scenes is no progress of a character or a
      // location: their label carries no figure.
      const std::string want =
          std::string(section) != "scenes" && c.want == "analyzing (40%)" ? "analyzing" : c.want;
      EXPECT_EQ(m_->stateLabel(c.state, "x", section), want) << section << ": " << c.name;
    }
  }
  // Another section reads no table.
  EXPECT_EQ(m_->stateLabel("failed", "scn_3", "compositions"), "failed");
  // scn_3 reads the fixture's stored retries and error time.
  EXPECT_EQ(m_->stateWithLabel("failed", "scn_3", "scenes"), "● failed (retry 2, 1m ago)");
}

TEST_F(ListsTest, ElapsedTimes) {
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {{0, "0s"},       {59999, "59s"},  {60000, "1m"},    {3599000, "59m"},
               {3600000, "1h"}, {7199000, "1h"}, {90000000, "25h"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Model::formatElapsed(base::Duration::Milliseconds(c.ms)), c.want) << c.ms;
  }
}

TEST_F(ListsTest, EntityBadgesAndVerbs) {
  // Badges pad the text with a space on each side; the stored states come from the fixture.
  EXPECT_EQ(m_->sceneStateBadge("scn_1"), " COMPLETE ");
  EXPECT_EQ(m_->sceneStateBadge("scn_3"), " FAILED ");
  EXPECT_EQ(m_->sceneStateBadge("scn_4"), " ANALYZING ");
  EXPECT_EQ(m_->sceneStateBadge("scn_5"), " PENDING ");
  EXPECT_EQ(m_->characterStateBadge("chr_maya"), " BLOCKED ");
  m_->locationStateBadge("loc_harbor");
  // Writing the stored state directly changes the badge.
  m_->sceneStateByID["scn_5"] = "querying";
  EXPECT_EQ(m_->sceneStateBadge("scn_5"), " QUERYING ");
  EXPECT_EQ(Model::actionVerbForState("analyzed"), "re-analyze");
  for (const char* s : {"blocked", "pending", "querying", "analyzing", "failed", ""}) {
    EXPECT_EQ(Model::actionVerbForState(s), "analyze") << s;
  }
  EXPECT_EQ(Model::statusBadge(true), " COMPLETE ");
  EXPECT_EQ(Model::statusBadge(false), " PENDING ");
  EXPECT_EQ(Model::runningBadge("RUNNING"), " RUNNING ");
}

TEST_F(ListsTest, ProjectAnalysisBadge) {
  // The fixture starts with some analysis stored.
  EXPECT_EQ(m_->analyzedProjectBadge(), " PARTIAL ");

  m_->sceneStateByID.clear();
  m_->sceneIndexedByID.clear();
  m_->syncSceneProcessStates();
  EXPECT_EQ(m_->analyzedProjectBadge(), " PENDING ");
  // With nothing stored, a submission flag alone raises PENDING to PARTIAL.
  m_->analyzingLocation = true;  // a submission counts before anything is stored
  EXPECT_EQ(m_->analyzedProjectBadge(), " PARTIAL ");
  m_->analyzingLocation = false;

  // Every scene, character and location is marked indexed and the process states are synced, which
  // reads as all analysis complete.
  for (const domain::SceneSummary& s : m_->scenes) m_->sceneIndexedByID[s.ID] = true;
  m_->syncSceneProcessStates();
  m_->syncCharacterProcessStates();
  m_->syncLocationProcessStates();
  for (const auto& c : m_->characters) m_->characterIndexedByID[c.ID] = true;
  for (const auto& l : m_->locations) m_->locationIndexedByID[l.ID] = true;
  m_->syncCharacterProcessStates();
  m_->syncLocationProcessStates();
  EXPECT_EQ(m_->analyzedProjectBadge(), " COMPLETE ");

  // Losing the ingest outranks complete analysis.
  m_->ingestedComplete = false;
  EXPECT_EQ(m_->analyzedProjectBadge(), " BLOCKED ");
}

TEST_F(ListsTest, HelpLine) {
  const std::string tail = "r refresh  |  ctrl+l console  |  b back  |  q quit";
  struct Case {
    const char* name;
    std::function<void(Model&)> setup;
    std::string want;
  } cases[] = {
      {"scenes, failed row selected", [](Model& m) { m.cursor = 2; },
       "enter open detail  |  s/c/l sections  |  a analyze selected scene  |  A analyze all scenes "
       " "
       "|  " +
           tail},
      {"scenes, analyzed row selected", [](Model& m) { m.cursor = 0; },
       "enter open detail  |  s/c/l sections  |  a re-analyze selected scene  |  A analyze all "
       "scenes  |  " +
           tail},
      {"scenes, cursor off the list", [](Model& m) { m.cursor = 9; },
       "enter open detail  |  s/c/l sections  |  a analyze selected scene  |  A analyze all scenes "
       " "
       "|  " +
           tail},
      {"scenes while a scene is submitted, all scenes running",
       [](Model& m) {
         // A scene submission hides the row key and the running all-scenes run hides "A".
         m.analyzingScene = true;
         m.analyzingAll = true;
       },
       "enter open detail  |  s/c/l sections  |  " + tail},
      {"not ingested: ingest instead of scene analysis",
       [](Model& m) { m.ingestedComplete = false; },
       "enter open detail  |  s/c/l sections  |  i ingest  |  " + tail},
      {"ingesting",
       [](Model& m) {
         m.ingestedComplete = false;
         m.ingesting = true;
       },
       "enter open detail  |  s/c/l sections  |  " + tail},
      {"characters behind their gate", [](Model& m) { m.currentSection = "characters"; },
       "enter open detail  |  s/c/l sections  |  a analyze selected character  |  " + tail},
      {"locations with the gate open",
       [](Model& m) {
         m.currentSection = "locations";
         // Indexing every scene opens the locations gate, so "L" is offered.
         m.sceneStateByID.clear();
         for (const auto& s : m.scenes) m.sceneIndexedByID[s.ID] = true;
         m.syncSceneProcessStates();
       },
       "enter open detail  |  s/c/l sections  |  a analyze selected location  |  L analyze all "
       "locations  |  " +
           tail},
      {"empty characters",
       [](Model& m) {
         m.currentSection = "characters";
         m.characters.clear();
       },
       "enter open detail  |  s/c/l sections  |  " + tail},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh loaded model with content focus, so earlier setups cannot
    // leak.
    m_ = LoadedModel(app_, clock_);
    m_->focus = kFocusContent;
    c.setup(*m_);
    EXPECT_EQ(m_->contextHelpText(), c.want) << c.name;
  }
  // Enter on the sidebar opens its section, not a row: the help shows the
  // way to the list instead.
  m_ = LoadedModel(app_, clock_);
  // Sidebar focus replaces "enter open detail" with the way to the list; the row keys still follow
  // the cursor.
  m_->focus = kFocusSidebar;
  EXPECT_EQ(m_->contextHelpText(),
            "tab move to list  |  s/c/l sections  |  a re-analyze selected scene  |  A analyze all "
            "scenes  |  " +
                tail);
}

TEST_F(ListsTest, HelpLineWithThePaneOpen) {
  const std::string head = "esc/b close detail  |  j/k scroll  |  pgup/pgdown page  |  ";
  const std::string tail = "r refresh  |  ctrl+l console  |  q quit";
  m_->focus = kFocusContent;
  m_->cursor = 0;
  m_->openSelectedDetail();
  // The pane offers re-analysis because the selected scene is analyzed.
  EXPECT_EQ(m_->contextHelpText(), head + "a re-analyze scene  |  " + tail);
  m_->analyzingScene = true;
  EXPECT_EQ(m_->contextHelpText(), head + tail);
  m_->analyzingScene = false;
  m_->ingestedComplete = false;
  // Without a completed ingest, the scene pane offers no analysis.
  EXPECT_EQ(m_->contextHelpText(), head + tail);

  // Characters and locations offer theirs also before ingest.
  m_->currentSection = "characters";
  m_->openSelectedDetail();
  EXPECT_EQ(m_->contextHelpText(), head + "a analyze character  |  " + tail);
  m_->analyzingCharacter = true;
  EXPECT_EQ(m_->contextHelpText(), head + tail);
  m_->currentSection = "locations";
  m_->openSelectedDetail();
  EXPECT_EQ(m_->contextHelpText(), head + "a analyze location  |  " + tail);
  // Without a detail id, the pane offers no action.
  m_->detailID.clear();
  EXPECT_EQ(m_->contextHelpText(), head + tail);
}

}  // namespace
}  // namespace workbench::views::project
