// The settings of one tavik-vesk invocation and the program's exit statuses.
#pragma once

#include <string>

namespace vesk::cli {

// Exit statuses of the whole program.
inline constexpr int kExitOK = 0;
// Usage: no or unknown command or subcommand, missing arguments, flag errors of
// most commands, a failed update check.
inline constexpr int kExitUsage = 1;
// The project or an item in it cannot be found or failed validation; also the
// usage and flag errors of `signals` and `signal`.
inline constexpr int kExitNotFound = 2;
// Reading, writing, parsing or serialising project data failed.
inline constexpr int kExitData = 3;
// Finished with warnings or partial failure.
inline constexpr int kExitPartial = 4;
// The project is locked by another daemon.
inline constexpr int kExitLocked = 5;

// Context: the global flags of one invocation, created once by the entry point
// and handed to exactly one command handler, which may change Format (events,
// snapshot, export take it from their own arguments). No value is validated.
struct Context {
  std::string Project;             // --project; empty means discovery
  std::string Format = "text";     // --format; only exactly "json" selects JSON
  bool Quiet = false;              // --quiet (read by the daemon only)
  bool Verbose = false;            // --verbose (accepted, no effect)
  std::string LogFormat = "text";  // --log-format (accepted, no effect)
  std::string LogLevel = "info";   // --log-level (accepted, no effect)
  bool NoColor = false;            // --no-color (accepted, no effect)
  std::string Timeout;             // --timeout (accepted, no effect)
  std::string CacheDir;            // --cache-dir (accepted, no effect)

  // IsJSON: the global format selects the JSON envelope.
  bool IsJSON() const { return Format == "json"; }
};

}  // namespace vesk::cli
