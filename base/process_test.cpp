#include "base/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#if defined(__linux__)
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/testing/process_helpers.h"
#include "base/tool_limits.h"
#include "testing/files.h"

extern char** environ;

namespace base::process {
namespace {

namespace fs = std::filesystem;
using base::testing::DeadPid;
using base::testing::DescriptorTargets;
using base::testing::Eventually;
using base::testing::GuardsOf;
using base::testing::LiveProcesses;
using base::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

class ProcessTest : public ::testing::Test {
 protected:
  // A file at dir_/rel with the given mode and a tiny script body.
  std::string MakeFile(const std::string& rel, mode_t mode,
                       const std::string& body = "#!/bin/sh\necho hi\n") {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
    ::chmod(p.c_str(), mode);
    return p.string();
  }

  testkit::TempDir tmp_;
  const std::string dir_ = tmp_.Path();
};

TEST_F(ProcessTest, LookPathFollowsPathOrder) {
  std::string first = MakeFile("a/tool", 0755);
  MakeFile("b/tool", 0755);
  // A directory and a file without execute bits are skipped, as a shell does.
  fs::create_directories(dir_ + "/c/tool");
  MakeFile("d/tool", 0644);
  {
    ScopedEnv path("PATH", dir_ + "/c:" + dir_ + "/d:" + dir_ + "/a:" + dir_ + "/b");
    Result<std::string> r = LookPath("tool");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, first);
  }
}

TEST_F(ProcessTest, LookPathErrors) {
  MakeFile("rel/tool", 0755);
  MakeFile("plain", 0644);
  ScopedCwd cwd(dir_);
  struct Case {
    std::string path;
    std::string name;
    std::string want;
    const Sentinel* sentinel;
  } cases[] = {
      {dir_ + "/empty", "tool", R"(exec: "tool": executable file not found in $PATH)",
       &kErrNotFound},
      {"", "tool", R"(exec: "tool": executable file not found in $PATH)", &kErrNotFound},
      // A relative entry, and the empty entry that stands for ".", are refused.
      {"rel", "tool", R"(exec: "tool": cannot run executable found relative to current directory)",
       &kErrDot},
      {dir_ + "/empty::/nonexistent", "plain",
       R"(exec: "plain": executable file not found in $PATH)", &kErrNotFound},
      {dir_ + "/empty", "./missing",
       R"(exec: "./missing": stat ./missing: no such file or directory)", nullptr},
      {dir_ + "/empty", "./plain", R"(exec: "./plain": permission denied)", nullptr},
      {dir_ + "/empty", "./rel", R"(exec: "./rel": is a directory)", nullptr},
      {dir_ + "/empty", "tab\tname", R"(exec: "tab\tname": executable file not found in $PATH)",
       &kErrNotFound},
  };
  fs::create_directories(dir_ + "/empty");
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path);
    Result<std::string> r = LookPath(c.name);
    ASSERT_FALSE(r.ok()) << c.name << " on " << c.path;
    EXPECT_EQ(r.error().Text(), c.want);
    if (c.sentinel) {
      EXPECT_TRUE(r.error().Is(c.sentinel)) << c.want;
    }
  }
  // The empty entry means "." and is refused like any relative one.
  MakeFile("cwdtool", 0755);
  ScopedEnv path("PATH", dir_ + "/empty:");
  Result<std::string> r = LookPath("cwdtool");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(&kErrDot));
  // A name with a slash is taken as given.
  Result<std::string> direct = LookPath("./rel/tool");
  ASSERT_TRUE(direct.ok()) << direct.error().Text();
  EXPECT_EQ(*direct, "./rel/tool");
}

