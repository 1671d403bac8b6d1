// The daemon command: the daemon's flags and the project it serves; the
// service itself is vesk::daemon::Run.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "internal/cli/analyze.h"
#include "internal/cli/command.h"
#include "internal/cli/commands.h"
#include "internal/cli/output.h"
#include "internal/daemon/executor.h"
#include "internal/daemon/run.h"

namespace vesk::cli {

int HandleDaemon(Context& ctx, const std::vector<std::string>& args) {
  auto fs = NewFlagSet("daemon", "Run background incremental mode");
  daemon::RunOptions o;
  std::string toolPath;
  std::string budget;
  bool ai = false;
  bool noAI = false;
  fs->BoolVar(&o.Watch, "watch", true, "Watch project files for changes");
  fs->DurationVar(&o.Debounce, "debounce", base::Duration::Milliseconds(350),
                  "Debounce window for file changes");
  fs->DurationVar(&o.Poll, "poll", base::Duration::Milliseconds(250),
                  "Polling interval for file watcher");
  fs->StringVar(&o.Engine, "engine", "deterministic", "Analysis engine (deterministic, llm, both)");
  fs->StringVar(&o.IPC, "ipc", "stdio", "IPC transport (stdio, ws, uds)");
  fs->StringVar(&o.IPCAddr, "ipc-addr", "", "IPC address/path");
  fs->StringVar(&toolPath, "tavik-tools-path", "",
                "Path to tavik-tools binary (default: tavik-tools, env: TAVIK_TOOLS_PATH)");
  fs->BoolVar(&o.RunOnStart, "run-on-start", true, "Run analyze once at daemon start");
  fs->BoolVar(&o.Once, "once", false, "Run one analyze cycle and exit");
  // Accepted for the command lines of other clients; they change nothing.
  fs->StringVar(&budget, "budget", "", "AI budget preset/file (reserved)");
  fs->BoolVar(&ai, "ai", false, "Enable AI-assisted analysis (reserved)");
  fs->BoolVar(&noAI, "no-ai", false, "Disable AI-assisted analysis (reserved)");
  // The "Error: failed to parse flags" line names the fault; the flag set
  // adds only the usage, so the message is said once.
  fs->SetReportErrors(false);
  if (auto exit = ParseFlagsOrExit(*fs, args, kExitUsage)) return *exit;
  // The daemon takes no words. Refused before anything is created or locked:
  // "daemon stop" must not start a daemon (and its start-up analysis), and
  // flags after a word would otherwise be silently ignored.
  if (!fs->Args().empty()) {
    (void)Err(
        "Error: unexpected argument '{}' (the daemon runs in the foreground: stop it with ctrl+c "
        "or the vesk.stop method)\n",
        fs->Args().front());
    return kExitUsage;
  }

  // The engine is announced and recorded as given.
  if (!CheckOneOf("engine", "engines", o.Engine, AnalysisEngines())) return kExitUsage;

  auto loader = OpenProject(ctx.Project);
  if (!loader) return kExitNotFound;
  o.ProjectPath = loader->GetProjectPath();
  o.LocatedPath = ctx.Project;
  // The graph is watched and read for the whole run: a directory, FIFO or
  // device in its place is named now rather than reported as missing.
  if (std::string graph = loader->GetLayout().StoryGraph();
      base::files::Exists(graph) && !base::files::IsRegular(graph)) {
    (void)Err("Error: not a regular file: {}\n", graph);
    return kExitNotFound;
  }
  o.StoryGraphPath = loader->ResolveStoryJSON();
  o.ScreenplayPath = loader->ResolveTextFountain();
  if (o.StoryGraphPath.empty() || o.ScreenplayPath.empty()) {
    (void)WriteErr("Error: project is missing required files story/story.json or text.fountain\n");
    return kExitNotFound;
  }
  o.MetadataDir = loader->ResolveMetadataDir();

  if (!toolPath.empty()) {
    o.ToolPath = toolPath;
  } else if (const char* env = std::getenv("TAVIK_TOOLS_PATH"); env != nullptr && *env != '\0') {
    o.ToolPath = env;
  } else {
    o.ToolPath = daemon::DefaultToolPath();
  }
  o.JSONFormat = ctx.IsJSON();
  o.Quiet = ctx.Quiet;
  return daemon::Run(o);
}

}  // namespace vesk::cli
