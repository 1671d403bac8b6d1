#include "internal/render/markdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/width.h"
#include "tui/ansi.h"
#include "tui/color.h"
#include "tui/testing/color_scope.h"
#include "testing/golden.h"

namespace workbench::render {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A terminal renderer that records the widths it was made for and echoes its
// input in brackets, or fails when told to.
struct Probe {
  std::vector<int> made;
  bool failCreate = false;
  bool failRender = false;
  std::string output;  // when set, returned instead of the echo
};

class ProbeRenderer : public TermRenderer {
 public:
  explicit ProbeRenderer(Probe* probe) : probe_(probe) {}
  base::Result<std::string> Render(std::string_view markdown) override {
    if (probe_->failRender) return base::Error("render failed");
    if (!probe_->output.empty()) return probe_->output;
    return "[" + std::string(markdown) + "]";
  }

 private:
  Probe* probe_;
};

MarkdownRenderer::Factory ProbeFactory(Probe* probe) {
  return [probe](int wrap) -> base::Result<std::unique_ptr<TermRenderer>> {
    if (probe->failCreate) return base::Error("create failed");
    probe->made.push_back(wrap);
    return std::unique_ptr<TermRenderer>(std::make_unique<ProbeRenderer>(probe));
  };
}

TEST(CutForRenderTest, CutsAtTheLastLineEndOrCharacterWithinTheLimit) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"ab\ncd\n", 6, "ab\ncd\n"},  // within the limit: whole
      {"ab\ncd\n", 5, "ab\n"},
      {"ab\ncd\n", 3, "ab\n"},
      {"| a | b |\n| - | - |\n| 1 | 2 |\n", 20, "| a | b |\n| - | - |\n"},
      {"abcdef", 4, "abcd"},             // one line: cut by bytes
      {"a\xc3\xa9\xc3\xa9", 4, "a\xc3\xa9"},  // never inside a character
      {"\xe6\x97\xa5\xe6\x9c\xac", 5, "\xe6\x97\xa5"},
      {"\xe6\x97\xa5", 2, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutForRender(c.text, c.max), c.want) << testing::PrintToString(c.text) << " " << c.max;
  }
  const std::string big(kMaxRenderBytes + 10, 'x');
  EXPECT_EQ(CutForRender(big).size(), kMaxRenderBytes);
}

// A line with more cells than a table may have goes to the renderer with
// its "|" escaped, so it is drawn as text; narrower tables are left alone.
TEST(MarkdownRendererTest, LinesOfTooManyCellsAreDrawnAsText) {
  Probe probe;
  MarkdownRenderer r(ProbeFactory(&probe));
  auto row = [](size_t bars) {
    std::string line;
    for (size_t i = 0; i < bars; ++i) line += "|x";
    return line;
  };
  auto escapedRow = [](size_t bars) {
    std::string line;
    for (size_t i = 0; i < bars; ++i) line += "\\|x";
    return line;
  };
  const std::string fits = row(kMaxTableCells);
  EXPECT_EQ(r.Render(fits + "\n" + fits, 80), "[" + fits + "\n" + fits + "]\n");
  EXPECT_EQ(r.Render(fits + "\n" + row(kMaxTableCells + 1), 80),
            "[" + fits + "\n" + escapedRow(kMaxTableCells + 1) + "]\n");
  // An escaped bar stays as it is; the others of its line are escaped.
  EXPECT_EQ(r.Render("a\\|b" + row(kMaxTableCells), 80),
            "[a\\|b" + escapedRow(kMaxTableCells) + "]\n");

  // With the standard renderer a table of 2,000 columns is text, not rules.
  std::string wide = row(2000) + "|\n";
  std::string rule;
  for (int i = 0; i < 2000; ++i) rule += "|-";
  wide += rule + "|\n" + row(2000) + "|\n";
  const std::string drawn = tui::StripAnsi(MarkdownRenderer().Render(wide, 80));
  EXPECT_THAT(drawn, Not(HasSubstr("┼")));
  EXPECT_THAT(drawn, HasSubstr("|x|x|x"));
}

TEST(MarkdownRendererTest, BlankContentIsEmptyAndMakesNoRenderer) {
  Probe probe;
  MarkdownRenderer r(ProbeFactory(&probe));
  for (const char* blank : {"", " ", "\n\n\n", " \t\r\n  \n", "\x1b[31m\n"}) {
    EXPECT_EQ(r.Render(blank, 80), "") << "content " << testing::PrintToString(blank);
  }
  EXPECT_TRUE(probe.made.empty());
  EXPECT_FALSE(r.HasRenderer());
  EXPECT_EQ(r.RendererWrap(), 0);
}

