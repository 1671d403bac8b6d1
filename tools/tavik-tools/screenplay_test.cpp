#include "tools/tavik-tools/screenplay.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fountain.h"
#include "testing/screenplay_cases.h"
#include "tools/tavik-tools/package.h"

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
  EXPECT_EQ(kitchen.dialogueLines, 4);  // "(beat)" is a line of the speech
  EXPECT_EQ(kitchen.actionLines, 2);    // "Bob drinks." and the quoted capitals
  const ScriptScene& harbour = play.scenes[1];
  EXPECT_EQ(harbour.setting, "EXT");
  EXPECT_EQ(harbour.locationName, "Harbour");
  EXPECT_EQ(harbour.timeOfDay, "Night");
  EXPECT_EQ(harbour.actionLines, 1);
}

// A cue's extensions, its trailing parenthetical groups (in any case) and the
// dual-dialogue caret, are no part of the speaker's name; a group with text
// after it is.
TEST(ParseFountain, CueExtensionsAreNotPartOfTheName) {
  Screenplay play = ParseFountain(
      "INT. HALL - NIGHT\n\nCYBER BOSS (V.O.)\nOne.\n\nHANS (on the radio)\nTwo.\n\n"
      "ANN (V.O.) (CONT'D)\nThree.\n\nBRICK ^\nFour.\n\nBOB (2) SMITH (O.S.)\nFive.\n\n"
      "McDONALD (V.O.)\nSix.\n");
  ASSERT_EQ(play.scenes.size(), 1u);
  const ScriptScene& hall = play.scenes[0];
  EXPECT_EQ(hall.speakers,
            (std::vector<std::string>{"Cyber Boss", "Hans", "Ann", "Brick", "Bob (2) Smith"}));
  EXPECT_EQ(hall.dialogueLines, 5);
  EXPECT_EQ(hall.actionLines, 2);  // McDONALD is no cue: his line and the next are action
}

