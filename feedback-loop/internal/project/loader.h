// Finding a story project on disk and resolving the paths of its files.
//
// A project root holds the two marker files story/story.json and text.fountain,
// and optionally a metadata/ directory with up to three line-oriented metadata
// files. The loader only locates and tests paths: it never reads the story graph
// or the screenplay and, apart from the doctor preflight (Validate), never
// writes anything.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/record.h"
#include "internal/project/layout.h"

namespace vesk::project {

// Text of the discovery failure; commands add a hint about --project.
inline constexpr std::string_view kNoProjectFound =
    "no VAZED project found (looking for story/story.json and text.fountain)";

// OptionalMetadataFileInfo: what is known of one optional metadata file.
// JSON: {"path","exists","lineCount" (omitted when 0),"readable"}.
struct OptionalMetadataFileInfo {
  std::string Path;    // absolute; empty when there is no metadata directory
  bool Exists = false; // exists and is not a directory
  int64_t LineCount = 0;  // lines holding one valid JSON value
  bool Readable = false;  // the file could be read whole

  static constexpr auto JSONRecord() {
    using base::json::Member;
    using I = OptionalMetadataFileInfo;
    return base::json::Record<I>("project.OptionalMetadataFileInfo", Member("path", &I::Path),
                                 Member("exists", &I::Exists),
                                 Member("lineCount", &I::LineCount, base::json::kOmitEmpty),
                                 Member("readable", &I::Readable));
  }
  friend bool operator==(const OptionalMetadataFileInfo&, const OptionalMetadataFileInfo&) = default;
};

// DoctorResult: findings of the preflight (Loader::Validate), each list in the
// order of the checks. Every error sets Valid false and ProjectInvalid true.
// JSON: {"valid","projectInvalid" (omitted when false),"errors","warnings",
// "info" (each omitted when empty)}.
struct DoctorResult {
  bool Valid = true;
  bool ProjectInvalid = false;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
  std::vector<std::string> Info;

  void AddError(std::string message);

  static constexpr auto JSONRecord() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using D = DoctorResult;
    return base::json::Record<D>("project.DoctorResult", Member("valid", &D::Valid),
                                 Member("projectInvalid", &D::ProjectInvalid, kOmitEmpty),
                                 Member("errors", &D::Errors, kOmitEmpty),
                                 Member("warnings", &D::Warnings, kOmitEmpty),
                                 Member("info", &D::Info, kOmitEmpty));
  }
};

// Selector of IsPathCached.
enum class CachedPath { kStoryJSON, kTextFountain, kMetadataDir };

// Loader: one per command invocation (or per daemon request); used by one
// thread at a time. Movable, not copyable.
//
// Each path, once found, is remembered for the loader's life and returned
// without touching the file system again, even if the file is later removed.
// A path that was not found is looked for again on every call.
class Loader {
 public:
  Loader();
  ~Loader();
  Loader(Loader&&) noexcept;
  Loader& operator=(Loader&&) noexcept;

  // Load: accepts `path` (relative paths against the working directory, $PWD
  // spelling kept) as the project root and warms the path cache. Succeeds for
  // any existing directory, also one without the marker files. Errors:
  // "invalid project path: %v", "project path does not exist: %s",
  // "project path is not a directory: %s"; the root is unchanged on failure.
  base::Status Load(std::string_view path);

  // GetProjectPath: the absolute, cleaned root; empty before a successful Load
  // or a preflight that accepted the path.
  const std::string& GetProjectPath() const { return root_; }

  // GetLayout: the file names of the project at the current root, the
  // metadata directory at <root>/metadata whether or not it exists (use
  // ResolveMetadataDir to learn that). Touches neither the file system nor the
  // path cache.
  Layout GetLayout() const { return Layout::ForRoot(root_); }

