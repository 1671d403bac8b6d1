/*
 * Tests for the project loader: Load of a project directory, the Resolve* lookups and their cache,
 * the optional metadata files under metadata/, the JSON-line counter, and upward discovery of a
 * project from a start directory. Each test builds its own tree in a TempDir with the e2e helpers
 * and takes a fresh Loader from NewLoader. Tests that pass relative paths or discover from the
 * working directory wrap their body in InDir. InDir changes both the process working directory and
 * $PWD, and restores both when it goes out of scope.
 */
#include "internal/project/loader.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/cli/testing/e2e.h"

namespace vesk::project {
namespace {

using e2e::MakeDir;
using e2e::MakeProject;
using e2e::TempDir;
using e2e::WriteFile;

// Serialises the info through WriteJSON so the tests compare exact text, key order included; the
// expected strings show lineCount left out for an empty file and for a missing one.
std::string jsonOf(const OptionalMetadataFileInfo& info) {
  base::json::Writer w;
  WriteJSON(w, info);
  return w.Take();
}

// InDir: runs the test body with `dir` as working directory (and $PWD).
class InDir {
 public:
  // The old working directory and $PWD are saved before either changes, so the destructor can
  // restore them; $PWD is set too because discovery from the working directory is expected to keep
  // the spelling $PWD gives.
  explicit InDir(const std::string& dir) : old_(std::filesystem::current_path()) {
    const char* pwd = std::getenv("PWD");
    if (pwd != nullptr) oldPWD_ = pwd;
    std::filesystem::current_path(dir);
    ::setenv("PWD", dir.c_str(), 1);
  }
  // An empty saved value stands for an unset $PWD, so a $PWD that was set but empty comes back
  // unset.
  ~InDir() {
    std::filesystem::current_path(old_);
    if (oldPWD_.empty()) {
      ::unsetenv("PWD");
    } else {
      ::setenv("PWD", oldPWD_.c_str(), 1);
    }
  }

