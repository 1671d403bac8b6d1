// Driving a program in a real terminal: a tmux server of the test's own.
//
//   if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
//   testkit::Terminal term(60, 15);
//   term.Start(testkit::Program("tui-demo"), {});
//   ASSERT_TRUE(term.WaitFor("size: 60x15"));
//   term.SendKeys({"Up"});
//   term.Paste("/tmp/a q.fountain");
//   term.Resize(40, 8);
//   term.SendKeys({"q"});
//   ASSERT_EQ(term.WaitForExit(), 0);
//   EXPECT_EQ(term.SettingsAfter(), term.SettingsBefore());
//
// Every wait has a deadline and reports the last screen when it runs out; no
// deadline is shorter than two minutes, whatever a test gives (it bounds a
// hang, and a busy machine may be slow). The server, the program and whatever
// it started end with the Terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/files.h"

namespace testkit {

class Terminal {
 public:
  // Available: true when tmux can be run here.
  static bool Available();

  Terminal(int width, int height);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  struct StartOptions {
    std::string Dir;               // working directory; empty keeps the test's
    std::vector<std::string> Env;  // "KEY=VALUE" set for the program
  };
  // Start: runs `program args` (no shell word splitting) in the terminal. A
  // small shell around it records the terminal settings before and after,
  // the program's pid and its exit status; the window stays open afterwards
  // so its last screen can be read.
  void Start(const std::string& program, const std::vector<std::string>& args,
             const StartOptions& opts);
  void Start(const std::string& program, const std::vector<std::string>& args) {
    Start(program, args, StartOptions{});
  }

  // SendKeys: tmux key names ("Up", "C-d", "Escape", "Enter") or literal
  // characters ("q", "é"), in order.
  void SendKeys(const std::vector<std::string>& keys);
  // Paste: `text` as a bracketed paste, as a terminal delivers a paste.
  void Paste(const std::string& text);
  // Resize: the window's new size.
  void Resize(int width, int height);

  // Record: from now on keeps every byte the program writes to the terminal,
  // escape sequences included; Recorded returns them. Shows screens too short
  // to be caught by polling.
  void Record();
  std::string Recorded();

  // Screen: what the terminal shows now, one line per row.
  std::string Screen();
  // Query: a tmux format evaluated for the pane ("#{alternate_on}").
  std::string Query(const std::string& format);

  // WaitFor: true once the screen shows `text`; otherwise a test failure with
  // the last screen, and false.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // WaitForScreen: the first screen for which `ready` holds; otherwise a test
  // failure naming `what` with the last screen, and nullopt.
  std::optional<std::string> WaitForScreen(const std::function<bool(const std::string&)>& ready,
                                           const std::string& what,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // WaitForWords: like WaitFor, with every run of blanks on the screen and in
  // `text` taken as one blank (badges pad their words).
  bool WaitForWords(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Words: `text` with every run of blanks made one blank.
  static std::string Words(const std::string& text);
  // WaitForGone: true once the screen no longer shows `text`.
  bool WaitForGone(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // WaitForExit: the program's exit status (128 + signal) once it ended;
  // otherwise a test failure with the last screen, and nullopt.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Pid: the program's process id, waiting for it to be known (-1 on time-out).
  pid_t Pid(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The terminal settings (stty -g) before the program started and after it
  // ended; SettingsAfter waits for the end.
  std::string SettingsBefore();
  std::string SettingsAfter(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  // Tmux: runs tmux with `args` against this server; its standard output.
  std::string Tmux(const std::vector<std::string>& args, int* status = nullptr);
  // WaitForFile: the contents of a record the shell writes, once complete.
  std::optional<std::string> WaitForFile(const std::string& name,
                                         std::chrono::milliseconds timeout);

  TempDir dir_;
  std::string socket_;
  int width_, height_;
};

}  // namespace testkit
