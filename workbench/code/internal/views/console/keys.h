// The activity console's own keys; the viewport's scrolling keys and the
// application's ctrl+c, q and ctrl+l come on top.
#pragma once

namespace workbench::views::console::keys {

inline constexpr const char* kBack = "b";
inline constexpr const char* kEscape = "esc";
inline constexpr const char* kClear = "c";
inline constexpr const char* kRefresh = "r";

}  // namespace workbench::views::console::keys
