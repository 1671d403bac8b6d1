/*
 * Exercises Loader::Validate on real temporary directories. Each test builds a layout with the e2e
 * helpers, runs Validate, compares the errors, warnings and info lists, and then inspects the disk
 * to see what was and was not created. The tests pin exact message texts and their order, which
 * findings make a result invalid, and that a directory rejected as a project is left as it was.
 */
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/cli/testing/e2e.h"
#include "internal/project/loader.h"

namespace vesk::project {
namespace {

using e2e::MakeDir;
using e2e::MakeProject;
using e2e::ReadFile;
using e2e::TempDir;
using e2e::WriteFile;
using Strings = std::vector<std::string>;

// Serializes a result through WriteJSON. ResultJSON below shows that false flags and empty lists
// are omitted, so a default result is just {"valid":true}.
std::string jsonOf(const DoctorResult& r) {
  base::json::Writer w;
  WriteJSON(w, r);
  return w.Take();
}

// Lists one directory level by name only, hidden files included. The names are sorted so
// comparisons do not depend on the order the file system returns them.
std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DoctorTest, HealthyProject) {
  TempDir tmp;
  MakeProject(tmp.Path());
  WriteFile(tmp.Sub("metadata/signals.jsonl"), "");
  Loader loader = NewLoader();
  // The trailing slash is normalized away, so GetProjectPath later equals the plain temporary
  // path.
  DoctorResult r = loader.Validate(tmp.Path() + "/");
  EXPECT_TRUE(r.Valid);
  EXPECT_FALSE(r.ProjectInvalid);
  EXPECT_EQ(r.Errors, Strings{});
  EXPECT_EQ(r.Warnings, Strings{});
  EXPECT_EQ(r.Info, (Strings{"Metadata directory found: " + tmp.Sub("metadata"),
                             "Optional file found: " + tmp.Sub("metadata/signals.jsonl"),
                             "story/story.json is valid JSON"}));
  EXPECT_EQ(loader.GetProjectPath(), tmp.Path());
  // The output directories stay, the probes do not.
  EXPECT_EQ(dirNames(tmp.Sub("metadata/analysis")), Strings{});
  EXPECT_EQ(dirNames(tmp.Sub("indexes")), Strings{});
  // The path cache is not touched.
  EXPECT_FALSE(loader.IsPathCached(CachedPath::kMetadataDir));
  loader.ResolveMetadataDir();
  EXPECT_FALSE(loader.IsPathCached(CachedPath::kMetadataDir));
}

TEST(DoctorTest, PathProblemsStopAtOnceAndCreateNothing) {
  TempDir tmp;
  WriteFile(tmp.Sub("file"), "x");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {tmp.Sub("file"), "Project path is not a directory: " + tmp.Sub("file")},
      {tmp.Sub("dir/../file"), "Project path is not a directory: " + tmp.Sub("file")},
      {tmp.Sub("missing"), "Project path does not exist: " + tmp.Sub("missing")},
  };
  // Every path here fails before root_ is set, so GetProjectPath stays empty. "dir/../file"
  // resolves lexically even though dir does not exist, so it is reported as the file that is not a
  // directory.
  for (const auto& c : cases) {
    Loader loader = NewLoader();
    DoctorResult r = loader.Validate(c.path);
    EXPECT_EQ(jsonOf(r), R"({"valid":false,"projectInvalid":true,"errors":[)" +
                             base::json::Quote(c.want) + "]}")
        << c.path;
    EXPECT_EQ(loader.GetProjectPath(), "");
  }
  // Only the planted file remains, so no case created output directories or probes.
  EXPECT_EQ(dirNames(tmp.Path()), Strings{"file"});
}

TEST(DoctorTest, EmptyDirectoryMissesBothFiles) {
  TempDir tmp;
  DoctorResult r = NewLoader().Validate(tmp.Path());
  // Both required files are reported, the story graph first.
  EXPECT_EQ(r.Errors, (Strings{"Required file missing: " + tmp.Sub("story/story.json"),
                               "Required file missing: " + tmp.Sub("text.fountain")}));
  EXPECT_EQ(r.Warnings, Strings{});
  EXPECT_EQ(r.Info, Strings{});
  EXPECT_FALSE(r.Valid);
  // A directory rejected as a project gets nothing written into it.
  EXPECT_EQ(dirNames(tmp.Path()), Strings{});
}

