// The view's keys, pressed against a fake application model.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/process_helpers.h"
#include "internal/cli/vesk_socket.h"
#include "internal/messages/messages.h"
#include "internal/views/project/commands.h"
#include "internal/views/project/model.h"
#include "internal/views/project/testing/fake_app.h"
#include "testing/files.h"
#include "tui/testing/keys.h"

namespace workbench::views::project {
namespace {

using base::testing::ScopedEnv;

std::string text(const std::optional<base::Error>& e) { return e ? e->Text() : "<none>"; }

// A package with three scenes (analyzed by index), two characters and two
// locations, all lists loaded, the focus on the list.
class KeysTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so noSocket_ sets cli::kVeskSocketVar to nullptr
  // before the temp dir, fake app and project exist, and it is destroyed after them. The empty
  // story-storage.db written under the project path is what Loaded(false) deletes.
  KeysTest() : noSocket_(cli::kVeskSocketVar, nullptr) {
    proj_.Path = dir_.Sub("Tide.zezi");
    testkit::WriteFile(proj_.Path + "/metadata/artifacts/story-storage.db", "");
  }
  // Builds a model that looks fully loaded without running any query: every loading flag is
  // cleared by hand, and the lists are filled directly.
  std::unique_ptr<Model> Loaded(bool ingested = true) {
    // Deleting the file before New builds the model means the model is built on a package without
    // story-storage.db.
    if (!ingested) std::filesystem::remove(proj_.Path + "/metadata/artifacts/story-storage.db");
    std::unique_ptr<Model> m = New(app_, proj_);
    m->bootLoading = false;
    m->summaryLoading = m->scenesLoading = m->charactersLoading = m->locationsLoading = false;
    // The third scene's ID carries blanks on both sides, so a test can check that the ID is
    // trimmed before submission.
    m->scenes = {Scene("s1", 1), Scene("s2", 2), Scene(" s3 ", 3)};
    m->characters = {Character("c1"), Character("c2")};
    m->locations = {Location("l1"), Location("l2")};
    // Every scene is marked indexed, which opens the gate for character and location analysis;
    // erasing one entry closes it again.
    m->sceneIndexedByID = {{"s1", true}, {"s2", true}, {" s3 ", true}};
    m->focus = kFocusContent;
    return m;
  }
  // Press: the keys in order; the last key's command.
  static tui::Cmd Press(Model& m, const std::vector<std::string>& keys) {
    tui::Cmd last;
    for (const std::string& k : keys) last = m.Update(tui::testing::Key(k));
    return last;
  }
  // Opens the pane by setting its fields directly rather than pressing a key, so no command is
  // issued and no detail content is loaded.
  static void OpenPane(Model& m, std::string_view kind, const std::string& id) {
    m.detailOpen = true;
    m.detailType = std::string(kind);
    m.detailID = id;
  }

