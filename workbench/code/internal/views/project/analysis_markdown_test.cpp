/*
 * Checks the exact markdown that Model builds for scene, character and location analyses and for
 * related-scene lists, and checks the predicates that decide whether an analysis has anything to
 * show. Row and FullScene are the shared scene fixtures: Row supplies the list-row fields that
 * open every scene expectation, and FullScene fills every analysis field. Across the cases,
 * whitespace-only strings count as absent, while other strings print exactly as stored. A list
 * counts by its length, so a list whose only element is empty still produces its section.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/views/project/model.h"
#include "internal/views/project/testing/fake_app.h"

namespace workbench::views::project {
namespace {

// The second argument, 2, is the row's stored position: the expectations show it as "Scene Number:
// 3", one more than stored. The heading here is the row's, which leads the output ahead of the
// analysis's own Heading.
domain::SceneSummary Row() { return Scene("scn_3", 2, "INT. KITCHEN - NIGHT"); }

// Every scene field is set. The second theme contains a comma and the last plot beat is empty, so
// the expectation shows that list items are joined with ", " without escaping, and that an empty
// beat still prints as a bare "- ".
domain::SceneAnalysis FullScene() {
  domain::SceneAnalysis a;
  a.Title = "Standoff";
  a.SceneNumber = "3A";
  a.Summary = "Maya confronts Eli.";
  a.NarrativeRole = "Inciting incident";
  a.EmotionalTone = "Tense";
  a.Stakes = "The family savings";
  a.Themes = {"trust", "money, and debt"};
  a.ThemeDetails = "Trust erodes.";
  a.PlotBeats = {"Jar is empty", ""};
  a.Heading = "INT. KITCHEN";
  a.Pacing = "Tight";
  a.EstimatedRuntime = "2m";
  a.LengthPages = "1.5";
  a.SceneType = "Dialogue";
  a.TimeOfDay = "Night";
  a.GenreTone = "Drama";
  a.StyleNotes = "Handheld";
  a.SpeakingChars = {"MAYA", "ELI"};
  a.NonSpeakingChars = {"RUTH"};
  a.NonSpeakingDetails = {"Ruth listens from the hall"};
  a.Callbacks = {"scene 1"};
  a.ContinuesFrom = {"scn_2"};
  a.SetsUp = {"scn_4", "scn_9"};
  a.Strengths = {"Clear stakes"};
  a.DevelopmentAreas = {"Vague motive"};
  a.VisualSymbols = {"the jar"};
  a.LocationSignificance = "Home turned hostile";
  return a;
}

// The row's heading and number come first. The analysis's SceneNumber follows as "Reported Scene
// Number", and its Heading appears again under Structure, so the two headings never replace each
// other.
TEST(SceneAnalysisMarkdownTest, EveryField) {
  EXPECT_EQ(Model::sceneAnalysisMarkdown(Row(), FullScene()),
            "### Scene Analysis\n\n"
            "- **Heading:** INT. KITCHEN - NIGHT\n"
            "- **Scene Number:** 3\n"
            "- **Reported Scene Number:** 3A\n"
            "- **Analysis Title:** Standoff\n"
            "\n#### Summary\n\nMaya confronts Eli.\n"
            "\n#### Narrative\n\n"
            "- **Role:** Inciting incident\n"
            "- **Emotional Tone:** Tense\n"
            "- **Stakes:** The family savings\n"
            "- **Themes:** trust, money, and debt\n"
            "- **Theme Details:** Trust erodes.\n"
            "\n##### Plot Beats\n\n- Jar is empty\n- \n"
            "\n#### Structure\n\n"
            "- **Heading:** INT. KITCHEN\n"
            "- **Pacing:** Tight\n"
            "- **Estimated Runtime:** 2m\n"
            "- **Length (Pages):** 1.5\n"
            "\n#### Technical\n\n"
            "- **Scene Type:** Dialogue\n"
            "- **Time of Day:** Night\n"
            "- **Genre Tone:** Drama\n"
            "- **Style Notes:** Handheld\n"
            "\n#### Characters\n\n"
            "- **Speaking:** MAYA, ELI\n"
            "- **Non-Speaking:** RUTH\n"
            "\n##### Non-Speaking Notes\n\n- Ruth listens from the hall\n"
            "\n#### Continuity\n\n"
            "- **Callbacks:** scene 1\n"
            "- **Continues From:** scn_2\n"
            "- **Sets Up:** scn_4, scn_9\n"
            "\n#### Evaluation\n\n"
            "**Strengths**\n- Clear stakes\n"
            "\n**Development Areas**\n- Vague motive\n"
            "\n#### Symbolism\n\n"
            "- **Visual Symbols:** the jar\n"
            "- **Location Significance:** Home turned hostile\n");
}

// A section prints its heading when any of its parts has data, even when that part is a nested
// subsection. The title line stands alone, with no section of its own.
TEST(SceneAnalysisMarkdownTest, SectionsWithoutDataAreLeftOut) {
  const std::string head =
      "### Scene Analysis\n\n- **Heading:** INT. KITCHEN - NIGHT\n- **Scene Number:** 3\n";
  struct Case {
    const char* name;
    domain::SceneAnalysis a;
    std::string want;
  };
  domain::SceneAnalysis title;
  title.Title = "Standoff";
  domain::SceneAnalysis beats;
  beats.PlotBeats = {"one", "two"};
  domain::SceneAnalysis areas;
  areas.DevelopmentAreas = {"pace"};
  domain::SceneAnalysis padded;
  // The summary is printed untrimmed. The builder's own newline follows the stored "\n", which is
  // why the expectation ends "\n\n".
  padded.Summary = "  kept as stored \n";
  padded.Stakes = " \t\n";  // blank: absent
  const Case cases[] = {
      {"nothing", {}, head},
      {"only the title", title, head + "- **Analysis Title:** Standoff\n"},
      {"only plot beats", beats, head + "\n#### Narrative\n\n\n##### Plot Beats\n\n- one\n- two\n"},
      {"only development areas", areas,
       head + "\n#### Evaluation\n\n\n**Development Areas**\n- pace\n"},
      {"white space stays, blank is absent", padded,
       head + "\n#### Summary\n\n  kept as stored \n\n"},
  };
  // Streaming c.name labels a failing expectation with its case.
  for (const Case& c : cases) EXPECT_EQ(Model::sceneAnalysisMarkdown(Row(), c.a), c.want) << c.name;
}

// The "## MAYA" title comes from the row's Name, and the three counts come from the row, not the
// analysis. Repeated Patterns, Themes and Symbolic Elements nest their items two spaces in under a
// bold label, while the other lists form sections of plain bullets.
TEST(CharacterAnalysisMarkdownTest, EveryField) {
  domain::CharacterSummary row = Character("chr_maya");
  row.Name = "MAYA";
  row.DialogueLines = 40;
  row.Words = 512;
  row.SceneCount = 4;
  domain::CharacterAnalysis a;
  a.Summary = "A cook.";
  a.Arc = "Covers, then confesses.";
  a.EmotionalJourney = "Fear to relief";
  a.EndState = "Honest";
  a.ArcQuality = "Earned";
  a.KeyTurningPoints = {"The jar"};
  a.Background = "Grew up above the diner";
  a.Stakes = "Her brother";
  a.Contradictions = "Loyal liar";
  a.NarrativeRole = "Protagonist";
  a.NarrativeImportance = "High";
  a.NarrativePlotFunction = "Drives";
  a.GenreFit = "Drama";
  a.Traits = {"stubborn"};
  a.Vulnerabilities = {"pride"};
  a.Goals = {"keep the diner"};
  a.Conflicts = {"Eli"};
  a.DialogueVoice = "Clipped";
  a.DialogueFunction = "Deflects";
  a.DialogueSubtext = "Fear";
  a.DialoguePatterns = {"questions"};
  a.Relationships = {"ELI: brother"};
  a.Themes = {"trust"};
  a.ThematicRole = "Test of trust";
  a.SymbolicElements = {"the jar"};
  EXPECT_EQ(Model::characterAnalysisMarkdown(row, a),
            "## MAYA\n\n### Character Analysis\n\n"
            "- **Dialogue Lines:** 40\n- **Words:** 512\n- **Scene Count:** 4\n"
            "\n#### Summary\n\nA cook.\n"
            "\n#### Character Arc\n\nCovers, then confesses.\n"
            "\n- **Emotional Journey:** Fear to relief\n"
            "- **End State:** Honest\n"
            "- **Arc Quality:** Earned\n"
            "\n#### Key Turning Points\n\n- The jar\n"
            "\n#### Profile\n\n"
            "- **Background:** Grew up above the diner\n"
            "- **Stakes:** Her brother\n"
            "- **Contradictions:** Loyal liar\n"
            "\n#### Narrative Role\n\nProtagonist\n"
            "- **Importance:** High\n"
            "- **Plot Function:** Drives\n"
            "- **Genre Fit:** Drama\n"
            "\n#### Traits\n\n- stubborn\n"
            "\n#### Vulnerabilities\n\n- pride\n"
            "\n#### Goals\n\n- keep the diner\n"
            "\n#### Conflicts\n\n- Eli\n"
            "\n#### Dialogue Analysis\n\n"
            "- **Voice:** Clipped\n- **Function:** Deflects\n- **Subtext:** Fear\n"
            "- **Repeated Patterns:**\n  - questions\n"
            "\n#### Relationships\n\n- ELI: brother\n"
            "\n#### Themes and Symbolism\n\n"
            "- **Themes:**\n  - trust\n"
            "- **Thematic Role:** Test of trust\n"
            "- **Symbolic Elements:**\n  - the jar\n");
}

// An arc of only spaces prints no Character Arc heading, yet End State still prints. After a
// summary, the End State and Genre Fit lines follow it directly with no blank line, although no
// Narrative Role heading is present.
TEST(CharacterAnalysisMarkdownTest, ArcAndNarrativeLinesStandWithoutTheirHeadings) {
  domain::CharacterSummary row = Character("chr_eli");
  row.Name = "ELI";
  const std::string head =
      "## ELI\n\n### Character Analysis\n\n"
      "- **Dialogue Lines:** 0\n- **Words:** 0\n- **Scene Count:** 0\n";
  domain::CharacterAnalysis endOnly;
  endOnly.Arc = "  ";
  endOnly.EndState = "Gone";
  EXPECT_EQ(Model::characterAnalysisMarkdown(row, endOnly), head + "- **End State:** Gone\n");

  domain::CharacterAnalysis afterSummary;
  afterSummary.Summary = "A brother.";
  afterSummary.EndState = "Gone";
  afterSummary.GenreFit = "Noir";
  EXPECT_EQ(Model::characterAnalysisMarkdown(row, afterSummary),
            head + "\n#### Summary\n\nA brother.\n- **End State:** Gone\n- **Genre Fit:** Noir\n");
}

// Only Summary, Atmosphere, Narrative Role and Symbols are printed. Environment and Themes are set
// here and must not appear, and an empty symbol still prints as "- ".
TEST(LocationAnalysisMarkdownTest, FourSectionsAndNothingElse) {
  domain::LocationSummary row = Location("loc_harbor");
  row.Name = "HARBOR";
  row.SceneCount = 3;
  row.PageCount = 7;
  domain::LocationAnalysis a;
  a.Summary = "Where deals happen.";
  a.Atmosphere = "Fog";
  a.NarrativeRole = "Crossroads";
  a.Symbols = {"the crane", ""};
  a.Environment = "not shown";
  a.Themes = {"not shown"};
  EXPECT_EQ(Model::locationAnalysisMarkdown(row, a),
            "### Location Analysis\n\n- **Name:** HARBOR\n- **Scene Count:** 3\n"
            "- **Page Count:** 7\n"
            "\n#### Summary\n\nWhere deals happen.\n"
            "\n#### Atmosphere\n\nFog\n"
            "\n#### Narrative Role\n\nCrossroads\n"
            "\n#### Symbols\n\n- the crane\n- \n");
  // With only the unprinted fields set, just the name and count header remains.
  domain::LocationAnalysis hidden;
  hidden.Environment = "only fields that are not shown";
  EXPECT_EQ(Model::locationAnalysisMarkdown(row, hidden),
            "### Location Analysis\n\n- **Name:** HARBOR\n- **Scene Count:** 3\n"
            "- **Page Count:** 7\n");
}

// Each row prints as its stored position plus one: 4 becomes "5." and 9 becomes "10.". An empty
// list prints a placeholder line, but the count in the heading still reads 0.
TEST(RelatedScenesMarkdownTest, PositionsInTheScreenplayAndTheRest) {
  EXPECT_EQ(Model::relatedScenesMarkdown("Scenes", {}), "### Scenes (0)\n\n_No scenes found._\n");
  EXPECT_EQ(
      Model::relatedScenesMarkdown("Scenes", {Scene("a", 4, "INT. A"), Scene("b", 9, "EXT. B")}),
      "### Scenes (2)\n\n5. INT. A\n10. EXT. B\n");
  std::vector<domain::SceneSummary> twelve;
  // The positions are 0, 2, ..., 22, shown as 1 through 23. The expectations show the first ten (1
  // to 19), then "...and 2 more", and the eleventh item, "21. S", is left out.
  for (int i = 0; i < 12; ++i) twelve.push_back(Scene("s" + std::to_string(i), i * 2, "S"));
  const std::string got = Model::relatedScenesMarkdown("Scenes", twelve);
  EXPECT_TRUE(got.starts_with("### Scenes (12)\n\n1. S\n3. S\n")) << got;
  EXPECT_TRUE(got.ends_with("19. S\n\n...and 2 more\n")) << got;
  EXPECT_EQ(got.find("21. S"), std::string::npos);
}

// std::nullopt, a default-built analysis and a whitespace-only summary all count as empty.
// SceneNumber counts as content even though it is only the reported number, and
// LocationSignificance, the last field printed, counts too.
TEST(ContentTest, WhatCountsAsAnalysis) {
  EXPECT_FALSE(hasSceneAnalysisContent(std::nullopt));
  EXPECT_FALSE(hasSceneAnalysisContent(domain::SceneAnalysis{}));
  domain::SceneAnalysis blank;
  blank.Summary = " \n";
  EXPECT_FALSE(hasSceneAnalysisContent(blank));
  domain::SceneAnalysis number;
  number.SceneNumber = "7";
  EXPECT_TRUE(hasSceneAnalysisContent(number));
  domain::SceneAnalysis emptyElement;
  emptyElement.SetsUp = {""};  // a list counts by its length
  EXPECT_TRUE(hasSceneAnalysisContent(emptyElement));
  domain::SceneAnalysis last;
  last.LocationSignificance = "x";
  EXPECT_TRUE(hasSceneAnalysisContent(last));

  EXPECT_FALSE(hasCharacterAnalysisContent(std::nullopt));
  domain::CharacterAnalysis goals;
  goals.Goals = {"win"};
  goals.Background = "lots";
  // Goals and Background set together still give false, while each of the four fields set in the
  // loop gives true on its own.
  EXPECT_FALSE(hasCharacterAnalysisContent(goals));
  // The unary plus turns each captureless lambda into a plain function pointer, so the braced list
  // has one element type for the range loop.
  for (auto set : {+[](domain::CharacterAnalysis& a) { a.Summary = "s"; },
                   +[](domain::CharacterAnalysis& a) { a.Arc = "a"; },
                   +[](domain::CharacterAnalysis& a) { a.NarrativeRole = "r"; },
                   +[](domain::CharacterAnalysis& a) { a.Traits = {""}; }}) {
    domain::CharacterAnalysis a;
    set(a);
    EXPECT_TRUE(hasCharacterAnalysisContent(a));
  }

  EXPECT_FALSE(hasLocationAnalysisContent(std::nullopt));
  domain::LocationAnalysis hiddenOnly;
  hiddenOnly.Environment = "e";
  hiddenOnly.Themes = {"t"};
  // The two fields the location markdown never prints do not make the analysis count as content
  // either.
  EXPECT_FALSE(hasLocationAnalysisContent(hiddenOnly));
  for (auto set : {+[](domain::LocationAnalysis& a) { a.Summary = "s"; },
                   +[](domain::LocationAnalysis& a) { a.Atmosphere = "a"; },
                   +[](domain::LocationAnalysis& a) { a.NarrativeRole = "r"; },
                   +[](domain::LocationAnalysis& a) { a.Symbols = {"x"}; }}) {
    domain::LocationAnalysis a;
    set(a);
    EXPECT_TRUE(hasLocationAnalysisContent(a));
  }
}

// Empty and whitespace-only values give the default; any other value is returned untrimmed, so "
// 2m " keeps its spaces.
TEST(FallbackTest, BlankGivesTheDefault) {
  EXPECT_EQ(fallback("", "n/a"), "n/a");
  EXPECT_EQ(fallback(" \t", "n/a"), "n/a");
  EXPECT_EQ(fallback(" 2m ", "n/a"), " 2m ");
}

}  // namespace
}  // namespace workbench::views::project
