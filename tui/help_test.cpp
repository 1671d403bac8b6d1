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

TEST(HelpTest, ShortLineJoinsShownBindingsAndEndsWithAnEllipsisWhenCut) {
  Binding hidden = NewBinding({"x"}, "hidden");
  hidden.Enabled = false;
  std::vector<Binding> bindings = {NewBinding({"up"}, "up", "↑/k"), hidden,
                                   NewBinding({"/"}, "filter"), NewBinding({"c"}, "create")};
  Help h;
  EXPECT_EQ(h.ShortView(bindings), "↑/k up • / filter • c create");
  h.Width = 27;  // one column short of the whole line
  EXPECT_EQ(h.ShortView(bindings), "↑/k up • / filter …");
  h.Width = 17;  // exactly two bindings, no room for the ellipsis
  EXPECT_EQ(h.ShortView(bindings), "↑/k up • / filter");
  h.Width = 16;
  EXPECT_EQ(h.ShortView(bindings), "↑/k up …");
  h.Width = 7;
  EXPECT_EQ(h.ShortView(bindings), "↑/k up");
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
  h.Width = 10;  // the second column does not fit
  EXPECT_EQ(h.FullView({{NewBinding({"up"}, "up")}, {NewBinding({"/"}, "filter")}}), "up up");
}

}  // namespace
}  // namespace tui
