// The settings view's keys. They are taken before the focused element sees
// them, so "b" and "s" can never be typed into the model field (a paste can
// hold them); the application's ctrl+c, q and ctrl+l come first of all.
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
