/*
 * Exercises the rule engine's rule selection, its ASCII-only lowercasing, the structural-checks
 * and character-consistency rules, and the repeatability of a full analysis. Small story graphs
 * are built with the S, C, Graph and ScopeOf helpers and passed to an Engine. The returned signals
 * are reduced by View to severity, domain, scope kind, targets and message, so a whole result list
 * can be compared in one assertion. Messages keeps only the text, for tests where order alone
 * matters. Most tests are tables whose case name is streamed into each failed expectation.
 */
#include "internal/rule/engine.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/rule/finding_view_test_util.h"

namespace vesk::rule {
namespace {

using ::testing::ElementsAre;
using test_util::Targets;

// Builds a scene from id, title and type in that field order; an empty string stands for a missing
// field in the structure tests.
story::Scene S(std::string id, std::string title, std::string type) {
  return story::Scene{std::move(id), std::move(title), std::move(type)};
}

// Builds a character. Traits default to absent rather than empty, which the "absent traits" case
// relies on. Relationships map another character's id to the word for that relation.
story::Character C(std::string id, std::string name,
                   std::optional<std::vector<std::string>> traits = std::nullopt,
                   std::map<std::string, std::string> rel = {}) {
  story::Character c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Traits = std::move(traits);
  c.Relationships = std::move(rel);
  return c;
}

// Passing no characters still sets the character list to an empty vector, unlike the
// default-constructed graph used in the NoScenes test.
story::StoryGraph Graph(std::vector<story::Scene> scenes, std::vector<story::Character> chars = {}) {
  story::StoryGraph g;
  g.Story.Scenes = std::move(scenes);
  g.Story.Characters = std::move(chars);
  return g;
}

// Builds a scope of the given kind with a present target list, which may be empty; a scope with
// absent targets is written out directly where a case needs one.
story::Scope ScopeOf(std::string kind, Targets targets) {
  return story::Scope{std::move(kind), std::move(targets)};
}

// A compact view of a finding for comparisons.
using test_util::F;

// View, and every finding here also carries a target list.
std::vector<F> View(const std::vector<signal::Signal>& signals) {
  // Every rule under test gives each finding a present target list, even a story-level finding
  // whose list is empty. The message is streamed so a failure names the finding.
  for (const auto& s : signals) EXPECT_TRUE(s.Scope.Targets.has_value()) << s.Message;
  return test_util::View(signals);
}

// Keeps only the messages, in result order, for tests where severity and targets are already
// covered elsewhere.
std::vector<std::string> Messages(const std::vector<signal::Signal>& signals) {
  std::vector<std::string> out;
  for (const auto& s : signals) out.push_back(s.Message);
  return out;
}

// ---- Selection ---------------------------------------------------------------

TEST(EngineSelection, Table) {
  // The five rule ids in the engine's fixed run order. Expected selections list them in this
  // order, whatever order the configuration names them in.
  const Targets all = {"structural-checks", "character-consistency", "dialogue-balance",
                       "scene-purpose", "pacing-and-density"};
  struct Case {
    const char* name;
    std::optional<RulesetConfig> config;
    std::optional<Targets> executed;
  };
  // Each case gives a ruleset configuration and the executed list the engine should report;
  // nullopt means no rule runs. For example, an id that is both included and excluded is dropped.
  // An unknown include leaves the include list non-empty but matching nothing, so nothing runs.
  const Case cases[] = {
      {"no selection", std::nullopt, all},
      {"empty lists", RulesetConfig{"default", {}, {}}, all},
      {"include one", RulesetConfig{"", {"dialogue-balance"}, {}}, Targets{"dialogue-balance"}},
      {"include keeps fixed order", RulesetConfig{"", {"pacing-and-density", "structural-checks"}, {}},
       Targets{"structural-checks", "pacing-and-density"}},
      {"exclude one", RulesetConfig{"", {}, {"dialogue-balance"}},
       Targets{"structural-checks", "character-consistency", "scene-purpose",
               "pacing-and-density"}},
      {"exclusion wins", RulesetConfig{"", {"structural-checks"}, {"structural-checks"}},
       std::nullopt},
      {"unknown include enables nothing", RulesetConfig{"", {"no-such-rule"}, {}}, std::nullopt},
      {"unknown exclude is harmless", RulesetConfig{"", {}, {"no-such-rule"}}, all},
      {"case-sensitive ids", RulesetConfig{"", {"Structural-Checks", "scene-purpose"}, {}},
       Targets{"scene-purpose"}},
      {"exclude all", RulesetConfig{"", {}, all}, std::nullopt},
  };
  for (const Case& c : cases) {
    Engine e = NewEngine();
    // SetConfig with nullopt, or with empty include and exclude lists, selects every rule.
    e.SetConfig(c.config);
    EXPECT_EQ(e.GetExecutedRules(), c.executed) << c.name;
    for (const std::string& id : all) {
      // A rule should run exactly when the expected executed list holds its id; an absent list
      // means none runs.
      bool want = c.executed && std::find(c.executed->begin(), c.executed->end(), id) !=
                                    c.executed->end();
      EXPECT_EQ(e.shouldRunRule(id), want) << c.name << " " << id;
    }
  }
}

TEST(EngineSelection, LaterConfigReplacesEarlier) {
  Engine e;
  // Excluding all five ids leaves no executed rules. The nullopt config that follows must bring
  // back all five, which shows that a config replaces the previous one rather than adding to it.
  e.SetConfig(RulesetConfig{"", {}, {"structural-checks", "character-consistency",
                                     "dialogue-balance", "scene-purpose", "pacing-and-density"}});
  EXPECT_EQ(e.GetExecutedRules(), std::nullopt);
  e.SetConfig(std::nullopt);
  EXPECT_EQ(e.GetExecutedRules()->size(), 5u);
}

TEST(EngineSelection, SelectionDecidesWhichRulesRun) {
  // One finding from each graph rule.
  story::StoryGraph g = Graph({S("s1", "", "scene")}, {C("c1", "")});
  // The untitled scene triggers structural-checks and the unnamed character triggers
  // character-consistency. Each selection below can therefore be read off from which of the two
  // messages remain. Structural findings come first, following the fixed run order.
  Engine e;
  EXPECT_THAT(Messages(e.AnalyzeStory(g, std::nullopt)),
              ElementsAre("Scene is missing title", "Character is missing name"));
  // Excluding structural-checks keeps only the character finding.
  e.SetConfig(RulesetConfig{"", {}, {"structural-checks"}});
  EXPECT_THAT(Messages(e.AnalyzeStory(g, std::nullopt)), ElementsAre("Character is missing name"));
  // An include list restricts the run to the named rule.
  e.SetConfig(RulesetConfig{"", {"structural-checks"}, {}});
  EXPECT_THAT(Messages(e.AnalyzeStory(g, std::nullopt)), ElementsAre("Scene is missing title"));
  // Exclusion beats inclusion, so no rule runs and the result is empty.
  e.SetConfig(RulesetConfig{"", {"structural-checks"}, {"structural-checks"}});
  EXPECT_TRUE(e.AnalyzeStory(g, std::nullopt).empty());
}

TEST(EngineSelection, EmptyScreenplayPathRunsOnlyGraphRules) {
  // A missing screenplay and an empty path both leave the screenplay rules
  // without findings; the graph rules still report, whatever the selection.
  story::StoryGraph g = Graph({S("s1", "", "scene")}, {C("c1", "Anna")});
  Engine e;
  // Character-consistency is left out, and c1 has a name anyway, so the only graph finding is the
  // untitled scene.
  e.SetConfig(RulesetConfig{"", {"structural-checks", "dialogue-balance"}, {}});
  EXPECT_THAT(Messages(e.AnalyzeStoryWithDialogue(g, std::nullopt, "")),
              ElementsAre("Scene is missing title"));
  // A path that cannot be read gives the same result as an empty path, rather than an error.
  EXPECT_THAT(Messages(e.AnalyzeStoryWithDialogue(g, std::nullopt, "/nonexistent/text.fountain")),
              ElementsAre("Scene is missing title"));
  // Running an analysis leaves the reported selection unchanged.
  EXPECT_EQ(e.GetExecutedRules(), (Targets{"structural-checks", "dialogue-balance"}));
}

// ---- toLower -----------------------------------------------------------------

TEST(ToLower, AsciiOnlyAndInvalidBytes) {
  // ASCII capitals, and only those, are lowered; digits and spaces pass through.
  EXPECT_EQ(toLower("The CHASE 42"), "the chase 42");
  EXPECT_EQ(toLower("ÉMILE Ärger"), "Émile Ärger");  // non-ASCII capitals stay
  // An invalid UTF-8 byte is replaced by the three-byte encoding of U+FFFD, while the ASCII
  // letters around it are still lowered.
  EXPECT_EQ(toLower(std::string("A\xff" "B", 3)), "a\xEF\xBF\xBD" "b");
  // Empty input gives empty output.
  EXPECT_EQ(toLower(""), "");
}

// ---- structural-checks -------------------------------------------------------

TEST(CheckStructure, PerSceneFindings) {
  Engine e;
  // The first scene lacks all three fields and yields three findings, in the order ID, title,
  // type. "Scene" fails because types are compared case-sensitively, while "act" and "sequence"
  // pass. Per-scene findings follow scene order.
  story::StoryGraph g = Graph({S("", "", ""), S("s2", "Two", "Scene"), S("s3", "Three", "act"),
                               S("s4", "Four", "sequence"), S("s5", "", "scene")});
  // Severities differ by field: a missing ID is high, a missing title or type is medium, and an
  // unknown type is low.
  EXPECT_THAT(View(e.CheckStructure(g, std::nullopt)),
              ElementsAre(F{"high", "structure", "scene", {""}, "Scene is missing required ID field"},
                          F{"medium", "structure", "scene", {""}, "Scene is missing title"},
                          F{"medium", "structure", "scene", {""}, "Scene is missing type field"},
                          F{"low", "structure", "scene", {"s2"}, "Scene has invalid type: Scene"},
                          F{"medium", "structure", "scene", {"s5"}, "Scene is missing title"}));
}

TEST(CheckStructure, ManyScenesWithoutActs) {
  // The story-level finding has an empty target list, but the list is still present, which View
  // checks.
  const F storyFinding{"low", "structure", "story", {},
                       "Story has many scenes but no act breaks - consider organizing into acts"};
  // Builds n scenes, s1 to sn, of type scene; only the last one gets lastType, so any act sits in
  // the last position.
  auto scenes = [](int n, std::string lastType) {
    std::vector<story::Scene> out;
    for (int i = 1; i <= n; ++i) {
      out.push_back(S("s" + std::to_string(i), "T", i == n ? lastType : "scene"));
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<story::Scene> scenes;
    std::optional<story::Scope> scope;
    bool want;
  };
  // More than five scenes with no scene of exact type act trigger the story finding; five scenes
  // do not. The story check ignores the scope, so a scene scope, even one naming no existing
  // scene, still produces it.
  const Case cases[] = {
      {"five scenes", scenes(5, "scene"), std::nullopt, false},
      {"six scenes", scenes(6, "scene"), std::nullopt, true},
      {"six with an act", scenes(6, "act"), std::nullopt, false},
      {"six with Act (case-sensitive)", scenes(6, "Act"), std::nullopt, true},
      {"scene scope still sees all", scenes(6, "scene"), ScopeOf("scene", {"s1"}), true},
      {"scope matching no scene", scenes(6, "scene"), ScopeOf("scene", {"nope"}), true},
  };
  Engine e;
  for (const Case& c : cases) {
    std::vector<F> got = View(e.CheckStructure(Graph(c.scenes), c.scope));
    std::vector<F> want;
    if (c.want) want.push_back(storyFinding);
    // "Act" as a type is also an invalid type on the last scene.
    if (c.scenes.back().Type == "Act") {
      // The story finding comes after every per-scene finding, so the invalid-type finding is put
      // in front of it.
      want.insert(want.begin(), F{"low", "structure", "scene", {"s6"}, "Scene has invalid type: Act"});
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(CheckStructure, ScopeNarrowsPerSceneFindings) {
  Engine e;
  // Each scene has only a missing title, so each scene in the scope gives exactly one finding, and
  // its first target is that scene's id.
  story::StoryGraph g = Graph({S("s1", "", "scene"), S("s2", "", "scene"), S("s3", "", "scene")});
  struct Case {
    const char* name;
    std::optional<story::Scope> scope;
    Targets scenes;
  };
  // Only a scope of exact kind scene with at least one target narrows the findings. These follow
  // graph order, a repeated target counts once, and an unmatched target gives nothing. Any other
  // kind, an empty or absent target list, or a story scope leaves all three scenes.
  const Case cases[] = {
      {"no scope", std::nullopt, {"s1", "s2", "s3"}},
      {"story scope", story::Scope::StoryScope(), {"s1", "s2", "s3"}},
      {"graph order, once each", ScopeOf("scene", {"s3", "s1", "s3"}), {"s1", "s3"}},
      {"no match", ScopeOf("scene", {"x"}), {}},
      {"scene without targets", ScopeOf("scene", {}), {"s1", "s2", "s3"}},
      {"scene with absent targets", story::Scope{"scene", std::nullopt}, {"s1", "s2", "s3"}},
      {"kind is case-sensitive", ScopeOf("Scene", {"s1"}), {"s1", "s2", "s3"}},
      {"location scope", ScopeOf("location", {"s1"}), {"s1", "s2", "s3"}},
      {"range scope", ScopeOf("range", {"scenes:1-2"}), {"s1", "s2", "s3"}},
      {"character scope", ScopeOf("character", {"s1"}), {"s1", "s2", "s3"}},
  };
  for (const Case& c : cases) {
    Targets got;
    for (const auto& s : e.CheckStructure(g, c.scope)) got.push_back(s.Scope.Targets->at(0));
    EXPECT_EQ(got, c.scenes) << c.name;
  }
}

TEST(CheckStructure, NoScenes) {
  Engine e;
  // A default graph has no scene list and no character list at all; both rules return nothing
  // rather than failing.
  story::StoryGraph g;
  EXPECT_TRUE(e.CheckStructure(g, std::nullopt).empty());
  EXPECT_TRUE(e.CheckCharacterConsistency(g, std::nullopt).empty());
}

// ---- character-consistency ---------------------------------------------------

const char* const kShared =
    "' - verify these are intended duplicates or rename for clarity";
// The capitalisation message names no character; the variants are identified only through the
// finding's targets.
const char* const kCaps =
    "Character name has inconsistent capitalization variations - verify these refer to the "
    "same character";

TEST(CheckCharacterConsistency, MissingFieldsAndDuplicates) {
  Engine e;
  // Empty ids occur twice, and a and b each occur more than once, while all names differ, so no
  // name finding mixes in.
  story::StoryGraph g = Graph({}, {C("", ""), C("b", "Bo"), C("a", "Al"), C("b", "Bea"),
                                   C("a", "Ann"), C("a", "Amy"), C("", "Cy")});
  // All missing-field findings come first, in character order. Then comes one duplicate finding
  // per repeated id, b before a, and the third a adds nothing. Empty ids are not reported as
  // duplicates.
  EXPECT_THAT(View(e.CheckCharacterConsistency(g, std::nullopt)),
              ElementsAre(F{"high", "character", "character", {""},
                            "Character is missing required ID field"},
                          F{"medium", "character", "character", {""}, "Character is missing name"},
                          F{"high", "character", "character", {""},
                            "Character is missing required ID field"},
                          F{"high", "character", "character", {"b"},
                            "Duplicate character ID found: b"},
                          F{"high", "character", "character", {"a"},
                            "Duplicate character ID found: a"}));
}

TEST(CheckCharacterConsistency, NamesTable) {
  struct Case {
    const char* name;
    std::vector<story::Character> chars;
    std::vector<F> want;
  };
  // An exact shared name gives a medium finding listing every holder. Names equal only after
  // lowering ASCII capitals give a low finding listing the whole group; in "both", the two exact
  // Annas also count towards the capitalisation group of three. A character with an empty id still
  // takes part in a group. É and é are not folded, so the Émile pair stays distinct.
  const Case cases[] = {
      {"shared name", {C("c1", "Anna"), C("c2", "Bob"), C("c3", "Anna")},
       {F{"medium", "character", "character", {"c1", "c3"},
          std::string("Multiple characters share the same name 'Anna") + kShared}}},
      {"capitalisation", {C("c1", "Anna"), C("c2", "ANNA")},
       {F{"low", "character", "character", {"c1", "c2"}, kCaps}}},
      {"both", {C("c1", "Anna"), C("c2", "Anna"), C("c3", "ANNA")},
       {F{"medium", "character", "character", {"c1", "c2"},
          std::string("Multiple characters share the same name 'Anna") + kShared},
        F{"low", "character", "character", {"c1", "c2", "c3"}, kCaps}}},
      {"empty ids are listed", {C("", "Zed"), C("z", "Zed")},
       {F{"high", "character", "character", {""}, "Character is missing required ID field"},
        F{"medium", "character", "character", {"", "z"},
          std::string("Multiple characters share the same name 'Zed") + kShared}}},
      {"groups in first-appearance order",
       {C("b1", "Bob"), C("a1", "ann"), C("b2", "Bob"), C("a2", "Ann")},
       {F{"medium", "character", "character", {"b1", "b2"},
          std::string("Multiple characters share the same name 'Bob") + kShared},
        F{"low", "character", "character", {"a1", "a2"}, kCaps}}},
      {"only ASCII capitals fold", {C("e1", "Émile"), C("e2", "éMILE")}, {}},
      {"distinct names", {C("c1", "Anna"), C("c2", "Anne")}, {}},
  };
  Engine e;
  for (const Case& c : cases) {
    EXPECT_EQ(View(e.CheckCharacterConsistency(Graph({}, c.chars), std::nullopt)), c.want)
        << c.name;
  }
}

TEST(CheckCharacterConsistency, TraitsTable) {
  using Traits = std::vector<std::string>;
  struct Case {
    const char* name;
    story::Character ch;
    std::optional<std::string> want;  // message
  };
  // Traits are compared after lowering. The message quotes the earlier trait as written and its
  // opposite in lower case, as 'Brave' and 'cowardly' show. Traits are walked in list order and
  // only the first contradiction is reported. A character without an id is skipped, and a trailing
  // space prevents a match.
  const Case cases[] = {
      {"written capitals", C("c", "N", Traits{"Brave", "COWARDLY"}),
       "Character has contradictory traits: 'Brave' and 'cowardly'"},
      {"first contradiction only", C("c", "N", Traits{"brave", "cowardly", "honest", "deceitful"}),
       "Character has contradictory traits: 'brave' and 'cowardly'"},
      {"walk order decides", C("c", "N", Traits{"cruel", "wise", "kind"}),
       "Character has contradictory traits: 'cruel' and 'kind'"},
      {"calm and aggressive", C("c", "N", Traits{"Aggressive", "calm"}),
       "Character has contradictory traits: 'Aggressive' and 'calm'"},
      {"no id is not examined", C("", "N", Traits{"brave", "cowardly"}), std::nullopt},
      {"traits are not trimmed", C("c", "N", Traits{"brave ", "cowardly"}), std::nullopt},
      {"no contradiction", C("c", "N", Traits{"brave", "honest", "loyal"}), std::nullopt},
      {"absent traits", C("c", "N"), std::nullopt},
  };
  Engine e;
  for (const Case& c : cases) {
    std::vector<F> got = View(e.CheckCharacterConsistency(Graph({}, {c.ch}), std::nullopt));
    // Drops every finding whose message lacks "traits", so only the contradiction finding is
    // compared.
    std::erase_if(got, [](const F& f) { return f.message.find("traits") == std::string::npos; });
    if (c.want) {
      EXPECT_EQ(got, (std::vector<F>{F{"medium", "character", "character", {"c"}, *c.want}}))
          << c.name;
    } else {
      EXPECT_TRUE(got.empty()) << c.name;
    }
  }
}

TEST(CheckCharacterConsistency, RelationshipsTable) {
  using Rel = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::vector<story::Character> chars;
    std::vector<F> want;
  };
  // Builds the expected finding: a's word for b, then b's word for a, with a and b as targets in
  // that order.
  auto finding = [](std::string a, std::string wab, std::string b, std::string wba) {
    return F{"medium", "relationships", "character", {a, b},
             "Relationship inconsistency: " + a + " has '" + wab + "' relationship with " + b +
                 ", but " + b + " has '" + wba + "' relationship with " + a};
  };
  // A pair is reported once, from the character met first, when the two words differ exactly, case
  // included. Parent with child, or parent both ways, is accepted, while parent against friend is
  // reported from the other side, naming b first. There is no finding when the other side has no
  // entry back or is not a character. Map keys run in byte order. When an id repeats, the later
  // character's map is compared, after the duplicate-id finding.
  const Case cases[] = {
      {"friend vs rival", {C("a", "A", {}, Rel{{"b", "friend"}}), C("b", "B", {}, Rel{{"a", "rival"}})},
       {finding("a", "friend", "b", "rival")}},
      {"character order picks A", {C("b", "B", {}, Rel{{"a", "rival"}}), C("a", "A", {}, Rel{{"b", "friend"}})},
       {finding("b", "rival", "a", "friend")}},
      {"parent and child", {C("a", "A", {}, Rel{{"b", "parent"}}), C("b", "B", {}, Rel{{"a", "child"}})}, {}},
      {"parent both ways", {C("a", "A", {}, Rel{{"b", "parent"}}), C("b", "B", {}, Rel{{"a", "parent"}})}, {}},
      {"asymmetric names the other first",
       {C("a", "A", {}, Rel{{"b", "parent"}}), C("b", "B", {}, Rel{{"a", "friend"}})},
       {finding("b", "friend", "a", "parent")}},
      {"same word", {C("a", "A", {}, Rel{{"b", "friend"}}), C("b", "B", {}, Rel{{"a", "friend"}})}, {}},
      {"words compared exactly", {C("a", "A", {}, Rel{{"b", "friend"}}), C("b", "B", {}, Rel{{"a", "Friend"}})},
       {finding("a", "friend", "b", "Friend")}},
      {"not returned", {C("a", "A", {}, Rel{{"b", "friend"}}), C("b", "B", {}, Rel{{"c", "rival"}})}, {}},
      {"other is not a character", {C("a", "A", {}, Rel{{"x", "friend"}})}, {}},
      {"keys in byte order",
       {C("a", "A", {}, Rel{{"c", "ally"}, {"b", "friend"}}), C("b", "B", {}, Rel{{"a", "rival"}}),
        C("c", "C", {}, Rel{{"a", "enemy"}})},
       {finding("a", "friend", "b", "rival"), finding("a", "ally", "c", "enemy")}},
      {"later map of a shared id wins",
       {C("a", "A", {}, Rel{{"b", "friend"}}), C("b", "B", {}, Rel{{"a", "friend"}}),
        C("a", "A2", {}, Rel{{"b", "rival"}})},
       {F{"high", "character", "character", {"a"}, "Duplicate character ID found: a"},
        finding("a", "rival", "b", "friend")}},
  };
  Engine e;
  for (const Case& c : cases) {
    std::vector<F> got = View(e.CheckCharacterConsistency(Graph({}, c.chars), std::nullopt));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(CheckCharacterConsistency, CharacterScopeNarrowsEveryStep) {
  using Rel = std::map<std::string, std::string>;
  // Two characters share id a, and the name Anna appears in two spellings. The first a carries
  // contradictory traits and a relation to b, and c has no name. Each character scope below
  // selects characters by id, so the rule sees, and compares among, only those.
  std::vector<story::Character> chars = {
      C("a", "Anna", std::vector<std::string>{"kind", "cruel"}, Rel{{"b", "friend"}}),
      C("b", "Anna", {}, Rel{{"a", "rival"}}),
      C("a", "ANNA"),
      C("c", ""),
  };
  Engine e;
  // Only c: its missing name.
  EXPECT_THAT(Messages(e.CheckCharacterConsistency(Graph({}, chars), ScopeOf("character", {"c"}))),
              ElementsAre("Character is missing name"));
  // Only b: nothing to compare with.
  EXPECT_TRUE(e.CheckCharacterConsistency(Graph({}, chars), ScopeOf("character", {"b"})).empty());
  // Both a: a duplicate id, a capitalisation variant, a contradiction; no
  // shared name and no relationship (b is outside the scope).
  EXPECT_THAT(Messages(e.CheckCharacterConsistency(Graph({}, chars), ScopeOf("character", {"a"}))),
              ElementsAre("Duplicate character ID found: a", kCaps,
                          "Character has contradictory traits: 'kind' and 'cruel'"));
  // A scene scope does not narrow characters.
  EXPECT_EQ(e.CheckCharacterConsistency(Graph({}, chars), ScopeOf("scene", {"c"})).size(),
            e.CheckCharacterConsistency(Graph({}, chars), std::nullopt).size());
}

// ---- Determinism -------------------------------------------------------------

TEST(EngineDeterminism, TwoRunsGiveIdenticalFindings) {
  using Rel = std::map<std::string, std::string>;
  std::vector<story::Character> chars;
  std::vector<story::Scene> scenes;
  // Forty characters over thirty ids make c0 to c9 appear twice. Names cycle over five values in
  // two capitalisations, every character has contradictory traits, and the twelve scenes have no
  // title, so a long finding list must repeat exactly.
  for (int i = 0; i < 40; ++i) {
    std::string id = "c" + std::to_string(i % 30);  // some duplicate ids
    // Everyone calls the next one a friend and the previous one a rival, so
    // every neighbouring pair disagrees.
    Rel rel{{"c" + std::to_string((i + 1) % 30), "friend"},
            {"c" + std::to_string((i + 29) % 30), "rival"}};
    // Every third character gets the upper-case NAME spelling, so each of the five name groups
    // mixes spellings.
    chars.push_back(C(id, (i % 3 == 0) ? "NAME" + std::to_string(i % 5) : "Name" + std::to_string(i % 5),
                      std::vector<std::string>{"brave", "Cowardly"}, rel));
  }
  for (int i = 0; i < 12; ++i) scenes.push_back(S("s" + std::to_string(i), "", "beat"));
  story::StoryGraph g = Graph(scenes, chars);

  Engine e;
  // An empty screenplay path leaves only the graph rules reporting.
  auto first = e.AnalyzeStoryWithDialogue(g, std::nullopt, "");
  auto second = e.AnalyzeStoryWithDialogue(g, std::nullopt, "");
  ASSERT_FALSE(first.empty());
  // Both runs must give the same findings in the same order, so the ordering cannot depend on
  // anything that varies between runs.
  ASSERT_EQ(View(first), View(second));
  // Each finding gets a new signal id on every run, so the ids differ pairwise.
  for (size_t i = 0; i < first.size(); ++i) EXPECT_NE(first[i].SignalID, second[i].SignalID);
  // Confirms that the relationship step contributed to the compared list.
  EXPECT_GT(std::count_if(first.begin(), first.end(),
                          [](const signal::Signal& s) { return s.Domain == "relationships"; }),
            0);
}

}  // namespace
}  // namespace vesk::rule
