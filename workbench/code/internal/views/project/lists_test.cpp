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

  m_->offset = 3;
  m_->cursor = 4;
  text = m_->viewScenes();
  EXPECT_THAT(text, Not(HasSubstr("SCENE 2")));
  EXPECT_THAT(text,
              HasSubstr("  ● pending SCENE 3\n  ● pending SCENE 4\n"));  // focus on the sidebar
  EXPECT_THAT(text, HasSubstr("Showing 4-9 of 10\n"));
  m_->focus = kFocusContent;
  EXPECT_THAT(m_->viewScenes(), HasSubstr("\n▶  ● pending SCENE 4 \n"));

  m_->scenes.resize(4);
  m_->offset = 0;
  text = m_->viewScenes();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);  // 4 rows, legend, footer
  EXPECT_THAT(
      text,
      HasSubstr("Legend: ● blocked  ● pending  ● querying  ● analyzing  ● complete  ● failed\n"));
  EXPECT_THAT(text, HasSubstr("Showing 1-4 of 4\n"));
}

TEST_F(ListsTest, ListStatesBeforeRows) {
  m_->charactersLoading = true;
  EXPECT_EQ(m_->viewCharacters(), "Loading characters...\n");
  m_->charactersLoading = false;
  m_->charactersErr = base::Error("characters: \x1b]0;x\x07timed out");
  EXPECT_EQ(m_->viewCharacters(),
            "Failed to load characters: characters: timed out\nPress r to retry.\n");
  m_->locations.clear();
  EXPECT_EQ(m_->viewLocations(), "No locations found.\n");
  m_->currentSection = "locations";
  EXPECT_EQ(m_->viewSectionContent(), "No locations found.\n");
  m_->currentSection = "whatever";
  EXPECT_EQ(m_->viewSectionContent(), m_->viewScenes());
}

TEST_F(ListsTest, GatedListsSayWhy) {
  const std::string text = m_->viewLocations();
  EXPECT_THAT(text, HasSubstr("  ● blocked KITCHEN\n"));
  EXPECT_THAT(text, HasSubstr("Location analysis gate: Analyze all scenes before running location "
                              "analysis.\nShowing 1-2 of 2\n"));
}

TEST_F(ListsTest, NamesAreCutToTheListWidth) {
  EXPECT_EQ(fitText("Zoë Ångström-Ñuñez", 10), "Zoë Ång...");
  EXPECT_EQ(fitText("日本語のなまえ", 7), "日本語のなまえ");
  EXPECT_EQ(fitText("日本語のなまえ", 6), "日本語...");
  EXPECT_EQ(fitText("exactly10!", 10), "exactly10!");
  EXPECT_EQ(fitText("abcdef", 2), "...");
  EXPECT_EQ(fitText("", 0), "");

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
      if (c.secondsAgo) last["x"] = now.Add(base::Duration::Seconds(-*c.secondsAgo));
      EXPECT_EQ(m_->stateLabel(c.state, "x", section), c.want) << section << ": " << c.name;
    }
  }
  // Another section reads no table.
  EXPECT_EQ(m_->stateLabel("failed", "scn_3", "compositions"), "failed");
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
  EXPECT_EQ(m_->sceneStateBadge("scn_1"), " COMPLETE ");
  EXPECT_EQ(m_->sceneStateBadge("scn_3"), " FAILED ");
  EXPECT_EQ(m_->sceneStateBadge("scn_4"), " ANALYZING ");
  EXPECT_EQ(m_->sceneStateBadge("scn_5"), " PENDING ");
  EXPECT_EQ(m_->characterStateBadge("chr_maya"), " BLOCKED ");
  m_->locationStateBadge("loc_harbor");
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
  EXPECT_EQ(m_->analyzedProjectBadge(), " PARTIAL ");

  m_->sceneStateByID.clear();
  m_->sceneIndexedByID.clear();
  m_->syncSceneProcessStates();
  EXPECT_EQ(m_->analyzedProjectBadge(), " PENDING ");
  m_->analyzingLocation = true;  // a submission counts before anything is stored
  EXPECT_EQ(m_->analyzedProjectBadge(), " PARTIAL ");
  m_->analyzingLocation = false;

  for (const domain::SceneSummary& s : m_->scenes) m_->sceneIndexedByID[s.ID] = true;
  m_->syncSceneProcessStates();
  m_->syncCharacterProcessStates();
  m_->syncLocationProcessStates();
  for (const auto& c : m_->characters) m_->characterIndexedByID[c.ID] = true;
  for (const auto& l : m_->locations) m_->locationIndexedByID[l.ID] = true;
  m_->syncCharacterProcessStates();
  m_->syncLocationProcessStates();
  EXPECT_EQ(m_->analyzedProjectBadge(), " COMPLETE ");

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
    m_ = LoadedModel(app_, clock_);
    c.setup(*m_);
    EXPECT_EQ(m_->contextHelpText(), c.want) << c.name;
  }
}

TEST_F(ListsTest, HelpLineWithThePaneOpen) {
  const std::string head = "esc/b close detail  |  j/k scroll  |  pgup/pgdown page  |  ";
  const std::string tail = "r refresh  |  ctrl+l console  |  q quit";
  m_->focus = kFocusContent;
  m_->cursor = 0;
  m_->openSelectedDetail();
  EXPECT_EQ(m_->contextHelpText(), head + "a re-analyze scene  |  " + tail);
  m_->analyzingScene = true;
  EXPECT_EQ(m_->contextHelpText(), head + tail);
  m_->analyzingScene = false;
  m_->ingestedComplete = false;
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
  m_->detailID.clear();
  EXPECT_EQ(m_->contextHelpText(), head + tail);
}

}  // namespace
}  // namespace workbench::views::project
