#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/rule/engine.h"
#include "internal/rule/finding_view_test_util.h"
#include "testing/files.h"

namespace vesk::rule {
namespace {

using ::testing::ElementsAre;
using test_util::Targets;

using test_util::F;
using test_util::View;

// Screenplay files in a temporary directory removed with the fixture.
class ScreenplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
  }
  std::string Write(const std::string& text) {
    std::string path = (dir_ / ("s" + std::to_string(n_++) + ".fountain")).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  testkit::TempDir tmp_;
  std::filesystem::path dir_;
  int n_ = 0;
};

// Speech: a cue and that many dialogue lines.
std::string Speech(const std::string& cue, int lines) {
  std::string out = "\n" + cue + "\n";
  for (int i = 0; i < lines; ++i) out += "Line number " + std::to_string(i) + ".\n";
  return out;
}

// SceneText: a heading, `action` action lines, then `dialogue` lines of one
// speaker (no cue when there is no dialogue).
std::string SceneText(int action, int dialogue) {
  std::string out = "INT. ROOM - DAY\n\n";
  for (int i = 0; i < action; ++i) out += "Something happens here.\n";
  if (dialogue > 0) out += Speech("ANNA", dialogue);
  return out + "\n";
}

story::Character C(std::string id, std::string name) {
  story::Character c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  return c;
}

story::StoryGraph Graph(std::vector<story::Scene> scenes, std::vector<story::Character> chars) {
  story::StoryGraph g;
  g.Story.Scenes = std::move(scenes);
  g.Story.Characters = std::move(chars);
  return g;
}

// ---- dialogue-balance ----------------------------------------------------------

std::string Dominates(const std::string& key, const std::string& pct, int n, int total) {
  return "Character '" + key + "' dominates dialogue with " + pct + "% of all dialogue lines (" +
         std::to_string(n) + "/" + std::to_string(total) +
         ") - consider balancing dialogue across characters";
}
std::string Minimal(const std::string& key, const std::string& pct, int n) {
  return "Character '" + key + "' has minimal dialogue (" + pct + "% of all dialogue, " +
         std::to_string(n) + " lines) - consider giving this character more voice";
}
std::string NoLines(const std::string& name) {
  return "Character '" + name + "' has no dialogue lines - consider giving this character a voice";
}

TEST_F(ScreenplayTest, DialogueBalanceShares) {
  const std::vector<story::Character> chars = {C("a", "Anna"), C("b", "Bob"), C("c", "Cy")};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> speeches;  // cue, lines
    std::vector<F> want;
  };
  auto dlg = [](std::string sev, std::string id, std::string msg) {
    return F{std::move(sev), "dialogue", "character", {std::move(id)}, std::move(msg)};
  };
  const Case cases[] = {
      {"65 / 25 / 10", {{"ANNA", 13}, {"BOB", 5}, {"CY", 2}},
       {dlg("medium", "a", Dominates("Anna", "65.0", 13, 20))}},
      {"85 is high", {{"ANNA", 17}, {"BOB", 2}, {"CY", 1}},
       {dlg("high", "a", Dominates("Anna", "85.0", 17, 20))}},
      {"exactly 60 is not dominant", {{"ANNA", 12}, {"BOB", 6}, {"CY", 2}}, {}},
      {"exactly 80 is medium", {{"ANNA", 16}, {"BOB", 2}, {"CY", 2}},
       {dlg("medium", "a", Dominates("Anna", "80.0", 16, 20))}},
      {"1 of 20 is not minimal", {{"ANNA", 10}, {"BOB", 9}, {"CY", 1}}, {}},
      {"1 of 21 is minimal", {{"ANNA", 10}, {"BOB", 10}, {"CY", 1}},
       {dlg("low", "c", Minimal("Cy", "4.8", 1))}},
      {"speakers in order of first line", {{"CY", 1}, {"ANNA", 20}, {"BOB", 1}, {"ANNA", 1}},
       {dlg("low", "c", Minimal("Cy", "4.3", 1)), dlg("high", "a", Dominates("Anna", "91.3", 21, 23)),
        dlg("low", "b", Minimal("Bob", "4.3", 1))}},
      {"half rounds to even on the exact value", {{"ANNA", 40}, {"BOB", 39}, {"CY", 1}},
       {dlg("low", "c", Minimal("Cy", "1.2", 1))}},
      {"unknown speaker counts in the total",
       {{"ANNA", 7}, {"BOB", 3}, {"CY", 3}, {"ZED", 7}}, {}},
      {"no dialogue for a character", {{"ANNA", 5}, {"BOB", 5}},
       {dlg("low", "c", NoLines("Cy"))}},
  };
  Engine e;
  for (const Case& c : cases) {
    std::string text = "INT. HALL - NIGHT\n";
    for (const auto& [cue, n] : c.speeches) text += Speech(cue, n);
    std::string path = Write(text);
    EXPECT_EQ(View(e.CheckDialogueBalance(Graph({}, chars), std::nullopt, path)), c.want) << c.name;
  }
}