  ScopedEnv noSocket_;
  testkit::TempDir dir_;
  FakeApp app_;
  domain::Project proj_;
};

// Each case gets a fresh Loaded() model, runs its setup, presses its keys, checks whether the last
// key answered with a command, then runs its check; SCOPED_TRACE puts the case name on any
// failure.
TEST_F(KeysTest, Table) {
  struct Case {
    const char* name;
    std::function<void(Model&)> setup;
    std::vector<std::string> keys;
    bool command;  // the last key answered with one
    std::function<void(Model&)> check;
  };
  const std::vector<Case> cases = {
      {"b with the pane open closes it",
       [](Model& m) { OpenPane(m, kSectionScenes, "s1"); },
       {"b"},
       false,
       [](Model& m) {
         EXPECT_FALSE(m.detailOpen);
         EXPECT_EQ(m.detailID, "");
         EXPECT_FALSE(m.left);
       }},
      {"esc with the pane open closes it",
       [](Model& m) { OpenPane(m, kSectionScenes, "s1"); },
       {"esc"},
       false,
       [](Model& m) { EXPECT_FALSE(m.detailOpen || m.left); }},
      {"k scrolls the open pane even with list focus",
       [](Model& m) {
         m.cursor = 2;
         OpenPane(m, kSectionScenes, "s1");
         std::string many;
         for (int i = 0; i < 100; ++i) many += "line\n";
         m.detailViewport.SetContent(many);
         m.detailViewport.SetYOffset(10);
       },
       {"k", "k", "ctrl+d", "pgup", "j"},
       false,
       [](Model& m) {
         // The list cursor stays at 2, so the scrolling keys went to the pane even though the
         // focus is on the list.
         EXPECT_EQ(m.cursor, 2);
         // Traced from 10: the two k presses give 8, ctrl+d adds 8 to reach 16, pgup takes 16 to
         // reach 0, and j adds 1, ending at 1.
         EXPECT_EQ(m.detailViewport.YOffset(), 8 + 8 - 16 + 1);
       }},
      {"b pages nothing in the pane: it closes it",
       [](Model& m) {
         OpenPane(m, kSectionScenes, "s1");
         // Fifty blank lines scrolled to 20 give the pane room to page up, yet b still closes the
         // pane instead.
         m.detailViewport.SetContent(std::string(50, '\n'));
         m.detailViewport.SetYOffset(20);
       },
       {"b"},
       false,
       [](Model& m) { EXPECT_FALSE(m.detailOpen); }},
      {"enter with list focus opens the pane on the row",
       [](Model& m) { m.cursor = 1; },
       {"enter"},
       true,
       [](Model& m) {
         EXPECT_TRUE(m.detailOpen);
         EXPECT_EQ(m.detailID, "s2");
       }},
      {"s on a scene list loaded empty loads it again",
       [](Model& m) { m.scenes.clear(); },
       {"s"},
       true,
       [](Model& m) { EXPECT_TRUE(m.scenesLoading); }},
      {"s on a failed scene list does nothing",
       [](Model& m) {
         m.scenes.clear();
         // With an error set, s does not retry an empty list; only r does, as the next case shows.
         m.scenesErr = base::Error("boom");
       },
       {"s"},
       false,
       [](Model& m) { EXPECT_FALSE(m.scenesLoading); }},
      {"r reloads a failed list",
       [](Model& m) {
         m.scenes.clear();
         m.scenesErr = base::Error("boom");
       },
       {"r"},
       true,
       [](Model& m) {
         EXPECT_TRUE(m.scenesLoading);
         EXPECT_FALSE(m.scenesErr.has_value());
         EXPECT_TRUE(m.summaryLoading);
         EXPECT_TRUE(m.graphSummaryLoading);
         // One r raises analysisIndexSeq to 1 from the fresh model's value, alongside restarting
         // the summary and graph-summary loads.
         EXPECT_EQ(m.analysisIndexSeq, 1);
       }},
      {"c switches to characters and keeps the focus",
       [](Model& m) {
         m.cursor = 2;
         m.offset = 1;
         m.focus = kFocusSidebar;
         OpenPane(m, kSectionScenes, "s3");
       },
       {"c"},
       false,
       [](Model& m) {
         EXPECT_EQ(m.currentSection, kSectionCharacters);
         // The character entry is sidebar entry 1 and the location entry is entry 2. Switching
         // sections resets the list cursor and offset and closes the pane, but leaves the focus
         // where it was.
         EXPECT_EQ(m.navCursor, 1);
         EXPECT_EQ(m.cursor, 0);
         EXPECT_EQ(m.offset, 0);
         EXPECT_FALSE(m.detailOpen);
         EXPECT_EQ(m.focus, kFocusSidebar);
       }},
      {"l switches to locations",
       {},
       {"l"},
       false,
       [](Model& m) {
         EXPECT_EQ(m.currentSection, kSectionLocations);
         EXPECT_EQ(m.navCursor, 2);
       }},
      {"i on an ingested package does nothing",
       {},
       {"i"},
       false,
       [](Model& m) { EXPECT_FALSE(m.ingesting); }},
      {"i while an ingestion runs does nothing",
       [](Model& m) {
         // Because an ingestion is already running, i must leave the earlier error untouched; that
         // untouched text is how the check sees that nothing ran.
         m.ingestedComplete = false;
         m.ingesting = true;
         m.ingestErr = base::Error("earlier");
       },
       {"i"},
       false,
       [](Model& m) { EXPECT_EQ(text(m.ingestErr), "earlier"); }},
      {"i starts an ingestion",
       [](Model& m) {
         m.ingestedComplete = false;
         m.ingestErr = base::Error("earlier");
       },
       {"i"},
       true,
       [](Model& m) {
         EXPECT_TRUE(m.ingesting);
         EXPECT_FALSE(m.ingestErr.has_value());
       }},
      {"A in the scenes section starts the analysis of all scenes",
       {},
       {"A"},
       true,
       [](Model& m) { EXPECT_TRUE(m.analyzingAll); }},
      {"A in the characters section does nothing",
       [](Model& m) { m.currentSection = std::string(kSectionCharacters); },
       {"A"},
       false,
       [](Model& m) { EXPECT_FALSE(m.analyzingAll); }},
      {"A with the pane open does nothing",
       [](Model& m) { OpenPane(m, kSectionScenes, "s1"); },
       {"A"},
       false,
       [](Model& m) { EXPECT_FALSE(m.analyzingAll); }},
      {"A while another analyze-all runs does nothing",
       [](Model& m) { m.analyzingAllLocations = true; },
       {"A"},
       false,
       [](Model& m) { EXPECT_FALSE(m.analyzingAll); }},
      {"C with the gate open",
       [](Model& m) { m.currentSection = std::string(kSectionCharacters); },
       {"C"},
       true,
       [](Model& m) { EXPECT_TRUE(m.analyzingAllCharacters); }},
      {"L with the gate closed does nothing",
       [](Model& m) {
         m.currentSection = std::string(kSectionLocations);
         // Removing one scene from the index closes the gate, so L returns no command.
         m.sceneIndexedByID.erase("s2");
       },
       {"L"},
       false,
       [](Model& m) { EXPECT_FALSE(m.analyzingAllLocations); }},
      {"a on a character while scenes are not all analyzed",
       [](Model& m) {
         m.currentSection = std::string(kSectionCharacters);
         m.sceneIndexedByID.erase("s2");
         m.cursor = 1;
       },
       {"a"},
       false,
       [](Model& m) {
         // A blocked analysis still records the item's state and an explanatory error, even though
         // no command is issued.
         EXPECT_EQ(m.characterStateByID["c2"], kStateBlocked);
         EXPECT_EQ(text(m.characterAnalyzeErr),
                   "Analyze all scenes before running character analysis.");
         EXPECT_FALSE(m.analyzingCharacter);
       }},
      {"a on a location starts it",
       [](Model& m) {
         m.currentSection = std::string(kSectionLocations);
         // Starting a location analysis drops that location's earlier error.
         m.locationErrByID["l1"] = "old";
       },
       {"a"},
       true,
       [](Model& m) {
         EXPECT_TRUE(m.analyzingLocation);
         EXPECT_EQ(m.locationStateByID["l1"], kStateAnalyzing);
         EXPECT_FALSE(m.locationErrByID.contains("l1"));
       }},
      {"a on a scene of a package not ingested does nothing",
       [](Model& m) { m.ingestedComplete = false; },
       {"a"},
       false,
       [](Model& m) {
         EXPECT_FALSE(m.analyzingScene);
         EXPECT_TRUE(m.sceneStateByID.empty());
       }},
      {"a while a scene analysis is in flight does nothing",
       [](Model& m) { m.analyzingScene = true; },
       {"a"},
       false,
       [](Model& m) { EXPECT_TRUE(m.sceneStateByID.empty()); }},
      {"a in the pane analyses the pane's item",
       [](Model& m) {
         m.cursor = 0;
         OpenPane(m, kSectionScenes, "s2");
       },
       {"a"},
       true,
       [](Model& m) {
         EXPECT_EQ(m.sceneStateByID["s2"], kStateAnalyzing);
         // With the pane open on s2, a acts on the pane's item and not on the cursor row s1.
         EXPECT_FALSE(m.sceneStateByID.contains("s1"));
       }},
      {"a in a pane on a character with the gate closed",
       [](Model& m) {
         m.sceneIndexedByID.erase("s1");
         OpenPane(m, kSectionCharacters, "c2");
       },
       {"a"},
       false,
       [](Model& m) {
         EXPECT_EQ(m.characterStateByID["c2"], kStateBlocked);
         EXPECT_EQ(text(m.characterAnalyzeErr),
                   "Analyze all scenes before running character analysis.");
       }},
      {"a with the cursor outside the list does nothing",
       [](Model& m) { m.cursor = 7; },
       {"a"},
       false,
       [](Model& m) { EXPECT_FALSE(m.analyzingScene); }},
      {"up at the top and down on the last row stay",
       [](Model& m) { m.cursor = 0; },
       {"up", "k", "down", "down", "down", "j"},
       false,
       [](Model& m) { EXPECT_EQ(m.cursor, 2); }},
      {"down on sidebar entry 2 stays",
       [](Model& m) { m.focus = kFocusSidebar; },
       {"down", "j", "down", "up"},
       false,
       [](Model& m) {
         // Traced from entry 0: down gives 1, j gives 2, down stays at the last entry 2, and up
         // returns to 1. Moving through the sidebar does not touch the list cursor.
         EXPECT_EQ(m.navCursor, 1);
         EXPECT_EQ(m.cursor, 0);
       }},
      {"tab and left move the focus",
       [](Model& m) { m.focus = kFocusSidebar; },
       {"tab", "left", "right"},
       false,
       [](Model& m) { EXPECT_EQ(m.focus, kFocusContent); }},
      {"shift+tab moves it back",
       {},
       {"shift+tab"},
       false,
       [](Model& m) { EXPECT_EQ(m.focus, kFocusSidebar); }},
      {"enter on the sidebar picks the section, loading an empty list",
       [](Model& m) {
         // Enter on sidebar entry 2 picks locations. Because that list is empty, a load is
         // started, the list cursor is reset, the pane is closed, and the focus stays on the
         // sidebar.
         m.focus = kFocusSidebar;
         m.navCursor = 2;
         m.locations.clear();
         m.cursor = 1;
         OpenPane(m, kSectionScenes, "s2");
       },
       {"enter"},
       true,
       [](Model& m) {
         EXPECT_EQ(m.currentSection, kSectionLocations);
         EXPECT_TRUE(m.locationsLoading);
         EXPECT_EQ(m.cursor, 0);
         EXPECT_FALSE(m.detailOpen);
         EXPECT_EQ(m.focus, kFocusSidebar);
       }},
      {"keys not in the table change nothing, pane open",
       [](Model& m) {
         // Unmapped keys, q and ctrl+c among them, return no command and leave both the open pane
         // and the cursor as they were.
         m.cursor = 1;
         OpenPane(m, kSectionScenes, "s2");
       },
       {"g", "home", "q", "ctrl+c", "x"},
       false,
       [](Model& m) {
         EXPECT_TRUE(m.detailOpen);
         EXPECT_EQ(m.cursor, 1);
       }},
      {"keys not in the table change nothing, pane closed",
       [](Model& m) { m.cursor = 1; },
       {"g", "home", "end", "f", " "},
       false,
       [](Model& m) {
         EXPECT_EQ(m.cursor, 1);
         EXPECT_EQ(m.currentSection, kSectionScenes);
       }},
  };
  // Each case gets a fresh model, so no setup leaks into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Model> m = Loaded();
    if (c.setup) c.setup(*m);
    tui::Cmd cmd = Press(*m, c.keys);
    EXPECT_EQ(static_cast<bool>(cmd), c.command);
    c.check(*m);
  }
}