 private:
  std::filesystem::path old_;
  std::string oldPWD_;
};

// Relative paths are taken against the InDir directory and normalised: a trailing slash, a doubled
// slash and a '..' segment all give the same root. A directory with no project files is accepted.
// Errors name the absolute path, and a path through a regular file ('file/sub') counts as missing,
// not as "not a directory".
TEST(LoaderTest, LoadAcceptsDirectoriesOnly) {
  TempDir tmp;
  MakeProject(tmp.Sub("proj"));
  MakeDir(tmp.Sub("empty"));
  WriteFile(tmp.Sub("file"), "x");
  InDir in(tmp.Path());
  struct Case {
    std::string path;
    std::string wantRoot;  // empty: Load fails
    std::string wantError;
  } cases[] = {
      {"proj/", tmp.Sub("proj"), ""},
      {"./proj//story/..", tmp.Sub("proj"), ""},
      {tmp.Sub("proj") + "/", tmp.Sub("proj"), ""},
      {"empty", tmp.Sub("empty"), ""},
      {"file", "", "project path is not a directory: " + tmp.Sub("file")},
      {"missing/x", "", "project path does not exist: " + tmp.Sub("missing/x")},
      {"file/sub", "", "project path does not exist: " + tmp.Sub("file/sub")},
  };
  for (const auto& c : cases) {
    Loader loader = NewLoader();
    base::Status st = loader.Load(c.path);
    if (c.wantRoot.empty()) {
      ASSERT_FALSE(st.ok()) << c.path;
      EXPECT_EQ(st.error().Text(), c.wantError) << c.path;
      // A failed Load on a fresh loader leaves it without a root.
      EXPECT_EQ(loader.GetProjectPath(), "") << c.path;
    } else {
      ASSERT_TRUE(st.ok()) << c.path << ": " << st.error().Text();
      EXPECT_EQ(loader.GetProjectPath(), c.wantRoot) << c.path;
    }
  }
}

// A failed Load does not clear the root set by an earlier successful one.
TEST(LoaderTest, FailedLoadKeepsEarlierRoot) {
  TempDir tmp;
  MakeProject(tmp.Path());
  Loader loader = NewLoader();
  ASSERT_TRUE(loader.Load(tmp.Path()).ok());
  EXPECT_FALSE(loader.Load(tmp.Sub("nope")).ok());
  EXPECT_EQ(loader.GetProjectPath(), tmp.Path());
}

// Load succeeds on an empty directory, and every resolver returns an empty string; the metadata
// map still holds one entry per name in kOptionalMetadataFiles, each missing and unreadable.
TEST(LoaderTest, EmptyDirectoryResolvesNothing) {
  TempDir tmp;
  Loader loader = NewLoader();
  ASSERT_TRUE(loader.Load(tmp.Path()).ok());
  EXPECT_EQ(loader.ResolveStoryJSON(), "");
  EXPECT_EQ(loader.ResolveTextFountain(), "");
  EXPECT_EQ(loader.ResolveMetadataDir(), "");
  EXPECT_TRUE(loader.ResolveOptionalMetadataFiles().empty());
  auto infos = loader.LoadOptionalMetadataFiles();
  ASSERT_EQ(infos.size(), 3u);
  for (std::string_view name : kOptionalMetadataFiles) {
    ASSERT_TRUE(infos.count(std::string(name))) << name;
    EXPECT_EQ(jsonOf(infos[std::string(name)]), R"({"path":"","exists":false,"readable":false})");
  }
}

// With no Load at all, the resolvers give empty strings and nothing is cached;
// LoadOptionalMetadataFiles still reports three entries.
TEST(LoaderTest, ResolversWithoutRootReturnEmpty) {
  Loader loader = NewLoader();
  EXPECT_EQ(loader.GetProjectPath(), "");
  EXPECT_EQ(loader.ResolveStoryJSON(), "");
  EXPECT_EQ(loader.ResolveMetadataDir(), "");
  EXPECT_FALSE(loader.IsPathCached(CachedPath::kStoryJSON));
  EXPECT_EQ(loader.LoadOptionalMetadataFiles().size(), 3u);
}

// Resolution checks the entry's kind: a directory at story/story.json is no story file, and a
// regular file named metadata is no metadata directory. A regular text.fountain resolves.
TEST(LoaderTest, DirectoryNamedLikeAFileIsNotAFile) {
  TempDir tmp;
  MakeDir(tmp.Sub("story/story.json"));
  WriteFile(tmp.Sub("text.fountain"), "x");
  WriteFile(tmp.Sub("metadata"), "not a directory");
  Loader loader = NewLoader();
  ASSERT_TRUE(loader.Load(tmp.Path()).ok());
  EXPECT_EQ(loader.ResolveStoryJSON(), "");
  EXPECT_EQ(loader.ResolveTextFountain(), tmp.Sub("text.fountain"));
  EXPECT_EQ(loader.ResolveMetadataDir(), "");
}

// The expectations show that a path is cached on the second lookup that finds it. Load made the
// first lookup, so the first ResolveStoryJSON caches. A cached path keeps being returned after the
// file is removed. A path that was not found is never cached and is looked up again on every call.
TEST(LoaderTest, CacheKeepsFoundPathsAndLooksAgainForMissingOnes) {
  TempDir tmp;
  MakeProject(tmp.Path());
  Loader loader = NewLoader();
  ASSERT_TRUE(loader.Load(tmp.Path()).ok());
  // Load resolved each path once, from the file system.
  EXPECT_FALSE(loader.IsPathCached(CachedPath::kStoryJSON));
  EXPECT_FALSE(loader.IsPathCached(CachedPath::kTextFountain));
  EXPECT_FALSE(loader.IsPathCached(CachedPath::kMetadataDir));

  std::string story = loader.ResolveStoryJSON();
  EXPECT_EQ(story, tmp.Sub("story/story.json"));
  EXPECT_TRUE(loader.IsPathCached(CachedPath::kStoryJSON));
  // Removing the file shows that the next answer comes from the cache, not from the file system.
  std::filesystem::remove(story);
  EXPECT_EQ(loader.ResolveStoryJSON(), story);
  EXPECT_TRUE(loader.IsPathCached(CachedPath::kStoryJSON));
  // A fresh loader has no root, so it resolves nothing.
  EXPECT_EQ(NewLoader().ResolveStoryJSON(), "");

  // A metadata directory created after Load is found by the next call.
  EXPECT_EQ(loader.ResolveMetadataDir(), "");
  EXPECT_FALSE(loader.IsPathCached(CachedPath::kMetadataDir));
  // The directory is created after Load: the first call that finds it does not cache it, and the
  // second call does.
  MakeDir(tmp.Sub("metadata"));
  EXPECT_EQ(loader.ResolveMetadataDir(), tmp.Sub("metadata"));
  EXPECT_FALSE(loader.IsPathCached(CachedPath::kMetadataDir));
  EXPECT_EQ(loader.ResolveMetadataDir(), tmp.Sub("metadata"));
  EXPECT_TRUE(loader.IsPathCached(CachedPath::kMetadataDir));
}

// With metadata/ present, Load's own lookups find it twice, so it is cached right after Load; the
// story file was looked up once and is not.
TEST(LoaderTest, LoadWarmsTheMetadataDirectory) {
  TempDir tmp;
  MakeProject(tmp.Path());
  MakeDir(tmp.Sub("metadata"));
  Loader loader = NewLoader();
  ASSERT_TRUE(loader.Load(tmp.Path()).ok());
  // ResolveOptionalMetadataFiles asked for the directory a second time.
  EXPECT_TRUE(loader.IsPathCached(CachedPath::kMetadataDir));
  EXPECT_FALSE(loader.IsPathCached(CachedPath::kStoryJSON));
}

TEST(LoaderTest, OptionalMetadataFiles) {
  TempDir tmp;
  MakeProject(tmp.Path());
  // Six lines: object, empty, blanks, not JSON, array, bare number -> 3.
  WriteFile(tmp.Sub("metadata/events.jsonl"), "{\"a\":1}\n\n   \nnot json\n[1,2]\r\n42");
  WriteFile(tmp.Sub("metadata/story-state.jsonl"), "");
  // signals.jsonl is a directory, so ResolveOptionalMetadataFiles leaves it out and its info reads
  // as missing.
  MakeDir(tmp.Sub("metadata/signals.jsonl"));  // a directory is not a file
  Loader loader = NewLoader();
  ASSERT_TRUE(loader.Load(tmp.Path()).ok());

  auto paths = loader.ResolveOptionalMetadataFiles();
  EXPECT_EQ(paths, (std::map<std::string, std::string>{
                       {"events.jsonl", tmp.Sub("metadata/events.jsonl")},
                       {"story-state.jsonl", tmp.Sub("metadata/story-state.jsonl")},
                   }));

  auto infos = loader.LoadOptionalMetadataFiles();
  struct Case {
    const char* name;
    std::string wantJSON;
  } cases[] = {
      {"events.jsonl", R"({"path":")" + tmp.Sub("metadata/events.jsonl") +
                           R"(","exists":true,"lineCount":3,"readable":true})"},
      {"story-state.jsonl", R"({"path":")" + tmp.Sub("metadata/story-state.jsonl") +
                                R"(","exists":true,"readable":true})"},
      {"signals.jsonl", R"({"path":")" + tmp.Sub("metadata/signals.jsonl") +
                            R"(","exists":false,"readable":false})"},
  };
  ASSERT_EQ(infos.size(), 3u);
  for (const auto& c : cases) EXPECT_EQ(jsonOf(infos[c.name]), c.wantJSON) << c.name;
}

