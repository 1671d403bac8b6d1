// Text with terminal escape sequences: measuring, cutting and cleaning it.
//
// Styled text carries SGR sequences ("\x1b[1m") that take no column on the
// screen; everything here measures in display columns and skips them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tui {

// Segment: the next unit of a string: one escape sequence (width 0) or one
// grapheme cluster (its display width). Empty at the end of input.
struct Segment {
  std::string_view text;
  int width = 0;
  bool escape = false;
};
Segment NextSegment(std::string_view s);

// EscapeLength: length of the escape sequence at the start of s (CSI, OSC,
// DCS/SOS/PM/APC strings, two-byte ESC forms, and their C1 spellings), or 0
// when s does not start with one. An unterminated sequence runs to the end.
size_t EscapeLength(std::string_view s);

// StripAnsi: s without escape sequences; other characters kept.
std::string StripAnsi(std::string_view s);

// Width: display columns of the widest line of s, escape sequences ignored.
// Example: Width("\x1b[1m日本\x1b[0m\nab") == 4.
int Width(std::string_view s);
// Height: number of lines, that is the number of "\n" plus one.
int Height(std::string_view s);
// SplitLines: s cut at every "\n" ("" gives one empty line).
std::vector<std::string_view> SplitLines(std::string_view s);

// TruncateLine: the first `width` columns of a single line, escape sequences
// before the cut kept; a wide cluster that would straddle the cut is left
// out. When the line is cut and carried escape sequences, a reset ("\x1b[0m")
// closes it so no style leaks past the cut.
std::string TruncateLine(std::string_view line, int width);

// TruncateMiddle: a single line of plain text cut to at most `width`
// columns by taking out its middle, marked by "…": its start and its end
// stay in sight (which tells apart "Episode 1 (Pilot)" from "Episode 2
// (Pilot)"). The start gets the odd column. A line that fits comes back as
// it is; escape sequences are dropped from a cut line.
// Example: TruncateMiddle("abcdefghij", 7) == "abc…hij";
//          TruncateMiddle("abcdefghij", 6) == "abc…ij".
std::string TruncateMiddle(std::string_view line, int width);

// StripControls: outside text (titles, tool output, analysis text) made safe
// to draw: escape sequences are removed whole, and so are C0 controls other
// than "\n" and "\t", DEL, C1 controls and the bidirectional embedding,
// override and isolate characters (U+202A-U+202E, U+2066-U+2069); invalid
// UTF-8 bytes become U+FFFD.
// Example: StripControls("a\x1b]0;title\x07b\r") == "ab".
std::string StripControls(std::string_view s);

}  // namespace tui
