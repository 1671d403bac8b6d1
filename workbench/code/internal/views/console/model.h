// The activity console: the workbench's in-memory activity history in a
// scrolling pane, re-read every 350 ms while it is on screen.
//
// The application model keeps one console for the whole run and runs Init on
// every entry, which reloads the history and starts a chain of refresh ticks;
// each tick the console handles arms the next. While another view is shown
// the application model drops the console's ticks, so the chain ends there.
//
// Lines wider than the pane are wrapped, never cut. A reload happens when a
// tick finds a different number of lines or a different last line: the history is bounded, so once full a new line
// replaces the oldest and only the last line tells. New lines always bring
// the pane to its bottom; "r" and a resize keep a scrolled-up position.
//
// Thread safety: UI thread only. The history is read through the application
// model, as a copy.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "internal/views/console/app_model.h"
#include "tui/runtime.h"
#include "tui/viewport.h"

namespace workbench::views::console {

// refreshTickMsg: one refresh tick.
struct refreshTickMsg {};

// kRefreshInterval: the time between two reads of the history.
inline constexpr base::Duration kRefreshInterval = base::Duration::Milliseconds(350);

class Model : public tui::Model {
 public:
  // New: a console with an 80 × 20 pane and nothing loaded yet. `clock`
  // times the refresh ticks and must outlive the console's commands.
  explicit Model(AppModel& appModel, base::Clock& clock = base::RealClock());

  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() override;

  const tui::Viewport& Viewport() const { return viewport_; }

 private:
  // reload: reads the history into the pane; scrolls to the bottom when
  // `forceBottom` or when the pane was at its bottom already.
  void reload(bool forceBottom);
  tui::Cmd refreshTick() const;

  AppModel* appModel_;
  base::Clock* clock_;
  tui::Viewport viewport_;
  int width_ = 0;
  int height_ = 0;
  bool ready_ = false;
  int lastCount_ = 0;
  std::string lastLine_;
};

// New: see Model::Model.
std::unique_ptr<Model> New(AppModel& appModel, base::Clock& clock = base::RealClock());

}  // namespace workbench::views::console
