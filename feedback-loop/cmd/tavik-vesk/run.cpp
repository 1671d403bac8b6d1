/*
 * Turns the process arguments into one command run. The update switches are pulled out of every
 * position first and, when asked for, handled on their own. Otherwise the first remaining argument
 * names the command, the global flags after it fill a cli::Context, and what is left goes to the
 * command. Usage text and errors go to standard error, and each path ends in an exit status.
 */
#include "cmd/tavik-vesk/run.h"

#include <csignal>

#include "cmd/tavik-vesk/update_check.h"
#include "internal/cli/command.h"
#include "internal/cli/commands.h"
#include "internal/cli/output.h"

namespace vesk::cmd {

// The column spacing is deliberate and fixed; users' scripts and docs quote it.
const std::string_view kUsage = R"(tavik-vesk - Ombrel

Usage: tavik-vesk <command> [flags] [arguments]

Commands:
  doctor      Preflight checks for environment and project validity
  version     Print build metadata
  analyze     Run analyzers and emit results
  daemon      Run background incremental mode
  signals     Inspect and query signals
  signal      Mutate signal lifecycle
  events      Inspect semantic events
  validate    Schema validation utilities
  snapshot    Manage story-state snapshots
  export      Produce external consumables

Global flags:
  --update-check         Check latest GitHub release and compare with current version
  --update-install       Install latest release binary (requires --update-check)
  --project <path>        Path to VAZED project root (default: cwd)
  --format <text|json|yaml>  Output format (default: text)
  --quiet                Suppress non-essential output
  --verbose              More detail in stderr logs
  --log-format <text|json>   Logger format (default: text)
  --log-level <error|warn|info|debug> (default: info)
  --no-color             Disable ANSI coloring
  --timeout <duration>   Max runtime for command
  --cache-dir <path>     Override cache directory

Run 'tavik-vesk <command> --help' for command-specific help.
)";

// Copies field for field. When no flag was given, the defaults set in globalFlags ("text", "text",
// "info", switches off) reach the context unchanged.
cli::Context globalFlags::ToContext() const {
  cli::Context ctx;
  ctx.Project = project;
  ctx.Format = format;
  ctx.Quiet = quiet;
  ctx.Verbose = verbose;
  ctx.LogFormat = logFormat;
  ctx.LogLevel = logLevel;
  ctx.NoColor = noColor;
  ctx.Timeout = timeout;
  ctx.CacheDir = cacheDir;
  return ctx;
}

// Scans every argument, before and after the command name, so `analyze --update-check` still
// counts. Only the exact words match, so `--update-check=true` stays in rest. The other arguments
// keep their order.
updateFlags extractGlobalUpdateFlags(const std::vector<std::string>& args) {
  updateFlags out;
  for (const auto& arg : args) {
    if (arg == "--update-check") {
      out.check = true;
    } else if (arg == "--update-install") {
      out.install = true;
    } else {
      out.rest.push_back(arg);
    }
  }
  return out;
}

bool consumeGlobalStringFlag(std::string_view arg, std::string_view name, std::string& target,
                             const std::vector<std::string>& args, size_t& index) {
  // Joined form: the argument must be longer than the name and carry '=' right after it. So
  // `--projects` and `--format-x=1` do not match, while `--format=` sets an empty value.
  if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
    target = std::string(arg.substr(name.size() + 1));
    return true;
  }
  // Separate form: the next argument is taken whatever it is, even another flag. A name in last
  // position has no value and returns false, so the caller keeps it for the command.
  if (arg == name && index + 1 < args.size()) {
    ++index;
    target = args[index];
    return true;
  }
  return false;
}

globalFlags parseGlobalFlags(const std::vector<std::string>& args) {
  globalFlags g;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument, or one not starting with '-', is a positional for the command. The empty
    // check also keeps arg[0] in range.
    if (arg.empty() || arg[0] != '-') {
      g.remainingArgs.push_back(arg);
      continue;
    }
    // The chain stops at the first name that takes the argument, and the next argument too when
    // index was advanced. A flag given again overwrites the earlier value, so the last one wins.
    if (consumeGlobalStringFlag(arg, "--project", g.project, args, i) ||
        consumeGlobalStringFlag(arg, "--format", g.format, args, i) ||
        consumeGlobalStringFlag(arg, "--log-format", g.logFormat, args, i) ||
        consumeGlobalStringFlag(arg, "--log-level", g.logLevel, args, i) ||
        consumeGlobalStringFlag(arg, "--timeout", g.timeout, args, i) ||
        consumeGlobalStringFlag(arg, "--cache-dir", g.cacheDir, args, i)) {
      continue;
    }
    // Switches are exact words only; `--quiet=true` falls through to the command's arguments.
    if (arg == "--quiet") {
      g.quiet = true;
    } else if (arg == "--verbose") {
      g.verbose = true;
    } else if (arg == "--no-color") {
      g.noColor = true;
    } else {
      g.remainingArgs.push_back(arg);
    }
  }
  return g;
}

void printUsage() { (void)cli::WriteErr(kUsage); }

int run(const std::vector<std::string>& args) {
  updateFlags update = extractGlobalUpdateFlags(args);
  // Checked before anything else, so `--update-install` on its own never installs.
  if (update.install && !update.check) {
    (void)cli::WriteErr("Error: --update-install requires --update-check\n");
    return cli::kExitUsage;
  }
  // When the check is asked for, no command runs, whatever else the arguments hold.
  if (update.check) {
    base::Status st = runUpdateCheck(update.install);
    if (!st.ok()) {
      (void)cli::Err("Error: update check failed: {}\n", st.error().Text());
      return cli::kExitUsage;
    }
    return cli::kExitOK;
  }
  // With no command name there is nothing to dispatch, so the usage text is shown with the usage
  // status.
  if (update.rest.empty()) {
    printUsage();
    return cli::kExitUsage;
  }

  const std::string& name = update.rest.front();
  // Global flags are parsed only after the command name. A flag written before the name becomes
  // the name and fails lookup as an unknown command.
  globalFlags flags =
      parseGlobalFlags(std::vector<std::string>(update.rest.begin() + 1, update.rest.end()));
  cli::Context ctx = flags.ToContext();

  // Help words are tested before lookup because the command table holds no "help" entry.
  if (name == "-h" || name == "help" || name == "--help") {
    printUsage();
    return cli::kExitOK;
  }
  const cli::Command* command = cli::FindCommand(name);
  if (command == nullptr) {
    (void)cli::Err("Error: unknown command '{}'\n", name);
    printUsage();
    return cli::kExitUsage;
  }
  // A global flag's value that names nothing is refused before the command
  // reads or writes anything, with the status of the command's usage errors.
  if (!cli::CheckGlobalFlags(ctx, command->Name)) return cli::UsageStatus(command->Name);
  return command->Run(ctx, flags.remainingArgs);
}

int RealMain(int argc, char** argv) {
  // A closed pipe on standard output must end in a write error, not a kill.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  // argv[0], the program path, is skipped, so run sees only user arguments.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return run(args);
}

}  // namespace vesk::cmd
