/*
 * Tests for the three analysis decoders and the readers beneath them, all fed small answers
 * through one shared lease. The decode tests check which answers give an empty record, which fail
 * and with what error text, and which candidate path wins for a field when several hold a value.
 * The reader tests pin the trimming and blank-dropping of each reader. A last test checks every
 * field row table against its record's field count and the row rules.
 */
#include "internal/cli/analysis.h"

#include <set>

#include <gtest/gtest.h>

namespace workbench::cli {
namespace {

// One lease for the small answers these tests decode.
base::answer::Lease lease;

using Strings = std::vector<std::string>;

// "null" gives an empty record, as "{}" does. In the last answer, the log text before the first
// "{" is cut off by extractJSONPayload.
TEST(AnalysisDecodeTest, EmptyAnswersAndFailures) {
  for (const char* answer : {"{}", "null", "  {}  ", "Loaded analysis\n{}"}) {
    auto a = parseSceneAnalysis(lease, answer);
    ASSERT_TRUE(a.ok()) << answer << ": " << a.error().Text();
    EXPECT_EQ(*a, domain::SceneAnalysis{}) << answer;
  }
  struct Case {
    const char* answer;
    const char* error;
  };
  // Blank answers are decoded as they stand, so the parser reports the end of input. "plain text"
  // has no "{", so it is decoded whole. In "{}\nlog line" the text after the value stays in the
  // payload. In "[{}]" the payload starts at the inner "{", so the leftover "]" fails.
  const std::vector<Case> failures = {
      {"", "unexpected end of JSON input"},
      {"   \n", "unexpected end of JSON input"},
      {"plain text", "invalid character 'p' looking for beginning of value"},
      {"{}\nlog line", "invalid character 'l' after top-level value"},
      {"[{}]", "invalid character ']' after top-level value"},
  };
  for (const Case& c : failures) {
    auto a = parseCharacterAnalysis(lease, c.answer);
    ASSERT_FALSE(a.ok()) << c.answer;
    EXPECT_EQ(a.error().Text(), c.error) << c.answer;
  }
  // The log prefix is skipped and the summary text is trimmed from " Dock " to "Dock".
  auto loaded = parseLocationAnalysis(lease, "Loaded analysis\n{\"summary\":\" Dock \"}");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Summary, "Dock");
}

// The top-level summary is blank, so "Night falls" wins. Speaking names keep only " Anna ",
// trimmed. "" is blank, 3 is not text, and "BEN" is not an object. That non-empty list beats the
// top-level "Top", so the `analysis` path comes first for that row. The themes under `analysis`
// are all blank or not text, so the `full_analysis_json` themes are used.
TEST(AnalysisDecodeTest, SceneCandidates) {
  auto a = parseSceneAnalysis(lease, R"({
    "summary": "  ",
    "analysis": {
      "summary": "Night falls",
      "characters": {"speaking": [{"name": " Anna "}, {"name": ""}, {"name": 3}, "BEN"],
                     "non_speaking": [{"name": "Ben", "reason_for_non_speaking": "asleep"},
                                      {"name": "Cara"}, {"reason_for_non_speaking": "crowd"}, {}]},
      "narrative": {"themes": ["  ", 4, {}]}
    },
    "characters": {"speaking": [{"name": "Top"}]},
    "structure": {"estimated_runtime_minutes": 3, "length_pages": "3"},
    "full_analysis_json": {"narrative": {"themes": ["grief", " ", "tide "]}}
  })");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(a->Summary, "Night falls");
  EXPECT_EQ(a->SpeakingChars, Strings{"Anna"});
  EXPECT_EQ(a->NonSpeakingChars, (Strings{"Ben", "Cara"}));
  // The pairs row joins with " - " when both sides are non-blank. Cara has no reason and the third
  // entry has no name, so each gives its one side. The empty object gives nothing.
  EXPECT_EQ(a->NonSpeakingDetails, (Strings{"Ben - asleep", "Cara", "crowd"}));
  // The runtime of 3 is a number, not text, so the text row leaves it empty. The "3" for
  // length_pages is text and is kept.
  EXPECT_EQ(a->EstimatedRuntime, "");
  EXPECT_EQ(a->LengthPages, "3");
  EXPECT_EQ(a->Themes, (Strings{"grief", "tide"}));

  // The speaking row reads `name` fields of objects, so a list of plain texts yields nothing.
  auto top = parseSceneAnalysis(lease, R"({"characters": {"speaking": ["ANNA", "BEN"]}})");
  ASSERT_TRUE(top.ok());
  EXPECT_TRUE(top->SpeakingChars.empty());
  auto topNames = parseSceneAnalysis(lease, R"({"characters": {"speaking": [{"name": "ANNA"}]},
                                        "structure": {"estimated_runtime_minutes": " 3 "}})");
  ASSERT_TRUE(topNames.ok());
  EXPECT_EQ(topNames->SpeakingChars, Strings{"ANNA"});
  EXPECT_EQ(topNames->EstimatedRuntime, "3");
}

