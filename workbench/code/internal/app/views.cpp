/*
 * Fills a ViewFactory with one lambda per route, each taking that view's own AppModel and building
 * the view behind the generic tui::Model pointer. Import also takes optional start options, and
 * Project takes the domain::Project to show. Only the welcome builder returns a Result, so a
 * failed build is reported to the caller instead of yielding a view.
 */
#include "internal/app/model.h"
#include "internal/views/console/model.h"
#include "internal/views/import/model.h"
#include "internal/views/project/model.h"
#include "internal/views/settings/model.h"
#include "internal/views/welcome/model.h"

namespace workbench::app {

// Each view joins here as it is built; until then its route shows
// "No view loaded".
ViewFactory BuiltViews() {
  ViewFactory f;
  // The welcome view's build error is passed on as it is; a built view is upcast to tui::Model
  // only after the check.
  f.Welcome = [](views::welcome::AppModel& app) -> base::Result<std::unique_ptr<tui::Model>> {
    base::Result<std::unique_ptr<views::welcome::Model>> view = views::welcome::Model::New(app);
    if (!view) return view.error();
    return std::unique_ptr<tui::Model>(std::move(*view));
  };
  f.Import = [](views::importer::AppModel& app,
                const std::optional<messages::ImportStartOptions>& start)
      -> std::unique_ptr<tui::Model> {
    std::unique_ptr<views::importer::Model> view = views::importer::Model::New(app);
    // Start options are applied only when the route was opened with some.
    if (start) view->SetStartOptions(*start);
    return view;
  };
  f.Project = [](views::project::AppModel& app,
                 const domain::Project& p) -> std::unique_ptr<tui::Model> {
    return views::project::New(app, p);
  };
  f.Settings = [](views::settings::AppModel& app) -> std::unique_ptr<tui::Model> {
    return views::settings::Model::New(app);
  };
  f.Console = [](views::console::AppModel& app) -> std::unique_ptr<tui::Model> {
    return views::console::New(app);
  };
  return f;
}

}  // namespace workbench::app
