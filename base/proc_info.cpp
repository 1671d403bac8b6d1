/*
 * Looks up another process's parent pid and program name, with one implementation chosen per
 * platform at compile time. On macOS the data comes from the kernel process table through sysctl
 * and libproc; elsewhere it comes from files under /proc/<pid>. Both functions answer nullopt or
 * "" for a pid of zero or below and for any failure to read, and never return an error.
 */
#include "base/proc_info.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/sysctl.h>
#endif

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"

namespace base::procinfo {

#if defined(__APPLE__)

std::optional<pid_t> ParentOf(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  // A zero size back is treated as no such process.
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  return info.kp_eproc.e_ppid;
}

std::string ProgramName(pid_t pid) {
  if (pid <= 0) return "";
  char path[PROC_PIDPATHINFO_MAXSIZE];
  // Prefers the full program path, keeping its last element, and falls back to the table's short
  // name.
  if (::proc_pidpath(pid, path, sizeof path) > 0) return paths::Base(path);
  char name[2 * MAXCOMLEN + 1];
  if (::proc_name(pid, name, sizeof name) > 0) return name;
  return "";
}

#else

namespace {

std::string procFile(pid_t pid, std::string_view name) {
  // For example, procFile(42, "stat") gives "/proc/42/stat".
  return "/proc/" + std::to_string(pid) + "/" + std::string(name);
}

}  // namespace

std::optional<pid_t> ParentOf(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  Result<std::string> stat = files::ReadFile(procFile(pid, "stat"));
  if (!stat) return std::nullopt;
  // The command name, in parentheses, may hold blanks and ")": the fields
  // are counted after its last ")", which ends field 2; then the state, then
  // the parent.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Each round skips blanks and finds the end of a field. Field 3 (the state) is passed over and
  // field 4 is parsed. For example, "9 (a) b) S 77 ..." leaves " S 77 ..." after the last ")",
  // giving 77.
  for (int field = 3; field <= 4; ++field) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const size_t end = std::min(rest.find(' '), rest.size());
    if (field == 4) {
      std::string_view digits = rest.substr(0, end);
      // At most 10 digits fit in int64_t without overflow; the INT_MAX check then rejects what
      // pid_t cannot hold.
      if (digits.empty() || digits.size() > 10) return std::nullopt;
      int64_t ppid = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        ppid = ppid * 10 + (c - '0');
      }
      if (ppid > INT_MAX) return std::nullopt;
      return static_cast<pid_t>(ppid);
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::string ProgramName(pid_t pid) {
  if (pid <= 0) return "";
  std::string link = procFile(pid, "exe");
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink adds no NUL. A result that fills the whole buffer may be cut short, so it falls
  // through to comm.
  if (n > 0 && static_cast<size_t>(n) < buf.size()) {
    buf.resize(static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
    return paths::Base(buf);
  }
  // Another user's process: its link is closed to us, its name is not.
  Result<std::string> comm = files::ReadFile(procFile(pid, "comm"));
  if (!comm) return "";
  // comm ends in a newline, which the trim removes.
  return std::string(text::TrimSpace(*comm));
}

#endif

}  // namespace base::procinfo
