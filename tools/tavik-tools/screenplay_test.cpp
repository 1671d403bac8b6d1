#include "tools/tavik-tools/screenplay.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

TEST(ParseFountain, TitlePageHeadingsCuesDialogueAndAction) {
  Screenplay play = ParseFountain(
      "Title:\n\tTHE LONG\n\tNIGHT\nAuthor: Someone\n\n"
      "> FADE IN:\n\n"
      "INT. BOB'S KITCHEN--DAY\n\nBob drinks.\n\nBOB\n(beat)\nWhat?\nReally.\n\n"
      "\"ALL CAPS QUOTE.\"\n\nMARY JANE (V.O.)\nHi.\n\nCUT TO:\n\n"
      "ext. harbour - night #2#\n\nGulls.\n");
  EXPECT_EQ(play.title, "THE LONG NIGHT");
  ASSERT_EQ(play.scenes.size(), 2u);
  const ScriptScene& kitchen = play.scenes[0];
  EXPECT_EQ(kitchen.heading, "INT. BOB'S KITCHEN--DAY");
  EXPECT_EQ(kitchen.setting, "INT");
  EXPECT_EQ(kitchen.locationName, "Bob's Kitchen");
  EXPECT_EQ(kitchen.timeOfDay, "Day");
  EXPECT_EQ(kitchen.speakers, (std::vector<std::string>{"Bob", "Mary Jane"}));
  EXPECT_EQ(kitchen.dialogueLines, 3);  // the parenthetical is not a line
  EXPECT_EQ(kitchen.actionLines, 2);    // "Bob drinks." and the quoted capitals
  const ScriptScene& harbour = play.scenes[1];
  EXPECT_EQ(harbour.setting, "EXT");
  EXPECT_EQ(harbour.locationName, "Harbour");
  EXPECT_EQ(harbour.timeOfDay, "Night");
  EXPECT_EQ(harbour.actionLines, 1);
}

TEST(ParseFountain, HiddenTextIsNotRead) {
  Screenplay play = ParseFountain(
      "INT. ROOM - DAY\n\n/* BOB\nHidden.\n*/\n\n[[a note]]\n\nANNA\nShown. [[aside]]\n");
  ASSERT_EQ(play.scenes.size(), 1u);
  EXPECT_EQ(play.scenes[0].speakers, (std::vector<std::string>{"Anna"}));
  EXPECT_EQ(play.scenes[0].actionLines, 0);
  ASSERT_EQ(play.scenes[0].lines.size(), 1u);
  EXPECT_EQ(play.scenes[0].lines[0].text, "Shown.");
}

TEST(ParseFountain, NoHeadingMeansNoScene) {
  EXPECT_TRUE(ParseFountain("BOB\nHello.\n").scenes.empty());
  EXPECT_TRUE(ParseFountain("").scenes.empty());
}

TEST(Names, DisplayAndSlug) {
  EXPECT_EQ(DisplayName("MARY JANE"), "Mary Jane");
  EXPECT_EQ(DisplayName("ÉMILE"), "Émile");
  EXPECT_EQ(Slug("Bob's Kitchen"), "bobs_kitchen");
  EXPECT_EQ(Slug("  Cyber Boss -- HQ "), "cyber_boss_hq");
  EXPECT_EQ(Slug("Émile"), "émile");
  EXPECT_EQ(Slug("../.."), "");
}

}  // namespace
}  // namespace standin
