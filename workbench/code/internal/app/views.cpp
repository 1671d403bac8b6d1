#include "internal/app/model.h"
#include "internal/views/console/model.h"

namespace workbench::app {

// Each view joins here as it is built; until then its route shows
// "No view loaded".
ViewFactory BuiltViews() {
  ViewFactory f;
  f.Console = [](views::console::AppModel& app) -> std::unique_ptr<tui::Model> {
    return views::console::New(app);
  };
  return f;
}

}  // namespace workbench::app
