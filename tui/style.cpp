/*
 * Renders text in a terminal style and lays rendered blocks side by side, stacked, or placed in an
 * area. Style is an immutable builder: each setter returns a copy with one field changed, and the
 * integer setters clamp negatives to zero. Render runs a fixed pipeline: normalise tabs and CRLF,
 * word wrap to the content width, add SGR attributes per line, then alignment, padding, height,
 * border and margins. Lead, Decorate and AlignLine are shared by these stages and by the join and
 * place functions. Widths come from tui::Width and the per-segment widths NextSegment reports.
 */
#include "tui/style.h"

#include <algorithm>

#include "tui/ansi.h"

namespace tui {
namespace {

// Number of blanks before the content when `gap` columns (or lines) are left
// over and the content sits at `pos`.
int Lead(int gap, Position pos) {
  if (gap <= 0) return 0;
  pos = std::clamp(pos, 0.0, 1.0);
  // Gap 10 at pos 0.5 gives 5 blanks; at pos 0.35 it gives 3, because the product is truncated. A
  // pos outside 0..1 is clamped first, so 1.0 or more puts the whole gap before.
  return std::clamp(static_cast<int>(gap * pos), 0, gap);
}

std::string Blanks(int n) {
  return n > 0 ? std::string(static_cast<size_t>(n), ' ') : std::string();
}

// "\x1b[<codes>m" for the colour of one side of a style, or "" in the plain
// profile or without a colour.
std::string ColorCodes(const AdaptiveColor& c, bool background) {
  // The side is chosen by HasDarkBackground() at render time, so one style can emit different
  // codes.
  const Color& chosen = HasDarkBackground() ? c.Dark : c.Light;
  return chosen.Sgr(ColorProfile(), background);
}

std::string Sgr(const std::string& codes) {
  return codes.empty() ? std::string() : "\x1b[" + codes + "m";
}

void AddCode(std::string& codes, const std::string& code) {
  if (code.empty()) return;
  if (!codes.empty()) codes.push_back(';');
  codes.append(code);
}

// Both the full and the parameterless reset forms count.
bool IsReset(std::string_view esc) { return esc == "\x1b[0m" || esc == "\x1b[m"; }
bool IsSgr(std::string_view esc) {
  // Only the ESC [ prefix and the final m are checked; the parameters between are not examined.
  return esc.size() >= 3 && esc[0] == '\x1b' && esc[1] == '[' && esc.back() == 'm';
}

// Wraps `line` in `open` ... reset, re-opening after every reset inside so a
// nested style's reset does not end the outer style.
std::string Decorate(std::string_view line, const std::string& open) {
  // An empty opener or empty line gets no codes, so nothing is added in the plain profile.
  if (open.empty() || line.empty()) return std::string(line);
  std::string out = open;
  while (!line.empty()) {
    Segment seg = NextSegment(line);
    out.append(seg.text);
    // Re-emitting the opener after an inner reset restores this style for the rest of the line:
    // with open ESC[1m, "a" ESC[0m "b" becomes ESC[1m a ESC[0m ESC[1m b ESC[0m.
    if (seg.escape && IsReset(seg.text)) out.append(open);
    line.remove_prefix(seg.text.size());
  }
  out.append("\x1b[0m");
  return out;
}

// Pads one line to `width` columns with blanks placed by `pos`; blanks are
// drawn in `fill` (a background) when given.
std::string AlignLine(std::string_view line, int width, Position pos, const std::string& fill) {
  int gap = width - tui::Width(line);
  // A line as wide as width or wider is returned unchanged, never cut.
  if (gap <= 0) return std::string(line);
  int left = Lead(gap, pos);
  // Width 10, line width 4, pos 0.5: gap 6 gives 3 blanks left and 3 right.
  return Decorate(Blanks(left), fill) + std::string(line) + Decorate(Blanks(gap - left), fill);
}

std::vector<std::string> ToLines(std::string_view s) {
  std::vector<std::string> lines;
  for (std::string_view l : SplitLines(s)) lines.emplace_back(l);
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// Carries SGR state across line breaks made by wrapping.
std::string ReopenStyles(const std::vector<std::string>& lines) {
  // `active` collects every SGR opener seen since the last reset, across lines. Each new line
  // starts by replaying it, and every line but the last ends with a reset, so the line break
  // itself carries no style.
  std::string active;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(active);
    std::string_view rest = lines[i];
    while (!rest.empty()) {
      Segment seg = NextSegment(rest);
      if (seg.escape && IsSgr(seg.text)) {
        if (IsReset(seg.text)) {
          active.clear();
        } else {
          active.append(seg.text);
        }
      }
      rest.remove_prefix(seg.text.size());
    }
    out.append(lines[i]);
    if (!active.empty() && i + 1 < lines.size()) out.append("\x1b[0m");
  }
  return out;
}

// Greedy word wrap of one line without "\n".
void WrapLine(std::string_view line, int width, std::vector<std::string>& out) {
  // A line that fits is kept whole, leading blanks included.
  if (tui::Width(line) <= width) {
    out.emplace_back(line);
    return;
  }
  std::string cur, spaces, word;
  int curWidth = 0, spaceWidth = 0, wordWidth = 0;
  auto emit = [&] {
    out.push_back(cur);
    cur.clear();
    curWidth = 0;
  };
  auto flushWord = [&] {
    if (word.empty()) return;
    // A word joins the current line, together with its pending blanks, when all of it fits.
    // Otherwise a word that fits a line alone starts a new one, and only a word wider than width
    // is split.
    if (curWidth + spaceWidth + wordWidth <= width) {
      cur += spaces + word;
      curWidth += spaceWidth + wordWidth;
    } else if (wordWidth <= width) {
      // cur may hold only zero-width escapes; it is still emitted so they stay on their line.
      if (curWidth > 0 || !cur.empty()) emit();
      cur = word;
      curWidth = wordWidth;
    } else {
      // Too long for any line: break it between clusters.
      if (curWidth > 0) emit();
      std::string_view rest = word;
      while (!rest.empty()) {
        Segment seg = NextSegment(rest);
        // A break comes before a visible segment that would overflow, unless the line is empty. A
        // single cluster wider than width therefore still gets a line of its own. Escape segments
        // never cause a break.
        if (!seg.escape && curWidth + seg.width > width && curWidth > 0) emit();
        cur.append(seg.text);
        curWidth += seg.width;
        rest.remove_prefix(seg.text.size());
      }
    }
    spaces.clear();
    spaceWidth = 0;
    word.clear();
    wordWidth = 0;
  };
  while (!line.empty()) {
    Segment seg = NextSegment(line);
    line.remove_prefix(seg.text.size());
    // Only a single plain blank separates words; other whitespace stays part of the word.
    if (!seg.escape && seg.text == " ") {
      flushWord();
      // Blanks at a break are dropped; leading ones of the line are kept.
      if (curWidth > 0 && curWidth + spaceWidth + 1 > width) {
        emit();
        spaces.clear();
        spaceWidth = 0;
        continue;
      }
      // `out` is shared by every line Wrap passes in, so this test is false only while nothing has
      // been emitted yet.
      if (curWidth == 0 && !out.empty()) continue;
      spaces.push_back(' ');
      ++spaceWidth;
      continue;
    }
    word.append(seg.text);
    wordWidth += seg.width;
  }
  flushWord();
  // Emits the last partial line; if nothing was emitted at all, one empty line still goes out.
  if (!cur.empty() || out.empty()) emit();
}

}  // namespace

Border RoundedBorder() { return Border{"─", "─", "│", "│", "╭", "╮", "╰", "╯"}; }

// Each setter copies the style and changes the copy; the receiver is untouched, so calls chain, as
// in s.Bold(true).Underline(true).
#define TUI_SETTER(Name, type, field) \
  Style Style::Name(type v) const {   \
    Style s = *this;                  \
    s.field = v;                      \
    return s;                         \
  }

TUI_SETTER(Bold, bool, bold_)
TUI_SETTER(Italic, bool, italic_)
TUI_SETTER(Underline, bool, underline_)
TUI_SETTER(Reverse, bool, reverse_)
TUI_SETTER(Foreground, const AdaptiveColor&, fg_)
TUI_SETTER(Background, const AdaptiveColor&, bg_)
TUI_SETTER(BorderForeground, const AdaptiveColor&, borderFg_)
TUI_SETTER(Align, Position, align_)
TUI_SETTER(AlignVertical, Position, alignVertical_)
#undef TUI_SETTER

#define TUI_INT_SETTER(Name, field) \
  Style Style::Name(int n) const {  \
    Style s = *this;                \
    s.field = std::max(0, n);       \
    return s;                       \
  }

TUI_INT_SETTER(PaddingTop, padTop_)
TUI_INT_SETTER(PaddingRight, padRight_)
TUI_INT_SETTER(PaddingBottom, padBottom_)
TUI_INT_SETTER(PaddingLeft, padLeft_)
TUI_INT_SETTER(MarginTop, marTop_)
TUI_INT_SETTER(MarginRight, marRight_)
TUI_INT_SETTER(MarginBottom, marBottom_)
TUI_INT_SETTER(MarginLeft, marLeft_)
TUI_INT_SETTER(Width, width_)
TUI_INT_SETTER(Height, height_)
#undef TUI_INT_SETTER

Style Style::Padding(int top, int right, int bottom, int left) const {
  // Negative sides become 0 through the integer setters.
  return PaddingTop(top).PaddingRight(right).PaddingBottom(bottom).PaddingLeft(left);
}

Style Style::Margin(int top, int right, int bottom, int left) const {
  return MarginTop(top).MarginRight(right).MarginBottom(bottom).MarginLeft(left);
}

Style Style::BorderStyle(const Border& b, bool top, bool right, bool bottom, bool left) const {
  Style s = *this;
  s.border_ = b;
  s.borderTop_ = top;
  s.borderRight_ = right;
  s.borderBottom_ = bottom;
  s.borderLeft_ = left;
  return s;
}

// Counts padding, margins and one column per enabled side border, in the same way Render grows
// fullWidth.
int Style::GetHorizontalFrameSize() const {
  return padLeft_ + padRight_ + marLeft_ + marRight_ + (borderLeft_ ? 1 : 0) +
         (borderRight_ ? 1 : 0);
}

int Style::GetVerticalFrameSize() const {
  return padTop_ + padBottom_ + marTop_ + marBottom_ + (borderTop_ ? 1 : 0) +
         (borderBottom_ ? 1 : 0);
}

std::string Style::Render(std::string_view text) const {
  // 1. Normalise.
  std::string s;
  s.reserve(text.size());
  // A tab becomes four blanks regardless of column. A \r is dropped only when \n follows; a lone
  // \r is kept.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\t') {
      s.append("    ");
    } else if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    } else {
      s.push_back(text[i]);
    }
  }

  // 2. Wrap.
  int contentWidth = width_ > 0 ? std::max(1, width_ - padLeft_ - padRight_) : 0;
  if (contentWidth > 0) s = Wrap(s, contentWidth);

  // 3. Text attributes, line by line.
  std::string codes;
  if (bold_) AddCode(codes, "1");
  if (italic_) AddCode(codes, "3");
  if (underline_) AddCode(codes, "4");
  if (reverse_) AddCode(codes, "7");
  AddCode(codes, ColorCodes(fg_, false));
  std::string bgCodes = ColorCodes(bg_, true);
  AddCode(codes, bgCodes);
  // With Profile::kNone, attributes such as bold are dropped as well as colours.
  std::string open = ColorProfile() == Profile::kNone ? std::string() : Sgr(codes);
  // fill carries only the background, so padding and alignment blanks get the background but no
  // bold or underline.
  std::string fill = Sgr(bgCodes);

  std::vector<std::string> lines = ToLines(s);
  for (auto& line : lines) line = Decorate(line, open);

  // 4. Alignment, padding, height.
  int blockWidth = contentWidth;
  // The block is at least contentWidth wide, or wider when a line (such as an unbreakable cluster)
  // exceeds it; every line is padded to this width.
  for (const auto& line : lines) blockWidth = std::max(blockWidth, tui::Width(line));
  for (auto& line : lines) {
    line = AlignLine(line, blockWidth, align_, fill);
    if (padLeft_ > 0) line = Decorate(Blanks(padLeft_), fill) + line;
    if (padRight_ > 0) line += Decorate(Blanks(padRight_), fill);
  }
  int fullWidth = blockWidth + padLeft_ + padRight_;
  std::string blankLine = Decorate(Blanks(fullWidth), fill);
  lines.insert(lines.begin(), static_cast<size_t>(padTop_), blankLine);
  lines.insert(lines.end(), static_cast<size_t>(padBottom_), blankLine);
  // Height only adds lines; a taller block is not cut. Height 5 with 2 lines at alignVertical 0.5
  // gives 1 blank line above and 2 below.
  if (height_ > 0 && static_cast<int>(lines.size()) < height_) {
    int gap = height_ - static_cast<int>(lines.size());
    int above = Lead(gap, alignVertical_);
    lines.insert(lines.begin(), static_cast<size_t>(above), blankLine);
    lines.insert(lines.end(), static_cast<size_t>(gap - above), blankLine);
  }

  // 5. Border, then margins.
  if (borderTop_ || borderRight_ || borderBottom_ || borderLeft_) {
    std::string borderOpen =
        ColorProfile() == Profile::kNone ? std::string() : Sgr(ColorCodes(borderFg_, false));
    // Edges repeat the middle glyph fullWidth times, which is the padded width. Corners appear
    // only on sides that have a border.
    auto edge = [&](const std::string& left, const std::string& mid, const std::string& right) {
      std::string line;
      if (borderLeft_) line += left;
      for (int i = 0; i < fullWidth; ++i) line += mid;
      if (borderRight_) line += right;
      return Decorate(line, borderOpen);
    };
    std::string leftSide = borderLeft_ ? Decorate(border_.Left, borderOpen) : std::string();
    std::string rightSide = borderRight_ ? Decorate(border_.Right, borderOpen) : std::string();
    for (auto& line : lines) line = leftSide + line + rightSide;
    if (borderTop_)
      lines.insert(lines.begin(), edge(border_.TopLeft, border_.Top, border_.TopRight));
    if (borderBottom_)
      lines.push_back(edge(border_.BottomLeft, border_.Bottom, border_.BottomRight));
    // fullWidth now includes the border columns, so the margin lines below match the bordered
    // width.
    fullWidth += (borderLeft_ ? 1 : 0) + (borderRight_ ? 1 : 0);
  }
  if (marLeft_ > 0 || marRight_ > 0) {
    // Margins are plain blanks with no background or style.
    for (auto& line : lines) line = Blanks(marLeft_) + line + Blanks(marRight_);
    fullWidth += marLeft_ + marRight_;
  }
  lines.insert(lines.begin(), static_cast<size_t>(marTop_), Blanks(fullWidth));
  lines.insert(lines.end(), static_cast<size_t>(marBottom_), Blanks(fullWidth));
  return JoinLines(lines);
}

