#include "internal/render/terminal.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "base/text.h"
#include "base/width.h"
#include "internal/styles/styles.h"
#include "tui/ansi.h"
#include "tui/style.h"

namespace workbench::render {
namespace {

// Past this depth of nested blocks or inline spans, a node is drawn as its
// plain text: it keeps the walk's recursion bounded on hostile input.
constexpr int kMaxDepth = 32;
constexpr std::string_view kQuoteBar = "│";
constexpr std::string_view kRule = "─";
constexpr int kCodeIndent = 2;
// Nested quotes and lists stop indenting when less than this is left.
constexpr int kMinRoom = 8;
constexpr int kTabWidth = 4;
const char* const kBullets[] = {"•", "◦", "▪"};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

std::string Blanks(int n) { return n > 0 ? std::string(static_cast<size_t>(n), ' ') : ""; }

// Tabs become blanks (a tab has no width the wrapper could count) and stray
// new lines inside one span become blanks too.
std::string Flatten(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\t') {
      out.append(Blanks(kTabWidth));
    } else if (c == '\n') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> lines;
  for (std::string_view l : tui::SplitLines(s)) lines.emplace_back(l);
  return lines;
}

// Literal: the text of a node as it may be drawn. The parser decodes
// character references ("&#27;", "&#x202e;"), so a node can hold control,
// C1 and bidirectional characters that were never bytes of the source and
// that the cleaning before the parse could not see: they become visible
// escapes here, after the last decoding and before anything is drawn.
std::string Literal(cmark_node* node) {
  const char* s = cmark_node_get_literal(node);
  return s ? base::text::TerminalSafeMultiline(s) : std::string();
}

std::string_view TypeName(cmark_node* node) {
  const char* s = cmark_node_get_type_string(node);
  return s ? std::string_view(s) : std::string_view();
}

// Look of a run of inline text.
struct Look {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strike = false;
  std::optional<tui::Color> fg;
};

std::string Paint(std::string_view text, const Look& look) {
  if (text.empty()) return "";
  tui::Style style;
  if (look.bold) style = style.Bold();
  if (look.italic) style = style.Italic();
  if (look.underline) style = style.Underline();
  if (look.fg) style = style.Foreground(*look.fg);
  std::string out = style.Render(Flatten(text));
  if (look.strike && tui::ColorProfile() != tui::Profile::kNone) {
    out = "\x1b[9m" + out + "\x1b[0m";
  }
  return out;
}

std::string Paint(std::string_view text, const tui::Color& fg) {
  Look look;
  look.fg = fg;
  return Paint(text, look);
}

// The text of a subtree without any markup: soft and hard breaks and the
// ends of blocks become new lines. Iterative, so any depth is safe.
std::string PlainText(cmark_node* root) {
  std::string out;
  cmark_iter* it = cmark_iter_new(root);
  cmark_event_type ev;
  while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
    cmark_node* node = cmark_iter_get_node(it);
    cmark_node_type type = cmark_node_get_type(node);
    if (ev == CMARK_EVENT_ENTER) {
      if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) {
        out.push_back('\n');
      } else if (type == CMARK_NODE_CODE_BLOCK || type == CMARK_NODE_HTML_BLOCK) {
        out.append(Literal(node));
      } else if (cmark_node_first_child(node) == nullptr) {
        out.append(Literal(node));
      }
    } else if (ev == CMARK_EVENT_EXIT && node != root &&
               (type & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK &&
               (out.empty() || out.back() != '\n')) {
      out.push_back('\n');
    }
  }
  cmark_iter_free(it);
  return out;
}

class Walker {
 public:
  Walker(const Palette& palette, std::string_view source) : palette_(palette) {
    for (std::string_view l : tui::SplitLines(source)) sourceLines_.push_back(l);
  }

