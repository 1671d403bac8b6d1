#include "internal/story/fountain.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/project/limits.h"
#include "internal/story/state.h"
#include "internal/story/test_util.h"
#include "testing/screenplay_cases.h"

namespace vesk::story {

// Readable failure messages for the reader's records.
void PrintTo(const DialogueLine& d, std::ostream* os) {
  *os << "{" << d.Character << ": " << d.Line << "}";
}
void PrintTo(const SceneContent& s, std::ostream* os) {
  *os << "{#" << s.SceneIndex << " " << s.SceneHeading << ": dialogue " << s.DialogueLines
      << ", action " << s.ActionLines << ", total " << s.TotalLines << "}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct LineCase {
  std::string line;
  bool heading;
  bool cue;
};

TEST(FountainLineTest, ClassifiesTrimmedLines) {
  const std::vector<LineCase> cases = {
      {"INT. HOUSE - DAY", true, false},
      {"int. house", true, false},
      {"Ext. beach", true, false},
      {"ext. beach", true, false},
      {"INT./EXT. CAR - NIGHT", true, false},
      // A dotless i upper-cases to I, so this is a heading too.
      {"\u0131nt. hall", true, false},
      {"INT HOUSE", false, true},
      {"I/E. CAR", false, true},
      {"EXTERIOR BEACH", false, true},
      {std::string(49, 'A'), false, true},
      {std::string(50, 'A'), false, false},
      // Length is counted in bytes: 24 two-byte capitals plus one byte is 49.
      {Repeat("\u00c9", 24) + "A", false, true},
      {Repeat("\u00c9", 25), false, false},
      {"McDONALD", false, false},
      {"JOS\u00e9", false, true},
      {"\u00c9MILE", false, true},
      {"\u00e9mile", false, false},
      {"JOHN (V.O.)", false, true},
      // Extensions: trailing parenthetical groups and the dual-dialogue
      // caret; only the name before them is tested for case.
      {"MARY (O.S.)", false, true},
      {"ANN (CONT'D)", false, true},
      {"HANS (on the radio)", false, true},
      {"ANN (V.O.) (CONT'D)", false, true},
      {"BRICK ^", false, true},
      {"STEEL (O.S.) ^", false, true},
      {"BOB (2) SMITH", false, true},
      {"BOB (the elder) SMITH", false, false},
      {"McDONALD (V.O.)", false, false},
      {"Hans (ON THE RADIO)", false, false},
      {"(V.O.)", false, false},
      {"^", false, false},
      {"(BEAT)", false, false},
      // The length limit counts the extensions too.
      {std::string(40, 'A') + " (V.O.)", false, true},
      {std::string(43, 'A') + " (V.O.)", false, false},
      {"CUT TO:", false, true},
      {"...", false, true},
      {"2024", false, true},
      {"(beat)", false, false},
      {"Hello.", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSceneHeading(c.line), c.heading) << "heading: " << c.line;
    EXPECT_EQ(isCharacterName(c.line), c.cue) << "cue: " << c.line;
  }
}

TEST(FountainLineTest, SpeakerKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"JOHN", "John"},
      {"MARY JANE", "Mary jane"},
      {"JOHN (V.O.)", "John"},
      {"ANN (CONT'D)", "Ann"},
      {"HANS (on the radio)", "Hans"},
      {"ANN (V.O.) (CONT'D)", "Ann"},
      {"ANN(V.O.)", "Ann"},
      {"BRICK ^", "Brick"},
      {"STEEL (O.S.) ^", "Steel"},
      {"STEEL ^ (O.S.)", "Steel"},
      {"JOHN (on the (old) radio)", "John"},
      // A group with text after it is part of the name; an unbalanced one
      // is no group.
      {"BOB (2) SMITH", "Bob (2) smith"},
      {"BOB (2) SMITH (V.O.)", "Bob (2) smith"},
      {"JOHN (V.O.", "John (v.o."},
      {"JOHN V.O.)", "John v.o.)"},
      {"(V.O.)", ""},
      // A graph character's name gives the key its cue gives.
      {"CYBER BOSS (V.O.)", "Cyber boss"},
      {"Cyber Boss", "Cyber boss"},
      {"\u00c9MILE", "\u00c9mile"},
      {"JOS\u00e9", "Jos\u00e9"},
      {"2024", "2024"},
      {"", ""},
  };
  for (const auto& [cue, key] : cases) {
    EXPECT_EQ(normalizeCharacterName(cue), key) << cue;
  }
}

