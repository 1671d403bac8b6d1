/*
 * Table tests pin down four helpers of the analyze command: the pre-scan of rule flags, the split
 * of a scope value, the narrowing of a traverse result to the scoped kind, and the run ID check.
 * Each table case runs under SCOPED_TRACE, so a failed expectation names its case.
 */
#include "internal/cli/analyze.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::cli {
namespace {

using Strings = std::vector<std::string>;

// Rule words take one or two dashes and the next argument as their value; the equals form such as
// "--rules=d" is not taken and stays in Remaining. Plural words split at commas, trim each piece
// and keep empty ones ("x,,y " gives x, an empty piece, y); singular words keep their value whole.
TEST(CollectRuleFlags, Table) {
  struct Case {
    const char* name;
    Strings args;
    bool full;
    Strings included, excluded, remaining;
  };
  const Case cases[] = {
      {"nothing to take", {"--scope", "scene:S1"}, false, {}, {}, {"--scope", "scene:S1"}},
      {"full in both spellings", {"-full", "--scope=x", "--full"}, true, {}, {}, {"--scope=x"}},
      {"repeated rules accumulate in order",
       {"--rules", "a, b", "-rules", "c", "--rules=d"},
       false,
       {"a", "b", "c"},
       {},
       {"--rules=d"}},
      {"comma lists keep empty pieces", {"--exclude-rules", "x,,y "}, false, {}, {"x", "", "y"}, {}},
      {"single values are not split or trimmed",
       {"--include-rule", " a,b ", "--exclude-rule", "c"},
       false,
       {" a,b "},
       {"c"},
       {}},
      {"empty rules value enables nothing by itself", {"--rules", ""}, false, {""}, {}, {}},
      {"a value that looks like a flag acts as one too",
       {"--rules", "--full"},
       true,
       {"--full"},
       {},
       {}},
      {"a rule flag as another's value takes the next argument as well",
       {"--rules", "--exclude-rule", "x"},
       false,
       {"--exclude-rule"},
       {"x"},
       {}},
      {"a trailing rule flag goes on to flag parsing", {"--scope", "s", "--rules"}, false, {}, {},
       {"--scope", "s", "--rules"}},
      {"a trailing rule flag that is a value is dropped", {"--rules", "--rules"}, false,
       {"--rules"}, {}, {}},
  };
  // A value is taken whatever it looks like yet still acts as a flag: "--rules --full" both
  // includes "--full" and sets Full. A rule word with nothing after it stays in Remaining, unless
  // it was itself another word's value, in which case it is dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuleFlags got = collectRuleFlags(c.args);
    EXPECT_EQ(got.Full, c.full);
    EXPECT_EQ(got.Included, c.included);
    EXPECT_EQ(got.Excluded, c.excluded);
    EXPECT_EQ(got.Remaining, c.remaining);
  }
}

// Only the first colon splits: the kind is before it and everything after is one target, commas
// and further colons included, so "range:scenes:1-5" gives range and "scenes:1-5". A value with no
// colon, or an empty one, falls back to kind story with a present but empty target list, not
// nullopt.
TEST(ParseScopeFlag, SplitsAtTheFirstColonOnly) {
  using Targets = std::optional<std::vector<std::string>>;
  struct Case {
    const char* value;
    std::string kind;
    Targets targets;
  };
  const Case cases[] = {
      {"scene:S1", "scene", Strings{"S1"}},
      {"scene:S1,S2", "scene", Strings{"S1,S2"}},
      {"range:scenes:1-5", "range", Strings{"scenes:1-5"}},
      {"scene:", "scene", Strings{""}},
      {"scene", "story", Strings{}},
      {"", "story", Strings{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    story::Scope s = parseScopeFlag(c.value);
    EXPECT_EQ(s.Kind, c.kind);
    EXPECT_EQ(s.Targets, c.targets);
  }
}

TEST(FilterTraverseResult, KeepsOnlyTheScopedKind) {
  story::TraverseResult all;
  all.Scenes = {{"S1", "One", "scene"}, {"S2", "Two", "scene"}, {"S3", "Three", "scene"}};
  all.Characters = {{"C1", "Ana", "", std::nullopt, {}}, {"C2", "Ben", "", std::nullopt, {}}};
  all.Locations = {{"L1", "Quay"}};
  all.SceneCount = 3;
  all.CharacterCount = 2;
  all.LocationCount = 1;

  // Worked case: targets S3, S1 and nope against scenes S1, S2, S3 keep S1 and S3, ignore the
  // unknown ID, recount SceneCount as 2 and zero the other kinds.
  auto scenes = filterTraverseResult(all, {"scene", Strings{"S3", "S1", "nope"}});
  ASSERT_EQ(scenes.Scenes.size(), 2u);
  EXPECT_EQ(scenes.Scenes[0].ID, "S1");  // input order, not the scope's
  EXPECT_EQ(scenes.Scenes[1].ID, "S3");
  EXPECT_EQ(scenes.SceneCount, 2);
  EXPECT_TRUE(scenes.Characters.empty());
  EXPECT_EQ(scenes.CharacterCount, 0);
  EXPECT_EQ(scenes.LocationCount, 0);

  auto chars = filterTraverseResult(all, {"character", Strings{"C2"}});
  ASSERT_EQ(chars.Characters.size(), 1u);
  EXPECT_EQ(chars.Characters[0].Name, "Ben");
  EXPECT_EQ(chars.SceneCount, 0);
  EXPECT_TRUE(chars.Scenes.empty());

  auto locs = filterTraverseResult(all, {"location", Strings{"L1"}});
  EXPECT_EQ(locs.LocationCount, 1);
  EXPECT_EQ(locs.SceneCount, 0);
  EXPECT_EQ(locs.CharacterCount, 0);

  // A kind other than scene, character or location leaves the counts as they were: 3, 2 and 1.
  auto other = filterTraverseResult(all, {"file", Strings{"notes.txt"}});
  EXPECT_EQ(other.SceneCount, 3);
  EXPECT_EQ(other.CharacterCount, 2);
  EXPECT_EQ(other.LocationCount, 1);
}

TEST(IsSafeRunID, OneSafeFileNameComponent) {
  // Dots, dashes and underscores are allowed, and three dots pass while "." and ".." do not; the
  // refused IDs cover empty, separators, a space, a backslash, bytes above 0x7F and a newline.
  for (const char* ok : {"01HZX5", "run-1.2_final", "a", "..."}) {
    EXPECT_TRUE(isSafeRunID(ok)) << ok;
  }
  for (const char* bad : {"", ".", "..", "../../x", "a/b", "a b", "run\\1", "caf\xc3\xa9", "x\n"}) {
    EXPECT_FALSE(isSafeRunID(bad)) << bad;
  }
  // The length limit is inclusive: 128 characters pass, 129 fail.
  EXPECT_TRUE(isSafeRunID(std::string(128, 'a')));
  EXPECT_FALSE(isSafeRunID(std::string(129, 'a')));
}

}  // namespace
}  // namespace vesk::cli
