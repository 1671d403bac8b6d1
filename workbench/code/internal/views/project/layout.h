// The project view's screen geometry, as pure functions of the terminal size.
#pragma once

#include <cstdint>

namespace workbench::views::project {

// The smallest screen drawn; smaller terminals get this size.
inline constexpr int64_t kMinScreenWidth = 72;
inline constexpr int64_t kMinScreenHeight = 20;
// The body is never lower than this.
inline constexpr int64_t kMinBodyHeight = 10;

// listLayout: the body with the sidebar next to the list, for a screen `w`
// columns wide and a body `b` lines high. The two boxes and the two blanks
// between them fill exactly w columns: (sidebar + 2) + 2 + (content + 2).
struct listLayout {
  int64_t sidebar = 0;            // inner width of the sidebar box
  int64_t content = 0;            // inner width of the content box
  int64_t contentRows = 0;        // list rows, b - 5, at least 6
  int64_t contentInnerWidth = 0;  // text width of the list, content - 4, at least 24
};
listLayout computeListLayout(int64_t w, int64_t b);

// bodyHeight: what is left of `h` lines below header, dashboard and above
// the help block (and the two lines that frame the body), at least 10.
int64_t bodyHeight(int64_t h, int64_t header, int64_t dashboard, int64_t help);

}  // namespace workbench::views::project
