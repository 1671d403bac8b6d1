#include "internal/app/program.h"

#include "base/fd.h"
#include "internal/activity/activity.h"
#include "internal/cli/adapter.h"
#include "internal/config/config.h"

namespace workbench::app {

std::string ToolMissingWarning(const std::string& configPath) {
  return "Warning: tavik-tools not found: put tavik-tools on PATH or set tavik_tools_path in " +
         configPath;
}

base::Result<Program> NewProgram(const domain::Config& cfg, ConfigFile file) {
  base::Result<std::string> projectsDir = config::ResolveProjectsDir(cfg);
  if (!projectsDir) {
    return base::Error::Wrap("failed to resolve projects directory", projectsDir.error());
  }
  std::shared_ptr<cli::Adapter> adapter;
  if (auto a = cli::NewAdapter(cfg); a.ok()) {
    adapter = std::move(*a);
  } else {
    // Said before the screen is taken over, so the user sees it; the log
    // keeps it for the console.
    (void)base::fd::WriteAll(2, "Warning: " + a.error().Text() + "\n", "");
    activity::Warn("cli adapter unavailable", "error", a.error());
  }
  auto model = Model::New(std::make_shared<const domain::Config>(cfg), std::move(adapter),
                          *projectsDir, BuiltViews(), NewDaemonController());
  if (!model) return base::Error::Wrap("failed to create app model", model.error());
  // The line on standard error is gone once the screen is up: the views keep
  // the warning, with what to do about it, in sight.
  if ((*model)->GetCLIAdapter() == nullptr) {
    (*model)->SetToolWarning(
        ToolMissingWarning(file.Path.empty() ? "the configuration file" : file.Path));
  }
  Program p;
  p.model = std::move(*model);
  p.loop = std::make_unique<tui::Program>(*p.model);
  p.model->SetSender(p.loop->Sender());
  p.model->SetConfigFile(std::move(file));
  return p;
}

}  // namespace workbench::app
