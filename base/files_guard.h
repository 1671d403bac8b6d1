// File-system helpers for trees that may come from anyone (a package, a
// project): files read with a size cap, directories written only when they
// are directories of their own. Beside files.h, which they build on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/fd.h"
#include "base/files.h"

namespace base::files {

// OpenRegularUpTo: OpenRegular for a reader that takes the file a piece at a
// time yet keeps what it reads (a document decoded as it streams): a file
// larger than `maxBytes` is refused on the opened descriptor before anything
// is read, so no file, however large it claims to be (a sparse one costs no
// disk), costs more than its limit. Errors as OpenRegular, or TooLarge's.
Result<Fd> OpenRegularUpTo(const std::string& path, int64_t maxBytes);

// RequireRegularUpTo: RequireRegular of a file the caller opened itself (to
// lock it, to append to it), and one larger than `maxBytes` by the size its
// descriptor reports refused with TooLarge's error.
Status RequireRegularUpTo(int fd, const std::string& path, int64_t maxBytes);

// AppendLineUpTo: AppendLine to a log of at most `maxBytes`, the line itself
// counted: a log already larger, or one the line (its line feed, and one put
// before it to end a torn last line, included) would take past `maxBytes`,
// is refused (TooLarge's error) under the lock and before anything is
// written, as its readers refuse a log past its cap and would never see the
// record. A line that fits exactly is appended: a log of exactly `maxBytes`
// is still read.
Status AppendLineUpTo(const std::string& path, std::string_view record, int64_t maxBytes);

// AppendLineToUpTo: AppendLineTo with AppendLineUpTo's cap, for a log the
// caller opened and locked itself.
Status AppendLineToUpTo(int fd, std::string_view record, const std::string& name,
                        int64_t maxBytes);

// TooLarge: "too large: <path> (<size> bytes; limit <maxBytes>)", carrying
// kErrTooLarge; the size is what the file held when it was refused, or, for
// an append refused because its line would cross the limit, the size the
// file would have reached with it. The error of ReadRegularFileUpTo and
// OpenRegularUpTo past their limit.
Error TooLarge(const std::string& path, int64_t size, int64_t maxBytes);

// MkdirAllReal: MkdirAll of `path`, unless `path` itself is a symbolic link
// (to a directory, a file or nowhere), which fails with "is a symbolic link:
// <path>" and makes nothing: the directory a program writes into is one of
// its own, whatever lies above it (the project root may well be reached
// through a link). Errors otherwise as MkdirAll ("mkdir <path>: not a
// directory" for a file in its place).
//
//   MkdirAllReal("/p/indexes")  ->  "is a symbolic link: /p/indexes"
Status MkdirAllReal(const std::string& path, mode_t mode = 0755);

// OpenRealDirAt: the directory `name` (one component) in the directory open
// at `parentFd`, opened for reading without following a link: a symbolic
// link in its place, whatever it points at, fails with "is a symbolic link:
// <path>", any other entry that is not a directory with "not a directory:
// <path>" (`path` names it in errors only). For work inside a tree that may
// come from anyone that goes down it one held directory at a time, so no
// link planted on the way, then or since, takes the work out of the tree.
// Errors otherwise: "open <path>: <errno text>".
//
//   OpenRealDirAt(metadataFd, "artifacts", "/p/metadata/artifacts")
//       ->  "is a symbolic link: /p/metadata/artifacts"
Result<Fd> OpenRealDirAt(int parentFd, const std::string& name, const std::string& path);

}  // namespace base::files
