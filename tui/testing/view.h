// Reading views in tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/ansi.h"

namespace tui::testing {

// TrimLineEnds: the view with the blanks at the ends of lines removed, so
// literals stay readable; the number of lines is kept.
inline std::string TrimLineEnds(const std::string& view) {
  std::string out;
  for (std::string_view line : SplitLines(view)) {
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    out += std::string(line) + "\n";
  }
  out.pop_back();
  return out;
}

// HelpFits: "" when `screen` has at most `height` lines, none wider than
// `width` columns, and each of `entries` (help entries such as "q quit")
// stands whole on one line of it; otherwise what is wrong, with the screen.
// Styles are ignored.
inline std::string HelpFits(std::string_view screen, int width, int height,
                            const std::vector<std::string>& entries) {
  const std::string plain = StripAnsi(screen);
  std::string problems;
  // A capture's final line feed ends its last line; it starts no other.
  std::string_view text = plain;
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> lines = SplitLines(text);
  if (static_cast<int>(lines.size()) > height) {
    problems += std::to_string(lines.size()) + " lines, more than " + std::to_string(height) + "\n";
  }
  for (std::string_view line : lines) {
    if (Width(line) > width) problems += "wider than " + std::to_string(width) + ": " + std::string(line) + "\n";
  }
  for (const std::string& entry : entries) {
    bool whole = false;
    for (std::string_view line : lines) whole = whole || line.find(entry) != std::string_view::npos;
    if (!whole) problems += "not whole on one line: \"" + entry + "\"\n";
  }
  return problems.empty() ? "" : problems + "the screen:\n" + plain;
}

}  // namespace tui::testing
