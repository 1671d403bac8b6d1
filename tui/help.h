// The key-help line under a widget or view.
#pragma once

#include <string>
#include <string_view>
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

// HelpLines: help entries ("r refresh") joined by `separator` into lines no
// wider than `width` columns (0: no limit). Lines break only between
// entries: an entry is never cut or split, and one wider than the width has
// a line of its own, so every key stays readable, the last one ("q quit")
// included. Entries may carry styles; widths are measured without them.
// Example: HelpLines({"a one", "b two", "q quit"}, 14, "  |  ")
//   == "a one  |  b two\nq quit".
std::string HelpLines(const std::vector<std::string>& entries, int width,
                      std::string_view separator = "  |  ");

// Help: renders bindings as a short help line or as columns of a full help.
// Disabled bindings and bindings without help text are left out.
struct Help {
  // Columns available; 0 means no limit. Short help that does not fit one
  // line goes on over more lines, broken between bindings.
  int Width = 0;
  std::string ShortSeparator = " • ";
  std::string FullSeparator = "    ";
  HelpStyles Styles = DefaultHelpStyles();

  // ShortView: "key desc • key desc", wrapped between bindings (HelpLines).
  // Example: ShortView({NewBinding({"/"}, "filter")}) == "/ filter".
  std::string ShortView(const std::vector<Binding>& bindings) const;
  // FullView: one column per group (keys aligned, then descriptions),
  // columns side by side separated by FullSeparator; the columns that do
  // not fit beside the ones before them start a new row of columns, below
  // a blank line, so no binding is left out.
  std::string FullView(const std::vector<std::vector<Binding>>& groups) const;
};

}  // namespace tui
