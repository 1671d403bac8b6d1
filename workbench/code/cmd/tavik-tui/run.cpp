#include "cmd/tavik-tui/run.h"

#include <signal.h>

#include <chrono>
#include <iostream>

#include "base/fd.h"
#include "base/flags.h"
#include "base/text.h"
#include "cmd/tavik-tui/update_check.h"
#include "internal/app/program.h"
#include "internal/app/vesk_daemon.h"
#include "internal/config/config.h"
#include "internal/views/import/model.h"

namespace workbench::cmd {
namespace {

void printErr(const std::string& line) { (void)base::fd::WriteAll(2, line, ""); }

// kImportStopWait: how long an import stopped on our way out may take to
// end its tool and remove its staging directory.
constexpr std::chrono::seconds kImportStopWait{10};

}  // namespace

std::string linkedVersion() {
#ifdef TAVIK_LINKED_VERSION
  std::string v(base::text::TrimSpace(TAVIK_LINKED_VERSION));
  if (v.empty() || v == "dev") return "";
  return selfupdate::normalizeLdflagsVersion(v);
#else
  return "";
#endif
}

std::string versionString(std::string_view linked, const selfupdate::BuildMetadata* meta) {
  std::string_view v = base::text::TrimSpace(linked);
  if (!v.empty() && v != "dev") return "tavik-tui " + std::string(v);
  if (meta == nullptr) return "tavik-tui unknown";
  std::string_view main = base::text::TrimSpace(meta->MainVersion);
  if (!main.empty() && main != "(devel)") return "tavik-tui " + std::string(main);
  std::string_view rev = base::text::TrimSpace(meta->Revision);
  if (rev.empty()) return "tavik-tui devel";
  std::string out = "tavik-tui devel+" + std::string(rev.substr(0, 12));
  if (base::text::TrimSpace(meta->Modified) == "true") out += "-dirty";
  return out;
}

std::string versionString() { return versionString(linkedVersion(), &selfupdate::RecordedBuild()); }

base::Status run(const Options& opts) {
  base::Result<domain::Config> cfg = domain::Config{};
  if (!opts.ConfigPath.empty()) {
    cfg = config::LoadConfigFromPath(opts.ConfigPath);
    if (!cfg) return base::Error::Wrap("failed to load config from " + opts.ConfigPath, cfg.error());
  } else {
    cfg = config::LoadConfig();
    if (!cfg) return base::Error::Wrap("failed to load config", cfg.error());
  }
  // Saves from the settings view go back to the file just read and change
  // only the AI choice in it, so the override below stays in memory.
  app::ConfigFile file{opts.ConfigPath, *cfg};
  if (file.Path.empty()) {
    if (base::Result<std::string> path = config::ConfigFilePath(); path) file.Path = *path;
  }
  if (!opts.ProjectsDir.empty()) cfg->ProjectsDir = opts.ProjectsDir;

  // A workbench killed outright could not remove its socket directory; the
  // empty ones whose workbench is gone would otherwise pile up.
  (void)app::removeStaleVeskSocketDirs();
  base::Result<app::Program> program = app::NewProgram(*cfg, std::move(file));
  if (!program) return base::Error::Wrap("failed to create app", program.error());
  base::Status st = program->loop->Run();
  // The quit paths stopped the child already; a signal or a failed loop did
  // not. The loop's handlers are gone now: a second ctrl+c or SIGTERM while
  // the child stops must not end us first and leave it holding the project.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_IGN);
  // An import still running would end with us and leave its staging
  // directory to the next start: it is stopped, and removes it, first.
  (void)views::importer::StopImports(kImportStopWait);
  program->model->Shutdown();
  if (!st.ok()) return base::Error::Wrap("program error", st.error());
  return {};
}

int RealMain(int argc, char** argv) {
  Options opts;
  base::flags::FlagSet flags("tavik-tui");
  flags.StringVar(&opts.ConfigPath, "config", "",
                  "Path to config file (default: ~/.config/tavik-tui/config.json)");
  flags.StringVar(&opts.ProjectsDir, "projects-dir", "", "Override projects directory");
  flags.BoolVar(&opts.Debug, "debug", false, "Enable debug logging");
  flags.BoolVar(&opts.Version, "version", false, "Print version and exit");
  flags.BoolVar(&opts.UpdateCheck, "update-check", false, "Check for latest release via gh");
  flags.BoolVar(&opts.UpdateInstall, "update-install", false,
                "Install latest release binary when checking for updates");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (base::Status st = flags.Parse(args); !st.ok()) {
    return st.error().Is(&base::flags::kErrHelp) ? 0 : 2;
  }

  if (opts.Version) {
    std::cout << versionString() << "\n";
    return 0;
  }
  if (opts.UpdateCheck) {
    if (base::Status st = runUpdateCheck(opts.UpdateInstall); !st.ok()) {
      std::cout.flush();
      printErr("Update check failed: " + st.error().Text() + "\n");
      return 1;
    }
    return 0;
  }
  if (base::Status st = run(opts); !st.ok()) {
    printErr("Error: " + st.error().Text() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace workbench::cmd
