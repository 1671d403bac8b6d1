// The tavik-tui program: flags, the version line, the update check and the
// screen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "selfupdate/selfupdate.h"

namespace workbench::cmd {

// Options: the command line.
struct Options {
  std::string ConfigPath;   // -config
  std::string ProjectsDir;  // -projects-dir
  bool Debug = false;       // -debug: accepted, changes nothing
  bool Version = false;     // -version
  bool UpdateCheck = false;    // -update-check
  bool UpdateInstall = false;  // -update-install, read only by the update check
};

// RealMain: the whole program; returns the exit status. Flags that do not
// parse: the parser's error and the usage on standard error, status 2
// ("-h": the usage alone, status 0). "-version" wins over everything;
// "-update-check" runs the check without the screen ("Update check failed:
// <error>", status 1). Otherwise the screen runs until the user quits; a
// failure is "Error: <error>" on standard error and status 1.
int RealMain(int argc, char** argv);

// run: the screen mode: configuration, projects directory, tool adapter, the
// application model and the program loop until it ends. Saves from the
// settings view go to the file read here (-config, else the default file). The daemon child is
// stopped however the loop ends. Errors: "failed to load config: <cause>"
// (default file), "failed to load config from <path>: <cause>" (-config),
// "failed to create app: <cause>", "program error: <cause>".
base::Status run(const Options& opts);

// linkedVersion: the version this build was linked with, "v" in front
// ("v0.0.8"); empty when none was given or it is "dev".
std::string linkedVersion();

// versionString: the line -version prints: "tavik-tui <linked>" when a
// linked version is set (blank and "dev" count as unset); without build
// metadata "tavik-tui unknown"; with a release version "tavik-tui <it>";
// without a revision "tavik-tui devel"; else "tavik-tui devel+<12 characters
// of the revision>", with "-dirty" for a modified checkout.
std::string versionString(std::string_view linked, const selfupdate::BuildMetadata* meta);
// versionString: for this build.
std::string versionString();

}  // namespace workbench::cmd