TEST_F(ProcessTest, CombinedOutputInterleavesBothStreamsAndReportsStatus) {
  Result<CombinedResult> r =
      CombinedOutput({"sh", {"-c", "echo one; echo two >&2; echo three; exit 3"}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Output, "one\ntwo\nthree\n");
  EXPECT_EQ(r->Status.Code, 3);
  EXPECT_FALSE(r->Status.Success());
  EXPECT_EQ(r->Status.String(), "exit status 3");
}

TEST_F(ProcessTest, ArgumentsAreNeverInterpretedByAShell) {
  std::string tricky = "a b; echo injected $(id) `x` 'q' \"d\" *";
  Result<CombinedResult> r = CombinedOutput({"printf", {"%s|%s", tricky, ""}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Output, tricky + "|");
  EXPECT_TRUE(r->Status.Success());
}

TEST_F(ProcessTest, ChildSeesNullInputAndOnlyItsStandardDescriptors) {
  // No end of our pipe may leak beyond 1 and 2 (a leaked write end would keep
  // the read from ever ending). The shell's own look at the directory may
  // show as one more descriptor.
  Result<CombinedResult> r = CombinedOutput(
      {"sh", {"-c", "cat; cd /proc/$$/fd && for f in *; do echo \"$f $(readlink $f)\"; done"}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_THAT(r->Output, HasSubstr("0 /dev/null\n"));
  std::map<std::string, std::string> targets;  // fd -> link target
  std::istringstream lines(r->Output);
  for (std::string line; std::getline(lines, line);) {
    size_t blank = line.find(' ');
    if (blank != std::string::npos) targets[line.substr(0, blank)] = line.substr(blank + 1);
  }
  ASSERT_THAT(targets["1"], StartsWith("pipe:"));
  EXPECT_EQ(targets["2"], targets["1"]);
  for (const auto& [fd, target] : targets) {
    if (fd == "1" || fd == "2") continue;
    EXPECT_NE(target, targets["1"]) << "our pipe leaked as fd " << fd;
  }
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalState) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign = {}, oldInt = {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGINT, &ign, &oldInt), 0);

  Result<CombinedResult> r =
      CombinedOutput({"grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}});

  sigaction(SIGINT, &oldInt, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The C library keeps its two internal real-time signals (32 and 33) out of
  // reach of programs; every ordinary signal must be back at its default.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(r->Output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << r->Output;
  EXPECT_EQ(blocked & 0x7fffffffULL, 0u) << r->Output;
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << r->Output;
}

TEST_F(ProcessTest, SignalEndIsReported) {
  Result<CombinedResult> r = CombinedOutput({"sh", {"-c", "kill -TERM $$"}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Status.Signal, SIGTERM);
  EXPECT_EQ(r->Status.Code, -1);
  EXPECT_EQ(r->Status.String(), "signal: terminated");
}

TEST_F(ProcessTest, StartFailures) {
  {
    ScopedEnv path("PATH", dir_);
    Result<CombinedResult> r = CombinedOutput({"no-such-tool", {}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), R"(exec: "no-such-tool": executable file not found in $PATH)");
  }
  // A path is run as given: a file that cannot be executed fails to start.
  std::string plain = MakeFile("plain", 0644);
  Result<CombinedResult> r = CombinedOutput({plain, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "fork/exec " + plain + ": permission denied");
  std::string noShebang = MakeFile("noshebang", 0755,
                                   "\x7f"
                                   "ELFgarbage");
  r = CombinedOutput({noShebang, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "fork/exec " + noShebang + ": exec format error");
}

TEST_F(ProcessTest, LargeOutputIsReadWhole) {
  // More than a pipe holds, so the child blocks until we read.
  Result<CombinedResult> r = CombinedOutput({"head", {"-c", "300000", "/dev/zero"}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Output.size(), 300000u);
  EXPECT_TRUE(r->Status.Success());
}

// The child program of these tests (see base/testing/process_child.cpp).
std::string ChildPath() { return std::string(TAVIK_BIN_DIR) + "/base_process_child"; }

// Pids of the live processes in group `pgid`.
std::vector<pid_t> LiveGroupMembers(pid_t pgid) {
  std::vector<pid_t> members;
  for (const auto& p : LiveProcesses()) {
    if (p.Group == pgid) members.push_back(p.Pid);
  }
  return members;
}

// A thread that stops `stop` once the file `mark` exists (within Eventually's
// limit).
std::jthread StopWhenCreated(std::stop_source& stop, const std::string& mark) {
  return std::jthread([&stop, mark] {
    if (Eventually([&] { return fs::exists(mark); })) stop.request_stop();
  });
}

// The number after `word ` on the first line that starts with it, or -1.
long NumberAfter(const std::string& out, const std::string& word) {
  size_t at = out.find(word + " ");
  if (at == std::string::npos) return -1;
  return std::atol(out.c_str() + at + word.size() + 1);
}

TEST_F(ProcessTest, RunCapturesBothStreamsApartWithoutBlocking) {
  // All of standard output, then all of standard error, each more than a pipe
  // holds: a reader that waited for the end of one stream first would hang.
  Result<Output> r = process::Run({ChildPath(), {"out", "300000", "err", "200000", "exit", "4"}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Stdout, std::string(300000, 'o'));
  EXPECT_EQ(r->Stderr, std::string(200000, 'e'));
  EXPECT_EQ(r->Status.Code, 4);
  EXPECT_EQ(r->Status.Signal, 0);
}

TEST_F(ProcessTest, RunReportsSignalAsMinusOne) {
  Result<Output> r =
      process::Run({ChildPath(), {"say", "before", "raise", std::to_string(SIGKILL)}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Stdout, "before\n");
  EXPECT_EQ(r->Status.Code, -1);
  EXPECT_EQ(r->Status.Signal, SIGKILL);
  EXPECT_EQ(r->Status.String(), "signal: killed");
}

// Signals by the names people know them by, the number where there is none;
// a tool's end told with them.
TEST(SignalNameTest, NamesAndNumbers) {
  const std::pair<int, std::string> cases[] = {
      {SIGKILL, "SIGKILL"},
      {SIGSEGV, "SIGSEGV"},
      {SIGTERM, "SIGTERM"},
      {SIGABRT, "SIGABRT"},
      {SIGINT, "SIGINT"},
      {SIGBUS, "SIGBUS"},
      {SIGPIPE, "SIGPIPE"},
      {SIGRTMIN + 8, "signal " + std::to_string(SIGRTMIN + 8)},
      {0, "signal 0"},
      {-1, "signal -1"},
      {4096, "signal 4096"},
  };
  for (const auto& [sig, name] : cases) EXPECT_EQ(SignalName(sig), name) << sig;

  EXPECT_EQ(tool::KilledBySignal(SIGKILL), "tavik-tools was killed by signal SIGKILL");
  EXPECT_EQ(tool::KilledBySignal(SIGRTMIN + 8),
            "tavik-tools was killed by signal " + std::to_string(SIGRTMIN + 8));
  EXPECT_EQ(tool::EndText({.Code = -1, .Signal = SIGSEGV, .CoreDumped = true}),
            "tavik-tools was killed by signal SIGSEGV");
  EXPECT_EQ(tool::EndText({.Code = 3}), "exit status 3");
}

TEST_F(ProcessTest, ChildHasOwnGroupNullInputOurEnvironmentAndDirectory) {
  ScopedEnv var("TAVIK_PROCESS_TEST", "a value");
  ScopedCwd cwd(dir_);
  Result<Output> r =
      process::Run({ChildPath(), {"pgid", "stdin", "env", "TAVIK_PROCESS_TEST", "cwd"}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::istringstream lines(r->Stdout);
  std::string ids, input, value, dir;
  std::getline(lines, ids);
  std::getline(lines, input);
  std::getline(lines, value);
  std::getline(lines, dir);
  long pid = 0, pgid = 0;
  ASSERT_EQ(std::sscanf(ids.c_str(), "%ld %ld", &pid, &pgid), 2) << ids;
  EXPECT_EQ(pid, pgid);
  EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
  EXPECT_EQ(input, "stdin 0");
  EXPECT_EQ(value, "a value");
  EXPECT_EQ(fs::canonical(dir), fs::canonical(dir_));
  EXPECT_EQ(r->Stderr, "");
}

TEST_F(ProcessTest, StartFailuresKeepGoTextsWithoutArguments) {
  ScopedEnv path("PATH", dir_);
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"tavik-tools", R"(exec: "tavik-tools": executable file not found in $PATH)"},
      {"/x/tt", "fork/exec /x/tt: no such file or directory"},
      {MakeFile("plain", 0644), "fork/exec " + dir_ + "/plain: permission denied"},
  };
  for (const auto& c : cases) {
    Command cmd{c.name, {"--api-key", "sk-secret"}};
    Result<Output> run = process::Run(cmd);
    ASSERT_FALSE(run.ok()) << c.name;
    EXPECT_EQ(run.error().Text(), c.want);
    Result<ExitStatus> streamed = Stream(
        cmd, [](std::string_view) {}, [](std::string_view) {});
    ASSERT_FALSE(streamed.ok()) << c.name;
    EXPECT_EQ(streamed.error().Text(), c.want);
  }
}

TEST_F(ProcessTest, StreamHandsBothStreamsOverWhole) {
  std::string out, err;
  std::atomic<std::thread::id> outThread, errThread;
  Result<ExitStatus> r = Stream(
      {ChildPath(), {"out", "100000", "err", "150000", "say", "end", "exit", "2"}},
      [&](std::string_view b) {
        outThread = std::this_thread::get_id();
        out.append(b);
      },
      [&](std::string_view b) {
        errThread = std::this_thread::get_id();
        err.append(b);
      });
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Code, 2);
  EXPECT_EQ(out, std::string(100000, 'o') + "end\n");
  EXPECT_EQ(err, std::string(150000, 'e'));
  EXPECT_NE(outThread.load(), errThread.load());
}

// A stop kills the whole group at once: the child and the helper it started,
// both asleep for far longer than the test waits.
TEST_F(ProcessTest, StopKillsTheGroup) {
  std::stop_source stop;
  std::string out;
  auto start = std::chrono::steady_clock::now();
  Result<ExitStatus> r = Stream(
      {ChildPath(),
       {"pgid", "fork-group", "60000", "say", "ready", "sleep", "60000"},
       stop.get_token()},
      [&](std::string_view b) {
        out.append(b);
        if (out.find("ready\n") != std::string::npos) stop.request_stop();
      },
      [](std::string_view) {});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Code, -1);
  EXPECT_EQ(r->Signal, SIGKILL);
  EXPECT_LT(elapsed, std::chrono::seconds(30));
  long pgid = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%*d %ld", &pgid), 1) << out;
  long helper = NumberAfter(out, "helper");
  ASSERT_GT(helper, 0) << out;
  EXPECT_TRUE(Eventually([&] { return LiveGroupMembers(static_cast<pid_t>(pgid)).empty(); }))
      << "the helper " << helper << " outlived the stop";
}

// A helper that left the group keeps both pipes open and survives the kill:
// capture still ends once the child itself is reaped, keeping what was written.
TEST_F(ProcessTest, StopEndsCaptureEvenWhenAnOutsiderHoldsThePipes) {
  std::string mark = dir_ + "/ready";
  std::stop_source stop;
  std::jthread stopper = StopWhenCreated(stop, mark);
  auto start = std::chrono::steady_clock::now();
  Result<Output> r =
      process::Run({ChildPath(),
                    {"fork-away", "60000", "err", "5", "mark", mark, "sleep", "60000"},
                    stop.get_token()});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().Text();
  long helper = NumberAfter(r->Stdout, "helper");
  if (helper > 0) ::kill(static_cast<pid_t>(helper), SIGKILL);
  EXPECT_GT(helper, 0) << r->Stdout;
  EXPECT_EQ(r->Stderr, "eeeee");
  EXPECT_EQ(r->Status.Signal, SIGKILL);
  EXPECT_LT(elapsed, std::chrono::seconds(30));
}

// A child that closed its pipes is still running: a stop then must still
// reach it, or the wait for its end lasts as long as it likes.
TEST_F(ProcessTest, StopReachesAChildThatClosedItsPipes) {
  std::string mark = dir_ + "/ready";
  std::stop_source stop;
  std::jthread stopper = StopWhenCreated(stop, mark);
  auto start = std::chrono::steady_clock::now();
  Result<Output> r = process::Run(
      {ChildPath(), {"say", "hi", "close", "mark", mark, "sleep", "60000"}, stop.get_token()});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Stdout, "hi\n");
  EXPECT_EQ(r->Status.Signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(ProcessTest, StoppedBeforeTheStartStartsNothing) {
  std::stop_source stop;
  stop.request_stop();
  std::string mark = dir_ + "/started";
  Command cmd{ChildPath(), {"mark", mark}, stop.get_token()};
  Result<Output> run = process::Run(cmd);
  ASSERT_FALSE(run.ok());
  EXPECT_TRUE(run.error().Is(&kErrCanceled));
  EXPECT_EQ(run.error().Text(), "context canceled");
  Result<CombinedResult> combined = CombinedOutput(cmd);
  ASSERT_FALSE(combined.ok());
  EXPECT_TRUE(combined.error().Is(&kErrCanceled));
  Result<ExitStatus> streamed = Stream(
      cmd, [](std::string_view) {}, [](std::string_view) {});
  ASSERT_FALSE(streamed.ok());
  EXPECT_TRUE(streamed.error().Is(&kErrCanceled));
  EXPECT_FALSE(fs::exists(mark));
}

TEST_F(ProcessTest, CombinedOutputStopsToo) {
  std::stop_source stop;
  std::string mark = dir_ + "/ready";
  std::jthread stopper = StopWhenCreated(stop, mark);
  Result<CombinedResult> r = CombinedOutput(
      {ChildPath(), {"say", "a", "err", "2", "mark", mark, "sleep", "60000"}, stop.get_token()});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Output, "a\nee");
  EXPECT_EQ(r->Status.Signal, SIGKILL);
}

template <class T>
Status statusOf(const Result<T>& r) {
  if (!r.ok()) return r.error();
  return Status::Ok();
}

// A bounded run keeps standard output up to its limit and the tail of
// standard error; one byte more on standard output fails the run and ends the
// child's whole group, though it would have written and slept on for a minute.
TEST_F(ProcessTest, BoundedRunKillsTheGroupPastTheOutputLimit) {
  const std::string token = "bounded-run-" + std::to_string(::getpid());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdoutWanted, stderrWanted;  // when the run succeeds
    bool tooLarge;
  } cases[] = {
      {"up to the limit", {"out", "1000", "err", "5000", "say", token}, "", "", false},
      {"one byte past it", {"out", "1001", "say", token}, "", "", true},
      {"a writer without end and its helper",
       {"say", token, "fork-group", "60000", "out", "300000", "sleep", "60000"}, "", "", true},
  };
  cases[0].stdoutWanted = std::string(1000, 'o') + token + "\n";
  cases[0].stderrWanted = std::string(100, 'e');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t limit = c.tooLarge ? 1000 : 1000 + token.size() + 1;
    Result<Output> r = process::Run({ChildPath(), c.args}, {.StdoutMax = limit, .StderrTail = 100});
    if (!c.tooLarge) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->Stdout, c.stdoutWanted);
      EXPECT_LE(r->Stdout.capacity(), limit) << "the buffer grew past the limit";
      EXPECT_EQ(r->Stderr, c.stderrWanted);
      EXPECT_TRUE(r->Status.Success());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(&kErrOutputTooLarge)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "standard output exceeds 1000 bytes");
    EXPECT_TRUE(Eventually([&] {
      for (const auto& p : LiveProcesses()) {
        if (p.CommandLine.find(token) != std::string::npos) return false;
      }
      return true;
    })) << "a process of the run outlived it";
  }
}

// A bounded combined run counts both streams against its limit: up to it
// everything is kept, one byte more fails the run and ends the child's group.
TEST_F(ProcessTest, BoundedCombinedOutputKillsTheGroupPastTheLimit) {
  const std::string token = "bounded-combined-" + std::to_string(::getpid());
  const size_t within = 600 + 400 + token.size() + 1;
  Result<CombinedResult> kept =
      CombinedOutput({ChildPath(), {"out", "600", "err", "400", "say", token}}, {.StdoutMax = within});
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  EXPECT_EQ(kept->Output.size(), within);
  EXPECT_TRUE(kept->Status.Success());

  Result<CombinedResult> past = CombinedOutput(
      {ChildPath(), {"say", token, "fork-group", "60000", "err", "300000", "sleep", "60000"}},
      {.StdoutMax = 1000});
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(past.error().Is(&kErrOutputTooLarge)) << past.error().Text();
  EXPECT_TRUE(Eventually([&] {
    for (const auto& p : LiveProcesses()) {
      if (p.CommandLine.find(token) != std::string::npos) return false;
    }
    return true;
  })) << "a process of the run outlived it";
}

// A run that reserves room for its standard output asks before it keeps each
// chunk, for exactly what it keeps (standard error not counted, except where
// it shares the one stream); a refused reservation fails the run with the
// refusal and ends the child's group, as the byte limit does.
TEST_F(ProcessTest, RoomIsReservedForStandardOutputBeforeItIsKept) {
  const std::string token = "reserved-" + std::to_string(::getpid());
  std::atomic<size_t> asked{0};
  OutputLimits counting{.ReserveStdout = [&](size_t n) {
    asked += n;
    return Status::Ok();
  }};
  Result<Output> run =
      process::Run({ChildPath(), {"out", "300000", "err", "5000", "say", token}}, counting);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_EQ(asked.load(), run->Stdout.size());
  EXPECT_EQ(run->Stderr.size(), 5000u);
  asked = 0;
  Result<CombinedResult> combined =
      CombinedOutput({ChildPath(), {"out", "3000", "err", "500", "say", token}}, counting);
  ASSERT_TRUE(combined.ok()) << combined.error().Text();
  EXPECT_EQ(asked.load(), combined->Output.size());
  EXPECT_EQ(combined->Output.size(), 3500 + token.size() + 1);

  const Error refusal("no room");
  using Runner = std::function<Status(const Command&, const OutputLimits&)>;
  const Runner runners[] = {
      [](const Command& c, const OutputLimits& l) { return statusOf(process::Run(c, l)); },
      [](const Command& c, const OutputLimits& l) { return statusOf(CombinedOutput(c, l)); },
  };
  for (const Runner& runner : runners) {
    std::atomic<size_t> kept{0};
    OutputLimits refusing{.ReserveStdout = [&](size_t n) -> Status {
      if (kept + n > 100000) return refusal;
      kept += n;
      return Status::Ok();
    }};
    Status st = runner(
        {ChildPath(), {"say", token, "fork-group", "60000", "out", "3000000", "sleep", "60000"}},
        refusing);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "no room");
    EXPECT_LE(kept.load(), 100000u);
    EXPECT_TRUE(Eventually([&] {
      for (const auto& p : LiveProcesses()) {
        if (p.CommandLine.find(token) != std::string::npos) return false;
      }
      return true;
    })) << "a process of the run outlived it";
  }
}

// A run past its command's time limit ends with its whole group, whether
// the child keeps its output open or closed it and runs on; a child that
// ends in time is not touched.
TEST_F(ProcessTest, TimeoutKillsTheGroupAndFailsTheRun) {
  std::string out;  // what the streamed child wrote: its group id first
  using Runner = std::function<Status(const Command&)>;
  const Runner runners[] = {
      [](const Command& c) { return statusOf(process::Run(c)); },
      [](const Command& c) { return statusOf(CombinedOutput(c)); },
      [&out](const Command& c) {
        out.clear();
        return statusOf(Stream(
            c, [&out](std::string_view b) { out.append(b); }, [](std::string_view) {}));
      },
  };
  const std::vector<std::string> childArgs[] = {
      {"pgid", "fork-group", "60000", "sleep", "60000"},
      {"pgid", "close", "sleep", "60000"},
  };
  for (size_t r = 0; r < std::size(runners); ++r) {
    for (const std::vector<std::string>& args : childArgs) {
      SCOPED_TRACE("runner " + std::to_string(r) + ", " + args[1]);
      Command cmd{ChildPath(), args};
      cmd.Timeout = std::chrono::seconds(2);
      auto start = std::chrono::steady_clock::now();
      Status st = runners[r](cmd);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(&kErrTimedOut)) << st.error().Text();
      EXPECT_EQ(st.error().Text(), "timed out");
      if (r == 2) {
        // A child that had not yet written its group when the limit came
        // (a loaded machine) leaves nothing to check the group by.
        long pgid = 0;
        if (out.empty()) continue;
        ASSERT_EQ(std::sscanf(out.c_str(), "%*d %ld", &pgid), 1) << out;
        EXPECT_TRUE(Eventually([&] { return LiveGroupMembers(static_cast<pid_t>(pgid)).empty(); }))
            << "the group outlived its time limit";
      }
    }
    Command quick{ChildPath(), {"say", "hi"}};
    quick.Timeout = std::chrono::seconds(120);
    EXPECT_TRUE(runners[r](quick).ok());
  }
}

// A child that exits while a helper it started holds its pipes: the run ends
// soon after the child with the child's own status and what it wrote, and
// the helper, still in the child's group, is killed with it. A helper that
// left the group cannot be reached, but no longer holds the run either.
TEST_F(ProcessTest, ARunEndsWithItsChildThoughAHelperHoldsItsPipes) {
  std::string streamed;
  using Runner = std::function<Result<std::pair<ExitStatus, std::string>>(const Command&)>;
  const Runner run = [](const Command& c) -> Result<std::pair<ExitStatus, std::string>> {
    Result<Output> r = process::Run(c, {.StdoutMax = 1 << 20, .StderrTail = 1 << 10});
    if (!r.ok()) return r.error();
    return std::pair{r->Status, r->Stdout};
  };
  const Runner combined = [](const Command& c) -> Result<std::pair<ExitStatus, std::string>> {
    Result<CombinedResult> r = CombinedOutput(c);
    if (!r.ok()) return r.error();
    return std::pair{r->Status, r->Output};
  };
  const Runner stream = [](const Command& c) -> Result<std::pair<ExitStatus, std::string>> {
    std::string out;
    Result<ExitStatus> r = Stream(
        c, [&out](std::string_view b) { out.append(b); }, [](std::string_view) {});
    if (!r.ok()) return r.error();
    return std::pair{*r, out};
  };
  struct Case {
    const char* name;
    const Runner* runner;
    bool bound;
    const char* helper;  // fork-group or fork-away
  } cases[] = {
      {"captured", &run, false, "fork-group"},
      {"captured, bound to us", &run, true, "fork-group"},
      {"combined, bound to us", &combined, true, "fork-group"},
      {"streamed", &stream, false, "fork-group"},
      {"streamed, bound to us", &stream, true, "fork-group"},
      {"captured, the helper away", &run, false, "fork-away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd{ChildPath(), {"pgid", c.helper, "600000", "say", "bye", "exit", "7"}};
    cmd.DieWithParent = c.bound;
    // Only a deadline for the test: the run must end long before it.
    cmd.Timeout = std::chrono::seconds(90);
    Result<std::pair<ExitStatus, std::string>> r = (*c.runner)(cmd);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const std::string& out = r->second;
    long helper = NumberAfter(out, "helper");
    EXPECT_EQ(r->first.Code, 7);
    EXPECT_THAT(out, HasSubstr("bye\n"));
    ASSERT_GT(helper, 0) << out;
    if (std::string_view(c.helper) == "fork-away") {
      ::kill(static_cast<pid_t>(helper), SIGKILL);
      continue;
    }
    long pgid = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "%*d %ld", &pgid), 1) << out;
    const bool gone =
        Eventually([&] { return LiveGroupMembers(static_cast<pid_t>(pgid)).empty(); });
    if (!gone) ::kill(static_cast<pid_t>(-pgid), SIGKILL);
    EXPECT_TRUE(gone) << "the helper " << helper << " outlived the run";
  }
}

// A bounded capture that fills its limit takes about the limit in memory:
// the buffer is never copied into a larger one near the limit, which would
// hold the old and the new together, nor grows past it. Measured in a child
// of ours, the capture's only work. The limit is just past a power of two,
// where growth by doubling costs the most.
TEST_F(ProcessTest, ABoundedCaptureTakesNoMoreMemoryThanItsLimit) {
  const size_t limit = size_t{65} << 20;
  Command cmd{ChildPath(), {"capture", std::to_string(limit)}};
  cmd.Timeout = std::chrono::seconds(180);
  Result<Output> r = process::Run(cmd);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_TRUE(r->Status.Success()) << r->Status.String() << " " << r->Stderr;
  long size = 0, capacity = 0, rss = 0, peak = 0;
  ASSERT_EQ(std::sscanf(r->Stdout.c_str(), "size %ld capacity %ld rss %ld peak %ld", &size,
                        &capacity, &rss, &peak),
            4)
      << r->Stdout;
  EXPECT_EQ(static_cast<size_t>(size), limit);
  EXPECT_LE(static_cast<size_t>(capacity), limit + 64);
  // Doubling would reach nearly twice the limit; the margin leaves room for
  // the smaller buffers before it and the sanitizers' own bookkeeping.
  EXPECT_LT(peak - rss, static_cast<long>(limit + (limit >> 1))) << r->Stdout;
}

// ---- Background processes -------------------------------------------------------

std::unique_ptr<Process> MustStart(const Command& cmd, std::string input = "") {
  Result<std::unique_ptr<Process>> p = Process::Start(cmd, std::move(input));
  EXPECT_TRUE(p.ok()) << p.error().Text();
  return p.ok() ? std::move(*p) : nullptr;
}

TEST_F(ProcessTest, BackgroundChildKeepsItsStreamsApartAndTakesInput) {
  auto p = MustStart({"sh", {"-c", "cat; echo to-err >&2; exit 4"}}, "first ");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WriteStdin("second").ok());
  // Still reading its input: no end yet.
  EXPECT_EQ(p->Wait(std::chrono::milliseconds(0)), std::nullopt);
  p->CloseStdin();
  Status late = p->WriteStdin("late");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "write /dev/stdin: file already closed");
  std::optional<ExitStatus> st = p->Wait(std::chrono::seconds(120));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Code, 4);
  EXPECT_EQ(p->Stdout(), "first second");
  EXPECT_EQ(p->Stderr(), "to-err\n");
  EXPECT_EQ(p->Wait(std::chrono::milliseconds(0))->Code, 4);  // the same answer again
}

