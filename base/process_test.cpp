#include "base/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base::process {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/process-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file at dir_/rel with the given mode and a tiny script body.
  std::string MakeFile(const std::string& rel, mode_t mode,
                       const std::string& body = "#!/bin/sh\necho hi\n") {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
    ::chmod(p.c_str(), mode);
    return p.string();
  }

  std::string dir_;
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
      {dir_ + "/empty::/nonexistent", "plain", R"(exec: "plain": executable file not found in $PATH)",
       &kErrNotFound},
      {dir_ + "/empty", "./missing", R"(exec: "./missing": stat ./missing: no such file or directory)",
       nullptr},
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
  // Descriptors someone else left open without close-on-exec are not ours to
  // judge; what must not leak is any end of our pipe beyond 1 and 2 (a leaked
  // write end would keep the read from ever ending).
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

  Result<CombinedResult> r = CombinedOutput({"grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}});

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
  std::string noShebang = MakeFile("noshebang", 0755, "\x7f" "ELFgarbage");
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

}  // namespace
}  // namespace base::process
