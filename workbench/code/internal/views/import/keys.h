// The import wizard's own keys; the application's ctrl+c and ctrl+l come
// first, and "q" is typed like any letter here.
#pragma once

namespace workbench::views::importer::keys {

inline constexpr const char* kBrowse = "o";  // step 0: the native chooser
inline constexpr const char* kConfirm = "enter";
inline constexpr const char* kEscape = "esc";
inline constexpr const char* kCancelRun = "c";  // step 4
inline constexpr const char* kDone = "o";       // step 5, beside enter

}  // namespace workbench::views::importer::keys
