// Work on a whole tree that may come from anyone (a package): removing
// what a program made there and marked, and copying it as hard links. Below
// the root, every directory is reached one name at a time from the one
// above it and never through a link, so no link planted in the tree leads a
// removal or a copy out of it; a link is only ever removed or linked as
// itself.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace base::files {

// RemoveMarkedDirs: removes, with everything in them, the directories
// directly in the directory `dir` below `root` ("metadata/analysis") that
// hold a regular file named `mark`, which their maker puts there before
// anything else. A directory without the mark stays whatever its name, and
// so does a link, and what it leads to. Nothing is removed when `dir`, or a
// directory on the way to it, is missing, a link or no directory. Returns
// how many were removed. Errors: the first failure to list `dir` or to
// remove one, naming its path.
Result<size_t> RemoveMarkedDirs(const std::string& root, std::string_view dir,
                                std::string_view mark);

// RemoveMarkedFile: removes the file `file` below `root`
// ("metadata/artifacts/story-storage.db") when it is a regular file whose
// bytes begin with `head`, which its writer puts at its start; anything
// else of that name (another file, a link, a directory) stays, as does
// everything when a directory on the way is a link. Returns whether it was
// removed. Errors: "unlinkat <path>: <errno text>".
Result<bool> RemoveMarkedFile(const std::string& root, std::string_view file,
                              std::string_view head);

// LinkTree: fills the directory `to` with what the directory `from` holds:
// each directory below `from` made anew (with its permission bits), every
// other entry hard-linked (a file, a link as a link, a FIFO: nothing is
// followed or opened), so `to` shares every file of `from` without copying
// a byte, and a file later replaced in one (written to a temporary and
// renamed) is not replaced in the other. The names directly in `from` for
// which `skip` is true are left out. `from` and `to` may be reached through
// links; nothing below them is. Errors: the first failure, naming its path
// in `from` ("link <path>: invalid cross-device link" for a file on
// another file system); what was made in `to` stays for the caller to
// remove.
Status LinkTree(const std::string& from, const std::string& to,
                const std::function<bool(std::string_view name)>& skip);

}  // namespace base::files
