// Lexical path handling (Go's path/filepath on Unix) and canonical paths.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace base::paths {

// Clean: Go's filepath.Clean ("" -> ".", "a//b/../c/" -> "a/c").
std::string Clean(std::string_view p);
// Join: Go's filepath.Join (empty elements ignored, result cleaned).
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::string_view a, std::string_view b, std::string_view c);
std::string Join(std::string_view a, std::string_view b, std::string_view c, std::string_view d);
bool IsAbs(std::string_view p);
// Dir / Base / Ext: Go's filepath.Dir / Base / Ext.
std::string Dir(std::string_view p);
std::string Base(std::string_view p);
std::string Ext(std::string_view p);
// Getwd: Go's os.Getwd: $PWD when it names the working directory, else getcwd.
Result<std::string> Getwd();
// Abs: Go's filepath.Abs: Clean(Join(Getwd(), p)) for relative p, Clean(p) else.
Result<std::string> Abs(std::string_view p);
// EvalSymlinks: Go's filepath.EvalSymlinks (fails when the path does not exist).
// A path holding a NUL byte fails with EINVAL ("invalid argument").
Result<std::string> EvalSymlinks(std::string_view p);
// FollowLinks: the name a file created at `p` (as open(2) with O_CREAT makes
// it) would have: `p` itself when it is no symbolic link (or names nothing);
// for a link, the name the link holds (a relative one taken from the link's
// own directory), followed again while that names a link, so a link whose
// target does not exist yet leads to that target. After a link the result's
// directory is the one the system resolves (EvalSymlinks), when it exists.
// Links are read as text, so this is for a name that stat(2) does not reach:
// the system's own links (/proc/self/fd/1 for a pipe) name no path to
// follow.
// Errors as open(2) would give them for `p`: "open <p>: <errno text>" for a
// failure to look at a name on the way other than ENOENT ("not a
// directory"), and for a chain of more than 40 links (a loop) "open <p>: too
// many levels of symbolic links" (ELOOP).
//
//   FollowLinks("/w/out.json")  ->  "/w/exports/out.json"   (out.json -> exports/out.json)
Result<std::string> FollowLinks(std::string_view p);
// Canonical: trimmed, absolute, cleaned, links resolved; the absolute form when
// the path or one of its parts does not exist (ENOENT). Every other failure
// (ENOTDIR for a file used as a directory, a link loop, EACCES, a NUL byte as
// EINVAL) is returned.
Result<std::string> Canonical(std::string_view p);
// IsSafeComponent: one non-empty file-name component: not "." or "..", no '/'
// and no NUL.
bool IsSafeComponent(std::string_view name);

}  // namespace base::paths
