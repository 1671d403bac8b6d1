#include "base/proc_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <string>

#include "base/process.h"
#include "testing/files.h"

namespace base::procinfo {
namespace {

namespace fs = std::filesystem;

// The child program of the process tests, which sleeps as long as it is told.
std::string ChildPath() { return std::string(TAVIK_BIN_DIR) + "/base_process_child"; }

// A sleeping child started from `program`; killed and reaped with its Running.
std::shared_ptr<process::Running> Sleeper(const std::string& program) {
  Result<std::shared_ptr<process::Running>> r =
      process::StartBackground(process::Command(program, {"sleep", "60000"}), {});
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : nullptr;
}

TEST(ProcInfoTest, ParentsAndProgramNames) {
  std::shared_ptr<process::Running> child = Sleeper(ChildPath());
  ASSERT_NE(child, nullptr);
  struct Case {
    const char* name;
    pid_t pid;
    std::optional<pid_t> parent;
    std::string program;
  } cases[] = {
      {"ourselves", ::getpid(), ::getppid(), "base_test"},
      {"our child", child->Pid(), ::getpid(), "base_process_child"},
      {"no pid", 0, std::nullopt, ""},
      {"a negative pid", -5, std::nullopt, ""},
      // Above any pid the system gives out (its ceiling is far below).
      {"no such process", INT_MAX, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParentOf(c.pid), c.parent);
    EXPECT_EQ(ProgramName(c.pid), c.program);
  }
}

// A program file replaced or removed since its start (a rebuilt workbench
// still running) keeps its name, without the system's mark.
TEST(ProcInfoTest, AProgramWhoseFileIsGoneKeepsItsName) {
  testkit::TempDir dir;
  const std::string copy = dir.Sub("tavik-copy");
  fs::copy_file(ChildPath(), copy);
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  std::shared_ptr<process::Running> child = Sleeper(copy);
  ASSERT_NE(child, nullptr);
  fs::remove(copy);
  EXPECT_EQ(ProgramName(child->Pid()), "tavik-copy");
  EXPECT_EQ(ParentOf(child->Pid()), ::getpid());
}

}  // namespace
}  // namespace base::procinfo
