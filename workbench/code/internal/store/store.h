// The application model's router state and its pure reducer. The model never
// changes an AppState in place: it hands an action to Reduce and keeps the
// state that comes back.
#pragma once

#include <any>
#include <optional>
#include <string>

#include "base/errors.h"

namespace workbench::store {

// Route: a screen name, "welcome", "import", "project", "settings" or
// "console". The reducer only ever tests for "console" and writes "console"
// and "welcome" itself; other texts pass through.
using Route = std::string;

inline constexpr const char* kRouteWelcome = "welcome";
inline constexpr const char* kRouteConsole = "console";

struct AppState {
  store::Route Route;      // the screen shown
  store::Route PrevRoute;  // where the activity console returns to
  int Width = 0;           // terminal columns
  int Height = 0;          // terminal rows
  bool Quitting = false;
  std::optional<base::Error> LastError;  // shown as a whole-screen error
};

// InitialState: route and previous route "welcome", size 0 by 0, not
// quitting, no error.
AppState InitialState();

struct NavigateAction {
  store::Route Route;
};
struct BackAction {};
struct OpenConsoleAction {};
struct SetErrorAction {
  std::optional<base::Error> Err;  // absent clears the error
};
struct ClearErrorAction {};
struct QuitAction {};
struct WindowResizedAction {
  int Width = 0;
  int Height = 0;
};

// Reduce: the state after `action`, one of the seven actions above. An empty
// std::any, or a value of any other type, returns the state unchanged.
//   - WindowResizedAction sets the size; SetErrorAction / ClearErrorAction set
//     or clear LastError; QuitAction sets Quitting (never cleared).
//   - OpenConsoleAction remembers the current route in PrevRoute (unless the
//     console is already shown) and shows "console".
//   - BackAction, only on "console": returns to PrevRoute, or "welcome" when it
//     is empty; PrevRoute stays.
//   - NavigateAction with a non-empty route shows it; PrevRoute becomes the
//     current route unless the old or the new route is "console".
AppState Reduce(AppState state, const std::any& action);

}  // namespace workbench::store
