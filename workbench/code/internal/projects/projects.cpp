#include "internal/projects/projects.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "base/tree.h"
#include "internal/projects/git_config.h"

namespace workbench::projects {

namespace {

constexpr size_t kMaxWorkers = 4;
constexpr std::string_view kZeziExt = ".zezi";
constexpr std::string_view kGitignore = ".DS_Store\n*.log\nmetadata/artifacts/\n";
// kGitNotFound: GitUnavailable of a repository while git is not on $PATH.
constexpr std::string_view kGitNotFound = "git not found on PATH";
// GitUnavailable of a repository git is not run on at all.
constexpr std::string_view kGitOtherOwner = "repository owned by another user";
constexpr std::string_view kGitPartialClone = "the repository is a partial clone";
constexpr std::string_view kGitPromisor = "the repository names a promisor remote";

// ---- package files ---------------------------------------------------------

// readJSON: the document of the package file `rel`, read only as a regular
// file of at most kMaxPackageFileBytes, so a FIFO, a device or an endless
// file planted in a package neither stalls nor floods the listing. A file
// that is there but is no such file leaves its name in p.ReadError (the
// first one only); a missing, unreadable or malformed one is simply absent.
std::optional<nlohmann::json> readJSON(const std::string& pkg, std::string_view rel,
                                       domain::Project& p) {
  base::Result<std::string> data =
      base::files::ReadRegularFileUpTo(base::paths::Join(pkg, rel), kMaxPackageFileBytes);
  if (!data) {
    std::string_view why = data.error().Is(&base::files::kErrNotRegular) ? "not a regular file"
                           : data.error().Is(&base::files::kErrTooLarge) ? "too large"
                                                                          : "";
    if (!why.empty() && p.ReadError.empty()) p.ReadError = std::string(why) + ": " + std::string(rel);
    return std::nullopt;
  }
  base::Result<nlohmann::json> doc = base::json::Parse(*data);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// cutTitle: the title within kMaxTitleBytes, "…" included, cut before a
// UTF-8 continuation byte so no character is split.
std::string cutTitle(std::string title) {
  if (title.size() <= kMaxTitleBytes) return title;
  constexpr std::string_view kMark = "…";
  size_t end = kMaxTitleBytes - kMark.size();
  while (end > 0 && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) --end;
  title.resize(end);
  title += kMark;
  return title;
}

std::string readTitle(const std::string& path, domain::Project& p) {
  std::string title = base::paths::Base(path);
  if (std::optional<nlohmann::json> manifest = readJSON(path, "manifest.json", p)) {
    if (manifest->is_object()) {
      auto it = manifest->find("title");
      if (it != manifest->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        title = it->get<std::string>();
      }
    }
  }
  if (title.ends_with(kZeziExt)) title.resize(title.size() - kZeziExt.size());
  return cutTitle(std::move(title));
}

// arrayCount: entries of a JSON array document, or of the array under `key`
// of an object document; 0 for anything else.
int arrayCount(const std::string& pkg, std::string_view rel, std::string_view key,
               domain::Project& p) {
  std::optional<nlohmann::json> doc = readJSON(pkg, rel, p);
  if (!doc) return 0;
  if (doc->is_array()) return static_cast<int>(doc->size());
  if (!doc->is_object()) return 0;
  auto it = doc->find(key);
  if (it == doc->end() || !it->is_array()) return 0;
  return static_cast<int>(it->size());
}

// analysisIDs: the distinct entity ids of metadata/analysis/*/<kind>/*.json.
// The package path is taken literally; only the two "*" are patterns, and
// they match every entry name, dot names included. Run records lying
// directly in metadata/analysis are in no <kind> directory and never count.
size_t analysisIDs(const std::string& pkg, std::string_view kind) {
  std::string analysis = base::paths::Join(pkg, "metadata", "analysis");
  // A link in its place holds another directory's analyses, not this
  // package's; the project view counts none there either.
  if (base::Result<base::files::FileInfo> own = base::files::Lstat(analysis);
      own && own->isSymlink) {
    return 0;
  }
  base::Result<std::vector<base::files::DirEntry>> runs = base::files::ReadDir(analysis);
  if (!runs) return 0;
  std::set<std::string> ids;
  for (const base::files::DirEntry& run : *runs) {
    std::string kindDir = base::paths::Join(analysis, run.name, kind);
    base::Result<std::vector<base::files::DirEntry>> files = base::files::ReadDir(kindDir);
    if (!files) continue;
    for (const base::files::DirEntry& f : *files) {
      if (!f.name.ends_with(".json")) continue;
      std::string id = EntityID(base::paths::Join(kindDir, f.name), kind);
      if (!id.empty()) ids.insert(std::move(id));
    }
  }
  return ids.size();
}

bool isAnalyzed(const std::string& pkg, const domain::Project& p) {
  if (!p.Ingested || p.SceneCount <= 0) return false;
  return analysisIDs(pkg, "scene") >= static_cast<size_t>(p.SceneCount) &&
         analysisIDs(pkg, "character") >= static_cast<size_t>(p.CharacterCount) &&
         analysisIDs(pkg, "location") >= static_cast<size_t>(p.LocationCount);
}

// ---- git ---------------------------------------------------------------------

// gitRunner: the git commands of one package. Each run is bounded by
// kGitTimeout, ends with the caller's stop and dies with the workbench; once
// one run has timed out the package's git is taken as not answering, and no
// further run is started for it.
struct gitRunner {
  const std::string& gitPath;
  const std::string& pkg;
  std::stop_token stop;
  std::vector<std::string> filters;
  std::vector<std::string> env;  // GitEnv()
  bool timedOut = false;
  // failure: how the last run that gave no output ended ("exit status 128",
  // or why it could not start).
  std::string failure;

  // run: the command's output, or nothing when it could not start, failed,
  // timed out or was stopped. `exitCode` (optional) receives the exit code
  // of a run that ended by itself.
  std::optional<std::string> run(std::vector<std::string> args, int* exitCode = nullptr) {
    if (timedOut || stop.stop_requested()) return std::nullopt;
    base::process::Command cmd(gitPath, GitArgs(pkg, filters, std::move(args)), stop);
    cmd.Timeout = kGitTimeout;
    cmd.DieWithParent = true;
    cmd.Env = env;
    base::Result<base::process::Output> out = base::process::Run(cmd);
    if (!out) {
      if (out.error().Is(&base::process::kErrTimedOut)) timedOut = true;
      failure = out.error().Text();
      return std::nullopt;
    }
    if (exitCode != nullptr) *exitCode = out->Status.Code;
    if (!out->Status.Success()) {
      failure = out->Status.String();
      return std::nullopt;
    }
    return std::move(out->Stdout);
  }
};

// gitConfig: what git's configuration of a package says before any command
// that reads its objects or work tree runs.
struct gitConfig {
  // The filter drivers it names.
  std::vector<std::string> filters;
  // Why no command beyond the configuration may run; empty when they may.
  std::string refused;
};

// readConfig: the package's configuration as far as it decides what git may
// be asked, read with `git config --get-regexp`, which only reads files; it
// follows includes as status does, so a driver or remote defined in an
// included file is found too. A partial clone, or a repository naming a
// promisor remote, fetches every object it lacks from that remote, running
// whatever program the configuration names for the transport: such a
// repository is refused, whatever the value, and so is one whose filter
// name holds "=", which no -c option can override (git ends the name at the
// first "="). nullopt when the configuration cannot be read; `why` then
// says so.
std::optional<gitConfig> readConfig(gitRunner& git, std::string& why) {
  int code = -1;
  std::optional<std::string> out = git.run(
      {"config", "--null", "--name-only", "--includes", "--get-regexp",
       R"(^filter\.|^extensions\.partialclone$|^remote\..*\.(promisor|partialclonefilter)$)"},
      &code);
  if (!out) {
    if (code == 1) return gitConfig{};  // no match
    why = "git config failed: " + git.failure;
    return std::nullopt;
  }
  std::set<std::string> names;
  bool partialClone = false;
  bool promisor = false;
  bool unswitchable = false;
  std::string_view rest = *out;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    std::string_view key = rest.substr(0, nul);
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    // Section and variable names come lower-cased; a remote's name keeps its
    // case but is not looked at.
    if (key == "extensions.partialclone") {
      partialClone = true;
      continue;
    }
    if (key.starts_with("remote.")) {
      promisor = true;
      continue;
    }
    // filter.<name>.<variable>: the name runs from the first dot to the last.
    size_t first = key.find('.');
    size_t last = key.rfind('.');
    if (first == std::string_view::npos || last <= first) continue;  // no driver name
    std::string_view name = key.substr(first + 1, last - first - 1);
    if (name.find('=') != std::string_view::npos) unswitchable = true;
    names.emplace(name);
  }
  gitConfig config;
  if (partialClone) {
    config.refused = std::string(kGitPartialClone);
  } else if (promisor) {
    config.refused = std::string(kGitPromisor);
  } else if (unswitchable) {
    config.refused = "a filter of the repository cannot be switched off";
  }
  config.filters.assign(names.begin(), names.end());
  return config;
}

// ownedByAnotherUser: the package's .git (links followed: the directory git
// would read) belongs to someone else than the user the workbench runs as.
// Git checks this itself only when it finds a repository on its own, not
// when it is pointed at one, and another user's configuration is theirs to
// fill. One that cannot be examined is left to git, which fails on it.
bool ownedByAnotherUser(const std::string& pkg) {
  struct stat st {};
  const std::string dotGit = base::paths::Join(pkg, ".git");
  return ::stat(dotGit.c_str(), &st) == 0 && st.st_uid != ::geteuid();
}

// forEachLine: calls fn with every line of text, without its line feed.
template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

int nonBlankLines(std::string_view text) {
  int n = 0;
  forEachLine(text, [&](std::string_view line) {
    if (!base::text::TrimSpace(line).empty()) ++n;
  });
  return n;
}

// wholeNumber: a non-negative decimal integer filling all of s.
std::optional<int64_t> wholeNumber(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

void addNumstat(std::string_view text, int64_t& added, int64_t& deleted) {
  forEachLine(text, [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (base::text::TrimSpace(line).empty()) return;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return;
    std::string_view rest = line.substr(tab + 1);
    std::optional<int64_t> a = wholeNumber(line.substr(0, tab));
    std::optional<int64_t> d = wholeNumber(rest.substr(0, rest.find('\t')));
    if (!a || !d) return;  // "-" for binary files
    added += *a;
    deleted += *d;
  });
}

int clampInt(int64_t v) {
  return static_cast<int>(std::min<int64_t>(v, std::numeric_limits<int>::max()));
}

// readAheadBehind: the upstream facts from the rest of a "# branch.ab" line,
// "+<ahead> -<behind>"; counts that are not both whole numbers leave both 0.
void readAheadBehind(std::string_view ab, domain::Project& p) {
  p.GitHasUpstream = true;
  const size_t gap = ab.find(' ');
  if (gap == std::string_view::npos || !ab.starts_with('+')) return;
  std::string_view minus = ab.substr(gap + 1);
  if (!minus.starts_with('-')) return;
  std::optional<int64_t> ahead = wholeNumber(ab.substr(1, gap - 1));
  std::optional<int64_t> behind = wholeNumber(minus.substr(1));
  if (ahead && behind) {
    p.GitAheadCount = clampInt(*ahead);
    p.GitBehindCount = clampInt(*behind);
  }
}

// readCounts: the git counts of a package whose configuration allows them
// to be read; what comes back says why the status could not be read (empty
// when it was). One status in its second porcelain form gives the upstream,
// the commits ahead and behind it, the changed entries and the untracked
// files: each git run costs a process start, which a listing of many
// packages pays for every one. Its "# branch.ab" line is there exactly when
// the branch has an upstream that resolves, as "@{upstream}" does; the
// entry lines are those of the first form, one per changed path, headers
// aside.
std::string readCounts(gitRunner& git, domain::Project& p) {
  if (std::optional<std::string> remotes = git.run({"remote"})) {
    p.GitHasRemote = nonBlankLines(*remotes) > 0;
  }
  std::string unread;
  int64_t added = 0;
  int64_t deleted = 0;
  std::vector<std::string_view> untracked;
  const std::optional<std::string> status =
      git.run({"status", "--porcelain=v2", "--branch", "--untracked-files=all"});
  if (status) {
    int changed = 0;
    forEachLine(*status, [&](std::string_view line) {
      if (line.starts_with("# branch.ab ")) {
        if (p.GitHasRemote) readAheadBehind(line.substr(12), p);
        return;
      }
      if (line.starts_with('#') || base::text::TrimSpace(line).empty()) return;
      ++changed;
      if (line.starts_with("? ")) untracked.push_back(base::text::TrimSpace(line.substr(2)));
    });
    p.GitChangedFiles = changed;
  } else {
    unread = "git status failed: " + git.failure;
  }
  if (std::optional<std::string> d = git.run({"diff", "--numstat"})) {
    addNumstat(*d, added, deleted);
  }
  if (std::optional<std::string> d = git.run({"diff", "--cached", "--numstat"})) {
    addNumstat(*d, added, deleted);
  }
  for (std::string_view name : untracked) {
    if (!name.empty()) added += CountLines(base::paths::Join(git.pkg, name));
  }
  p.GitAddedCount = clampInt(added);
  p.GitDeletedCount = clampInt(deleted);
  return unread;
}

// readGit: the git counts of a package whose GitRepo is known.
void readGit(const std::string& pkg, const std::optional<std::string>& gitPath,
             std::stop_token stop, domain::Project& p) {
  p.GitPending = false;
  if (!p.GitRepo) return;
  if (!gitPath) {
    p.GitUnavailable = std::string(kGitNotFound);
    return;
  }
  if (ownedByAnotherUser(pkg)) {
    p.GitUnavailable = std::string(kGitOtherOwner);
    return;
  }
  // Every git run below reads the configuration afresh: the filters the
  // first one finds to switch off are those the later ones see only while no
  // one else can change the files it comes from.
  if (std::string refused = CheckGitConfiguration(pkg); !refused.empty()) {
    p.GitUnavailable = std::move(refused);
    return;
  }
  gitRunner git{*gitPath, pkg, std::move(stop), {}, GitEnv(), false, {}};
  // Status and the diffs read work-tree files through the filters and
  // objects a partial clone may lack: nothing more runs unless every filter
  // the configuration names can be switched off and no object would be
  // fetched.
  std::string unread;  // why the status was not read
  const std::optional<gitConfig> config = readConfig(git, unread);
  if (config) {
    git.filters = config->filters;
    unread = config->refused;
  }
  if (unread.empty()) unread = readCounts(git, p);
  if (git.timedOut) {
    // Counts from the runs before the one that hung would pass for the
    // whole state: none is shown.
    p.GitHasRemote = p.GitHasUpstream = false;
    p.GitAheadCount = p.GitBehindCount = p.GitChangedFiles = 0;
    p.GitAddedCount = p.GitDeletedCount = 0;
    p.GitUnavailable = "timed out";
  } else if (!unread.empty() && !git.stop.stop_requested()) {
    // Without a status nothing says the package is unchanged: no count
    // stands for it.
    p.GitHasRemote = p.GitHasUpstream = false;
    p.GitAheadCount = p.GitBehindCount = p.GitChangedFiles = 0;
    p.GitAddedCount = p.GitDeletedCount = 0;
    p.GitUnavailable = std::move(unread);
  }
}

std::optional<std::string> lookGit() {
  base::Result<std::string> g = base::process::LookPath("git");
  if (!g) return std::nullopt;
  return *g;
}

// readFiles: the package's record from its files; git facts other than
// GitRepo are left for readGit (GitPending set when there are any to read).
base::Result<domain::Project> readFiles(const std::string& path, bool gitFound) {
  base::Result<base::files::FileInfo> info = base::files::Stat(path);
  if (!info) return base::Error::Wrap("failed to stat project", info.error());
  domain::Project p;
  p.Title = readTitle(path, p);
  p.Path = path;
  p.SceneCount = arrayCount(path, "metadata/scenes.json", "scenes", p);
  p.CharacterCount = arrayCount(path, "metadata/characters.json", "characters", p);
  p.LocationCount = arrayCount(path, "metadata/locations.json", "locations", p);
  base::Result<base::files::FileInfo> db =
      base::files::Stat(base::paths::Join(path, "metadata", "artifacts", "story-storage.db"));
  p.Ingested = db.ok() && !db->isDir;
  p.GitRepo = base::files::IsDir(base::paths::Join(path, ".git"));
  p.GitPending = p.GitRepo && gitFound;
  if (p.GitRepo && !gitFound) p.GitUnavailable = std::string(kGitNotFound);
  p.LastModified = info->modTime;
  p.Analyzed = isAnalyzed(path, p);
  p.Parsed = true;
  return p;
}

// processStart: when process `pid` started, in clock ticks since boot (the
// 22nd field of /proc/<pid>/stat), which tells a process from a later one
// given the same pid. Empty when it cannot be read (no such process).
std::optional<std::string> processStart(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  base::Result<std::string> read = base::files::ReadFile(path);
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  // The command name, in parentheses, may hold blanks and ")": the fields
  // are counted after its last ")", which ends field 2.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  for (int field = 3;; ++field) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    if (rest.empty()) return std::nullopt;
    size_t end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      std::string_view start = rest.substr(0, end);
      if (!wholeNumber(start)) return std::nullopt;
      return std::string(start);
    }
    rest.remove_prefix(end);
  }
}

// markerText: what the marker of an import staged by this process holds.
base::Result<std::string> markerText() {
  std::optional<std::string> start = processStart(::getpid());
  if (!start) {
    return base::Error("cannot read the start time of process " + std::to_string(::getpid()));
  }
  return std::to_string(::getpid()) + " " + *start + "\n";
}

// stagedPid: the pid in `name` when it has exactly the shape StageImport
// gives: kImportPrefix, a pid, "-" and mkdtemp's 6 letters or digits.
std::optional<pid_t> stagedPid(std::string_view name) {
  if (!name.starts_with(kImportPrefix)) return std::nullopt;
  name.remove_prefix(kImportPrefix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || name.size() - dash - 1 != 6) {
    return std::nullopt;
  }
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  for (char c : name.substr(dash + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      return std::nullopt;
    }
  }
  std::optional<int64_t> pid = wholeNumber(name.substr(0, dash));
  if (!pid || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// stagedImportIsDead: `dir`/`name` is an import this program staged (a real
// directory of ours with the staging name, holding a marker of ours, a
// regular file naming the same pid) whose process has ended: no process has
// that pid, or the one that has it started at another time. Anything else,
// a package that merely has such a name included, is not ours to remove.
bool stagedImportIsDead(const std::string& dir, std::string_view name) {
  std::optional<pid_t> pid = stagedPid(name);
  if (!pid) return false;
  const std::string path = base::paths::Join(dir, std::string(name));
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0 || !S_ISDIR(own.st_mode) || own.st_uid != ::geteuid()) {
    return false;
  }
  const std::string marker = base::paths::Join(path, std::string(kImportMarker));
  base::Result<base::Fd> f = base::fd::Open(marker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!f) return false;
  struct stat st {};
  if (::fstat(f->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size > 64) {
    return false;
  }
  base::Result<std::string> marked = base::fd::ReadAll(f->get(), marker, 64);
  if (!marked || marked->empty()) return false;
  std::string_view text(*marked);
  if (!text.ends_with('\n')) return false;
  text.remove_suffix(1);
  const size_t gap = text.find(' ');
  if (gap == std::string_view::npos) return false;
  std::optional<int64_t> markedPid = wholeNumber(text.substr(0, gap));
  std::string_view markedStart = text.substr(gap + 1);
  if (!markedPid || *markedPid != *pid || !wholeNumber(markedStart)) return false;
  if (std::optional<std::string> start = processStart(*pid)) return *start != markedStart;
  // No start time: gone, unless the process is there after all and only its
  // /proc entry could not be read.
  return ::kill(*pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

base::Result<std::string> StageImport(const std::string& target) {
  // The tool made the directories above its package itself; the staging
  // directory stands in for it there.
  if (base::Status made = base::files::MkdirAll(base::paths::Dir(target)); !made.ok()) {
    return base::Error::Wrap("failed to create import directory", made.error());
  }
  std::string pattern = base::paths::Join(
      base::paths::Dir(target), std::string(kImportPrefix) + std::to_string(::getpid()) + "-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Error::Wrap("failed to create import directory",
                             base::Error::FromErrno("mkdir", pattern, errno));
  }
  // mkdtemp makes it 0700; the package keeps the usual mode once in place.
  if (::chmod(pattern.c_str(), 0755) != 0) {
    int e = errno;
    (void)base::files::RemoveAll(pattern);
    return base::Error::Wrap("failed to create import directory",
                             base::Error::FromErrno("chmod", pattern, e));
  }
  // The marker, before anything else is written, is what lets a later
  // listing remove the directory once this process is gone: a name alone
  // could be anyone's.
  const std::string marker = base::paths::Join(pattern, std::string(kImportMarker));
  base::Status marked = [&]() -> base::Status {
    base::Result<std::string> text = markerText();
    if (!text) return text.error();
    base::Result<base::Fd> f =
        base::fd::Open(marker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!f) return f.error();
    BASE_RETURN_IF_ERROR(base::fd::WriteAll(f->get(), *text, marker));
    if (int e = f->Close(); e != 0) return base::Error::FromErrno("close", marker, e);
    return base::Status::Ok();
  }();
  if (!marked.ok()) {
    (void)base::files::RemoveAll(pattern);
    return base::Error::Wrap("failed to create import directory", marked.error());
  }
  return pattern;
}

base::Status StagePackageFiles(const std::string& target, const std::string& staged) {
  base::Status linked = base::files::LinkTree(target, staged, [](std::string_view name) {
    return name == ".git" || name == kImportMarker;
  });
  if (!linked.ok()) return base::Error::Wrap("failed to keep the project's files", linked.error());
  return base::Status::Ok();
}

base::Status PlaceImport(const std::string& staged, const std::string& target, bool overwrite) {
  // Without overwrite, or with nothing there: a rename that never replaces.
  // With something there: both names swapped at once, so the list sees the
  // old package or the new one, never none or half of one; a link there is
  // moved aside as a name, never followed.
  const bool exists = base::files::Lstat(target).ok();
  if (exists && !overwrite) return base::Error("destination already exists: " + target);
  // The marker belongs to the staging, not to the package.
  const std::string marker = base::paths::Join(staged, std::string(kImportMarker));
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    return base::Error::Wrap("failed to place project",
                             base::Error::FromErrno("unlink", marker, errno));
  }
  const unsigned flags = exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), flags) != 0) {
    int e = errno;
    if (e == EEXIST) return base::Error("destination already exists: " + target);
    return base::Error::Wrap("failed to place project",
                             base::Error::FromErrno("rename", staged, e));
  }
  if (exists) (void)base::files::RemoveAll(staged);  // the package replaced
  return {};
}

