// Display width of text in terminal columns.
//
// Every measure, cut and pad of text on the screen goes through here, never
// through a byte or code-point count: CJK and most emoji take two columns,
// combining marks and other zero-width code points none, and a grapheme
// cluster (a base character with its marks, an emoji sequence joined with
// ZWJ, a flag) is measured and cut as one unit.
//
// These functions know nothing of terminal escape sequences; tui/ansi.h has the
// variants that skip them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::text {

// Grapheme: one user-perceived character of a string and its width in columns.
struct Grapheme {
  std::string_view text;  // bytes of the cluster; empty at the end of input
  int width = 0;          // 0, 1 or 2
};

// NextGrapheme: the cluster that starts at s[0]. Invalid UTF-8 bytes form a
// cluster of their own, one byte each, one column wide (they are shown as
// U+FFFD). Empty input gives an empty cluster.
Grapheme NextGrapheme(std::string_view s);

// DisplayWidth: columns the text takes on a terminal, the sum of its clusters'
// widths. A cluster's width is its widest code point's (so "e" + U+0301 is 1,
// an emoji ZWJ sequence 2); U+FE0F after a narrow symbol makes it 2. Control
// characters count 0. Example: DisplayWidth("日本a") == 5.
int DisplayWidth(std::string_view s);

// Truncate: the longest prefix of s, cut between clusters, that fits in
// `width` columns. A wide cluster that would straddle the limit is left out.
std::string_view Truncate(std::string_view s, int width);

// PadRight: s followed by blanks up to `width` columns (unchanged when it is
// already that wide or wider).
std::string PadRight(std::string_view s, int width);

}  // namespace base::text
