// Project discovery: the packages in the projects directory with what their
// files and git say about them, as the welcome view lists them.
//
// A package is a directory whose name ends in ".zezi" or that holds a
// manifest.json. Packages are read, never written, except the .gitignore of
// EnsureGitRepo; the only other writes are the hidden directories of imports
// (StageImport, PlaceImport, and the listing's removal of those a dead
// workbench left). Unreadable or malformed package files never fail a
// package: the title falls back to the directory name, counts to 0, flags to
// false.
//
// Every git command line is built by GitArgs and runs in GitEnv, so listing
// a package copied from someone else never runs a program its repository
// configures, nor fetches, nor writes its index, nor looks outside the
// package. A repository whose .git another user owns is not read at all, nor
// is one whose configuration comes from a file anyone else could change
// (CheckGitConfiguration), nor one that would fetch objects it lacks (a
// partial clone). Standard input is /dev/null; standard error is read and
// dropped. Package files are read only as regular files of bounded size, so
// no FIFO, device or sparse giant in a package stalls, floods or aborts the
// listing; the package is listed with ReadError naming the file instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "internal/domain/project.h"
#include "internal/projects/git_config.h"

namespace workbench::projects {

// kGitTimeout: how long one git run of discovery may take. A package whose
// git does not answer within it (a FIFO among the files git reads on start,
// a huge repository) is listed without git counts, GitUnavailable
// "timed out".
inline constexpr std::chrono::seconds kGitTimeout{3};

// kMaxPackageFileBytes: the largest package file read (manifest.json and
// the metadata lists) or counted (untracked files); real packages stay far
// below it.
inline constexpr int64_t kMaxPackageFileBytes = int64_t{16} << 20;

// kMaxTitleBytes: the most of a package's title kept when it is read. A
// manifest may hold a title of megabytes; every list and header would
// otherwise clean, measure and compare all of it on every frame. Longer
// titles are cut at a character boundary and end in "…" (the mark counted
// within the limit).
inline constexpr size_t kMaxTitleBytes = 1024;

// kImportPrefix: the start of the hidden directory an import writes its
// package into before it is renamed into place (StageImport). A directory
// of exactly that shape (kImportPrefix, a pid, "-", 6 letters or digits) is
// never listed; one holding the marker of a workbench that no longer runs
// (a killed import) is removed by the next listing. Anything else is left
// alone, whatever its name: a package named like that is listed as any.
inline constexpr std::string_view kImportPrefix = ".tavik-import-";

// kImportMarker: the file StageImport writes first into the directory it
// makes: "<pid> <start>\n", the pid of the importing process and when it
// started (clock ticks since boot, from /proc), so that a process given the
// same pid later is not taken for it. Only a regular file of the user's,
// in a directory of the user's, counts; PlaceImport removes it.
inline constexpr std::string_view kImportMarker = ".tavik-import-owner";

// StageImport: a new hidden directory beside `target` for an import
// to write its package into: "<dir of target>/.tavik-import-<pid>-<random>",
// mode 0755, holding only kImportMarker, the directories above it made as
// needed. Errors: "failed to create import directory: <cause>".
base::Result<std::string> StageImport(const std::string& target);

// StagePackageFiles: fills the staging directory `staged` with the files of
// the package at `target` that an overwrite replaces, as hard links
// (base::files::LinkTree): all but its .git, which the caller moves once the
// parse succeeded. The tool then parses into `staged` as into the package
// itself, replacing what a parse writes and keeping the rest, while the
// package stays as it was until PlaceImport swaps the two. Errors: "failed
// to keep the project's files: <cause>".
base::Status StagePackageFiles(const std::string& target, const std::string& staged);

// PlaceImport: puts the package written into `staged` in place at
// `target`, without its kImportMarker, in one rename: a name that exists fails with "destination
// already exists: <target>", unless `overwrite`, which swaps the two
// (never following a link at `target`) and removes what was there. A
// package's .git is not moved here: the caller moves it first.
// Errors: those, or "failed to place project: <cause>".
base::Status PlaceImport(const std::string& staged, const std::string& target, bool overwrite);

// DiscoverProjects: the packages of `dir`, newest first (equal modification
// times by name): ListProjects, then ReadGitStatus of what it found.
// A stop requested on `stop` ends the reading early: the packages listed so
// far come back, those whose git was not read with GitPending, and no error.
// Errors: those of ListProjects.
base::Result<std::vector<domain::Project>> DiscoverProjects(std::stop_token stop,
                                                            const std::string& dir,
                                                            std::ostream* warnings = nullptr);

// ListProjects: the packages of `dir` from their files alone, newest first
// (equal modification times by name); no git runs, so no package can hold
// the list back. GitRepo is set; the other git facts are left 0 with
// GitPending set where ReadGitStatus has something to read (a repository
// and git on $PATH). Entries that are directories themselves are read by at
// most 4 threads, all ended before the call returns; symbolic links and
// staged imports are skipped, those of dead imports removed (kImportPrefix).
// A package that fails to read is left out, and one line
// "Warning: failed to read project <name>: <error>" per failure goes to
// `warnings` (standard error by default) in the order the failures
// happened. A stop requested on `stop` ends the reading before the
// next package: the packages read so far come back, with no error.
// Errors: "projects directory not found: <dir>" when dir is missing or not a
// directory; "failed to read projects directory: <cause>".
base::Result<std::vector<domain::Project>> ListProjects(std::stop_token stop,
                                                        const std::string& dir,
                                                        std::ostream* warnings = nullptr);

// ReadGitStatus: `projects` with the git facts of each GitPending one read
// (GitPending cleared), on at most 4 threads, all ended before the call
// returns. Every git run is bounded by kGitTimeout, dies with the program
// and is killed by a stop on `stop`; a package whose git timed out gets
// GitUnavailable "timed out" and no counts, and its remaining runs are not
// started. After a stop, packages not yet read keep GitPending. Git is not
// run at all for a package whose .git another user owns (GitUnavailable
// "repository owned by another user") or whose configuration files someone
// else could change (GitUnavailable CheckGitConfiguration's answer,
// "configuration file ..."); only its configuration is read for one that
// is a partial clone ("the repository is a partial clone": it sets
// extensions.partialClone) or names a promisor remote ("the repository
// names a promisor remote": remote.*.promisor, remote.*.partialclonefilter),
// whose status and diffs would fetch the objects it lacks, and for one with
// a filter no option can switch off ("a filter of the repository cannot be
// switched off"); none of them gets counts.
std::vector<domain::Project> ReadGitStatus(std::stop_token stop,
                                           std::vector<domain::Project> projects);

// ReadProjectMetadata: one package's record with its git facts (git looked
// up on $PATH, runs bounded as in ReadGitStatus).
// Errors: "failed to stat project: <cause>".
base::Result<domain::Project> ReadProjectMetadata(const std::string& path);

// IsZEZI: `path` is a directory (links followed) whose name ends in ".zezi"
// (exact case) or that holds a manifest.json of any kind.
bool IsZEZI(const std::string& path);

// EnsureGitRepo: puts a freshly imported package under git. With `.git`
// already a directory nothing is done (created false). Otherwise runs
// `git init --initial-branch=main --quiet`, falling back to `git init
// --quiet` plus `git symbolic-ref HEAD refs/heads/main` for a git without
// that flag, then writes .gitignore (".DS_Store", "*.log",
// "metadata/artifacts/", 36 bytes, mode 0644) unless something of that name
// exists. Never writes through a link or over a file that appeared meanwhile.
// Git runs only while CheckGitConfiguration passes the package.
// Errors: "project path is required", "git is not available in PATH",
// CheckGitConfiguration's answer ("configuration file ..."),
// "git init failed: <output 1> <output 2>" (created false; what the failed
// runs made of .git is removed, while anything that stood there before git
// ran is left as it was);
// "failed to write .gitignore: <cause>" (created true: the repository exists).
struct EnsureResult {
  bool Created = false;
  std::optional<base::Error> Err;
};
EnsureResult EnsureGitRepo(const std::string& path);

// WriteGitignore: writes EnsureGitRepo's .gitignore into the package at
// `path` unless something of that name exists, never through a link or over
// a file that appeared meanwhile. For a package that keeps the repository of
// the one it replaces. Errors: "failed to write .gitignore: <cause>".
base::Status WriteGitignore(const std::string& path);

// GitArgs: the arguments after the program name of the git command `args`
// (subcommand first) run in `dir`, such that git runs nothing the repository
// or its configuration names and writes no index:
//   git --no-optional-locks -c core.hooksPath=/dev/null -c core.fsmonitor=false
//       -c diff.autoRefreshIndex=false -c core.quotePath=false
//       [-c filter.<name>.clean= -c filter.<name>.smudge=
//        -c filter.<name>.process= -c filter.<name>.required=false]...
//       -C <dir> --git-dir=.git --work-tree=.
//       <subcommand> [diff: --no-ext-diff --no-textconv]
//       [diff, status: --ignore-submodules=dirty] <the rest of args>
// `filters` are the filter drivers the repository's configuration names
// (`git config --get-regexp`); none of them may hold "=", which would end the
// name given to -c.
std::vector<std::string> GitArgs(const std::string& dir, const std::vector<std::string>& filters,
                                 std::vector<std::string> args);

// GitEnv: the environment of every git run here: ours, with
// GIT_ALLOW_PROTOCOL empty and GIT_NO_LAZY_FETCH=1. No transport is allowed
// at all, whatever a repository's protocol.*.allow says, so git fetches
// nothing: neither a fetch a command asks for nor the one git starts by
// itself for an object a partial clone lacks, which would run the program
// the repository names for its remote (remote.*.uploadpack, an "ext::"
// URL). A missing object fails the command instead. Gits that know
// GIT_NO_LAZY_FETCH refuse the lazy fetch before trying any transport.
std::vector<std::string> GitEnv();

// EntityID: the id an analysis file of `kind` ("scene", "character",
// "location") stands for: "<kind>_id", then "id", as a non-blank text
// (trimmed); else the file's base name without extension, cut before its last
// "_" when that is not the first character. Empty when there is none. Only a
// regular file of at most kMaxEntityFileBytes is read; anything else (a FIFO,
// a device, a larger file) goes by its name.
inline constexpr int64_t kMaxEntityFileBytes = int64_t{16} << 20;
std::string EntityID(const std::string& file, std::string_view kind);

// CountLines: line feeds in a regular file, plus one when the last byte is not
// a line feed, read in blocks. Links, FIFOs, devices, directories, files
// larger than kMaxPackageFileBytes and unreadable files count 0.
int64_t CountLines(const std::string& path);

}  // namespace workbench::projects