// A log larger than the reader's buffer, with one line longer than the
// readers take: that line is passed over as they pass it over, and every
// other line is counted as the whole content is.
TEST(LoaderTest, OptionalMetadataFileLargerThanOneReadBlock) {
  TempDir tmp;
  MakeProject(tmp.Path());
  std::string content;
  for (int i = 0; i < 60000; ++i) {
    if (i % 7 == 0) {
      content += "broken {\n";
    } else {
      content += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(i % 50, 'x') + "\"}\n";
    }
    if (i == 30000) content += "[\"" + std::string(3 << 20, 'y') + "\"]\n";
  }
  content += "{\"last\":true}";  // no final line feed
  WriteFile(tmp.Sub("metadata/signals.jsonl"), content);
  Loader loader = NewLoader();
  ASSERT_TRUE(loader.Load(tmp.Path()).ok());
  auto info = loader.LoadOptionalMetadataFiles()["signals.jsonl"];
  EXPECT_TRUE(info.Readable);
  // countJSONLines over the whole content counts the long array line; the loader's count is one
  // lower because it passes over that line.
  EXPECT_EQ(info.LineCount, countJSONLines(content) - 1);
  // i = 0, 7, ..., 59997 gives 8572 broken lines, and the unterminated last object adds one: 60000
  // - 8572 + 1 = 51429.
  EXPECT_EQ(info.LineCount, 60000 - 8572 + 1);  // every seventh line from 0 is broken
}

