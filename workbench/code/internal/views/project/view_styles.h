// Colours and badge styles the project view's screens share.
#pragma once

#include <string>
#include <string_view>

#include "tui/ansi.h"
#include "tui/color.h"
#include "tui/style.h"

namespace workbench::views::project {

// Entities being queried or analysed (light / dark background).
inline const tui::AdaptiveColor kQueryingColor{"#0EA5E9", "#38BDF8"};
inline const tui::AdaptiveColor kAnalyzingColor{"#F59E0B", "#FBBF24"};

// badgeStyle: bold black text on `background`, one blank column on each side.
inline tui::Style badgeStyle(const tui::AdaptiveColor& background) {
  return tui::Style().Bold().Padding(0, 1).Foreground(tui::Color("0")).Background(background);
}

inline std::string badge(std::string_view label, const tui::AdaptiveColor& background) {
  return badgeStyle(background).Render(label);
}

// clean: outside text (titles, paths, names, tool output) made safe to draw.
inline std::string clean(std::string_view text) { return tui::StripControls(text); }

}  // namespace workbench::views::project