TEST_F(ProcessTest, CommandDirectoryAndEnvironmentApply) {
  Command cmd{ChildPath(), {"env", "ONLY", "env", "HOME", "cwd"}};
  cmd.Dir = dir_;
  cmd.Env = std::vector<std::string>{"ONLY=this"};
  Result<Output> r = process::Run(cmd);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto p = MustStart(cmd);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Wait(std::chrono::seconds(120)).has_value());
  EXPECT_EQ(r->Stdout, "this\n<unset>\n" + fs::canonical(dir_).string() + "\n");
  EXPECT_EQ(p->Stdout(), r->Stdout);

  cmd.Dir = dir_ + "/missing";
  Result<Output> missing = process::Run(cmd);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "chdir " + dir_ + "/missing: no such file or directory");
  EXPECT_FALSE(Process::Start(cmd).ok());
}

TEST_F(ProcessTest, InputTheChildIgnoresNeitherBlocksNorKillsUs) {
  // More input than a pipe holds, to a child that never reads and ends.
  auto p = MustStart({"true"}, std::string(1 << 20, 'x'));
  ASSERT_TRUE(p);
  std::optional<ExitStatus> st = p->Wait(std::chrono::seconds(120));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success());
}

TEST_F(ProcessTest, BackgroundSignalsReachTheGroupAndDroppingKillsIt) {
  std::string mark = dir_ + "/ready";
  auto p = MustStart({ChildPath(), {"fork-group", "20000", "mark", mark, "sleep", "20000"}});
  ASSERT_TRUE(p);
  ASSERT_TRUE(Eventually([&] { return fs::exists(mark); }));
  EXPECT_GE(LiveGroupMembers(p->Pid()).size(), 2u);
  ASSERT_TRUE(p->Signal(SIGTERM).ok());
  std::optional<ExitStatus> st = p->Wait(std::chrono::seconds(120));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Signal, SIGTERM);
  EXPECT_TRUE(p->Signal(SIGTERM).ok());  // reaped: nothing left to signal
  EXPECT_TRUE(Eventually([&] { return LiveGroupMembers(p->Pid()).empty(); }));

  // Dropping a running child kills it and what it started, and reaps it.
  std::string mark2 = dir_ + "/ready2";
  auto q = MustStart({ChildPath(), {"fork-group", "20000", "mark", mark2, "sleep", "20000"}});
  ASSERT_TRUE(q);
  ASSERT_TRUE(Eventually([&] { return fs::exists(mark2); }));
  const pid_t group = q->Pid();
  q.reset();
  EXPECT_NE(::kill(group, 0), 0);  // reaped, not even a zombie
  EXPECT_TRUE(Eventually([&] { return LiveGroupMembers(group).empty(); }));
}

