/*
 * Renders and drives a selectable, pageable, filterable list of ListItem values in a terminal.
 * items_ holds every item; visible_ holds indices into it in filter-rank order, and cursor_ is a
 * position in visible_. ApplyFilter rebuilds visible_ from filterInput_, and Select clamps cursor_
 * to it, so the two are called together after every change. View stacks title, status, items,
 * pagination and help. The height left for items is height_ minus ChromeHeight, which renders the
 * other parts to measure them. Update maps key messages to cursor, page, filter and help actions.
 */
#include "tui/list.h"

#include <algorithm>

#include "base/text.h"
#include "tui/ansi.h"

namespace tui {

namespace {

// Shared colour pairs for the default styles below.
const AdaptiveColor kAccent{Color("#5A4FCF"), Color("#9B8FFF")};
const AdaptiveColor kNormalTitle{Color("#1A1A1A"), Color("#DDDDDD")};
const AdaptiveColor kNormalDesc{Color("#A49FA5"), Color("#777777")};
const AdaptiveColor kDimmed{Color("#C2B8C2"), Color("#4D4D4D")};
const AdaptiveColor kMuted{Color("#A49FA5"), Color("#777777")};

// A line cut to `width` columns, ending in "…" when it was cut.
std::string Fit(std::string_view line, int width) {
  // A width of 0 or less means no limit. For example, "abcdefg" at width 5 gives "abcd…".
  if (width <= 0 || tui::Width(line) <= width) return std::string(line);
  return TruncateLine(line, width - 1) + "…";
}

// The title line of an item cut to `width` columns: the title gives way to
// its suffix.
std::string FitTitle(const ListItem& item, int width) {
  // For example, title "Draft" with suffix " (3)" at width 8: 5 + 4 > 8, so the title is cut to 8
  // - 4 - 1 = 3 columns, giving "Dra…" + " (3)".
  if (item.TitleSuffix.empty()) return Fit(item.Title, width);
  if (width <= 0) return item.Title + item.TitleSuffix;
  const int suffix = tui::Width(item.TitleSuffix);
  // If not even one title column fits beside the suffix, only the suffix is shown, cut to the
  // width.
  if (suffix + 1 > width) return TruncateMiddle(item.TitleSuffix, width);
  if (tui::Width(item.Title) + suffix <= width) return item.Title + item.TitleSuffix;
  return TruncateLine(item.Title, width - suffix - 1) + "…" + item.TitleSuffix;
}

// The code points of s, lower-cased, one string each.
std::vector<std::string> Runes(std::string_view s) {
  // Lower-casing makes filtering case-insensitive.
  std::string lower = base::text::ToLower(s);
  std::vector<std::string> out;
  std::string_view rest = lower;
  while (!rest.empty()) {
    base::text::Rune r = base::text::DecodeRune(rest);
    // Taking at least one byte guarantees the loop advances, and min keeps remove_prefix within
    // rest.
    size_t n = std::max<size_t>(1, r.size);
    out.emplace_back(rest.substr(0, n));
    rest.remove_prefix(std::min(n, rest.size()));
  }
  return out;
}

// 2 when `needle` occurs in `hay` as one piece, 1 when its characters occur
// in order, 0 when it does not match.
int MatchRank(const std::vector<std::string>& needle, const std::vector<std::string>& hay) {
  // An empty needle matches every item at the top rank.
  if (needle.empty()) return 2;
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  if (it != hay.end()) return 2;
  // Greedy in-order scan. For example, "fm" in "film" is not one piece, but f then m occur in
  // order, so the rank is 1.
  size_t n = 0;
  for (const auto& r : hay) {
    if (n < needle.size() && r == needle[n]) ++n;
  }
  return n == needle.size() ? 1 : 0;
}

std::string JoinLines(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n";
    out += parts[i];
  }
  return out;
}

}  // namespace

// Only the vertical piece is set, drawn beside the selected item.
Border LeftBar() { return Border{"", "", "│", "", "", "", "", ""}; }

