// Files that no one but the user this process runs as can change: for a
// decision that another program (git) will act on later by reading the same
// path itself. Beside files.h.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/errors.h"

namespace base::files {

// kErrNotOwn: what ReadOwnFile refuses: a path whose file someone else than
// the user (or root) could change, swap or put in place.
inline const Sentinel kErrNotOwn{"not the user's own"};

// ReadOwnFile: the bytes of the file at `path` (at most `maxBytes`) when no
// one but the user this process runs as, and root, can change what any
// program reads at that path, now or later; nullopt when no file is there
// and no one else can put one there. So a program that opens the path after
// the call reads what the call read, unless the user or root changed it.
//
// The path is walked as the system resolves it, from "/" (a relative path
// from the working directory), ".." and symbolic links on the way included
// (at most 40 links). Every directory on the way must be the user's or
// root's and must not let others replace the entry the walk takes from it:
// it is writable by no one else, or it has the sticky bit and the entry is
// the user's or root's. A missing entry needs a directory no one else can
// write at all. The file itself must be a regular file, not a link, the
// user's own and writable by no one else; it is opened without following a
// link and without blocking, and read only when it is the file looked at.
//
// "Writable by someone else" is the write bit for others, or the group's
// unless the group is the user's private one (the user's primary group,
// named like the user, listing no other member) and no access control list
// widens it.
//
// Errors carrying kErrNotOwn: "is a symbolic link: <path>", "is not a
// regular file: <path>", "owned by another user: <path>", "writable by other
// users: <path>", "in a directory other users can change: <directory>".
// Others: "lstat <path>: <errno text>", "readlink ...", "open ...",
// "too many levels of symbolic links: <path>", TooLarge's.
//
//   ReadOwnFile("/home/me/p/.git/config", 1 << 20)  ->  "[core]\n..."
//   ReadOwnFile("/tmp/shared/x", 1 << 20)  ->  "in a directory other users can change: /tmp/shared"
Result<std::optional<std::string>> ReadOwnFile(const std::string& path, int64_t maxBytes);

// OthersMayWrite: the file or directory `path`, whose lstat is `st`, may be
// written by someone else than the user (see ReadOwnFile).
bool OthersMayWrite(const struct stat& st, const std::string& path);

// OpenableByUserOnly: the file whose fstat is `st` is the user's own (the
// effective user id) and grants its group and others nothing: no one but
// the user, and root, can open it. What a lock is judged by: a lock file
// someone else can open, someone else can hold.
bool OpenableByUserOnly(const struct stat& st);

}  // namespace base::files
