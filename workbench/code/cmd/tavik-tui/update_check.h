// The release check started by -update-check (and -update-install).
#pragma once

#include <string>

#include "base/errors.h"
#include "selfupdate/selfupdate.h"

namespace workbench::cmd {

// runUpdateCheck: looks up the latest tavik-tui release, compares it with
// this build and, with `install` (or when the user agrees), replaces the
// running program with the release's verified program file for this
// platform. Writes its report to standard output and returns an error
// instead of printing one.
base::Status runUpdateCheck(bool install);

// currentVersion: this build's version as the check compares it: the release
// version of a release build; else "devel+<12 characters of the revision>"
// (with "-dirty"); else "unknown". The linked version plays no part.
std::string currentVersion(const selfupdate::BuildMetadata* meta);
std::string currentVersion();

}  // namespace workbench::cmd