// Each case gets a fresh project holding the given story.json. Trailing bytes make the text
// invalid JSON, and arrays and strings parse but are not objects. Null counts as missing the
// field, and both the key and the version are compared exactly, so "1.0.0 " and "v1.0.0" are
// rejected.
TEST(DoctorTest, StoryGraphChecks) {
  struct Case {
    std::string storyJSON;
    std::string wantError;  // empty: accepted
  } cases[] = {
      {R"({"schemaVersion":"1.0.0","scenes":[]})", ""},
      {"not json at all", "story/story.json is not valid JSON"},
      {"{\"schemaVersion\":\"1.0.0\"} trailing", "story/story.json is not valid JSON"},
      {"[1]", "failed to parse story.json: json: cannot unmarshal array into Go value of type "
              "map[string]interface {}"},
      {"\"text\"", "failed to parse story.json: json: cannot unmarshal string into Go value of "
                   "type map[string]interface {}"},
      {"{}", "story.json is missing required 'schemaVersion' field"},
      {"null", "story.json is missing required 'schemaVersion' field"},
      {R"({"SchemaVersion":"1.0.0"})", "story.json is missing required 'schemaVersion' field"},
      {R"({"schemaVersion":1})", "story.json 'schemaVersion' must be a string, got number"},
      {R"({"schemaVersion":true})", "story.json 'schemaVersion' must be a string, got boolean"},
      {R"({"schemaVersion":null})", "story.json 'schemaVersion' must be a string, got null"},
      {R"({"schemaVersion":["1.0.0"]})", "story.json 'schemaVersion' must be a string, got array"},
      {R"({"schemaVersion":{}})", "story.json 'schemaVersion' must be a string, got object"},
      {R"({"schemaVersion":"1.0"})",
       "incompatible schema version '1.0' in story.json. Supported versions: 1.0.0"},
      {R"({"schemaVersion":"1.0.0 "})",
       "incompatible schema version '1.0.0 ' in story.json. Supported versions: 1.0.0"},
      {R"({"schemaVersion":"v1.0.0"})",
       "incompatible schema version 'v1.0.0' in story.json. Supported versions: 1.0.0"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    MakeProject(tmp.Path(), c.storyJSON);
    DoctorResult r = NewLoader().Validate(tmp.Path());
    if (c.wantError.empty()) {
      EXPECT_TRUE(r.Valid) << c.storyJSON;
      EXPECT_EQ(r.Errors, Strings{}) << c.storyJSON;
      ASSERT_FALSE(r.Info.empty());
      EXPECT_EQ(r.Info.back(), "story/story.json is valid JSON");
    } else {
      EXPECT_FALSE(r.Valid) << c.storyJSON;
      EXPECT_TRUE(r.ProjectInvalid) << c.storyJSON;
      EXPECT_EQ(r.Errors, Strings{c.wantError}) << c.storyJSON;
      EXPECT_EQ(r.Info, Strings{}) << c.storyJSON;
    }
  }
}

TEST(DoctorTest, MissingScreenplayStillChecksTheStoryGraph) {
  TempDir tmp;
  WriteFile(tmp.Sub("story/story.json"), R"({"schemaVersion":"1.0.0"})");
  // The screenplay error makes the result invalid, so no output directories are attempted, yet the
  // story graph is still parsed and reported valid.
  DoctorResult r = NewLoader().Validate(tmp.Path());
  EXPECT_FALSE(r.Valid);
  EXPECT_EQ(r.Errors, Strings{"Required file missing: " + tmp.Sub("text.fountain")});
  EXPECT_EQ(r.Info, Strings{"story/story.json is valid JSON"});
}

TEST(DoctorTest, OutputDirectoriesThatCannotBeMadeAreWarnings) {
  TempDir tmp;
  MakeProject(tmp.Path());
  // A file where a directory belongs: neither output directory can be made.
  WriteFile(tmp.Sub("metadata"), "x");
  WriteFile(tmp.Sub("indexes"), "x");
  DoctorResult r = NewLoader().Validate(tmp.Path());
  EXPECT_TRUE(r.Valid);
  ASSERT_EQ(r.Warnings.size(), 2u);
  EXPECT_EQ(r.Warnings[0].rfind("Cannot create output directory: " + tmp.Sub("metadata/analysis") +
                                    " (",
                                0),
            0u)
      << r.Warnings[0];
  EXPECT_EQ(r.Warnings[1].rfind("Cannot create output directory: " + tmp.Sub("indexes") + " (", 0),
            0u)
      << r.Warnings[1];
  EXPECT_EQ(r.Warnings[0].back(), ')');
  // No "Metadata directory found" line appears, because metadata is a file here.
  EXPECT_EQ(r.Info, Strings{"story/story.json is valid JSON"});
}

TEST(DoctorTest, ProbeNeverFollowsOrClobbersPlantedFiles) {
  TempDir tmp;
  MakeProject(tmp.Path());
  // A regular file and a symlink both named .write-test are planted in the output directories. The
  // real probes use names carrying pid, clock stamp and counter and open with O_EXCL|O_NOFOLLOW,
  // so both planted entries stay untouched.
  WriteFile(tmp.Sub("indexes/.write-test"), "keep me");
  WriteFile(tmp.Sub("elsewhere/target"), "precious");
  MakeDir(tmp.Sub("metadata/analysis"));
  std::filesystem::create_symlink(tmp.Sub("elsewhere/target"),
                                  tmp.Sub("metadata/analysis/.write-test"));
  DoctorResult r = NewLoader().Validate(tmp.Path());
  EXPECT_TRUE(r.Valid);
  EXPECT_EQ(r.Warnings, Strings{});
  EXPECT_EQ(ReadFile(tmp.Sub("indexes/.write-test")), "keep me");
  EXPECT_EQ(ReadFile(tmp.Sub("elsewhere/target")), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(tmp.Sub("metadata/analysis/.write-test")));
  // Exactly the planted entries remain, so the probes were written under other names and deleted.
  EXPECT_EQ(dirNames(tmp.Sub("indexes")), Strings{".write-test"});
  EXPECT_EQ(dirNames(tmp.Sub("metadata/analysis")), Strings{".write-test"});
}

TEST(DoctorTest, ResultJSON) {
  DoctorResult ok;
  ok.Info = {"a <b>"};
  EXPECT_EQ(jsonOf(ok), R"({"valid":true,"info":["a \u003cb\u003e"]})");
  DoctorResult bad;
  bad.AddError("e1");
  bad.Warnings = {"w1"};
  EXPECT_EQ(jsonOf(bad), R"({"valid":false,"projectInvalid":true,"errors":["e1"],"warnings":["w1"]})");
  EXPECT_EQ(jsonOf(DoctorResult{}), R"({"valid":true})");
}

}  // namespace
}  // namespace vesk::project
