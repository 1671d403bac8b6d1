// Whether a path given by a user names a file the project keeps, for a
// command that writes where it is told (export's --out): the project's files
// are written only by the code that owns them, never replaced by a document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/project/layout.h"

namespace vesk::project {

// KeptFileNamed: the file of the project that a file written at `path` would
// be or would lie in, or nullopt when it would be none. The project keeps its
// story graph, its screenplay and everything under its metadata and index
// directories (those of `layout`; a directory `layout` leaves empty counts
// for nothing). `path` (relative ones taken from the working directory) is
// compared as the system resolves it, and also as spelled with its ".."
// removed: through links to the file or to a directory on the way, through
// ".." components, and as the same device and inode when it exists (a hard
// link). A path that does not exist yet counts by the nearest directory above
// it that does. A link at the end of `path` (or a chain of them) counts by
// where it leads, to a file not yet present too (base::paths::FollowLinks). The result is the layout's name of the file when `path` is
// one of its files (the signal log, say), else `path` as resolved. Only looks
// at the file system, never changes it.
//
//   KeptFileNamed(layout, "/p/story/../metadata/signals.jsonl")
//       -> "/p/metadata/signals.jsonl"
//   KeptFileNamed(layout, "/p/report.md")  -> nullopt
std::optional<std::string> KeptFileNamed(const Layout& layout, std::string_view path);

}  // namespace vesk::project
