// The doctor preflight: is a directory a usable story project?
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/files_guard.h"
#include "base/paths.h"
#include "internal/project/loader.h"
#include "internal/project/limits.h"

namespace vesk::project {

namespace {

inline constexpr std::string_view kSupportedSchemaVersions[] = {"1.0.0"};

// kindName: how the schema check names the kind of a decoded JSON value.
std::string_view kindName(const nlohmann::json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// probeWritable: creates a probe file holding "test" in `dir` and removes it.
// The probe gets a fresh name and is opened with O_EXCL|O_NOFOLLOW, so a file
// or link planted in the directory is never followed or overwritten.
bool probeWritable(const std::string& dir) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    std::string probe = base::paths::Join(
        dir, fmt::format(".write-test-{}-{}-{}", ::getpid(), stamp, counter.fetch_add(1)));
    auto fd = base::fd::Open(probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (!fd.ok()) {
      if (fd.error().Errno() == EEXIST) continue;
      return false;
    }
    bool ok = base::fd::WriteAll(fd->get(), "test", probe).ok();
    if (fd->Close() != 0) ok = false;
    ::unlink(probe.c_str());  // a failure to delete is not a finding
    return ok;
  }
  return false;
}

}  // namespace

bool isSchemaVersionSupported(std::string_view version) {
  for (std::string_view v : kSupportedSchemaVersions) {
    if (v == version) return true;
  }
  return false;
}

void DoctorResult::AddError(std::string message) {
  Valid = false;
  ProjectInvalid = true;
  Errors.push_back(std::move(message));
}

base::Status Loader::validateSchemaVersion(const std::string& path) const {
  auto content = base::files::ReadRegularFileUpTo(path, kMaxStoryGraphBytes);
  if (!content.ok()) return base::Error::Wrap("failed to read story.json", content.error());
  auto doc = base::json::Parse(*content);
  if (!doc.ok()) return base::Error::Wrap("failed to parse story.json", doc.error());
  if (!doc->is_object() && !doc->is_null()) {
    return base::Error(fmt::format(
        "failed to parse story.json: json: cannot unmarshal {} into Go value of type "
        "map[string]interface {{}}",
        base::json::TypeName(*doc)));
  }
  auto it = doc->is_object() ? doc->find("schemaVersion") : doc->end();
  if (!doc->is_object() || it == doc->end()) {
    return base::Error("story.json is missing required 'schemaVersion' field");
  }
  if (!it->is_string()) {
    return base::Error(
        fmt::format("story.json 'schemaVersion' must be a string, got {}", kindName(*it)));
  }
  const auto& version = it->get_ref<const std::string&>();
  if (!isSchemaVersionSupported(version)) {
    std::string supported;
    for (std::string_view v : kSupportedSchemaVersions) {
      if (!supported.empty()) supported += ", ";
      supported += v;
    }
    return base::Error(fmt::format(
        "incompatible schema version '{}' in story.json. Supported versions: {}", version,
        supported));
  }
  return base::Status::Ok();
}

DoctorResult Loader::Validate(std::string_view path) {
  DoctorResult result;
  auto abs = base::paths::Abs(path);
  if (!abs.ok()) {
    result.AddError("Invalid project path: " + abs.error().Text());
    return result;
  }
  const std::string& root = *abs;
  auto info = base::files::Stat(root);
  if (!info.ok()) {
    result.AddError(missing(info.error()) ? "Project path does not exist: " + root
                                          : "Invalid project path: " + info.error().Text());
    return result;
  }
  if (!info->isDir) {
    result.AddError("Project path is not a directory: " + root);
    return result;
  }
  root_ = root;

  const Layout layout = Layout::ForRoot(root);
  std::string storyJSON = layout.StoryGraph();
  std::string textFountain = layout.Screenplay();
  const bool storyUsable = base::files::IsRegular(storyJSON);
  if (!storyUsable) {
    // A directory, FIFO or device in its place is not missing, and would not
    // read as JSON: say what is wrong with it.
    result.AddError(base::files::Exists(storyJSON)
                        ? "Required file is not a regular file: " + storyJSON
                        : "Required file missing: " + storyJSON);
  }
  if (!fileExists(textFountain)) result.AddError("Required file missing: " + textFountain);

  const std::string& metadataDir = layout.MetadataDir();
  if (dirExists(metadataDir)) {
    result.Info.push_back("Metadata directory found: " + metadataDir);
    for (std::string_view name : kOptionalMetadataFiles) {
      std::string file = base::paths::Join(metadataDir, name);
      if (fileExists(file)) result.Info.push_back("Optional file found: " + file);
    }
  }

  // The story graph is judged before anything is written: the output
  // directories are made only in a directory found to be a project. A
  // directory refused as one (a plain directory, a home directory given by
  // mistake) is left exactly as it was.
  std::optional<std::string> storyError;
  if (storyUsable) {
    // A graph past its size cap is named as such, unread, rather than as
    // one that is not JSON.
    base::Status schema = validateSchemaVersion(storyJSON);
    if (!schema.ok()) {
      storyError = schema.error().Is(&base::files::kErrTooLarge) || isValidJSON(storyJSON)
                       ? schema.error().Text()
                       : "story/story.json is not valid JSON";
    }
  }

  if (result.Valid && !storyError) {
    for (const std::string& dir : {layout.AnalysisDir(), layout.IndexDir()}) {
      // Each directory on the way below the root is made only as a directory
      // of its own: a link in the place of metadata/ or indexes/ would carry
      // the probe (and every later write) out of the project.
      base::Status made = dir == layout.AnalysisDir()
                              ? base::files::MkdirAllReal(layout.MetadataDir(), 0755)
                              : base::Status::Ok();
      if (made.ok()) made = base::files::MkdirAllReal(dir, 0755);
      if (!made.ok()) {
        result.Warnings.push_back(
            fmt::format("Cannot create output directory: {} ({})", dir, made.error().Text()));
        continue;
      }
      if (!probeWritable(dir)) {
        result.Warnings.push_back("No write permission for directory: " + dir);
      }
    }
  }

  if (!storyUsable) return result;
  if (storyError) {
    result.AddError(*storyError);
  } else {
    result.Info.push_back("story/story.json is valid JSON");
  }
  return result;
}

}  // namespace vesk::project
