#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace base::text {
namespace {

struct StringCase {
  std::string in;
  std::string want;
};

TEST(TextTest, TrimSpaceUsesUnicodeWhiteSpace) {
  const StringCase cases[] = {
      {"", ""},
      {" \t\n\v\f\rabc \r\n", "abc"},
      {"\xC2\x85"
       "a b"
       "\xC2\xA0",
       "a b"},  // U+0085, U+00A0
      {"\xE1\x9A\x80"
       "x"
       "\xE2\x80\x8A",
       "x"},  // U+1680, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9"
       "x"
       "\xE2\x80\xAF",
       "x"},  // U+2028, U+2029, U+202F
      {"\xE2\x81\x9F"
       "x"
       "\xE3\x80\x80",
       "x"},  // U+205F, U+3000
      {"\xE2\x80\x8B"
       "x"
       "\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "x"
       "\xE2\x80\x8B"},                  // U+200B is not space
      {" \xFF x \xFF ", "\xFF x \xFF"},  // invalid bytes are kept
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(TextTest, IsSpace) {
  for (char32_t r :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
        U'\u2005', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  for (char32_t r : {U'a', U'\0', U'\u200B', U'\uFEFF', U'\u001C', U'\uFFFD'}) {
    EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
}

TEST(TextTest, CaseMapping) {
  const struct {
    std::string in, upper, lower;
  } cases[] = {
      {"Hello, World", "HELLO, WORLD", "hello, world"},
      {"Straße", "STRAßE", "straße"},  // no one-to-one upper case for ß
      {"ÉCOLE élève", "ÉCOLE ÉLÈVE", "école élève"},
      {"ǅ", "Ǆ", "ǆ"},  // title-case digraph
      {"İ", "İ", "i"},
      {"Σίσυφος", "ΣΊΣΥΦΟΣ", "σίσυφος"},
      {"a\xFF"
       "b",
       "A\xEF\xBF\xBD"
       "B",
       "a\xEF\xBF\xBD"
       "b"},  // invalid byte -> U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
  }
}

TEST(TextTest, EqualFold) {
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"Go", "GO", true},
      {"title", "Title", true},
      {"sceneId", "SCENEID", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"", "", true},
      {"k", "\xE2\x84\xAA", true},  // Kelvin sign
      {"S", "\xC5\xBF", true},      // long s
      {"σ", "ς", true},
      {"Σ", "ς", true},
      {"ϑ", "ϴ", true},  // theta symbol and capital theta symbol
      {"ß", "ẞ", true},
      {"straße", "STRASSE", false},  // simple folding only
      {"İ", "i", false},
      {"ı", "I", false},
      {"Ǆ", "ǅ", true},
      {"\xFF", "\xFE", true},  // both read as U+FFFD
      {"é", "É", true},
      {"é", "e", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

TEST(TextTest, DecodeAndCount) {
  const struct {
    std::string in;
    char32_t r;
    size_t size;
  } cases[] = {
      {"", 0xFFFD, 0},
      {"a", 'a', 1},
      {"é", 0xE9, 2},
      {"€x", 0x20AC, 3},
      {"😀", 0x1F600, 4},
      {"\xFF", 0xFFFD, 1},
      {"\xC3", 0xFFFD, 1},              // truncated
      {"\xC0\xAF", 0xFFFD, 1},          // overlong
      {"\xE0\x80\xAF", 0xFFFD, 1},      // overlong
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xEF\xBF\xBD", 0xFFFD, 3},      // a real U+FFFD
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.r, c.r) << Quote(c.in);
    EXPECT_EQ(r.size, c.size) << Quote(c.in);
  }

  EXPECT_EQ(RuneCount("héllo😀"), 6u);
  EXPECT_EQ(RuneCount("a\xFF\xFE"
                      "b"),
            4u);
  EXPECT_EQ(RuneCount("\xE2\x82"), 2u);  // each byte of a cut sequence counts

  EXPECT_TRUE(ValidUTF8("héllo😀"));
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_FALSE(ValidUTF8("a\xFF"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));
  EXPECT_FALSE(ValidUTF8("\xE2\x82"));
}

TEST(TextTest, AppendRune) {
  std::string out;
  for (char32_t r : {U'a', U'é', U'€', U'😀'}) AppendRune(out, r);
  EXPECT_EQ(out, "aé€😀");
  out.clear();
  AppendRune(out, 0xD800);
  AppendRune(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextTest, Quote) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"café ☕ 😀", "\"café ☕ 😀\""},
      {"\xFF"
       "a",
       R"("\xffa")"},
      {"\xC2\xA0", R"("\u00a0")"},      // no-break space is not printable
      {"\xE2\x80\x8B", R"("\u200b")"},  // zero width space
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TextTest, TerminalSafe) {
  const StringCase cases[] = {
      {"", ""},
      {"Act One\tscene 2", "Act One\tscene 2"},
      // A line feed or carriage return would start a line that reads as the
      // program's own.
      {"01ABC\nStatus: up to date", R"(01ABC\x0aStatus: up to date)"},
      {"note\r\nforged\n", R"(note\x0d\x0aforged\x0a)"},
      {"back\\slash and \"quotes\"", "back\\slash and \"quotes\""},
      // Window title (OSC 0 ... BEL), clipboard (OSC 52 ... ST), clear screen.
      {"a\x1b]0;owned\x07z", R"(a\x1b]0;owned\x07z)"},
      {"\x1b]52;c;aGk=\x1b\\", R"(\x1b]52;c;aGk=\x1b\)"},
      {"\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},
      {std::string("nul\x00" "cr\rdel\x7f", 11), R"(nul\x00cr\x0ddel\x7f)"},
      // C1 controls as characters (CSI, OSC, NEL) and the bidirectional
      // overrides and isolates.
      {"\xC2\x9b" "2J\xC2\x9d" "0;t\xC2\x85", R"(\u009b2J\u009d0;t\u0085)"},
      {"abc\xE2\x80\xAE" "cba", R"(abc\u202ecba)"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8"
       "\xE2\x81\xA9",
       R"(\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069)"},
      // Invalid UTF-8: a lone C1 byte, a cut sequence, an overlong slash.
      {"x\x9by", "x\xEF\xBF\xBDy"},
      {"\xE2\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Printable characters beyond ASCII stay as they are.
      {"café ☕ 😀 \xC2\xA0 \xE2\x80\x8F \xEF\xBF\xBD \xE2\x9A\xA0\xEF\xB8\x8F",
       "café ☕ 😀 \xC2\xA0 \xE2\x80\x8F \xEF\xBF\xBD \xE2\x9A\xA0\xEF\xB8\x8F"},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalSafe(c.in), c.want) << Quote(c.in);
}

// The variant for text printed as lines of its own keeps line feeds, and
// only them: it is TerminalSafe in every other respect.
TEST(TextTest, TerminalSafeMultiline) {
  const StringCase cases[] = {
      {"", ""},
      {"Act One\tscene 2\nnext line\n", "Act One\tscene 2\nnext line\n"},
      {"a\r\nb", R"(a\x0d)" "\n" "b"},
      {"a\x1b]0;owned\x07\nz", R"(a\x1b]0;owned\x07)" "\n" "z"},
      {"abc\xE2\x80\xAE" "cba\xC2\x85", R"(abc\u202ecba\u0085)"},
      {"x\x9by", "x\xEF\xBF\xBDy"},
      // Text escaped for one line stays as it is.
      {R"(id\x0aStatus)", R"(id\x0aStatus)"},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalSafeMultiline(c.in), c.want) << Quote(c.in);
}

TEST(TextTest, FormatFloatV) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {25, "25"},
      {1.5, "1.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {33.333333333333336, "33.333333333333336"},
      {0.1, "0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatV(c.v), c.want) << c.want;
}

TEST(TextTest, FormatValue) {
  const struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("text")", "text"},
      {"null", "<nil>"},
      {"true", "true"},
      {"5", "5"},
      {"1000000", "1e+06"},
      {"1.50", "1.5"},
      {R"([1,"a",null,[true]])", "[1 a <nil> [true]]"},
      {R"({"b":2,"a":"x","c":{"z":[]}})", "map[a:x b:2 c:map[z:[]]]"},
      {"[]", "[]"},
      {"{}", "map[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatValue(nlohmann::json::parse(c.json)), c.want) << c.json;
  }
}

}  // namespace
}  // namespace base::text
