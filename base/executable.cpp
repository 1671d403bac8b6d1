/*
 * Finds the running program's file. macOS asks _NSGetExecutablePath, then resolves links with
 * realpath. Linux reads the /proc/self/exe link, growing the buffer until it fits, drops the
 * kernel's " (deleted)" suffix and makes the path absolute.
 */
#include "base/executable.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "base/paths.h"

namespace base {

#if defined(__APPLE__)

Result<std::string> ExecutablePath() {
  // A call with size 0 fails but stores the size the path needs.
  uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    return Error("_NSGetExecutablePath: buffer too small");
  }
  // The reported size can count the terminating NUL; the string is cut at the first NUL.
  buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
  char resolved[PATH_MAX];
  if (::realpath(buf.c_str(), resolved) == nullptr) {
    return Error::FromErrno("realpath", buf, errno);
  }
  return std::string(resolved);
}

#else

Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    // readlink neither adds a NUL nor reports truncation, so a result that fills the buffer may be
    // cut.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error::FromErrno("readlink", "/proc/self/exe", errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    // A full buffer is doubled and the read repeated until the link fits with room to spare.
    buf.resize(buf.size() * 2);
  }
  // The kernel marks a file that was replaced or removed after start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() >= kDeleted.size() &&
      buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    buf.resize(buf.size() - kDeleted.size());
  }
  return paths::Abs(buf);
}

#endif

}  // namespace base
