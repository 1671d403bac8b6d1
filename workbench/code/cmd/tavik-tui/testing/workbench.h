// The workbench as a user runs it, for end-to-end tests: a home of its own
// and a search path with only what the workbench may run.
//
//   workbench::e2e::Sandbox box;
//   auto r = box.Run({"-version"});            // without a terminal
//   testkit::Terminal term(80, 24);
//   box.Start(term, {});                       // in a real terminal (tmux)
//   ASSERT_TRUE(term.WaitFor("..."));
//
// Each sandbox has its own HOME, XDG_CONFIG_HOME, projects directory and a
// short TMPDIR, also its XDG_RUNTIME_DIR (the directories of the daemon
// sockets live there), and a PATH holding only the
// stand-in tavik-tools, the built tavik-vesk and git: no osascript, ollama or
// gh, so nothing reaches outside the test.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing/process_helpers.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/tmux.h"

namespace workbench::e2e {

// TypeKeys: `text` typed one key per character, as a user types it (never
// pasted), for single-byte characters other than ";" (which tmux reads as a
// command separator).
inline void TypeKeys(testkit::Terminal& term, const std::string& text) {
  std::vector<std::string> keys;
  for (char c : text) keys.emplace_back(1, c);
  term.SendKeys(keys);
}

// ScreenShowing: the first screen that shows every one of `texts`; otherwise
// a test failure with the last screen, and nullopt. A view's title or count
// is drawn before the rest of it reaches the terminal, so a screen read as
// soon as one line shows may lack the others; checks of what is absent are
// then made on this screen.
inline std::optional<std::string> ScreenShowing(testkit::Terminal& term,
                                                const std::vector<std::string>& texts) {
  std::string what;
  for (const std::string& t : texts) what += (what.empty() ? "\"" : ", \"") + t + "\"";
  return term.WaitForScreen(
      [&](const std::string& screen) {
        for (const std::string& t : texts) {
          if (screen.find(t) == std::string::npos) return false;
        }
        return true;
      },
      what);
}

// WaitForOpen: after the key that opens a project from the list showing
// `list`, true once the project's screen shows `shown` (blanks compared as
// words, since badges pad theirs). The workbench gives its daemon 4 s to
// answer, and a loaded machine (the sanitizer build, eight tests at once)
// may need more: the workbench then shows "daemon startup timed out" with
// its way back. The test goes back and opens again, as a user would, a few
// times; a daemon that never answers still fails it.
inline bool WaitForOpen(testkit::Terminal& term, const std::string& list,
                        const std::string& shown = "Watch: ACTIVE") {
  constexpr int kOpens = 5;
  const std::string want = testkit::Terminal::Words(shown);
  for (int open = 1; open <= kOpens; ++open) {
    std::optional<std::string> screen = term.WaitForScreen(
        [&](const std::string& s) {
          const std::string words = testkit::Terminal::Words(s);
          return words.find(want) != std::string::npos ||
                 words.find("daemon startup timed out") != std::string::npos;
        },
        "\"" + shown + "\" (or the daemon's start timed out)", std::chrono::seconds(30));
    if (!screen) return false;
    if (testkit::Terminal::Words(*screen).find(want) != std::string::npos) return true;
    // Back to the list and in again: a retry in place would leave the same
    // error on screen, not told apart from the next one.
    term.SendKeys({"Escape"});
    if (!term.WaitFor(list)) return false;
    term.SendKeys({"Enter"});
  }
  ADD_FAILURE() << "every one of " << kOpens << " opens timed out:\n" << term.Screen();
  return false;
}

class Sandbox {
 public:
  struct Tools {
    bool TavikTools = true;
    bool TavikVesk = true;
    bool Git = true;
  };

  Sandbox() : Sandbox(Tools{}) {}
  explicit Sandbox(Tools tools) {
    testkit::MakeDir(Home());
    testkit::MakeDir(ConfigHome());
    testkit::MakeDir(ProjectsDir());
    testkit::MakeDir(TempDir());
    testkit::MakeDir(BinDir());
    if (tools.TavikTools) link(testkit::Program("tavik-tools"), "tavik-tools");
    if (tools.TavikVesk) link(testkit::Program("tavik-vesk"), "tavik-vesk");
    if (tools.Git) {
      auto git = base::process::LookPath("git");
      if (git.ok()) link(*git, "git");
    }
  }

