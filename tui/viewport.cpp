/*
 * Keeps the scroll offset in [0, MaxOffset] by routing every move through SetYOffset, and
 * re-clamps it whenever the height or the content changes. Update turns KeyMap bindings into
 * scroll moves, and View renders height_ rows starting at the offset, cut and padded to width_.
 */
#include "tui/viewport.h"

#include <algorithm>

#include "base/width.h"
#include "tui/ansi.h"

namespace tui {

void Viewport::SetWidth(int w) { width_ = std::max(0, w); }

void Viewport::SetHeight(int h) {
  height_ = std::max(0, h);
  // Re-clamps for the new height: with 10 lines at offset 7, raising the height from 3 to 4 lowers
  // MaxOffset to 6, so the offset becomes 6.
  SetYOffset(offset_);
}

void Viewport::SetSize(int w, int h) {
  SetWidth(w);
  SetHeight(h);
}

void Viewport::SetContent(std::string_view text) {
  lines_.clear();
  for (std::string_view line : SplitLines(text)) {
    // Drops a trailing carriage return so "\r\n" separates lines like "\n".
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines_.emplace_back(line);
  }
  SetYOffset(offset_);
}

// Fewer than height_ when the content is short: 2 lines at height 5 gives 2.
int Viewport::VisibleLineCount() const { return std::min(height_, TotalLineCount() - offset_); }

void Viewport::SetYOffset(int offset) { offset_ = std::clamp(offset, 0, MaxOffset()); }

double Viewport::ScrollPercent() const {
  int max = MaxOffset();
  // With nothing to scroll, reports fully scrolled and avoids dividing by zero.
  if (max == 0) return 1.0;
  return static_cast<double>(offset_) / static_cast<double>(max);
}

Cmd Viewport::Update(const Msg& msg) {
  const KeyMsg* key = msg.As<KeyMsg>();
  if (key == nullptr) return {};
  if (KeyMap.LineUp.Matches(*key)) {
    LineUp();
  } else if (KeyMap.LineDown.Matches(*key)) {
    LineDown();
  } else if (KeyMap.HalfPageUp.Matches(*key)) {
    HalfPageUp();
  } else if (KeyMap.HalfPageDown.Matches(*key)) {
    HalfPageDown();
  } else if (KeyMap.PageUp.Matches(*key)) {
    PageUp();
  } else if (KeyMap.PageDown.Matches(*key)) {
    PageDown();
  } else if (KeyMap.Top.Matches(*key)) {
    GotoTop();
  } else if (KeyMap.Bottom.Matches(*key)) {
    GotoBottom();
  }
  return {};
}

std::string Viewport::View() const {
  std::string out;
  for (int i = 0; i < height_; ++i) {
    if (i > 0) out += "\n";
    int index = offset_ + i;
    // Rows past the content come out empty, then padded below.
    std::string line = index < TotalLineCount() ? lines_[static_cast<size_t>(index)] : "";
    if (width_ > 0) {
      // Widths are display columns, not bytes.
      if (tui::Width(line) > width_) line = TruncateLine(line, width_);
      int w = tui::Width(line);
      if (w < width_) line.append(static_cast<size_t>(width_ - w), ' ');
    }
    out += line;
  }
  return out;
}

}  // namespace tui
