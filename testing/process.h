// Running the built programs from end-to-end tests, as a user would.
//
//   testkit::RunOptions opts;
//   opts.Dir = dir.Path();
//   auto r = testkit::Run(testkit::Program("tavik-vesk"), {"doctor"}, opts);
//   EXPECT_EQ(r.Status, 0);
//
//   auto daemon = testkit::Start(testkit::Program("tavik-vesk"), {"daemon"}, opts);
//   ASSERT_TRUE(daemon->WaitForOutput("listening", std::chrono::seconds(10)));
//   daemon->Signal(SIGTERM);
//   EXPECT_EQ(daemon->Wait(std::chrono::seconds(10)), 0);
//
// Every wait has a deadline; a program still running when its handle goes is
// killed together with whatever it started and reaped.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace testkit {

// Program: the path of a built program, e.g. Program("tavik-vesk").
std::string Program(const std::string& name);

// OwnMemoryEnv: for a test that bounds a program's peak resident memory,
// the environment entries under which that memory is the program's own:
// none outside the sanitizer build; in it, ASAN_OPTIONS (as given) with the
// sanitizer's quarantine, which keeps up to 256 MiB of what the program has
// freed resident to catch later uses of it, held to 16 MiB.
std::vector<std::string> OwnMemoryEnv();

struct RunOptions {
  // Working directory of the child; empty keeps the test's. The child's PWD is
  // set to it too, so paths keep the spelling given here.
  std::string Dir;
  // Environment changes on top of the test's environment: "KEY=VALUE" sets,
  // "KEY" alone removes.
  std::vector<std::string> Env;
  // Written to the child's standard input, which is then closed (Run), or
  // left open for more (Start).
  std::string Stdin;
  // How long Run waits before it kills the child and fails.
  std::chrono::milliseconds Timeout = std::chrono::minutes(2);
};

struct RunResult {
  std::string Stdout;
  std::string Stderr;
  // Exit status; 128 + signal number when the child was killed by a signal.
  int Status = -1;
};

// StatusCode: the shell's view of how a child ended (128 + signal).
int StatusCode(const base::process::ExitStatus& s);

// Run: starts `program` with `args` (no shell) and collects both output
// streams separately until it ends. A child that outlives the time-out is
// killed and the run throws std::runtime_error.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& opts = {});

// Running: a program started in the background.
class Running {
 public:
  explicit Running(std::unique_ptr<base::process::Process> p) : p_(std::move(p)) {}

  int Pid() const { return p_->Pid(); }
  // Signal: sends `sig` to the program and to whatever it started.
  void Signal(int sig);
  // WriteStdin / CloseStdin: more input, or its end.
  void WriteStdin(const std::string& data);
  void CloseStdin();
  // Wait: the exit status (128 + signal) once it ended within `timeout`;
  // nullopt while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // WaitForOutput: true once standard output (or error, with fromStderr)
  // contains `text`; false at the deadline or when the program ended without.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                     bool fromStderr = false);
  // What it wrote so far.
  std::string Stdout() const { return p_->Stdout(); }
  std::string Stderr() const { return p_->Stderr(); }

 private:
  std::unique_ptr<base::process::Process> p_;
};

// Start: `program` running in the background in a process group of its own.
// Throws std::runtime_error when it cannot start.
std::unique_ptr<Running> Start(const std::string& program, const std::vector<std::string>& args,
                               const RunOptions& opts = {});

}  // namespace testkit