// A carriage return alone ends a line as a line feed does; CR LF is one end.
TEST(ParseFountain, EveryLineEndReadsAlike) {
  const std::string lf =
      "Title: NIGHT\n\nINT. ROOM - DAY\n\nBob sits.\n\nBOB\nHi.\nBye.\n\nEXT. YARD\n\nRain.\n";
  auto with = [&](std::string_view end) {
    std::string out;
    for (char c : lf) {
      if (c == '\n') {
        out += end;
      } else {
        out += c;
      }
    }
    return out;
  };
  for (std::string_view end : {"\r", "\r\n"}) {
    SCOPED_TRACE(end == "\r" ? "CR" : "CR LF");
    Screenplay play = ParseFountain(with(end));
    EXPECT_EQ(play.title, "NIGHT");
    ASSERT_EQ(play.scenes.size(), 2u);
    EXPECT_EQ(play.scenes[0].heading, "INT. ROOM - DAY");
    EXPECT_EQ(play.scenes[0].speakers, (std::vector<std::string>{"Bob"}));
    EXPECT_EQ(play.scenes[0].dialogueLines, 2);
    EXPECT_EQ(play.scenes[0].actionLines, 1);
    EXPECT_EQ(play.scenes[1].heading, "EXT. YARD");
    EXPECT_EQ(play.scenes[1].actionLines, 1);
  }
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

// What a page does not show, forced cues and forced action, a byte-order
// mark: the rows the feedback loop's readers run too, so the three agree.
// The stand-in names speakers for display ("Mcclane", "Mary Jane"); their
// keys are what the rows hold.
TEST(ParseFountain, HiddenTextAndForcedLinesReadAsEveryReaderReadsThem) {
  // One row's failure ends that row only.
  auto check = [](const testkit::ScreenplayCase& c) {
    Screenplay play = ParseFountain(c.text);
    ASSERT_EQ(play.scenes.size(), c.scenes.size());
    for (size_t i = 0; i < play.scenes.size(); ++i) {
      const ScriptScene& got = play.scenes[i];
      const testkit::ExpectedScene& want = c.scenes[i];
      EXPECT_EQ(got.heading, want.heading);
      std::vector<std::string> dialogue;
      std::vector<std::string> speakers;
      int64_t action = 0;
      for (const ScriptLine& l : got.lines) {
        if (l.kind == ScriptLine::Kind::Action) {
          ++action;
          continue;
        }
        std::string key = base::fountain::SpeakerKey(l.speaker);
        dialogue.push_back(key + ": " + l.text);
        if (std::find(speakers.begin(), speakers.end(), key) == speakers.end()) {
          speakers.push_back(key);
        }
      }
      EXPECT_EQ(dialogue, want.dialogue) << want.heading;
      EXPECT_EQ(got.dialogueLines, static_cast<int64_t>(want.dialogue.size())) << want.heading;
      EXPECT_EQ(action, want.action) << want.heading;
      EXPECT_EQ(got.actionLines, want.action) << want.heading;
      // The scene's speakers are those of its lines, in order of their first.
      std::vector<std::string> listed;
      for (const std::string& s : got.speakers) listed.push_back(base::fountain::SpeakerKey(s));
      EXPECT_EQ(listed, speakers) << want.heading;
    }
  };
  for (const testkit::ScreenplayCase& c : testkit::HiddenAndForcedScreenplays()) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// A byte-order mark is no text before a title page either.
TEST(ParseFountain, ByteOrderMarkBeforeTheTitlePage) {
  const std::string bom = "\xEF\xBB\xBF";
  Screenplay play = ParseFountain(bom + "Title: Night Shift\n\nINT. ROOM - DAY\n\nAnn sits.\n");
  EXPECT_EQ(play.title, "Night Shift");
  ASSERT_EQ(play.scenes.size(), 1u);
  EXPECT_EQ(play.scenes[0].actionLines, 1);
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

TEST(FromScreenplay, NamesAreOneEntityWhenEqualButForCaseOrPunctuation) {
  // "O'BRIEN" and "OBRIEN" share a slug; "Xı" (dotless i) and "Xi" differ in
  // both case folding and slug, although their upper-case forms agree.
  Package pkg = FromScreenplay(
      ParseFountain("INT. BOB'S KITCHEN - DAY\n\nO'BRIEN\nOne.\n\nOBRIEN\nTwo words.\n\n"
                    "@Xı\nThree.\n\n@XI\nFour.\n\n"
                    "EXT. BOBS KITCHEN - NIGHT\n\nO'BRIEN\nFive.\n\n"
                    "INT. bob's kitchen - DAY\n\nXI\nSix.\n"),
      "fallback");
  ASSERT_EQ(pkg.characters.size(), 3u);
  EXPECT_EQ(pkg.characters[0].name, "O'brien");
  EXPECT_EQ(pkg.characters[0].id, "chr_obrien");
  EXPECT_EQ(pkg.characters[0].sceneIds, (std::vector<std::string>{"scn_001", "scn_001", "scn_002"}));
  EXPECT_EQ(pkg.characters[0].dialogueLines, 3);
  EXPECT_EQ(pkg.characters[0].words, 4);
  EXPECT_EQ(pkg.characters[1].name, "Xı");
  EXPECT_EQ(pkg.characters[1].dialogueLines, 1);
  EXPECT_EQ(pkg.characters[2].name, "Xi");
  EXPECT_EQ(pkg.characters[2].id, "chr_xi");
  EXPECT_EQ(pkg.characters[2].dialogueLines, 2);
  ASSERT_EQ(pkg.locations.size(), 1u);
  EXPECT_EQ(pkg.locations[0].name, "Bob's Kitchen");
  EXPECT_EQ(pkg.locations[0].sceneIds, (std::vector<std::string>{"scn_001", "scn_002", "scn_003"}));
  EXPECT_EQ(pkg.scenes[1].characterIds, (std::vector<std::string>{"chr_obrien"}));
  EXPECT_EQ(pkg.scenes[2].locationId, "loc_bobs_kitchen");
}

}  // namespace
}  // namespace standin