// A background child's standard error is read all along: one that writes more
// than a pipe holds still gets on to its next step while nobody waits for it.
TEST_F(ProcessTest, BackgroundReadsStandardErrorAllAlongAndReportsTheEnd) {
  std::string mark = dir_ + "/ready";
  std::mutex mu;
  std::string err;
  Result<std::shared_ptr<Running>> r = StartBackground(
      {ChildPath(), {"say", "to-null", "err", "300000", "mark", mark, "sleep", "60000"}},
      [&](std::string_view b) {
        std::lock_guard lock(mu);
        err.append(b);
      });
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::shared_ptr<Running> child = *r;
  EXPECT_GT(child->Pid(), 0);
  ASSERT_TRUE(Eventually([&] { return fs::exists(mark); })) << "standard error was not drained";
  child->Signal(SIGTERM);
  Result<ExitStatus> status = child->Wait();
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_EQ(status->Signal, SIGTERM);
  Result<ExitStatus> again = child->Wait();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Signal, SIGTERM) << "a second wait gives the same answer";
  std::lock_guard lock(mu);
  EXPECT_EQ(err, std::string(300000, 'e'));
}

TEST_F(ProcessTest, BackgroundKeepsTheLastWordsOfAChildThatEnds) {
  std::string err;
  Result<std::shared_ptr<Running>> r = StartBackground(
      {ChildPath(), {"err", "7", "exit", "5"}}, [&](std::string_view b) { err.append(b); });
  ASSERT_TRUE(r.ok()) << r.error().Text();
  Result<ExitStatus> status = (*r)->Wait();
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_EQ(status->String(), "exit status 5");
  EXPECT_EQ(err, "eeeeeee");
}