std::vector<std::string> GitEnv() {
  constexpr std::string_view kNoTransport = "GIT_ALLOW_PROTOCOL=";
  constexpr std::string_view kNoLazyFetch = "GIT_NO_LAZY_FETCH=1";
  std::vector<std::string> env = base::env::Environ();
  std::erase_if(env, [&](const std::string& e) {
    return e.starts_with(kNoTransport) || e.starts_with("GIT_NO_LAZY_FETCH=");
  });
  env.emplace_back(kNoTransport);
  env.emplace_back(kNoLazyFetch);
  return env;
}

std::vector<std::string> GitArgs(const std::string& dir, const std::vector<std::string>& filters,
                                 std::vector<std::string> args) {
  std::vector<std::string> argv = {
      // Status does not write the refreshed index: no index write, so no
      // post-index-change hook, and a package's files stay as they came.
      "--no-optional-locks",
      // No hook at all, whatever core.hooksPath or .git/hooks hold.
      "-c", "core.hooksPath=/dev/null",
      "-c", "core.fsmonitor=false",
      // The porcelain diff refreshes and writes the index even under
      // --no-optional-locks unless told not to.
      "-c", "diff.autoRefreshIndex=false",
      "-c", "core.quotePath=false",
  };
  // An empty command is no command: git then reads the file as it is stored.
  for (const std::string& name : filters) {
    for (std::string_view variable : {"clean", "smudge", "process"}) {
      argv.push_back("-c");
      argv.push_back("filter." + name + "." + std::string(variable) + "=");
    }
    // A required filter that does not run would fail the whole command.
    argv.push_back("-c");
    argv.push_back("filter." + name + ".required=false");
  }
  // Git is pointed at the package itself: a core.worktree, a .git file
  // naming another directory or GIT_DIR and GIT_WORK_TREE in our environment
  // cannot widen its walk beyond the package. Both are given relative to the
  // directory -C enters, which also keeps the paths git prints relative to
  // the package.
  argv.insert(argv.end(), {"-C", dir, "--git-dir=.git", "--work-tree=."});
  const bool diff = !args.empty() && args[0] == "diff";
  const bool status = !args.empty() && args[0] == "status";
  if (!args.empty()) argv.push_back(std::move(args[0]));
  if (diff) {
    // No external diff (diff.external, diff.<driver>.command), no textconv.
    argv.insert(argv.end(), {"--no-ext-diff", "--no-textconv"});
  }
  if (diff || status) {
    // Looking inside a submodule's work tree runs git there under the
    // submodule's own configuration, whose filters are not switched off
    // above; a submodule still counts when its recorded commit changed.
    argv.push_back("--ignore-submodules=dirty");
  }
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(std::move(args[i]));
  return argv;
}