  // Child blocks of `parent`, one blank line between them unless tight.
  std::vector<std::string> Blocks(cmark_node* parent, int width, bool tight, int depth) {
    std::vector<std::string> out;
    for (cmark_node* child = cmark_node_first_child(parent); child;
         child = cmark_node_next(child)) {
      std::vector<std::string> lines = Block(child, width, tight, depth);
      if (lines.empty()) continue;
      if (!out.empty() && !tight) out.emplace_back();
      out.insert(out.end(), lines.begin(), lines.end());
    }
    return out;
  }

 private:
  std::vector<std::string> Block(cmark_node* node, int width, bool tight, int depth) {
    width = std::max(1, width);
    if (depth > kMaxDepth) return Wrapped(Paint(PlainText(node), Look{}), width);
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        return Wrapped(Inlines(node, Look{}, depth), width);
      case CMARK_NODE_HEADING:
        return Heading(node, width, depth);
      case CMARK_NODE_CODE_BLOCK:
        return CodeBlock(node, width);
      case CMARK_NODE_HTML_BLOCK: {
        const std::string literal = Literal(node);
        std::string_view html = literal;
        while (!html.empty() && html.back() == '\n') html.remove_suffix(1);
        std::string text;
        for (std::string_view l : tui::SplitLines(html)) {
          if (!text.empty()) text.push_back('\n');
          text.append(Paint(l, Look{}));
        }
        return Wrapped(text, width);
      }
      case CMARK_NODE_THEMATIC_BREAK:
        return {Paint(Repeat(kRule, width), palette_.Rule)};
      case CMARK_NODE_BLOCK_QUOTE:
        return BlockQuote(node, width, depth);
      case CMARK_NODE_LIST:
        return List(node, width, depth);
      default:
        break;
    }
    if (TypeName(node) == "table") return Table(node, width, depth);
    return Blocks(node, width, tight, depth + 1);
  }

  static std::vector<std::string> Wrapped(const std::string& text, int width) {
    if (text.empty()) return {};
    return SplitLines(tui::Wrap(text, width));
  }

  std::vector<std::string> Heading(cmark_node* node, int width, int depth) {
    Look look;
    look.bold = true;
    look.fg = palette_.Heading;
    int level = std::clamp(cmark_node_get_heading_level(node), 1, 6);
    std::string text = Paint(Repeat("#", level) + " ", look) + Inlines(node, look, depth);
    return Wrapped(text, width);
  }

  // Code keeps its blanks: long lines are cut between characters, never at
  // words, and every line is indented.
  std::vector<std::string> CodeBlock(cmark_node* node, int width) {
    const std::string literal = Literal(node);
    std::string_view code = literal;
    if (!code.empty() && code.back() == '\n') code.remove_suffix(1);
    const int room = std::max(1, width - kCodeIndent);
    std::vector<std::string> out;
    for (std::string_view raw : tui::SplitLines(code)) {
      std::string line = Flatten(raw);
      if (line.empty()) {
        out.emplace_back();
        continue;
      }
      std::string_view rest = line;
      while (!rest.empty()) {
        std::string_view piece = base::text::Truncate(rest, room);
        if (piece.empty()) piece = base::text::NextGrapheme(rest).text;  // wider than the room
        out.push_back(Blanks(kCodeIndent) + Paint(piece, palette_.Code));
        rest.remove_prefix(piece.size());
      }
    }
    return out;
  }

  std::vector<std::string> BlockQuote(cmark_node* node, int width, int depth) {
    // Too deep to indent further: the text keeps the room it has.
    if (width - 2 < kMinRoom) return Blocks(node, width, false, depth + 1);
    std::vector<std::string> inner = Blocks(node, width - 2, false, depth + 1);
    const std::string bar = Paint(kQuoteBar, palette_.Quote);
    std::vector<std::string> out;
    out.reserve(inner.size());
    for (const std::string& line : inner) out.push_back(line.empty() ? bar : bar + " " + line);
    return out;
  }

  // The number an ordered item was written with: the digits at the item's
  // start in the source ("7." stays 7 even when it follows "1.").
  std::optional<std::string> SourceNumber(cmark_node* item) const {
    int line = cmark_node_get_start_line(item);
    int column = cmark_node_get_start_column(item);
    if (line < 1 || column < 1 || static_cast<size_t>(line) > sourceLines_.size()) {
      return std::nullopt;
    }
    std::string_view text = sourceLines_[static_cast<size_t>(line) - 1];
    if (static_cast<size_t>(column) > text.size()) return std::nullopt;
    text.remove_prefix(static_cast<size_t>(column) - 1);
    size_t n = 0;
    while (n < text.size() && n < 9 && text[n] >= '0' && text[n] <= '9') ++n;
    if (n == 0 || n >= text.size() || (text[n] != '.' && text[n] != ')')) return std::nullopt;
    return std::string(text.substr(0, n));
  }

  std::vector<std::string> List(cmark_node* node, int width, int depth) {
    const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
    const bool tight = cmark_node_get_list_tight(node) != 0;
    const std::string delim = cmark_node_get_list_delim(node) == CMARK_PAREN_DELIM ? ")" : ".";
    const int start = cmark_node_get_list_start(node);
    const char* bullet = kBullets[listDepth_ % 3];

    std::vector<cmark_node*> items;
    std::vector<std::string> markers;
    int markerWidth = 0;
    for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item)) {
      std::string marker = bullet;
      if (ordered) {
        marker =
            SourceNumber(item).value_or(std::to_string(start + static_cast<int>(items.size()))) +
            delim;
      }
      markerWidth = std::max(markerWidth, base::text::DisplayWidth(marker));
      items.push_back(item);
      markers.push_back(std::move(marker));
    }
    // Too deep to indent further: each marker gets a line of its own and the
    // text keeps the room it has.
    const bool narrow = width - (markerWidth + 1) < kMinRoom;
    const int indent = narrow ? 0 : markerWidth + 1;

    std::vector<std::string> out;
    ++listDepth_;
    for (size_t i = 0; i < items.size(); ++i) {
      std::vector<std::string> inner = Blocks(items[i], width - indent, tight, depth + 1);
      if (i > 0 && !tight) out.emplace_back();
      // Numbers line up on their right, so the items' text starts in one column.
      std::string marker = Blanks(markerWidth - base::text::DisplayWidth(markers[i])) + markers[i];
      marker = Paint(marker, palette_.Marker);
      if (inner.empty() || narrow) {
        out.push_back(marker);
        out.insert(out.end(), inner.begin(), inner.end());
        continue;
      }
      out.push_back(inner[0].empty() ? marker : marker + " " + inner[0]);
      for (size_t k = 1; k < inner.size(); ++k) {
        out.push_back(inner[k].empty() ? "" : Blanks(indent) + inner[k]);
      }
    }
    --listDepth_;
    return out;
  }

  std::vector<std::string> Table(cmark_node* node, int width, int depth) {
    const int columns = std::max<int>(1, cmark_gfm_extensions_get_table_columns(node));
    const uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(node);
    struct Row {
      std::vector<std::string> cells;
      bool header = false;
    };
    std::vector<Row> rows;
    std::vector<int> widths(static_cast<size_t>(columns), 0);
    for (cmark_node* r = cmark_node_first_child(node); r; r = cmark_node_next(r)) {
      Row row;
      row.header = cmark_gfm_extensions_get_table_row_is_header(r) != 0;
      Look look;
      look.bold = row.header;
      for (cmark_node* c = cmark_node_first_child(r); c; c = cmark_node_next(c)) {
        if (static_cast<int>(row.cells.size()) == columns) break;
        row.cells.push_back(Inlines(c, look, depth));
      }
      row.cells.resize(static_cast<size_t>(columns));
      for (size_t i = 0; i < row.cells.size(); ++i) {
        widths[i] = std::max(widths[i], tui::Width(row.cells[i]));
      }
      rows.push_back(std::move(row));
    }
    for (int& w : widths) w = std::max(w, 1);

    // Too wide: take a column from the widest cell until it fits; the cells
    // then wrap inside their columns.
    const int room = width - 3 * (columns - 1);
    int total = 0;
    for (int w : widths) total += w;
    while (total > room) {
      auto widest = std::max_element(widths.begin(), widths.end());
      if (*widest <= 1) break;
      --*widest;
      --total;
    }

    const std::string separator = Paint(" " + std::string(kQuoteBar) + " ", palette_.Rule);
    const std::string closing = Paint(" " + std::string(kQuoteBar), palette_.Rule);
    std::vector<std::string> out;
    for (const Row& row : rows) {
      std::vector<std::vector<std::string>> cellLines;
      size_t height = 1;
      for (size_t i = 0; i < row.cells.size(); ++i) {
        cellLines.push_back(row.cells[i].empty() ? std::vector<std::string>{""}
                                                 : SplitLines(tui::Wrap(row.cells[i], widths[i])));
        height = std::max(height, cellLines.back().size());
      }
      for (size_t k = 0; k < height; ++k) {
        std::string line;
        for (size_t i = 0; i < cellLines.size(); ++i) {
          const std::string cell = k < cellLines[i].size() ? cellLines[i][k] : "";
          const int gap = std::max(0, widths[i] - tui::Width(cell));
          const char align = aligns ? static_cast<char>(aligns[i]) : 'l';
          const bool last = i + 1 == cellLines.size();
          // Nothing after the last bar: no blank behind it either.
          if (i > 0) line.append(last && cell.empty() ? closing : separator);
          if (last && cell.empty()) break;
          if (align == 'r') {
            line.append(Blanks(gap) + cell);
          } else if (align == 'c') {
            line.append(Blanks(gap / 2) + cell + (last ? "" : Blanks(gap - gap / 2)));
          } else {
            line.append(cell + (last ? "" : Blanks(gap)));
          }
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out.push_back(std::move(line));
      }
      if (row.header) {
        std::string rule;
        for (size_t i = 0; i < widths.size(); ++i) {
          if (i > 0) rule.append(kRule).append("┼").append(kRule);
          rule.append(Repeat(kRule, widths[i]));
        }
        out.push_back(Paint(rule, palette_.Rule));
      }
    }
    return out;
  }

  // The inline content of `parent` as one styled string; soft and hard
  // breaks stay new lines.
  std::string Inlines(cmark_node* parent, const Look& look, int depth) {
    std::string out;
    for (cmark_node* node = cmark_node_first_child(parent); node; node = cmark_node_next(node)) {
      Inline(node, look, depth, out);
    }
    return out;
  }

  void Inline(cmark_node* node, const Look& look, int depth, std::string& out) {
    if (depth > kMaxDepth) {
      out.append(Paint(PlainText(node), look));
      return;
    }
    Look inner = look;
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_HTML_INLINE:
        out.append(Paint(Literal(node), look));
        return;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out.push_back('\n');
        return;
      case CMARK_NODE_CODE:
        inner.fg = palette_.Code;
        out.append(Paint(Literal(node), inner));
        return;
      case CMARK_NODE_EMPH:
        inner.italic = true;
        break;
      case CMARK_NODE_STRONG:
        inner.bold = true;
        break;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE: {
        inner.underline = true;
        inner.fg = palette_.Link;
        out.append(Inlines(node, inner, depth + 1));
        const char* url = cmark_node_get_url(node);
        // The address is drawn too, and the parser decoded its references.
        const std::string target = url ? base::text::TerminalSafe(url) : std::string();
        std::string shown = PlainText(node);
        if (!target.empty() && target != shown && target != "mailto:" + shown) {
          out.append(Paint(" (" + target + ")", palette_.Muted));
        }
        return;
      }
      default:
        if (TypeName(node) == "strikethrough") inner.strike = true;
        break;
    }
    for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
      Inline(child, inner, depth + 1, out);
    }
  }

  const Palette& palette_;
  std::vector<std::string_view> sourceLines_;
  int listDepth_ = 0;
};

