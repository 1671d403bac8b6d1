/*
 * Tests for the answer decoders and graph helpers. The budget test runs every decoder, including
 * the analysis ones, once on an answer exactly at base::tool::kMaxAnswerValues and once on an
 * answer one value over. The other tests pin intFromAny's edge values, the compositions count
 * fallbacks, the strict parser shape rules, character ordering, linked scene ids, and graph type
 * and total counting.
 */
#include "internal/cli/answers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/tool_limits.h"
#include "internal/cli/analysis.h"

namespace workbench::cli {
namespace {

// One lease for the small answers these tests decode.
base::answer::Lease lease;

using nlohmann::json;

// Every decoder of a tool's answer holds to the budget of values: an answer
// of tiny values at the budget is read, one value more is refused naming the
// limit, before anything is built. Each answer has a lease of its own, given
// back once it is decoded.
TEST(AnswersTest, EveryDecoderHoldsToTheValueBudget) {
  // The object and the list count as two values, so `values` - 2 zeros are written. An answer of 2
  // values is {"x":[]}.
  auto answer = [](size_t values) {  // {"x":[0,0,...]}: the object, the list, the zeros
    std::string out = R"({"x":[)";
    // The first zero has no comma before it.
    for (size_t k = 0; k + 2 < values; ++k) out += k ? ",0" : "0";
    return out + "]}";
  };
  const std::string at = answer(base::tool::kMaxAnswerValues);
  const std::string past = answer(base::tool::kMaxAnswerValues + 1);
  auto errorOf = [](const auto& r) { return r.ok() ? std::string("<ok>") : r.error().Text(); };
  const struct {
    const char* name;
    std::function<std::string(std::string_view)> decode;
  } decoders[] = {
      {"statistics",
       [&](std::string_view a) {
         // Each call gets a fresh lease, so the values counted for the `at` answer cannot count
         // against the `past` one.
         base::answer::Lease own;
         return errorOf(decodeStatistics(own, a));
       }},
      {"compositions",
       [&](std::string_view a) {
         base::answer::Lease own;
         return errorOf(decodeCompositions(own, a));
       }},
      {"scenes",
       [&](std::string_view a) {
         base::answer::Lease own;
         return errorOf(decodeScenes(own, a));
       }},
      {"scene",
       [&](std::string_view a) {
         base::answer::Lease own;
         return errorOf(decodeScene(own, a));
       }},
      {"characters",
       [&](std::string_view a) {
         base::answer::Lease own;
         return errorOf(decodeCharacters(own, a));
       }},
      {"locations",
       [&](std::string_view a) {
         base::answer::Lease own;
         return errorOf(decodeLocations(own, a));
       }},
      {"graph",
       [&](std::string_view a) {
         base::answer::Lease own;
         // The key "x" makes the graph decoder walk the whole list of zeros. Those are not
         // objects, so none are kept.
         return errorOf(parseGraphQueryList(own, a, "x"));
       }},
      {"scene analysis",
       [&](std::string_view a) {
         base::answer::Lease own;
         return errorOf(parseSceneAnalysis(own, a));
       }},
      {"character analysis",
       [&](std::string_view a) {
         base::answer::Lease own;
         return errorOf(parseCharacterAnalysis(own, a));
       }},
      {"location analysis",
       [&](std::string_view a) {
         base::answer::Lease own;
         return errorOf(parseLocationAnalysis(own, a));
       }},
  };
  for (const auto& d : decoders) {
    SCOPED_TRACE(d.name);
    // Every decoder accepts the `at` answer, even those that ignore key "x", since only the value
    // count is in question.
    EXPECT_EQ(d.decode(at), "<ok>");
    EXPECT_EQ(d.decode(past), "tool answer exceeds the 2,000,000-value limit");
  }
}

TEST(AnswersTest, IntFromAny) {
  struct Case {
    json value;
    int64_t want;
  };
  // 1e300 clamps to INT64_MAX, but the 20-digit text gives 0. 2^64-1 stored as unsigned clamps to
  // INT64_MAX.
  const std::vector<Case> cases = {
      {3.9, 3},       {-2.5, -2},      {"12", 12},      {" 12 ", 12},       {"1e3", 0},
      {"3.5", 0},     {true, 0},       {nullptr, 0},    {json::array(), 0}, {json::object(), 0},
      {"-7", -7},     {"+7", 7},       {"", 0},         {1e300, INT64_MAX}, {-1e300, INT64_MIN},
      {"99999999999999999999", 0},     {18446744073709551615ull, INT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(intFromAny(&c.value), c.want) << c.value.dump();
  EXPECT_EQ(intFromAny(nullptr), 0);
}

TEST(AnswersTest, Compositions) {
  struct Case {
    const char* answer;
    int64_t want;
  };
  // First case: total 0 and total_count 0, so the two listed elements count. Fourth: total -1 is
  // not above 0, so the one element counts. "null" gives all zeros.
  const std::vector<Case> cases = {
      {R"({"total":0,"compositions":[{},7],"metadata":{"total_count":0}})", 2},
      {R"({"total":5})", 5},
      {R"({"total":5,"metadata":{"total_count":3}})", 3},
      {R"({"total":-1,"compositions":[1]})", 1},
      {"null", 0},
  };
  for (const Case& c : cases) {
    auto a = decodeCompositions(lease, c.answer);
    ASSERT_TRUE(a.ok()) << c.answer << ": " << a.error().Text();
    EXPECT_EQ(compositionsCount(*a), c.want) << c.answer;
  }
  // total must be a JSON integer: text and 5.0 both fail the whole decode.
  EXPECT_FALSE(decodeCompositions(lease, R"({"total":"5"})").ok());
  EXPECT_FALSE(decodeCompositions(lease, R"({"total":5.0})").ok());
}

TEST(AnswersTest, ParserShapes) {
  // Key case is ignored at both levels, and the unknown "extra" is skipped.
  auto stats = decodeStatistics(lease, R"({"STATISTICS":{"Scenes":3,"characters":2,"extra":"x"}})");
  ASSERT_TRUE(stats.ok()) << stats.error().Text();
  EXPECT_EQ(stats->Scenes, 3);
  EXPECT_EQ(stats->Characters, 2);
  EXPECT_EQ(stats->Locations, 0);
  // Trailing warning text after the value fails the strict decode.
  auto bad = decodeStatistics(lease, "{\"statistics\":{\"scenes\":1}}\nwarning: slow\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(decodeStatistics(lease, "[1]").error().Text(),
            "json: cannot unmarshal array into Go value of type cli.statisticsResponse");

  auto scene = decodeScene(
      lease,
      R"({"id":"scn_1","index":2,"slugline":"INT. A","duration":"1m","word_count":9,"line_count":4,"characters":["A","B"]})");
  ASSERT_TRUE(scene.ok()) << scene.error().Text();
  EXPECT_EQ(*scene, (domain::SceneSummary{"scn_1", 2, "INT. A", "1m", 9, 4, {"A", "B"}}));
  // A field or element of the wrong type, or `scenes` as an object, fails the whole list.
  EXPECT_FALSE(decodeScenes(lease, R"({"scenes":[{"index":"2"}]})").ok());
  EXPECT_FALSE(decodeScenes(lease, R"({"scenes":[{"characters":[1]}]})").ok());
  EXPECT_FALSE(decodeScenes(lease, R"({"scenes":{}})").ok());

  auto chars = decodeCharacters(
      lease,
      R"({"characters":[{"id":"c","name":"N","dialogue_lines":1,"words":2,"scene_count":3,"percentage":12.5}]})");
  ASSERT_TRUE(chars.ok()) << chars.error().Text();
  EXPECT_EQ(chars->at(0), (domain::CharacterSummary{"c", "N", 1, 2, 3, 12.5}));
  auto locs = decodeLocations(
      lease, R"({"locations":[{"id":"l","name":"M","scene_count":2,"page_count":1},null]})");
  ASSERT_TRUE(locs.ok()) << locs.error().Text();
  EXPECT_EQ(*locs, (std::vector<domain::LocationSummary>{{"l", "M", 2, 1}, {}}));
}

TEST(AnswersTest, CharactersSortByLinesThenName) {
  std::vector<domain::CharacterSummary> list = {
      {"1", "Bo", 10, 0, 0, 0}, {"2", "Al", 10, 0, 0, 0}, {"3", "Zed", 12, 0, 0, 0}};
  sortCharacters(list);
  EXPECT_EQ(list[0].Name, "Zed");
  EXPECT_EQ(list[1].Name, "Al");
  EXPECT_EQ(list[2].Name, "Bo");
}

TEST(AnswersTest, LinkedSceneIDs) {
  // The string element is dropped, leaving 5 items. CHR_1 matches chr_1 without regard to case,
  // and loc_1 is not a scene. scn_2 appears twice but is kept once.
  auto rels = parseGraphQueryList(lease, R"({"relationships":[
      {"source":{"id":"CHR_1"},"target_id":" scn_2 "},
      {"from":"scn_1","to":"chr_1"},
      {"source":"chr_1","target":"loc_1"},
      {"source":"chr_1","target":"SCN_3"},
      {"source":"chr_1","target":"scn_2"},
      "not an object"]})",
                                  "relationships");
  ASSERT_TRUE(rels.ok()) << rels.error().Text();
  EXPECT_EQ(rels->Items.size(), 5u);
  EXPECT_EQ(linkedSceneIDs(rels->Items, "chr_1"), (std::vector<std::string>{"SCN_3", "scn_1", "scn_2"}));
  EXPECT_TRUE(linkedSceneIDs(rels->Items, "chr_9").empty());
}

TEST(AnswersTest, GraphTypesAndTotals) {
  // " Person" is counted apart from "Person" because firstString does not trim. With no total,
  // TotalEntities is the 5 items. The relationships' text total "7" overrides their single item.
  auto entities = parseGraphQueryList(lease, R"({"entities":[
      {"type":"","label":"Person"}, {}, {"type":" Person"}, {"type":"Person"}, {"entity_type":"Place"}]})",
                                      "entities");
  auto rels = parseGraphQueryList(lease, R"({"relationships":[{"edge_type":"AT"}],"total":"7"})",
                                  "relationships");
  ASSERT_TRUE(entities.ok() && rels.ok());
  domain::GraphSummary g = graphSummary(*entities, *rels);
  EXPECT_EQ(g.EntityTypes, (std::map<std::string, int64_t>{
                               {"Person", 2}, {" Person", 1}, {"Unknown", 1}, {"Place", 1}}));
  EXPECT_EQ(g.RelationshipTypes, (std::map<std::string, int64_t>{{"AT", 1}}));
  EXPECT_EQ(g.TotalEntities, 5);
  EXPECT_EQ(g.TotalRelationships, 7);

  struct Case {
    const char* answer;
    size_t items;
    int64_t total;
  };
  // An object under the key yields no items, yet `metadata` still supplies the total. A list for
  // `metadata` is ignored, and "null" gives all zeros.
  const std::vector<Case> cases = {
      {R"({"entities":{"a":{"type":"X"}}})", 0, 0},
      {R"({"entities":{"a":{}},"metadata":{"total_count":4}})", 0, 4},
      {R"({"entities":[],"total":0,"metadata":{"total_count":0,"returned_count":"3"}})", 0, 3},
      {R"({"entities":[],"metadata":[1]})", 0, 0},
      {"null", 0, 0},
  };
  for (const Case& c : cases) {
    auto l = parseGraphQueryList(lease, c.answer, "entities");
    ASSERT_TRUE(l.ok()) << c.answer;
    EXPECT_EQ(l->Items.size(), c.items) << c.answer;
    EXPECT_EQ(l->Total, c.total) << c.answer;
  }
  // A top-level list fails the type check, and an empty answer fails the decode.
  EXPECT_FALSE(parseGraphQueryList(lease, "[]", "entities").ok());
  EXPECT_FALSE(parseGraphQueryList(lease, "", "entities").ok());
}

TEST(AnswersTest, FirstString) {
  // "  " is blank and 3 is not text, so " x " is returned untrimmed.
  json o = {{"a", "  "}, {"b", 3}, {"c", " x "}};
  EXPECT_EQ(firstString(o, {"a", "b", "c"}), " x ");
  EXPECT_EQ(firstString(o, {"z"}), "");
  EXPECT_EQ(firstNonEmpty({"", " ", " y"}), " y");
}

}  // namespace
}  // namespace workbench::cli
