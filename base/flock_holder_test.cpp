#include "base/flock_holder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/files.h"
#include "testing/files.h"
#include "testing/flock_holder.h"

namespace base::files {
namespace {

// The other user of the tests (nobody, nogroup).
constexpr uid_t kOther = 65534;
constexpr gid_t kOtherGroup = 65534;

// deadPID: the id of a child that has exited and been reaped.
pid_t deadPID() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return pid;
}

// Only granted flocks on the very file count: not a waiter, not another kind
// of lock, not the same inode number on another device.
TEST(FlockHolderTest, TheLockTableNamesTheHoldersOfOneFile) {
  const std::string table =
      "1: POSIX  ADVISORY  WRITE 700 fe:00:1234 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 812 fe:00:1234 0 EOF\n"
      "2: -> FLOCK  ADVISORY  WRITE 813 fe:00:1234 0 EOF\n"
      "3: FLOCK  ADVISORY  READ 900 fe:00:1234 0 EOF\n"
      "4: FLOCK  ADVISORY  WRITE 901 fe:01:1234 0 EOF\n"
      "5: FLOCK  ADVISORY  WRITE 902 08:00:1234 0 EOF\n"
      "6: FLOCK  ADVISORY  WRITE 903 fe:00:12345 0 EOF\n"
      "7: OFDLCK ADVISORY  READ -1 fe:00:1234 0 EOF\n"
      "8: LEASE  ACTIVE    READ 904 fe:00:1234 0 EOF\n"
      "9: FLOCK  ADVISORY  WRITE 0 fe:00:1234 0 EOF\n"
      "10: FLOCK  ADVISORY  WRITE x fe:00:1234 0 EOF\n"
      "11: FLOCK  ADVISORY  WRITE 905 fe:00 0 EOF\n"
      "FLOCK  ADVISORY  WRITE 906 fe:00:1234 0 EOF\n"
      "\n"
      "12: FLOCK  ADVISORY  WRITE 907 FE:0:1234 0 EOF";
  EXPECT_EQ(FlockHoldersIn(table, ::makedev(0xfe, 0), 1234), (std::vector<pid_t>{812, 900, 907}));
  EXPECT_EQ(FlockHoldersIn(table, ::makedev(0xfe, 0), 99), std::vector<pid_t>{});
  EXPECT_EQ(FlockHoldersIn("", ::makedev(0xfe, 0), 1234), std::vector<pid_t>{});
}

TEST(FlockHolderTest, AProcessIsTheUsersWhenItRunsAsTheUser) {
  EXPECT_EQ(ProcessOfUser(::getpid(), ::geteuid()), std::optional<bool>(true));
  EXPECT_EQ(ProcessOfUser(::getpid(), ::geteuid() + 1), std::optional<bool>(false));
  EXPECT_EQ(ProcessOfUser(deadPID(), ::geteuid()), std::nullopt);
  EXPECT_EQ(ProcessOfUser(0, ::geteuid()), std::nullopt);
  EXPECT_EQ(ProcessOfUser(-4, ::geteuid()), std::nullopt);
}

class FlockHeldByUserTest : public ::testing::Test {
 protected:
  // Plant: the lock file with `mode`, given to `owner`, naming `pid`.
  struct stat Plant(mode_t mode, uid_t owner, int64_t pid) {
    testkit::WriteFile(path_, "{\"pid\":" + std::to_string(pid) + "}\n");
    EXPECT_EQ(::chmod(path_.c_str(), mode), 0);
    EXPECT_EQ(::chown(path_.c_str(), owner, owner == ::geteuid() ? ::getegid() : kOtherGroup), 0);
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return st;
  }
  testkit::TempDir dir_;
  const std::string path_ = dir_.Sub("x.lock");
};

// Whose a held flock is follows its holder, whatever the file's mode says
// or the file names: ours, held by us, is ours at 0644 as at 0600; held by
// another user it is theirs, even at 0600.
TEST_F(FlockHeldByUserTest, AHeldFlockIsWhoseItsHolderIs) {
  const bool root = ::geteuid() == 0;
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    mode_t mode;
    bool fileOfOther;
    bool heldByOther;
    bool ours;
  } cases[] = {
      {"ours, for us alone, held by us", 0600, false, false, true},
      {"ours, readable by everyone, held by us", 0644, false, false, true},
      {"ours, writable by everyone, held by us", 0666, false, false, true},
      {"ours, readable by everyone, held by another user", 0644, false, true, false},
      {"ours, for us alone, held by another user", 0600, false, true, false},
      {"another user's, held by them", 0644, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.fileOfOther || c.heldByOther) && !root) {
      std::cout << "[ SKIPPED  ] " << c.name << ": playing another user takes root\n";
      continue;
    }
    // The file names us either way: what it says does not decide.
    const struct stat st = Plant(c.mode, c.fileOfOther ? kOther : me, ::getpid());
    std::unique_ptr<testkit::FlockHeldAs> theirs;
    std::optional<Result<Fd>> held;
    if (c.heldByOther) {
      theirs = std::make_unique<testkit::FlockHeldAs>(path_, kOther, kOtherGroup);
    } else {
      held = OpenLocked(path_, O_RDONLY, 0, LockMode::kTryOnce);
      ASSERT_TRUE(held->ok());
    }
    EXPECT_EQ(FlockHeldByUser(path_, st, ::getpid()), c.ours);
  }
}

// Where the kernel names no holder, the file is asked: a file only the user
// can open is the user's; one others may read is the user's when it names a
// process of the user; one others may write, or another user's, never is.
TEST_F(FlockHeldByUserTest, WithoutTheKernelsWordTheFileAndItsProcessDecide) {
  const bool root = ::geteuid() == 0;
  const uid_t me = ::geteuid();
  std::unique_ptr<testkit::FlockHeldAs> other;
  const pid_t dead = deadPID();
  struct Case {
    const char* name;
    mode_t mode;
    bool fileOfOther;
    int64_t pid;  // -1: a process of another user
    bool ours;
  } cases[] = {
      {"ours, for us alone, naming no one", 0600, false, 0, true},
      {"ours, readable by everyone, naming us", 0644, false, ::getpid(), true},
      {"ours, readable by everyone, naming a dead process", 0644, false, dead, false},
      {"ours, readable by everyone, naming no one", 0644, false, 0, false},
      {"ours, readable by everyone, naming another user's process", 0644, false, -1, false},
      {"ours, writable by everyone, naming us", 0646, false, ::getpid(), false},
      {"another user's, for them alone, naming us", 0600, true, ::getpid(), false},
      {"another user's, readable by everyone, naming us", 0644, true, ::getpid(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.fileOfOther || c.pid == -1) && !root) {
      std::cout << "[ SKIPPED  ] " << c.name << ": playing another user takes root\n";
      continue;
    }
    int64_t pid = c.pid;
    if (pid == -1) {
      testkit::WriteFile(dir_.Sub("other.lock"), "");
      if (!other) other = std::make_unique<testkit::FlockHeldAs>(dir_.Sub("other.lock"), kOther,
                                                                  kOtherGroup);
      pid = other->Pid();
    }
    const struct stat st = Plant(c.mode, c.fileOfOther ? kOther : me, pid);
    EXPECT_EQ(LockFileOfUser(path_, st, pid), c.ours);
  }
}

}  // namespace
}  // namespace base::files
