#include "tui/renderer.h"

#include <string>

#include "tui/ansi.h"

namespace tui {

void Renderer::Resize(int width, int height) {
  width_ = width;
  height_ = height;
  Repaint();
}

void Renderer::Repaint() {
  full_ = true;
  last_.clear();
}

std::string Renderer::Frame(std::string_view view) {
  std::vector<std::string> lines;
  // Until the size is known, draw nothing rather than guess.
  if (width_ <= 0 || height_ <= 0) return "";
  for (std::string_view line : SplitLines(view)) {
    if (static_cast<int>(lines.size()) == height_) break;
    // Control characters would move the cursor behind the renderer's back:
    // a tab becomes blanks (as in styled blocks), the others are dropped.
    std::string clean;
    for (std::string_view rest = line; !rest.empty();) {
      Segment seg = NextSegment(rest);
      rest.remove_prefix(seg.text.size());
      unsigned char c = static_cast<unsigned char>(seg.text[0]);
      if (!seg.escape && seg.text.size() == 1 && (c < 0x20 || c == 0x7f)) {
        if (c == '\t') clean.append("    ");
        continue;
      }
      clean.append(seg.text);
    }
    lines.push_back(TruncateLine(clean, width_));
  }

  std::string out;
  if (full_) {
    out += "\x1b[H\x1b[2J";
    last_.clear();
  }
  size_t rows = std::max(lines.size(), last_.size());
  for (size_t i = 0; i < rows; ++i) {
    if (i < lines.size() && i < last_.size() && lines[i] == last_[i]) continue;
    out += "\x1b[" + std::to_string(i + 1) + ";1H";
    if (i < lines.size()) {
      out += lines[i];
      // A reset keeps a styled line from colouring the cleared rest.
      if (lines[i].find('\x1b') != std::string::npos) out += "\x1b[0m";
    }
    if (i >= lines.size() || tui::Width(lines[i]) < width_) out += "\x1b[K";
  }
  full_ = false;
  last_ = std::move(lines);
  return out;
}

}  // namespace tui
