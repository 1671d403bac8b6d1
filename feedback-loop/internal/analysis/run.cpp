#include "internal/analysis/run.h"

#include <utility>

#include "base/files.h"
#include "base/files_guard.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/ulid.h"
#include "internal/project/layout.h"

namespace vesk::analysis {

namespace json = base::json;

std::string EncodeRunRecord(const RunRecord& record) {
  return json::Indent(json::Encode(record));
}

std::string RunWriter::GenerateRunID() const { return base::NewULID(); }

base::Status RunWriter::WriteRunRecord(const std::string& metadataDir,
                                       const RunRecord& record) const {
  // The identifier names the file; one that could climb out of the analysis
  // directory or name the directory itself is refused before anything is made.
  if (!base::paths::IsSafeComponent(record.RunID)) {
    return base::Error::Wrap("failed to write analysis run record",
                             base::Error("invalid run ID: " + base::text::Quote(record.RunID)));
  }
  std::string dir = project::Layout(/*root=*/"", metadataDir).AnalysisDir();
  // The metadata and analysis directories are written only as directories of
  // their own: a link planted in the place of either would carry the record
  // (and the clearing of stale temporary files) out of the project.
  base::Status s = base::files::MkdirAllReal(metadataDir, 0755);
  if (s.ok()) s = base::files::MkdirReal(dir, 0755);
  if (!s.ok()) return base::Error::Wrap("failed to create analysis directory", s.error());
  // Each run names a new record, so no later write has the same target as
  // one a killed run left half-written: every run clears them all.
  base::files::RemoveStaleTemps(dir, [](std::string_view name) { return name.ends_with(".json"); });
  s = base::files::WriteFileAtomic(base::paths::Join(dir, record.RunID + ".json"),
                                   EncodeRunRecord(record), 0644);
  if (!s.ok()) return base::Error::Wrap("failed to write analysis run record", s.error());
  return base::Status::Ok();
}

}  // namespace vesk::analysis
