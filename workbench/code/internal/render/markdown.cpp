#include "internal/render/markdown.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "tui/ansi.h"

namespace workbench::render {

MarkdownRenderer::MarkdownRenderer()
    : MarkdownRenderer([](int wrap) { return NewTermRenderer(wrap); }) {}

MarkdownRenderer::MarkdownRenderer(Factory factory) : factory_(std::move(factory)) {}

namespace {

// textOfWideTables: `text` with every unescaped "|" of a line holding more
// than kMaxTableCells of them escaped, so that line is no table row.
std::string textOfWideTables(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(start, end - start);
    start = end;
    if (static_cast<size_t>(std::count(line.begin(), line.end(), '|')) <= kMaxTableCells) {
      out.append(line);
      continue;
    }
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '|' && (i == 0 || line[i - 1] != '\\')) out.push_back('\\');
      out.push_back(line[i]);
    }
  }
  return out;
}

}  // namespace

std::string MarkdownRenderer::Render(std::string_view content, int width) {
  // Analysis text comes from outside: escape sequences in it could move the
  // cursor or retitle the terminal, so they go before anything is drawn.
  const std::string clean = tui::StripControls(content);
  const std::string text(base::text::TrimSpace(clean));
  if (text.empty()) return "";
  const int wrap = std::max(width, kMinWrapWidth);

  std::lock_guard<std::mutex> lock(mu_);
  if (!renderer_ || rendererWrap_ != wrap) {
    auto made =
        factory_ ? factory_(wrap)
                 : base::Result<std::unique_ptr<TermRenderer>>(base::Error("no renderer factory"));
    if (!made.ok() || !*made) return text + "\n";
    renderer_ = std::move(*made);
    rendererWrap_ = wrap;
  }
  auto rendered = renderer_->Render(textOfWideTables(text));
  if (!rendered.ok()) return text + "\n";
  std::string out = std::move(*rendered);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out.push_back('\n');
  return out;
}

std::string_view CutForRender(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  const std::string_view head = text.substr(0, maxBytes);
  if (size_t nl = head.rfind('\n'); nl != std::string_view::npos) return head.substr(0, nl + 1);
  // One long line: cut before the character that the limit splits.
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

int MarkdownRenderer::RendererWrap() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rendererWrap_;
}

bool MarkdownRenderer::HasRenderer() const {
  std::lock_guard<std::mutex> lock(mu_);
  return renderer_ != nullptr;
}

std::unique_ptr<MarkdownRenderer> NewMarkdownRenderer() {
  return std::make_unique<MarkdownRenderer>();
}

}  // namespace workbench::render