std::string Wrap(std::string_view s, int width) {
  width = std::max(1, width);
  std::vector<std::string> lines;
  for (std::string_view line : SplitLines(s)) WrapLine(line, width, lines);
  // Text without ESC needs no SGR carrying across breaks, so it skips ReopenStyles.
  if (s.find('\x1b') == std::string_view::npos) return JoinLines(lines);
  return ReopenStyles(lines);
}

std::string JoinHorizontal(Position pos, const std::vector<std::string>& blocks) {
  if (blocks.empty()) return "";
  std::vector<std::vector<std::string>> split;
  std::vector<int> widths;
  size_t tallest = 0;
  for (const auto& b : blocks) {
    split.push_back(ToLines(b));
    // Each block's width is that of its widest line. Shorter lines are padded to it below, so the
    // columns line up.
    widths.push_back(tui::Width(b));
    tallest = std::max(tallest, split.back().size());
  }
  for (size_t i = 0; i < split.size(); ++i) {
    auto& lines = split[i];
    // Shorter blocks get empty lines placed by pos: with tallest 4, a 1-line block at pos 1.0 gets
    // 3 empty lines above.
    int gap = static_cast<int>(tallest - lines.size());
    int above = Lead(gap, pos);
    lines.insert(lines.begin(), static_cast<size_t>(above), std::string());
    lines.insert(lines.end(), static_cast<size_t>(gap - above), std::string());
  }
  std::vector<std::string> rows(tallest);
  for (size_t r = 0; r < tallest; ++r) {
    for (size_t i = 0; i < split.size(); ++i) {
      const std::string& line = split[i][r];
      rows[r] += line;
      rows[r] += Blanks(widths[i] - tui::Width(line));
    }
  }
  return JoinLines(rows);
}

