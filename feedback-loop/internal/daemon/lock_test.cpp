#include "internal/daemon/lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "testing/files.h"
#include "testing/flock_holder.h"

namespace vesk::daemon {
namespace {

using testkit::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// deadPID: the id of a child that has exited and been reaped.
pid_t deadPID() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return pid;
}

// waitByte: one byte from fd within the deadline; '\0' on time-out or end.
char waitByte(int fd, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return '\0';
  base::Result<uint32_t> ready = base::fd::WaitReadable({fd}, left);
  if (!ready.ok() || *ready == 0) return '\0';
  char c = '\0';
  base::Result<size_t> n = base::fd::Read(fd, std::span<char>(&c, 1), "results");
  return n.ok() && *n == 1 ? c : '\0';
}

class LockTest : public ::testing::Test {
 protected:
  // WriteLock: a lock file as a daemon makes it, for its owner alone.
  std::string WriteLock(const std::string& content) {
    testkit::WriteFile(lockPath_, content);
    EXPECT_EQ(::chmod(lockPath_.c_str(), 0600), 0);
    return lockPath_;
  }
  TempDir dir_;
  std::string metadata_ = dir_.Sub("metadata");
  std::string lockPath_ = dir_.Sub("metadata/.tavik-vesk.daemon.lock");
};

TEST_F(LockTest, CreatesTheFileAndReleaseRemovesIt) {
  const std::string pid = std::to_string(::getpid());
  base::FakeClock clock(base::Time::FromUnix(1772359200, 250000000, 3600));
  base::Result<std::unique_ptr<daemonLock>> lock = acquireDaemonProjectLock(metadata_, clock);
  ASSERT_TRUE(lock.ok()) << lock.error().Text();
  EXPECT_EQ((*lock)->path(), lockPath_);
  struct stat st {};
  ASSERT_EQ(::stat(lockPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(lockPath_), "{\"pid\":" + pid + ",\"startedAt\":\"2026-03-01T10:00:00.25Z\"}\n");

  // The holder's own second attempt finds the lock held, and by whom.
  int64_t holder = -1;
  base::Result<std::unique_ptr<daemonLock>> again =
      acquireDaemonProjectLock(metadata_, base::RealClock(), &holder);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(&kErrDaemonLockHeld));
  EXPECT_EQ(again.error().Text(), "daemon lock already held");
  EXPECT_EQ(holder, ::getpid());

  (*lock)->Release();
  EXPECT_FALSE(base::files::Exists(lockPath_));
  (*lock)->Release();  // nothing left to do

  // A whole second has no fraction.
  base::FakeClock whole(base::Time::FromUnix(1772359200, 0));
  lock = acquireDaemonProjectLock(metadata_, whole);
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(readFile(lockPath_), "{\"pid\":" + pid + ",\"startedAt\":\"2026-03-01T10:00:00Z\"}\n");
  lock->reset();  // the destructor releases
  EXPECT_FALSE(base::files::Exists(lockPath_));
}

// The lock file is its owner's alone whatever the umask: no other user can
// open it, and so none can hold it.
TEST_F(LockTest, TheLockFileIsReadableAndWritableByItsOwnerOnly) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    const mode_t before = ::umask(mask);
    base::Result<std::unique_ptr<daemonLock>> lock = acquireDaemonProjectLock(metadata_);
    ::umask(before);
    ASSERT_TRUE(lock.ok()) << lock.error().Text();
    struct stat st {};
    ASSERT_EQ(::stat(lockPath_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(readFile(lockPath_).rfind("{\"pid\":" + std::to_string(::getpid()) + ",", 0), 0u);
    (*lock)->Release();
  }
}

// Whose a held lock is decides, not its mode: one a process of ours holds is
// another daemon's, refused and left byte for byte as it was, whether it is
// for its owner alone or readable by others (as older daemons made it). One
// another user holds proves no daemon of ours, whatever its mode or owner:
// the start replaces it with a file of its own, and the holder keeps only the
// old file, gone from the metadata directory, with no temporary file left.
TEST_F(LockTest, AHeldLockIsRefusedWhenOursHoldItAndReplacedWhenAnotherUserDoes) {
  struct passwd* nobody = ::getpwnam("nobody");
  const bool root = ::geteuid() == 0 && nobody != nullptr;
  const std::string content = "{\"pid\":" + std::to_string(::getpid()) + "}\n";
  struct Case {
    const char* name;
    mode_t mode;
    bool fileOfNobody;
    bool heldByNobody;
  } cases[] = {
      {"ours, readable by everyone, held by us", 0644, false, false},
      {"ours, readable by its group, held by us", 0640, false, false},
      {"ours, readable by everyone, held by nobody", 0644, false, true},
      {"ours, for us alone, held by nobody", 0600, false, true},
      {"nobody's, readable by everyone, held by nobody", 0644, true, true},
      {"nobody's, for nobody alone, held by nobody", 0600, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.heldByNobody && !root) {
      std::cout << "[ SKIPPED  ] " << c.name << ": playing another user takes root\n";
      continue;
    }
    std::filesystem::remove_all(metadata_);
    std::filesystem::create_directories(metadata_);
    testkit::WriteFile(lockPath_, content);
    ASSERT_EQ(::chmod(lockPath_.c_str(), c.mode), 0);
    if (c.fileOfNobody) {
      ASSERT_EQ(::chown(lockPath_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    std::optional<base::Result<base::Fd>> ours;
    std::unique_ptr<testkit::FlockHeldAs> theirs;
    if (c.heldByNobody) {
      theirs = std::make_unique<testkit::FlockHeldAs>(lockPath_, nobody->pw_uid, nobody->pw_gid);
    } else {
      ours = base::files::OpenLocked(lockPath_, O_RDONLY, 0, base::files::LockMode::kTryOnce);
      ASSERT_TRUE(ours->ok());
    }
    struct stat old {};
    ASSERT_EQ(::stat(lockPath_.c_str(), &old), 0);

    int64_t holder = -1;
    base::Result<std::unique_ptr<daemonLock>> lock =
        acquireDaemonProjectLock(metadata_, base::RealClock(), &holder);
    struct stat now {};
    ASSERT_EQ(::stat(lockPath_.c_str(), &now), 0);
    if (!c.heldByNobody) {
      ASSERT_FALSE(lock.ok());
      EXPECT_TRUE(lock.error().Is(&kErrDaemonLockHeld)) << lock.error().Text();
      EXPECT_EQ(holder, ::getpid());
      EXPECT_EQ(now.st_ino, old.st_ino);
      EXPECT_EQ(now.st_mode & 07777, c.mode);
      EXPECT_EQ(readFile(lockPath_), content);
      EXPECT_FALSE(reclaimStaleDaemonLock(lockPath_));
      EXPECT_EQ(readFile(lockPath_), content);
      continue;
    }
    ASSERT_TRUE(lock.ok()) << lock.error().Text();
    EXPECT_NE(now.st_ino, old.st_ino);
    EXPECT_EQ(now.st_uid, ::geteuid());
    EXPECT_EQ(now.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(lockPath_).rfind("{\"pid\":" + std::to_string(::getpid()) + ",", 0), 0u);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(metadata_)) {
      names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{".tavik-vesk.daemon.lock"});
    // A second start finds a lock of ours held: that is another daemon.
    base::Result<std::unique_ptr<daemonLock>> again = acquireDaemonProjectLock(metadata_);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().Is(&kErrDaemonLockHeld));

    (*lock)->Release();
    EXPECT_FALSE(base::files::Exists(lockPath_));
  }
}

// The release follows the metadata directory the lock was taken in: moved
// with its package, the lock file goes from the new place; a lock file
// another daemon made at the old place since is not ours, and stays.
TEST_F(LockTest, ReleaseRemovesTheLockWhereItsDirectoryWent) {
  base::Result<std::unique_ptr<daemonLock>> lock = acquireDaemonProjectLock(metadata_);
  ASSERT_TRUE(lock.ok()) << lock.error().Text();
  const std::string moved = dir_.Sub("moved");
  ASSERT_EQ(::rename(metadata_.c_str(), moved.c_str()), 0);
  base::Result<std::unique_ptr<daemonLock>> there = acquireDaemonProjectLock(metadata_);
  ASSERT_TRUE(there.ok()) << there.error().Text();
  (*lock)->Release();
  EXPECT_FALSE(base::files::Exists(moved + "/.tavik-vesk.daemon.lock"));
  EXPECT_TRUE(base::files::Exists(lockPath_)) << "the other daemon's lock was removed";
  (*there)->Release();
  EXPECT_FALSE(base::files::Exists(lockPath_));
}

// What the lock file says does not matter: its flock is free, so no daemon
// holds it (after a reboot the recorded pid often names another process).
TEST_F(LockTest, AFreeFlockIsTakenOverWhateverTheFileHolds) {
  const std::string cases[] = {
      "garbage",
      "",
      "{}",
      "null",
      "[1]",
      R"({"pid":0})",
      R"({"pid":-3})",
      R"({"pid":12.5})",
      R"({"pid":"123"})",
      R"({"pid":99999999999999999999})",
      // Live processes that are no daemon of this project: this one, its parent.
      "{\"pid\":" + std::to_string(::getpid()) + "}",
      "{\"pid\":" + std::to_string(::getppid()) + ",\"startedAt\":\"2026-01-01T00:00:00Z\"}\n",
  };
  const std::string mine = "{\"pid\":" + std::to_string(::getpid()) + ",";
  for (const std::string& content : cases) {
    SCOPED_TRACE(content);
    WriteLock(content);
    base::Result<std::unique_ptr<daemonLock>> lock = acquireDaemonProjectLock(metadata_);
    ASSERT_TRUE(lock.ok()) << lock.error().Text();
    EXPECT_EQ(readFile(lockPath_).rfind(mine, 0), 0u) << readFile(lockPath_);
    (*lock)->Release();
    EXPECT_FALSE(base::files::Exists(lockPath_));
  }
}

// A lock whose flock another holds is held whatever the file says, and left
// as it is; the holder is named when the file names a running process.
TEST_F(LockTest, AHeldFlockIsHeldAndItsHolderNamed) {
  const std::string self = std::to_string(::getpid());
  const struct {
    std::string content;
    int64_t holder;
  } cases[] = {
      {"{\"pid\":" + self + ",\"startedAt\":\"2026-01-01T00:00:00Z\"}\n", ::getpid()},
      {"{\"PID\":" + self + "}", ::getpid()},
      {"", 0},  // the holder has not written its line yet
      {"garbage", 0},
      {R"({"pid":-1})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteLock(c.content);
    base::Result<base::Fd> other =
        base::files::OpenLocked(lockPath_, O_RDONLY, 0, base::files::LockMode::kTryOnce);
    ASSERT_TRUE(other.ok());
    int64_t holder = -1;
    base::Result<std::unique_ptr<daemonLock>> lock =
        acquireDaemonProjectLock(metadata_, base::RealClock(), &holder);
    ASSERT_FALSE(lock.ok());
    EXPECT_TRUE(lock.error().Is(&kErrDaemonLockHeld)) << lock.error().Text();
    EXPECT_EQ(holder, c.holder);
    EXPECT_EQ(readFile(lockPath_), c.content);
    EXPECT_FALSE(reclaimStaleDaemonLock(lockPath_));
  }
}

TEST_F(LockTest, DeadHolderIsTakenOver) {
  for (const char* key : {"pid", "PID"}) {
    SCOPED_TRACE(key);
    WriteLock(std::string("{\"") + key + "\":" + std::to_string(deadPID()) +
              ",\"startedAt\":\"2026-01-01T00:00:00Z\"}\n");
    base::Result<std::unique_ptr<daemonLock>> lock = acquireDaemonProjectLock(metadata_);
    ASSERT_TRUE(lock.ok()) << lock.error().Text();
    EXPECT_EQ(readFile(lockPath_).rfind("{\"pid\":" + std::to_string(::getpid()) + ",", 0), 0u);
    (*lock)->Release();
  }
}

TEST_F(LockTest, DeadPIDUnderALiveFlockIsHeld) {
  const std::string content = "{\"pid\":" + std::to_string(deadPID()) + "}";
  WriteLock(content);
  base::Result<base::Fd> holder =
      base::files::OpenLocked(lockPath_, O_RDONLY, 0, base::files::LockMode::kTryOnce);
  ASSERT_TRUE(holder.ok());
  base::Result<std::unique_ptr<daemonLock>> lock = acquireDaemonProjectLock(metadata_);
  ASSERT_FALSE(lock.ok());
  EXPECT_TRUE(lock.error().Is(&kErrDaemonLockHeld));
  EXPECT_EQ(readFile(lockPath_), content);
}

// Whatever stands in the lock file's place that is not a regular file is
// refused as such, never taken for a lock another daemon holds, and left as
// it is: a FIFO does not stall the start, and a link, dangling or not, is
// neither followed nor removed.
TEST_F(LockTest, WhatIsNotARegularFileIsRefusedAndLeftAlone) {
  testkit::WriteFile(dir_.Sub("elsewhere"), "{}");
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<bool()> stillThere;
  } cases[] = {
      {"directory", [&] { std::filesystem::create_directories(lockPath_); },
       [&] { return std::filesystem::is_directory(lockPath_); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(lockPath_.c_str(), 0644), 0); },
       [&] { return std::filesystem::is_fifo(lockPath_); }},
      {"link to a file whose flock is free",
       [&] { std::filesystem::create_symlink(dir_.Sub("elsewhere"), lockPath_); },
       [&] { return std::filesystem::is_symlink(lockPath_); }},
      {"dangling link",
       [&] { std::filesystem::create_symlink(dir_.Sub("nowhere"), lockPath_); },
       [&] { return std::filesystem::is_symlink(lockPath_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(metadata_);
    std::filesystem::create_directories(metadata_);
    c.make();
    int64_t holder = -1;
    base::Result<std::unique_ptr<daemonLock>> lock =
        acquireDaemonProjectLock(metadata_, base::RealClock(), &holder);
    ASSERT_FALSE(lock.ok());
    EXPECT_TRUE(lock.error().Is(&kErrLockNotRegular));
    EXPECT_FALSE(lock.error().Is(&kErrDaemonLockHeld));
    EXPECT_EQ(lock.error().Text(), "lock file is not a regular file: " + lockPath_);
    EXPECT_EQ(holder, 0);
    EXPECT_TRUE(c.stillThere());
    EXPECT_FALSE(reclaimStaleDaemonLock(lockPath_));
    EXPECT_TRUE(c.stillThere());
  }
  EXPECT_EQ(readFile(dir_.Sub("elsewhere")), "{}");
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("nowhere")));
}

TEST_F(LockTest, MetadataUnderARegularFileIsAnotherError) {
  testkit::WriteFile(dir_.Sub("file"), "x");
  base::Result<std::unique_ptr<daemonLock>> lock = acquireDaemonProjectLock(dir_.Sub("file/metadata"));
  ASSERT_FALSE(lock.ok());
  EXPECT_FALSE(lock.error().Is(&kErrDaemonLockHeld));
  EXPECT_EQ(lock.error().Errno(), ENOTDIR) << lock.error().Text();
}

TEST(DaemonPIDRunningTest, Table) {
  EXPECT_TRUE(daemonPIDRunning(::getpid()));
  EXPECT_TRUE(daemonPIDRunning(1));
  EXPECT_FALSE(daemonPIDRunning(deadPID()));
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{-3}, int64_t{2147483648}, int64_t{4294967295}}) {
    EXPECT_FALSE(daemonPIDRunning(pid)) << pid;
  }
}