// Signal reaches the child alone; KillGroup also the helpers it started.
TEST_F(ProcessTest, BackgroundSignalsTheChildAloneOrKillsItsGroup) {
  std::string mark = dir_ + "/ready";
  Result<std::shared_ptr<Running>> r =
      StartBackground({ChildPath(), {"fork-group", "60000", "mark", mark, "sleep", "60000"}}, {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::shared_ptr<Running> child = *r;
  ASSERT_TRUE(Eventually([&] { return fs::exists(mark); }));
  child->Signal(SIGSTOP);  // stays alive: a group-wide signal would stop the helper too
  ASSERT_EQ(LiveGroupMembers(child->Pid()).size(), 2u);
  child->KillGroup();
  Result<ExitStatus> status = child->Wait();
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_EQ(status->Signal, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return LiveGroupMembers(child->Pid()).empty(); }))
      << "the helper outlived the kill";
  child->Signal(SIGTERM);  // after the reap: nothing, and no stranger is hit
  child->KillGroup();
}

TEST_F(ProcessTest, BackgroundChildNobodyWaitedForEndsWithItsRunning) {
  std::string mark = dir_ + "/ready";
  Result<std::shared_ptr<Running>> r =
      StartBackground({ChildPath(), {"mark", mark, "sleep", "60000"}}, {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  pid_t pid = (*r)->Pid();
  ASSERT_TRUE(Eventually([&] { return fs::exists(mark); }));
  r = Error("dropped");
  EXPECT_NE(::kill(pid, 0), 0) << "the child was neither killed nor reaped";
}

TEST_F(ProcessTest, BackgroundStartFailuresAndAStoppedToken) {
  Result<std::shared_ptr<Running>> missing = StartBackground({dir_ + "/nothing", {}}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "fork/exec " + dir_ + "/nothing: no such file or directory");
  std::stop_source stop;
  stop.request_stop();
  std::string mark = dir_ + "/started";
  Result<std::shared_ptr<Running>> stopped =
      StartBackground({ChildPath(), {"mark", mark}, stop.get_token()}, {});
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().Is(&kErrCanceled));
  EXPECT_FALSE(fs::exists(mark));

  // A stop while it runs kills it like the other runs.
  std::stop_source later;
  Result<std::shared_ptr<Running>> r =
      StartBackground({ChildPath(), {"sleep", "60000"}, later.get_token()}, {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  later.request_stop();
  Result<ExitStatus> status = (*r)->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->Signal, SIGKILL);
}

// A descriptor we were given without close-on-exec by whoever started us
// (a shell's `exec 7<file`, a supervisor's socket) is not the child's: every
// child, bound to us or not, with input from us or from /dev/null, holds its
// standard three and nothing else, low numbers and high alike.
TEST_F(ProcessTest, AChildHoldsOnlyItsStandardDescriptors) {
  const std::string file = MakeFile("inherited", 0644);
  const int low = ::open(file.c_str(), O_RDONLY);  // no O_CLOEXEC, on purpose
  ASSERT_GE(low, 0);
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const int wantHigh = static_cast<int>(std::min<rlim_t>(lim.rlim_cur - 1, 4000));
  const int high = ::fcntl(low, F_DUPFD, wantHigh);  // no close-on-exec either
  ASSERT_GE(high, 0) << std::strerror(errno);
  struct Closer {
    int a, b;
    ~Closer() {
      ::close(a);
      ::close(b);
    }
  } closer{low, high};
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound to its parent" : "plain");
    Command cmd{ChildPath(), {"fds"}};
    cmd.DieWithParent = bound;
    Result<Output> run = process::Run(cmd);
    ASSERT_TRUE(run.ok()) << run.error().Text();
    EXPECT_EQ(run->Stdout, "fds 0 1 2\n") << "inherited " << low << " and " << high;

    auto p = MustStart(cmd);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Wait(std::chrono::seconds(60)).has_value());
    EXPECT_EQ(p->Stdout(), "fds 0 1 2\n") << "inherited " << low << " and " << high;
  }
}