  // Whatever still runs from the sandbox when the test ends (a daemon whose
  // workbench was killed, a tool it started) was started by the test.
  // Passing tests check that nothing is left before this; after a failed
  // one, this keeps its processes from outliving it.
  ~Sandbox() {
    const std::string root = dir_.Path() + "/";
    for (const base::testing::LiveProcess& p : base::testing::LiveProcesses()) {
      if (p.CommandLine.find(root) != std::string::npos) (void)::kill(p.Pid, SIGKILL);
    }
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::string Home() const { return dir_.Sub("home"); }
  std::string ConfigHome() const { return dir_.Sub("home/.config"); }
  std::string ConfigFile() const { return ConfigHome() + "/tavik-tui/config.json"; }
  std::string ProjectsDir() const { return dir_.Sub("projects"); }
  std::string TempDir() const { return dir_.Sub("tmp"); }
  std::string BinDir() const { return dir_.Sub("bin"); }
  std::string Sub(const std::string& rel) const { return dir_.Sub(rel); }

  // WriteConfig: config.json with the sandbox's projects directory and `rest`
  // (more "key": value members, each with its leading comma).
  void WriteConfig(const std::string& rest = "") const {
    testkit::WriteFile(ConfigFile(), "{\"projects_dir\": \"" + ProjectsDir() + "\"" + rest + "}");
  }

  // Env: the variables the workbench runs with, PATH included.
  std::vector<std::string> Env() const {
    return {"HOME=" + Home(),         "XDG_CONFIG_HOME=" + ConfigHome(),
            "TMPDIR=" + TempDir(),    "XDG_RUNTIME_DIR=" + TempDir(),
            "PATH=" + BinDir()};
  }

  // HoldVeskStarts: the sandbox's tavik-vesk replaced by a script that holds
  // each start until the file `gate` exists, then, while the file `refuse`
  // exists, fails it as a daemon that cannot start does (status 1, a line
  // on standard error), and otherwise becomes the built daemon (the same
  // process, through exec). A daemon slow to start, or failing to, for as
  // long as a test needs.
  void HoldVeskStarts(const std::string& gate, const std::string& refuse) const {
    const std::string script = BinDir() + "/tavik-vesk";
    if (::unlink(script.c_str()) != 0) throw std::runtime_error("unlink " + script);
    testkit::WriteFile(script, "#!/bin/sh\n"
                               "while [ ! -e '" + gate + "' ]; do /bin/sleep 0.05; done\n"
                               "if [ -e '" + refuse + "' ]; then\n"
                               "  echo 'Error: this start is refused by the test' >&2\n"
                               "  exit 1\n"
                               "fi\n"
                               "exec '" + testkit::Program("tavik-vesk") + "' \"$@\"\n");
    if (::chmod(script.c_str(), 0755) != 0) throw std::runtime_error("chmod " + script);
  }

  // Run: the workbench (or `program`, a copy of it) without a terminal, to
  // its end; `env` goes on top of Env().
  testkit::RunResult Run(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {},
                         const std::string& program = testkit::Program("tavik-tui"),
                         const std::string& input = "") const {
    testkit::RunOptions opts;
    opts.Dir = dir_.Path();
    opts.Env = Env();
    opts.Env.insert(opts.Env.end(), env.begin(), env.end());
    opts.Stdin = input;
    opts.Timeout = std::chrono::seconds(120);
    return testkit::Run(program, args, opts);
  }

  // Start: the workbench in `term`. The terminal's own shell keeps the
  // ordinary search path; only the workbench gets the sandbox's. `more`
  // ("KEY=VALUE") goes on top of Env().
  void Start(testkit::Terminal& term, const std::vector<std::string>& args,
             const std::vector<std::string>& more = {}) const {
    std::vector<std::string> env = Env();
    std::vector<std::string> argv = {"PATH=" + BinDir(), testkit::Program("tavik-tui")};
    argv.insert(argv.end(), args.begin(), args.end());
    env.pop_back();  // PATH: given to the workbench alone, through env(1)
    env.insert(env.end(), more.begin(), more.end());
    term.Start("/usr/bin/env", argv, {.Dir = dir_.Path(), .Env = env});
  }

 private:
  void link(const std::string& target, const std::string& name) const {
    if (::symlink(target.c_str(), (BinDir() + "/" + name).c_str()) != 0) {
      throw std::runtime_error("symlink " + name);
    }
  }

  testkit::TempDir dir_;
};

}  // namespace workbench::e2e
