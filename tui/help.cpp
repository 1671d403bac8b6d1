#include "tui/help.h"

#include <algorithm>

#include "tui/ansi.h"

namespace tui {

namespace {

bool Shown(const Binding& b) { return b.Enabled && (!b.HelpKey.empty() || !b.HelpDesc.empty()); }

}  // namespace

HelpStyles DefaultHelpStyles() {
  HelpStyles s;
  s.Key = Style().Foreground(AdaptiveColor{Color("#909090"), Color("#626262")});
  s.Desc = Style().Foreground(AdaptiveColor{Color("#B2B2B2"), Color("#4A4A4A")});
  s.Separator = Style().Foreground(AdaptiveColor{Color("#DADADA"), Color("#3C3C3C")});
  return s;
}

std::string Help::ShortView(const std::vector<Binding>& bindings) const {
  std::string out;
  int used = 0;
  bool first = true;
  for (const Binding& b : bindings) {
    if (!Shown(b)) continue;
    std::string sep = first ? "" : Styles.Separator.Render(ShortSeparator);
    std::string item = sep + Styles.Key.Render(b.HelpKey) + " " + Styles.Desc.Render(b.HelpDesc);
    int w = tui::Width(item);
    if (Width > 0 && used + w > Width) {
      // Room for the ellipsis, or nothing more at all.
      std::string tail = " " + Styles.Separator.Render(Ellipsis);
      if (used + tui::Width(tail) <= Width) out += tail;
      break;
    }
    out += item;
    used += w;
    first = false;
  }
  return out;
}

std::string Help::FullView(const std::vector<std::vector<Binding>>& groups) const {
  std::vector<std::string> columns;
  int used = 0;
  for (const auto& group : groups) {
    std::vector<const Binding*> shown;
    for (const Binding& b : group) {
      if (Shown(b)) shown.push_back(&b);
    }
    if (shown.empty()) continue;
    std::string keys, descs;
    for (size_t i = 0; i < shown.size(); ++i) {
      if (i > 0) {
        keys += "\n";
        descs += "\n";
      }
      keys += Styles.Key.Render(shown[i]->HelpKey);
      descs += Styles.Desc.Render(shown[i]->HelpDesc);
    }
    std::string sep = columns.empty() ? "" : Styles.Separator.Render(FullSeparator);
    std::string col = JoinHorizontal(kTop, {sep, keys, " ", descs});
    int w = tui::Width(col);
    if (Width > 0 && used + w > Width) break;
    columns.push_back(col);
    used += w;
  }
  return JoinHorizontal(kTop, columns);
}

}  // namespace tui