// Selected styles add the accent bar and pad one column less than the normal and dimmed styles.
ListItemStyles DefaultListItemStyles() {
  ListItemStyles s;
  s.NormalTitle = Style().Foreground(kNormalTitle).PaddingLeft(2);
  s.NormalDesc = Style().Foreground(kNormalDesc).PaddingLeft(2);
  Style bar = Style().BorderStyle(LeftBar(), false, false, false, true).BorderForeground(kAccent);
  s.SelectedTitle = bar.Foreground(kAccent).PaddingLeft(1);
  s.SelectedDesc = bar.Foreground(kAccent).PaddingLeft(1);
  s.DimmedTitle = Style().Foreground(kDimmed).PaddingLeft(2);
  s.DimmedDesc = Style().Foreground(kDimmed).PaddingLeft(2);
  return s;
}

ListStyles DefaultListStyles() {
  ListStyles s;
  s.TitleBar = Style().Padding(0, 0, 1, 2);
  s.Title = Style().Bold();
  s.StatusBar = Style().Foreground(kMuted).Padding(0, 0, 1, 2);
  s.StatusBarFilterCount = Style().Foreground(kDimmed);
  s.NoItems = Style().Foreground(kMuted);
  s.Pagination = Style().PaddingLeft(2);
  s.ActivePaginationDot = Style().Foreground(AdaptiveColor{Color("#847A85"), Color("#979797")});
  s.InactivePaginationDot = Style().Foreground(kDimmed);
  s.Help = Style().Padding(1, 0, 0, 2);
  return s;
}

List::List(std::vector<ListItem> items, ListDelegate delegate, int width, int height)
    : Delegate(std::move(delegate)) {
  SetSize(width, height);
  SetItems(std::move(items));
}

void List::SetSize(int width, int height) {
  width_ = std::max(0, width);
  height_ = std::max(0, height);
}

void List::SetStatusBarItemName(std::string singular, std::string plural) {
  singular_ = std::move(singular);
  plural_ = std::move(plural);
}

void List::SetFilteringEnabled(bool v) {
  filteringEnabled_ = v;
  if (!v) ResetFilter();
}

// New items may shrink visible_, so the filter is reapplied and the cursor clamped to it.
void List::SetItems(std::vector<ListItem> items) {
  items_ = std::move(items);
  ApplyFilter();
  Select(cursor_);
}

// The pointers point into items_ and stay valid only until items_ is replaced.
std::vector<const ListItem*> List::VisibleItems() const {
  std::vector<const ListItem*> out;
  out.reserve(visible_.size());
  for (int i : visible_) out.push_back(&items_[static_cast<size_t>(i)]);
  return out;
}

// Index is a position among the visible items; GlobalIndex maps it back to items_. Both are -1
// when nothing is visible.
int List::Index() const { return visible_.empty() ? -1 : cursor_; }

int List::GlobalIndex() const {
  return visible_.empty() ? -1 : visible_[static_cast<size_t>(cursor_)];
}

const ListItem* List::SelectedItem() const {
  int i = GlobalIndex();
  return i < 0 ? nullptr : &items_[static_cast<size_t>(i)];
}

// For example, with 5 visible items Select(9) gives 4 and Select(-1) gives 0. With none visible
// the cursor rests at 0.
void List::Select(int index) {
  int n = static_cast<int>(visible_.size());
  cursor_ = n == 0 ? 0 : std::clamp(index, 0, n - 1);
}

void List::CursorUp() { Select(cursor_ - 1); }
void List::CursorDown() { Select(cursor_ + 1); }

// Moves the cursor one page and relies on Select to clamp it. With 3 per page and 10 items, cursor
// 7 on page 2 of 4 moves to 10, clamped to 9.
void List::NextPage() {
  int per = PerPage();
  if (Page() + 1 < PageCount()) Select(cursor_ + per);
}

void List::PrevPage() {
  int per = PerPage();
  if (Page() > 0) Select(cursor_ - per);
}

// GlobalIndex is read before the filter is cleared, so the same item can be found again in the
// full list. If it is gone, or nothing was selected, the cursor goes to 0.
void List::ResetFilter() {
  int selected = GlobalIndex();
  filterInput_.Reset();
  filterInput_.Blur();
  filterState_ = FilterState::kUnfiltered;
  ApplyFilter();
  // The item that was selected stays selected.
  auto it = std::find(visible_.begin(), visible_.end(), selected);
  Select(it == visible_.end() ? 0 : static_cast<int>(it - visible_.begin()));
}

