/*
 * Builds every project path by joining a stored directory with a name constant from layout.h.
 * Names on the root side (story graph, screenplay, index directory and file, artifacts) join
 * root_, and the rest join metadataDir_, so a metadata directory given apart from the root moves
 * only the files inside it. Neither member is checked or changed after construction.
 */
#include "internal/project/layout.h"

#include <utility>

#include "base/paths.h"

namespace vesk::project {

using base::paths::Join;

Layout::Layout(std::string root, std::string metadataDir)
    : root_(std::move(root)), metadataDir_(std::move(metadataDir)) {}

Layout Layout::ForRoot(std::string root) {
  // The metadata path is joined before `root` is moved into the Layout, because the move leaves
  // `root` unspecified.
  std::string metadata = Join(root, kMetadataDirName);
  return Layout(std::move(root), std::move(metadata));
}

std::string Layout::StoryGraph() const { return Join(root_, kStoryJSONPath); }
std::string Layout::Screenplay() const { return Join(root_, kTextFountainPath); }
std::string Layout::IndexDir() const { return Join(root_, kIndexDirName); }
std::string Layout::FeedbackIndex() const {
  return Join(root_, kIndexDirName, kFeedbackIndexName);
}
// Joined to root_ rather than metadataDir_, so this stays at <root>/metadata/artifacts even when
// the metadata directory was resolved elsewhere.
std::string Layout::ArtifactsDir() const { return Join(root_, kArtifactsDirPath); }

std::string Layout::EventLog() const { return Join(metadataDir_, kEventLogName); }
std::string Layout::StoryStateLog() const { return Join(metadataDir_, kStoryStateLogName); }
std::string Layout::SignalLog() const { return Join(metadataDir_, kSignalLogName); }
std::string Layout::GraphCache() const { return Join(metadataDir_, kGraphCacheName); }
std::string Layout::AnalysisDir() const { return Join(metadataDir_, kAnalysisDirName); }
std::string Layout::DaemonLock() const { return Join(metadataDir_, kDaemonLockName); }
std::string Layout::DaemonSocket() const { return Join(metadataDir_, kDaemonSocketName); }

}  // namespace vesk::project