TEST_F(KeysTest, LeavingWithBOrEsc) {
  for (const char* key : {"b", "esc"}) {
    SCOPED_TRACE(key);
    std::unique_ptr<Model> m = Loaded();
    (void)m->Init();
    // Init must have started a watcher, so the check after leaving can show that the watcher and
    // its event channel are released.
    ASSERT_NE(m->watcher, nullptr);
    OpenPane(*m, kSectionScenes, "s1");
    // The first press only closes the pane and returns no command; it takes a second press to
    // leave the view.
    EXPECT_FALSE(Press(*m, {key}));
    tui::Cmd away = Press(*m, {key});
    ASSERT_TRUE(away);
    // Running the command yields a message that asks for the welcome view.
    const tui::Msg leaving = away();
    const auto* change = leaving.As<messages::ViewChangeMsg>();
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->ViewName, "welcome");
    EXPECT_TRUE(m->left);
    EXPECT_EQ(m->watcher, nullptr);
    EXPECT_EQ(m->watchEvents, nullptr);
  }
}

TEST_F(KeysTest, ASceneRowIsSubmittedByItsTrimmedID) {
  std::unique_ptr<Model> m = Loaded();
  // Row 2 holds the padded ID " s3 ", set up by Loaded().
  m->cursor = 2;  // " s3 "
  tui::Cmd cmd = Press(*m, {"a"});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(m->sceneStateByID["s3"], kStateAnalyzing);
  EXPECT_FALSE(m->sceneStateByID.contains(" s3 "));
  // Running the command against the fake app answers with a completion message, and that message
  // carries the trimmed ID.
  const tui::Msg answer = cmd();
  const auto* submitted = answer.As<analyzeSceneCompletedMsg>();
  ASSERT_NE(submitted, nullptr);
  EXPECT_EQ(submitted->sceneID, "s3");
}