// Exact matches come first and in-order matches after them, each group in item order. Non-matching
// items are left out. An unfiltered state or empty filter text shows every item.
void List::ApplyFilter() {
  visible_.clear();
  std::string text = filterInput_.Value();
  if (filterState_ == FilterState::kUnfiltered || text.empty()) {
    for (size_t i = 0; i < items_.size(); ++i) visible_.push_back(static_cast<int>(i));
    return;
  }
  std::vector<std::string> needle = Runes(text);
  std::vector<int> loose;
  for (size_t i = 0; i < items_.size(); ++i) {
    int rank = MatchRank(needle, Runes(items_[i].FilterValue()));
    if (rank == 2) visible_.push_back(static_cast<int>(i));
    if (rank == 1) loose.push_back(static_cast<int>(i));
  }
  visible_.insert(visible_.end(), loose.begin(), loose.end());
}

// With height_ 0 or less the list is unbounded and every item fits on one page. For example, area
// 10, item height 2 and spacing 1 give (10 + 1) / 3 = 3 items, which use 3 × 2 + 2 = 8 lines.
int List::PerPageFor(int areaHeight) const {
  if (height_ <= 0) return std::max(1, static_cast<int>(visible_.size()));
  int spacing = std::max(0, Delegate.Spacing);
  return std::max(1, (areaHeight + spacing) / (Delegate.ItemHeight() + spacing));
}

int List::PerPage() const { return PerPageFor(height_ - ChromeHeight()); }

// Rounded up, and at least 1 even with nothing visible.
int List::PageCount() const {
  int n = static_cast<int>(visible_.size());
  int per = PerPage();
  return std::max(1, (n + per - 1) / per);
}

int List::Page() const { return visible_.empty() ? 0 : cursor_ / PerPage(); }

// While the filter is being typed, only its cancel and accept keys are offered.
std::vector<Binding> List::ShortHelp() const {
  std::vector<Binding> out;
  if (SettingFilter()) {
    out.push_back(KeyMap.CancelWhileFiltering);
    out.push_back(KeyMap.AcceptWhileFiltering);
    return out;
  }
  if (visible_.size() > 1) {
    out.push_back(KeyMap.CursorUp);
    out.push_back(KeyMap.CursorDown);
  }
  if (filteringEnabled_ && !items_.empty()) out.push_back(KeyMap.Filter);
  if (IsFiltered()) out.push_back(KeyMap.ClearFilter);
  out.insert(out.end(), AdditionalShortHelpKeys.begin(), AdditionalShortHelpKeys.end());
  out.push_back(KeyMap.ShowFullHelp);
  return out;
}

// One inner vector per help column; the filter and extra columns can be empty.
std::vector<std::vector<Binding>> List::FullHelp() const {
  std::vector<std::vector<Binding>> out;
  out.push_back({KeyMap.CursorUp, KeyMap.CursorDown, KeyMap.NextPage, KeyMap.PrevPage,
                 KeyMap.GoToStart, KeyMap.GoToEnd});
  std::vector<Binding> filter;
  if (filteringEnabled_ && !items_.empty()) filter.push_back(KeyMap.Filter);
  if (IsFiltered()) filter.push_back(KeyMap.ClearFilter);
  out.push_back(filter);
  std::vector<Binding> extra = AdditionalShortHelpKeys;
  extra.insert(extra.end(), AdditionalFullHelpKeys.begin(), AdditionalFullHelpKeys.end());
  out.push_back(extra);
  out.push_back({KeyMap.CloseFullHelp});
  return out;
}