TEST_F(ScreenplayTest, DialogueBalanceCharacterMatching) {
  // 19 of 20 lines for JOHN SMITH, 1 for MARY.
  std::string path = Write("INT. A - DAY\n" + Speech("JOHN SMITH", 19) + Speech("MARY", 1));
  Engine e;
  struct Case {
    const char* name;
    std::vector<story::Character> chars;
    std::vector<F> want;
  };
  const Case cases[] = {
      {"graph names match cues whatever their case",
       {C("j", "john SMITH"), C("m", "Mary")},
       {F{"high", "dialogue", "character", {"j"}, Dominates("John smith", "95.0", 19, 20)}}},
      {"a later character with the same key replaces",
       {C("j1", "John Smith"), C("j2", "JOHN SMITH")},
       {F{"high", "dialogue", "character", {"j2"}, Dominates("John smith", "95.0", 19, 20)}}},
      {"a speaker whose character has no id is skipped",
       {C("", "John Smith"), C("x", "Xena"), C("n", "")},
       {F{"low", "dialogue", "character", {"x"}, NoLines("Xena")}}},
      {"no-dialogue finding names the graph name, empty id kept",
       {C("", "ghost OF mary")},
       {F{"low", "dialogue", "character", {""}, NoLines("ghost OF mary")}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(View(e.CheckDialogueBalance(Graph({}, c.chars), std::nullopt, path)), c.want)
        << c.name;
  }
}

TEST_F(ScreenplayTest, DialogueBalanceCountsSpeechesNotTheActionAfterThem) {
  // One line each: the action paragraph after Anna's speech and the sound
  // alone on its line are no one's dialogue.
  std::string path = Write(
      "INT. HALL - NIGHT\n\nANNA\nHi.\n\nAnna crosses the hall.\nShe opens a window.\n"
      "The wind comes in.\nA SHUTTER bangs.\n\nBANG!\n\nBOB\nHello.\n");
  Engine e;
  EXPECT_THAT(View(e.CheckDialogueBalance(Graph({}, {C("a", "Anna"), C("b", "Bob")}),
                                          std::nullopt, path)),
              ElementsAre());
}

TEST_F(ScreenplayTest, DialogueBalanceWithoutDialogue) {
  Engine e;
  story::StoryGraph g = Graph({}, {C("a", "Anna")});
  EXPECT_TRUE(e.CheckDialogueBalance(g, std::nullopt, Write("INT. A - DAY\n\nJust action.\n")).empty());
  EXPECT_TRUE(e.CheckDialogueBalance(g, std::nullopt, (dir_ / "missing.fountain").string()).empty());
  // A directory where the screenplay should be.
  EXPECT_TRUE(e.CheckDialogueBalance(g, std::nullopt, dir_.string()).empty());
  // An over-long line makes the screenplay unreadable.
  EXPECT_TRUE(e.CheckDialogueBalance(
                   g, std::nullopt, Write("ANNA\nHi.\n" + std::string(70000, 'x') + "\n"))
                  .empty());
}

// ---- scene-purpose -------------------------------------------------------------

std::string Mixed(const std::string& title, int action, int dialogue) {
  return "Scene '" + title + "' has mixed purpose - scene contains both action (" +
         std::to_string(action) + " lines) and dialogue (" + std::to_string(dialogue) +
         " lines), which may dilute its effectiveness. Consider focusing the scene on a single "
         "primary purpose";
}
std::string Unclear(const std::string& title, int dialogue, int action) {
  return "Scene '" + title +
         "' has unclear purpose - consider clarifying whether this scene serves action, "
         "exposition, or character development (dialogue: " +
         std::to_string(dialogue) + " lines, action: " + std::to_string(action) + " lines)";
}

TEST(ClassifyScenePurpose, Table) {
  struct Case {
    const char* title;
    int64_t dialogue, action;
    std::string_view want;
  };
  const Case cases[] = {
      // Title winner action.
      {"The Chase", 1, 10, kPurposeAction},
      {"The Chase", 2, 2, kPurposeMixed},
      {"The Chase", 1, 1, kPurposeMixed},  // content unclear
      // Too few lines, and of one kind only: nothing mixes.
      {"The Chase", 0, 2, kPurposeUnclear},
      {"The Chase", 2, 0, kPurposeUnclear},
      {"The Chase", 0, 0, kPurposeUnclear},
      {"The Chase", 9, 1, kPurposeUnclear},
      // Title winner exposition.
      {"Secrets Revealed", 9, 1, kPurposeExposition},
      {"Secrets Revealed", 5, 5, kPurposeMixed},
      {"Secrets Revealed", 1, 9, kPurposeUnclear},
      // Title winner character.
      {"A Personal Bond", 9, 1, kPurposeCharacterDevelopment},
      {"A Personal Bond", 0, 0, kPurposeUnclear},
      {"A Personal Bond", 1, 9, kPurposeUnclear},
      // No winner.
      {"Morning", 5, 5, kPurposeMixed},
      {"Morning", 1, 1, kPurposeUnclear},
      {"Morning", 1, 9, kPurposeUnclear},
      {"Morning", 9, 1, kPurposeUnclear},
      {"Backstory and growth", 9, 1, kPurposeUnclear},  // a tie
      {"", 5, 5, kPurposeMixed},
      // Scores: a keyword counts once, keywords overlap, only ASCII folds.
      {"INFORMATION before the fight", 9, 1, kPurposeExposition},  // E 2 vs A 1
      {"fight fight fight, learn", 9, 1, kPurposeUnclear},          // A 1 vs E 1
      {"Chain reaction", 1, 9, kPurposeAction},
      // Ratio boundaries: 0.7 is not more than 0.7.
      {"Morning", 3, 7, kPurposeMixed},
      {"The Chase", 2, 8, kPurposeAction},
      {"Secrets Revealed", 7, 3, kPurposeMixed},
      {"Secrets Revealed", 8, 2, kPurposeExposition},
  };
  Engine e;
  for (const Case& c : cases) {
    story::SceneContent content;
    content.DialogueLines = c.dialogue;
    content.ActionLines = c.action;
    content.TotalLines = c.dialogue + c.action;
    EXPECT_EQ(e.classifyScenePurpose(story::Scene{"s", c.title, "scene"}, content), c.want)
        << c.title << " d=" << c.dialogue << " a=" << c.action;
  }
}

TEST_F(ScreenplayTest, ScenePurposeFindings) {
  // Screenplay scenes: chase 1d/10a, chase 2d/2a, morning 0d/2a, morning empty,
  // backstory 9d/1a, a fight of two action lines and no dialogue.
  std::string path = Write("Title page text is ignored.\n" + SceneText(10, 1) + SceneText(2, 2) +
                           SceneText(2, 0) + SceneText(0, 0) + SceneText(1, 9) +
                           SceneText(2, 0));
  story::StoryGraph g =
      Graph({{"s1", "The Chase", "scene"}, {"s2", "The Chase", "scene"}, {"s3", "Morning", "scene"},
             {"s4", "", "scene"}, {"s5", "Backstory and growth", "scene"},
             {"s6", "The Fight", "scene"}},
            {});
  Engine e;
  EXPECT_THAT(
      View(e.CheckScenePurpose(g, std::nullopt, path)),
      ElementsAre(
          F{"medium", "scene-purpose", "scene", {"s2"}, Mixed("The Chase", 2, 2)},
          F{"low", "scene-purpose", "scene", {"s3"}, Unclear("Morning", 0, 2)},
          F{"low", "scene-purpose", "scene", {"s4"},
            "Scene '' has no clear purpose - scene appears empty or lacks content"},
          F{"low", "scene-purpose", "scene", {"s5"}, Unclear("Backstory and growth", 9, 1)},
          F{"low", "scene-purpose", "scene", {"s6"}, Unclear("The Fight", 0, 2)}));
  EXPECT_TRUE(e.CheckScenePurpose(g, std::nullopt, Write("No headings at all.\n")).empty());
  EXPECT_TRUE(e.CheckScenePurpose(g, std::nullopt, (dir_ / "missing").string()).empty());
}

TEST_F(ScreenplayTest, SceneScopePairsByWholeListPosition) {
  // The first two screenplay scenes would give findings (unclear, very
  // short); the third is mixed and of ordinary length and density.
  std::string three = Write(SceneText(2, 0) + SceneText(2, 0) + SceneText(5, 5));
  story::StoryGraph g =
      Graph({{"s1", "One", "scene"}, {"s2", "Two", "scene"}, {"s3", "Three", "scene"}}, {});
  story::Scope third{"scene", Targets{"s3"}};
  Engine e;
  EXPECT_THAT(View(e.CheckScenePurpose(g, third, three)),
              ElementsAre(F{"medium", "scene-purpose", "scene", {"s3"}, Mixed("Three", 5, 5)}));
  EXPECT_TRUE(e.CheckPacingAndDensity(g, third, three).empty());
  // Without the scope the first two scenes report too.
  EXPECT_EQ(e.CheckScenePurpose(g, std::nullopt, three).size(), 3u);
  EXPECT_EQ(e.CheckPacingAndDensity(g, std::nullopt, three).size(), 2u);
}

// Scenes are paired by position only when the screenplay has as many as the
// graph: a scene added to one and not the other would give every later scene
// the figures of its neighbour. A screenplay with no scene heading has no
// scene to examine, which is no mismatch. The dialogue balance does not pair
// scenes.
TEST_F(ScreenplayTest, ScenesPairOnlyWhenTheCountsAgree) {
  story::StoryGraph g = Graph({{"s1", "One", "scene"}, {"s2", "Two", "scene"}},
                              {C("a", "Anna"), C("b", "Bob")});
  struct Case {
    const char* name;
    std::string text;
    size_t screenplayScenes;
    bool paired;
    size_t sceneFindings;  // scene-purpose and pacing-and-density together
  };
  // Each scene: unclear, very short and all dialogue (one line, Anna's).
  const Case cases[] = {
      {"as many", SceneText(0, 1) + SceneText(0, 1), 2, true, 6},
      {"one more", SceneText(0, 1) + SceneText(0, 1) + SceneText(0, 1), 3, false, 0},
      {"one fewer", SceneText(0, 1), 1, false, 0},
      {"no heading", "ANNA\nNo heading at all.\n", 0, true, 0},
  };
  Engine e;
  for (const Case& c : cases) {
    std::string path = Write(c.text);
    auto screenplay = story::FountainParser().Parse(path);
    ASSERT_TRUE(screenplay.ok()) << c.name << ": " << screenplay.error().Text();
    ScenePairing pairing = PairScenes(g, *screenplay);
    EXPECT_EQ(pairing.GraphScenes, 2u) << c.name;
    EXPECT_EQ(pairing.ScreenplayScenes, c.screenplayScenes) << c.name;
    EXPECT_EQ(pairing.Paired(), c.paired) << c.name;

    std::vector<std::string> domains;
    for (const auto& s : e.AnalyzeStoryWithScreenplay(g, std::nullopt, &*screenplay)) {
      domains.push_back(s.Domain);
    }
    EXPECT_EQ(std::count(domains.begin(), domains.end(), "scene-purpose") +
                  std::count(domains.begin(), domains.end(), "pacing"),
              static_cast<std::ptrdiff_t>(c.sceneFindings))
        << c.name;
    // Anna speaks every line, Bob none: the balance says so whatever the scenes.
    EXPECT_EQ(std::count(domains.begin(), domains.end(), "dialogue"), 2) << c.name;
    // The path-taking rules agree with the parsed ones.
    EXPECT_EQ(e.CheckScenePurpose(g, std::nullopt, path).size() +
                  e.CheckPacingAndDensity(g, std::nullopt, path).size(),
              c.sceneFindings)
        << c.name;
  }
  // A graph that lists no scene has none to pair: that is no mismatch.
  auto two = story::FountainParser().Parse(Write(SceneText(0, 1) + SceneText(0, 1)));
  ASSERT_TRUE(two.ok());
  EXPECT_TRUE(PairScenes(Graph({}, {}), *two).Paired());
}

// ---- pacing-and-density --------------------------------------------------------

TEST_F(ScreenplayTest, PacingTable) {
  const std::string kLong =
      " total lines) - consider breaking into multiple scenes or tightening pacing to maintain "
      "reader engagement";
  const std::string kShort =
      " total lines) - consider expanding to provide more context or combining with adjacent "
      "scenes";
  auto high = [](std::string pct, int d, int n) {
    return "Scene 'T' has high dialogue density (" + pct + "% dialogue, " + std::to_string(d) +
           " dialogue lines / " + std::to_string(n) +
           " total content lines) - consider adding more action or visual elements to balance "
           "pacing";
  };
  auto low = [](std::string pct, int d, int n) {
    return "Scene 'T' has low dialogue density (" + pct + "% dialogue, " + std::to_string(d) +
           " dialogue lines / " + std::to_string(n) +
           " total content lines) - consider adding more dialogue to enhance character voice and "
           "interaction";
  };
  struct Case {
    const char* name;
    int action, dialogue;
    std::vector<std::pair<std::string, std::string>> want;  // severity, message
  };
  const Case cases[] = {
      {"101 lines is very long", 101, 0, {{"high", "Scene 'T' is very long (101" + kLong}}},
      {"100 lines is not", 100, 0, {}},
      {"4 lines is very short", 4, 0, {{"low", "Scene 'T' is very short (4" + kShort}}},
      {"5 lines is not", 5, 0, {}},
      {"0 lines says nothing", 0, 0, {}},
      {"1 line, all dialogue", 0, 1,
       {{"low", "Scene 'T' is very short (1" + kShort}, {"medium", high("100.0", 1, 1)}}},
      {"90 percent dialogue", 1, 9, {{"medium", high("90.0", 9, 10)}}},
      {"80 percent is not high", 2, 8, {}},
      {"10 percent dialogue", 9, 1, {{"low", low("10.0", 1, 10)}}},
      {"20 percent is not low", 8, 2, {}},
      {"no dialogue is not low density", 10, 0, {}},
      {"long and dense", 10, 95,
       {{"high", "Scene 'T' is very long (105" + kLong}, {"medium", high("90.5", 95, 105)}}},
  };
  Engine e;
  story::StoryGraph g = Graph({{"s1", "T", "scene"}}, {});
  for (const Case& c : cases) {
    std::string path = Write(SceneText(c.action, c.dialogue));
    std::vector<F> want;
    for (const auto& [sev, msg] : c.want) want.push_back(F{sev, "pacing", "scene", {"s1"}, msg});
    EXPECT_EQ(View(e.CheckPacingAndDensity(g, std::nullopt, path)), want) << c.name;
  }
}

// ---- The whole engine ----------------------------------------------------------

TEST_F(ScreenplayTest, RulesRunInFixedOrder) {
  std::string path = Write(SceneText(2, 0));
  story::StoryGraph g = Graph({{"s1", "", "scene"}}, {C("c1", "")});
  g.Story.Characters->push_back(C("c2", "Quiet"));
  Engine e;
  std::vector<std::string> domains;
  for (const auto& s : e.AnalyzeStoryWithDialogue(g, std::nullopt, path)) {
    domains.push_back(s.Domain);
  }
  // Dialogue balance says nothing: the screenplay has no dialogue line.
  EXPECT_THAT(domains, ElementsAre("structure", "character", "scene-purpose", "pacing"));

  e.SetConfig(RulesetConfig{"", {}, {"scene-purpose"}});
  domains.clear();
  for (const auto& s : e.AnalyzeStoryWithDialogue(g, std::nullopt, path)) {
    domains.push_back(s.Domain);
  }
  EXPECT_THAT(domains, ElementsAre("structure", "character", "pacing"));
}

TEST(RealScreenplays, AnalysisIsRepeatable) {
  const std::filesystem::path dir = testkit::SharedTestdata("screenplays");
  if (dir.empty()) GTEST_SKIP() << testkit::kNoSharedTestdata;
  const std::string path = (dir / "Cyber_Bob_ep00001.fountain").string();
  if (!std::filesystem::exists(path)) {
    GTEST_SKIP() << "the shared screenplays lack Cyber_Bob_ep00001.fountain, which this test reads";
  }

  auto scenes = story::FountainParser().ParseSceneContent(path);
  ASSERT_TRUE(scenes.ok());
  ASSERT_FALSE(scenes->empty());
  story::StoryGraph g;
  g.Story.Scenes.emplace();
  for (size_t i = 0; i < scenes->size(); ++i) {
    g.Story.Scenes->push_back({"s" + std::to_string(i), (*scenes)[i].SceneHeading, "scene"});
  }
  g.Story.Characters = std::vector<story::Character>{C("bob", "Bob"), C("nobody", "Nobody")};

  Engine e;
  auto first = e.AnalyzeStoryWithDialogue(g, std::nullopt, path);
  auto second = e.AnalyzeStoryWithDialogue(g, std::nullopt, path);
  ASSERT_EQ(View(first), View(second));

  std::vector<F> dialogue;
  for (const F& f : View(first)) {
    if (f.domain == "dialogue") dialogue.push_back(f);
  }
  // Bob speaks; the character who never appears is reported last.
  ASSERT_FALSE(dialogue.empty());
  EXPECT_EQ(dialogue.back(), (F{"low", "dialogue", "character", {"nobody"}, NoLines("Nobody")}));
  for (const F& f : dialogue) {
    EXPECT_NE(f.message, NoLines("Bob"));
  }
}

// The three screenplay rules over a real screenplay say what is true of its
// page. Its scenes, counted by hand (see the reader's tests): the park, 21
// dialogue and 47 action lines; the intersection, 3 and 14; the traffic
// light, 36 and 43 (its closing "> FADE OUT:" and "> THE END <" are no
// action). Its 60 dialogue lines: Bob 25, Dog 20, Margaret 4, Cyber
// bob 4, Cyber boss 4, Boss 3.
TEST(RealScreenplays, FindingsAreTrueOfThePage) {
  const std::filesystem::path dir = testkit::SharedTestdata("screenplays");
  if (dir.empty()) GTEST_SKIP() << testkit::kNoSharedTestdata;
  const std::string path = (dir / "Cyber_Bob_ep00001.fountain").string();
  if (!std::filesystem::exists(path)) {
    GTEST_SKIP() << "the shared screenplays lack Cyber_Bob_ep00001.fountain, which this test reads";
  }
  story::StoryGraph g = Graph({{"park", "The Park", "scene"},
                               {"street", "The Intersection", "scene"},
                               {"light", "Inside the Light", "scene"}},
                              {C("bob", "Bob"), C("dog", "Dog"), C("margaret", "Margaret"),
                               C("cyberbob", "Cyber Bob"), C("boss", "Cyber Boss")});
  Engine e;

  // Nobody dominates: Bob speaks 25 of the 60 lines (41.7%), the dog 20
  // (33.3%); Margaret, Cyber Bob and Cyber Boss 4 each (6.7%) are not minimal.
  EXPECT_THAT(View(e.CheckDialogueBalance(g, std::nullopt, path)), ElementsAre());

  // The park and the traffic light mix both; the intersection is 14 of 17
  // lines action (82%) under a title that names no purpose.
  EXPECT_THAT(
      View(e.CheckScenePurpose(g, std::nullopt, path)),
      ElementsAre(
          F{"medium", "scene-purpose", "scene", {"park"}, Mixed("The Park", 47, 21)},
          F{"low", "scene-purpose", "scene", {"street"}, Unclear("The Intersection", 3, 14)},
          F{"medium", "scene-purpose", "scene", {"light"}, Mixed("Inside the Light", 43, 36)}));

  // No scene is mostly dialogue (the park 30.9%, the traffic light 45.6%);
  // the intersection's one short speech is little dialogue (3 of 17, 17.6%).
  EXPECT_THAT(View(e.CheckPacingAndDensity(g, std::nullopt, path)),
              ElementsAre(F{"low", "pacing", "scene", {"street"},
                            "Scene 'The Intersection' has low dialogue density (17.6% dialogue, 3 "
                            "dialogue lines / 17 total content lines) - consider adding more "
                            "dialogue to enhance character voice and interaction"}));
}

}  // namespace
}  // namespace vesk::rule
