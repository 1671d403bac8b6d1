/*
 * Tests the helpers the watch loop builds on: snapshotWatchedFiles records a state for each path
 * (a flag, the size and a nanosecond modification time), diffWatchedFiles compares two snapshots
 * and returns the changed paths sorted, and containsPath looks a path up in a list. The tests pin
 * modification times with utimensat, so whether a change is seen depends only on the recorded
 * state, not on when the writes happened.
 */
#include "internal/daemon/watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/files.h"

namespace vesk::daemon {
namespace {

using testkit::TempDir;

// setTime: sets the modification time exactly, so a test never depends on
// two writes falling into different clock ticks.
void setTime(const std::string& path, int64_t sec, long nsec) {
  // Both entries set the access and modification times to the same instant; a flags argument of 0
  // follows symlinks, so calling it on a link path sets the target's times.
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(SnapshotWatchedFilesTest, StatesOfPresentMissingAndLinkedPaths) {
  TempDir dir;
  std::string file = dir.Sub("story/story.json");
  testkit::WriteFile(file, "12345");
  setTime(file, 1700000000, 123456789);
  std::string link = dir.Sub("link.json");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  std::string missing = dir.Sub("metadata/events.jsonl");
  std::string underFile = file + "/x";

  watchedFileSnapshot snap = snapshotWatchedFiles({file, link, missing, underFile});
  ASSERT_EQ(snap.size(), 4u);
  // The stored time is seconds times 1e9 plus nanoseconds: 1700000000 s and 123456789 ns give
  // 1700000000123456789.
  EXPECT_EQ(snap[file], (watchedFileState{true, 5, 1700000000123456789}));
  // A link shows its target, not itself.
  EXPECT_EQ(snap[link], (watchedFileState{true, 5, 1700000000123456789}));
  // A missing path and a path below a regular file both give the default state rather than an
  // error.
  EXPECT_EQ(snap[missing], (watchedFileState{}));
  EXPECT_EQ(snap[underFile], (watchedFileState{}));
}

TEST(DiffWatchedFilesTest, Table) {
  const watchedFileState a{true, 10, 1000};
  struct Case {
    const char* name;
    watchedFileSnapshot previous;
    watchedFileSnapshot current;
    std::vector<std::string> changed;
  };
  // A path counts as changed when its state differs or it has no earlier entry, even if that state
  // is the default; paths found only in previous are ignored; the output is in byte order, so
  // "/p/B" comes before "/p/a" and the UTF-8 "/p/é" comes last.
  const Case cases[] = {
      {"unchanged", {{"/p/a", a}, {"/p/b", {}}}, {{"/p/a", a}, {"/p/b", {}}}, {}},
      {"appeared", {{"/p/a", {}}}, {{"/p/a", a}}, {"/p/a"}},
      {"disappeared", {{"/p/a", a}}, {{"/p/a", {}}}, {"/p/a"}},
      {"size", {{"/p/a", a}}, {{"/p/a", {true, 11, 1000}}}, {"/p/a"}},
      {"time only", {{"/p/a", a}}, {{"/p/a", {true, 10, 1001}}}, {"/p/a"}},
      {"no earlier entry", {}, {{"/p/a", {}}}, {"/p/a"}},
      {"only in previous", {{"/p/a", a}, {"/p/gone", a}}, {{"/p/a", a}}, {}},
      {"sorted in byte order",
       {},
       {{"/p/b", a}, {"/p/B", a}, {"/p/a", a}, {"/p/\xc3\xa9", a}},
       {"/p/B", "/p/a", "/p/b", "/p/\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diffWatchedFiles(c.previous, c.current), c.changed);
  }
}

TEST(DiffWatchedFilesTest, SeesWritesThroughSnapshots) {
  TempDir dir;
  std::string story = dir.Sub("story.json");
  testkit::WriteFile(story, "{}");
  std::string events = dir.Sub("events.jsonl");
  setTime(story, 1700000000, 0);
  const std::vector<std::string> paths = {story, events};
  watchedFileSnapshot first = snapshotWatchedFiles(paths);
  EXPECT_TRUE(diffWatchedFiles(first, snapshotWatchedFiles(paths)).empty());

  testkit::WriteFile(dir.Sub("events.jsonl"), "{}\n");
  // A change of one nanosecond alone is enough to be seen.
  setTime(story, 1700000000, 1);  // touched, same content
  watchedFileSnapshot second = snapshotWatchedFiles(paths);
  EXPECT_EQ(diffWatchedFiles(first, second), (std::vector<std::string>{events, story}));

  // Rewritten with the same size and the same time stamp: not seen.
  testkit::WriteFile(dir.Sub("story.json"), "[]");
  // Rewriting "{}" as "[]" keeps the size, and restoring the time hides the rewrite, because
  // detection compares only size and time.
  setTime(story, 1700000000, 1);
  EXPECT_TRUE(diffWatchedFiles(second, snapshotWatchedFiles(paths)).empty());
}

TEST(ContainsPathTest, ExactAndCaseSensitive) {
  const std::vector<std::string> paths = {"/p/story/story.json", "/p/metadata/events.jsonl"};
  EXPECT_TRUE(containsPath(paths, "/p/metadata/events.jsonl"));
  // Matching compares the exact strings: a case difference or a trailing slash does not match.
  EXPECT_FALSE(containsPath(paths, "/p/Metadata/events.jsonl"));
  EXPECT_FALSE(containsPath(paths, "/p/metadata/events.jsonl/"));
  EXPECT_FALSE(containsPath({}, ""));
}

}  // namespace
}  // namespace vesk::daemon