// While the filter is being typed, every message except cancel and accept goes to the text input,
// so list keys such as cursor moves do not apply.
Cmd List::Update(const Msg& msg) {
  if (SettingFilter()) {
    if (const KeyMsg* key = msg.As<KeyMsg>()) {
      if (KeyMap.CancelWhileFiltering.Matches(*key)) {
        ResetFilter();
        return {};
      }
      if (KeyMap.AcceptWhileFiltering.Matches(*key)) {
        // Accepting an empty filter is the same as cancelling it.
        if (filterInput_.Value().empty()) {
          ResetFilter();
        } else {
          filterState_ = FilterState::kFilterApplied;
          filterInput_.Blur();
        }
        return {};
      }
    }
    std::string before = filterInput_.Value();
    filterInput_.Update(msg);
    // The filter is reapplied only when the text actually changed, and the cursor then jumps to
    // the best match.
    if (filterInput_.Value() != before) {
      ApplyFilter();
      Select(0);
    }
    return {};
  }

  const KeyMsg* key = msg.As<KeyMsg>();
  if (key == nullptr) return {};
  if (KeyMap.CursorUp.Matches(*key)) {
    CursorUp();
  } else if (KeyMap.CursorDown.Matches(*key)) {
    CursorDown();
  } else if (KeyMap.NextPage.Matches(*key)) {
    NextPage();
  } else if (KeyMap.PrevPage.Matches(*key)) {
    PrevPage();
  } else if (KeyMap.GoToStart.Matches(*key)) {
    Select(0);
  } else if (KeyMap.GoToEnd.Matches(*key)) {
    Select(static_cast<int>(visible_.size()) - 1);
  } else if (KeyMap.Filter.Matches(*key) && filteringEnabled_ && !items_.empty()) {
    filterState_ = FilterState::kFiltering;
    filterInput_.Prompt = "Filter: ";
    filterInput_.Focus();
    filterInput_.CursorEnd();
    ApplyFilter();
  } else if (KeyMap.ClearFilter.Matches(*key) && IsFiltered()) {
    ResetFilter();
  } else if (KeyMap.ShowFullHelp.Matches(*key) && showHelp_) {
    showFullHelp_ = !showFullHelp_;
  }
  return {};
}

// The input is copied so its width can be set inside this const method.
std::string List::TitleView() const {
  if (SettingFilter()) {
    TextInput input = filterInput_;
    if (width_ > 0) {
      input.Width = std::max(
          1, width_ - Styles.TitleBar.GetHorizontalFrameSize() - tui::Width(input.Prompt) - 1);
    }
    return Styles.TitleBar.Render(input.View());
  }
  if (!showTitle_) return "";
  int room = width_ > 0 ? width_ - Styles.TitleBar.GetHorizontalFrameSize() -
                              Styles.Title.GetHorizontalFrameSize()
                        : 0;
  return Styles.TitleBar.Render(Styles.Title.Render(Fit(title_, room)));
}

std::string List::StatusView() const {
  int total = static_cast<int>(items_.size());
  int shown = static_cast<int>(visible_.size());
  std::string text;
  if (total == 0) {
    text = "No " + plural_;
  } else if (filterState_ != FilterState::kUnfiltered && !filterInput_.Value().empty()) {
    if (shown == 0) {
      text = "Nothing matched";
    } else {
      // For example, filter "fi" matching 2 of 5 items with plural_ "items" gives "“fi” 2 of 5
      // items".
      text = "“" + filterInput_.Value() + "” " + std::to_string(shown) + " of " +
             std::to_string(total) + " " + (total == 1 ? singular_ : plural_);
    }
  } else {
    text = std::to_string(total) + " " + (total == 1 ? singular_ : plural_);
  }
  int room = width_ > 0 ? width_ - Styles.StatusBar.GetHorizontalFrameSize() : 0;
  return Styles.StatusBar.Render(Fit(text, room));
}

std::string List::PaginationView() const {
  int pages = PageCount();
  // An empty line is still rendered, so the height measured in ChromeHeight matches.
  if (pages < 2) return Styles.Pagination.Render("");
  int page = Page();
  int room = width_ > 0 ? width_ - Styles.Pagination.GetHorizontalFrameSize() : pages;
  std::string text;
  // Each dot takes one column; when they do not fit, a counter such as "3/30" replaces them.
  if (pages > room) {
    text = std::to_string(page + 1) + "/" + std::to_string(pages);
  } else {
    for (int i = 0; i < pages; ++i) {
      text += i == page ? Styles.ActivePaginationDot.Render("•")
                        : Styles.InactivePaginationDot.Render("○");
    }
  }
  return Styles.Pagination.Render(text);
}

