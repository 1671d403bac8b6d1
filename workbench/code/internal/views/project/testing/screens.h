// A project view with everything loaded, for the tests of its screens.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testing/process_helpers.h"
#include "internal/views/project/model.h"
#include "internal/views/project/testing/fake_app.h"

namespace workbench::views::project {

// The fake clock's start, 2026-01-01T00:00:00Z.
inline const base::Time kScreenNow = base::Time::FromUnix(1767225600, 0);

// Scene ids are one-based while index is zero-based, so RichScene(0, ...) gives "scn_1" with 120
// words and 14 lines, and RichScene(4, ...) gives "scn_5" with 124 and 18; every scene lists MAYA
// and ELI.
inline domain::SceneSummary RichScene(int64_t index, const std::string& slugline) {
  domain::SceneSummary s = Scene("scn_" + std::to_string(index + 1), index, slugline);
  s.Duration = "1m30s";
  s.WordCount = 120 + index;
  s.LineCount = 14 + index;
  s.Characters = {"MAYA", "ELI"};
  return s;
}

// Only id, name and scene count vary; dialogue lines, words and percentage are the same for every
// character.
inline domain::CharacterSummary RichCharacter(const std::string& id, const std::string& name,
                                              int64_t scenes) {
  domain::CharacterSummary c = Character(id);
  c.Name = name;
  c.DialogueLines = 40;
  c.Words = 512;
  c.SceneCount = scenes;
  c.Percentage = 31.25;
  return c;
}

inline domain::LocationSummary RichLocation(const std::string& id, const std::string& name,
                                            int64_t scenes) {
  domain::LocationSummary l = Location(id);
  l.Name = name;
  l.SceneCount = scenes;
  l.PageCount = 7;
  return l;
}

// LoadedModel: a parsed and ingested package past its boot screen, with
// five scenes (two analysed, one failed, one analysing), three characters
// and two locations, at 80 x 24.
inline std::unique_ptr<Model> LoadedModel(FakeApp& app, base::Clock& clock) {
  domain::Project p;
  p.Title = "Heat Wave";
  p.Path = "/projects/heat-wave.zezi";
  // 1767139200 is 86400 seconds before kScreenNow; adding 13h 5m 9s puts the modification 10h 54m
  // 51s before the fake clock's start.
  p.LastModified = base::Time::FromUnix(1767139200 + 13 * 3600 + 5 * 60 + 9, 0);
  std::unique_ptr<Model> m = New(app, p);
  // The loading flags are cleared by hand, so the boot screen is already gone without Init or any
  // load running.
  m->clock = &clock;
  m->parsedComplete = true;
  m->ingestedComplete = true;
  m->bootLoading = false;
  m->summaryLoading = false;
  m->summary = domain::ProjectSummary{5, 3, 2, 1};
  m->scenesLoading = false;
  m->charactersLoading = false;
  m->locationsLoading = false;
  m->graphSummary = domain::GraphSummary{42, 97, {}, {}};
  m->analysisIndexReady = true;
  m->scenes = {RichScene(0, "INT. KITCHEN - NIGHT"), RichScene(1, "EXT. ROOFTOP - DAWN"),
               RichScene(2, "INT. SUBWAY CAR - DAY"), RichScene(3, "EXT. HARBOR - DUSK"),
               RichScene(4, "INT. KITCHEN - LATER")};
  m->characters = {RichCharacter("chr_maya", "MAYA", 4), RichCharacter("chr_eli", "ELI", 3),
                   RichCharacter("chr_ruth", "RUTH", 1)};
  m->locations = {RichLocation("loc_kitchen", "KITCHEN", 2),
                  RichLocation("loc_harbor", "HARBOR", 1)};
  // scn_1 and scn_2 are in the analysis index, scn_3 and scn_4 have stored states, and scn_5
  // appears in no table.
  m->sceneIndexedByID = {{"scn_1", true}, {"scn_2", true}};
  m->sceneStateByID = {{"scn_3", "failed"}, {"scn_4", "analyzing"}};
  m->sceneErrByID = {{"scn_3", "query-analysis: model timed out"}};
  m->sceneRetryCountByID = {{"scn_3", 2}};
  // The clock stays at kScreenNow, so this error is always exactly 90 seconds old.
  m->sceneLastErrorByID = {{"scn_3", kScreenNow.Add(base::Duration::Seconds(-90))}};
  m->sceneProgressByID = {{"scn_4", 40}};
  // These calls come after every table is filled, so the process states are derived from the
  // values above.
  m->syncSceneProcessStates();
  m->syncCharacterProcessStates();
  m->syncLocationProcessStates();
  return m;
}

// ScreenTest: a loaded view in watch mode (no daemon socket), its clock
// stopped at kScreenNow.
class ScreenTest : public ::testing::Test {
 protected:
  // Unsets the socket variable for each test's lifetime, so the model runs without a daemon
  // socket.
  base::testing::ScopedEnv socket_{"TAVIK_VESK_SOCKET", nullptr};
  FakeApp app_;
  base::FakeClock clock_{kScreenNow};
  // Declared after app_ and clock_, so both exist before the model takes the clock's address, and
  // the model is destroyed first.
  std::unique_ptr<Model> m_ = LoadedModel(app_, clock_);
};

}  // namespace workbench::views::project