TEST(MarkdownRendererTest, WidthsBelowTheMinimumRenderAtTheMinimum) {
  struct Case {
    int width;
    int wrap;
  } cases[] = {{0, 24}, {-5, 24}, {1, 24}, {23, 24}, {24, 24}, {25, 25}, {120, 120}};
  for (const Case& c : cases) {
    Probe probe;
    MarkdownRenderer r(ProbeFactory(&probe));
    EXPECT_EQ(r.Render("text", c.width), "[text]\n");
    EXPECT_EQ(probe.made, std::vector<int>{c.wrap}) << "width " << c.width;
    EXPECT_EQ(r.RendererWrap(), c.wrap);
  }
}

TEST(MarkdownRendererTest, KeepsOneRendererPerWidth) {
  Probe probe;
  MarkdownRenderer r(ProbeFactory(&probe));
  r.Render("a", 40);
  r.Render("b", 40);
  r.Render("c", 10);  // raised to 24: another width
  r.Render("d", 0);   // also 24: same renderer
  r.Render("e", 40);  // back to the first width: made again
  EXPECT_EQ(probe.made, (std::vector<int>{40, 24, 40}));
  EXPECT_EQ(r.RendererWrap(), 40);
}

TEST(MarkdownRendererTest, TrimsTheContentAndEndsInOneNewLine) {
  Probe probe;
  MarkdownRenderer r(ProbeFactory(&probe));
  EXPECT_EQ(r.Render("\n\n    indented first line\nsecond  \n\n", 40),
            "[indented first line\nsecond]\n");
  for (const char* rendered : {"x", "x\n", "x\n\n\n\n"}) {
    probe.output = rendered;
    EXPECT_EQ(r.Render("anything", 40), "x\n") << testing::PrintToString(rendered);
  }
}

TEST(MarkdownRendererTest, FailuresGiveTheTrimmedTextAndReleaseTheLock) {
  Probe probe;
  MarkdownRenderer r(ProbeFactory(&probe));
  probe.failCreate = true;
  EXPECT_EQ(r.Render("  *keep* me \n", 40), "*keep* me\n");
  EXPECT_FALSE(r.HasRenderer());  // would deadlock if the lock were still held
  EXPECT_EQ(r.RendererWrap(), 0);

  probe.failCreate = false;
  EXPECT_EQ(r.Render("ok", 50), "[ok]\n");
  // A failed creation for a new width leaves the old renderer in place.
  probe.failCreate = true;
  EXPECT_EQ(r.Render("other", 60), "other\n");
  EXPECT_EQ(r.RendererWrap(), 50);

  probe.failCreate = false;
  probe.failRender = true;
  EXPECT_EQ(r.Render("\n# title\n", 50), "# title\n");
  EXPECT_EQ(r.RendererWrap(), 50);
  probe.failRender = false;
  EXPECT_EQ(r.Render("again", 50), "[again]\n");
  EXPECT_EQ(probe.made, std::vector<int>{50});
}

TEST(MarkdownRendererTest, OutsideControlSequencesNeverReachTheTerminal) {
  Probe probe;
  MarkdownRenderer r(ProbeFactory(&probe));
  EXPECT_EQ(r.Render("a\x1b]0;owned\x07 b\x1b[2J\r\n", 40), "[a b]\n");
  probe.failRender = true;
  EXPECT_EQ(r.Render("x\x1b[31my", 40), "xy\n");

  MarkdownRenderer real;
  std::string out = real.Render(
      "# T\x1b[H\n\n`c\x1b[2Jd` and \xc2\x9b"
      "31m text",
      40);
  EXPECT_THAT(out, Not(HasSubstr("\x1b")));
  EXPECT_EQ(out, "# T\n\ncd and  text\n");
}