// Processes starting at once, on a free lock or one left stale: exactly one
// ends up holding it. With no file, one may find another's new file before
// its flock is taken, and take it over; the creator must notice.
TEST_F(LockTest, OfProcessesRacingForOneLockExactlyOneHoldsIt) {
  constexpr int kProcesses = 8;
  const std::optional<std::string> starts[] = {
      std::nullopt, std::nullopt, "{\"pid\":" + std::to_string(deadPID()) + "}\n", "", "garbage",
      "{\"pid\":" + std::to_string(::getpid()) + "}\n"};
  // And a lock file another user holds meanwhile: all replace it at once.
  const std::string untrusted = "held by another user";
  std::vector<std::string> labels;
  for (const auto& content : starts) labels.push_back(content.value_or("(no file)"));
  if (::geteuid() == 0) {
    labels.push_back(untrusted);
  } else {
    std::cout << "[ SKIPPED  ] " << untrusted << ": playing another user takes root\n";
  }
  for (const std::string& label : labels) {
    SCOPED_TRACE(label);
    const std::optional<std::string> content =
        label == "(no file)" ? std::nullopt : std::optional<std::string>(label);
    std::unique_ptr<testkit::FlockHeldAs> held;
    if (label == untrusted) {
      WriteLock("{}");
      ASSERT_EQ(::chmod(lockPath_.c_str(), 0644), 0);
      held = std::make_unique<testkit::FlockHeldAs>(lockPath_, 65534, 65534);
    } else if (content) {
      WriteLock(*content);
    }
    base::Result<base::fd::Pipe> start = base::fd::MakePipe();
    base::Result<base::fd::Pipe> results = base::fd::MakePipe();
    base::Result<base::fd::Pipe> done = base::fd::MakePipe();
    ASSERT_TRUE(start.ok() && results.ok() && done.ok());
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        start->Write = base::Fd();
        done->Write = base::Fd();
        char c;
        (void)base::fd::Read(start->Read.get(), std::span<char>(&c, 1), "start");
        base::Result<std::unique_ptr<daemonLock>> lock = acquireDaemonProjectLock(metadata_);
        char outcome = lock.ok() ? 'A' : lock.error().Is(&kErrDaemonLockHeld) ? 'H' : 'E';
        (void)base::fd::WriteAll(results->Write.get(), std::string_view(&outcome, 1), "results");
        // Keep the lock until every process has tried.
        (void)base::fd::Read(done->Read.get(), std::span<char>(&c, 1), "done");
        ::_exit(0);
      }
      children.push_back(pid);
    }
    results->Write = base::Fd();
    start->Write = base::Fd();  // all start at once
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::string outcomes;
    for (int i = 0; i < kProcesses; ++i) outcomes += waitByte(results->Read.get(), deadline);
    done->Write = base::Fd();
    for (pid_t pid : children) {
      int status = 0;
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 'A'), 1) << outcomes;
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 'H'), kProcesses - 1) << outcomes;
    std::filesystem::remove(lockPath_);
  }
}

}  // namespace
}  // namespace vesk::daemon
