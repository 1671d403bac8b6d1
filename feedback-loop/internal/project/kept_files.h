// Whether the place a user gave to write to is a file the project keeps, for
// a command that writes where it is told (export's --out): the project's
// files are written only by the code that owns them, never replaced by a
// document.
#pragma once

#include <optional>
#include <string>

#include "base/write_target.h"
#include "internal/project/layout.h"

namespace vesk::project {

// KeptFileNamed: the file of the project that a file written to `target`
// would be or would lie in, or nullopt when it would be none. The project
// keeps its story graph, its screenplay, its manifest.json and everything
// under its story, .git, metadata and index directories (those of `layout`;
// a directory `layout` leaves empty counts for nothing), and the names
// manifest.json, .git, story, metadata, indexes and text.fountain at its root
// whether they are there yet or not. `target` is judged as it was resolved, by the
// device and inode of its held directory and of what was at its name, never
// by a path looked up again: its name in the directory that holds one of the
// files (present or not), the same file under another name (a hard link),
// one of the directories itself, or any name in one of them or below it. The
// result is the layout's name of the file when it is one of its files (the
// signal log, say), else the target's path as resolved. Only looks at the
// file system, never changes it.
//
//   KeptFileNamed(layout, *WriteTarget::Resolve("/p/story/../metadata/signals.jsonl"))
//       -> "/p/metadata/signals.jsonl"
//   KeptFileNamed(layout, *WriteTarget::Resolve("/p/report.md"))  -> nullopt
std::optional<std::string> KeptFileNamed(const Layout& layout,
                                         const base::files::WriteTarget& target);

}  // namespace vesk::project