// Arc and EmotionalJourney both come from arc.emotional_journey, trimmed. Turning points keep only
// the non-blank `moment` texts. Relationships are joined with an em dash. The top-level `traits`
// is an empty list, so profile.strengths under `full_analysis_json` supplies Traits.
TEST(AnalysisDecodeTest, CharacterCandidates) {
  auto a = parseCharacterAnalysis(lease, R"({
    "analysis": {
      "arc": {"emotional_journey": " guarded to open ", "key_turning_points": [{"moment": "the letter"}, {"moment": " "}, "x"]},
      "relationships": [{"character_name": "Ben", "relationship_type": "brother"}, {"relationship_type": "rival"}]
    },
    "traits": [],
    "full_analysis_json": {"profile": {"strengths": ["kind"]}}
  })");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(a->Arc, "guarded to open");
  EXPECT_EQ(a->EmotionalJourney, "guarded to open");
  EXPECT_EQ(a->KeyTurningPoints, Strings{"the letter"});
  EXPECT_EQ(a->Relationships, (Strings{"Ben \u2014 brother", "rival"}));
  EXPECT_EQ(a->Traits, Strings{"kind"});
}

TEST(AnalysisDecodeTest, LocationCandidates) {
  struct Case {
    const char* answer;
    Strings symbols;
  };
  // The symbolism text is split on ";" and "," with blanks dropped. An empty or all-blank
  // `symbols` list falls through to it. A non-empty `symbols` list wins, so it is tried before the
  // split path.
  const std::vector<Case> cases = {
      {R"({"symbolism": "fire; water,, stone ,"})", {"fire", "water", "stone"}},
      {R"({"symbols": [], "symbolism": "fire"})", {"fire"}},
      {R"({"symbols": [" ", ""], "symbolism": " ; , "})", {}},
      {R"({"symbols": ["bell"], "symbolism": "fire"})", {"bell"}},
      {R"({"analysis": {"thematic_resonance": {"symbolic_elements": ["rope"]}}})", {"rope"}},
  };
  for (const Case& c : cases) {
    auto a = parseLocationAnalysis(lease, c.answer);
    ASSERT_TRUE(a.ok()) << c.answer;
    EXPECT_EQ(a->Symbols, c.symbols) << c.answer;
  }
  // `analysis` here is a text holding JSON, which is not decoded again, so the summary stays
  // empty. `mood` fills Atmosphere.
  auto text =
      parseLocationAnalysis(lease, R"({"analysis": "{\"summary\": \"hidden\"}", "mood": "calm"})");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->Summary, "");
  EXPECT_EQ(text->Atmosphere, "calm");
  // Character connections take the `character_name` field of each primary_characters object.
  auto conn = parseLocationAnalysis(
      lease,
      R"({"full_analysis_json": {"character_connections": {"primary_characters": [{"character_name": "Anna"}]}}})");
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(conn->CharacterConnections, Strings{"Anna"});
}

// A path through a text value ("s" then "x") gives "", as a missing key does. extractJSONPayload
// returns a blank answer untrimmed. It cuts leading log text and trailing spaces around a value.
TEST(AnalysisReadersTest, Paths) {
  nlohmann::json o = nlohmann::json::parse(R"({"a": {"b": " x ", "n": 1, "l": ["p", 2, " q "]}, "s": "t"})");
  EXPECT_EQ(nestedString(o, {"a", "b"}), "x");
  EXPECT_EQ(nestedString(o, {"a", "n"}), "");
  EXPECT_EQ(nestedString(o, {"s", "x"}), "");
  EXPECT_EQ(nestedString(o, {"a", "missing"}), "");
  EXPECT_EQ(nestedStringList(o, {"a", "l"}), (Strings{"p", "q"}));
  EXPECT_TRUE(nestedStringList(o, {"a", "b"}).empty());
  EXPECT_EQ(splitDelimitedString("  "), Strings{});
  EXPECT_EQ(splitDelimitedString("a;;b, c"), (Strings{"a", "b", "c"}));
  EXPECT_EQ(std::string(extractJSONPayload("  ")), "  ");
  EXPECT_EQ(std::string(extractJSONPayload(" log {\"a\":1} ")), "{\"a\":1}");
  EXPECT_EQ(std::string(extractJSONPayload(" plain ")), "plain");
  EXPECT_EQ(firstNonEmptyStrings({{}, {"a"}, {"b"}}), Strings{"a"});
}

// Every row names a field of its record once, and every path is well formed.
template <class R>
void checkRows(const std::vector<FieldRow<R>>& rows, size_t fields) {
  // The row count must equal the record's field count, and each name may appear only once.
  EXPECT_EQ(rows.size(), fields);
  std::set<std::string_view> names;
  for (const auto& row : rows) {
    EXPECT_TRUE(names.insert(row.Name).second) << row.Name;
    // A row fills a plain string member exactly when it is kText. Every other kind fills a string
    // list.
    bool text = std::holds_alternative<std::string R::*>(row.Member);
    EXPECT_EQ(text, row.Kind == FieldKind::kText) << row.Name;
    // ".." would mean an empty key between two dots.
    EXPECT_EQ(row.Paths.find(".."), std::string_view::npos) << row.Name;
    // Key is set exactly for the kinds that read object fields (kPairs, kField).
    EXPECT_EQ(row.Key.empty(), row.Kind != FieldKind::kPairs && row.Kind != FieldKind::kField) << row.Name;
  }
}

// These counts track the records' fields. Adding a field needs a new row and a new number here.
TEST(AnalysisRowsTest, RowsCoverEveryField) {
  checkRows(sceneAnalysisRows(), 27);
  checkRows(characterAnalysisRows(), 25);
  checkRows(locationAnalysisRows(), 19);
}

}  // namespace
}  // namespace workbench::cli
