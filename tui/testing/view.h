// Reading views in tests.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace tui::testing
