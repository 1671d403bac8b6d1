#include "tui/help.h"

#include <gtest/gtest.h>

namespace tui {
namespace {

TEST(BindingTest, MatchesItsKeysWhileEnabled) {
  Binding b = NewBinding({"up", "k"}, "up", "↑/k");
  EXPECT_TRUE(b.Matches(KeyMsg{"k", "k"}));
  EXPECT_TRUE(b.Matches("up"));
  EXPECT_FALSE(b.Matches("K"));  // keys are case-sensitive
  b.Enabled = false;
  EXPECT_FALSE(b.Matches("up"));
  EXPECT_EQ(NewBinding({"c"}, "create").HelpKey, "c");
}

// Lines break between entries only: no entry is cut, split or dropped, the
// last one included, whatever the width.
TEST(HelpLinesTest, WrapsBetweenEntriesOnly) {
  const std::vector<std::string> entries = {"c create", "d delete", "ctrl+l console", "q quit"};
  struct Case {
    int width;
    std::string want;
  } cases[] = {
      {0, "c create  |  d delete  |  ctrl+l console  |  q quit"},
      {51, "c create  |  d delete  |  ctrl+l console  |  q quit"},
      {50, "c create  |  d delete  |  ctrl+l console\nq quit"},
      {40, "c create  |  d delete  |  ctrl+l console\nq quit"},
      {39, "c create  |  d delete\nctrl+l console  |  q quit"},
      {13, "c create\nd delete\nctrl+l console\nq quit"},  // wider than the width: alone
      {1, "c create\nd delete\nctrl+l console\nq quit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HelpLines(entries, c.width), c.want) << "width " << c.width;
  }
  EXPECT_EQ(HelpLines({"a one", "", "b two"}, 0, " • "), "a one • b two");
  EXPECT_EQ(HelpLines({}, 80), "");
  // Widths are display columns: styles and wide characters measured as shown.
  EXPECT_EQ(HelpLines({"\x1b[1mk\x1b[0m up", "↑↓ pick"}, 16), "\x1b[1mk\x1b[0m up  |  ↑↓ pick");
  EXPECT_EQ(HelpLines({"\x1b[1mk\x1b[0m up", "↑↓ pick"}, 15), "\x1b[1mk\x1b[0m up\n↑↓ pick");
}

TEST(HelpTest, ShortLineWrapsBetweenShownBindings) {
  Binding hidden = NewBinding({"x"}, "hidden");
  hidden.Enabled = false;
  std::vector<Binding> bindings = {NewBinding({"up"}, "up", "↑/k"), hidden,
                                   NewBinding({"/"}, "filter"), NewBinding({"c"}, "create")};
  Help h;
  EXPECT_EQ(h.ShortView(bindings), "↑/k up • / filter • c create");
  h.Width = 28;
  EXPECT_EQ(h.ShortView(bindings), "↑/k up • / filter • c create");
  h.Width = 27;  // one column short of the whole line
  EXPECT_EQ(h.ShortView(bindings), "↑/k up • / filter\nc create");
  h.Width = 7;
  EXPECT_EQ(h.ShortView(bindings), "↑/k up\n/ filter\nc create");
  EXPECT_EQ(h.ShortView({}), "");
}

TEST(HelpTest, FullViewAlignsColumns) {
  Help h;
  std::string got =
      h.FullView({{NewBinding({"up"}, "up", "↑/k"), NewBinding({"pgdown"}, "next page")},
                  {NewBinding({"/"}, "filter")}});
  EXPECT_EQ(got,
            "↑/k    up           / filter\n"
            "pgdown next page            ");
  // A column that does not fit beside the others starts a row of its own.
  h.Width = 10;
  EXPECT_EQ(h.FullView({{NewBinding({"up"}, "up")}, {NewBinding({"/"}, "filter")}}),
            "up up\n\n/ filter");
  h.Width = 28;
  EXPECT_EQ(h.FullView({{NewBinding({"up"}, "up", "↑/k"), NewBinding({"pgdown"}, "next page")},
                        {NewBinding({"/"}, "filter")},
                        {NewBinding({"q"}, "quit")}}),
            "↑/k    up           / filter\n"
            "pgdown next page            \n"
            "\n"
            "q quit");
}

}  // namespace
}  // namespace tui
