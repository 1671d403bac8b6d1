/*
 * Drives TextInput through Update with Key messages and PasteMsg, then checks Value, Position and
 * the rendered View. Key gives printable keys their text and named keys none, as the program does.
 * Most cases begin from Focused, which leaves the cursor at the end of the starting text.
 */
#include "tui/textinput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/color.h"
#include "tui/testing/keys.h"

namespace tui {
namespace {

using testing::Key;


// SetValue does not depend on focus. It leaves the cursor at the end of the text, which is where
// every table case starts.
TextInput Focused(const std::string& value) {
  TextInput in;
  in.Focus();
  in.SetValue(value);
  return in;
}

TEST(TextInputTest, EditingKeys) {
  struct Case {
    std::string start;  // the cursor starts at its end
    std::vector<std::string> keys;
    std::string value;
    int cursor;
  };
  // Each row gives the starting text, the keys pressed in order, and the expected value and cursor
  // position.
  const std::vector<Case> cases = {
      {"", {"a", "b", "c"}, "abc", 3},
      {"abc", {"left", "left", "X"}, "aXbc", 2},
      {"abc", {"home", "X", "end", "Y"}, "XabcY", 5},
      {"abc", {"ctrl+a", "right", "ctrl+f", "ctrl+b"}, "abc", 1},
      {"abc", {"backspace"}, "ab", 2},
      {"abc", {"home", "backspace"}, "abc", 0},
      {"abc", {"home", "delete"}, "bc", 0},
      {"abc", {"delete"}, "abc", 3},
      {"abc", {"left", "ctrl+h", "ctrl+d"}, "a", 1},
      {"one two  three", {"ctrl+w"}, "one two  ", 9},
      {"one two  three", {"alt+backspace", "alt+backspace"}, "one ", 4},
      {"one two three", {"alt+left", "alt+left"}, "one two three", 4},
      {"one two three", {"home", "alt+right", "alt+f"}, "one two three", 7},
      {"one two three", {"home", "alt+d"}, " two three", 0},
      {"one two three", {"alt+b", "ctrl+k"}, "one two ", 8},
      {"one two three", {"alt+b", "ctrl+u"}, "three", 0},
      {"ab", {" ", "c"}, "ab c", 4},
      {"ab", {"alt+x", "ctrl+z", "enter", "tab", "up"}, "ab", 2},  // type nothing
      {"日本", {"left", "語"}, "日語本", 2},
      {"e\u0301x", {"left", "backspace"}, "x", 0},  // a letter with its accent is one character
  };
  for (const Case& c : cases) {
    TextInput in = Focused(c.start);
    // EXPECT_FALSE on each Update checks that no key ever answers with a command.
    for (const auto& k : c.keys) EXPECT_FALSE(in.Update(Key(k)));
    std::string what = c.start + " " + ::testing::PrintToString(c.keys);
    EXPECT_EQ(in.Value(), c.value) << what;
    EXPECT_EQ(in.Position(), c.cursor) << what;
  }
}

TEST(TextInputTest, PasteIsCleanedAndLimited) {
  TextInput in = Focused("ab");
  in.Update(Key("left"));
  // The escape sequence and the bell are dropped, leaving six characters inserted after "a", so
  // the cursor moves from 1 to 7.
  in.Update(PasteMsg{"1\n2\t3\x1b[31m4\x07"});
  EXPECT_EQ(in.Value(), "a1 2 34b");
  EXPECT_EQ(in.Position(), 7);

  TextInput limited;
  limited.CharLimit = 5;
  limited.Focus();
  limited.Update(PasteMsg{"日本語テキスト"});
  // Only the first 5 of the 7 clusters fit. Later, "x" only fits once delete has freed one place.
  EXPECT_EQ(limited.Value(), "日本語テキ");
  limited.Update(Key("x"));
  EXPECT_EQ(limited.Value(), "日本語テキ");
  limited.Update(Key("home"));
  limited.Update(Key("delete"));
  limited.Update(Key("x"));
  EXPECT_EQ(limited.Value(), "x本語テキ");
  limited.SetValue("abcdefgh");
  // SetValue is cut at the limit as well, and the cursor goes to the end at 5.
  EXPECT_EQ(limited.Value(), "abcde");
  EXPECT_EQ(limited.Position(), 5);
}

TEST(TextInputTest, OnlyAFocusedInputTakesInput) {
  TextInput in;
  in.SetValue("ab");
  in.Update(Key("c"));
  in.Update(PasteMsg{"zz"});
  EXPECT_EQ(in.Value(), "ab");
  EXPECT_FALSE(in.Focused());
  EXPECT_FALSE(in.Focus());
  EXPECT_TRUE(in.Focused());
  in.Update(Key("c"));
  in.Blur();
  in.Update(Key("d"));
  EXPECT_EQ(in.Value(), "abc");
}

TEST(TextInputTest, ViewShowsPromptPlaceholderAndCursorCell) {
  TextInput in;
  in.Placeholder = "My Screenplay";
  EXPECT_EQ(in.View(), "> My Screenplay");
  in.Focus();
  EXPECT_EQ(in.View(), "> My Screenplay");
  in.SetValue("Pilot");
  // The cursor at the end is drawn on a blank cell.
  EXPECT_EQ(in.View(), "> Pilot ");
  in.Blur();
  EXPECT_EQ(in.View(), "> Pilot");
  in.Prompt = "";
  EXPECT_EQ(in.View(), "Pilot");

  TextInput bare;
  bare.Focus();
  EXPECT_EQ(bare.View(), ">  ");
}

TEST(TextInputTest, CursorIsDrawnInReverseVideo) {
  // The profile is restored manually at the end. EXPECT_EQ does not return early, so that restore
  // is reached.
  Profile saved = ColorProfile();
  SetColorProfile(Profile::kAnsi16);
  TextInput in = Focused("ab");
  in.Update(Key("left"));
  EXPECT_EQ(in.View(), "> a\x1b[7mb\x1b[0m");
  in.Update(Key("end"));
  EXPECT_EQ(in.View(), "> ab\x1b[7m \x1b[0m");
  SetColorProfile(saved);
}

TEST(TextInputTest, LongTextScrollsToKeepTheCursorInView) {
  TextInput in = Focused("abcdefgh");
  in.Width = 5;
  EXPECT_EQ(in.View(), "> efgh ");  // four characters and the cursor cell
  in.Update(Key("home"));
  EXPECT_EQ(in.View(), "> abcde");
  for (int i = 0; i < 6; ++i) in.Update(Key("right"));
  // After home and six rights the cursor is at 6. offset_ advances until span(offset, 7) is at
  // most 5, which is at 2, so "cdefg" fills the window.
  EXPECT_EQ(in.View(), "> cdefg");
  in.Update(Key("ctrl+k"));
  // ctrl+k cuts the text to "abcdef" with the cursor at 6. span(1, 7) is 6, which is more than 5,
  // so the window stays at offset 2 and shows the cursor cell.
  EXPECT_EQ(in.View(), "> cdef ");
  in.SetValue("abcdefgh");
  EXPECT_EQ(in.View(), "> efgh ");
  for (int i = 0; i < 3; ++i) in.Update(Key("left"));
  in.Update(Key("ctrl+k"));
  // After the three lefts the cursor is at 5 with the window at 4, and ctrl+k cuts the text to
  // "abcde". span(1, 6) = 5 fits, so offset_ moves back to 1.
  EXPECT_EQ(in.View(), "> bcde ");  // text deleted at the right lets the left back in

  // Widths are display columns.
  TextInput wide = Focused("日本語");
  wide.Width = 4;
  // The cells are 2, 2, 2 and 1 for the end cursor. Only from offset 2 does span(2, 4) = 3 fit in
  // 4 columns.
  EXPECT_EQ(wide.View(), "> 語 ");
  wide.Update(Key("home"));
  EXPECT_EQ(wide.View(), "> 日本");
}

}  // namespace
}  // namespace tui
