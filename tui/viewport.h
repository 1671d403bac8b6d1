// A scrolling window onto lines of text.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tui/binding.h"
#include "tui/runtime.h"

namespace tui {

// ViewportKeyMap: the viewport's scrolling keys.
struct ViewportKeyMap {
  Binding LineUp = NewBinding({"up", "k"}, "up", "↑/k");
  Binding LineDown = NewBinding({"down", "j"}, "down", "↓/j");
  Binding HalfPageUp = NewBinding({"ctrl+u", "u"}, "½ page up", "u");
  Binding HalfPageDown = NewBinding({"ctrl+d", "d"}, "½ page down", "d");
  Binding PageUp = NewBinding({"pgup", "b"}, "page up", "b/pgup");
  Binding PageDown = NewBinding({"pgdown", " ", "f"}, "page down", "f/pgdn");
  Binding Top = NewBinding({"home"}, "go to top");
  Binding Bottom = NewBinding({"end"}, "go to bottom");
};

// Viewport: shows `Height` lines of its content from a scroll offset. The
// offset is always clamped to [0, lines − height], so the last screen is
// full whenever the content is at least as tall as the viewport. Lines wider
// than `Width` are cut; narrower ones are padded with blanks. A value type:
// copies scroll independently.
class Viewport {
 public:
  Viewport() = default;
  Viewport(int width, int height) : width_(std::max(0, width)), height_(std::max(0, height)) {}

  ViewportKeyMap KeyMap;

  int Width() const { return width_; }
  int Height() const { return height_; }
  // SetWidth / SetHeight / SetSize: negative values count as 0; the offset
  // is clamped again for the new height.
  void SetWidth(int w);
  void SetHeight(int h);
  void SetSize(int w, int h);

  // SetContent: replaces the text ("\n" separates lines, "\r\n" counts as
  // "\n"); the offset stays where it was, clamped to the new text.
  void SetContent(std::string_view text);
  int TotalLineCount() const { return static_cast<int>(lines_.size()); }
  // VisibleLineCount: content lines on screen now (at most Height).
  int VisibleLineCount() const;

  int YOffset() const { return offset_; }
  void SetYOffset(int offset);
  bool AtTop() const { return offset_ <= 0; }
  bool AtBottom() const { return offset_ >= MaxOffset(); }
  // ScrollPercent: 0 at the top, 1 at the bottom (1 when nothing scrolls).
  double ScrollPercent() const;

  void LineUp(int n = 1) { SetYOffset(offset_ - n); }
  void LineDown(int n = 1) { SetYOffset(offset_ + n); }
  void HalfPageUp() { LineUp(std::max(1, height_ / 2)); }
  void HalfPageDown() { LineDown(std::max(1, height_ / 2)); }
  void PageUp() { LineUp(std::max(1, height_)); }
  void PageDown() { LineDown(std::max(1, height_)); }
  void GotoTop() { SetYOffset(0); }
  void GotoBottom() { SetYOffset(MaxOffset()); }

  // Update: scrolls on the KeyMap's keys; other messages change nothing.
  // Never returns a command.
  Cmd Update(const Msg& msg);
  // View: exactly Height lines (the empty text for height 0), each Width
  // columns wide when a width is set.
  std::string View() const;

 private:
  int MaxOffset() const { return std::max(0, TotalLineCount() - height_); }

  int width_ = 0;
  int height_ = 0;
  int offset_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace tui
