/*
 * Exercises the testkit helpers: a temporary directory and its file helpers, golden files driven
 * by an environment variable, running a program to completion with separate streams, and a
 * background program that is watched, fed input, signalled and waited for. EnvScope restores each
 * variable it touches when its scope ends, so no test's settings reach the next.
 */
#include <signal.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/files.h"
#include "testing/golden.h"
#include "testing/process.h"

namespace testkit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Sets or clears an environment variable for one test.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    // Keeps the previous value so the destructor can restore it; a variable that was unset is
    // unset again afterwards.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvScope() {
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

TEST(TempDirTest, HoldsFilesAndGoesWithEverythingInIt) {
  std::string path;
  {
    TempDir dir;
    path = dir.Path();
    WriteFile(dir.Sub("a/b/c.txt"), "one\ntwo");
    EXPECT_EQ(ReadFile(dir.Sub("a/b/c.txt")), "one\ntwo");
    WriteFile(dir.Sub("a/b/c.txt"), "x");  // replaced, not appended
    EXPECT_EQ(ReadFile(dir.Sub("a/b/c.txt")), "x");
    CopyTree(dir.Sub("a"), dir.Sub("copy"));
    EXPECT_EQ(ReadFile(dir.Sub("copy/b/c.txt")), "x");
    EXPECT_THROW(ReadFile(dir.Sub("missing")), std::runtime_error);
  }
  // Once the TempDir's scope ends, its path is gone along with the nested files and the copy.
  EXPECT_FALSE(base::files::Exists(path));
}

TEST(GoldenTest, ComparesByteForByteAndRewritesOnRequest) {
  TempDir dir;
  const std::string golden = dir.Sub("out.golden");
  WriteFile(golden, "line\n");
  {
    // With the variable cleared, any difference is a nonfatal failure, and a missing golden file
    // yields a message naming the variable to set.
    EnvScope env("TAVIK_UPDATE_GOLDEN", nullptr);
    ExpectGolden(golden, "line\n");
    EXPECT_NONFATAL_FAILURE(ExpectGolden(golden, "line"), "differs from the golden file");
    EXPECT_NONFATAL_FAILURE(ExpectGolden(dir.Sub("none.golden"), ""), "TAVIK_UPDATE_GOLDEN=1");
  }
  {
    EnvScope env("TAVIK_UPDATE_GOLDEN", "1");
    // With the variable set to 1, a mismatch rewrites the golden file instead of failing, as the
    // read below checks.
    ExpectGolden(golden, "new\n");
  }
  EXPECT_EQ(ReadFile(golden), "new\n");
}

TEST(RunTest, SeparatesTheStreamsAndPassesInputDirectoryAndEnvironment) {
  TempDir dir;
  EnvScope keep("TESTKIT_KEPT", "kept");
  EnvScope drop("TESTKIT_DROPPED", "dropped");
  RunOptions opts;
  opts.Dir = dir.Path();
  // An entry without "=" removes that variable from the child, so ${TESTKIT_DROPPED-gone} expands
  // to gone; unlisted variables such as TESTKIT_KEPT pass through.
  opts.Env = {"TESTKIT_SET=set", "TESTKIT_DROPPED"};
  opts.Stdin = "from stdin";
  RunResult r = testkit::Run("/bin/sh",
                    {"-c",
                     "cat; echo; echo \"$PWD $TESTKIT_KEPT $TESTKIT_SET ${TESTKIT_DROPPED-gone}\"; "
                     "echo oops >&2; exit 7"},
                    opts);
  EXPECT_EQ(r.Status, 7);
  EXPECT_EQ(r.Stdout, "from stdin\n" + dir.Path() + " kept set gone\n");
  EXPECT_EQ(r.Stderr, "oops\n");

  // A program killed by a signal reports 128 plus the signal number.
  EXPECT_EQ(testkit::Run("/bin/sh", {"-c", "kill -KILL $$"}).Status, 128 + SIGKILL);
  EXPECT_THROW(testkit::Run(dir.Sub("missing"), {}), std::runtime_error);
}

TEST(RunTest, AProgramThatHangsFailsAtTheDeadline) {
  RunOptions opts;
  opts.Timeout = milliseconds(200);
  EXPECT_THROW(testkit::Run("/bin/sleep", {"600"}, opts), std::runtime_error);
}

TEST(StartTest, ABackgroundProgramCanBeWatchedSignalledAndWaitedFor) {
  std::unique_ptr<Running> p = Start(
      "/bin/sh", {"-c", "trap 'echo bye; exit 3' TERM; echo ready; while :; do sleep 0.05; done"});
  ASSERT_TRUE(p->WaitForOutput("ready", seconds(20)));
  EXPECT_FALSE(p->WaitForOutput("never", milliseconds(50)));
  // A zero-length wait on a live program returns nullopt instead of blocking.
  EXPECT_EQ(p->Wait(milliseconds(0)), std::nullopt);
  EXPECT_GT(p->Pid(), 0);
  p->Signal(SIGTERM);
  // The trap prints bye and exits 3, so SIGTERM yields status 3.
  EXPECT_EQ(p->Wait(seconds(20)), 3);
  EXPECT_EQ(p->Stdout(), "ready\nbye\n");
}

TEST(StartTest, InputCanFollowLater) {
  std::unique_ptr<Running> p = Start("/bin/cat", {});
  p->WriteStdin("one\n");
  ASSERT_TRUE(p->WaitForOutput("one\n", seconds(20)));
  p->WriteStdin("two\n");
  // Closing stdin gives cat end of input, so it exits with 0.
  p->CloseStdin();
  EXPECT_EQ(p->Wait(seconds(20)), 0);
  EXPECT_EQ(p->Stdout(), "one\ntwo\n");
}

}  // namespace
}  // namespace testkit
