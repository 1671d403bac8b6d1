// The import wizard's own keys; the application's ctrl+c and ctrl+l come
// first, and "q" is typed like any letter here (or does nothing outside the
// inputs).
#pragma once

namespace workbench::views::importer::keys {

// Step 0: the native chooser; a control key, since the path input takes
// every letter.
inline constexpr const char* kBrowse = "ctrl+o";
inline constexpr const char* kConfirm = "enter";
inline constexpr const char* kEscape = "esc";
inline constexpr const char* kCancelRun = "c";  // step 4
inline constexpr const char* kDone = "o";       // step 5, beside enter

}  // namespace workbench::views::importer::keys