std::string JoinVertical(Position pos, const std::vector<std::string>& blocks) {
  if (blocks.empty()) return "";
  int widest = 0;
  // Every line is aligned within the widest block; lines are padded, never cut.
  for (const auto& b : blocks) widest = std::max(widest, tui::Width(b));
  std::vector<std::string> rows;
  for (const auto& b : blocks) {
    for (std::string_view line : SplitLines(b))
      rows.push_back(AlignLine(line, widest, pos, std::string()));
  }
  return JoinLines(rows);
}

std::string Place(int width, int height, Position horizontal, Position vertical,
                  std::string_view block) {
  std::vector<std::string> lines;
  int blockWidth = tui::Width(block);
  // An area narrower than the block grows to fit it. A height below the block's line count adds
  // nothing and cuts nothing.
  int areaWidth = std::max(width, blockWidth);
  int gapH = areaWidth - blockWidth;
  int left = Lead(gapH, horizontal);
  for (std::string_view line : SplitLines(block)) {
    int w = tui::Width(line);
    // All lines share one left offset computed from the whole block's width, so the block keeps
    // its own internal alignment.
    lines.push_back(Blanks(left) + std::string(line) + Blanks(areaWidth - left - w));
  }
  int gapV = height - static_cast<int>(lines.size());
  if (gapV > 0) {
    int above = Lead(gapV, vertical);
    lines.insert(lines.begin(), static_cast<size_t>(above), Blanks(areaWidth));
    lines.insert(lines.end(), static_cast<size_t>(gapV - above), Blanks(areaWidth));
  }
  return JoinLines(lines);
}

}  // namespace tui
