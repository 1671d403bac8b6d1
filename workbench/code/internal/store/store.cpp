/*
 * Implements the reducer. Reduce takes the state by value and tries each action type in turn with
 * the pointer form of std::any_cast, which yields null on a mismatch. It changes the copy and
 * returns it. An empty or unknown action matches no branch and comes back unchanged.
 */
#include "internal/store/store.h"

namespace workbench::store {

AppState InitialState() {
  AppState s;
  s.Route = kRouteWelcome;
  s.PrevRoute = kRouteWelcome;
  return s;
}

AppState Reduce(AppState state, const std::any& action) {
  if (const auto* a = std::any_cast<WindowResizedAction>(&action)) {
    state.Width = a->Width;
    state.Height = a->Height;
  } else if (const auto* a = std::any_cast<SetErrorAction>(&action)) {
    state.LastError = a->Err;
  } else if (std::any_cast<ClearErrorAction>(&action) != nullptr) {
    state.LastError.reset();
  } else if (std::any_cast<QuitAction>(&action) != nullptr) {
    state.Quitting = true;
  } else if (std::any_cast<OpenConsoleAction>(&action) != nullptr) {
    // Opening the console again while it is shown leaves PrevRoute alone, so Back still returns to
    // the screen before it.
    if (state.Route != kRouteConsole) state.PrevRoute = state.Route;
    state.Route = kRouteConsole;
  } else if (std::any_cast<BackAction>(&action) != nullptr) {
    if (state.Route == kRouteConsole) {
      state.Route = state.PrevRoute.empty() ? Route(kRouteWelcome) : state.PrevRoute;
    }
  } else if (const auto* a = std::any_cast<NavigateAction>(&action)) {
    // An empty route is ignored entirely; PrevRoute is not touched either.
    if (a->Route.empty()) return state;
    // Going to or from the console keeps the place the console returns to.
    if (a->Route != kRouteConsole && state.Route != kRouteConsole) state.PrevRoute = state.Route;
    state.Route = a->Route;
  }
  return state;
}

}  // namespace workbench::store