std::string EntityID(const std::string& file, std::string_view kind) {
  // Only a regular file of sane size is read: a FIFO, a device or a huge
  // file planted under the analyses must not stall or flood the listing.
  std::optional<nlohmann::json> doc;
  if (base::Result<std::string> data = base::files::ReadRegularFileUpTo(file, kMaxEntityFileBytes)) {
    if (base::Result<nlohmann::json> parsed = base::json::Parse(*data)) doc = std::move(*parsed);
  }
  if (doc && doc->is_object()) {
    for (std::string key : {std::string(kind) + "_id", std::string("id")}) {
      auto it = doc->find(key);
      if (it == doc->end() || !it->is_string()) continue;
      std::string_view id = base::text::TrimSpace(it->get_ref<const std::string&>());
      if (!id.empty()) return std::string(id);
    }
  }
  std::string name = base::paths::Base(file);
  name.resize(name.size() - base::paths::Ext(name).size());
  size_t underscore = name.rfind('_');
  if (underscore != std::string::npos && underscore > 0) name.resize(underscore);
  return std::string(base::text::TrimSpace(name));
}

int64_t CountLines(const std::string& path) {
  // O_NOFOLLOW and O_NONBLOCK: a link, or a FIFO swapped in after the listing,
  // must neither be followed nor hang the open; fstat then admits regular
  // files only, so /dev/zero and the like are never read.
  base::Result<base::Fd> f = base::fd::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!f) return 0;
  struct stat st {};
  if (::fstat(f->get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // A sparse file of many gigabytes takes no room on disk but seconds to
  // read: past the package-file cap it is not counted.
  if (st.st_size > kMaxPackageFileBytes) return 0;
  std::array<char, 64 * 1024> buf;
  int64_t lines = 0;
  char last = '\n';
  for (;;) {
    base::Result<size_t> n = base::fd::Read(f->get(), buf, path);
    if (!n) return 0;
    if (*n == 0) break;
    lines += std::count(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n), '\n');
    last = buf[*n - 1];
  }
  if (last != '\n') ++lines;
  return lines;
}

