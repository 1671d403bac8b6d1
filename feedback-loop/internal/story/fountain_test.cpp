#include "internal/story/fountain.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/story/test_util.h"

namespace vesk::story {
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

TEST(FountainReaderTest, EightLineExample) {
  TempDir dir;
  std::string path = dir.Write(
      "text.fountain", "INT. HOUSE - DAY\n\nJOHN\nHello.\n\nHe leaves.\nMARY\nBye.\n");
  FountainParser parser;

  auto dialogue = parser.ParseDialogue(path);
  ASSERT_TRUE(dialogue.ok()) << dialogue.error().Text();
  EXPECT_THAT(*dialogue, ElementsAre(DialogueLine{"John", "Hello."},
                                     DialogueLine{"John", "He leaves."},
                                     DialogueLine{"Mary", "Bye."}));

  auto scenes = parser.ParseSceneContent(path);
  ASSERT_TRUE(scenes.ok()) << scenes.error().Text();
  ASSERT_EQ(scenes->size(), 1u);
  const SceneContent& s = (*scenes)[0];
  EXPECT_EQ(s.SceneIndex, 0);
  EXPECT_EQ(s.SceneHeading, "INT. HOUSE - DAY");
  EXPECT_EQ(s.DialogueLines, 3);
  EXPECT_EQ(s.ActionLines, 0);
  EXPECT_EQ(s.TotalLines, 3);
}

TEST(FountainReaderTest, ScenesSpeechesAndTextBeforeTheFirstHeading) {
  TempDir dir;
  std::string path = dir.Write("text.fountain",
                               "NARRATOR\n"
                               "Once upon a time.\n"
                               "  ext. beach  \n"
                               "Waves roll in.\n"
                               "Gulls cry.\n"
                               "ANN\n"
                               "Look!\n"
                               "INT. CAR\n"
                               "Ann drives.\n"
                               "BOB\n"
                               "Slow down.\n");
  FountainParser parser;

  auto dialogue = parser.ParseDialogue(path);
  ASSERT_TRUE(dialogue.ok()) << dialogue.error().Text();
  // The heading ends Ann's speech, so "Ann drives." belongs to nobody.
  EXPECT_THAT(*dialogue, ElementsAre(DialogueLine{"Narrator", "Once upon a time."},
                                     DialogueLine{"Ann", "Look!"},
                                     DialogueLine{"Bob", "Slow down."}));

  auto scenes = parser.ParseSceneContent(path);
  ASSERT_TRUE(scenes.ok()) << scenes.error().Text();
  ASSERT_EQ(scenes->size(), 2u);
  EXPECT_EQ((*scenes)[0].SceneIndex, 0);
  EXPECT_EQ((*scenes)[0].SceneHeading, "ext. beach");
  EXPECT_EQ((*scenes)[0].ActionLines, 2);
  EXPECT_EQ((*scenes)[0].DialogueLines, 1);
  EXPECT_EQ((*scenes)[0].TotalLines, 3);
  EXPECT_EQ((*scenes)[1].SceneIndex, 1);
  EXPECT_EQ((*scenes)[1].SceneHeading, "INT. CAR");
  EXPECT_EQ((*scenes)[1].ActionLines, 1);
  EXPECT_EQ((*scenes)[1].DialogueLines, 1);
  EXPECT_EQ((*scenes)[1].TotalLines, 2);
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
  // CRLF endings, blank lines made of no-break spaces, tabs and spaces, and a
  // last line without a line feed.
  TempDir dir;
  std::string path = dir.Write("text.fountain",
                               "INT. ROOM\r\n"
                               "\u00a0\u00a0\r\n"
                               "\tJOHN\u00a0\r\n"
                               " \t \r\n"
                               "\u2003Hello there.\u00a0\r\n"
                               "\u00a0 \t\u00a0\r\n"
                               "Goodbye.");
  FountainParser parser;
  auto dialogue = parser.ParseDialogue(path);
  ASSERT_TRUE(dialogue.ok()) << dialogue.error().Text();
  EXPECT_THAT(*dialogue, ElementsAre(DialogueLine{"John", "Hello there."},
                                     DialogueLine{"John", "Goodbye."}));
  auto scenes = parser.ParseSceneContent(path);
  ASSERT_TRUE(scenes.ok()) << scenes.error().Text();
  ASSERT_EQ(scenes->size(), 1u);
  EXPECT_EQ((*scenes)[0].SceneHeading, "INT. ROOM");
  EXPECT_EQ((*scenes)[0].DialogueLines, 2);
  EXPECT_EQ((*scenes)[0].ActionLines, 0);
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

}  // namespace
}  // namespace vesk::story
