// Styles and layout of terminal text blocks.
//
// A Style is a value: every setter returns a changed copy, so shared styles
// stay as they are. Render applies its steps in one fixed order:
//   1. tabs become four blanks, "\r\n" becomes "\n";
//   2. with a width, lines are word-wrapped to the width less the
//      horizontal padding (words longer than that are broken);
//   3. bold, italic, underline and colours are applied to each line;
//   4. lines are aligned to the block's width (the set width less padding, or
//      the widest line), then padded; with a height, blank lines are added
//      (per the vertical alignment) until the block has that many lines;
//   5. the border is drawn around, then the margins are added.
// So a width or height includes the padding and excludes border and margin:
// a rounded box of width 20 is 20 columns inside its border. Width and height
// never cut: text that cannot fit makes the block taller; a block taller than
// its height stays so (the renderer cuts what the terminal cannot show).
//
// Colours render through the process-wide profile (tui/color.h); with
// Profile::kNone a rendered block is plain text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/color.h"

namespace tui {

// Position along an axis: 0 is top or left, 1 bottom or right, 0.5 centre.
using Position = double;
inline constexpr Position kTop = 0.0;
inline constexpr Position kLeft = 0.0;
inline constexpr Position kCenter = 0.5;
inline constexpr Position kBottom = 1.0;
inline constexpr Position kRight = 1.0;

// Border: the characters of a frame.
struct Border {
  std::string Top, Bottom, Left, Right;
  std::string TopLeft, TopRight, BottomLeft, BottomRight;
};
// RoundedBorder: "╭", "╮", "╰", "╯" corners, "─" top and bottom, "│" sides.
Border RoundedBorder();

class Style {
 public:
  Style() = default;

  Style Bold(bool on = true) const;
  Style Italic(bool on = true) const;
  Style Underline(bool on = true) const;
  // Reverse: foreground and background swapped (how a text cursor is drawn).
  Style Reverse(bool on = true) const;
  Style Foreground(const AdaptiveColor& c) const;
  Style Foreground(const Color& c) const { return Foreground(AdaptiveColor{c, c}); }
  Style Background(const AdaptiveColor& c) const;
  Style Background(const Color& c) const { return Background(AdaptiveColor{c, c}); }

  // CSS order: one value for all sides; vertical, horizontal; or top, right,
  // bottom, left. Negative values count as 0.
  Style Padding(int all) const { return Padding(all, all, all, all); }
  Style Padding(int vertical, int horizontal) const {
    return Padding(vertical, horizontal, vertical, horizontal);
  }
  Style Padding(int top, int right, int bottom, int left) const;
  Style PaddingTop(int n) const;
  Style PaddingRight(int n) const;
  Style PaddingBottom(int n) const;
  Style PaddingLeft(int n) const;
  Style Margin(int all) const { return Margin(all, all, all, all); }
  Style Margin(int vertical, int horizontal) const {
    return Margin(vertical, horizontal, vertical, horizontal);
  }
  Style Margin(int top, int right, int bottom, int left) const;
  Style MarginTop(int n) const;
  Style MarginRight(int n) const;
  Style MarginBottom(int n) const;
  Style MarginLeft(int n) const;

  // Border on the given sides (all four by default).
  Style BorderStyle(const Border& b, bool top = true, bool right = true, bool bottom = true,
                    bool left = true) const;
  Style BorderForeground(const AdaptiveColor& c) const;
  Style BorderForeground(const Color& c) const { return BorderForeground(AdaptiveColor{c, c}); }

  // Width and height of the block inside the border, padding included; 0
  // means as wide / as tall as the content.
  Style Width(int w) const;
  Style Height(int h) const;
  // Alignment of lines shorter than the block (kLeft by default) and of the
  // content within a taller block (kTop by default).
  Style Align(Position horizontal) const;
  Style AlignVertical(Position vertical) const;

  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }
  // Columns / lines that padding, border and margin add around the content.
  int GetHorizontalFrameSize() const;
  int GetVerticalFrameSize() const;

  // Render: the styled block of `text` (see the order above).
  std::string Render(std::string_view text) const;

 private:
  bool bold_ = false, italic_ = false, underline_ = false, reverse_ = false;
  AdaptiveColor fg_, bg_, borderFg_;
  int padTop_ = 0, padRight_ = 0, padBottom_ = 0, padLeft_ = 0;
  int marTop_ = 0, marRight_ = 0, marBottom_ = 0, marLeft_ = 0;
  Border border_;
  bool borderTop_ = false, borderRight_ = false, borderBottom_ = false, borderLeft_ = false;
  int width_ = 0, height_ = 0;
  Position align_ = kLeft, alignVertical_ = kTop;
};

// Wrap: each line of s word-wrapped to `width` columns: breaks at blanks
// (dropped at the break), words longer than the width broken between
// clusters, existing "\n" kept, lines that fit left untouched. Styles open at
// a break are closed at the line's end and reopened on the next line.
std::string Wrap(std::string_view s, int width);

// JoinHorizontal: blocks side by side; shorter ones are padded with blank
// lines placed by `pos` (kTop keeps them at the top) and every block keeps its
// own width.
std::string JoinHorizontal(Position pos, const std::vector<std::string>& blocks);
// JoinVertical: blocks stacked; lines narrower than the widest are padded
// with blanks placed by `pos` (kLeft keeps them at the left).
std::string JoinVertical(Position pos, const std::vector<std::string>& blocks);
// Place: `block` placed in an area `width` columns by `height` lines, the rest
// filled with blanks. A block larger than the area is shown whole.
std::string Place(int width, int height, Position horizontal, Position vertical,
                  std::string_view block);

}  // namespace tui
