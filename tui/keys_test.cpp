/*
 * Exercises KeyDecoder through its public calls only, comparing decoded messages as short strings.
 * Most tests run DecodeAll, which feeds a whole input and then flushes it, as a caller would after
 * an idle pause. Other tests drive Feed, Pending, InPaste and Flush by hand to check cut input,
 * byte-by-byte delivery, bracketed paste across reads and the resolution of a lone ESC. The tests
 * cover key names, ctrl letters, modifier forms, swallowed terminal answers and paste clean-up.
 */
#include "tui/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tui {
namespace {

// Renders decoded messages as "key:<name>" / "paste:<text>" for comparison.
std::vector<std::string> Describe(const std::vector<Msg>& msgs) {
  // Any message that is neither a key nor a paste shows as "?", so an unexpected type fails the
  // comparison visibly.
  std::vector<std::string> out;
  for (const Msg& m : msgs) {
    if (auto* k = m.As<KeyMsg>()) {
      out.push_back("key:" + k->Key);
    } else if (auto* p = m.As<PasteMsg>()) {
      out.push_back("paste:" + p->Text);
    } else {
      out.push_back("?");
    }
  }
  return out;
}

// Flush after Feed resolves what is still pending, so a lone "\x1b" becomes esc and "\x1b["
// becomes alt+[.
std::vector<std::string> DecodeAll(std::string_view bytes) {
  KeyDecoder d;
  std::vector<Msg> msgs = d.Feed(bytes);
  for (auto& m : d.Flush()) msgs.push_back(std::move(m));
  return Describe(msgs);
}

TEST(KeyDecoderTest, KeyNames) {
  struct Case {
    std::string bytes;
    std::string key;
  } cases[] = {
      {"\x1b[A", "up"},
      {"\x1b[B", "down"},
      {"\x1b[C", "right"},
      {"\x1b[D", "left"},
      {"\x1bOA", "up"},
      {"\x1bOB", "down"},
      {"\x1bOC", "right"},
      {"\x1bOD", "left"},
      {"\x1b[5~", "pgup"},
      {"\x1b[6~", "pgdown"},
      {"\x1b[H", "home"},
      {"\x1b[F", "end"},
      {"\x1bOH", "home"},
      {"\x1bOF", "end"},
      {"\x1b[1~", "home"},
      {"\x1b[4~", "end"},
      {"\x1b[7~", "home"},
      {"\x1b[8~", "end"},
      {"\x1b[3~", "delete"},
      {"\x1b[2~", "insert"},
      {"\t", "tab"},
      {"\x1b[Z", "shift+tab"},
      {"\r", "enter"},
      {"\x1b", "esc"},
      {"\x7f", "backspace"},
      {" ", " "},
      {"a", "a"},
      {"A", "A"},
      {"~", "~"},
      {"é", "é"},
      {"日", "日"},
      {"\U0001F600", "\U0001F600"},
      {"\x1bOP", "f1"},
      {"\x1b[15~", "f5"},
      {"\x1b[24~", "f12"},
      {"\x1b[1;5A", "ctrl+up"},
      {"\x1b[1;2B", "shift+down"},
      {"\x1b[1;3C", "alt+right"},
      {"\x1b[5;5~", "ctrl+pgup"},
      {"\x1b"
       "a",
       "alt+a"},
      {"\x1b\x7f", "alt+backspace"},
      {"\x1b\r", "alt+enter"},
      {"\x1b[", "alt+["},
      {std::string("\0", 1), "ctrl+@"},
  };
  // Each input must yield exactly one key, with no extra message before or after it.
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeAll(c.bytes), std::vector<std::string>{"key:" + c.key}) << c.key;
  }
}

TEST(KeyDecoderTest, EveryCtrlLetter) {
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    // letter - 'a' + 1 maps 'a' to 0x01; for example, 'c' gives 0x03.
    std::string bytes(1, static_cast<char>(letter - 'a' + 1));
    std::string want = "ctrl+" + std::string(1, letter);
    // The terminal sends ctrl+i and ctrl+m as tab and enter.
    if (letter == 'i') want = "tab";
    if (letter == 'm') want = "enter";
    EXPECT_EQ(DecodeAll(bytes), std::vector<std::string>{"key:" + want}) << letter;
  }
}

TEST(KeyDecoderTest, PrintableKeysCarryTheirText) {
  KeyDecoder d;
  // Five messages: x, space, é, tab and alt+b. Only the three printable characters carry Text.
  auto msgs = d.Feed(
      "x é\t\x1b"
      "b");
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0].As<KeyMsg>()->Text, "x");
  EXPECT_EQ(msgs[1].As<KeyMsg>()->Text, " ");
  EXPECT_EQ(msgs[2].As<KeyMsg>()->Text, "é");
  EXPECT_EQ(msgs[3].As<KeyMsg>()->Text, "");  // tab
  EXPECT_EQ(msgs[4].As<KeyMsg>()->Key, "alt+b");
  EXPECT_EQ(msgs[4].As<KeyMsg>()->Text, "");
}

