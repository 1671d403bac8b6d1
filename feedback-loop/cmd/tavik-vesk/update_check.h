// The release check started by --update-check (and --update-install).
#pragma once

#include <string>

#include "base/errors.h"

namespace vesk::cmd {

// runUpdateCheck: looks up the latest release, compares it with this build and,
// with `install` (or when the user agrees), replaces the running program with
// the release's verified program file. Writes its report to standard output
// and returns an error instead of printing one.
base::Status runUpdateCheck(bool install);

// currentVersion: this build's version text for the check: the release version
// a release build recorded; else "devel+<12 characters of the revision>" (with
// "-dirty" for a checkout with changes); else "v" and the version value
// ("v0.0.8"), or "unknown".
std::string currentVersion();

}  // namespace vesk::cmd