bool IsZEZI(const std::string& path) {
  if (!base::files::IsDir(path)) return false;
  if (base::paths::Base(path).ends_with(kZeziExt)) return true;
  return base::files::Exists(base::paths::Join(path, "manifest.json"));
}

base::Result<domain::Project> ReadProjectMetadata(const std::string& path) {
  std::optional<std::string> gitPath = lookGit();
  base::Result<domain::Project> p = readFiles(path, gitPath.has_value());
  if (p) readGit(path, gitPath, {}, *p);
  return p;
}

namespace {

// forEachOnWorkers: fn(i) for every i below n, on at most kMaxWorkers
// threads, all ended before the call returns; a stop leaves the indexes not
// yet begun undone.
template <class Fn>
void forEachOnWorkers(std::stop_token stop, size_t n, size_t workers, Fn fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < n; i = next++) {
      if (stop.stop_requested()) return;
      fn(i);
    }
  };
  std::vector<std::jthread> threads;
  workers = std::min<size_t>(workers, kMaxWorkers);
  threads.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads.emplace_back(work);
}

}  // namespace

base::Result<std::vector<domain::Project>> ListProjects(std::stop_token stop,
                                                        const std::string& dir,
                                                        std::ostream* warnings) {
  if (!base::files::IsDir(dir)) return base::Error("projects directory not found: " + dir);
  base::Result<std::vector<base::files::DirEntry>> entries = base::files::ReadDir(dir);
  if (!entries) return base::Error::Wrap("failed to read projects directory", entries.error());

  struct Job {
    std::string path;
    std::string name;
  };
  std::vector<Job> jobs;
  for (const base::files::DirEntry& e : *entries) {
    if (stagedPid(e.name)) {
      // An import in progress, or what a dead one left: never a package.
      if (e.isDir && stagedImportIsDead(dir, e.name)) {
        (void)base::files::RemoveAll(base::paths::Join(dir, e.name));
      }
      continue;
    }
    if (e.isDir) jobs.push_back({base::paths::Join(dir, e.name), e.name});
  }

  const bool gitFound = lookGit().has_value();
  std::mutex mu;
  std::vector<domain::Project> found;  // guarded by mu
  std::vector<std::string> failures;   // guarded by mu, in arrival order
  forEachOnWorkers(stop, jobs.size(), entries->size(), [&](size_t i) {
    const Job& job = jobs[i];
    // A link put in place since the listing is skipped; an entry that is
    // gone goes on to the read, whose failure becomes a warning.
    base::Result<base::files::FileInfo> own = base::files::Lstat(job.path);
    if (own && (!own->isDir || !IsZEZI(job.path))) return;
    base::Result<domain::Project> p = readFiles(job.path, gitFound);
    std::lock_guard lock(mu);
    if (p) {
      found.push_back(std::move(*p));
    } else {
      failures.push_back(
          base::Error::Wrap("failed to read project " + job.name, p.error()).Text());
    }
  });

  std::ostream& out = warnings != nullptr ? *warnings : std::cerr;
  for (const std::string& f : failures) out << ("Warning: " + f + "\n") << std::flush;

  std::sort(found.begin(), found.end(), [](const domain::Project& a, const domain::Project& b) {
    if (a.LastModified != b.LastModified) return a.LastModified > b.LastModified;
    return a.Path < b.Path;
  });
  return found;
}

