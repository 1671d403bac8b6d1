// The Markdown renderer the workbench shows stored analyses with.
//
// One MarkdownRenderer keeps one terminal renderer, made for the last wrap
// width asked for: repeated renders at one width (the open detail pane being
// drawn again) reuse it, and another width replaces it. Calls may come from
// any thread; a lock serialises making the renderer and rendering with it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "internal/render/terminal.h"

namespace workbench::render {

// Widths below this are raised to it.
inline constexpr int kMinWrapWidth = 24;

// Markdown longer than this is cut before it is drawn: drawing costs far
// more than the bytes (a table of thousands of columns becomes megabytes of
// cells and rules), and a pane is read long before its end.
inline constexpr size_t kMaxRenderBytes = size_t{256} << 10;

// Lines with more "|" than this are drawn as text, never as table rows: the
// table parser's work on a row grows with the square of its cells, and a
// row of thousands of cells held every key for seconds.
inline constexpr size_t kMaxTableCells = 128;

// CutForRender: `text` itself when it is at most `maxBytes` long; otherwise
// its longest prefix of whole lines within `maxBytes`, or, when the first
// line alone is longer, its longest prefix of whole UTF-8 characters.
// Example: CutForRender("ab\ncd\n", 4) == "ab\n".
std::string_view CutForRender(std::string_view text, size_t maxBytes = kMaxRenderBytes);

class MarkdownRenderer {
 public:
  // Makes the terminal renderer for a wrap width.
  using Factory = std::function<base::Result<std::unique_ptr<TermRenderer>>(int wrap)>;

  // An empty record (no renderer, wrap 0) that makes standard renderers in
  // the palette of the detected background.
  MarkdownRenderer();
  explicit MarkdownRenderer(Factory factory);
  MarkdownRenderer(const MarkdownRenderer&) = delete;
  MarkdownRenderer& operator=(const MarkdownRenderer&) = delete;

  // Render: `content` with terminal control sequences removed and white
  // space trimmed at both ends, drawn wrapped at `width` columns (raised to
  // kMinWrapWidth), ending in exactly one "\n"; "" when nothing is left.
  // Control characters that character references decode to ("&#27;") are
  // drawn as visible escapes (see TermRenderer).
  // The "|" of a line holding more than kMaxTableCells of them are escaped
  // first, so such a line is drawn as text.
  // Never fails: when the renderer cannot be made or cannot render, the
  // cleaned text itself followed by "\n".
  std::string Render(std::string_view content, int width);

  // The wrap width of the kept renderer, 0 before one was made.
  int RendererWrap() const;
  bool HasRenderer() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<TermRenderer> renderer_;  // guarded by mu_
  int rendererWrap_ = 0;                    // guarded by mu_
  Factory factory_;
};

// NewMarkdownRenderer: a new, empty renderer record.
std::unique_ptr<MarkdownRenderer> NewMarkdownRenderer();

}  // namespace workbench::render
