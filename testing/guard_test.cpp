// The guard every test binary runs under (guard.h), tried on a test binary
// of its own (main/guarded_child.cpp), which leaves a daemon, a child and a
// tmux server behind.
#include "testing/guard.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/testing/process_helpers.h"
#include "testing/files.h"
#include "testing/process.h"

namespace testkit {
namespace {

using base::testing::Alive;
using base::testing::Eventually;
using std::chrono::seconds;

// Left: what the guarded child wrote it started, by name and pid.
std::vector<std::pair<std::string, pid_t>> Left(const TempDir& dir) {
  std::vector<std::pair<std::string, pid_t>> left;
  for (const char* name : {"daemon", "child", "tmux"}) {
    if (base::files::Exists(dir.Sub(name))) {
      left.emplace_back(name, static_cast<pid_t>(std::stol(ReadFile(dir.Sub(name)))));
    }
  }
  return left;
}

// Leftovers: ends, when the test ends, whatever the guarded child started
// that is still there (only when the guard failed to).
class Leftovers {
 public:
  explicit Leftovers(const TempDir& dir) : dir_(dir) {}
  ~Leftovers() {
    for (const auto& [name, pid] : Left(dir_)) {
      // Still a sleeper or the tmux server, not a process that took the
      // number since.
      for (const base::testing::LiveProcess& p : base::testing::LiveProcesses()) {
        if (p.Pid == pid && (p.CommandLine.find("sleep") != std::string::npos ||
                             p.CommandLine.find("tmux") != std::string::npos)) {
          (void)::kill(pid, SIGKILL);
        }
      }
    }
  }
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;

 private:
  const TempDir& dir_;
};

// StartGuardedChild: the guarded child, writing into `dir`, ending as `end`
// says.
std::unique_ptr<Running> StartGuardedChild(const TempDir& dir, const std::string& end) {
  RunOptions opts;
  opts.Dir = dir.Path();
  opts.Env = {"TESTKIT_GUARDED_CHILD_DIR=" + dir.Path(), "TESTKIT_GUARDED_CHILD_END=" + end};
  return Start(Program("testkit_guarded_child"), {}, opts);
}

#if defined(__linux__)

// A test binary killed from outside, alone (a ctest time-out) or with its
// process group (a ^C), takes with it what its tests started: a daemon in
// a session of its own, a child, the tmux server. A process started beside
// it is left alone.
TEST(GuardTest, WhatAKilledTestBinaryStartedEndsWithIt) {
  std::unique_ptr<Running> outsider = Start("sleep", {"100000"});
  struct Case {
    const char* name;
    bool group;
  } cases[] = {{"the test binary alone", false}, {"its process group", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Leftovers leftovers(dir);
    std::unique_ptr<Running> binary = StartGuardedChild(dir, "wait");
    ASSERT_TRUE(Eventually(
        [&] {
          return base::files::Exists(dir.Sub("ready")) ||
                 binary->Wait(std::chrono::milliseconds(0)).has_value();
        },
        seconds(120)));
    ASSERT_TRUE(base::files::Exists(dir.Sub("ready"))) << binary->Stdout() << binary->Stderr();
    const auto left = Left(dir);
    ASSERT_GE(left.size(), 2u);
    for (const auto& [name, pid] : left) ASSERT_TRUE(Alive(pid)) << name;

    ASSERT_EQ(::kill(c.group ? -binary->Pid() : binary->Pid(), SIGKILL), 0);
    EXPECT_EQ(binary->Wait(seconds(120)), 128 + SIGKILL);
    (void)Eventually(
        [&] {
          for (const auto& [name, pid] : left) {
            if (Alive(pid)) return false;
          }
          return true;
        },
        seconds(60));
    for (const auto& [name, pid] : left) {
      EXPECT_FALSE(Alive(pid)) << "the " << name << " outlived the test binary";
    }
  }
  EXPECT_TRUE(Alive(outsider->Pid()));
}

// A test binary that ends by itself ends as its tests did (their exit status
// or their signal), and only once what they left has ended.
TEST(GuardTest, WhatATestBinaryLeftHasEndedWhenItEnds) {
  struct Case {
    const char* end;
    int status;
  } cases[] = {{"pass", 0}, {"fail", 1}, {"signal", 128 + SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    TempDir dir;
    Leftovers leftovers(dir);
    std::unique_ptr<Running> binary = StartGuardedChild(dir, c.end);
    EXPECT_EQ(binary->Wait(seconds(120)), c.status) << binary->Stdout() << binary->Stderr();
    EXPECT_NE(binary->Stdout().find("GuardedChild.LeavesWhatItStarted"), std::string::npos);
    const auto left = Left(dir);
    ASSERT_GE(left.size(), 2u) << binary->Stdout() << binary->Stderr();
    for (const auto& [name, pid] : left) EXPECT_FALSE(Alive(pid)) << name;
  }
}

#endif

}  // namespace
}  // namespace testkit
