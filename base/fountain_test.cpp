#include "base/fountain.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base::fountain {
namespace {

std::string KindName(LineKind k) {
  static const char* const kNames[] = {"heading", "blank",      "cue",    "dialogue",
                                       "action",  "transition", "centred"};
  return kNames[static_cast<int>(k)];
}

// What each call returned, one entry per call (Feed for every line, then
// Finish): its lines as "kind text" or "kind text <name>", joined by " | ";
// "" when it returned none.
std::vector<std::string> Classify(const std::vector<std::string>& lines) {
  LineClassifier c;
  std::vector<std::string> out;
  auto record = [&](std::span<const Line> got) {
    std::string call;
    for (const Line& l : got) {
      if (!call.empty()) call += " | ";
      call += KindName(l.kind) + " " + std::string(l.text);
      if (!l.name.empty()) call += " <" + std::string(l.name) + ">";
    }
    out.push_back(call);
  };
  for (const std::string& line : lines) record(c.Feed(line));
  record(c.Finish());
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> calls;
};

TEST(FountainLineClassifierTest, ClassifiesAsThePageReads) {
  const std::string bom = "\xEF\xBB\xBF";  // a UTF-8 byte-order mark
  const std::vector<Case> cases = {
      {"hidden text alone, sections, synopses and page breaks give nothing and change nothing",
       // The cue still has the blank line before it and its speech after
       // it, through the skipped lines between them.
       {"Ann sits.", "", "[[a note]]", "/* cut", "", "BOB", "*/", "# Act one", "= Bob arrives",
        "===", "BOB", "  [[louder]]  ", "Hi.", "## Scene", "Bye."},
       {"action Ann sits.", "blank ", "", "", "", "", "", "", "", "", "", "",
        "cue BOB <BOB> | dialogue Hi. <BOB>", "", "dialogue Bye. <BOB>", ""}},
      {"text outside notes and boneyard stays, trimmed",
       {"INT. ROOM [[day?]]", "  Ann /* and Bob */ sits. [[x", "y]]  ", "[[[z]] Tea.*/ ]]"},
       {"heading INT. ROOM", "action Ann  sits.", "", "action Tea.*/ ]]", ""}},
      {"a blank line inside boneyard is hidden, one after it is not",
       {"ANN", "Hi. /*", "", "*/", "", "Bob waves."},
       {"", "cue ANN <ANN> | dialogue Hi. <ANN>", "", "", "blank ", "action Bob waves.", ""}},
      {"a forced cue is a cue in any case, named without the @ and its extensions",
       {"@McCLANE (V.O.) ^", "Yippee.", "", "@hans", "", "@", "Who?"},
       {"", "cue @McCLANE (V.O.) ^ <McCLANE> | dialogue Yippee. <McCLANE>", "blank ", "",
        "action @hans | blank ", "action @", "action Who?", ""}},
      {"a forced cue is never a transition",
       {"", "@CUT TO:", "", "CUT TO:", ""},
       {"blank ", "", "action @CUT TO: | blank ", "", "transition CUT TO: | blank ", ""}},
      {"a line forced with ! is action, never held as a cue or a transition",
       {"!BANG", "Ann ducks.", "", "!CUT TO:", "", "!SMASH"},
       {"action !BANG", "action Ann ducks.", "blank ", "action !CUT TO:", "blank ", "action !SMASH",
        ""}},
      {"a byte-order mark is skipped at the start of the file only",
       {bom + "INT. HALL", bom + "BOB", "Hi."},
       {"heading INT. HALL", "",
        "cue " + bom + "BOB <" + bom + "BOB> | dialogue Hi. <" + bom + "BOB>", ""}},
      {"a byte-order mark alone is a blank first line",
       {bom, "BOB", "Hi."},
       {"blank ", "", "cue BOB <BOB> | dialogue Hi. <BOB>", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Classify(c.lines), c.calls) << c.name;
  }
}

// Many lines inside one boneyard or note cost nothing but the state that it
// is open: none of them is returned, and the text after it reads as usual.
TEST(FountainLineClassifierTest, LongHiddenStretchesAreSkipped) {
  LineClassifier c;
  size_t returned = 0;
  returned += c.Feed("INT. ROOM /* the rest of the night").size();
  for (int i = 0; i < 100000; ++i) returned += c.Feed("BOB [[ ]] (whispers) Hush.").size();
  returned += c.Feed("*/ [[a note").size();
  for (int i = 0; i < 100000; ++i) returned += c.Feed("").size();
  EXPECT_EQ(returned, 1u);  // the heading
  std::span<const Line> closed = c.Feed("]]Ann wakes.");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].kind, LineKind::Action);
  EXPECT_EQ(closed[0].text, "Ann wakes.");
}

TEST(FountainLineTest, CueNameAndSpeakerKey) {
  EXPECT_EQ(CueName("ANN (O.S.) ^"), "ANN");
  EXPECT_EQ(CueName("BOB (2) SMITH (V.O.)"), "BOB (2) SMITH");
  EXPECT_EQ(SpeakerKey("McCLANE"), "Mcclane");
  EXPECT_EQ(SpeakerKey("\xC3\x89MILE (V.O.)"), "\xC3\x89mile");
  EXPECT_EQ(SpeakerKey(""), "");
}

}  // namespace
}  // namespace base::fountain
