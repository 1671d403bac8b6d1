// The files git takes a package's repository configuration from, and whether
// anyone but the user can change them.
//
// Git reads a repository's configuration anew on every run, from files
// named by paths: a run that lists the filters to switch off and a later
// one that reads the work tree through them see the same configuration only
// when no one else can change those files in between. So before git runs on
// a package, every such file must be the user's own (base::files::ReadOwnFile):
// a configuration file of another user, or one another user can write,
// replace or put in place, would let that user name a program git then runs
// as the user.
//
// The check and git's reads see the same bytes without comparing them: once
// every file is a regular file of the user's that no one else may write,
// reached through directories no one else may change, only the user (or
// root) can change what git reads between the check and its last run. The
// files of the user's and the system's own configuration ($HOME/.gitconfig,
// $XDG_CONFIG_HOME/git/config, /etc/gitconfig) are theirs and not looked at.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace workbench::projects {

// kMaxConfigFileBytes: the largest configuration file looked at; larger ones
// are refused.
inline constexpr int64_t kMaxConfigFileBytes = int64_t{16} << 20;

// kMaxIncludeDepth: how deep includes may nest, git's own limit (past it git
// fails).
inline constexpr int kMaxIncludeDepth = 10;

// ConfigIncludes: the values of the include paths a git configuration file
// holds, in order, as git reads them: every variable of a section "include"
// or "includeIf" (any subsection, any case) named "path", its value unquoted
// and unescaped. Includes whose condition may not hold are named too: this
// lists what git may read, not what it reads today. The file is read by
// git's rules: sections ("[name]", "[name \"sub\"]", "[name.sub]"),
// "key = value" and a bare "key", quotes, backslash escapes, line
// continuations, "#" and ";" comments, CRLF ends, a UTF-8 byte order mark.
// A path without a value (a bare key) is no path and is left out, as git
// fails on it anyway.
// Errors: "bad config line <n>" where git itself would refuse the file.
base::Result<std::vector<std::string>> ConfigIncludes(std::string_view text);

// CheckGitConfiguration: why git may not run on the package `pkg`, whose
// repository is `pkg`/.git; empty when it may. Looked at, as git finds them:
// .git/commondir and the configuration of the directory it names (a linked
// worktree's), .git/config, .git/config.worktree, and every file any of
// them includes, nested (relative to the including file's directory; "~/"
// and "~user/" from $HOME and the password database), each through
// ReadOwnFile. A missing file passes when no one else can put it there. The
// answer says which file failed and why:
//   "configuration file is a symbolic link: <path>"
//   "configuration file is not a regular file: <path>"
//   "configuration file owned by another user: <path>"
//   "configuration file writable by other users: <path>"
//   "configuration file in a directory other users can change: <directory>"
//   "configuration file cannot be checked: <cause>" (unreadable, a bad
//     line, includes nested past kMaxIncludeDepth, a path that cannot be
//     expanded)
std::string CheckGitConfiguration(const std::string& pkg);

}  // namespace workbench::projects
