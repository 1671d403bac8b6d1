// A newcomer's first run, from a fresh clone to the workbench: see
// bench/first_run/run for what is checked and how to start it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/process.h"
#include "testing/tmux.h"

namespace {

namespace fs = std::filesystem;
using testkit::RunOptions;
using testkit::RunResult;

// The fresh build is the long part: its deadline only catches a hang.
constexpr auto kFirstRunDeadline = std::chrono::hours(4);
constexpr auto kCommandDeadline = std::chrono::minutes(5);

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string LoadAverage() {
  std::string load = testkit::ReadFile("/proc/loadavg");
  return load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
}

RunResult Shell(const std::string& line, const std::string& dir) {
  RunOptions opts;
  opts.Dir = dir;
  opts.Timeout = kCommandDeadline;
  return testkit::Run("/bin/bash", {"-c", line}, opts);
}

TEST(FirstRun, FreshCloneRunsAndItsNextStepsWork) {
  testkit::TempDir tmp;
  const std::string clone = tmp.Sub("tavik");
  RunOptions cloneOpts;
  cloneOpts.Timeout = kCommandDeadline;
  RunResult cloned = testkit::Run("git", {"clone", "--quiet", TAVIK_SOURCE_DIR, clone}, cloneOpts);
  ASSERT_EQ(cloned.Status, 0) << cloned.Stderr;

  // A first run, timed, as the README tells a newcomer to start.
  RunOptions runOpts;
  runOpts.Dir = clone;
  runOpts.Timeout = kFirstRunDeadline;
  const std::string loadBefore = LoadAverage();
  const auto start = std::chrono::steady_clock::now();
  RunResult first = testkit::Run(clone + "/dev", {"run"}, runOpts);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  std::cout << "fresh ./dev run: " << seconds.count() << " s (load average " << loadBefore
            << " before, " << LoadAverage() << " after)\n";
  RecordProperty("first_run_seconds", static_cast<int>(seconds.count()));
  ASSERT_EQ(first.Status, 0) << first.Stderr;

  // Only the programs were built: no test target in the log, nothing else in
  // bin/. Our test targets are all named *_test and link the test library.
  for (const std::string& line : Lines(first.Stderr)) {
    EXPECT_EQ(line.find("_test"), std::string::npos) << line;
    EXPECT_EQ(line.find("testkit"), std::string::npos) << line;
  }
  std::set<std::string> built;
  for (const auto& entry : fs::directory_iterator(clone + "/build/bin")) {
    built.insert(entry.path().filename().string());
  }
  EXPECT_EQ(built, (std::set<std::string>{"tavik-tools", "tavik-tui", "tavik-vesk"}));

  // The report is the analysis of the copy under build/, and the bundled
  // sample stays as committed.
  EXPECT_NE(first.Stdout.find("  story.json: " + clone +
                              "/build/projects/sample.zezi/story/story.json"),
            std::string::npos)
      << first.Stdout;
  EXPECT_NE(first.Stdout.find("  Status: first run (no previous hash)\n"), std::string::npos);
  RunResult status = Shell("git status --porcelain --untracked-files=all", clone);
  EXPECT_EQ(status.Status, 0);
  EXPECT_EQ(status.Stdout, "");

  // The last three lines are the next steps, each a command on its own.
  std::vector<std::string> err = Lines(first.Stderr);
  ASSERT_GE(err.size(), 4u);
  EXPECT_EQ(err[err.size() - 4], "Next steps (each line works pasted into a shell):");
  const std::vector<std::string> steps(err.end() - 3, err.end());
  for (const std::string& step : steps) std::cout << "next step: " << step << "\n";

  // Pasted into a shell of their own, away from the clone.
  RunResult where = Shell(steps[0] + " && command -v tavik-vesk tavik-tui tavik-tools", tmp.Path());
  EXPECT_EQ(where.Status, 0) << where.Stderr;
  EXPECT_EQ(where.Stdout, clone + "/build/bin/tavik-vesk\n" + clone + "/build/bin/tavik-tui\n" +
                              clone + "/build/bin/tavik-tools\n");
  RunResult signals = Shell(steps[1], tmp.Path());
  EXPECT_EQ(signals.Status, 0) << signals.Stderr;
  EXPECT_NE(signals.Stdout.find(" signal(s):\n"), std::string::npos) << signals.Stdout;

  // The workbench line in a real terminal: the stand-in is found, so the
  // welcome view shows no missing-tool warning, and the sample is listed; "q"
  // leaves with status 0.
  ASSERT_TRUE(testkit::Terminal::Available()) << "tmux is required";
  {
    testkit::Terminal term(120, 40);
    testkit::Terminal::StartOptions opts;
    opts.Dir = tmp.Path();
    opts.Env = {"HOME=" + tmp.Sub("home"), "XDG_CONFIG_HOME=" + tmp.Sub("config")};
    term.Start("/bin/bash", {"-c", steps[2]}, opts);
    ASSERT_TRUE(term.WaitFor("Tavik Projects", std::chrono::seconds(60)));
    // It opens on the projects directory that holds the analysed sample.
    EXPECT_TRUE(term.WaitFor("Projects (1)", std::chrono::seconds(60))) << term.Screen();
    EXPECT_NE(term.Screen().find("sample"), std::string::npos) << term.Screen();
    // The list counts what the project view counts.
    EXPECT_TRUE(term.WaitFor("scenes:13  chars:5  locations:6")) << term.Screen();
    EXPECT_EQ(term.Screen().find("tavik-tools"), std::string::npos) << term.Screen();
    term.SendKeys({"q"});
    EXPECT_EQ(term.WaitForExit(std::chrono::seconds(60)), 0);
  }

  // Another run keeps the analysed copy: what the user did there (an
  // acknowledgement with its note, a file of their own) stays, and the
  // unchanged story is not analysed again.
  const std::string sample = clone + "/build/projects/sample.zezi";
  const std::string signalLog = sample + "/metadata/signals.jsonl";
  const std::string log = testkit::ReadFile(signalLog);
  const std::string key = "\"signalId\":\"";
  const size_t at = log.find(key);
  ASSERT_NE(at, std::string::npos) << log;
  const size_t from = at + key.size();
  const std::string id = log.substr(from, log.find('"', from) - from);
  const std::string vesk = clone + "/build/bin/tavik-vesk";
  RunResult ack = testkit::Run(
      vesk, {"signal", "ack", "--project", sample, id, "--note", "acts come later"}, runOpts);
  ASSERT_EQ(ack.Status, 0) << ack.Stderr;
  testkit::WriteFile(sample + "/left-over", "x");
  RunResult second = testkit::Run(clone + "/dev", {"run"}, runOpts);
  ASSERT_EQ(second.Status, 0) << second.Stderr;
  EXPECT_TRUE(fs::exists(sample + "/left-over"));
  EXPECT_NE(second.Stdout.find("  Status: matches (no changes detected)\n"), std::string::npos)
      << second.Stdout;
  RunResult shown = testkit::Run(vesk, {"signals", "show", "--project", sample, id}, runOpts);
  EXPECT_EQ(shown.Status, 0) << shown.Stderr;
  EXPECT_NE(shown.Stdout.find("State: acknowledged"), std::string::npos) << shown.Stdout;
  EXPECT_NE(testkit::ReadFile(signalLog).find("\"acts come later\""), std::string::npos);

  // Removed, as the README says, it is made afresh.
  fs::remove_all(sample);
  RunResult fresh = testkit::Run(clone + "/dev", {"run"}, runOpts);
  ASSERT_EQ(fresh.Status, 0) << fresh.Stderr;
  EXPECT_FALSE(fs::exists(sample + "/left-over"));
  EXPECT_NE(fresh.Stdout.find("  Status: first run (no previous hash)\n"), std::string::npos);
}

}  // namespace