// A child that must die with its parent starts in the same state as any
// other: its own group, null input, our environment and directory, default
// signals, and the same start errors.
TEST_F(ProcessTest, ChildBoundToItsParentStartsLikeAnyOther) {
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound to its parent" : "plain");
    ScopedEnv var("TAVIK_PROCESS_TEST", "a value");
    Command cmd{ChildPath(), {"pgid", "stdin", "env", "TAVIK_PROCESS_TEST", "cwd"}};
    cmd.Dir = dir_;
    cmd.DieWithParent = bound;
    Result<Output> r = process::Run(cmd);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    long pid = 0, pgid = 0;
    ASSERT_EQ(std::sscanf(r->Stdout.c_str(), "%ld %ld", &pid, &pgid), 2) << r->Stdout;
    EXPECT_EQ(pid, pgid);
    EXPECT_EQ(r->Stdout.substr(r->Stdout.find('\n') + 1),
              "stdin 0\na value\n" + fs::canonical(dir_).string() + "\n");

    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    struct sigaction ign = {}, oldInt = {};
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGINT, &ign, &oldInt), 0);
    Command grep{"grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}};
    grep.DieWithParent = bound;
    Result<CombinedResult> sig = CombinedOutput(grep);
    sigaction(SIGINT, &oldInt, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(sig.ok()) << sig.error().Text();
    unsigned long long blocked = 0, ignored = 0;
    ASSERT_EQ(
        std::sscanf(sig->Output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
        << sig->Output;
    EXPECT_EQ(blocked & 0x7fffffffULL, 0u) << sig->Output;
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << sig->Output;

    struct Case {
      std::string name;
      std::string dir;
      std::string want;
    } cases[] = {
        {"/x/tt", "", "fork/exec /x/tt: no such file or directory"},
        {MakeFile("plain", 0644), "", "fork/exec " + dir_ + "/plain: permission denied"},
        {ChildPath(), dir_ + "/missing", "chdir " + dir_ + "/missing: no such file or directory"},
    };
    for (const Case& c : cases) {
      Command failing{c.name, {"say", "never"}};
      failing.Dir = c.dir;
      failing.DieWithParent = bound;
      Result<Output> run = process::Run(failing);
      ASSERT_FALSE(run.ok()) << c.name;
      EXPECT_EQ(run.error().Text(), c.want);
      EXPECT_FALSE(StartBackground(failing, {}).ok()) << c.name;
    }
  }
}

#if defined(__linux__)
// A parent killed outright takes its bound child with it: the child gets
// SIGTERM, even though nothing of the parent ran after the kill.
TEST_F(ProcessTest, ChildBoundToItsParentEndsWhenTheParentIsKilled) {
  // Orphans come to us rather than to init, so their end can be seen here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unset {
    ~Unset() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unset;
  auto parent = MustStart({ChildPath(), {"bound", "60000", "sleep", "60000"}});
  ASSERT_TRUE(parent);
  pid_t bound = 0;
  ASSERT_TRUE(Eventually(
      [&] { return (bound = static_cast<pid_t>(NumberAfter(parent->Stdout(), "bound"))) > 0; },
      std::chrono::seconds(30)))
      << parent->Stderr();
  ASSERT_TRUE(parent->Signal(SIGKILL).ok());
  ASSERT_TRUE(parent->Wait(std::chrono::seconds(30)).has_value());
  int raw = 0;
  const bool ended = Eventually([&] { return ::waitpid(bound, &raw, WNOHANG) == bound; },
                                std::chrono::seconds(30));
  if (!ended) {
    ::kill(bound, SIGKILL);
    ::waitpid(bound, &raw, 0);
  }
  ASSERT_TRUE(ended) << "the bound child outlived its parent";
  ASSERT_TRUE(WIFSIGNALED(raw));
  EXPECT_EQ(WTERMSIG(raw), SIGTERM);
}

// A parent killed outright takes with it everything its bound child started:
// the helper in the child's group ends too, not only the child.
TEST_F(ProcessTest, WhatABoundChildStartedEndsWhenTheParentIsKilled) {
  auto parent = MustStart({ChildPath(), {"bound-group", "600000", "sleep", "600000"}});
  ASSERT_TRUE(parent);
  pid_t bound = 0;
  ASSERT_TRUE(Eventually(
      [&] { return (bound = static_cast<pid_t>(NumberAfter(parent->Stdout(), "bound"))) > 0; },
      std::chrono::seconds(30)))
      << parent->Stderr();
  // The child and its helper are there.
  ASSERT_TRUE(Eventually([&] { return LiveGroupMembers(bound).size() >= 2; },
                         std::chrono::seconds(30)));
  ASSERT_TRUE(parent->Signal(SIGKILL).ok());
  ASSERT_TRUE(parent->Wait(std::chrono::seconds(30)).has_value());
  const bool gone = Eventually([&] { return LiveGroupMembers(bound).empty(); },
                               std::chrono::seconds(30));
  if (!gone) ::kill(-bound, SIGKILL);
  EXPECT_TRUE(gone) << "a process of the bound child's group outlived the parent";
}

// A bound child that kills its parent outright the moment it runs, its
// helper already started: the helper ends too. The child is listed with the
// guard before it runs, so no moment after its start leaves it unguarded.
// Each round is a race the unguarded moment would lose now and then.
TEST_F(ProcessTest, ABoundChildIsGuardedFromItsFirstInstruction) {
  for (int round = 0; round < 30; ++round) {
    const std::string token = "orphan-" + std::to_string(::getpid()) + "-" + std::to_string(round);
    auto marked = [&] {
      std::vector<pid_t> found;
      for (const auto& p : LiveProcesses()) {
        if (p.CommandLine.find(std::string("orphan-now") + '\0' + token + '\0') !=
            std::string::npos) {
          found.push_back(p.Pid);
        }
      }
      return found;
    };
    auto parent = MustStart({ChildPath(), {"bound-orphan", token}});
    ASSERT_TRUE(parent);
    ASSERT_TRUE(parent->Wait(std::chrono::seconds(30)).has_value()) << "round " << round;
    const bool gone = Eventually([&] { return marked().empty(); }, std::chrono::seconds(30));
    for (pid_t left : marked()) ::kill(left, SIGKILL);
    ASSERT_TRUE(gone) << "round " << round << ": the bound child's helper outlived its parent";
  }
}

// Our guards.
std::vector<pid_t> OurGuards() { return GuardsOf(::getpid()); }

// A guard killed while a bound child runs is replaced at once, and the new
// one told of the child: the parent killed outright after that still takes
// the child's helper with it. Left to the next start, the helper would run
// on for good.
TEST_F(ProcessTest, AGuardKilledWhileAChildRunsIsReplacedAtOnce) {
  auto parent = MustStart({ChildPath(), {"bound-group", "600000", "sleep", "600000"}});
  ASSERT_TRUE(parent);
  pid_t bound = 0;
  ASSERT_TRUE(Eventually(
      [&] { return (bound = static_cast<pid_t>(NumberAfter(parent->Stdout(), "bound"))) > 0; },
      std::chrono::seconds(30)))
      << parent->Stderr();
  ASSERT_TRUE(
      Eventually([&] { return LiveGroupMembers(bound).size() >= 2; }, std::chrono::seconds(30)));
  struct KillGroup {
    pid_t group;
    ~KillGroup() { ::kill(-group, SIGKILL); }
  } killGroup{bound};
  std::vector<pid_t> guards = GuardsOf(parent->Pid());
  ASSERT_EQ(guards.size(), 1u);
  const pid_t first = guards[0];

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(Eventually(
      [&] {
        guards = GuardsOf(parent->Pid());
        return guards.size() == 1 && guards[0] != first;
      },
      std::chrono::seconds(60)))
      << "no new guard after the first was killed";
  // The new guard shows before it has been told of the child: wait until it
  // holds the child's pidfd beside its socket, its sign of a child listed.
  ASSERT_TRUE(Eventually([&] { return DescriptorTargets(guards[0]).size() >= 2; },
                         std::chrono::seconds(60)))
      << "the new guard holds no child";

  ASSERT_TRUE(parent->Signal(SIGKILL).ok());
  ASSERT_TRUE(parent->Wait(std::chrono::seconds(30)).has_value());
  const bool gone =
      Eventually([&] { return LiveGroupMembers(bound).empty(); }, std::chrono::seconds(30));
  EXPECT_TRUE(gone) << "a process of the bound child's group outlived the parent and its guard";
}

// A program started under the guard's name is a guard and nothing else: its
// own main never runs, whatever its arguments, and a guard whose parent is
// already gone (its socket's other end closed) ends at once.
TEST_F(ProcessTest, AProgramStartedAsAGuardNeverRunsItsOwnMain) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
  ::close(ends[0]);
  const std::string fd = std::to_string(ends[1]);
  struct Case {
    std::vector<std::string> args;
    int want;
  };
  const Case cases[] = {
      {{"1", "not-a-number"}, 127},
      {{"x", fd}, 127},
      {{std::to_string(DeadPid()), fd}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words{"tavik-process-watchdog"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, ChildPath().c_str(), nullptr, nullptr, argv.data(), environ), 0);
    int raw = 0;
    const bool ended = Eventually([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; },
                                  std::chrono::seconds(60));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
    }
    ASSERT_TRUE(ended) << c.args[0] << " " << c.args[1];
    ASSERT_TRUE(WIFEXITED(raw)) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(WEXITSTATUS(raw), c.want) << c.args[0] << " " << c.args[1];
  }
  ::close(ends[1]);
}

