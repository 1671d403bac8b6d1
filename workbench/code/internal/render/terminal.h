// Markdown drawn as styled terminal text.
//
// A TermRenderer is made for one wrap width and one palette and can render
// any number of documents. The standard one parses with cmark-gfm (tables and
// ~~strikethrough~~ on) and draws headings, paragraphs with their new lines
// kept, emphasis and strong text, nested bullet and ordered lists (each
// ordered item shows the number written in its source), code spans and
// blocks, block quotes, rules and tables, word-wrapped to the width in
// display columns. Colours go through the process-wide profile of tui, so
// with the plain profile the output is plain text. Control, C1 and
// bidirectional characters in what it draws (those the parser decodes from
// character references included) come out as visible escapes ("\x1b",
// "\u202e"): the only escape sequences in the output are its own styles.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "tui/color.h"

namespace workbench::render {

// Palette: the colours of the drawn elements, one set per background.
struct Palette {
  tui::Color Heading;  // headings
  tui::Color Code;     // code spans and code blocks
  tui::Color Marker;   // bullets and item numbers
  tui::Color Quote;    // the bar beside block quotes
  tui::Color Rule;     // rules and table lines
  tui::Color Link;     // link text
  tui::Color Muted;    // link addresses
};
const Palette& LightPalette();
const Palette& DarkPalette();
// AutoPalette: the palette that fits the background tui detected.
const Palette& AutoPalette();

class TermRenderer {
 public:
  virtual ~TermRenderer() = default;
  // Render: the styled text of `markdown`; lines end in "\n".
  virtual base::Result<std::string> Render(std::string_view markdown) = 0;
};

// NewTermRenderer: the standard renderer wrapping at `wrap` columns (at
// least 1) in `palette`; fails when the parser's extensions are missing.
base::Result<std::unique_ptr<TermRenderer>> NewTermRenderer(int wrap, const Palette& palette);
// With the palette of the detected background.
base::Result<std::unique_ptr<TermRenderer>> NewTermRenderer(int wrap);

}  // namespace workbench::render