// Character references are decoded by the parser, after the raw control
// bytes were removed: what they decode to is drawn as a visible escape in
// every kind of text the renderer draws, and the only escape sequences left
// in a coloured rendering are the renderer's own styles.
TEST(MarkdownRendererTest, DecodedControlCharactersAreDrawnAsVisibleEscapes) {
  struct Case {
    const char* name;
    const char* markdown;
    const char* want;  // plain profile
  } cases[] = {
      {"retitle in text", "a &#27;]2;PWNED&#7; b", "a \\x1b]2;PWNED\\x07 b\n"},
      {"colours in text", "&#27;[31mRED&#x1b;[0m", "\\x1b[31mRED\\x1b[0m\n"},
      {"reversal in text", "ab&#x202e;cd&#8295;e", "ab\\u202ecd\\u2067e\n"},
      {"C1 introducer", "x&#x9b;2Jy&#133;z", "x\\u009b2Jy\\u0085z\n"},
      {"emphasis", "*&#27;[2J* **&#x7f;**", "\\x1b[2J \\x7f\n"},
      {"heading", "## T&#27;]0;x&#7;", "## T\\x1b]0;x\\x07\n"},
      {"list item", "- &#27;[5m", "• \\x1b[5m\n"},
      {"quote", "> &#x202e;q", "│ \\u202eq\n"},
      {"link text and destination", "[a&#27;](http://x/&#27;]2;P&#7;)",
       "a\\x1b (http://x/\\x1b]2;P\\x07)\n"},
      {"link title is not drawn", "[a](http://x \"&#27;]2;T&#7;\")", "a (http://x)\n"},
      {"reference link", "[a][r]\n\n[r]: http://x/&#x202e; \"&#7;\"", "a (http://x/\\u202e)\n"},
      {"image alt text", "![&#x202e;A&#27;&#7;](i.png)", "\\u202eA\\x1b\\x07 (i.png)\n"},
      {"table cells", "| h&#27; | b |\n|---|---|\n| &#x202e; | &#7; |",
       "h\\x1b  │ b\n───────┼─────\n\\u202e │ \\x07\n"},
      // Code is not decoded: its references stay as written.
      {"code span", "`&#27;[2J`", "&#27;[2J\n"},
      {"code block", "```\n&#27;]2;x&#7;\n```", "  &#27;]2;x&#7;\n"},
  };
  std::string all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarkdownRenderer r;
    EXPECT_EQ(r.Render(c.markdown, 40), c.want);
    all += std::string(c.markdown) + "\n\n";
  }

  MarkdownRenderer plain;
  const std::string drawn = plain.Render(all, 60);
  EXPECT_EQ(base::text::TerminalSafeMultiline(drawn), drawn) << "a control character was drawn";
  std::string styled;
  {
    tui::testing::ColorScope scope(tui::Profile::kTrueColor, true);
    MarkdownRenderer coloured;
    styled = coloured.Render(all, 60);
  }
  EXPECT_NE(styled, drawn);
  EXPECT_EQ(tui::StripAnsi(styled), drawn);
  // Every escape left is a style of the renderer's own: ESC [ digits and ";" m.
  for (size_t at = styled.find('\x1b'); at != std::string::npos; at = styled.find('\x1b', at + 1)) {
    size_t end = at + 1;
    ASSERT_LT(end, styled.size());
    ASSERT_EQ(styled[end], '[') << "at byte " << at;
    ++end;
    while (end < styled.size() && (std::isdigit(static_cast<unsigned char>(styled[end])) ||
                                   styled[end] == ';')) {
      ++end;
    }
    ASSERT_LT(end, styled.size());
    EXPECT_EQ(styled[end], 'm') << "at byte " << at;
  }
}

TEST(MarkdownRendererTest, ConcurrentCallsShareOneRecord) {
  MarkdownRenderer r;
  const std::string doc = "# Title\n\nSome *text* that wraps at the width given.\n\n- a\n- b\n";
  const std::string at30 = r.Render(doc, 30);
  const std::string at50 = r.Render(doc, 50);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        bool narrow = (t + i) % 2 == 0;
        if (r.Render(doc, narrow ? 30 : 50) != (narrow ? at30 : at50)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(MarkdownRendererTest, RecordsOnSeveralThreadsRenderAlike) {
  const std::string doc = "| a | b |\n|---|---|\n| 1 | ~~2~~ |\n";
  const std::string want = MarkdownRenderer().Render(doc, 40);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        MarkdownRenderer own;
        if (own.Render(doc, 40) != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(want, "a │ b\n──┼──\n1 │ 2\n");
}

TEST(MarkdownRendererTest, NewMarkdownRendererIsEmpty) {
  auto r = NewMarkdownRenderer();
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->HasRenderer());
  EXPECT_EQ(r->RendererWrap(), 0);
  EXPECT_EQ(r->Render("Hello", 0), "Hello\n");
  EXPECT_TRUE(r->HasRenderer());
  EXPECT_EQ(r->RendererWrap(), kMinWrapWidth);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Set TAVIK_UPDATE_GOLDEN=1 to rewrite the golden files after a deliberate
// change of the look, then read the diff.
TEST(MarkdownRendererTest, GoldenPlainRendering) {
  const std::string dir = std::string(TAVIK_SOURCE_DIR) + "/workbench/code/internal/render/testdata/";
  const std::string doc = ReadFile(dir + "showcase.md");
  ASSERT_FALSE(doc.empty());
  for (int width : {32, 72}) {
    MarkdownRenderer r;
    const std::string got = r.Render(doc, width);
    const std::string golden = dir + "showcase.w" + std::to_string(width) + ".golden";
    SCOPED_TRACE("width " + std::to_string(width));
    testkit::ExpectGolden(golden, got);
    for (std::string_view line : tui::SplitLines(got)) {
      EXPECT_LE(base::text::DisplayWidth(line), width) << "line «" << line << "»";
    }
  }
}

}  // namespace
}  // namespace workbench::render
