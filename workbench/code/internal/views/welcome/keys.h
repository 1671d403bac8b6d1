// The welcome view's own keys; the list's keys (cursor, pages, "/" filter,
// "?" help) and the application's ctrl+c, q and ctrl+l come on top.
#pragma once

#include "tui/binding.h"

namespace workbench::views::welcome::keys {

inline constexpr const char* kCreate = "c";
inline constexpr const char* kDelete = "d";
inline constexpr const char* kSettings = "g";
inline constexpr const char* kRefresh = "r";
inline constexpr const char* kOpen = "enter";
inline constexpr const char* kConfirm = "y";
inline constexpr const char* kCancel = "n";
inline constexpr const char* kEscape = "esc";

// ShortHelp: the bindings the list's help line shows after its own.
inline std::vector<tui::Binding> ShortHelp() {
  return {tui::NewBinding({kOpen}, "open"), tui::NewBinding({kCreate}, "create"),
          tui::NewBinding({kDelete}, "delete"), tui::NewBinding({kSettings}, "settings"),
          tui::NewBinding({kRefresh}, "refresh")};
}

// FullHelp: the application's keys, which the full help ("?") lists too.
inline std::vector<tui::Binding> FullHelp() {
  return {tui::NewBinding({"ctrl+l"}, "console"), tui::NewBinding({"q"}, "quit")};
}

}  // namespace workbench::views::welcome::keys