// How a screenplay reads: the lines each reader is expected to find. Both
// readers run over every row, so a line they classify differently shows up
// as a wrong speech or a wrong count.
struct ReaderCase {
  const char* name;
  std::string text;
  std::vector<DialogueLine> dialogue;
  std::vector<SceneContent> scenes;  // index, heading, dialogue, action, total
};

TEST(FountainReaderTest, CuesSpeechesAndAction) {
  const std::vector<ReaderCase> cases = {
      {"a sound alone between blank lines is action",
       "INT. SHED - NIGHT\n\nTom waits in the dark.\n\nBANG!\n\nTOM\nWho's there?\n",
       {{"Tom", "Who's there?"}},
       {{0, "INT. SHED - NIGHT", 1, 2, 3}}},
      {"an upper-case word inside an action paragraph is action",
       "EXT. STREET - DAY\n\nAnn stops at a door. Its sign reads\nINSIDE\nin peeling paint.\n\n"
       "ANN\nHello?\n",
       {{"Ann", "Hello?"}},
       {{0, "EXT. STREET - DAY", 1, 3, 4}}},
      {"a name right after an action line is action",
       "INT. HOUSE - DAY\n\nJOHN\nHello.\n\nHe leaves.\nMARY\nBye.\n",
       {{"John", "Hello."}},
       {{0, "INT. HOUSE - DAY", 1, 3, 4}}},
      {"a transition between blank lines is not counted",
       "INT. ROOM - DAY\n\nANN\nGo.\n\nCUT TO:\n\nEXT. ROAD - DAY\n\nAnn runs.\n",
       {{"Ann", "Go."}},
       {{0, "INT. ROOM - DAY", 1, 0, 1}, {1, "EXT. ROAD - DAY", 0, 1, 1}}},
      {"forced transitions and centred text are not counted",
       "INT. ROOM - DAY\n\nAnn sits.\n\n> FADE OUT:\n\n> THE END <\n\n>Burn to white.\n"
       "Ann stands.\n\n  >  INTERMISSION  <  \n",
       {},
       {{0, "INT. ROOM - DAY", 0, 2, 2}}},
      {"a forced line is never a cue, so the line after it is action",
       "INT. ROOM - DAY\n\n> FADE IN:\nAnn sits.\n",
       {},
       {{0, "INT. ROOM - DAY", 0, 1, 1}}},
      {"a transition as the last line of the file is not counted",
       "INT. ROOM - DAY\n\nAnn sits.\n\nSMASH CUT TO:",
       {},
       {{0, "INT. ROOM - DAY", 0, 1, 1}}},
      {"inside a speech a transition or a forced line is dialogue",
       "INT. ROOM - DAY\n\nANN\nSMASH CUT TO:\n> THE END <\n",
       {{"Ann", "SMASH CUT TO:"}, {"Ann", "> THE END <"}},
       {{0, "INT. ROOM - DAY", 2, 0, 2}}},
      {"a transition needs blank lines around it, and capitals",
       // After an action line; right after a heading; with a line after it
       // (a cue then); in lower case; not ending in TO:.
       "INT. ROOM - DAY\nCUT TO:\n\nAnn sits.\nDISSOLVE TO:\n\nMATCH CUT TO:\nWho?\n\n"
       "Cut to:\n\nFADE OUT.\n\nFADE OUT:\n",
       {{"Match cut to:", "Who?"}},
       {{0, "INT. ROOM - DAY", 1, 6, 7}}},
      {"cues with extensions speak for their name",
       "INT. HALL - NIGHT\n\nJOHN (V.O.)\nOne.\n\nMARY (O.S.)\nTwo.\n\nANN (CONT'D)\n"
       "Three.\n\nHANS (on the radio)\nFour.\n\nANN (V.O.) (CONT'D)\nFive.\n\nBRICK ^\n"
       "Six.\n\nSTEEL (O.S.) ^\nSeven.\n\nBOB (2) SMITH (V.O.)\nEight.\n\n"
       "McDONALD (V.O.)\nNine.\n",
       {{"John", "One."},
        {"Mary", "Two."},
        {"Ann", "Three."},
        {"Hans", "Four."},
        {"Ann", "Five."},
        {"Brick", "Six."},
        {"Steel", "Seven."},
        {"Bob (2) smith", "Eight."}},
       {{0, "INT. HALL - NIGHT", 8, 2, 10}}},
      {"a blank line ends a speech: the paragraph after it is action",
       "INT. ROOM - DAY\n\nBOB\nHi.\nBye.\n\nBob leaves.\nThe door slams.\n",
       {{"Bob", "Hi."}, {"Bob", "Bye."}},
       {{0, "INT. ROOM - DAY", 2, 2, 4}}},
      {"a parenthetical is a line of the speech",
       "INT. ROOM - DAY\n\nBOB\n(quietly)\nHi.\n\nAnn nods.\n",
       {{"Bob", "(quietly)"}, {"Bob", "Hi."}},
       {{0, "INT. ROOM - DAY", 2, 1, 3}}},
      {"an upper-case line right after a cue is dialogue",
       "EXT. PARK - DAY\n\nDOG\nYIP YUP!\n\nBOB\nHi.\n",
       {{"Dog", "YIP YUP!"}, {"Bob", "Hi."}},
       {{0, "EXT. PARK - DAY", 2, 0, 2}}},
      {"a cue as the last line of the file is action",
       "INT. ROOM - DAY\n\nBob sits.\n\nBOB\n",
       {},
       {{0, "INT. ROOM - DAY", 0, 2, 2}}},
      {"a cue right after a heading",
       "INT. ROOM - DAY\nBOB\nHi.\n\nEXT. YARD - DAY\nANN\nBye.",
       {{"Bob", "Hi."}, {"Ann", "Bye."}},
       {{0, "INT. ROOM - DAY", 1, 0, 1}, {1, "EXT. YARD - DAY", 1, 0, 1}}},
      {"a cue whose next line is a heading is action",
       "INT. ROOM - DAY\n\nAnn sits.\n\nBOB\nEXT. YARD - DAY\nRain.\n",
       {},
       {{0, "INT. ROOM - DAY", 0, 2, 2}, {1, "EXT. YARD - DAY", 0, 1, 1}}},
      {"a heading ends a speech; headings are trimmed, in any case",
       "  ext. beach  \n\nANN\nLook!\nINT. CAR\nAnn drives.\n",
       {{"Ann", "Look!"}},
       {{0, "ext. beach", 1, 0, 1}, {1, "INT. CAR", 0, 1, 1}}},
      {"text before the first heading: its speeches count, its lines are in no scene",
       "NARRATOR\nOnce upon a time.\n\nTitle:\n\tTHE BIG NIGHT\nAuthor: Me\n\nFADE IN:\n\n"
       "INT. ROOM - DAY\n\nAnn sits.\n",
       {{"Narrator", "Once upon a time."}},
       {{0, "INT. ROOM - DAY", 0, 1, 1}}},
      {"CRLF line ends",
       "INT. ROOM - DAY\r\n\r\nBOB\r\nHi.\r\n\r\nBANG!\r\n\r\nBob ducks.\r\n",
       {{"Bob", "Hi."}},
       {{0, "INT. ROOM - DAY", 1, 2, 3}}},
      {"CR line ends read as LF ones",
       "INT. ROOM - DAY\r\rBOB\rHi.\r\rBANG!\r\rBob ducks.\r",
       {{"Bob", "Hi."}},
       {{0, "INT. ROOM - DAY", 1, 2, 3}}},
      {"mixed line ends",
       "INT. ROOM - DAY\r\n\rBOB\nHi.\r\r\nBANG!\n\rBob ducks.",
       {{"Bob", "Hi."}},
       {{0, "INT. ROOM - DAY", 1, 2, 3}}},
  };
  TempDir dir;
  FountainParser parser;
  int n = 0;
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write("s" + std::to_string(n++) + ".fountain", c.text);
    auto dialogue = parser.ParseDialogue(path);
    ASSERT_TRUE(dialogue.ok()) << dialogue.error().Text();
    EXPECT_EQ(*dialogue, c.dialogue);
    auto scenes = parser.ParseSceneContent(path);
    ASSERT_TRUE(scenes.ok()) << scenes.error().Text();
    EXPECT_EQ(*scenes, c.scenes);
  }
}

