// Helpers for tests that start processes: an environment variable set for one
// scope, a bounded wait for a condition, a look at which processes are still
// alive, the id of one that is not, and a process stopped for a test's
// length. Test-only; header-only.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <memory>
#include <vector>

#include "base/fd.h"
#include "base/files.h"

namespace base::testing {

// ScopedEnv: sets (or, given nullptr, unsets) an environment variable and
// restores it at scope exit.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ScopedEnv(const char* name, std::nullptr_t) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// ScopedEnvs: variables set one after another for a scope, restored in the
// reverse order at its end, so a variable set twice gets back the value it
// had before the first (a vector of ScopedEnv would restore it to the value
// between the two, and leak a knob into the next test of the process).
class ScopedEnvs {
 public:
  ScopedEnvs() = default;
  ~ScopedEnvs() {
    while (!envs_.empty()) envs_.pop_back();
  }
  ScopedEnvs(const ScopedEnvs&) = delete;
  ScopedEnvs& operator=(const ScopedEnvs&) = delete;

  // Set: `name` holds `value` until the end of the scope. `name` must outlive
  // the scope (a literal does).
  void Set(const char* name, const std::string& value) {
    envs_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

// Eventually: polls `pred` until it holds or `limit` passes; its last answer.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// LiveProcess: a process that has not ended (zombies count as ended).
struct LiveProcess {
  pid_t Pid = 0;
  pid_t Group = 0;
  std::string CommandLine;  // arguments joined by NUL bytes, as /proc has them
};

// ProcFile: a file of /proc, read in small steps. Such files give their
// size as 0, for which ReadFile's first read takes 64 KiB: a look over a few
// hundred processes then fills megabytes, seconds on a loaded machine.
inline Result<std::string> ProcFile(const std::string& path) {
  Result<Fd> f = files::OpenRead(path);
  if (!f) return f.error();
  return fd::ReadAll(f->get(), path, 511);
}

// StatFields: the state letter and the process group from the text of a
// /proc/<pid>/stat; false when it does not read as one.
inline bool StatFields(const std::string& stat, char& state, long& group) {
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  long ppid = 0;
  return std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &group) == 3;
}

// CPUTime: the processor time process `pid` has used so far, user and
// system, all its threads together (fields 14 and 15 of its /proc/<pid>/stat,
// in clock ticks); nullopt when it cannot be read. Work a process does shows
// here however loaded the machine is: a wait for it to stop growing tells
// that the work has ended, not that it is slow.
inline std::optional<std::chrono::milliseconds> CPUTime(pid_t pid) {
  Result<std::string> stat = ProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return std::nullopt;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the name: fields 3 (the state) to 13, then utime and stime.
  unsigned long long user = 0, system = 0;
  if (std::sscanf(stat->c_str() + close + 1,
                  " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                  &system) != 2) {
    return std::nullopt;
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  return std::chrono::milliseconds((user + system) * 1000 / static_cast<unsigned long long>(hz));
}

// Alive: whether process `pid` has not ended (a zombie has), from its own
// /proc entry alone: quick however many processes run.
inline bool Alive(pid_t pid) {
  Result<std::string> stat = ProcFile("/proc/" + std::to_string(pid) + "/stat");
  char state = 0;
  long group = 0;
  return stat.ok() && StatFields(*stat, state, group) && state != 'Z' && state != 'X';
}

// LiveProcesses: every live process but ours. Processes that end while they
// are looked at are left out.
inline std::vector<LiveProcess> LiveProcesses() {
  std::vector<LiveProcess> live;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    Result<std::string> stat = ProcFile("/proc/" + name + "/stat");
    Result<std::string> cmdline = ProcFile("/proc/" + name + "/cmdline");
    if (!stat.ok() || !cmdline.ok()) continue;
    char state = 0;
    long group = 0;
    if (!StatFields(*stat, state, group) || state == 'Z' || state == 'X') continue;
    live.push_back({pid, static_cast<pid_t>(group), std::move(*cmdline)});
  }
  return live;
}

// GuardsOf: the guards of process `parent` (base::process's, for the
// children bound to it): live processes started as
// "tavik-process-watchdog <parent> <fd>".
inline std::vector<pid_t> GuardsOf(pid_t parent) {
  std::vector<pid_t> guards;
  const std::string prefix =
      std::string("tavik-process-watchdog") + '\0' + std::to_string(parent) + '\0';
  for (const auto& p : LiveProcesses()) {
    if (p.CommandLine.rfind(prefix, 0) == 0) guards.push_back(p.Pid);
  }
  return guards;
}

// DescriptorTargets: what each open descriptor of process `pid` names, as
// /proc/<pid>/fd shows it ("/dev/null", "pipe:[123]"); empty once it has
// ended.
inline std::vector<std::string> DescriptorTargets(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code linkEc;
    std::filesystem::path target = std::filesystem::read_symlink(it->path(), linkEc);
    if (!linkEc) targets.push_back(target.string());
  }
  return targets;
}

// DeadPid: the process id of a child that has ended and been reaped, which
// no process has for the moment (until the system hands the number out
// again, long after a test is done with it).
inline pid_t DeadPid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child > 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return child;
}

// StoppedProcess: process `pid`, which a test stops with SIGSTOP (standing
// in for any hang), killed (SIGKILL, then SIGCONT) when the test ends however
// it ends, while `stillIt` says that `pid` still names that process: once it
// has been reaped, the number may be another's.
class StoppedProcess {
 public:
  StoppedProcess(pid_t pid, std::function<bool(pid_t)> stillIt)
      : pid_(pid), stillIt_(std::move(stillIt)) {}
  ~StoppedProcess() {
    if (pid_ <= 0 || !stillIt_(pid_)) return;
    (void)::kill(pid_, SIGKILL);
    (void)::kill(pid_, SIGCONT);
  }
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;

  // Stop: SIGSTOP; false when it could not be sent.
  bool Stop() { return pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }

 private:
  pid_t pid_;
  std::function<bool(pid_t)> stillIt_;
};

}  // namespace base::testing
