/*
 * Pins the exact path each Layout accessor returns in three cases: a layout built by ForRoot, a
 * layout whose metadata directory is given apart from the root, and a layout at the file-system
 * root. Because every other module asks a Layout for its paths, a failure here means a renamed
 * project file.
 */
#include "internal/project/layout.h"

#include <gtest/gtest.h>

namespace vesk::project {
namespace {

TEST(LayoutTest, NamesEveryProjectFile) {
  Layout l = Layout::ForRoot("/p/film");
  EXPECT_EQ(l.Root(), "/p/film");
  EXPECT_EQ(l.MetadataDir(), "/p/film/metadata");
  EXPECT_EQ(l.StoryGraph(), "/p/film/story/story.json");
  EXPECT_EQ(l.Screenplay(), "/p/film/text.fountain");
  EXPECT_EQ(l.IndexDir(), "/p/film/indexes");
  EXPECT_EQ(l.FeedbackIndex(), "/p/film/indexes/feedback-state.json");
  EXPECT_EQ(l.EventLog(), "/p/film/metadata/events.jsonl");
  EXPECT_EQ(l.StoryStateLog(), "/p/film/metadata/story-state.jsonl");
  EXPECT_EQ(l.SignalLog(), "/p/film/metadata/signals.jsonl");
  EXPECT_EQ(l.GraphCache(), "/p/film/metadata/.story-graph-cache.json");
  EXPECT_EQ(l.AnalysisDir(), "/p/film/metadata/analysis");
  EXPECT_EQ(l.DaemonLock(), "/p/film/metadata/.tavik-vesk.daemon.lock");
  EXPECT_EQ(l.DaemonSocket(), "/p/film/metadata/tavik-vesk.sock");
}

// Root-side names must keep following the root while metadata-side names follow the separately
// given directory.
TEST(LayoutTest, MetadataDirectoryGivenApartFromTheRoot) {
  // The index stays beside the story, whatever the metadata directory is.
  Layout l("/p/film", "/elsewhere/meta");
  EXPECT_EQ(l.SignalLog(), "/elsewhere/meta/signals.jsonl");
  EXPECT_EQ(l.FeedbackIndex(), "/p/film/indexes/feedback-state.json");

  // Only the metadata directory known: its files are still named.
  Layout meta("", "/m");
  // An empty root does not stop metadata-side names from being absolute, since they join only
  // metadataDir_.
  EXPECT_EQ(meta.AnalysisDir(), "/m/analysis");
}

// Joining onto "/" must give "/metadata", not "//metadata", for both root-side and metadata-side
// names.
TEST(LayoutTest, RootOfTheFileSystemJoinsWithoutDoubleSlash) {
  Layout l = Layout::ForRoot("/");
  EXPECT_EQ(l.MetadataDir(), "/metadata");
  EXPECT_EQ(l.FeedbackIndex(), "/indexes/feedback-state.json");
}

}  // namespace
}  // namespace vesk::project
