/*
 * Tests the colour settings: the profile picked from a fake environment, the SGR parameters a
 * colour gives in each profile, and whether the background is dark, read from a terminal's answer
 * or from COLORFGBG.
 */
#include "tui/color.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tui {
namespace {

// A global, because DetectColorProfile takes a plain function pointer that cannot capture; each
// case points it at its own map just before the call.
std::map<std::string, std::string>* gEnv;
const char* FakeEnv(const char* name) {
  auto it = gEnv->find(name);
  // Returning null for a name not in the map is what tells "unset" from "set but empty": the
  // NO_COLOR "" case still gets kAnsi256.
  return it == gEnv->end() ? nullptr : it->second.c_str();
}

TEST(ColorTest, ProfileFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    Profile want;
  } cases[] = {
      {{}, Profile::kNone},
      {{{"TERM", "dumb"}}, Profile::kNone},
      {{{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, Profile::kNone},
      {{{"TERM", "xterm-256color"}, {"NO_COLOR", ""}}, Profile::kAnsi256},
      {{{"TERM", "tmux-256color"}}, Profile::kAnsi256},
      {{{"TERM", "xterm"}}, Profile::kAnsi16},
      {{{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}, Profile::kTrueColor},
      {{{"TERM", "screen"}, {"COLORTERM", "24bit"}}, Profile::kTrueColor},
  };
  for (auto& c : cases) {
    gEnv = &c.env;
    EXPECT_EQ(DetectColorProfile(FakeEnv), c.want);
  }
}

TEST(ColorTest, SgrPerProfile) {
  Color hex("#5A4FCF");
  EXPECT_EQ(hex.Sgr(Profile::kTrueColor, false), "38;2;90;79;207");
  EXPECT_EQ(hex.Sgr(Profile::kTrueColor, true), "48;2;90;79;207");
  // The 256-colour and 16-colour results are the nearest palette entries to the RGB value, not
  // exact matches.
  EXPECT_EQ(hex.Sgr(Profile::kAnsi256, false), "38;5;62");
  EXPECT_EQ(hex.Sgr(Profile::kAnsi16, false), "94");
  EXPECT_EQ(hex.Sgr(Profile::kNone, false), "");
  EXPECT_EQ(Color("#ffffff").Sgr(Profile::kAnsi256, false), "38;5;231");
  EXPECT_EQ(Color("#808080").Sgr(Profile::kAnsi256, false), "38;5;244");
  EXPECT_EQ(Color("1").Sgr(Profile::kAnsi16, false), "31");
  // Palette indices below 16 keep their basic codes even in the 256 profile (background here),
  // while 99 below uses the extended "38;5;" form.
  EXPECT_EQ(Color("12").Sgr(Profile::kAnsi256, true), "104");
  EXPECT_EQ(Color("99").Sgr(Profile::kAnsi256, false), "38;5;99");
  // An index beyond the 16 basic colours is reduced to a basic code when the profile has only 16.
  EXPECT_EQ(Color("196").Sgr(Profile::kAnsi16, false), "91");
  EXPECT_EQ(Color("#abc"), Color("#aabbcc"));
  // Each of these is rejected: too few hex digits, non-hex digits, an index out of 0..255, and
  // colour names.
  for (const char* bad : {"", "#12345", "#GGGGGG", "256", "-1", "red"}) {
    EXPECT_TRUE(Color(bad).IsNone()) << bad;
    EXPECT_EQ(Color(bad).Sgr(Profile::kTrueColor, false), "") << bad;
  }
}

TEST(ColorTest, BackgroundFromTerminalAnswer) {
  EXPECT_EQ(ParseBackgroundReply("\x1b]11;rgb:0000/0000/0000\x07"), true);
  EXPECT_EQ(ParseBackgroundReply("\x1b]11;rgb:ffff/ffff/ffff\x1b\\"), false);
  // Two-digit components are accepted as well as four-digit ones.
  EXPECT_EQ(ParseBackgroundReply("\x1b]11;rgb:fd/f6/e3\x07"), false);
  // An rgba answer is read too; its fourth component plays no part here.
  EXPECT_EQ(ParseBackgroundReply("\x1b]11;rgba:2020/2020/2020/ffff\x07"), true);
  EXPECT_EQ(ParseBackgroundReply("\x1b[?62c"), std::nullopt);
  EXPECT_EQ(ParseBackgroundReply("\x1b]11;rgb:zz/00/00\x07"), std::nullopt);
}

TEST(ColorTest, BackgroundFromColorFgBg) {
  EXPECT_EQ(ParseColorFgBg("15;0"), true);
  EXPECT_EQ(ParseColorFgBg("0;15"), false);
  // With three fields the last one is the background.
  EXPECT_EQ(ParseColorFgBg("0;default;7"), false);
  // "default" as the background gives no answer, although a foreground is given.
  EXPECT_EQ(ParseColorFgBg("15;default"), std::nullopt);
  EXPECT_EQ(ParseColorFgBg(""), std::nullopt);
}

}  // namespace
}  // namespace tui
