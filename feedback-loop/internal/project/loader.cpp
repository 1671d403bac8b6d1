/*
 * Locates a project on disk and resolves and tests the paths of its files. Load checks and
 * absolutizes the root, then warms the path cache through the same resolve helper that the
 * Resolve* methods use. Once a path is found it is kept in PathCache, and later calls return it
 * without a stat. The three optional logs are counted line by line, each under its cap from
 * limits.h. DiscoverProject climbs parent directories until it finds both marker files.
 */
#include "internal/project/loader.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/files_guard.h"
#include "base/lines.h"
#include "base/paths.h"
#include "base/text.h"
#include "internal/project/limits.h"

namespace vesk::project {

// Each string stays empty until its path is found. Each flag records whether the latest resolve
// call for that path was answered from the string without touching the disk.
struct Loader::PathCache {
  std::string storyJSON;
  std::string textFountain;
  std::string metadataDir;
  bool storyJSONCached = false;
  bool textFountainCached = false;
  bool metadataDirCached = false;
};

// The cache sits behind a unique_ptr, so PathCache stays defined only here and moves are cheap. A
// moved-from loader holds a null cache, so only assignment or destruction should follow a move.
Loader::Loader() : cache_(std::make_unique<PathCache>()) {}
Loader::~Loader() = default;
Loader::Loader(Loader&&) noexcept = default;
Loader& Loader::operator=(Loader&&) noexcept = default;

Loader NewLoader() { return Loader(); }

bool missing(const base::Error& statError) {
  // ENOTDIR covers a path through a non-directory, such as "/p/notes.txt/x" when notes.txt is a
  // regular file.
  return statError.Errno() == ENOENT || statError.Errno() == ENOTDIR;
}

bool fileExists(const std::string& path) {
  auto info = base::files::Stat(path);
  return info.ok() && !info->isDir;
}

bool dirExists(const std::string& path) {
  auto info = base::files::Stat(path);
  return info.ok() && info->isDir;
}

bool isValidJSON(const std::string& path) {
  // Any JSON file tested here is held to the story graph's cap, whatever file it is.
  auto content = base::files::ReadRegularFileUpTo(path, kMaxStoryGraphBytes);
  return content.ok() && base::json::Parse(*content).ok();
}

int64_t countJSONLines(std::string_view content) {
  int64_t count = 0;
  size_t start = 0;
  // The test uses <= so that the text after the last newline is examined too. For "{}\n\n[1]" the
  // pieces are "{}", "" and "[1]", giving a count of 2. Empty content yields one empty piece and a
  // count of 0.
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = base::text::TrimSpace(content.substr(start, end - start));
    if (!line.empty() && base::json::Valid(line)) ++count;
    start = end + 1;
  }
  return count;
}

base::Status Loader::Load(std::string_view path) {
  auto abs = base::paths::Abs(path);
  if (!abs.ok()) return base::Error::Wrap("invalid project path", abs.error());
  auto info = base::files::Stat(*abs);
  if (!info.ok()) {
    // Only an absent entry gets the plain "does not exist" message. Any other stat failure keeps
    // its cause.
    if (!missing(info.error())) return base::Error::Wrap("invalid project path", info.error());
    return base::Error("project path does not exist: " + *abs);
  }
  if (!info->isDir) return base::Error("project path is not a directory: " + *abs);
  // The root is assigned only after every check has passed, so a failed Load keeps the previous
  // root. The resolve calls that follow only fill the cache, and their results are dropped.
  root_ = *abs;
  (void)ResolveStoryJSON();
  (void)ResolveTextFountain();
  (void)ResolveMetadataDir();
  (void)ResolveOptionalMetadataFiles();
  return base::Status::Ok();
}

std::string Loader::resolve(std::string_view relative, bool wantDir, std::string& cached,
                            bool& cachedFlag) {
  // A cached path is returned without a stat, even if the file has since gone. A path that was not
  // found is never stored, so it is looked for again on every call.
  if (!cached.empty()) {
    cachedFlag = true;
    return cached;
  }
  cachedFlag = false;
  if (root_.empty()) return "";
  auto abs = base::paths::Abs(base::paths::Join(root_, relative));
  if (!abs.ok()) return "";
  // An entry of the wrong kind counts as absent, for example a directory named text.fountain.
  if (wantDir ? !dirExists(*abs) : !fileExists(*abs)) return "";
  cached = *abs;
  return cached;
}

std::string Loader::ResolveStoryJSON() {
  return resolve(kStoryJSONPath, false, cache_->storyJSON, cache_->storyJSONCached);
}

std::string Loader::ResolveTextFountain() {
  return resolve(kTextFountainPath, false, cache_->textFountain, cache_->textFountainCached);
}

std::string Loader::ResolveMetadataDir() {
  return resolve(kMetadataDirName, true, cache_->metadataDir, cache_->metadataDirCached);
}

bool Loader::IsPathCached(CachedPath which) const {
  switch (which) {
    case CachedPath::kStoryJSON:
      return cache_->storyJSONCached;
    case CachedPath::kTextFountain:
      return cache_->textFountainCached;
    case CachedPath::kMetadataDir:
      return cache_->metadataDirCached;
  }
  // This return is reached only for a value outside the three enumerators.
  return false;
}

