/*
 * Tests Form by feeding key names through PressQuietly and comparing View with trailing spaces
 * trimmed. It covers a confirm field's answers and rendering, including title wrapping at a narrow
 * width, a select field's movement and clamping, aborting and the form ignoring keys afterwards,
 * and focus moving across fields and groups with the answers read back by key.
 */
#include "tui/form.h"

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



// One group with one field, so a single "enter" completes the form.
Form ConfirmForm(bool value) {
  return Form(
      {FormGroup{{FormField::Confirm("ok", "Import to /p/My Film.zezi?", "Yes", "No", value)}}});
}

Form CollisionForm() {
  return Form({FormGroup{{FormField::Select("action", "A project already exists. Choose:",
                                            {{"Overwrite existing project", "overwrite"},
                                             {"Rename to: My_Film_2", "My_Film_2"},
                                             {"Go back and change title", "back"}},
                                            "overwrite")}}});
}

TEST(FormTest, ConfirmFieldAnswers) {
  struct Case {
    bool start;
    std::vector<std::string> keys;
    bool answer;
  };
  // "left", "right" and "h" all toggle, so {"right", "h", "tab"} toggles twice and ends on the
  // starting answer.
  const std::vector<Case> cases = {
      {true, {"enter"}, true},
      {true, {"left", "enter"}, false},
      {true, {"right", "h", "tab"}, true},
      {true, {"n", "enter"}, false},
      {false, {"y", "enter"}, true},
      {false, {"N", "enter"}, false},
  };
  for (const Case& c : cases) {
    Form f = ConfirmForm(c.start);
    PressQuietly(f, c.keys);
    std::string what = ::testing::PrintToString(c.keys);
    EXPECT_EQ(f.State(), FormState::kCompleted) << what;
    EXPECT_EQ(f.GetBool("ok"), c.answer) << what;
  }
}

TEST(FormTest, ConfirmView) {
  Form f = ConfirmForm(true);
  EXPECT_EQ(TrimLineEnds(f.View()),
            "┃ Import to /p/My Film.zezi?\n"
            "┃\n"
            "┃ [ Yes ]    No");
  PressQuietly(f, {"left"});
  EXPECT_EQ(TrimLineEnds(f.View()),
            "┃ Import to /p/My Film.zezi?\n"
            "┃\n"
            "┃   Yes    [ No ]");
  // A narrow form wraps its title.
  PressQuietly(f, {"right"});
  f.SetWidth(20);
  // Width 20 leaves 18 columns for the title, so it wraps after "My".
  EXPECT_EQ(TrimLineEnds(f.View()),
            "┃ Import to /p/My\n"
            "┃ Film.zezi?\n"
            "┃\n"
            "┃ [ Yes ]    No");
}

TEST(FormTest, SelectFieldMovesAndChooses) {
  Form f = CollisionForm();
  EXPECT_EQ(TrimLineEnds(f.View()),
            "┃ A project already exists. Choose:\n"
            "┃ > Overwrite existing project\n"
            "┃   Rename to: My_Film_2\n"
            "┃   Go back and change title");
  // Three options, so the third "down" is clamped at index 2.
  PressQuietly(f, {"down", "down", "down"});  // stops at the last option
  EXPECT_EQ(f.GetString("action"), "back");
  PressQuietly(f, {"up"});
  EXPECT_NE(TrimLineEnds(f.View()).find("┃ > Rename to: My_Film_2\n"), std::string::npos);
  PressQuietly(f, {"enter"});
  EXPECT_EQ(f.State(), FormState::kCompleted);
  EXPECT_EQ(f.GetString("action"), "My_Film_2");

  // The preselected value is the option with that value.
  Form g({FormGroup{{FormField::Select("x", "Pick", {{"A", "a"}, {"B", "b"}}, "b")}}});
  EXPECT_EQ(g.GetString("x"), "b");
  PressQuietly(g, {"home"});
  EXPECT_EQ(g.GetString("x"), "a");
  PressQuietly(g, {"G"});
  EXPECT_EQ(g.GetString("x"), "b");
}

TEST(FormTest, EscAbortsAndTheFormThenIgnoresKeys) {
  for (const std::string key : {"esc", "ctrl+c"}) {
    Form f = CollisionForm();
    // The answer moved to before the abort is kept (My_Film_2), and the keys after it change
    // nothing.
    PressQuietly(f, {"down", key});
    EXPECT_EQ(f.State(), FormState::kAborted) << key;
    PressQuietly(f, {"down", "enter"});
    EXPECT_EQ(f.State(), FormState::kAborted) << key;
    EXPECT_EQ(f.GetString("action"), "My_Film_2") << key;
  }
  Form done = ConfirmForm(true);
  // After completion "esc" does not abort and "left" does not toggle.
  PressQuietly(done, {"enter", "esc", "left"});
  EXPECT_EQ(done.State(), FormState::kCompleted);
  EXPECT_TRUE(done.GetBool("ok"));
}

TEST(FormTest, NavigationAcrossFieldsAndGroups) {
  Form f({FormGroup{{FormField::Confirm("a", "First?"),
                     FormField::Select("b", "Second", {{"X", "x"}, {"Y", "y"}})}},
          FormGroup{{FormField::Confirm("c", "Third?", "Sure", "Never", true)}}});
  EXPECT_EQ(f.GroupIndex(), 0);
  EXPECT_EQ(f.FieldIndex(), 0);
  // Only the focused field has the bar; fields are apart by one blank line.
  EXPECT_EQ(TrimLineEnds(f.View()),
            "┃ First?\n"
            "┃\n"
            "┃   Yes    [ No ]\n"
            "\n"
            "  Second\n"
            "  > X\n"
            "    Y");
  PressQuietly(f, {"tab"});
  EXPECT_EQ(f.FieldIndex(), 1);
  PressQuietly(f, {"down"});  // moves the option, not the focus
  // Back to field a, set it to yes, then two enters: one to field b (whose option "down" already
  // moved to y), one on to group 1.
  PressQuietly(f, {"shift+tab", "y", "enter", "enter"});
  EXPECT_EQ(f.GroupIndex(), 1);
  EXPECT_EQ(f.FieldIndex(), 0);
  EXPECT_EQ(TrimLineEnds(f.View()), "┃ Third?\n┃\n┃ [ Sure ]    Never");
  PressQuietly(f, {"shift+tab"});  // back to the previous group's last field
  EXPECT_EQ(f.GroupIndex(), 0);
  EXPECT_EQ(f.FieldIndex(), 1);
  // PrevField at group 0, field 0 stays put.
  PressQuietly(f, {"shift+tab", "shift+tab"});  // the first field stays first
  EXPECT_EQ(f.FieldIndex(), 0);
  // Two enters walk from field a through field b into group 1, so the form is not yet completed.
  PressQuietly(f, {"enter", "enter"});
  EXPECT_EQ(f.State(), FormState::kNormal);
  PressQuietly(f, {"n", "enter"});
  EXPECT_EQ(f.State(), FormState::kCompleted);
  EXPECT_TRUE(f.GetBool("a"));
  EXPECT_EQ(f.GetString("b"), "y");
  EXPECT_FALSE(f.GetBool("c"));
  EXPECT_EQ(f.Field("missing"), nullptr);
  EXPECT_EQ(f.GetString("missing"), "");
}

}  // namespace
}  // namespace tui