// What a page does not show, forced cues and forced action, a byte-order
// mark: the rows the stand-in's parser runs too, so the three readers agree.
TEST(FountainReaderTest, HiddenTextAndForcedLinesReadAsEveryReaderReadsThem) {
  TempDir dir;
  int n = 0;
  // One row's failure ends that row only.
  auto check = [&](const testkit::ScreenplayCase& c) {
    std::string path = dir.Write("h" + std::to_string(n++) + ".fountain", c.text);
    auto parsed = FountainParser().Parse(path);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    std::vector<testkit::ExpectedScene> got;
    // The scenes' dialogue lines are the last ones read; those before them
    // were spoken before the first heading.
    int64_t inScenes = 0;
    for (const SceneContent& s : parsed->Scenes) inScenes += s.DialogueLines;
    ASSERT_GE(static_cast<int64_t>(parsed->Dialogue.size()), inScenes);
    auto next = parsed->Dialogue.end() - inScenes;
    for (const SceneContent& s : parsed->Scenes) {
      EXPECT_EQ(s.TotalLines, s.DialogueLines + s.ActionLines);
      testkit::ExpectedScene scene{s.SceneHeading, {}, s.ActionLines};
      for (int64_t i = 0; i < s.DialogueLines; ++i, ++next) {
        scene.dialogue.push_back(next->Character + ": " + next->Line);
      }
      got.push_back(scene);
    }
    ASSERT_EQ(got.size(), c.scenes.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].heading, c.scenes[i].heading);
      EXPECT_EQ(got[i].dialogue, c.scenes[i].dialogue) << got[i].heading;
      EXPECT_EQ(got[i].action, c.scenes[i].action) << got[i].heading;
    }
    // Each reader alone reads as both do at once.
    auto dialogue = FountainParser().ParseDialogue(path);
    ASSERT_TRUE(dialogue.ok()) << dialogue.error().Text();
    EXPECT_EQ(*dialogue, parsed->Dialogue);
    auto scenes = FountainParser().ParseSceneContent(path);
    ASSERT_TRUE(scenes.ok()) << scenes.error().Text();
    EXPECT_EQ(*scenes, parsed->Scenes);
  };
  for (const testkit::ScreenplayCase& c : testkit::HiddenAndForcedScreenplays()) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST(FountainReaderTest, WithoutHeadingThereAreNoScenes) {
  TempDir dir;
  std::string path = dir.Write("text.fountain", "JOHN\nHi.\n");
  auto scenes = FountainParser().ParseSceneContent(path);
  ASSERT_TRUE(scenes.ok()) << scenes.error().Text();
  EXPECT_TRUE(scenes->empty());
  auto empty = FountainParser().ParseSceneContent(dir.Write("empty.fountain", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(FountainReaderTest, WhiteSpaceLineEndsAndLastLine) {
  // CRLF endings, blank lines made of no-break spaces, tabs and spaces (the
  // one before the cue makes it a cue, the one after the speech ends it), and
  // a last line without a line feed.
  TempDir dir;
  std::string path = dir.Write("text.fountain",
                               "INT. ROOM\r\n"
                               "\u00a0\u00a0\r\n"
                               "\tJOHN\u00a0\r\n"
                               "\u2003Hello there.\u00a0\r\n"
                               " \t \r\n"
                               "\u00a0 \t\u00a0\r\n"
                               "Goodbye.");
  FountainParser parser;
  auto dialogue = parser.ParseDialogue(path);
  ASSERT_TRUE(dialogue.ok()) << dialogue.error().Text();
  EXPECT_THAT(*dialogue, ElementsAre(DialogueLine{"John", "Hello there."}));
  auto scenes = parser.ParseSceneContent(path);
  ASSERT_TRUE(scenes.ok()) << scenes.error().Text();
  EXPECT_THAT(*scenes, ElementsAre(SceneContent{0, "INT. ROOM", 1, 1, 2}));
}

TEST(FountainReaderTest, OverLongLineFailsWithNoResult) {
  TempDir dir;
  std::string path = dir.Write(
      "text.fountain", "INT. ROOM\nJOHN\nHello.\n" + std::string(70000, 'x') + "\nBye.\n");
  FountainParser parser;
  auto dialogue = parser.ParseDialogue(path);
  ASSERT_FALSE(dialogue.ok());
  EXPECT_THAT(dialogue.error().Text(), StartsWith("failed to read fountain file: "));
  auto scenes = parser.ParseSceneContent(path);
  ASSERT_FALSE(scenes.ok());
  EXPECT_THAT(scenes.error().Text(), StartsWith("failed to read fountain file: "));

  // The longest line that fits is read.
  std::string fits = dir.Write("fits.fountain", "INT. ROOM\n" + std::string(65535, 'x') + "\n");
  auto ok = parser.ParseSceneContent(fits);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ((*ok)[0].ActionLines, 1);

  // Lines ended by a CR alone are held to the same limit, each on its own:
  // one over-long line fails the read, many short ones are read.
  std::string longCR = dir.Write(
      "long-cr.fountain", "INT. ROOM\rJOHN\rHello.\r" + std::string(70000, 'x') + "\rBye.\r");
  auto failed = parser.ParseDialogue(longCR);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Text(), StartsWith("failed to read fountain file: "));
  auto failedScenes = parser.ParseSceneContent(longCR);
  ASSERT_FALSE(failedScenes.ok());
  EXPECT_THAT(failedScenes.error().Text(), StartsWith("failed to read fountain file: "));
  std::string manyCR = dir.Write("many-cr.fountain", "INT. ROOM\r\r" + Repeat("Ann waits.\r", 8000) +
                                                         std::string(65535, 'x') + "\r");
  ok = parser.ParseSceneContent(manyCR);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_THAT(*ok, ElementsAre(SceneContent{0, "INT. ROOM", 0, 8001, 8001}));
}

TEST(FountainReaderTest, MissingFile) {
  TempDir dir;
  std::string path = dir.Join("absent.fountain");
  auto dialogue = FountainParser().ParseDialogue(path);
  ASSERT_FALSE(dialogue.ok());
  EXPECT_EQ(dialogue.error().Text(),
            "failed to open fountain file: open " + path + ": no such file or directory");
  auto scenes = FountainParser().ParseSceneContent(path);
  ASSERT_FALSE(scenes.ok());
  EXPECT_THAT(scenes.error().Text(), StartsWith("failed to open fountain file: "));
}

// A screenplay that cannot be read is named with its cause, wherever the
// line too long to read stands, and every reader of it says so alike.
TEST(FountainReaderTest, UnreadableScreenplayIsNamed) {
  TempDir dir;
  const std::string longLine(70000, 'x');
  struct Case {
    const char* name;
    std::string text;
    int line;
  };
  const Case cases[] = {
      {"at the start", longLine + "\nINT. ROOM\nAction.\n", 1},
      {"in the middle", "INT. ROOM\n\nJOHN\n" + longLine + "\nBye.\n", 4},
      {"at the end, unterminated", "INT. ROOM\nAction.\n" + longLine, 3},
  };
  for (const Case& c : cases) {
    std::string path = dir.Write("text.fountain", c.text);
    const std::string want = "failed to read fountain file: " + path + ": line " +
                             std::to_string(c.line) + ": bufio.Scanner: token too long";
    auto parsed = FountainParser().Parse(path);
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error().Text(), want) << c.name;
    auto dialogue = FountainParser().ParseDialogue(path);
    ASSERT_FALSE(dialogue.ok()) << c.name;
    EXPECT_EQ(dialogue.error().Text(), want) << c.name;
  }
}

// A screenplay larger than its cap, a sparse one costing no disk, is refused
// on its descriptor before a byte is read, by the reader and the digest alike.
TEST(FountainReaderTest, ScreenplayPastItsCapIsRefusedUnread) {
  TempDir dir;
  std::string path = dir.Write("text.fountain", "INT. ROOM\nAction.\n");
  ASSERT_EQ(::truncate(path.c_str(), project::kMaxScreenplayBytes + 1), 0);
  const std::string tooLarge = "too large: " + path + " (" +
                               std::to_string(project::kMaxScreenplayBytes + 1) + " bytes; limit " +
                               std::to_string(project::kMaxScreenplayBytes) + ")";
  auto parsed = FountainParser().Parse(path);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().Text(), "failed to read fountain file: " + tooLarge);
  auto digest = ScreenplayDigest(path);
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().Text(), tooLarge);
}

