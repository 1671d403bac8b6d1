// The workbench's root model: it owns the configuration, the router state,
// one view per route, the tool adapter, the projects directory and the daemon
// child, routes every message of the program loop and renders the current
// view.
//
// Routing: a few keys and messages are handled here (quit, the activity
// console, view changes, errors); window sizes go to every view; the rest goes
// to the current view. "q" quits except in the import wizard and while the
// current view edits a text field (tui::Model::EditingText), where every key
// that types goes to the field; ctrl+c and ctrl+l act everywhere. A result of a view's command comes back addressed to
// the view instance that issued it (tui::Bind) and reaches that instance even
// while another view covers it; a result of an instance that has since been
// replaced is dropped. The activity console is the exception: its results are
// dropped while it is not shown, so its refresh ticks stop until it is opened
// again.
//
// Error screen: while the router state holds an error it covers the whole
// workbench, wrapped to the terminal's width, with its keys: esc or b back to
// the package list (discovered again), r the failed project open again, q
// and ctrl+c quit; other keys do nothing.
//
// Views: the import wizard, the project view and the settings view are built
// afresh on every visit; the welcome view and the console live as long as the
// model. A route without a view shows "No view loaded".
//
// Thread safety: every method runs on the program's UI thread, except where a
// comment says otherwise.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "internal/app/daemon_controller.h"
#include "internal/cli/adapter.h"
#include "internal/domain/config.h"
#include "internal/domain/project.h"
#include "internal/messages/messages.h"
#include "internal/store/store.h"
#include "internal/views/console/app_model.h"
#include "internal/views/import/app_model.h"
#include "internal/views/project/app_model.h"
#include "internal/views/settings/app_model.h"
#include "internal/views/welcome/app_model.h"
#include "tui/runtime.h"

