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
      {"JOHN (V.O.)", "John (v.o.)"},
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
      {"a transition between blank lines is action",
       "INT. ROOM - DAY\n\nANN\nGo.\n\nCUT TO:\n\nEXT. ROAD - DAY\n\nAnn runs.\n",
       {{"Ann", "Go."}},
       {{0, "INT. ROOM - DAY", 1, 1, 2}, {1, "EXT. ROAD - DAY", 0, 1, 1}}},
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
// non-blank line ("Title:") or stand between blank lines ("> FADE IN:").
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
          // Action: 22 paragraphs of 5 + 1 + 7 + 3 + 3 + 1 (*"DOG
          // TRANSLATOR"*) + 2 + 1 + 3 + 2 + 4 + 1 + 3 + 1 + 1 + 1 + 1 + 1 + 1
          // + 1 + 1 ("> FADE OUT:") + 1 ("> THE END <") = 45. Dialogue: 21
          // speeches; DOG 1 ("YIP YUP!") + 1 + 6 + 1 + 5 + 1 + 1 + 1 + 1 + 1 =
          // 19, BOB 1 + 1 + 1 + 1 + 5 + 1 + 2 + 1 + 1 ("WWWOOOOOOOOWWW!") + 2
          // (with "(to dog)") + 1 = 17; 36 in all.
          SceneContent{2, "INT. TRAFFIC LIGHT HORIZONTAL BEAM--NIGHT", 36, 45, 81}));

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

}  // namespace
}  // namespace vesk::story
