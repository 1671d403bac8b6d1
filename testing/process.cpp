/*
 * Starts programs for tests through base::process, each with the test's environment changed as
 * RunOptions asks, and turns how they ended into a shell-style status. Run and Start share Spawn,
 * which throws when a program cannot start; Run closes input and waits under a deadline, while a
 * Running handle keeps the process for signals, more input and polling waits.
 */
#include "testing/process.h"

#include "testing/build_paths.h"

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testkit {
namespace {

std::vector<std::string> BuildEnv(const RunOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (!opts.Dir.empty()) env["PWD"] = opts.Dir;
  for (const auto& kv : opts.Env) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) {
      env.erase(kv);
    } else {
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::unique_ptr<base::process::Process> Spawn(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const RunOptions& opts) {
  base::process::Command cmd(program, args);
  cmd.Dir = opts.Dir;
  cmd.Env = BuildEnv(opts);
  auto p = base::process::Process::Start(cmd, opts.Stdin);
  if (!p.ok()) throw std::runtime_error("start " + program + ": " + p.error().Text());
  return std::move(*p);
}

}  // namespace

std::string Program(const std::string& name) { return std::string(testkit::BinDir()) + "/" + name; }

// A signal takes precedence over the code: SIGKILL (9) gives 137, while a normal exit with 3 gives
// 3.
int StatusCode(const base::process::ExitStatus& s) {
  return s.Signal != 0 ? 128 + s.Signal : s.Code;
}

// With ASAN_OPTIONS set to "detect_leaks=0", the entry is
// "ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16"; when it is unset, the entry holds only the
// quarantine option.
std::vector<std::string> OwnMemoryEnv() {
  if (!Sanitized()) return {};
  const char* given = std::getenv("ASAN_OPTIONS");
  std::string options = given != nullptr ? given : "";
  if (!options.empty()) options += ":";
  return {"ASAN_OPTIONS=" + options + "quarantine_size_mb=16"};
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& opts) {
  std::unique_ptr<base::process::Process> p = Spawn(program, args, opts);
  // Closing input at once lets a program that reads until end of input finish once opts.Stdin is
  // consumed.
  p->CloseStdin();
  std::optional<base::process::ExitStatus> status = p->Wait(opts.Timeout);
  if (!status) {
    throw std::runtime_error(program + " still running after " +
                             std::to_string(opts.Timeout.count()) + " ms; output so far:\n" +
                             p->Stdout() + p->Stderr());
  }
  return RunResult{p->Stdout(), p->Stderr(), StatusCode(*status)};
}

void Running::Signal(int sig) {
  if (base::Status s = p_->Signal(sig); !s.ok()) throw std::runtime_error(s.error().Text());
}

void Running::WriteStdin(const std::string& data) {
  if (base::Status s = p_->WriteStdin(data); !s.ok()) throw std::runtime_error(s.error().Text());
}

void Running::CloseStdin() { p_->CloseStdin(); }

std::optional<int> Running::Wait(std::chrono::milliseconds timeout) {
  std::optional<base::process::ExitStatus> s = p_->Wait(timeout);
  if (!s) return std::nullopt;
  return StatusCode(*s);
}

bool Running::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                            bool fromStderr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string got = fromStderr ? p_->Stderr() : p_->Stdout();
    if (got.find(text) != std::string::npos) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // A program that has ended writes nothing more.
    if (p_->Wait(std::min(left, std::chrono::milliseconds(20)))) {
      got = fromStderr ? p_->Stderr() : p_->Stdout();
      return got.find(text) != std::string::npos;
    }
  }
}

std::unique_ptr<Running> Start(const std::string& program, const std::vector<std::string>& args,
                               const RunOptions& opts) {
  return std::make_unique<Running>(Spawn(program, args, opts));
}

}  // namespace testkit
