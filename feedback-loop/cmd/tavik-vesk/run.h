// The entry procedure of tavik-vesk: update switches, command name, global
// flags, dispatch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/context.h"

namespace vesk::cmd {

// The usage text, written to standard error.
extern const std::string_view kUsage;

// globalFlags: the global flags taken from the arguments after the command
// name, and what is left for the command.
struct globalFlags {
  std::string project;
  std::string format = "text";
  bool quiet = false;
  bool verbose = false;
  std::string logFormat = "text";
  std::string logLevel = "info";
  bool noColor = false;
  std::string timeout;
  std::string cacheDir;
  std::vector<std::string> remainingArgs;

  cli::Context ToContext() const;
};

// updateFlags: the arguments without "--update-check" and "--update-install"
// (exact matches, wherever they stand), and whether each was present.
struct updateFlags {
  std::vector<std::string> rest;
  bool install = false;
  bool check = false;
};
updateFlags extractGlobalUpdateFlags(const std::vector<std::string>& args);

// parseGlobalFlags: walks the arguments after the command name. String flags
// (--project, --format, --log-format, --log-level, --timeout, --cache-dir)
// take "--name=value" or "--name value" (the next argument, whatever it looks
// like); switches (--quiet, --verbose, --no-color) are exact words. Everything
// else, single-dash forms included, stays for the command in order.
globalFlags parseGlobalFlags(const std::vector<std::string>& args);

// consumeGlobalStringFlag: takes string flag `name` from args[index] into
// `target`; advances `index` past a separate value. False when not taken.
bool consumeGlobalStringFlag(std::string_view arg, std::string_view name, std::string& target,
                             const std::vector<std::string>& args, size_t& index);

// printUsage: the usage text to standard error.
void printUsage();

// run: the whole entry procedure on the arguments after the program name;
// returns the exit status.
int run(const std::vector<std::string>& args);

// RealMain: process set-up (SIGPIPE ignored), then run.
int RealMain(int argc, char** argv);

}  // namespace vesk::cmd
