// A test binary for the guard's own tests (testkit_test): built on the main
// every test binary has, it starts what a test may leave behind and then
// ends as its starter asks. Never run by ctest.
//
//   TESTKIT_GUARDED_CHILD_DIR  where it writes the pids of what it started
//                              ("daemon", "child", "tmux" when tmux is
//                              there) and then "ready"
//   TESTKIT_GUARDED_CHILD_END  how it ends: "wait" (until it is killed),
//                              "pass", "fail", or "signal" (SIGTERM)
//
// What it leaves: a daemon (a double fork into a session of its own, holding
// our standard output and error, as a daemon started by hand keeps them), a
// child started through testkit::Start, and a tmux server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/process.h"
#include "testing/files.h"
#include "testing/process.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// StartDaemon: a sleeper started as a daemon starts: the middle process leaves
// for a session of its own, forks the sleeper and ends, so the sleeper's
// parent is gone at once. Its pid.
pid_t StartDaemon(const std::string& sleep) {
  int pids[2];
  if (::pipe(pids) != 0) return -1;
  pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    pid_t daemon = ::fork();
    if (daemon == 0) {
      ::close(pids[0]);
      ::close(pids[1]);
      ::execl(sleep.c_str(), "sleep", "100000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(pids[1], &daemon, sizeof daemon);
    ::_exit(0);
  }
  ::close(pids[1]);
  pid_t daemon = -1;
  if (middle > 0) {
    if (::read(pids[0], &daemon, sizeof daemon) != sizeof daemon) daemon = -1;
    ::waitpid(middle, nullptr, 0);
  }
  ::close(pids[0]);
  return daemon;
}

TEST(GuardedChild, LeavesWhatItStarted) {
  const std::string dir = Env("TESTKIT_GUARDED_CHILD_DIR");
  const std::string end = Env("TESTKIT_GUARDED_CHILD_END");
  ASSERT_FALSE(dir.empty());
  auto sleep = base::process::LookPath("sleep");
  ASSERT_TRUE(sleep.ok()) << sleep.error().Text();

  const pid_t daemon = StartDaemon(*sleep);
  ASSERT_GT(daemon, 0);
  testkit::WriteFile(dir + "/daemon", std::to_string(daemon));

  // Left running, as by a test killed before it dropped its handle; held
  // by a static, so a leak check at the end does not count it.
  static testkit::Running* child = nullptr;
  child = testkit::Start(*sleep, {"100000"}).release();
  testkit::WriteFile(dir + "/child", std::to_string(child->Pid()));

  if (base::process::LookPath("tmux").ok()) {
    const std::vector<std::string> server = {"-S", dir + "/tmux.sock", "-f", "/dev/null"};
    std::vector<std::string> args = server;
    args.insert(args.end(), {"new-session", "-d", *sleep, "100000"});
    ASSERT_EQ(testkit::Run("tmux", args).Status, 0);
    args = server;
    args.insert(args.end(), {"display", "-p", "#{pid}"});
    testkit::RunResult pid = testkit::Run("tmux", args);
    ASSERT_EQ(pid.Status, 0) << pid.Stderr;
    testkit::WriteFile(dir + "/tmux", pid.Stdout);
  }
  testkit::WriteFile(dir + "/ready", "");

  if (end == "wait") {
    for (;;) std::this_thread::sleep_for(std::chrono::minutes(10));
  }
  if (end == "fail") ADD_FAILURE() << "failing as asked";
  if (end == "signal") ::raise(SIGTERM);
}

}  // namespace
