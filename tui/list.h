// A list of items with a cursor, filtering, pagination and a help line.
#pragma once

#include <algorithm>
#include <any>
#include <string>
#include <vector>

#include "tui/binding.h"
#include "tui/help.h"
#include "tui/runtime.h"
#include "tui/style.h"
#include "tui/textinput.h"

namespace tui {

// ListItem: one entry. Title and Description (which may hold several lines)
// are what the standard item look draws; Filter is the text the filter
// matches (the title when empty); Value carries the owner's own record.
// TitleSuffix is drawn right after the title and kept whole when the line
// is too narrow: the title gives way first (what tells apart items of one
// title stays in sight); a suffix wider than the line alone is cut in the
// middle.
struct ListItem {
  std::string Title;
  std::string Description;
  std::string Filter;
  std::any Value;
  std::string TitleSuffix{};  // initialised, so items written without it need not name it

  const std::string& FilterValue() const { return Filter.empty() ? Title : Filter; }
};

// ListItemStyles: the standard item look. Normal items are indented by two
// columns; the selected one has a bar on its left instead.
struct ListItemStyles {
  Style NormalTitle;
  Style NormalDesc;
  Style SelectedTitle;
  Style SelectedDesc;
  // Items while a filter is being typed and nothing is typed yet.
  Style DimmedTitle;
  Style DimmedDesc;
};

// DefaultListItemStyles: the standard look: the selected item's title and
// description with a left bar ("│") and one blank after it.
ListItemStyles DefaultListItemStyles();
// LeftBar: a border with only the left side, "│".
Border LeftBar();

// ListDelegate: how items are laid out. Height is the lines of one item: the
// title, then up to Height − 1 lines of description (without a description
// the item is one line). Spacing is the blank lines between items.
struct ListDelegate {
  bool ShowDescription = true;
  int Height = 2;
  int Spacing = 1;
  ListItemStyles Styles = DefaultListItemStyles();

  int ItemHeight() const { return ShowDescription ? std::max(1, Height) : 1; }
};

// ListStyles: the parts around the items.
struct ListStyles {
  Style TitleBar;  // the line holding the title or the filter input
  Style Title;     // the title text
  Style StatusBar;
  Style StatusBarFilterCount;
  Style NoItems;  // the text shown when no item is visible
  Style Pagination;
  Style ActivePaginationDot;
  Style InactivePaginationDot;
  Style Help;
};
ListStyles DefaultListStyles();

// ListKeyMap: the list's keys.
struct ListKeyMap {
  Binding CursorUp = NewBinding({"up", "k"}, "up", "↑/k");
  Binding CursorDown = NewBinding({"down", "j"}, "down", "↓/j");
  Binding NextPage = NewBinding({"right", "l", "pgdown", "f"}, "next page", "→/l/pgdn");
  Binding PrevPage = NewBinding({"left", "h", "pgup", "b"}, "prev page", "←/h/pgup");
  Binding GoToStart = NewBinding({"home", "g"}, "go to start", "g/home");
  Binding GoToEnd = NewBinding({"end", "G"}, "go to end", "G/end");
  Binding Filter = NewBinding({"/"}, "filter");
  Binding ClearFilter = NewBinding({"esc"}, "clear filter");
  Binding CancelWhileFiltering = NewBinding({"esc"}, "cancel");
  Binding AcceptWhileFiltering =
      NewBinding({"enter", "tab", "shift+tab", "up", "down"}, "apply filter", "enter");
  Binding ShowFullHelp = NewBinding({"?"}, "more");
  Binding CloseFullHelp = NewBinding({"?"}, "close help");
};

// FilterState: no filter; a filter being typed; a filter typed and applied.
enum class FilterState { kUnfiltered, kFiltering, kFilterApplied };

// List: a value type. The owner sets its size, items and look, forwards
// messages to Update and draws View.
//
// Filtering: "/" opens the filter input (when filtering is enabled); the
// visible items follow every key typed. enter (or moving the cursor) keeps
// the filter and gives the keys back to the list; esc while typing, or esc
// on an applied filter, clears it. A filter matches an item when its
// characters appear in the item's filter text in order, letter case
// ignored; items holding the filter as one piece come first, otherwise the
// items keep their order.
//
// Layout, top to bottom, each part only when shown: the title bar (or the
// filter input while typing), the status bar with the item count, the items
// of the current page, the page dots (when there is more than one page), the
// help line. The view is exactly Height lines when the parts fit.
class List {
 public:
  List() = default;
  List(std::vector<ListItem> items, ListDelegate delegate, int width, int height);