class CmarkRenderer : public TermRenderer {
 public:
  CmarkRenderer(int wrap, const Palette& palette, std::vector<cmark_syntax_extension*> extensions)
      : wrap_(std::max(1, wrap)), palette_(palette), extensions_(std::move(extensions)) {}

  base::Result<std::string> Render(std::string_view markdown) override {
    cmark_node* doc = Parse(markdown);
    if (!doc) return base::Error("failed to parse the Markdown text");
    Walker walker(palette_, markdown);
    std::vector<std::string> lines = walker.Blocks(doc, wrap_, false, 0);
    cmark_node_free(doc);
    std::string out;
    for (const std::string& line : lines) out.append(line).push_back('\n');
    return out;
  }

 private:
  // The parse of one document, or nullptr. While it parses inline text the
  // library adds the extensions' marker characters to a table shared by the
  // whole process and takes them out again when done, so two parses at once
  // would lose each other's "~~": parses take turns.
  cmark_node* Parse(std::string_view markdown) {
    static std::mutex parsing;
    std::lock_guard<std::mutex> lock(parsing);
    // A single "~" is common in prose ("~5 pages"); only "~~" strikes out.
    cmark_parser* parser =
        cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE);
    if (!parser) return nullptr;
    for (cmark_syntax_extension* ext : extensions_) {
      cmark_parser_attach_syntax_extension(parser, ext);
    }
    cmark_parser_feed(parser, markdown.data(), markdown.size());
    cmark_node* doc = cmark_parser_finish(parser);
    cmark_parser_free(parser);
    return doc;
  }

  int wrap_;
  Palette palette_;
  std::vector<cmark_syntax_extension*> extensions_;
};

}  // namespace