TEST(KeyDecoderTest, SeveralKeysInOneRead) {
  EXPECT_EQ(DecodeAll("ab\x1b[Aq\r"),
            (std::vector<std::string>{"key:a", "key:b", "key:up", "key:q", "key:enter"}));
  // Two escapes typed quickly are two esc keys.
  EXPECT_EQ(DecodeAll("\x1b\x1b"), (std::vector<std::string>{"key:esc", "key:esc"}));
  // ESC ESC [A: esc, then up.
  EXPECT_EQ(DecodeAll("\x1b\x1b[A"), (std::vector<std::string>{"key:esc", "key:up"}));
}

// Each input is decoded whole and then one byte at a time; both runs must agree. Pending false at
// the end means no byte stays buffered once a sequence is complete.
TEST(KeyDecoderTest, SplitReadsWaitForTheRest) {
  const std::string inputs[] = {"\x1b[1;5A", "\x1b[6~",    "\x1bOA",
                                "日本",      "\U0001F600", "\x1b[200~p q\x1b[201~"};
  for (const std::string& in : inputs) {
    KeyDecoder whole;
    auto want = Describe(whole.Feed(in));
    // Every cut point, fed byte by byte.
    KeyDecoder d;
    std::vector<Msg> got;
    // Messages from every Feed call are collected, because a sequence completes in whichever call
    // supplies its last byte.
    for (char c : in) {
      for (auto& m : d.Feed(std::string(1, c))) got.push_back(std::move(m));
    }
    EXPECT_FALSE(d.Pending()) << in;
    EXPECT_EQ(Describe(got), want) << in;
  }
}

// Feed alone never reports a lone ESC; only Flush does. The same decoder is reused afterwards, so
// Flush must leave it empty.
TEST(KeyDecoderTest, LoneEscWaitsForFlush) {
  KeyDecoder d;
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(Describe(d.Flush()), std::vector<std::string>{"key:esc"});
  EXPECT_FALSE(d.Pending());
  // A sequence that continues in the next read is not an esc.
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_EQ(Describe(d.Feed("[B")), std::vector<std::string>{"key:down"});
}

// Each input must decode to nothing, even after Flush.
TEST(KeyDecoderTest, TerminalAnswersAndUnknownSequencesTypeNothing) {
  const std::string inputs[] = {
      "\x1b]11;rgb:0000/0000/0000\x07",    // background colour answer
      "\x1b]11;rgb:ffff/ffff/ffff\x1b\\",  // same, ended by ST
      "\x1b[?62;22c",                      // device attributes
      "\x1b[12;40R",                       // cursor position
      "\x1b[<0;10;5M",                     // mouse
      "\x1b[I",
      "\x1b[O",  // focus
      "\x1b[99~",
      "\x1b[1;5X",         // unknown
      "\x1bP1$r0m\x1b\\",  // DCS answer
      "\xc2\x9b",          // C1 control typed as text
      "\xff",              // invalid byte
  };
  for (const std::string& in : inputs) {
    EXPECT_TRUE(DecodeAll(in).empty()) << testing::PrintToString(in);
  }
  // The colour answer is swallowed whole, and the byte after it still types normally.
  EXPECT_EQ(DecodeAll("\x1b]11;rgb:0/0/0\x07x"), std::vector<std::string>{"key:x"});
}

// Control bytes and escape sequences inside a paste are removed from the text rather than acted on
// as keys, and line endings are normalised to LF.
TEST(KeyDecoderTest, PasteIsOneMessage) {
  struct Case {
    std::string bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"\x1b[200~/tmp/my film.fountain\x1b[201~", {"paste:/tmp/my film.fountain"}},
      // Keys inside a paste are text, never commands.
      {"\x1b[200~q\x1b[Actrl\x03\x1b[201~", {"paste:qctrl"}},
      {"\x1b[200~a\r\nb\rc\x1b[201~", {"paste:a\nb\nc"}},
      {"\x1b[200~\x1b]0;evil\x07ok\x1b[201~", {"paste:ok"}},
      {"x\x1b[200~mid\x1b[201~y", {"key:x", "paste:mid", "key:y"}},
      {"\x1b[200~\x1b[201~", {"paste:"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeAll(c.bytes), c.want) << testing::PrintToString(c.bytes);
  }
}

// The end marker is cut as "\x1b[20" / "1~", so DecodePaste must keep that tail until the next
// read completes it.
TEST(KeyDecoderTest, PasteSplitAcrossReadsAndEndMarker) {
  KeyDecoder d;
  EXPECT_TRUE(d.Feed("\x1b[200~first part ").empty());
  EXPECT_TRUE(d.InPaste());
  EXPECT_TRUE(d.Feed("second\x1b[20").empty());
  EXPECT_EQ(Describe(d.Feed("1~z")),
            (std::vector<std::string>{"paste:first part second", "key:z"}));
  EXPECT_FALSE(d.InPaste());
}

// Flush delivers a paste whose end never came, and the decoder then decodes keys again.
TEST(KeyDecoderTest, UnfinishedPasteIsDeliveredOnFlush) {
  KeyDecoder d;
  EXPECT_TRUE(d.Feed("\x1b[200~half").empty());
  EXPECT_EQ(Describe(d.Flush()), std::vector<std::string>{"paste:half"});
  EXPECT_EQ(Describe(d.Feed("k")), std::vector<std::string>{"key:k"});
}

}  // namespace
}  // namespace tui
