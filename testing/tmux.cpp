#include "testing/tmux.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/process_helpers.h"
#include "testing/process.h"

namespace testkit {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(50);

// The shortest any wait here lasts, whatever it is given: a deadline only
// bounds a hang, and on a busy two-core machine (eight tests at once beside
// CPU-bound work) a program's start alone can take tens of seconds. A wait
// that runs out is always a failure, so a longer one costs a passing test
// nothing.
constexpr auto kLeastWait = std::chrono::seconds(120);

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  return std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(timeout, kLeastWait);
}

// The shell around the program: $1 is where it keeps its records, the rest is
// the program and its arguments. "after" is the last record it writes.
constexpr const char* kWrapper =
    "state=$1; shift; stty -g > \"$state/before\"; "
    "\"$@\" </dev/tty & echo $! > \"$state/pid\"; wait $!; echo $? > \"$state/rc\"; "
    "stty -g > \"$state/after.tmp\"; mv \"$state/after.tmp\" \"$state/after\"; exec sleep 600";

// running: whether `pid` is a process that has not ended. The program is not
// our child (the terminal's shell started it), so nobody here reaps it: a
// zombie counts as ended, as it does for LiveProcesses.
bool running(pid_t pid) {
  for (const base::testing::LiveProcess& p : base::testing::LiveProcesses()) {
    if (p.Pid == pid) return true;
  }
  return false;
}

}  // namespace

bool Terminal::Available() {
  auto r = base::process::LookPath("tmux");
  return r.ok();
}

Terminal::Terminal(int width, int height)
    : socket_(dir_.Sub("sock")), width_(width), height_(height) {}

Terminal::~Terminal() {
  // Ending the server ends the shell, and the program left running gets a
  // SIGHUP. It is given time to act on it (the workbench stops its daemon
  // then, which can take a few seconds), and killed only when it does not
  // end: a kill at once would leave its own children running.
  std::optional<std::string> pid;
  if (base::files::Exists(dir_.Sub("pid")) && !base::files::Exists(dir_.Sub("rc"))) {
    pid = ReadFile(dir_.Sub("pid"));
  }
  try {
    Tmux({"kill-server"});
  } catch (...) {
  }
  if (!pid || pid->empty()) return;
  const pid_t program = static_cast<pid_t>(std::stoi(*pid));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (running(program) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
  }
  if (running(program)) (void)::kill(program, SIGKILL);
}

std::string Terminal::Tmux(const std::vector<std::string>& args, int* status) {
  std::vector<std::string> all = {"-S", socket_, "-f", "/dev/null"};
  all.insert(all.end(), args.begin(), args.end());
  RunOptions opts;
  opts.Timeout = kLeastWait;
  RunResult r = Run("tmux", all, opts);
  if (status != nullptr) *status = r.Status;
  return r.Stdout;
}

void Terminal::Start(const std::string& program, const std::vector<std::string>& args,
                     const StartOptions& opts) {
  std::vector<std::string> cmd = {"new-session", "-d", "-x", std::to_string(width_), "-y",
                                  std::to_string(height_)};
  if (!opts.Dir.empty()) {
    cmd.push_back("-c");
    cmd.push_back(opts.Dir);
  }
  for (const std::string& e : opts.Env) {
    cmd.push_back("-e");
    cmd.push_back(e);
  }
  cmd.insert(cmd.end(), {"sh", "-c", kWrapper, "sh", dir_.Path(), program});
  cmd.insert(cmd.end(), args.begin(), args.end());
  int status = 0;
  Tmux(cmd, &status);
  if (status != 0) throw std::runtime_error("tmux new-session failed");
}

void Terminal::SendKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> cmd = {"send-keys", "-t", "0"};
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  Tmux(cmd);
}

void Terminal::Paste(const std::string& text) {
  Tmux({"set-buffer", "-b", "testkit-paste", "--", text});
  Tmux({"paste-buffer", "-p", "-d", "-b", "testkit-paste", "-t", "0"});
}

void Terminal::Resize(int width, int height) {
  width_ = width;
  height_ = height;
  Tmux({"resize-window", "-t", "0", "-x", std::to_string(width), "-y", std::to_string(height)});
}

void Terminal::Record() {
  Tmux({"pipe-pane", "-t", "0", "-o", "cat >> '" + dir_.Sub("record") + "'"});
}

std::string Terminal::Recorded() {
  auto data = base::files::ReadFile(dir_.Sub("record"));
  return data.ok() ? *data : "";
}

std::string Terminal::Screen() { return Tmux({"capture-pane", "-p", "-t", "0"}); }

std::string Terminal::Query(const std::string& format) {
  std::string out = Tmux({"display", "-p", "-t", "0", format});
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::optional<std::string> Terminal::WaitForScreen(
    const std::function<bool(const std::string&)>& ready, const std::string& what,
    std::chrono::milliseconds timeout) {
  const auto deadline = deadlineAfter(timeout);
  std::string screen;
  for (;;) {
    screen = Screen();
    if (ready(screen)) return screen;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  ADD_FAILURE() << "screen never showed " << what << ":\n" << screen;
  return std::nullopt;
}

bool Terminal::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitForScreen(
             [&](const std::string& s) { return s.find(text) != std::string::npos; },
             "\"" + text + "\"", timeout)
      .has_value();
}

std::string Terminal::Words(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

bool Terminal::WaitForWords(const std::string& text, std::chrono::milliseconds timeout) {
  const std::string want = Words(text);
  return WaitForScreen(
             [&](const std::string& s) { return Words(s).find(want) != std::string::npos; },
             "\"" + text + "\"", timeout)
      .has_value();
}

bool Terminal::WaitForGone(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitForScreen(
             [&](const std::string& s) { return s.find(text) == std::string::npos; },
             "no \"" + text + "\"", timeout)
      .has_value();
}

std::optional<std::string> Terminal::WaitForFile(const std::string& name,
                                                 std::chrono::milliseconds timeout) {
  const auto deadline = deadlineAfter(timeout);
  for (;;) {
    // The shell writes each record with one redirection; a record is complete
    // once it ends with its line feed.
    auto data = base::files::ReadFile(dir_.Sub(name));
    if (data.ok() && !data->empty() && data->back() == '\n') return *data;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  ADD_FAILURE() << name << " was never written; the screen:\n" << Screen();
  return std::nullopt;
}

std::optional<int> Terminal::WaitForExit(std::chrono::milliseconds timeout) {
  std::optional<std::string> rc = WaitForFile("rc", timeout);
  if (!rc) return std::nullopt;
  return std::stoi(*rc);
}

pid_t Terminal::Pid(std::chrono::milliseconds timeout) {
  std::optional<std::string> pid = WaitForFile("pid", timeout);
  return pid ? static_cast<pid_t>(std::stoi(*pid)) : -1;
}

std::string Terminal::SettingsBefore() { return WaitForFile("before", std::chrono::seconds(20)).value_or(""); }

std::string Terminal::SettingsAfter(std::chrono::milliseconds timeout) {
  return WaitForFile("after", timeout).value_or("");
}

}  // namespace testkit
