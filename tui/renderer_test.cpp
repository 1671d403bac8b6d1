#include "tui/renderer.h"

#include <gtest/gtest.h>

namespace tui {
namespace {

TEST(RendererTest, FirstFrameIsFullAndCut) {
  Renderer r;
  r.Resize(5, 2);
  EXPECT_EQ(r.Frame("abcdefg\n日本語\nthird"), "\x1b[H\x1b[2J\x1b[1;1Habcde\x1b[2;1H日本\x1b[K");
}

TEST(RendererTest, OnlyChangedLinesAreRedrawn) {
  Renderer r;
  r.Resize(10, 5);
  r.Frame("one\ntwo\nthree");
  EXPECT_EQ(r.Frame("one\ntwo\nthree"), "");
  EXPECT_EQ(r.Frame("one\nTWO\nthree"), "\x1b[2;1HTWO\x1b[K");
  // Fewer lines: the rows that are gone are cleared.
  EXPECT_EQ(r.Frame("one"), "\x1b[2;1H\x1b[K\x1b[3;1H\x1b[K");
}

TEST(RendererTest, ResizeRepaintsEverything) {
  Renderer r;
  r.Resize(10, 5);
  r.Frame("a\nb");
  r.Resize(3, 1);
  EXPECT_EQ(r.Frame("a\nb"), "\x1b[H\x1b[2J\x1b[1;1Ha\x1b[K");
}

TEST(RendererTest, StyledLinesAreClosed) {
  Renderer r;
  r.Resize(3, 1);
  EXPECT_EQ(r.Frame("\x1b[1mbold\x1b[0m"), "\x1b[H\x1b[2J\x1b[1;1H\x1b[1mbol\x1b[0m\x1b[0m");
}

TEST(RendererTest, ControlCharactersCannotMoveTheCursor) {
  Renderer r;
  r.Resize(6, 1);
  // A tab is blanks and counts towards the width; CR, BS and BEL vanish.
  EXPECT_EQ(r.Frame("a\tbcdef\r\b\x07"), "\x1b[H\x1b[2J\x1b[1;1Ha    b");
}

TEST(RendererTest, UnknownSizeDrawsNothing) {
  Renderer r;
  EXPECT_EQ(r.Frame("x"), "");
}

}  // namespace
}  // namespace tui
