/*
 * Builds key-help text from bindings, leaving out those Shown rejects. ShortView styles each
 * binding as "key desc" and hands the entries to HelpLines, which packs them greedily into lines
 * no wider than Width, breaking only between entries. FullView makes one column per group, with
 * keys and descriptions as two aligned blocks, and packs the columns the same greedy way into
 * rows, with a blank line between rows.
 */
#include "tui/help.h"

#include <algorithm>

#include "tui/ansi.h"

namespace tui {

namespace {

// A binding is shown only when enabled and having a key or a description to print.
bool Shown(const Binding& b) { return b.Enabled && (!b.HelpKey.empty() || !b.HelpDesc.empty()); }

}  // namespace

HelpStyles DefaultHelpStyles() {
  HelpStyles s;
  s.Key = Style().Foreground(AdaptiveColor{Color("#909090"), Color("#626262")});
  s.Desc = Style().Foreground(AdaptiveColor{Color("#B2B2B2"), Color("#4A4A4A")});
  s.Separator = Style().Foreground(AdaptiveColor{Color("#DADADA"), Color("#3C3C3C")});
  return s;
}

std::string HelpLines(const std::vector<std::string>& entries, int width,
                      std::string_view separator) {
  const int gap = tui::Width(separator);
  std::string out;
  std::string line;
  int used = -1;  // the width of `line`; -1 while it holds no entry
  for (const std::string& entry : entries) {
    // Empty entries are skipped so they add no doubled separators.
    if (entry.empty()) continue;
    const int w = tui::Width(entry);
    if (used < 0) {
      line = entry;
      used = w;
    } else if (width > 0 && used + gap + w > width) {
      out += line + "\n";
      line = entry;
      used = w;
    } else {
      line.append(separator).append(entry);
      used += gap + w;
    }
  }
  // With no entries, line is still empty, so the result is "".
  return out + line;
}

std::string Help::ShortView(const std::vector<Binding>& bindings) const {
  std::vector<std::string> entries;
  for (const Binding& b : bindings) {
    if (Shown(b)) entries.push_back(Styles.Key.Render(b.HelpKey) + " " + Styles.Desc.Render(b.HelpDesc));
  }
  return HelpLines(entries, Width, Styles.Separator.Render(ShortSeparator));
}

std::string Help::FullView(const std::vector<std::vector<Binding>>& groups) const {
  std::vector<std::string> rows;
  std::vector<std::string> columns;  // of the row being filled
  int used = 0;
  for (const auto& group : groups) {
    std::vector<const Binding*> shown;
    for (const Binding& b : group) {
      if (Shown(b)) shown.push_back(&b);
    }
    if (shown.empty()) continue;
    std::string keys, descs;
    // Keys and descriptions are built as two parallel blocks of lines, so the horizontal join
    // below lines up every description in one column.
    for (size_t i = 0; i < shown.size(); ++i) {
      if (i > 0) {
        keys += "\n";
        descs += "\n";
      }
      keys += Styles.Key.Render(shown[i]->HelpKey);
      descs += Styles.Desc.Render(shown[i]->HelpDesc);
    }
    const std::string column = JoinHorizontal(kTop, {keys, " ", descs});
    const int w = tui::Width(column);
    // A separator counts only when some column already sits before this one on the row.
    const int sep = columns.empty() ? 0 : tui::Width(FullSeparator);
    // The first column of a row is always placed, even if wider than Width.
    if (Width > 0 && !columns.empty() && used + sep + w > Width) {
      rows.push_back(JoinHorizontal(kTop, columns));
      columns.clear();
      used = 0;
    }
    if (!columns.empty()) {
      columns.push_back(Styles.Separator.Render(FullSeparator));
      // Width is measured on the plain separator, not on its styled rendering.
      used += tui::Width(FullSeparator);
    }
    columns.push_back(column);
    used += w;
  }
  if (!columns.empty()) rows.push_back(JoinHorizontal(kTop, columns));
  std::string out;
  // Rows of columns are separated by a blank line.
  for (size_t i = 0; i < rows.size(); ++i) out += (i > 0 ? "\n\n" : "") + rows[i];
  return out;
}

}  // namespace tui
