// Test-only helpers that run a built program with a deadline: its standard
// output and error go to files, every wait is bounded, and a program still
// running at the deadline is killed with its whole process group and reaped,
// so no process outlives the test.
//
//   standin::testing::Run r = standin::testing::RunProgram(
//       standin::testing::Program("tavik-tools"), {"parser", "query", ...});
//   EXPECT_EQ(r.Status, 0);
//
// Header-only; failures of the helper itself throw std::runtime_error.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/cli/testing/e2e.h"

extern char** environ;

namespace standin::testing {

inline std::string Program(const std::string& name) { return std::string(TAVIK_BIN_DIR) + "/" + name; }

// Temporary directories and whole-file helpers are the ones the other
// end-to-end tests use.
using vesk::e2e::ReadFile;
using vesk::e2e::TempDir;
using vesk::e2e::WriteFile;

struct Run {
  int Status = -1;  // exit status, or 128 + signal
  std::string Stdout;
  std::string Stderr;
  bool TimedOut = false;
};

struct Started {
  pid_t Pid = -1;
  std::string OutPath, ErrPath;
};

// Start: spawns `program` in a process group of its own. `env` entries
// "K=V" set a variable, "K" alone removes it.
inline Started Start(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& outputDir) {
  static int counter = 0;
  Started s;
  std::string stem = outputDir + "/.run-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  s.OutPath = stem + ".out";
  s.ErrPath = stem + ".err";

  vesk::e2e::RunOptions opts;
  opts.Env = env;
  std::vector<std::string> envStore = vesk::e2e::internal::buildEnv(opts);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, s.OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, s.ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  int rc = posix_spawn(&s.Pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  return s;
}

// Wait: waits up to `deadline` for the child; past it, kills its process
// group and reaps it. Collects both outputs and removes their files.
inline Run Wait(const Started& s, std::chrono::milliseconds deadline) {
  Run r;
  auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  // Look without reaping first, so the group id cannot be reused before the
  // group is killed.
  for (;;) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(s.Pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc < 0 && errno != EINTR) throw std::runtime_error("waitid failed");
    if (rc == 0 && info.si_pid == s.Pid) break;
    if (std::chrono::steady_clock::now() >= until) {
      r.TimedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(-s.Pid, SIGKILL);  // at the deadline, and anything the child left in its group
  while (::waitpid(s.Pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  if (WIFEXITED(status)) r.Status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.Status = 128 + WTERMSIG(status);
  r.Stdout = ReadFile(s.OutPath);
  r.Stderr = ReadFile(s.ErrPath);
  std::filesystem::remove(s.OutPath);
  std::filesystem::remove(s.ErrPath);
  return r;
}

// RunProgram: Start then Wait with a 60-second deadline (sanitizer builds are
// slow; a normal run takes milliseconds).
inline Run RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, const std::string& outputDir = "/tmp") {
  return Wait(Start(program, args, env, outputDir), std::chrono::seconds(60));
}

}  // namespace standin::testing
