// Test-only helpers that run a built program with a deadline, on the shared
// process runner: every wait is bounded, and a program still running at the
// deadline is killed with its whole process group and reaped, so no process
// outlives the test.
//
//   standin::testing::Run r = standin::testing::RunProgram(
//       standin::testing::Program("tavik-tools"), {"parser", "query", ...});
//   EXPECT_EQ(r.Status, 0);
//
// Header-only; failures of the helper itself throw std::runtime_error.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/process.h"

namespace standin::testing {

using testkit::Program;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

struct Run {
  int Status = -1;  // exit status, or 128 + signal
  std::string Stdout;
  std::string Stderr;
  bool TimedOut = false;
};

// Started: a program running in the background; the last copy going kills
// and reaps whatever is left of it.
struct Started {
  std::shared_ptr<testkit::Running> Process;
};

// Start: starts `program` in a process group of its own with no input. `env`
// entries "K=V" set a variable, "K" alone removes it. The working directory
// is the test's.
inline Started Start(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& /*outputDir*/ = "") {
  testkit::RunOptions opts;
  opts.Env = env;
  Started s{testkit::Start(program, args, opts)};
  s.Process->CloseStdin();
  return s;
}

// Wait: waits up to `deadline` for the program; past it, kills its process
// group. Collects both outputs.
inline Run Wait(const Started& s, std::chrono::milliseconds deadline) {
  Run r;
  std::optional<int> status = s.Process->Wait(deadline);
  if (!status) {
    r.TimedOut = true;
    s.Process->Signal(SIGKILL);
    status = s.Process->Wait(std::chrono::seconds(60));
  }
  r.Status = status.value_or(-1);
  r.Stdout = s.Process->Stdout();
  r.Stderr = s.Process->Stderr();
  return r;
}

// RunProgram: Start then Wait with a 60-second deadline (sanitizer builds are
// slow; a normal run takes milliseconds).
inline Run RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, const std::string& outputDir = "") {
  return Wait(Start(program, args, env, outputDir), std::chrono::seconds(60));
}

}  // namespace standin::testing
