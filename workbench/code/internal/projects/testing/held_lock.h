// HoldDaemonLock: a package's daemon lock taken as a live tavik-vesk daemon
// takes it: the lock file written naming this process, and its flock held
// for as long as the result lives. Test-only; header-only.
//
//   {
//     base::Fd held = projects::testing::HoldDaemonLock(pkg);
//     ... the package counts as open (HeldLock names this process) ...
//   }
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/files.h"
#include "internal/projects/lock_holder.h"
#include "testing/files.h"

namespace workbench::projects::testing {

inline base::Fd HoldDaemonLock(const std::string& pkg) {
  const std::string lock = pkg + "/" + std::string(kDaemonLockFile);
  testkit::WriteFile(lock, "{\"pid\":" + std::to_string(::getpid()) +
                               ",\"startedAt\":\"2026-01-01T00:00:00Z\"}\n");
  // For its owner alone, as a daemon makes it.
  EXPECT_EQ(::chmod(lock.c_str(), 0600), 0);
  base::Result<base::Fd> fd =
      base::files::OpenLocked(lock, O_RDONLY, 0, base::files::LockMode::kTryOnce);
  EXPECT_TRUE(fd.ok()) << fd.error().Text();
  return fd.ok() ? std::move(*fd) : base::Fd();
}

}  // namespace workbench::projects::testing