namespace workbench::app {

inline constexpr const char* kRouteWelcome = "welcome";
inline constexpr const char* kRouteImport = "import";
inline constexpr const char* kRouteProject = "project";
inline constexpr const char* kRouteSettings = "settings";
inline constexpr const char* kRouteConsole = "console";

// ViewFactory: how each route's view is built. A view keeps the reference to
// the application model it is given; the model outlives its views. An empty
// function means the route has no view yet ("No view loaded").
struct ViewFactory {
  std::function<base::Result<std::unique_ptr<tui::Model>>(views::welcome::AppModel&)> Welcome;
  // start: the options of the view change that opened the wizard, if any.
  std::function<std::unique_ptr<tui::Model>(views::importer::AppModel&,
                                            const std::optional<messages::ImportStartOptions>& start)>
      Import;
  std::function<std::unique_ptr<tui::Model>(views::project::AppModel&, const domain::Project&)>
      Project;
  std::function<std::unique_ptr<tui::Model>(views::settings::AppModel&)> Settings;
  std::function<std::unique_ptr<tui::Model>(views::console::AppModel&)> Console;
};

// BuiltViews: the views this build has.
ViewFactory BuiltViews();

// ConfigFile: the configuration file the workbench read at start-up; saves
// from the settings view go back to it.
struct ConfigFile {
  // Path: the -config file as given, or the default file's path. Empty: the
  // default file's path as the environment names it at the save.
  std::string Path;
  // AsRead: what the file held at start-up (before -projects-dir), for a
  // file that is gone by the time of a save; the configuration in use when
  // not set.
  std::optional<domain::Config> AsRead;
};

class Model : public tui::Model,
              public views::welcome::AppModel,
              public views::importer::AppModel,
              public views::project::AppModel,
              public views::settings::AppModel,
              public views::console::AppModel {
 public:
  // New: the model on route "welcome" with all five views built; "failed to
  // initialize welcome view: <cause>" when the welcome view cannot be built.
  // `adapter` may be nullptr (tavik-tools not found); `daemon` must not be.
  static base::Result<std::unique_ptr<Model>> New(std::shared_ptr<const domain::Config> cfg,
                                                  std::shared_ptr<cli::Adapter> adapter,
                                                  std::string projectsDir, ViewFactory views,
                                                  std::unique_ptr<DaemonController> daemon);

  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // tui::Model.
  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() override;

  // The views' window on the model.
  std::shared_ptr<const domain::Config> GetConfig() const override { return config_; }
  views::welcome::ProjectsLoader GetProjects() const override;
  views::welcome::GitStatusLoader GetGitStatus() const override;
  std::shared_ptr<cli::Adapter> GetCLIAdapter() const override { return cliAdapter_; }
  base::Result<bool> ReviveDaemon(std::chrono::milliseconds grace) override;
  base::Result<bool> ReplaceDaemon(pid_t pid) override;
  base::Result<bool> RetryDaemon(const std::string& projectPath, bool last) override;
  base::Result<bool> StartDaemon(const std::string& projectPath) override;
  void StopDaemon() override;
  std::string GetProjectsDir() const override { return projectsDir_; }
  // GetToolWarning: the views' warning while there is no tool adapter.
  std::string GetToolWarning() const override {
    return cliAdapter_ == nullptr ? toolWarning_ : std::string();
  }
  // SaveConfig: see views::settings::AppModel. Only the AI provider and
  // model of `cfg` are saved, into the file of SetConfigFile; the rest of the
  // file stays as it is on disk, the rest of the configuration in use as it
  // is in memory (a one-off -projects-dir stays for this run only).
  tui::Cmd SaveConfig(domain::Config cfg) override;
  std::vector<std::string> GetActivityHistory() const override;
  void ClearActivityHistory() override;

  // SetSender: how a finished save reaches the model whatever became of the
  // view that asked for it (the program loop's tui::Program::Sender). Call
  // before the loop runs; without it saves are written but never adopted.
  void SetSender(std::function<void(tui::Msg)> send);
  // SetConfigFile: where saves go (the default file until this is called).
  void SetConfigFile(ConfigFile file) { configFile_ = std::move(file); }

  // SetToolWarning: the warning the welcome view and the import wizard show
  // while there is no tool adapter (see app::ToolMissingWarning).
  void SetToolWarning(std::string warning) { toolWarning_ = std::move(warning); }

  // Shutdown: stops the daemon child; for the ways out of the program loop
  // that do not pass through Update (signals, a failed loop).
  void Shutdown();

  const store::AppState& State() const { return state_; }
  // CurrentView: the view of the current route, or nullptr.
  tui::Model* CurrentView() const;
  // ViewOf: the view stored for `route`, or nullptr.
  tui::Model* ViewOf(const std::string& route) const;

 private:
  Model(std::shared_ptr<const domain::Config> cfg, std::shared_ptr<cli::Adapter> adapter,
        std::string projectsDir, ViewFactory views, std::unique_ptr<DaemonController> daemon);

  void reduce(const std::any& action) { state_ = store::Reduce(std::move(state_), action); }
  // quit: stops the daemon child, marks the state quitting, ends the loop.
  tui::Cmd quit();
  tui::Cmd handleKey(const tui::KeyMsg& key, const tui::Msg& msg);
  // handleErrorKey: a key while the error screen is shown: esc or b back to
  // the package list, r the failed open again (when an open failed), q and
  // ctrl+c quit; nothing else does anything.
  tui::Cmd handleErrorKey(const tui::KeyMsg& key);
  // errorScreen: the error, wrapped to the terminal's width, then the keys.
  std::string errorScreen() const;
  tui::Cmd handleRouted(const tui::RoutedMsg& routed, const tui::Msg& msg);
  // handleForApp: the messages meant for the model itself, looked for in
  // `inner` (the message itself, or what a routed result carries); anything
  // else goes on, as `msg`, to `target`.
  tui::Cmd handleForApp(const tui::Msg& inner, const tui::Msg& msg, tui::Model* target);
  tui::Cmd handleViewChange(const messages::ViewChangeMsg& change);
  // showRoute: the view of the route just entered, told the size when one is
  // known; its init command.
  tui::Cmd showRoute(const messages::ViewChangeMsg::Payload& data);
  tui::Model* ensureRouteView(const std::string& route,
                              const messages::ViewChangeMsg::Payload& data);
  // adoptConfig: the saved AI choice put into the configuration in use.
  void adoptConfig(const std::string& provider, const std::string& model);
  // forwardTo / forwardInit: msg to `view`, or its init command, bound to
  // it; no command without a view.
  static tui::Cmd forwardTo(tui::Model* view, const tui::Msg& msg);
  static tui::Cmd forwardInit(tui::Model* view);

  std::shared_ptr<const domain::Config> config_;
  store::AppState state_;
  std::map<std::string, std::unique_ptr<tui::Model>> views_;
  std::shared_ptr<cli::Adapter> cliAdapter_;
  std::string projectsDir_;
  ViewFactory factory_;
  std::unique_ptr<DaemonController> daemon_;
  std::function<void(tui::Msg)> send_;
  ConfigFile configFile_;
  std::string toolWarning_;
  // The project whose open failed while its error is shown, for a retry.
  std::optional<domain::Project> failedOpen_;
};

}  // namespace workbench::app