// Children bound to us are guarded by one small program of its own for them
// all, not by a forked copy of ours per child: a copy would hold our memory
// and make every later write of ours a copy-on-write fault. It sits in no
// child's group, outlives their runs, and a guard killed by someone is
// replaced at the next bound start.
TEST_F(ProcessTest, BoundChildrenShareOneGuardOfItsOwn) {
  auto startBound = [&](const std::string& mark) {
    Command cmd{ChildPath(), {"mark", mark, "sleep", "600000"}};
    cmd.DieWithParent = true;
    Result<std::shared_ptr<Running>> r = StartBackground(cmd, {});
    EXPECT_TRUE(r.ok()) << r.error().Text();
    EXPECT_TRUE(Eventually([&] { return fs::exists(mark); }, std::chrono::seconds(60)));
    return r.ok() ? *r : nullptr;
  };
  std::shared_ptr<Running> first = startBound(dir_ + "/first");
  std::shared_ptr<Running> second = startBound(dir_ + "/second");
  ASSERT_TRUE(first && second);
  std::vector<pid_t> guards = OurGuards();
  ASSERT_EQ(guards.size(), 1u);
  const pid_t guard = guards[0];
  EXPECT_EQ(testkit::ReadFile("/proc/" + std::to_string(guard) + "/comm"), "tavik-watchdog\n");
  for (const auto& child : {first, second}) {
    EXPECT_EQ(LiveGroupMembers(child->Pid()), std::vector<pid_t>{child->Pid()});
  }
  for (const auto& child : {first, second}) {
    child->KillGroup();
    ASSERT_TRUE(child->Wait().ok());
  }
  EXPECT_EQ(OurGuards(), std::vector<pid_t>{guard});

  ASSERT_EQ(::kill(guard, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return OurGuards().empty(); }, std::chrono::seconds(60)));
  std::shared_ptr<Running> third = startBound(dir_ + "/third");
  ASSERT_TRUE(third);
  guards = OurGuards();
  ASSERT_EQ(guards.size(), 1u);
  EXPECT_NE(guards[0], guard);
  third->KillGroup();
  ASSERT_TRUE(third->Wait().ok());
}
#endif

}  // namespace
}  // namespace base::process
