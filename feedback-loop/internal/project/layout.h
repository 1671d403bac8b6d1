// Where a story project keeps its files. Every file name of the project is
// spelled here and nowhere else; code that needs a path asks a Layout.
//
//   <root>/manifest.json                    the package's marker and title (the workbench's)
//   <root>/.git/                            the package's version history
//   <root>/story/story.json                 story graph
//   <root>/text.fountain                    screenplay
//   <root>/indexes/feedback-state.json      feedback index
//   <metadata>/events.jsonl                 event log (written by the external tool)
//   <metadata>/story-state.jsonl            story-state log (snapshots)
//   <metadata>/signals.jsonl                signal log
//   <metadata>/.story-graph-cache.json      graph cache of the last snapshot
//   <metadata>/analysis/                    analysis run records
//   <metadata>/.tavik-vesk.daemon.lock      the daemon's project lock
//   <metadata>/tavik-vesk.sock              the daemon's default socket
//   <root>/metadata/artifacts/story-storage.db  graph store (written by the external tool)
//
// <metadata> is <root>/metadata unless the caller resolved it otherwise.
// A Layout only joins names: it never touches the file system.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vesk::project {

// Names relative to the project root.
inline constexpr std::string_view kStoryJSONPath = "story/story.json";
inline constexpr std::string_view kTextFountainPath = "text.fountain";
inline constexpr std::string_view kMetadataDirName = "metadata";
inline constexpr std::string_view kIndexDirName = "indexes";
// Names at the root that belong to the package as a whole: the workbench's
// marker and title, the version history, and the story graph's directory.
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kGitDirName = ".git";
inline constexpr std::string_view kStoryDirName = "story";
// The directory of the external tool's graph store, and the store in it.
inline constexpr std::string_view kArtifactsDirPath = "metadata/artifacts";
inline constexpr std::string_view kGraphStoreName = "story-storage.db";

// Names inside the index directory.
inline constexpr std::string_view kFeedbackIndexName = "feedback-state.json";

// Names inside the metadata directory.
inline constexpr std::string_view kEventLogName = "events.jsonl";
inline constexpr std::string_view kStoryStateLogName = "story-state.jsonl";
inline constexpr std::string_view kSignalLogName = "signals.jsonl";
inline constexpr std::string_view kGraphCacheName = ".story-graph-cache.json";
inline constexpr std::string_view kAnalysisDirName = "analysis";
inline constexpr std::string_view kDaemonLockName = ".tavik-vesk.daemon.lock";
inline constexpr std::string_view kDaemonSocketName = "tavik-vesk.sock";

// The optional metadata files, always handled in this order.
inline constexpr std::array<std::string_view, 3> kOptionalMetadataFiles = {
    kEventLogName, kStoryStateLogName, kSignalLogName};

// Layout: the paths of one project's files. Cheap to copy; immutable.
//
//   project::Layout layout = loader.GetLayout();
//   signal::ReadAll(layout.SignalLog());
class Layout {
 public:
  Layout() = default;
  // Layout: `root` is the project root and `metadataDir` its metadata
  // directory, both used as given (absolute and cleaned by the caller). Either
  // may be empty; paths below an empty directory are then relative names.
  Layout(std::string root, std::string metadataDir);
  // ForRoot: the layout of `root` with its metadata directory at
  // <root>/metadata.
  static Layout ForRoot(std::string root);

  const std::string& Root() const { return root_; }
  const std::string& MetadataDir() const { return metadataDir_; }

  std::string StoryGraph() const;     // <root>/story/story.json
  std::string Screenplay() const;     // <root>/text.fountain
  std::string IndexDir() const;       // <root>/indexes
  std::string FeedbackIndex() const;  // <root>/indexes/feedback-state.json
  std::string ArtifactsDir() const;   // <root>/metadata/artifacts

  std::string EventLog() const;       // <metadata>/events.jsonl
  std::string StoryStateLog() const;  // <metadata>/story-state.jsonl
  std::string SignalLog() const;      // <metadata>/signals.jsonl
  std::string GraphCache() const;     // <metadata>/.story-graph-cache.json
  std::string AnalysisDir() const;    // <metadata>/analysis
  std::string DaemonLock() const;     // <metadata>/.tavik-vesk.daemon.lock
  std::string DaemonSocket() const;   // <metadata>/tavik-vesk.sock

 private:
  std::string root_;
  std::string metadataDir_;
};

}  // namespace vesk::project
