#include "internal/app/model.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/activity/activity.h"
#include "internal/config/config.h"
#include "internal/projects/projects.h"
#include "tui/ansi.h"
#include "tui/help.h"
#include "tui/style.h"

namespace workbench::app {
namespace {

// adoptConfigMsg: the AI choice just written to the configuration file,
// sent to the model itself (not to the view that saved it, which may be gone
// by then).
struct adoptConfigMsg {
  std::string Provider;
  std::string Model;
};

// The error screen's keys: back to the package list, the failed open again.
const tui::Binding kErrorBack = tui::NewBinding({"esc", "b"}, "back to projects", "esc/b");
const tui::Binding kErrorRetry = tui::NewBinding({"r"}, "retry");
const tui::Binding kErrorQuit = tui::NewBinding({"q"}, "quit");

bool isRoute(const std::string& name) {
  return name == kRouteWelcome || name == kRouteImport || name == kRouteProject ||
         name == kRouteSettings || name == kRouteConsole;
}

}  // namespace

Model::Model(std::shared_ptr<const domain::Config> cfg, std::shared_ptr<cli::Adapter> adapter,
             std::string projectsDir, ViewFactory views, std::unique_ptr<DaemonController> daemon)
    : config_(std::move(cfg)),
      state_(store::InitialState()),
      cliAdapter_(std::move(adapter)),
      projectsDir_(std::move(projectsDir)),
      factory_(std::move(views)),
      daemon_(std::move(daemon)) {}

base::Result<std::unique_ptr<Model>> Model::New(std::shared_ptr<const domain::Config> cfg,
                                                std::shared_ptr<cli::Adapter> adapter,
                                                std::string projectsDir, ViewFactory views,
                                                std::unique_ptr<DaemonController> daemon) {
  std::unique_ptr<Model> m(new Model(std::move(cfg), std::move(adapter), std::move(projectsDir),
                                     std::move(views), std::move(daemon)));
  const ViewFactory& f = m->factory_;
  if (f.Welcome) {
    base::Result<std::unique_ptr<tui::Model>> welcome = f.Welcome(*m);
    if (!welcome) return base::Error::Wrap("failed to initialize welcome view", welcome.error());
    m->views_[kRouteWelcome] = std::move(*welcome);
  } else {
    m->views_[kRouteWelcome] = nullptr;
  }
  m->views_[kRouteImport] = f.Import ? f.Import(*m, std::nullopt) : nullptr;
  m->views_[kRouteProject] = f.Project ? f.Project(*m, domain::Project{}) : nullptr;
  m->views_[kRouteSettings] = f.Settings ? f.Settings(*m) : nullptr;
  m->views_[kRouteConsole] = f.Console ? f.Console(*m) : nullptr;
  activity::Info("app initialized", "view", m->state_.Route);
  return m;
}

tui::Cmd Model::Init() { return forwardInit(ViewOf(kRouteWelcome)); }

tui::Model* Model::ViewOf(const std::string& route) const {
  auto it = views_.find(route);
  return it == views_.end() ? nullptr : it->second.get();
}

tui::Model* Model::CurrentView() const { return ViewOf(state_.Route); }

tui::Cmd Model::forwardTo(tui::Model* view, const tui::Msg& msg) {
  return view == nullptr ? tui::Cmd() : tui::Forward(*view, msg);
}

tui::Cmd Model::forwardInit(tui::Model* view) {
  return view == nullptr ? tui::Cmd() : tui::InitOf(*view);
}

tui::Cmd Model::Update(const tui::Msg& msg) {
  if (auto* routed = msg.As<tui::RoutedMsg>()) return handleRouted(*routed, msg);
  if (auto* adopt = msg.As<adoptConfigMsg>()) {
    adoptConfig(adopt->Provider, adopt->Model);
    return {};
  }
  if (auto* key = msg.As<tui::KeyMsg>()) return handleKey(*key, msg);
  if (auto* size = msg.As<tui::WindowSizeMsg>()) {
    reduce(store::WindowResizedAction{size->Width, size->Height});
    std::vector<tui::Cmd> cmds;
    for (auto& [route, view] : views_) cmds.push_back(forwardTo(view.get(), msg));
    return tui::Batch(std::move(cmds));
  }
  return handleForApp(msg, msg, CurrentView());
}

tui::Cmd Model::handleRouted(const tui::RoutedMsg& routed, const tui::Msg& msg) {
  std::string route;
  tui::Model* owner = nullptr;
  for (auto& [name, view] : views_) {
    if (view != nullptr && routed.IsFor(*view)) {
      route = name;
      owner = view.get();
    }
  }
  // The instance that asked was replaced since: nothing is left to tell.
  if (owner == nullptr) return {};
  // The console refreshes itself on a timer only while it is shown; it
  // starts again from its init command when it is opened next.
  if (route == kRouteConsole && state_.Route != kRouteConsole) return {};
  return handleForApp(routed.Inner(), msg, owner);
}

tui::Cmd Model::handleForApp(const tui::Msg& inner, const tui::Msg& msg, tui::Model* target) {
  if (auto* change = inner.As<messages::ViewChangeMsg>()) {
    if (!isRoute(change->ViewName)) return forwardTo(target, msg);
    return handleViewChange(*change);
  }
  if (inner.As<messages::ConsoleBackMsg>()) {
    std::string from = state_.Route;
    reduce(store::BackAction{});
    activity::Info("view changed", "from", from, "to", state_.Route);
    return {};
  }
  if (auto* e = inner.As<messages::ErrorMsg>()) {
    // An ErrorMsg without an error has nothing to show. Its error is not
    // that of an open, so r has nothing to retry.
    if (e->Err) {
      failedOpen_.reset();
      reduce(store::SetErrorAction{e->Err});
    }
    activity::Error("app error", "error", e->Err);
    return forwardTo(target, msg);
  }
  if (inner.As<messages::QuitMsg>()) {
    activity::Info("quit requested", "source", "message");
    return quit();
  }
  return forwardTo(target, msg);
}

tui::Cmd Model::handleKey(const tui::KeyMsg& key, const tui::Msg& msg) {
  const std::string& k = key.Key;
  tui::Model* view = CurrentView();
  // A key that types goes to the field being edited, "q" included: only
  // control and named keys act over a text field.
  if (state_.LastError) return handleErrorKey(key);
  if (!key.Text.empty() && view != nullptr && view->EditingText()) return forwardTo(view, msg);
  if (k == "ctrl+c" || (k == "q" && state_.Route != kRouteImport)) {
    activity::Info("quit requested", "key", k, "view", state_.Route);
    return quit();
  }
  if (k == "ctrl+l") {
    std::string from = state_.Route;
    reduce(store::OpenConsoleAction{});
    activity::Info("view changed", "from", from, "to", state_.Route);
    return showRoute(std::monostate{});
  }
  return forwardTo(view, msg);
}

tui::Cmd Model::handleErrorKey(const tui::KeyMsg& key) {
  const std::string& k = key.Key;
  if (k == "ctrl+c" || kErrorQuit.Matches(k)) {
    activity::Info("quit requested", "key", k, "view", state_.Route);
    return quit();
  }
  if (kErrorBack.Matches(k)) {
    failedOpen_.reset();
    reduce(store::ClearErrorAction{});
    // The welcome view's init discovers the packages again: whatever the
    // user changed meanwhile (a daemon stopped, a package moved) shows.
    return handleViewChange(messages::ViewChangeMsg{kRouteWelcome, std::monostate{}});
  }
  if (kErrorRetry.Matches(k) && failedOpen_) {
    messages::ViewChangeMsg again{kRouteProject, *failedOpen_};
    failedOpen_.reset();
    reduce(store::ClearErrorAction{});
    activity::Info("project open retried", "project", std::get<domain::Project>(again.Data).Path);
    return handleViewChange(again);
  }
  // The screen covers the view behind it: nothing else reaches that view.
  return {};
}

tui::Cmd Model::quit() {
  daemon_->stopVESKDaemon();
  reduce(store::QuitAction{});
  return tui::Quit;
}

tui::Cmd Model::handleViewChange(const messages::ViewChangeMsg& change) {
  const std::string& to = change.ViewName;
  if (state_.Route == kRouteProject && to != kRouteProject) daemon_->stopVESKDaemon();
  if (to == kRouteProject) {
    const auto* project = std::get_if<domain::Project>(&change.Data);
    if (project == nullptr) {
      base::Error err("missing project data for project route");
      reduce(store::SetErrorAction{err});
      activity::Error("project route setup failed", "error", err);
      return {};
    }
    // The daemon is up before the project view is built, so the new view
    // already finds the socket in the environment.
    if (base::Status st = daemon_->ensureVESKDaemon(project->Path); !st.ok()) {
      failedOpen_ = *project;
      reduce(store::SetErrorAction{st.error()});
      activity::Error("vesk daemon setup failed", "project", project->Path, "error", st.error());
      return {};
    }
  }
  std::string from = state_.Route;
  reduce(store::NavigateAction{to});
  activity::Info("view changed", "from", from, "to", state_.Route);
  return showRoute(change.Data);
}

tui::Cmd Model::showRoute(const messages::ViewChangeMsg::Payload& data) {
  tui::Model* view = ensureRouteView(state_.Route, data);
  if (view == nullptr) return {};
  if (state_.Width > 0 && state_.Height > 0) {
    // The view learns the size before its init command runs; what it answers
    // to the size is not needed, since init follows.
    (void)tui::Forward(*view, tui::WindowSizeMsg{state_.Width, state_.Height});
  }
  return tui::InitOf(*view);
}

tui::Model* Model::ensureRouteView(const std::string& route,
                                   const messages::ViewChangeMsg::Payload& data) {
  if (route == kRouteImport) {
    std::optional<messages::ImportStartOptions> start;
    if (auto* opts = std::get_if<messages::ImportStartOptions>(&data)) start = *opts;
    views_[route] = factory_.Import ? factory_.Import(*this, start) : nullptr;
  } else if (route == kRouteProject) {
    if (auto* project = std::get_if<domain::Project>(&data)) {
      views_[route] = factory_.Project ? factory_.Project(*this, *project) : nullptr;
    }
  } else if (route == kRouteSettings) {
    views_[route] = factory_.Settings ? factory_.Settings(*this) : nullptr;
  }
  return ViewOf(route);
}

std::string Model::errorScreen() const {
  // Wrapped, not cut at the screen's edge: the reason is usually at the end
  // of a long line (the daemon's own words after its exit status).
  std::string text = "Error: " + tui::StripControls(state_.LastError->Text());
  if (state_.Width > 0) text = tui::Wrap(text, state_.Width);
  std::vector<tui::Binding> keys{kErrorBack};
  if (failedOpen_) keys.push_back(kErrorRetry);
  keys.push_back(kErrorQuit);
  tui::Help help;
  help.Width = state_.Width;
  const std::string keyLine = help.ShortView(keys);
  // A daemon's start-up error can run for screens; the keys stay in sight,
  // and of the error its first line (what failed) and its last lines (where
  // the daemon's own reason is) are kept.
  const int room = state_.Height - 1 - tui::Height(keyLine);
  if (std::vector<std::string_view> lines = tui::SplitLines(text);
      state_.Height > 0 && std::cmp_greater(lines.size(), room)) {
    std::string kept;
    if (room >= 3) {
      const size_t tail = static_cast<size_t>(room - 2);
      kept = std::string(lines.front()) + "\n… " + std::to_string(lines.size() - 1 - tail) +
             " lines not shown …";
      for (size_t i = lines.size() - tail; i < lines.size(); ++i)
        kept += "\n" + std::string(lines[i]);
    } else {
      for (int i = 0; i < room; ++i) kept += (i > 0 ? "\n" : "") + std::string(lines[i]);
    }
    text = std::move(kept);
  }
  return text + "\n\n" + keyLine;
}

std::string Model::View() {
  if (state_.LastError) return errorScreen();
  tui::Model* view = CurrentView();
  return view == nullptr ? "No view loaded" : view->View();
}

views::welcome::ProjectsLoader Model::GetProjects() const {
  return [dir = projectsDir_](std::stop_token stop) { return projects::ListProjects(stop, dir); };
}

views::welcome::GitStatusLoader Model::GetGitStatus() const {
  return [](std::stop_token stop, std::vector<domain::Project> found) {
    return projects::ReadGitStatus(stop, std::move(found));
  };
}

void Model::SetSender(std::function<void(tui::Msg)> send) { send_ = std::move(send); }

tui::Cmd Model::SaveConfig(domain::Config cfg) {
  // Everything the command needs is taken here on the UI thread (the default
  // path comes from the environment); the command only reads and writes the
  // file.
  base::Result<std::string> path = configFile_.Path.empty()
                                       ? config::ConfigFilePath()
                                       : base::Result<std::string>(configFile_.Path);
  domain::Config inUse = config_ != nullptr ? *config_ : domain::Config{};
  domain::Config fallback = configFile_.AsRead.value_or(inUse);
  return [path, fallback, inUse, provider = cfg.AIProvider, model = cfg.AIModel,
          send = send_]() mutable -> tui::Msg {
    base::Result<domain::Config> written =
        path ? config::SaveAIChoice(*path, fallback, provider, model)
             : base::Result<domain::Config>(
                   base::Error::Wrap("failed to determine config path", path.error()));
    if (!written) {
      activity::Error("save config failed", "error", written.error());
      return views::settings::ConfigSavedMsg{nullptr, written.error()};
    }
    inUse.AIProvider = written->AIProvider;
    inUse.AIModel = written->AIModel;
    // Sent before the view's answer is returned, so the model has adopted
    // the choice by the time the view hears of the save.
    if (send) send(adoptConfigMsg{inUse.AIProvider, inUse.AIModel});
    return views::settings::ConfigSavedMsg{std::make_shared<const domain::Config>(inUse),
                                           std::nullopt};
  };
}

void Model::adoptConfig(const std::string& provider, const std::string& model) {
  auto adopted = std::make_shared<domain::Config>(config_ != nullptr ? *config_ : domain::Config{});
  adopted->AIProvider = provider;
  adopted->AIModel = model;
  config_ = std::move(adopted);
  if (cliAdapter_ != nullptr) cliAdapter_->SetAnalysisOptions(config_->AIProvider, config_->AIModel);
  activity::Info("config saved", "provider", config_->AIProvider, "model", config_->AIModel);
}

std::vector<std::string> Model::GetActivityHistory() const { return activity::History(); }

void Model::ClearActivityHistory() {
  activity::Clear();
  activity::Info("activity log cleared");
}

void Model::Shutdown() { daemon_->stopVESKDaemon(); }

void Model::StopDaemon() { daemon_->stopVESKDaemon(); }

base::Result<bool> Model::ReviveDaemon(std::chrono::milliseconds grace) {
  // Only the open project's daemon is held, also while the console covers
  // the project view.
  base::Result<bool> revived = daemon_->reviveVESKDaemon(grace);
  if (!revived) {
    activity::Error("vesk daemon restart failed", "error", revived.error());
  }
  return revived;
}

base::Result<bool> Model::ReplaceDaemon(pid_t pid) {
  base::Result<bool> replaced = daemon_->replaceVESKDaemon(pid);
  if (!replaced) activity::Error("vesk daemon restart failed", "error", replaced.error());
  return replaced;
}

base::Result<bool> Model::RetryDaemon(const std::string& projectPath, bool last) {
  base::Result<bool> started = daemon_->retryVESKDaemon(projectPath, last);
  if (!started) activity::Error("vesk daemon restart failed", "error", started.error());
  return started;
}

base::Result<bool> Model::StartDaemon(const std::string& projectPath) {
  base::Result<bool> started = daemon_->startVESKDaemon(projectPath);
  if (!started) activity::Error("vesk daemon restart failed", "error", started.error());
  return started;
}

}  // namespace workbench::app