TEST(FountainReaderTest, PublicDomainScreenplays) {
  const std::filesystem::path dir = testkit::SharedTestdata("screenplays");
  if (dir.empty()) GTEST_SKIP() << testkit::kNoSharedTestdata;
  FountainParser parser;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".fountain") continue;
    ++files;
    auto scenes = parser.ParseSceneContent(entry.path().string());
    ASSERT_TRUE(scenes.ok()) << entry.path() << ": " << scenes.error().Text();
    // Each of these scripts has three scene headings.
    EXPECT_EQ(scenes->size(), 3u) << entry.path();
    for (const auto& s : *scenes) {
      EXPECT_TRUE(isSceneHeading(s.SceneHeading)) << s.SceneHeading;
      EXPECT_EQ(s.TotalLines, s.DialogueLines + s.ActionLines);
    }
    auto dialogue = parser.ParseDialogue(entry.path().string());
    ASSERT_TRUE(dialogue.ok()) << entry.path() << ": " << dialogue.error().Text();
    EXPECT_FALSE(dialogue->empty()) << entry.path();
  }
  if (files == 0) GTEST_SKIP() << "no screenplays in " << dir;

  auto first = parser.ParseDialogue((dir / "Cyber_Bob_ep00001.fountain").string());
  if (first.ok()) {
    EXPECT_THAT(*first, ::testing::Contains(DialogueLine{"Bob", "Hi hello."}));
  }
}

