#include "tui/list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/ansi.h"
#include "tui/testing/keys.h"
#include "tui/testing/view.h"

namespace tui {
namespace {

using testing::Key;
using testing::PressQuietly;
using testing::TrimLineEnds;




std::vector<ListItem> Letters() {
  return {{"Alpha", "first", "", 1},
          {"Beta", "second", "", 2},
          {"Gamma", "third", "", 3},
          {"Delta", "fourth", "", 4},
          {"Epsilon", "fifth", "", 5}};
}

List Make(int width = 40, int height = 14) {
  List l(Letters(), ListDelegate{}, width, height);
  l.SetTitle("Letters");
  return l;
}

std::string SelectedTitle(const List& l) {
  return l.SelectedItem() == nullptr ? "(none)" : l.SelectedItem()->Title;
}

TEST(ListTest, StandardLayout) {
  List l = Make();
  EXPECT_EQ(l.PerPage(), 2);
  EXPECT_EQ(l.PageCount(), 3);
  std::string view = l.View();
  EXPECT_EQ(Height(view), 14);
  EXPECT_EQ(TrimLineEnds(view),
            "  Letters\n"
            "\n"
            "  5 items\n"
            "\n"
            "│ Alpha\n"
            "│ first\n"
            "\n"
            "  Beta\n"
            "  second\n"
            "\n"
            "\n"
            "  •○○\n"
            "\n"
            "  ↑/k up • ↓/j down • / filter • ? more");
}

TEST(ListTest, CursorAndPaging) {
  struct Case {
    std::vector<std::string> keys;
    std::string selected;
    int page;
  };
  const std::vector<Case> cases = {
      {{}, "Alpha", 0},
      {{"down"}, "Beta", 0},
      {{"j", "j"}, "Gamma", 1},
      {{"down", "down", "down", "down", "down", "down"}, "Epsilon", 2},  // stops at the end
      {{"up", "k"}, "Alpha", 0},
      {{"right"}, "Gamma", 1},
      {{"down", "pgdown"}, "Delta", 1},    // keeps its place on the page
      {{"down", "l", "l"}, "Epsilon", 2},  // the last page is shorter
      {{"l", "l", "l", "h"}, "Gamma", 1},
      {{"G"}, "Epsilon", 2},
      {{"end", "home"}, "Alpha", 0},
      {{"G", "b", "pgup", "left"}, "Alpha", 0},
  };
  for (const Case& c : cases) {
    List l = Make();
    PressQuietly(l, c.keys);
    std::string what = ::testing::PrintToString(c.keys);
    EXPECT_EQ(SelectedTitle(l), c.selected) << what;
    EXPECT_EQ(l.Page(), c.page) << what;
  }

  // The second page shows its own items and dots.
  List l = Make();
  PressQuietly(l, {"down", "down", "down"});
  std::string view = TrimLineEnds(l.View());
  EXPECT_NE(view.find("  Gamma\n  third\n\n│ Delta\n│ fourth\n"), std::string::npos) << view;
  EXPECT_NE(view.find("  ○•○\n"), std::string::npos) << view;
  EXPECT_EQ(view.find("Alpha"), std::string::npos) << view;
}

TEST(ListTest, FilterAppliesAsTheUserTypes) {
  List l = Make(60, 14);
  PressQuietly(l, {"down", "/"});
  EXPECT_TRUE(l.SettingFilter());
  EXPECT_EQ(TrimLineEnds(l.View()).substr(0, 10), "  Filter:\n");

  PressQuietly(l, {"e"});
  EXPECT_EQ(l.VisibleItems().size(), 3u);  // Beta, Delta, Epsilon
  PressQuietly(l, {"L"});                         // letter case is ignored
  ASSERT_EQ(l.VisibleItems().size(), 2u);
  // "el" in one piece (Delta) before "e…l" (Epsilon).
  EXPECT_EQ(l.VisibleItems()[0]->Title, "Delta");
  EXPECT_EQ(l.VisibleItems()[1]->Title, "Epsilon");
  EXPECT_EQ(SelectedTitle(l), "Delta");
  std::string view = TrimLineEnds(l.View());
  const std::string top =
      "  Filter: eL\n"
      "\n"
      "  “eL” 2 of 5 items\n"
      "\n"
      "│ Delta\n"
      "│ fourth\n"
      "\n"
      "  Epsilon\n"
      "  fifth\n";
  EXPECT_EQ(view.substr(0, top.size()), top);
  EXPECT_NE(view.find("  esc cancel • enter apply filter"), std::string::npos) << view;

  // enter keeps the filter and gives the keys back to the list.
  PressQuietly(l, {"enter"});
  EXPECT_TRUE(l.IsFiltered());
  EXPECT_EQ(l.FilterValue(), "eL");
  PressQuietly(l, {"down"});
  EXPECT_EQ(SelectedTitle(l), "Epsilon");
  EXPECT_EQ(l.GlobalIndex(), 4);
  view = TrimLineEnds(l.View());
  EXPECT_EQ(view.substr(0, 9), "  Letters");
  EXPECT_NE(view.find("/ filter • esc clear filter • ? more"), std::string::npos) << view;

  // esc clears it; the selected item stays selected.
  PressQuietly(l, {"esc"});
  EXPECT_EQ(l.GetFilterState(), FilterState::kUnfiltered);
  EXPECT_EQ(l.VisibleItems().size(), 5u);
  EXPECT_EQ(SelectedTitle(l), "Epsilon");
  EXPECT_EQ(l.FilterValue(), "");
}

TEST(ListTest, FilterEdgeCases) {
  {
    // esc while typing cancels the filter.
    List l = Make();
    PressQuietly(l, {"/", "x", "esc"});
    EXPECT_EQ(l.GetFilterState(), FilterState::kUnfiltered);
    EXPECT_EQ(l.VisibleItems().size(), 5u);
  }
  {
    // Nothing matches: no selection, and the list says so.
    List l = Make();
    PressQuietly(l, {"/", "z", "z"});
    EXPECT_EQ(l.SelectedItem(), nullptr);
    EXPECT_EQ(l.Index(), -1);
    std::string view = TrimLineEnds(l.View());
    EXPECT_NE(view.find("  Nothing matched\n\nNo items.\n"), std::string::npos) << view;
    PressQuietly(l, {"backspace", "backspace"});
    EXPECT_EQ(l.VisibleItems().size(), 5u);
    PressQuietly(l, {"enter"});  // an empty filter is no filter
    EXPECT_EQ(l.GetFilterState(), FilterState::kUnfiltered);
  }
  {
    // The filter matches the filter value, not the title; pasted text types.
    std::vector<ListItem> items = {{"OpenAI", "", "openai", {}}, {"Local", "", "ollama", {}}};
    List l(items, ListDelegate{}, 40, 14);
    PressQuietly(l, {"/"});
    l.Update(PasteMsg{"llam"});
    ASSERT_EQ(l.VisibleItems().size(), 1u);
    EXPECT_EQ(SelectedTitle(l), "Local");
    // New items while a filter is in use are filtered too.
    items.push_back({"Llama", "", "", {}});
    l.SetItems(items);
    EXPECT_EQ(l.VisibleItems().size(), 2u);
  }
  {
    // With filtering off, "/" does nothing.
    List l = Make();
    l.SetFilteringEnabled(false);
    PressQuietly(l, {"/", "a"});
    EXPECT_FALSE(l.SettingFilter());
    EXPECT_EQ(TrimLineEnds(l.View()).find("/ filter"), std::string::npos);
  }
}

TEST(ListTest, ViewRestylesItemsAndExtendsTheHelpLine) {
  std::vector<ListItem> items = {
      {"My Film", "parsed:complete\nno git repo", "", std::string("/p/My Film.zezi")},
      {"Short", "parsed:pending\n3 files", "", std::string("/p/Short.zezi")},
  };
  ListDelegate d;
  d.Height = 3;
  d.Spacing = 0;
  List l(items, d, 70, 16);
  l.SetTitle("Projects");
  l.AdditionalShortHelpKeys = {NewBinding({"c"}, "create"), NewBinding({"d"}, "delete")};
  PressQuietly(l, {"down"});
  std::string view = l.View();
  EXPECT_EQ(Height(view), 16);
  EXPECT_EQ(TrimLineEnds(view),
            "  Projects\n"
            "\n"
            "  2 items\n"
            "\n"
            "  My Film\n"
            "  parsed:complete\n"
            "  no git repo\n"
            "│ Short\n"
            "│ parsed:pending\n"
            "│ 3 files\n"
            "\n"
            "\n"
            "\n"
            "\n"
            "\n"
            "  ↑/k up • ↓/j down • / filter • c create • d delete • ? more");
  ASSERT_NE(l.SelectedItem(), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(l.SelectedItem()->Value), "/p/Short.zezi");

  // The chrome can be switched off; long titles are cut with an ellipsis at
  // a display column.
  l.SetShowTitle(false);
  l.SetShowStatusBar(false);
  l.SetShowHelp(false);
  l.SetShowPagination(false);
  l.SetSize(9, 3);
  l.SetItems({{"日本語のタイトル", "説明", "", {}}});
  EXPECT_EQ(TrimLineEnds(l.View()), "│ 日本語…\n│ 説明\n│");
}

// A title suffix is kept whole: the title gives way to it; only a suffix
// wider than the line on its own is cut, in its middle.
TEST(ListTest, TheTitleGivesWayToItsSuffix) {
  struct Case {
    int width;
    const char* want;
  } cases[] = {
      {30, "│ Cyber Bob Returns (b_1.zezi)"},
      {20, "│ Cyber … (b_1.zezi)"},
      {14, "│ … (b_1.zezi)"},
      {10, "│  (b_…zi)"},
  };
  ListDelegate d;
  d.ShowDescription = false;
  for (const Case& c : cases) {
    List l({{"Cyber Bob Returns", "", "", {}, " (b_1.zezi)"}}, d, c.width, 1);
    l.SetShowTitle(false);
    l.SetShowStatusBar(false);
    l.SetShowHelp(false);
    l.SetShowPagination(false);
    EXPECT_EQ(TrimLineEnds(l.View()), c.want) << c.width;
    EXPECT_LE(Width(l.View()), c.width);
  }
}

TEST(ListTest, EmptyListAndFullHelp) {
  List l({}, ListDelegate{}, 40, 10);
  l.SetTitle("Projects");
  EXPECT_EQ(l.SelectedItem(), nullptr);
  PressQuietly(l, {"down", "/", "x"});  // nothing to move or filter
  EXPECT_FALSE(l.SettingFilter());
  std::string view = TrimLineEnds(l.View());
  EXPECT_EQ(view,
            "  Projects\n"
            "\n"
            "  No items\n"
            "\n"
            "No items.\n"
            "\n"
            "\n"
            "\n"
            "\n"
            "  ? more");

  List full = Make(60, 20);
  PressQuietly(full, {"?"});
  view = TrimLineEnds(full.View());
  EXPECT_EQ(Height(full.View()), 20);
  // Fewer items fit beside the taller help.
  EXPECT_EQ(full.PerPage(), 3);
  EXPECT_NE(view.find("  ↑/k      up             / filter    ? close help\n"
                      "  ↓/j      down\n"
                      "  →/l/pgdn next page\n"),
            std::string::npos)
      << view;
  PressQuietly(full, {"?"});
  EXPECT_NE(TrimLineEnds(full.View()).find("? more"), std::string::npos);
}

}  // namespace
}  // namespace tui
