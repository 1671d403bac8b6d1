// The key-help line under a widget or view.
#pragma once

#include <string>
#include <vector>

#include "tui/binding.h"
#include "tui/style.h"

namespace tui {

// HelpStyles: how keys, descriptions and separators are drawn.
struct HelpStyles {
  Style Key;
  Style Desc;
  Style Separator;
};

// DefaultHelpStyles: muted grey descriptions and separators, brighter keys.
HelpStyles DefaultHelpStyles();

// Help: renders bindings as one short line or as columns of a full help.
// Disabled bindings and bindings without help text are left out.
struct Help {
  // Columns available; 0 means no limit. A short line that does not fit ends
  // with " …" after the last binding that fits.
  int Width = 0;
  std::string ShortSeparator = " • ";
  std::string FullSeparator = "    ";
  std::string Ellipsis = "…";
  HelpStyles Styles = DefaultHelpStyles();

  // ShortView: "key desc • key desc" on one line.
  // Example: ShortView({NewBinding({"/"}, "filter")}) == "/ filter".
  std::string ShortView(const std::vector<Binding>& bindings) const;
  // FullView: one column per group (keys aligned, then descriptions),
  // columns side by side separated by FullSeparator; columns that do not fit
  // the width are left out.
  std::string FullView(const std::vector<std::vector<Binding>>& groups) const;
};

}  // namespace tui