// The first episode of the shared screenplays, counted by hand line by line.
// Its title page (lines 1-22) holds no speech: its upper-case lines follow a
// non-blank line ("Title:") or are forced transitions ("> FADE IN:").
TEST(FountainReaderTest, ARealScreenplayCountedByHand) {
  const std::filesystem::path dir = testkit::SharedTestdata("screenplays");
  if (dir.empty()) GTEST_SKIP() << testkit::kNoSharedTestdata;
  const std::filesystem::path path = dir / "Cyber_Bob_ep00001.fountain";
  if (!std::filesystem::exists(path)) {
    GTEST_SKIP() << "the shared screenplays lack Cyber_Bob_ep00001.fountain, which this test reads";
  }
  FountainParser parser;
  auto scenes = parser.ParseSceneContent(path.string());
  ASSERT_TRUE(scenes.ok()) << scenes.error().Text();
  EXPECT_THAT(
      *scenes,
      ElementsAre(
          // EXT. PARK--DAY (lines 24-129). Action: 10 paragraphs of 11 + 5 +
          // 11 + 2 + 1 + 7 + 5 + 2 + 1 + 2 = 47 lines ("a CUTE DOG" inside the
          // first). Dialogue: 13 speeches of 1 (BOB) + 1 (DOG: "YIP YUP!") + 1
          // (MARGARET) + 4 (BOB) + 1 + 1 + 1 + 1 (MARGARET, BOB, MARGARET,
          // CYBER BOB) + 4 (CYBER BOSS) + 3 (CYBER BOB) + 1 + 1 + 1 (MARGARET,
          // BOB, BOB) = 21 lines.
          SceneContent{0, "EXT. PARK--DAY", 21, 47, 68},
          // EXT. SUBURBAN TRAFFIC INTERSECTION--DAY (lines 130-154). Action:
          // 3 + 1 (*"SHRINKER-TELEPORTER."* between blank lines) + 3 + 7
          // ("FWOOSH!" inside the paragraph) = 14. Dialogue: BOSS, 3 lines.
          SceneContent{1, "EXT. SUBURBAN TRAFFIC INTERSECTION--DAY", 3, 14, 17},
          // INT. TRAFFIC LIGHT HORIZONTAL BEAM--NIGHT (lines 155-300).
          // Action: 20 paragraphs of 5 + 1 + 7 + 3 + 3 + 1 (*"DOG
          // TRANSLATOR"*) + 2 + 1 + 3 + 2 + 4 + 1 + 3 + 1 + 1 + 1 + 1 + 1 + 1
          // + 1 = 43; the forced transition "> FADE OUT:" and the centred
          // "> THE END <" after them are not counted. Dialogue: 21
          // speeches; DOG 1 ("YIP YUP!") + 1 + 6 + 1 + 5 + 1 + 1 + 1 + 1 + 1 =
          // 19, BOB 1 + 1 + 1 + 1 + 5 + 1 + 2 + 1 + 1 ("WWWOOOOOOOOWWW!") + 2
          // (with "(to dog)") + 1 = 17; 36 in all.
          SceneContent{2, "INT. TRAFFIC LIGHT HORIZONTAL BEAM--NIGHT", 36, 43, 79}));

  auto dialogue = parser.ParseDialogue(path.string());
  ASSERT_TRUE(dialogue.ok()) << dialogue.error().Text();
  // Both readers find the same 21 + 3 + 36 dialogue lines.
  ASSERT_EQ(dialogue->size(), 60u);
  auto tally = [](auto begin, auto end) {
    std::map<std::string, int> out;
    for (auto it = begin; it != end; ++it) ++out[it->Character];
    return out;
  };
  // The park: BOB 1 + 4 + 1 + 1 + 1, CYBER BOB 1 + 3, MARGARET 1 + 1 + 1 + 1,
  // CYBER BOSS 4, DOG 1.
  EXPECT_EQ(tally(dialogue->begin(), dialogue->begin() + 21),
            (std::map<std::string, int>{
                {"Bob", 8}, {"Cyber bob", 4}, {"Cyber boss", 4}, {"Dog", 1}, {"Margaret", 4}}));
  EXPECT_EQ(tally(dialogue->begin(), dialogue->end()),
            (std::map<std::string, int>{{"Bob", 25},
                                        {"Boss", 3},
                                        {"Cyber bob", 4},
                                        {"Cyber boss", 4},
                                        {"Dog", 20},
                                        {"Margaret", 4}}));
  EXPECT_EQ((*dialogue)[0], (DialogueLine{"Bob", "Hi hello."}));
  EXPECT_EQ((*dialogue)[1], (DialogueLine{"Dog", "YIP YUP!"}));
}