// Any single JSON value on a line counts, with spaces and a CR around it allowed. Blank lines, two
// values on one line, and a truncated value count for nothing.
TEST(LoaderTest, CountJSONLines) {
  struct Case {
    std::string_view content;
    int64_t want;
  } cases[] = {
      {"", 0},
      {"\n\n", 0},
      {"{}", 1},
      {"{}\n{}\n", 2},
      {" \"text\" \r\n null \n true\nfalse", 4},
      {"{} {}\n1 2\n{\"a\":", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(countJSONLines(c.content), c.want) << c.content;
}

// The search starts from the normalised start and climbs to the nearest directory holding the full
// set of project markers; it never descends. A missing start and a start that is a file are errors
// of their own.
TEST(LoaderTest, DiscoverProject) {
  TempDir tmp;
  MakeProject(tmp.Sub("proj"));
  MakeDir(tmp.Sub("proj/metadata/analysis"));
  // A directory with only one marker does not stop the search.
  WriteFile(tmp.Sub("proj/draft/text.fountain"), "x");
  MakeDir(tmp.Sub("proj/draft/deeper"));
  // The search never goes down into sub-directories.
  MakeProject(tmp.Sub("outer/inner"));
  WriteFile(tmp.Sub("file"), "x");

  struct Case {
    std::string start;
    std::string want;
    std::string wantError;
  } cases[] = {
      {tmp.Sub("proj"), tmp.Sub("proj"), ""},
      {tmp.Sub("proj/metadata/analysis"), tmp.Sub("proj"), ""},
      {tmp.Sub("proj/draft/deeper/"), tmp.Sub("proj"), ""},
      {tmp.Sub("proj/draft/../story"), tmp.Sub("proj"), ""},
      {tmp.Sub("outer"), "", std::string(kNoProjectFound)},
      {tmp.Sub("missing"), "", "start directory does not exist: " + tmp.Sub("missing")},
      {tmp.Sub("file"), "", "start path is not a directory: " + tmp.Sub("file")},
  };
  for (const auto& c : cases) {
    auto got = Loader::DiscoverProject(c.start);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.start;
      EXPECT_EQ(got.error().Text(), c.wantError) << c.start;
    } else {
      ASSERT_TRUE(got.ok()) << c.start << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.start;
    }
  }
}

// Through a symlinked directory, the result is spelled with the link as in $PWD, not as the
// resolved real path.
TEST(LoaderTest, DiscoverFromWorkingDirectoryKeepsTheUsersSpelling) {
  TempDir tmp;
  MakeProject(tmp.Sub("real"));
  MakeDir(tmp.Sub("real/scenes"));
  std::filesystem::create_directory_symlink(tmp.Sub("real"), tmp.Sub("link"));
  InDir in(tmp.Sub("link/scenes"));
  auto got = Loader::DiscoverProjectFromCWD();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, tmp.Sub("link"));
}

}  // namespace
}  // namespace vesk::project
