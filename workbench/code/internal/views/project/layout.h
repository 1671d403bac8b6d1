// The project view's screen geometry, as pure functions of the terminal size,
// and the helpers that keep every line of a frame inside its box.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace workbench::views::project {

// The smallest screen drawn; smaller terminals see this screen cut to their
// size.
inline constexpr int64_t kMinScreenWidth = 72;
inline constexpr int64_t kMinScreenHeight = 20;
// The list rows a body should hold before the dashboard gives way to its
// compact form: six rows, the legend, a gate line and the footer.
inline constexpr int64_t kMinListRows = 6;
inline constexpr int64_t kFullBodyHeight = kMinListRows + 3;

// listLayout: the body with the sidebar next to the list, for a screen `w`
// columns wide whose body boxes are `b` lines high inside their borders, and
// a list that draws `chrome` lines besides its rows (legend, gate, footer).
// The two boxes and the two blanks between them fill exactly w columns:
// (sidebar + 2) + 2 + (content + 2).
struct listLayout {
  int64_t sidebar = 0;            // inner width of the sidebar box
  int64_t content = 0;            // inner width of the content box
  int64_t contentRows = 0;        // rows the box holds besides the chrome, at least 1
  int64_t contentInnerWidth = 0;  // text width of the list, content - 4, at least 24
};
listLayout computeListLayout(int64_t w, int64_t b, int64_t chrome);

// frameLayout: how the screen's height is shared. The header, dashboard and
// help keep their height and the body takes the rest while it holds
// kFullBodyHeight lines; below that the dashboard, and then the header, give
// way to their compact forms. `body` is the inner height of the body boxes,
// at least 1: a frame whose fixed blocks leave less is taller than the
// screen, and is cut from the top (see clipFrame).
struct frameBlocks {
  int64_t header = 0;  // heights in lines, borders and margins included
  int64_t compactHeader = 0;
  int64_t dashboard = 0;
  int64_t compactDashboard = 0;
  int64_t help = 0;
};
struct frameLayout {
  bool compactHeader = false;
  bool compactDashboard = false;
  int64_t body = 0;
};
frameLayout computeFrameLayout(int64_t h, const frameBlocks& blocks);

// clipFrame: `frame` cut to a terminal `width` x `height`: lines past the
// width are cut (never wrapped, so no border spills onto the next line) and,
// when the frame is taller, its first lines are dropped, so that the help
// line stays the last line on the screen. A width or height of 0 or less
// leaves that dimension as it is.
std::string clipFrame(std::string_view frame, int64_t width, int64_t height);

// fitLine: one line of (possibly styled) text cut to `width` display
// columns; a cut line ends in "…". A width of 0 or less gives "".
//   fitLine("● failed (retry 2, 1m ago) INT. SUBWAY", 20) == "● failed (retry 2, …"
std::string fitLine(std::string_view line, int64_t width);

// fitLabelAndName: a list row's text, its state label and its name with one
// blank between, cut with "…" to `width` columns as a whole: the label
// keeps its place and the name gives way first.
std::string fitLabelAndName(std::string_view label, std::string_view name, int64_t width);

// wrapCapped: plain text (an error, a gate reason) as at most `maxLines`
// lines of at most `width` columns: runs of white space, line breaks
// included, become one blank, the words are wrapped, and when text is left
// out the last line ends in "…". Only a prefix of a long text is looked at,
// so kilobytes of tool output cost no more than what is shown. Empty text
// gives no lines.
std::vector<std::string> wrapCapped(std::string_view text, int64_t width, int64_t maxLines);

// clipLines: the first `maxLines` lines of `text` (all of them when it has
// no more, none when maxLines <= 0).
std::string clipLines(std::string_view text, int64_t maxLines);

}  // namespace workbench::views::project
