// The running program's own file.
#pragma once

#include <string>

#include "base/errors.h"

namespace base {

// ExecutablePath
//
// The file of the running program as the kernel reports it: /proc/self/exe on
// Linux, with the " (deleted)" mark of a replaced file dropped;
// _NSGetExecutablePath on macOS, links resolved. Absolute.
// Go: os.Executable.
//
//   ExecutablePath()  ->  "/home/ana/tavik/build/bin/tavik-tui"
Result<std::string> ExecutablePath();

}  // namespace base
