#include "internal/projects/lock_holder.h"

#include <fcntl.h>
#include <pwd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/files.h"
#include "testing/files.h"
#include "testing/flock_holder.h"

namespace workbench::projects {
namespace {

// A process table of `parents` (pid -> parent) and `programs` (pid ->
// program name); a pid missing from either is unknown.
ProcessTable Table(std::map<int64_t, int64_t> parents, std::map<int64_t, std::string> programs) {
  return {[parents](int64_t pid) -> std::optional<int64_t> {
            auto it = parents.find(pid);
            if (it == parents.end()) return std::nullopt;
            return it->second;
          },
          [programs](int64_t pid) -> std::string {
            auto it = programs.find(pid);
            return it == programs.end() ? "" : it->second;
          }};
}

TEST(LockHolderTest, AHolderIsAWorkbenchsDaemonOnlyWhenItsParentRunsTheWorkbench) {
  struct Case {
    const char* name;
    int64_t pid;
    ProcessTable procs;
    LockHolder want;
  } cases[] = {
      {"the daemon child of a workbench", 200, Table({{200, 100}}, {{100, "tavik-tui"}, {200, "tavik-vesk"}}),
       {200, 100}},
      {"started from a shell", 200, Table({{200, 100}}, {{100, "bash"}}), {200, 0}},
      {"started by another program", 200, Table({{200, 100}}, {{100, "tavik-tui-helper"}}),
       {200, 0}},
      // Its workbench died without stopping it: it was handed to init.
      {"orphaned", 200, Table({{200, 1}}, {{1, "tavik-tui"}}), {200, 0}},
      {"parent unknown", 200, Table({}, {{100, "tavik-tui"}}), {200, 0}},
      {"parent's program unknown", 200, Table({{200, 100}}, {}), {200, 0}},
      {"parent pid out of range", 200, Table({{200, 0}}, {{0, "tavik-tui"}}), {200, 0}},
      {"no holder", 0, Table({{0, 100}}, {{100, "tavik-tui"}}), {0, 0}},
      {"a holder pid out of range", int64_t{1} << 40, Table({}, {}), {int64_t{1} << 40, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DescribeHolder(c.pid, c.procs), c.want);
  }
}

TEST(LockHolderTest, TheHintNamesTheWorkbenchToQuitOrTheDaemonToEnd) {
  EXPECT_EQ(HolderHint({200, 100}),
            "The package is open in another workbench (tavik-tui, process 100).\n"
            "Quit it there to free the package.");
  EXPECT_EQ(HolderHint({200, 0}),
            "The package is held by process 200 (another tavik-vesk daemon).\n"
            "Close the program that runs it, or run \"kill 200\", to free the package.");
  EXPECT_EQ(HolderHint({0, 0}), "");
}

class HeldLockTest : public ::testing::Test {
 protected:
  HeldLockTest() : pkg_(dir_.Sub("Tide.zezi")), lock_(pkg_ + "/metadata/.tavik-vesk.daemon.lock") {
    testkit::MakeDir(pkg_ + "/metadata");
  }
  // WriteLock: a lock file as a daemon makes it, for its owner alone.
  void WriteLock(int64_t pid) {
    testkit::WriteFile(lock_, "{\"pid\":" + std::to_string(pid) +
                                  ",\"startedAt\":\"2026-01-01T00:00:00Z\"}\n");
    EXPECT_EQ(::chmod(lock_.c_str(), 0600), 0);
  }
  // Hold: the lock's flock taken as a daemon holds it, until the result goes.
  base::Fd Hold() {
    base::Result<base::Fd> fd = base::files::OpenLocked(lock_, O_RDONLY, 0,
                                                        base::files::LockMode::kTryOnce);
    EXPECT_TRUE(fd.ok()) << fd.error().Text();
    return fd.ok() ? std::move(*fd) : base::Fd();
  }

  testkit::TempDir dir_;
  const std::string pkg_;
  const std::string lock_;
};

// Only a lock whose flock is held and whose pid runs holds the package; the
// look never takes the lock away from anyone.
TEST_F(HeldLockTest, OnlyALiveHolderHoldsThePackage) {
  const ProcessTable ourWorkbench = Table({{::getpid(), 4242}}, {{4242, "tavik-tui"}});

  EXPECT_EQ(HeldLock(pkg_, ourWorkbench), std::nullopt) << "no lock file";

  WriteLock(::getpid());
  EXPECT_EQ(HeldLock(pkg_, ourWorkbench), std::nullopt) << "a stale file naming a live pid";
  {
    base::Fd held = Hold();
    std::optional<LockHolder> holder = HeldLock(pkg_, ourWorkbench);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(*holder, (LockHolder{::getpid(), 4242}));
    // Asked again: the look let go of nothing and kept nothing.
    EXPECT_EQ(HeldLock(pkg_, ourWorkbench), holder);
    EXPECT_EQ(HeldLock(pkg_, Table({}, {})), (LockHolder{::getpid(), 0}));
  }
  EXPECT_EQ(HeldLock(pkg_, ourWorkbench), std::nullopt) << "released";
  EXPECT_TRUE(base::files::Exists(lock_)) << "the look removed the file";

  // A held flock whose file names no live process: a daemon that could not
  // write its line, or a pid from before a reboot. Nothing to name.
  for (const std::string& content : {std::string(""), std::string("{\"pid\":2147483647}"),
                                     std::string("{\"pid\":\"12\"}"), std::string("garbage")}) {
    SCOPED_TRACE(content);
    testkit::WriteFile(lock_, content);
    base::Fd held = Hold();
    EXPECT_EQ(HeldLock(pkg_, ourWorkbench), std::nullopt);
  }
}

// Whose the flock is decides, not the file's mode: a lock a process of ours
// holds holds the package whether the file is for its owner alone or
// readable by others (as older daemons made it); one another user holds is
// held by no daemon of the user's (the daemon replaces it), so the package is
// not refused for it.
TEST_F(HeldLockTest, AHeldLockHoldsThePackageWhenOursHoldItWhateverItsMode) {
  const ProcessTable ourWorkbench = Table({{::getpid(), 4242}}, {{4242, "tavik-tui"}});
  struct passwd* nobody = ::getpwnam("nobody");
  struct Case {
    const char* name;
    mode_t mode;
    bool fileOfNobody;
    bool heldByNobody;
    bool held;
  } cases[] = {
      {"ours, for us alone, held by us", 0600, false, false, true},
      {"ours, readable by everyone, held by us", 0644, false, false, true},
      {"ours, readable by its group, held by us", 0640, false, false, true},
      {"ours, readable by everyone, held by nobody", 0644, false, true, false},
      {"ours, for us alone, held by nobody", 0600, false, true, false},
      {"nobody's, for nobody alone, held by nobody", 0600, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.fileOfNobody || c.heldByNobody) && (::geteuid() != 0 || nobody == nullptr)) {
      std::cout << "[ SKIPPED  ] " << c.name << ": playing another user takes root\n";
      continue;
    }
    (void)base::files::Remove(lock_);
    WriteLock(::getpid());
    ASSERT_EQ(::chmod(lock_.c_str(), c.mode), 0);
    if (c.fileOfNobody) {
      ASSERT_EQ(::chown(lock_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    base::Fd ours;
    std::unique_ptr<testkit::FlockHeldAs> theirs;
    if (c.heldByNobody) {
      theirs = std::make_unique<testkit::FlockHeldAs>(lock_, nobody->pw_uid, nobody->pw_gid);
    } else {
      ours = Hold();
    }
    const std::string content = testkit::ReadFile(lock_);
    if (c.held) {
      EXPECT_EQ(HeldLock(pkg_, ourWorkbench), (LockHolder{::getpid(), 4242}));
      EXPECT_THAT(OpenPackageRefusal(pkg_, "overwrite", ourWorkbench),
                  ::testing::StartsWith("refusing to overwrite open project: " + pkg_));
    } else {
      EXPECT_EQ(HeldLock(pkg_, ourWorkbench), std::nullopt);
      EXPECT_EQ(OpenPackageRefusal(pkg_, "overwrite", ourWorkbench), "");
    }
    EXPECT_EQ(testkit::ReadFile(lock_), content) << "the look changed the file";
  }
}

// The refusal of a change to an open package names the change, the package
// and the holder, the hint on the same line; a free package has none.
TEST_F(HeldLockTest, AChangeToAnOpenPackageIsRefusedNamingTheHolder) {
  const std::string pid = std::to_string(::getpid());
  const ProcessTable ourWorkbench = Table({{::getpid(), 4242}}, {{4242, "tavik-tui"}});
  EXPECT_EQ(OpenPackageRefusal(pkg_, "overwrite", ourWorkbench), "");
  WriteLock(::getpid());
  base::Fd held = Hold();
  EXPECT_EQ(OpenPackageRefusal(pkg_, "overwrite", ourWorkbench),
            "refusing to overwrite open project: " + pkg_ +
                ". The package is open in another workbench (tavik-tui, process 4242). Quit it "
                "there to free the package.");
  EXPECT_EQ(OpenPackageRefusal(pkg_, "delete", Table({}, {})),
            "refusing to delete open project: " + pkg_ + ". The package is held by process " + pid +
                " (another tavik-vesk daemon). Close the program that runs it, or run \"kill " +
                pid + "\", to free the package.");
}

// A FIFO planted as the lock file is neither read nor waited on.
TEST_F(HeldLockTest, AFifoAsTheLockFileHoldsNothingAndStallsNothing) {
  ASSERT_EQ(::mkfifo(lock_.c_str(), 0644), 0);
  EXPECT_EQ(LockFilePid(pkg_), 0);
  EXPECT_EQ(HeldLock(pkg_), std::nullopt);
}

TEST_F(HeldLockTest, TheLockFileNamesItsPid) {
  WriteLock(4321);
  EXPECT_EQ(LockFilePid(pkg_), 4321);
  testkit::WriteFile(lock_, "{\"pid\":-3}");
  EXPECT_EQ(LockFilePid(pkg_), 0);
  EXPECT_EQ(LockFilePid(dir_.Sub("Missing.zezi")), 0);
}

// A daemon killed outright leaves its lock file: it is removed for that
// daemon only while nobody holds its flock and it names that daemon; a lock
// held, naming another, or that is no regular file stays.
TEST_F(HeldLockTest, ADeadDaemonsLockIsRemovedAndNoOtherOne) {
  constexpr int64_t kDead = 4321;
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool held;  // its flock is taken meanwhile
    bool removed;
  } cases[] = {
      {"its own, free", [&] { WriteLock(kDead); }, false, true},
      {"its own, held", [&] { WriteLock(kDead); }, true, false},
      {"another's", [&] { WriteLock(kDead + 1); }, false, false},
      {"naming none", [&] { testkit::WriteFile(lock_, "garbage"); }, false, false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock_.c_str(), 0644), 0); }, false, false},
      {"a link to its own",
       [&] {
         testkit::WriteFile(dir_.Sub("elsewhere.lock"),
                            "{\"pid\":" + std::to_string(kDead) + "}\n");
         ASSERT_EQ(::symlink(dir_.Sub("elsewhere.lock").c_str(), lock_.c_str()), 0);
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::files::Remove(lock_);
    c.plant();
    base::Fd held;
    if (c.held) held = Hold();
    EXPECT_EQ(RemoveDeadLock(pkg_, kDead), c.removed);
    struct stat st {};
    EXPECT_EQ(::lstat(lock_.c_str(), &st) != 0, c.removed);
  }
  EXPECT_TRUE(base::files::Exists(dir_.Sub("elsewhere.lock"))) << "a link's target stays";
  (void)base::files::Remove(lock_);
  EXPECT_FALSE(RemoveDeadLock(pkg_, kDead)) << "no lock file";
}

}  // namespace
}  // namespace workbench::projects
