#include "internal/projects/projects.h"

#include <fcntl.h>
#include <sys/stat.h>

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
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"

namespace workbench::projects {

namespace {

constexpr int kMaxWorkers = 4;
constexpr std::string_view kZeziExt = ".zezi";
constexpr std::string_view kGitignore = ".DS_Store\n*.log\nmetadata/artifacts/\n";

// ---- package files ---------------------------------------------------------

std::optional<nlohmann::json> readJSON(const std::string& path) {
  base::Result<std::string> data = base::files::ReadFile(path);
  if (!data) return std::nullopt;
  base::Result<nlohmann::json> doc = base::json::Parse(*data);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::string readTitle(const std::string& path) {
  std::string title = base::paths::Base(path);
  if (std::optional<nlohmann::json> manifest = readJSON(base::paths::Join(path, "manifest.json"))) {
    if (manifest->is_object()) {
      auto it = manifest->find("title");
      if (it != manifest->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        title = it->get<std::string>();
      }
    }
  }
  if (title.ends_with(kZeziExt)) title.resize(title.size() - kZeziExt.size());
  return title;
}

// arrayCount: entries of a JSON array document, or of the array under `key`
// of an object document; 0 for anything else.
int arrayCount(const std::string& path, std::string_view key) {
  std::optional<nlohmann::json> doc = readJSON(path);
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

// filterNames: the filter drivers git's configuration names for `pkg`, read
// with `git config --get-regexp`, which only reads files; it follows includes
// as status does, so a driver defined in an included file is found too.
// Empty when none is named; nullopt when the configuration cannot be read,
// or when a name holds "=", which no -c option can override (git ends the
// name at the first "=").
std::optional<std::vector<std::string>> filterNames(const std::string& gitPath,
                                                    const std::string& pkg) {
  base::Result<base::process::Output> out = base::process::Run(
      {gitPath,
       GitArgs(pkg, {},
               {"config", "--null", "--name-only", "--includes", "--get-regexp", R"(^filter\.)"})});
  if (!out) return std::nullopt;
  if (out->Status.Code == 1) return std::vector<std::string>{};  // no match
  if (!out->Status.Success()) return std::nullopt;
  std::set<std::string> names;
  std::string_view rest = out->Stdout;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    std::string_view key = rest.substr(0, nul);
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    // filter.<name>.<variable>: the name runs from the first dot to the last.
    size_t first = key.find('.');
    size_t last = key.rfind('.');
    if (first == std::string_view::npos || last <= first) continue;  // no driver name
    std::string_view name = key.substr(first + 1, last - first - 1);
    if (name.find('=') != std::string_view::npos) return std::nullopt;
    names.emplace(name);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// git: one git command on the package; its standard output, or nothing when
// it could not start or failed.
std::optional<std::string> git(const std::string& gitPath, const std::string& pkg,
                               const std::vector<std::string>& filters,
                               std::vector<std::string> args) {
  base::Result<base::process::Output> out =
      base::process::Run({gitPath, GitArgs(pkg, filters, std::move(args))});
  if (!out || !out->Status.Success()) return std::nullopt;
  return std::move(out->Stdout);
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

void readGit(const std::string& pkg, const std::optional<std::string>& gitPath,
             domain::Project& p) {
  if (!base::files::IsDir(base::paths::Join(pkg, ".git"))) return;
  p.GitRepo = true;
  if (!gitPath) return;
  const std::string& g = *gitPath;
  // Status and the diffs read work-tree files through the filters: they run
  // only once every filter the configuration names can be switched off.
  const std::optional<std::vector<std::string>> filters = filterNames(g, pkg);
  const std::vector<std::string> none;
  const std::vector<std::string>& f = filters ? *filters : none;

  if (std::optional<std::string> remotes = git(g, pkg, f, {"remote"})) {
    p.GitHasRemote = nonBlankLines(*remotes) > 0;
  }
  if (p.GitHasRemote &&
      git(g, pkg, f, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"})) {
    p.GitHasUpstream = true;
    if (std::optional<std::string> counts =
            git(g, pkg, f, {"rev-list", "--left-right", "--count", "@{upstream}...HEAD"})) {
      std::string_view s = base::text::TrimSpace(*counts);
      size_t gap = s.find_first_of(" \t\n\r\v\f");
      if (gap != std::string_view::npos) {
        std::string_view second = s.substr(gap);
        second.remove_prefix(std::min(second.find_first_not_of(" \t\n\r\v\f"), second.size()));
        std::optional<int64_t> behind = wholeNumber(s.substr(0, gap));
        std::optional<int64_t> ahead = wholeNumber(second);
        if (behind && ahead) {
          p.GitBehindCount = clampInt(*behind);
          p.GitAheadCount = clampInt(*ahead);
        }
      }
    }
  }
  int64_t added = 0;
  int64_t deleted = 0;
  if (filters) {
    if (std::optional<std::string> status =
            git(g, pkg, f, {"status", "--porcelain", "--untracked-files=all"})) {
      p.GitChangedFiles = nonBlankLines(*status);
    }
    if (std::optional<std::string> d = git(g, pkg, f, {"diff", "--numstat"})) {
      addNumstat(*d, added, deleted);
    }
    if (std::optional<std::string> d = git(g, pkg, f, {"diff", "--cached", "--numstat"})) {
      addNumstat(*d, added, deleted);
    }
  }
  if (std::optional<std::string> others =
          git(g, pkg, f, {"ls-files", "--others", "--exclude-standard"})) {
    forEachLine(*others, [&](std::string_view line) {
      std::string_view name = base::text::TrimSpace(line);
      if (!name.empty()) added += CountLines(base::paths::Join(pkg, name));
    });
  }
  p.GitAddedCount = clampInt(added);
  p.GitDeletedCount = clampInt(deleted);
}

std::optional<std::string> lookGit() {
  base::Result<std::string> g = base::process::LookPath("git");
  if (!g) return std::nullopt;
  return *g;
}

base::Result<domain::Project> readProject(const std::string& path,
                                          const std::optional<std::string>& gitPath) {
  base::Result<base::files::FileInfo> info = base::files::Stat(path);
  if (!info) return base::Error::Wrap("failed to stat project", info.error());
  domain::Project p;
  p.Title = readTitle(path);
  p.Path = path;
  std::string metadata = base::paths::Join(path, "metadata");
  p.SceneCount = arrayCount(base::paths::Join(metadata, "scenes.json"), "scenes");
  p.CharacterCount = arrayCount(base::paths::Join(metadata, "characters.json"), "characters");
  p.LocationCount = arrayCount(base::paths::Join(metadata, "locations.json"), "locations");
  base::Result<base::files::FileInfo> db =
      base::files::Stat(base::paths::Join(metadata, "artifacts", "story-storage.db"));
  p.Ingested = db.ok() && !db->isDir;
  readGit(path, gitPath, p);
  p.LastModified = info->modTime;
  p.Analyzed = isAnalyzed(path, p);
  p.Parsed = true;
  return p;
}

}  // namespace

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
  argv.push_back("-C");
  argv.push_back(dir);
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
  return readProject(path, lookGit());
}

base::Result<std::vector<domain::Project>> DiscoverProjects(std::stop_token stop,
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
    if (e.isDir) jobs.push_back({base::paths::Join(dir, e.name), e.name});
  }

  std::optional<std::string> gitPath = lookGit();
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<domain::Project> found;  // guarded by mu
  std::vector<std::string> failures;   // guarded by mu, in arrival order
  auto work = [&] {
    for (size_t i = next++; i < jobs.size(); i = next++) {
      if (stop.stop_requested()) return;
      const Job& job = jobs[i];
      // A link put in place since the listing is skipped; an entry that is
      // gone goes on to the read, whose failure becomes a warning.
      base::Result<base::files::FileInfo> own = base::files::Lstat(job.path);
      if (own && (!own->isDir || !IsZEZI(job.path))) continue;
      base::Result<domain::Project> p = readProject(job.path, gitPath);
      std::lock_guard lock(mu);
      if (p) {
        found.push_back(std::move(*p));
      } else {
        failures.push_back(
            base::Error::Wrap("failed to read project " + job.name, p.error()).Text());
      }
    }
  };
  {
    size_t n = std::min<size_t>(entries->size(), kMaxWorkers);
    std::vector<std::jthread> workers;
    workers.reserve(n);
    for (size_t i = 0; i < n; ++i) workers.emplace_back(work);
  }  // every worker has ended here

  std::ostream& out = warnings != nullptr ? *warnings : std::cerr;
  for (const std::string& f : failures) out << ("Warning: " + f + "\n") << std::flush;

  std::sort(found.begin(), found.end(), [](const domain::Project& a, const domain::Project& b) {
    if (a.LastModified != b.LastModified) return a.LastModified > b.LastModified;
    return a.Path < b.Path;
  });
  return found;
}

EnsureResult EnsureGitRepo(const std::string& path) {
  if (path.empty()) return {false, base::Error("project path is required")};
  if (base::files::IsDir(base::paths::Join(path, ".git"))) return {false, std::nullopt};
  std::optional<std::string> gitPath = lookGit();
  if (!gitPath) return {false, base::Error("git is not available in PATH")};

  auto init = [&](std::vector<std::string> args) {
    base::Result<base::process::CombinedResult> r =
        base::process::CombinedOutput({*gitPath, GitArgs(path, {}, std::move(args))});
    if (!r) return std::make_pair(false, r.error().Text());
    return std::make_pair(r->Status.Success(), r->Output);
  };
  auto [ok, first] = init({"init", "--initial-branch=main", "--quiet"});
  if (!ok) {
    auto [ok2, second] = init({"init", "--quiet"});
    if (!ok2) return {false, base::Error("git init failed: " + first + " " + second)};
    (void)init({"symbolic-ref", "HEAD", "refs/heads/main"});
  }

  std::string ignore = base::paths::Join(path, ".gitignore");
  if (base::Result<base::files::FileInfo> existing = base::files::Lstat(ignore); existing) {
    return {true, std::nullopt};
  }
  // O_EXCL|O_NOFOLLOW: never through a planted link, never over a file that
  // appeared since the check above.
  base::Result<base::Fd> f = base::fd::Open(ignore, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!f) return {true, base::Error::Wrap("failed to write .gitignore", f.error())};
  if (base::Status s = base::fd::WriteAll(f->get(), kGitignore, ignore); !s) {
    return {true, base::Error::Wrap("failed to write .gitignore", s.error())};
  }
  if (int e = f->Close(); e != 0) {
    return {true, base::Error::Wrap("failed to write .gitignore",
                                    base::Error::FromErrno("close", ignore, e))};
  }
  return {true, std::nullopt};
}

}  // namespace workbench::projects