  ListDelegate Delegate;
  ListStyles Styles = DefaultListStyles();
  ListKeyMap KeyMap;
  Help HelpView;
  // Bindings added to the short help line, after the list's own and before
  // "? more", and to the full help.
  std::vector<Binding> AdditionalShortHelpKeys;
  std::vector<Binding> AdditionalFullHelpKeys;

  // Size: the whole list, chrome included.
  void SetSize(int width, int height);
  void SetWidth(int width) { SetSize(width, height_); }
  void SetHeight(int height) { SetSize(width_, height); }
  int Width() const { return width_; }
  int Height() const { return height_; }

  void SetTitle(std::string title) { title_ = std::move(title); }
  const std::string& Title() const { return title_; }
  // The name of the items in the status bar ("item" / "items" by default).
  void SetStatusBarItemName(std::string singular, std::string plural);

  void SetShowTitle(bool v) { showTitle_ = v; }
  void SetShowStatusBar(bool v) { showStatusBar_ = v; }
  void SetShowPagination(bool v) { showPagination_ = v; }
  void SetShowHelp(bool v) { showHelp_ = v; }
  // Switching filtering off also clears a filter in use.
  void SetFilteringEnabled(bool v);
  bool ShowTitle() const { return showTitle_; }
  bool ShowStatusBar() const { return showStatusBar_; }
  bool ShowPagination() const { return showPagination_; }
  bool ShowHelp() const { return showHelp_; }
  // FullHelpShown: "?" opened the full help (drawn while the help shows).
  bool FullHelpShown() const { return showFullHelp_; }
  bool FilteringEnabled() const { return filteringEnabled_; }

  // SetItems: replaces the items; a filter in use is applied to the new
  // ones and the cursor stays at its index, clamped.
  void SetItems(std::vector<ListItem> items);
  const std::vector<ListItem>& Items() const { return items_; }
  // VisibleItems: the items the filter lets through, in their shown order.
  std::vector<const ListItem*> VisibleItems() const;

  // Index: the cursor among the visible items; GlobalIndex: the selected
  // item's index in Items(); both −1 when nothing is visible.
  int Index() const;
  int GlobalIndex() const;
  // SelectedItem: the item under the cursor, or null when none is visible.
  const ListItem* SelectedItem() const;
  // Select: moves the cursor to a visible index (clamped).
  void Select(int index);
  void CursorUp();
  void CursorDown();
  void NextPage();
  void PrevPage();

  // Filter state and text.
  FilterState GetFilterState() const { return filterState_; }
  // SettingFilter: the filter input has the keys.
  bool SettingFilter() const { return filterState_ == FilterState::kFiltering; }
  // IsFiltered: an applied filter narrows the items.
  bool IsFiltered() const { return filterState_ == FilterState::kFilterApplied; }
  std::string FilterValue() const { return filterInput_.Value(); }
  void ResetFilter();

  // Page and PageCount: the current page (from 0) and the number of pages.
  int Page() const;
  int PageCount() const;
  // PerPage: items that fit on one page at the current size (at least 1).
  int PerPage() const;

  // ShortHelp and FullHelp: the bindings the help line shows now.
  std::vector<Binding> ShortHelp() const;
  std::vector<std::vector<Binding>> FullHelp() const;

  // Update: keys move the cursor and pages, open, type, apply and clear the
  // filter and toggle the full help; PasteMsg types into an open filter.
  // Never returns a command.
  Cmd Update(const Msg& msg);
  std::string View() const;

 private:
  void ApplyFilter();
  void UpdateKeyStates();
  std::string TitleView() const;
  std::string StatusView() const;
  std::string PaginationView() const;
  std::string HelpLine() const;
  std::string ItemsView(int areaHeight) const;
  std::string ItemView(const ListItem& item, bool selected, bool dimmed) const;
  int ChromeHeight() const;
  int PerPageFor(int areaHeight) const;

  std::vector<ListItem> items_;
  std::vector<int> visible_;  // indices into items_, in shown order
  int cursor_ = 0;            // index into visible_
  int width_ = 0;
  int height_ = 0;
  std::string title_ = "List";
  std::string singular_ = "item";
  std::string plural_ = "items";
  bool showTitle_ = true;
  bool showStatusBar_ = true;
  bool showPagination_ = true;
  bool showHelp_ = true;
  bool showFullHelp_ = false;
  bool filteringEnabled_ = true;
  FilterState filterState_ = FilterState::kUnfiltered;
  TextInput filterInput_;
};

}  // namespace tui
