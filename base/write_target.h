// Where a file written at a path a user gave lands, found once and then held:
// for a command that writes where it is told (an export's output file), so
// that what it checks about the place and what it writes there are one file,
// whatever happens to the links on the way meanwhile. Beside files.h.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/fd.h"
#include "base/files.h"

namespace base::files {

// kErrUnsafeLink: a symbolic link WriteTarget::Resolve will not follow.
inline const Sentinel kErrUnsafeLink{"link not followed"};

// WriteTarget: the directory a file written at a path lands in, held open,
// and the name it takes there.
//
// Resolve walks the path one component at a time from "/" (a relative path
// from the working directory), each opened relative to the directory before
// it without following a link by itself, ".." taken from the directory
// reached. A symbolic link met on the way, at the end or before it and
// through chains of them, is followed as the kernel follows it when
// fs.protected_symlinks is on, whatever that setting says: a link in a
// directory that is both sticky and writable by everyone is followed only
// when the link belongs to this process's effective user or to the
// directory's owner. Another user's link there (one planted in /tmp) is
// refused, so the file it names is neither created nor replaced. A link to a
// file not yet present leads to that file, which a write then creates.
// A link in /proc that names no path (a descriptor of a pipe, /dev/stdout's
// way) is left for the kernel to follow when the target is opened.
//
// A directory on the way that does not exist ends the walk there without
// failing it: the target holds the last directory found, Name is the first
// name missing, Path the whole place as it would be, and Missing() the error
// any write reports ("open <name>: no such file or directory", <name> as
// below), so the place can be judged by where it would lie.
//
// Errors: "refusing to follow <link>: a link owned by another user in a
// sticky, world-writable directory" (kErrUnsafeLink; <link> as resolved);
// "open <path>: too many levels of symbolic links" (more than 40 links,
// <path> as given); "open <name>: <errno text>" for a name on the way that is
// missing, no directory or cannot be looked at, <name> being `path` with the
// links at its end replaced by what they hold, as they spell it (a link's
// relative target taken from the link's own directory).
//
//   WriteTarget t = *WriteTarget::Resolve("/w/out.json");  // out.json -> exports/new.json
//   t.Name()  ->  "new.json"; t.Path()  ->  "/w/exports/new.json"; t.Existing()  ->  nullopt
//   WriteTarget::Resolve("/tmp/report.md")  // another user's link
//       ->  "refusing to follow /tmp/report.md: a link owned by another user in a sticky, ..."
class WriteTarget {
 public:
  static Result<WriteTarget> Resolve(const std::string& path);

  // The directory, open (O_PATH) and as found.
  int DirFd() const { return dir_.get(); }
  const FileInfo& DirInfo() const { return dirInfo_; }
  // Name: the name within the directory (".." when the path ends in one).
  const std::string& Name() const { return name_; }
  // Path: the directory's path with every link resolved, joined with Name.
  const std::string& Path() const { return path_; }
  // Existing: the entry at Name when it was resolved (never a link, save one
  // left to the kernel), or nullopt when there was none.
  const std::optional<FileInfo>& Existing() const { return existing_; }
  // IsStream: what is there is written as a stream, not replaced: a device, a
  // FIFO, a socket, a directory (which refuses it), or what a link in /proc
  // leads to.
  bool IsStream() const;
  // Missing: the error of a place below a directory that does not exist.
  const std::optional<Error>& Missing() const { return missing_; }

  // Within: whether the directory is `dir` (by device and inode) or lies
  // below it, walking up through ".." from the held directory.
  bool Within(const FileInfo& dir) const;

  // Replace: writes `data` to a new file in the directory, named as
  // WriteFileAtomic names its temporary files (stale ones of the same name
  // removed first), fsyncs it and renames it over Name, all relative to the
  // held directory: whatever a link on the way names by now, the file lands
  // where Resolve found. Whatever is at Name then (a link included) is
  // replaced, never written through. Mode: `mode` (WriteFileAtomic's errors,
  // Path() named; Missing() when there is one).
  Status Replace(std::string_view data, mode_t mode) const;

  // OpenStream: Name opened for writing, for IsStream() targets. A regular
  // file found there by then is not opened (it would be truncated in place):
  // nullopt is returned and the caller replaces it instead. Errors: "open
  // <path as given>: <errno text>" ("is a directory", say), or Missing().
  Result<std::optional<Fd>> OpenStream() const;

 private:
  Fd dir_;
  FileInfo dirInfo_;
  std::string name_;
  std::string path_;
  std::string given_;
  std::optional<FileInfo> existing_;
  bool kernelLink_ = false;  // Name is a link in /proc the kernel follows
  std::optional<Error> missing_;
};

// WriteFileAtomicAt: WriteFileAtomic of the file `name` in the directory open
// at `dirFd`, every step relative to that descriptor. `path` names the file
// in errors.
Status WriteFileAtomicAt(int dirFd, const std::string& name, const std::string& path,
                         std::string_view data, mode_t mode);

}  // namespace base::files