std::map<std::string, std::string> Loader::ResolveOptionalMetadataFiles() {
  std::map<std::string, std::string> files;
  std::string dir = ResolveMetadataDir();
  if (dir.empty()) return files;
  // Keys are the bare file names. Only names that exist as non-directories get an entry.
  for (std::string_view name : kOptionalMetadataFiles) {
    auto abs = base::paths::Abs(base::paths::Join(dir, name));
    if (abs.ok() && fileExists(*abs)) files.emplace(std::string(name), *abs);
  }
  return files;
}

namespace {

// logCap: the size cap of the optional metadata file named `name`.
int64_t logCap(std::string_view name) {
  if (name == kEventLogName) return kMaxEventLogBytes;
  if (name == kStoryStateLogName) return kMaxStoryStateLogBytes;
  // Every name other than the event log and the story-state log gets the signal log's cap. Callers
  // pass only names from kOptionalMetadataFiles.
  return kMaxSignalLogBytes;
}

// countJSONLinesInFile: the lines of the file that hold a JSON value, read
// line by line so neither the log nor one of its lines is held whole. A line
// longer than the readers take (64 KiB) never decodes for them, so it is
// passed over and not counted, and counting goes on after it. Fails when the
// file is not a regular one, is larger than `maxBytes` (its readers refuse
// it unread) or cannot be read to its end.
base::Result<int64_t> countJSONLinesInFile(const std::string& path, int64_t maxBytes,
                                           const Loader::LineCheck* check) {
  // A non-regular file or one over `maxBytes` fails here, before any line is read.
  auto fd = base::files::OpenRegularUpTo(path, maxBytes);
  if (!fd.ok()) return fd.error();
  base::LineReader reader(fd->get());
  std::string line;
  int64_t count = 0;
  for (;;) {
    auto next = reader.Next(line);
    if (!next.ok()) {
      // Only an overlong line can be recovered from. Any other read error ends the count, and the
      // caller then marks the file unreadable.
      if (!next.error().Is(&base::kErrTooLong)) return next.error();
      // The rest of the long line is discarded, so the next read starts at the line after it.
      if (base::Status skipped = reader.SkipLongLine(); !skipped.ok()) return skipped.error();
      if (check != nullptr && check->Overlong) check->Overlong();
      continue;
    }
    // A false result means end of file was reached cleanly.
    if (!*next) return count;
    std::string_view trimmed = base::text::TrimSpace(line);
    if (trimmed.empty()) continue;
    // The caller's Line check replaces json::Valid only when it is set. A LineCheck that carries
    // only Overlong still counts lines with json::Valid.
    if (check != nullptr && check->Line ? check->Line(trimmed) : base::json::Valid(trimmed)) {
      ++count;
    }
  }
}

}  // namespace

std::map<std::string, OptionalMetadataFileInfo> Loader::LoadOptionalMetadataFiles(
    const std::map<std::string, LineCheck, std::less<>>& checks) {
  // Every name in kOptionalMetadataFiles gets an entry. Without a metadata directory the entry has
  // an empty Path and Exists set to false.
  std::map<std::string, OptionalMetadataFileInfo> infos;
  std::string dir = ResolveMetadataDir();
  for (std::string_view name : kOptionalMetadataFiles) {
    OptionalMetadataFileInfo info;
    if (!dir.empty()) {
      auto abs = base::paths::Abs(base::paths::Join(dir, name));
      if (abs.ok()) info.Path = *abs;
      info.Exists = !info.Path.empty() && fileExists(info.Path);
      if (info.Exists) {
        // The std::less<> comparator lets the string_view name be looked up without building a
        // std::string.
        auto check = checks.find(name);
        auto count = countJSONLinesInFile(info.Path, logCap(name),
                                          check == checks.end() ? nullptr : &check->second);
        // Readable is set and LineCount filled only when the count reached end of file. Otherwise
        // LineCount stays 0, which also drops it from the JSON form.
        if (count.ok()) {
          info.Readable = true;
          info.LineCount = *count;
        }
      }
    }
    infos.emplace(std::string(name), std::move(info));
  }
  return infos;
}

base::Result<std::string> Loader::DiscoverProject(std::string_view start) {
  auto abs = base::paths::Abs(start);
  if (!abs.ok()) return base::Error::Wrap("invalid start directory", abs.error());
  auto info = base::files::Stat(*abs);
  if (!info.ok()) {
    if (!missing(info.error())) return base::Error::Wrap("invalid start directory", info.error());
    return base::Error("start directory does not exist: " + *abs);
  }
  if (!info->isDir) return base::Error("start path is not a directory: " + *abs);
  std::string current = *abs;
  for (;;) {
    // Both markers must be non-directories at the same level. A directory holding only one of them
    // does not stop the climb.
    if (fileExists(base::paths::Join(current, kStoryJSONPath)) &&
        fileExists(base::paths::Join(current, kTextFountainPath))) {
      return current;
    }
    std::string parent = base::paths::Dir(current);
    // The climb stops once Dir returns its own input, which happens after the file-system root has
    // been tested.
    if (parent == current) return base::Error(std::string(kNoProjectFound));
    current = std::move(parent);
  }
}

base::Result<std::string> Loader::DiscoverProjectFromCWD() {
  auto wd = base::paths::Getwd();
  // Relative spelling is resolved by DiscoverProject's Abs call, so only a failure to read the
  // working directory is reported here.
  if (!wd.ok()) return base::Error::Wrap("failed to get current working directory", wd.error());
  return DiscoverProject(*wd);
}

}  // namespace vesk::project
