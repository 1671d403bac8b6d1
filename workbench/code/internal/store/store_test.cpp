/*
 * Tests InitialState, then a table of routing cases. Each case applies its actions in order from a
 * start state and checks Route and PrevRoute, and that no quit flag or error appeared. A last test
 * covers the window size, the error and the quit flag.
 */
#include "internal/store/store.h"

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

namespace workbench::store {
namespace {

// Builds a state with the given route and previous route; size, quit flag and error stay at their
// initial values.
AppState at(std::string route, std::string prev) {
  AppState s = InitialState();
  s.Route = std::move(route);
  s.PrevRoute = std::move(prev);
  return s;
}

TEST(StoreTest, InitialState) {
  AppState s = InitialState();
  EXPECT_EQ(s.Route, "welcome");
  EXPECT_EQ(s.PrevRoute, "welcome");
  EXPECT_EQ(s.Width, 0);
  EXPECT_EQ(s.Height, 0);
  EXPECT_FALSE(s.Quitting);
  EXPECT_FALSE(s.LastError.has_value());
}

TEST(StoreTest, RoutesTable) {
  struct Case {
    std::string name;
    AppState from;
    std::vector<std::any> actions;
    std::string wantRoute;
    std::string wantPrev;
  };
  // For example, "console and back" leaves PrevRoute at "project", because Back only restores the
  // route. "back with no previous route" falls back to "welcome".
  const Case cases[] = {
      {"navigate from the start", InitialState(), {NavigateAction{"import"}}, "import", "welcome"},
      {"navigate twice",
       InitialState(),
       {NavigateAction{"import"}, NavigateAction{"settings"}},
       "settings",
       "import"},
      {"open the console", at("project", "welcome"), {OpenConsoleAction{}}, "console", "project"},
      {"console and back",
       at("project", "welcome"),
       {OpenConsoleAction{}, BackAction{}},
       "project",
       "project"},
      {"console opened twice",
       at("project", "welcome"),
       {OpenConsoleAction{}, OpenConsoleAction{}},
       "console",
       "project"},
      {"back outside the console", at("welcome", "import"), {BackAction{}}, "welcome", "import"},
      {"back with no previous route", at("console", ""), {BackAction{}}, "welcome", ""},
      {"navigate out of the console",
       at("console", "project"),
       {NavigateAction{"welcome"}},
       "welcome",
       "project"},
      {"navigate into the console",
       at("settings", "import"),
       {NavigateAction{"console"}},
       "console",
       "import"},
      {"navigate to an empty route",
       at("import", "welcome"),
       {NavigateAction{""}},
       "import",
       "welcome"},
      {"unknown route passes through",
       InitialState(),
       {NavigateAction{"elsewhere"}},
       "elsewhere",
       "welcome"},
      {"no action", at("import", "welcome"), {std::any()}, "import", "welcome"},
      {"unrelated action",
       at("import", "welcome"),
       {std::any(std::string("project"))},
       "import",
       "welcome"},
  };
  for (const Case& c : cases) {
    AppState s = c.from;
    // Each action is applied to the state the previous one returned, as the model does.
    for (const std::any& a : c.actions) s = Reduce(s, a);
    EXPECT_EQ(s.Route, c.wantRoute) << c.name;
    EXPECT_EQ(s.PrevRoute, c.wantPrev) << c.name;
    // No routing action may touch the quit flag or the error.
    EXPECT_FALSE(s.Quitting) << c.name;
    EXPECT_FALSE(s.LastError.has_value()) << c.name;
  }
}

TEST(StoreTest, SizeErrorAndQuit) {
  AppState s = Reduce(InitialState(), WindowResizedAction{80, 24});
  EXPECT_EQ(s.Width, 80);
  EXPECT_EQ(s.Height, 24);
  EXPECT_EQ(s.Route, "welcome");

  // Quitting after an error keeps the error, since each action changes only its own field.
  s = Reduce(s, SetErrorAction{base::Error("boom")});
  s = Reduce(s, QuitAction{});
  ASSERT_TRUE(s.LastError.has_value());
  EXPECT_EQ(s.LastError->Text(), "boom");
  EXPECT_TRUE(s.Quitting);

  // Nothing sets the quit flag back.
  for (const std::any& a : {std::any(NavigateAction{"import"}), std::any(ClearErrorAction{}),
                            std::any(BackAction{}), std::any(WindowResizedAction{1, 2})}) {
    // Of these actions, only ClearErrorAction changes what is checked below; none of them resets
    // Quitting.
    s = Reduce(s, a);
  }
  EXPECT_TRUE(s.Quitting);
  EXPECT_FALSE(s.LastError.has_value());

  s = Reduce(s, SetErrorAction{base::Error("again")});
  // A SetErrorAction with no error clears LastError, just as ClearErrorAction does.
  s = Reduce(s, SetErrorAction{std::nullopt});
  EXPECT_FALSE(s.LastError.has_value());
}

}  // namespace
}  // namespace workbench::store