// The fourth episode, counted by hand line by line from the page (line
// numbers as an editor shows them). Its one cue with an extension, CYBER BOSS
// (V.O.) on line 78, speaks for Cyber boss. The title page (lines 1-20)
// holds no speech: "> FADE IN:" is a forced transition.
TEST(FountainReaderTest, AScreenplayWithAnExtendedCueCountedByHand) {
  const std::filesystem::path dir = testkit::SharedTestdata("screenplays");
  if (dir.empty()) GTEST_SKIP() << testkit::kNoSharedTestdata;
  const std::filesystem::path path = dir / "Cyber_Bob_epWinDebateAgainstLincoln.fountain";
  if (!std::filesystem::exists(path)) {
    GTEST_SKIP() << "the shared screenplays lack Cyber_Bob_epWinDebateAgainstLincoln.fountain, "
                    "which this test reads";
  }
  FountainParser parser;
  auto scenes = parser.ParseSceneContent(path.string());
  ASSERT_TRUE(scenes.ok()) << scenes.error().Text();
  EXPECT_THAT(
      *scenes,
      ElementsAre(
          // INT. BOB'S KITCHEN--DAY (lines 22-47). Action: paragraphs of 6 +
          // 2 + 1 + 2 + 1 (the quoted notification, 50 bytes) = 12. Dialogue:
          // BOB 2, BOB 1 = 3.
          SceneContent{0, "INT. BOB'S KITCHEN--DAY", 3, 12, 15},
          // EXT. MARGARET'S HOUSE--DAY (lines 48-80). Action: 2 + 3 + 1 (the
          // quoted notification) + 1 + 1 = 8. Dialogue: BOB, MARGARET,
          // MARGARET, BOB, MARGARET, CYBER BOSS (V.O.), one line each = 6.
          SceneContent{1, "EXT. MARGARET'S HOUSE--DAY", 6, 8, 14},
          // EXT. GETTYSBURG--DAY (lines 81-389). Action: 38 paragraphs of 1
          // ("[scene intro]") + 5 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 2 + 1 + 3
          // + 1 + 1 + 1 + 1 + 1 + 3 + 2 + 2 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1
          // + 1 + 1 + 1 + 4 + 3 + 1 + 1 + 1 + 1 ("FADE OUT:", between blank
          // lines but no transition: it does not end in TO:) = 54; the
          // centred "> THE END <" is not counted. Dialogue: LINCOLN 43 (26
          // speeches: 23 of one line, one of 5, one of 4, one of 11), BOB 20,
          // MARGARET 13 ("(to Lincoln)" included), MODERATOR 3, MARGARGET 2,
          // AUDIENCE MEMBER ONE, TWO and THREE 1 each = 84.
          SceneContent{2, "EXT. GETTYSBURG--DAY", 84, 54, 138}));

  auto dialogue = parser.ParseDialogue(path.string());
  ASSERT_TRUE(dialogue.ok()) << dialogue.error().Text();
  std::map<std::string, int> tally;
  for (const DialogueLine& l : *dialogue) ++tally[l.Character];
  // Bob 3 + 2 + 20, Margaret 3 + 13, Lincoln, Moderator, Margarget and the
  // audience in the last scene, Cyber boss on line 79.
  EXPECT_EQ(tally, (std::map<std::string, int>{{"Audience member one", 1},
                                               {"Audience member three", 1},
                                               {"Audience member two", 1},
                                               {"Bob", 25},
                                               {"Cyber boss", 1},
                                               {"Lincoln", 43},
                                               {"Margaret", 16},
                                               {"Margarget", 2},
                                               {"Moderator", 3}}));
  ASSERT_EQ(dialogue->size(), 93u);
  EXPECT_EQ((*dialogue)[8],
            (DialogueLine{"Cyber boss", "Follow GPS directions to trans-dimensional rift."}));
}

}  // namespace
}  // namespace vesk::story
