// The settings view's keys. They are taken before the focused element sees
// them, except that the letters "b" and "s" are typed while the model field
// has the focus; the application's ctrl+c and ctrl+l come first of all, and
// its "q" outside the field.
#pragma once

namespace workbench::views::settings::keys {

inline constexpr const char* kBack = "b";
inline constexpr const char* kEscape = "esc";
inline constexpr const char* kTab = "tab";
inline constexpr const char* kShiftTab = "shift+tab";
inline constexpr const char* kEnter = "enter";
inline constexpr const char* kSave = "s";
inline constexpr const char* kCtrlSave = "ctrl+s";

}  // namespace workbench::views::settings::keys
