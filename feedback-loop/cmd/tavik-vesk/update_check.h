// The release check started by --update-check (and --update-install).
#pragma once

#include "base/errors.h"

namespace vesk::cmd {

// runUpdateCheck: looks up the latest release, compares it with this build and,
// with `install`, replaces the running program. Writes its report to standard
// output and returns an error instead of printing one.
base::Status runUpdateCheck(bool install);

}  // namespace vesk::cmd