std::string List::HelpLine() const {
  Help help = HelpView;
  // The help wraps to the list width less its frame, so its height, and with it ChromeHeight,
  // depends on width_.
  if (width_ > 0) help.Width = std::max(1, width_ - Styles.Help.GetHorizontalFrameSize());
  std::string text = showFullHelp_ ? help.FullView(FullHelp()) : help.ShortView(ShortHelp());
  return Styles.Help.Render(text);
}

// Uses the same show conditions as View and renders each part to measure it, so the item area gets
// exactly the lines left over.
int List::ChromeHeight() const {
  int h = 0;
  if (SettingFilter() || showTitle_) h += tui::Height(TitleView());
  if (showStatusBar_) h += tui::Height(StatusView());
  if (showPagination_) h += tui::Height(Styles.Pagination.Render(""));
  if (showHelp_) h += tui::Height(HelpLine());
  return h;
}

std::string List::ItemView(const ListItem& item, bool selected, bool dimmed) const {
  const ListItemStyles& s = Delegate.Styles;
  const Style& titleStyle = dimmed ? s.DimmedTitle : selected ? s.SelectedTitle : s.NormalTitle;
  const Style& descStyle = dimmed ? s.DimmedDesc : selected ? s.SelectedDesc : s.NormalDesc;
  auto room = [&](const Style& st) {
    return width_ > 0 ? std::max(1, width_ - st.GetHorizontalFrameSize()) : 0;
  };
  std::vector<std::string> lines{titleStyle.Render(FitTitle(item, room(titleStyle)))};
  if (Delegate.ShowDescription) {
    // The first line of ItemHeight is the title. Description lines beyond the rest are dropped,
    // and missing ones stay empty so every item has the same height.
    int descLines = Delegate.ItemHeight() - 1;
    std::vector<std::string_view> desc = SplitLines(item.Description);
    std::string block;
    for (int i = 0; i < descLines; ++i) {
      if (i > 0) block += "\n";
      if (i < static_cast<int>(desc.size()))
        block += Fit(desc[static_cast<size_t>(i)], room(descStyle));
    }
    if (descLines > 0) lines.push_back(descStyle.Render(block));
  }
  return JoinLines(lines);
}

std::string List::ItemsView(int areaHeight) const {
  std::vector<std::string> lines;
  if (visible_.empty()) {
    lines.push_back(Styles.NoItems.Render("No " + plural_ + "."));
  } else {
    int per = PerPageFor(areaHeight);
    int start = Page() * per;
    int end = std::min(static_cast<int>(visible_.size()), start + per);
    // Items are dimmed while the filter is being typed but still empty.
    bool dimmed = SettingFilter() && filterInput_.Value().empty();
    for (int i = start; i < end; ++i) {
      if (i > start) {
        for (int k = 0; k < Delegate.Spacing; ++k) lines.emplace_back();
      }
      const ListItem& item = items_[static_cast<size_t>(visible_[static_cast<size_t>(i)])];
      std::string block = ItemView(item, i == cursor_, dimmed);
      for (std::string_view line : SplitLines(block)) lines.emplace_back(line);
    }
  }
  // With a bounded height, blank lines pad the item area so the parts below it keep their place.
  if (height_ > 0) {
    while (static_cast<int>(lines.size()) < areaHeight) lines.emplace_back();
  }
  return JoinLines(lines);
}

// ItemsView receives the height left after the other parts, measured by ChromeHeight.
std::string List::View() const {
  std::vector<std::string> parts;
  if (SettingFilter() || showTitle_) parts.push_back(TitleView());
  if (showStatusBar_) parts.push_back(StatusView());
  parts.push_back(ItemsView(height_ - ChromeHeight()));
  if (showPagination_) parts.push_back(PaginationView());
  if (showHelp_) parts.push_back(HelpLine());
  return JoinLines(parts);
}

}  // namespace tui
