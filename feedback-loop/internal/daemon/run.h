// The daemon command's run: start-up, the transport, the start-up analysis,
// the watch loop and the orderly shutdown.
#pragma once

#include <string>

#include "base/time.h"

namespace vesk::daemon {

// RunOptions: what the command line found and parsed.
struct RunOptions {
  // The project as the command line loaded it.
  std::string ProjectPath;     // the loaded project's path
  std::string LocatedPath;     // where it was found; used when ProjectPath is blank
  std::string StoryGraphPath;  // story/story.json, resolved
  std::string ScreenplayPath;  // text.fountain, resolved
  std::string MetadataDir;     // resolved; empty when the project has none yet

  // The daemon flags.
  bool Watch = true;
  base::Duration Debounce = base::Duration::Milliseconds(350);
  base::Duration Poll = base::Duration::Milliseconds(250);
  std::string Engine = "deterministic";
  std::string IPC = "stdio";
  std::string IPCAddr;
  std::string ToolPath = "tavik-tools";  // flag, TAVIK_TOOLS_PATH, or DefaultToolPath()
  bool RunOnStart = true;
  bool Once = false;

  // The global flags.
  bool JSONFormat = false;
  bool Quiet = false;
};

// Run: serves the project until SIGINT, SIGTERM or "vesk.stop" (exit 0), or,
// with Once or without Watch, runs one analysis and returns 0, 4 or 3. The
// start-up failures print "Error: ..." on standard error and return 1 (an
// unsupported transport), 3 (metadata directory, lock, socket) or 5 (the
// project is locked by another daemon). Reads standard input (stdio
// transport) and writes standard output and standard error.
// REQUIRES: called on the process's only thread: it blocks SIGINT and SIGTERM
// before it starts any thread, and takes them on a thread of its own.
int Run(const RunOptions& options);

}  // namespace vesk::daemon
