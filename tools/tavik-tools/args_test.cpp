/*
 * Checks ScanArgs and CheckFlags against sample command lines: flags mixed among positional words,
 * each of the three error texts, the "--" cut-off, and refusal of a flag that a command does not
 * allow.
 */
#include "tools/tavik-tools/args.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

TEST(ScanArgs, FlagsAnywhereAndValuesWhateverTheyLookLike) {
  // "--type" and "--filter-char" each consume the next word, so "scenes" and "-x" become values
  // and only "parser", "query" and "/p" stay positional.
  auto inv = ScanArgs({"parser", "query", "--type", "scenes", "/p", "--filter-char", "-x", "--json", "--format=json"});
  ASSERT_TRUE(inv.ok()) << inv.error().Text();
  EXPECT_EQ(inv->words, (std::vector<std::string>{"parser", "query", "/p"}));
  EXPECT_EQ(inv->Value("type"), "scenes");
  EXPECT_EQ(inv->Value("filter-char"), "-x");
  EXPECT_EQ(inv->Value("format"), "json");
  EXPECT_TRUE(inv->switches.count("json"));
}

TEST(ScanArgs, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // One case per error text: an unknown name, a value flag as the last word, and a boolean given a
  // word other than true, false, 1 or 0.
  const Case cases[] = {
      {{"bot", "x", "--nope"}, "flag provided but not defined: -nope"},
      {{"parser", "query", "--type"}, "flag needs an argument: -type"},
      {{"graph", "ingest", "--json=maybe"}, "invalid boolean value \"maybe\" for -json"},
  };
  for (const auto& c : cases) {
    auto inv = ScanArgs(c.args);
    ASSERT_FALSE(inv.ok());
    EXPECT_EQ(inv.error().Text(), c.error);
  }
}

TEST(ScanArgs, DoubleDashEndsFlagsAndLoneDashIsAWord) {
  // "--json" before "--" is a switch; after it, "-T" and "-" stay words rather than flags.
  auto inv = ScanArgs({"graph", "write", "--json", "--", "-T", "{}", "-"});
  ASSERT_TRUE(inv.ok());
  EXPECT_EQ(inv->words, (std::vector<std::string>{"graph", "write", "-T", "{}", "-"}));
}

TEST(CheckFlags, RefusesFlagsOfOtherCommands) {
  // Scanning succeeds because ScanArgs knows every command's flags; only CheckFlags, with an
  // allowed set lacking "type", rejects it.
  auto inv = ScanArgs({"graph", "ingest", "--type", "x", "/p"});
  ASSERT_TRUE(inv.ok());
  auto st = CheckFlags(*inv, {"json"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "flag provided but not defined: -type");
}

}  // namespace
}  // namespace standin