  // Absolute path of <root>/story/story.json, <root>/text.fountain (tested as
  // files) and <root>/metadata (tested as a directory); "" when absent, of the
  // wrong kind, or no root is set. Never fail.
  std::string ResolveStoryJSON();
  std::string ResolveTextFountain();
  std::string ResolveMetadataDir();

  // IsPathCached: whether the most recent resolve call for that path was
  // answered from the cache.
  bool IsPathCached(CachedPath which) const;

  // ResolveOptionalMetadataFiles: file name -> absolute path of those optional
  // metadata files that exist as non-directories; empty without a metadata
  // directory.
  std::map<std::string, std::string> ResolveOptionalMetadataFiles();

  // LineCheck: how the count treats the lines of one file, for a caller that
  // reads the records on the way instead of reading the file again. Line gets
  // each trimmed, non-empty line and says whether it holds a JSON value
  // (what json::Valid says); Overlong is told of each line passed over as
  // longer than the readers take.
  struct LineCheck {
    std::function<bool(std::string_view line)> Line;
    std::function<void()> Overlong;
  };

  // LoadOptionalMetadataFiles: always the three file names, each with its
  // record; reads each existing file line by line to count its JSON lines,
  // through checks[name] where the caller gives one. A log past its cap
  // (limits.h) is not readable, and is not read.
  std::map<std::string, OptionalMetadataFileInfo> LoadOptionalMetadataFiles(
      const std::map<std::string, LineCheck, std::less<>>& checks = {});

  // Validate: the doctor preflight on `path`. Never fails as a call; every
  // finding is in the result. Side effects, only when no error was found:
  // creates metadata/analysis and indexes (with missing parents) and briefly
  // a probe file in each; a directory it rejects is left unchanged. metadata,
  // metadata/analysis and indexes are made or taken only as real directories:
  // a link or a file in the place of one is a warning naming it
  // ("is a symbolic link: <path>"), and nothing is written there. Sets the
  // root when the path is an existing directory; leaves the path cache alone.
  DoctorResult Validate(std::string_view path);

  // DiscoverProject: the absolute root of the nearest project at or above
  // `start` (both marker files present as non-directories), testing the
  // file-system root last. Errors: "invalid start directory: %v",
  // "start directory does not exist: %s", "start path is not a directory: %s",
  // kNoProjectFound. Uses no loader state.
  static base::Result<std::string> DiscoverProject(std::string_view start);
  // DiscoverProjectFromCWD: DiscoverProject from the working directory, or
  // "failed to get current working directory: %v".
  static base::Result<std::string> DiscoverProjectFromCWD();

  // validateSchemaVersion: the schema check of one story graph file; the
  // error's text is the doctor's finding.
  base::Status validateSchemaVersion(const std::string& path) const;

 private:
  struct PathCache;
  std::string resolve(std::string_view relative, bool wantDir, std::string& cached,
                      bool& cachedFlag);

  std::string root_;
  std::unique_ptr<PathCache> cache_;
};

// NewLoader: a loader with an empty root and an empty path cache.
Loader NewLoader();

// missing: a stat error that means nothing is there (no such entry, or a
// component that is not a directory). Any other cause, a name too long for
// the system say, is worth reporting as it is.
bool missing(const base::Error& statError);
// fileExists: `path` can be examined (links followed) and is not a directory.
bool fileExists(const std::string& path);
// dirExists: `path` can be examined (links followed) and is a directory.
bool dirExists(const std::string& path);
// isValidJSON: the file can be read whole (a story graph's size at most:
// kMaxStoryGraphBytes) and holds one JSON value of any kind.
bool isValidJSON(const std::string& path);
// isSchemaVersionSupported: exact membership in the supported story graph
// schema versions (["1.0.0"]).
bool isSchemaVersionSupported(std::string_view version);
// countJSONLines: lines of `content` (split at "\n", trimmed, empty ones
// skipped) that each decode as one JSON value.
int64_t countJSONLines(std::string_view content);

}  // namespace vesk::project