// Only one submission may be in flight at a time while the pane is open; closing the pane clears
// analyzingCharacter, which allows a second submission for the same character.
TEST_F(KeysTest, ClosingThePaneAllowsASecondSubmission) {
  std::unique_ptr<Model> m = Loaded();
  m->currentSection = std::string(kSectionCharacters);
  OpenPane(*m, kSectionCharacters, "c1");
  tui::Cmd first = Press(*m, {"a"});
  ASSERT_TRUE(first);
  EXPECT_TRUE(m->analyzingCharacter);
  EXPECT_FALSE(Press(*m, {"a"})) << "one submission at a time";
  (void)Press(*m, {"esc"});
  EXPECT_FALSE(m->analyzingCharacter);
  tui::Cmd second = Press(*m, {"a"});
  ASSERT_TRUE(second);
  // Both answers are handled.
  (void)m->Update(analyzeCharacterCompletedMsg{"c1", std::nullopt, base::Error("busy")});
  // The first answer carries an error, so c1 is marked failed.
  EXPECT_EQ(m->characterStateByID["c1"], kStateFailed);
  (void)m->Update(analyzeCharacterCompletedMsg{"c1", std::nullopt, std::nullopt});
  // The second answer carries no error and no result, so c1 moves to querying and its retry count
  // becomes 1.
  EXPECT_EQ(m->characterStateByID["c1"], kStateQuerying);
  EXPECT_EQ(m->characterRetryCountByID["c1"], 1);
}

}  // namespace
}  // namespace workbench::views::project
