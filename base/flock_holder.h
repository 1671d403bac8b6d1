// Whose is a flock(2) that another open file holds: a process of the user
// this one runs as, or someone else's. What a lock file is judged by when
// its flock is found taken: a lock of a program of ours is refused, one that
// another user holds proves nothing of ours and may be replaced. Beside
// own_file.h.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::files {

// FlockHeldByUser: whether the flock someone holds on the regular file at
// `path`, whose fstat is `st` (a try to take it was just refused), is held by
// a process of the user this one runs as: one whose real and effective user
// ids are both our effective user id.
//
// Asked of the kernel where it tells: on Linux the lock table /proc/locks
// names the process that took each flock, by the device and inode of its
// file, and /proc/<pid>/status that process's user ids; neither the file's
// contents nor its mode play a part. Any holder of ours there makes the
// flock ours; holders that are all someone else's make it theirs.
//
// Where the kernel names no holder (no /proc, as on macOS; a holder outside
// our process namespace; a file system that names its files there other
// than stat does), LockFileOfUser answers.
bool FlockHeldByUser(const std::string& path, const struct stat& st, int64_t namedPid);

// LockFileOfUser: what the lock file at `path` (fstat `st`) tells of whose
// its held flock is, where the kernel does not say: the user's when the file
// is the user's own and writable by no one else (OthersMayWrite), so that
// only the user wrote what it says, and either no one else can open it
// (OpenableByUserOnly) or the process it names, `namedPid`, runs as the
// user (ProcessOfUser). Anything else is taken for another user's.
bool LockFileOfUser(const std::string& path, const struct stat& st, int64_t namedPid);

// FlockHoldersIn: the processes that hold a flock (granted, not waited for)
// on the file of device `dev` and inode `ino`, as the lock table `table`
// (the text of /proc/locks) names them, in table order. Lines of other
// kinds (POSIX, OFDLCK, LEASE), of other files, of waiters ("->") and those
// that do not parse are passed over.
//
//   FlockHoldersIn("1: FLOCK  ADVISORY  WRITE 812 fe:00:1234 0 EOF\n",
//                  makedev(0xfe, 0), 1234)  ->  {812}
std::vector<pid_t> FlockHoldersIn(std::string_view table, dev_t dev, ino_t ino);

// ProcessOfUser: whether the process `pid` runs with real and effective user
// id `uid`; nullopt when the system does not say (no such process, or none
// we may look at). Linux: /proc/<pid>/status; macOS: the kernel's process
// table.
std::optional<bool> ProcessOfUser(pid_t pid, uid_t uid);

}  // namespace base::files
