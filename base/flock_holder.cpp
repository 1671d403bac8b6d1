#include "base/flock_holder.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#else
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <climits>
#include <span>

#include "base/fd.h"
#include "base/files.h"
#include "base/own_file.h"

namespace base::files {

namespace {

// nextWord: the next run of non-blank characters of `line`, taken off it.
std::string_view nextWord(std::string_view& line) {
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const size_t end = std::min(line.find_first_of(" \t"), line.size());
  std::string_view word = line.substr(0, end);
  line.remove_prefix(end);
  return word;
}

// number: `digits` in `base` (10 or 16), at most `max`; nullopt otherwise.
std::optional<uint64_t> number(std::string_view digits, int base, uint64_t max) {
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return n;
}

// holderOn: the pid of one line of the lock table when it is a granted
// flock on the file major:minor:ino; 0 otherwise. A line reads
//   "<id>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"
// with "->" after the id for a waiter, majors and minors in hexadecimal.
pid_t holderOn(std::string_view line, uint64_t major, uint64_t minor, uint64_t ino) {
  std::string_view id = nextWord(line);
  if (id.empty() || id.back() != ':') return 0;
  std::string_view kind = nextWord(line);
  if (kind != "FLOCK") return 0;  // also "->": a waiter holds nothing
  (void)nextWord(line);           // ADVISORY
  (void)nextWord(line);           // READ or WRITE
  const std::optional<uint64_t> pid = number(nextWord(line), 10, INT_MAX);
  std::string_view file = nextWord(line);
  if (!pid || *pid == 0) return 0;
  const size_t first = file.find(':');
  const size_t second = first == std::string_view::npos ? first : file.find(':', first + 1);
  if (second == std::string_view::npos) return 0;
  const std::optional<uint64_t> maj = number(file.substr(0, first), 16, UINT32_MAX);
  const std::optional<uint64_t> min = number(file.substr(first + 1, second - first - 1), 16,
                                             UINT32_MAX);
  const std::optional<uint64_t> inode = number(file.substr(second + 1), 10, UINT64_MAX);
  if (!maj || !min || !inode || *maj != major || *min != minor || *inode != ino) return 0;
  return static_cast<pid_t>(*pid);
}

// lockTableHolders: the holders of flocks on the file `st` that /proc/locks
// names; empty when it names none or cannot be read. Read a piece at a time:
// a busy system's table may be long, and only one line is kept at once.
std::vector<pid_t> lockTableHolders(const struct stat& st) {
  std::vector<pid_t> holders;
#if defined(__linux__)
  Result<Fd> fd = fd::Open("/proc/locks", O_RDONLY);
  if (!fd) return holders;
  const uint64_t major = ::major(st.st_dev), minor = ::minor(st.st_dev);
  const uint64_t ino = static_cast<uint64_t>(st.st_ino);
  // A line is well under a kilobyte; a longer one is no line of the table.
  constexpr size_t kMaxLine = 4096;
  std::string line;
  bool overlong = false;
  auto take = [&] {
    if (!overlong) {
      if (pid_t pid = holderOn(line, major, minor, ino); pid > 0) holders.push_back(pid);
    }
    line.clear();
    overlong = false;
  };
  char buf[16384];
  for (;;) {
    Result<size_t> n = fd::Read(fd->get(), std::span<char>(buf, sizeof buf), "/proc/locks");
    if (!n) return {};
    if (*n == 0) {
      take();  // a last line without its line feed
      break;
    }
    std::string_view chunk(buf, *n);
    for (;;) {
      const size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (line.size() + piece.size() > kMaxLine) {
        overlong = true;
      } else {
        line.append(piece);
      }
      if (nl == std::string_view::npos) break;
      take();
      chunk.remove_prefix(nl + 1);
    }
  }
#else
  (void)st;
#endif
  return holders;
}

}  // namespace

std::vector<pid_t> FlockHoldersIn(std::string_view table, dev_t dev, ino_t ino) {
  std::vector<pid_t> holders;
  const uint64_t major = ::major(dev), minor = ::minor(dev);
  while (!table.empty()) {
    const size_t nl = table.find('\n');
    if (pid_t pid = holderOn(table.substr(0, nl), major, minor, static_cast<uint64_t>(ino));
        pid > 0) {
      holders.push_back(pid);
    }
    if (nl == std::string_view::npos) break;
    table.remove_prefix(nl + 1);
  }
  return holders;
}

std::optional<bool> ProcessOfUser(pid_t pid, uid_t uid) {
  if (pid <= 0) return std::nullopt;
#if defined(__APPLE__)
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  return info.kp_eproc.e_pcred.p_ruid == uid && info.kp_eproc.e_ucred.cr_uid == uid;
#else
  Result<std::string> status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  // "Uid:\t<real>\t<effective>\t<saved>\t<file system>"
  std::string_view text = *status;
  const size_t at = text.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(at + 5);
  line = line.substr(0, line.find('\n'));
  const std::optional<uint64_t> real = number(nextWord(line), 10, UINT32_MAX);
  const std::optional<uint64_t> effective = number(nextWord(line), 10, UINT32_MAX);
  if (!real || !effective) return std::nullopt;
  return *real == uid && *effective == uid;
#endif
}

bool FlockHeldByUser(const std::string& path, const struct stat& st, int64_t namedPid) {
  const uid_t user = ::geteuid();
  std::vector<pid_t> holders = lockTableHolders(st);
  if (!holders.empty()) {
    for (pid_t pid : holders) {
      if (ProcessOfUser(pid, user) == std::optional<bool>(true)) return true;
    }
    return false;
  }
  return LockFileOfUser(path, st, namedPid);
}

bool LockFileOfUser(const std::string& path, const struct stat& st, int64_t namedPid) {
  if (st.st_uid != ::geteuid() || OthersMayWrite(st, path)) return false;
  if (OpenableByUserOnly(st)) return true;
  return namedPid > 0 && namedPid <= INT_MAX &&
         ProcessOfUser(static_cast<pid_t>(namedPid), ::geteuid()) == std::optional<bool>(true);
}

}  // namespace base::files