const Palette& LightPalette() {
  static const Palette palette{
      styles::ColorPrimary.Light,  // Heading
      tui::Color("#B45309"),       // Code
      styles::ColorPrimary.Light,  // Marker
      styles::ColorMuted.Light,    // Quote
      styles::ColorMuted.Light,    // Rule
      tui::Color("#2563EB"),       // Link
      styles::ColorMuted.Light,    // Muted
  };
  return palette;
}

const Palette& DarkPalette() {
  static const Palette palette{
      styles::ColorPrimary.Dark,  // Heading
      tui::Color("#FBBF24"),      // Code
      styles::ColorPrimary.Dark,  // Marker
      styles::ColorMuted.Dark,    // Quote
      styles::ColorMuted.Dark,    // Rule
      tui::Color("#60A5FA"),      // Link
      styles::ColorMuted.Dark,    // Muted
  };
  return palette;
}

const Palette& AutoPalette() { return tui::HasDarkBackground() ? DarkPalette() : LightPalette(); }

base::Result<std::unique_ptr<TermRenderer>> NewTermRenderer(int wrap, const Palette& palette) {
  // Registering the extensions writes a global list without a lock of its
  // own, and project views may make renderers from several threads.
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::vector<cmark_syntax_extension*> extensions;
  for (const char* name : {"table", "strikethrough"}) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    if (!ext) {
      return base::Error(std::string("failed to create the Markdown renderer: no ") + name +
                         " extension");
    }
    extensions.push_back(ext);
  }
  return std::unique_ptr<TermRenderer>(
      std::make_unique<CmarkRenderer>(wrap, palette, std::move(extensions)));
}

base::Result<std::unique_ptr<TermRenderer>> NewTermRenderer(int wrap) {
  return NewTermRenderer(wrap, AutoPalette());
}

}  // namespace workbench::render