std::vector<domain::Project> ReadGitStatus(std::stop_token stop,
                                           std::vector<domain::Project> projects) {
  std::optional<std::string> gitPath = lookGit();
  std::vector<size_t> pending;
  for (size_t i = 0; i < projects.size(); ++i) {
    if (projects[i].GitPending) pending.push_back(i);
  }
  forEachOnWorkers(stop, pending.size(), pending.size(), [&](size_t i) {
    domain::Project& p = projects[pending[i]];
    readGit(p.Path, gitPath, stop, p);
  });
  return projects;
}

base::Result<std::vector<domain::Project>> DiscoverProjects(std::stop_token stop,
                                                            const std::string& dir,
                                                            std::ostream* warnings) {
  base::Result<std::vector<domain::Project>> listed = ListProjects(stop, dir, warnings);
  if (!listed) return listed;
  return ReadGitStatus(stop, std::move(*listed));
}

EnsureResult EnsureGitRepo(const std::string& path) {
  if (path.empty()) return {false, base::Error("project path is required")};
  if (base::files::IsDir(base::paths::Join(path, ".git"))) return {false, std::nullopt};
  std::optional<std::string> gitPath = lookGit();
  if (!gitPath) return {false, base::Error("git is not available in PATH")};

  // The package was made a moment ago in a directory of ours, but git reads
  // its configuration on every run all the same: each run is checked first.
  if (std::string refused = CheckGitConfiguration(path); !refused.empty()) {
    return {false, base::Error(std::move(refused))};
  }
  auto init = [&](std::vector<std::string> args) {
    if (std::string refused = CheckGitConfiguration(path); !refused.empty()) {
      return std::make_pair(false, refused);
    }
    base::process::Command cmd(*gitPath, GitArgs(path, {}, std::move(args)));
    cmd.Env = GitEnv();
    base::Result<base::process::CombinedResult> r = base::process::CombinedOutput(cmd);
    if (!r) return std::make_pair(false, r.error().Text());
    return std::make_pair(r->Status.Success(), r->Output);
  };
  // Whatever stands at .git before git runs is never touched; what a
  // failed init made of it (a full disk leaves half a repository, which
  // the listing would show as one git cannot read) is removed whole.
  const std::string dotGit = base::paths::Join(path, ".git");
  const base::Result<base::files::FileInfo> before = base::files::Lstat(dotGit);
  const bool hadGit = before.ok() || !before.error().IsNotExist();
  auto [ok, first] = init({"init", "--initial-branch=main", "--quiet"});
  if (!ok) {
    auto [ok2, second] = init({"init", "--quiet"});
    if (!ok2) {
      if (!hadGit) (void)base::files::RemoveAll(dotGit);
      return {false, base::Error("git init failed: " + first + " " + second)};
    }
    (void)init({"symbolic-ref", "HEAD", "refs/heads/main"});
  }

  if (base::Status written = WriteGitignore(path); !written.ok()) return {true, written.error()};
  return {true, std::nullopt};
}

base::Status WriteGitignore(const std::string& path) {
  std::string ignore = base::paths::Join(path, ".gitignore");
  if (base::Result<base::files::FileInfo> existing = base::files::Lstat(ignore); existing) {
    return {};
  }
  // O_EXCL|O_NOFOLLOW: never through a planted link, never over a file that
  // appeared since the check above.
  base::Result<base::Fd> f = base::fd::Open(ignore, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!f) return base::Error::Wrap("failed to write .gitignore", f.error());
  if (base::Status s = base::fd::WriteAll(f->get(), kGitignore, ignore); !s) {
    return base::Error::Wrap("failed to write .gitignore", s.error());
  }
  if (int e = f->Close(); e != 0) {
    return base::Error::Wrap("failed to write .gitignore",
                             base::Error::FromErrno("close", ignore, e));
  }
  return {};
}

}  // namespace workbench::projects
