/*
 * Tests for loadAnalysisIndex and its helpers. The first test copies a sample project into a
 * package, runs tavik-vesk to add a real analysis record, and writes files that exercise path,
 * content and name inference. It also adds hostile entries (a FIFO, links, a sparse file) and then
 * checks all three ID sets. The remaining tests cover a missing or misplaced analysis directory, a
 * link in its place, the path taking priority over the name, and table cases for key search, kind
 * inference and file-name IDs.
 */
#include "internal/views/project/analysis_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "testing/files.h"
#include "testing/process.h"

namespace workbench::views::project {
namespace {

// Duplicate IDs in the list collapse into one entry, as they would in the scanned sets.
idSet Set(std::initializer_list<std::string> ids) {
  idSet out;
  for (const std::string& id : ids) out[id] = true;
  return out;
}

// A document nested `depth` levels deep, objects and arrays alternating,
// with the scene ID in the innermost object.
std::string DeepDocument(int depth) {
  // For depth 3 the loop makes "{\"a\":[" and "]}", giving {"a":[{"scene_id":"scn_deep"}]}:
  // depth-1 wrappers plus the innermost object, so 10000 yields exactly 10000 levels.
  std::string open, close;
  for (int i = 1; i < depth; ++i) {
    if (i % 2 == 1) {
      open += "{\"a\":";
      close = "}" + close;
    } else {
      open += "[";
      close = "]" + close;
    }
  }
  // The innermost level: an object (after an odd count of levels, inside an
  // array or an object alike).
  return open + "{\"scene_id\":\"scn_deep\"}" + close;
}

// A fatal assertion in a void helper returns only from the helper, so the calling test keeps
// running after a failed link.
void Symlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

TEST(AnalysisIndexTest, OneTreeOfGoodAndHostileFiles) {
  testkit::TempDir dir;
  const std::string pkg = dir.Sub("Film.zezi");
  testkit::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", pkg);

  // A real run record of the feedback loop shares the directory.
  testkit::RunResult analyze =
      testkit::Run(testkit::Program("tavik-vesk"), {"analyze", "--project", pkg});
  ASSERT_EQ(analyze.Status, 0) << analyze.Stderr;
  const std::string a = pkg + "/metadata/analysis/";
  base::Result<std::vector<base::files::DirEntry>> records = base::files::ReadDir(a);
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 1u);
  // Only the length is checked: a 26-character stem plus five more. The expected sets below list
  // only IDs from files this test writes, so this record is expected to add none.
  EXPECT_EQ(records->front().name.size(), 26u + 5u) << records->front().name;

  // Kinds and IDs from the path, the content and the name.
  testkit::WriteFile(a + "r1/scene/x.json", R"({"scene_id": "  scn_001 "})");
  // The content does not parse, so the kind comes from the path and the ID from the name, kept as
  // spelled.
  testkit::WriteFile(a + "r1/character/CHR_Anna.json", "{not json");
  // The top-level "id" is found before the nested "location_id", so "loc_deep" must not appear.
  testkit::WriteFile(a + "r1/location/own.json",
                     R"({"inner": {"location_id": "loc_deep"}, "id": "loc_own"})");
  // Neither the path nor a kind key decides, so the "type" text mentioning location does.
  testkit::WriteFile(a + "misc/report.json",
                     R"({"type": "Location analysis", "target_id": "loc_9"})");
  // Nothing gives a kind, so "abc" lands in no set.
  testkit::WriteFile(a + "misc/notes.json", R"({"id": "abc"})");
  // No kind is given, yet "scene_7" is expected among the scenes.
  testkit::WriteFile(a + "misc/summary.json", R"({"id": "scene_7"})");
  // "scn_" is no longer than the prefix, and the empty content does not parse, so nothing counts.
  testkit::WriteFile(a + "misc/scn_.json", "");
  // The top-level array's "scn_array" is expected not to count; the name's "scn_4" does.
  testkit::WriteFile(a + "misc/analysis-scn_4.final.json", R"([{"scene_id": "scn_array"}])");
  testkit::WriteFile(a + "misc/upper.JSON", R"({"location_id": "loc_upper"})");
  // ".bak" is the last extension, so the file is not scanned and "loc_bak" is absent.
  testkit::WriteFile(a + "misc/loc_bak.json.bak", R"({"location_id": "loc_bak"})");
  // The numeric "scene_id" is skipped and the nested text is taken.
  testkit::WriteFile(a + "misc/number.json",
                     R"({"scene_id": 12, "nested": {"scene_id": "scn_nested"}})");
  // The only ID is a number, so the name supplies "scn_num5".
  testkit::WriteFile(a + "misc/scn_num5.json", R"({"scene_id": 12})");
  testkit::WriteFile(a + "misc/norm.json", R"({" Scene-ID ": "scn_norm"})");
  testkit::WriteFile(a + "misc/deep.json", DeepDocument(10000));
  // One level deeper than deep.json; it is expected to count by its name "scn_toodeep".
  testkit::WriteFile(a + "misc/scn_toodeep.json", DeepDocument(10001));
  // Invalid UTF-8 in another member must not stop "scn_utf8" from counting.
  testkit::WriteFile(a + "misc/utf8.json",
                     "{\"note\": \"bad \xff\xfe\", \"scene_id\": \"scn_utf8\"}");
  // The directory is walked into despite its ".json" name, so "scn_inside" counts.
  testkit::MakeDir(a + "misc/scn_dir.json");  // a directory is never a file
  testkit::WriteFile(a + "misc/scn_dir.json/inside.json", R"({"scene_id": "scn_inside"})");

  // Hostile entries: each would block, never end, fail or mislead if read.
  // What is not a regular file counts for nothing, its name included (the
  // pane could show no analysis for it); a regular file too large to read
  // counts by its name.
  const std::string h = a + "hostile/";
  testkit::MakeDir(h);
  // Opening a FIFO for reading would block with no writer; "scn_fifo" must not appear.
  ASSERT_EQ(::mkfifo((h + "scn_fifo.json").c_str(), 0644), 0);
  // A device that never ends; no "scn_zero".
  Symlink("/dev/zero", h + "scn_zero.json");
  Symlink(h + "nowhere", h + "scn_dangling.json");
  // A link to itself fails to resolve, like the dangling link above.
  Symlink(h + "scn_loop.json", h + "scn_loop.json");
  testkit::WriteFile(dir.Sub("elsewhere/scn_outside.json"), R"({"scene_id": "scn_outside"})");
  // A link to a directory is neither filed nor followed, so "scn_outside" stays out.
  Symlink(dir.Sub("elsewhere"), h + "d.json");
  {
    // The block ends the descriptor's scope before the scan. Truncating to 1 GiB exceeds the 16
    // MiB limit, so "scn_wrong" is never read and the name gives "scn_sparse".
    base::Result<base::Fd> f = base::fd::Open(h + "scn_sparse.json", O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(base::fd::WriteAll(f->get(), R"({"scene_id": "scn_wrong"})", "sparse").ok());
    ASSERT_EQ(::ftruncate(f->get(), int64_t{1} << 30), 0);
  }

  analysisIndex index = loadAnalysisIndex(pkg);
  // The streamed message is evaluated only on failure, that is, only when err holds a value.
  ASSERT_FALSE(index.err) << index.err->Text();
  EXPECT_EQ(index.sceneIDs,
            Set({"scn_001", "scene_7", "scn_4", "scn_nested", "scn_num5", "scn_norm", "scn_deep",
                 "scn_toodeep", "scn_utf8", "scn_inside", "scn_sparse"}));
  EXPECT_EQ(index.characterIDs, Set({"CHR_Anna"}));
  EXPECT_EQ(index.locationIDs, Set({"loc_own", "loc_9", "loc_upper"}));
}

TEST(AnalysisIndexTest, DirectoryMissingOrNotADirectory) {
  testkit::TempDir dir;
  analysisIndex missing = loadAnalysisIndex(dir.Sub("none.zezi"));
  EXPECT_FALSE(missing.err);
  EXPECT_TRUE(missing.sceneIDs.empty());

  // A file in place of the directory gives empty sets and no error.
  testkit::WriteFile(dir.Sub("file.zezi/metadata/analysis"), "x");
  analysisIndex file = loadAnalysisIndex(dir.Sub("file.zezi"));
  EXPECT_FALSE(file.err);
  EXPECT_TRUE(file.sceneIDs.empty() && file.characterIDs.empty() && file.locationIDs.empty());

  // `metadata` is a file: the status query itself fails.
  testkit::WriteFile(dir.Sub("broken.zezi/metadata"), "x");
  analysisIndex broken = loadAnalysisIndex(dir.Sub("broken.zezi"));
  // The assertion stops the test before err is dereferenced while empty.
  ASSERT_TRUE(broken.err);
  EXPECT_EQ(broken.err->Text(),
            "stat " + dir.Sub("broken.zezi/metadata/analysis") + ": not a directory");
  EXPECT_TRUE(broken.sceneIDs.empty());
}

// The analysis directory is the package's own: a link in its place, to
// another package's analyses or to "/", counts nothing.
TEST(AnalysisIndexTest, ALinkInPlaceOfTheDirectoryCountsNothing) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Sub("other.zezi/metadata/analysis/r1/scene/scn_001.json"),
                     R"({"scene_id": "scn_001"})");
  // This creates the metadata directory so that the link can be placed inside it.
  testkit::WriteFile(dir.Sub("linked.zezi/metadata/keep"), "");
  ASSERT_EQ(::symlink(dir.Sub("other.zezi/metadata/analysis").c_str(),
                      dir.Sub("linked.zezi/metadata/analysis").c_str()),
            0);
  analysisIndex index = loadAnalysisIndex(dir.Sub("linked.zezi"));
  EXPECT_FALSE(index.err);
  EXPECT_TRUE(index.sceneIDs.empty() && index.characterIDs.empty() && index.locationIDs.empty());
}

TEST(AnalysisIndexTest, PackageBelowADirectoryNamedScenes) {
  testkit::TempDir dir;
  const std::string pkg = dir.Sub("scenes/Film.zezi");
  testkit::WriteFile(pkg + "/metadata/analysis/misc/notes.json", R"({"id": "abc"})");
  testkit::WriteFile(pkg + "/metadata/analysis/misc/loc_1.json", "");
  analysisIndex index = loadAnalysisIndex(pkg);
  // "/scenes/" above the package is part of the lower-cased path, so every file here is a scene.
  EXPECT_EQ(index.sceneIDs, Set({"abc"}));
  // loc_1.json is a scene by path, and "loc_" is not a scene prefix, so it gives no ID.
  EXPECT_TRUE(index.locationIDs.empty()) << "the path's kind wins over the name's prefix";
}

TEST(AnalysisIndexTest, KeySearch) {
  const std::vector<std::string_view> keys = {"scene_id", "id"};
  struct Case {
    const char* doc;
    std::string want;
  };
  // The cases check, in order: own members before nested ones, skipped blanks, skipped non-texts
  // with a normalized "ID", array order ("first" beats "second"), a top-level array, a match
  // inside an object-valued member, and a bare string.
  const std::vector<Case> cases = {
      {R"({"deep": {"scene_id": "inner"}, "id": " outer "})", "outer"},
      {R"({"scene_id": "  ", "x": {"id": "nested"}})", "nested"},
      {R"({"scene_id": 12, "id": null, "list": [1, {"ID": "from-list"}]})", "from-list"},
      {R"({"x": [{"y": 1}, [{"scene-id": "first"}], {"id": "second"}]})", "first"},
      {R"([{"a": 1}, {"scene_id": "in-array"}])", "in-array"},
      {R"({"scene_id": {"id": "object-value"}})", "object-value"},
      {R"("scene_id")", ""},
      {R"({"name": "x"})", ""},
  };
  for (const Case& c : cases) {
    base::Result<nlohmann::json> doc = base::json::Parse(c.doc);
    ASSERT_TRUE(doc.ok()) << c.doc;
    EXPECT_EQ(findFirstStringByKeys(*doc, keys), c.want) << c.doc;
  }
  EXPECT_EQ(normalizeKey(" Scene-ID "), "scene_id");
  // Camel case is only lower-cased, not split.
  EXPECT_EQ(normalizeKey("sceneId"), "sceneid");
}

TEST(AnalysisIndexTest, KindFromPayload) {
  struct Case {
    const char* path;
    const char* doc;
    analysisKind want;
  };
  // The path matches in any case and beats the payload. Among keys, scene beats character and
  // character beats location. A blank scene text falls through to the "kind" text. "/scenery/" is
  // not "/scene/".
  const std::vector<Case> cases = {
      {"/p/a/Scenes/x.json", "{}", analysisKind::scene},
      {"/p/a/character/x.json", R"({"scene_id": "s"})", analysisKind::character},
      {"/p/a/x.json", R"({"character": "c", "scene": "s"})", analysisKind::scene},
      {"/p/a/x.json", R"({"location": "l", "characterId": "c"})", analysisKind::character},
      {"/p/a/x.json", R"({"locationid": "l"})", analysisKind::location},
      {"/p/a/x.json", R"({"scene": "  ", "kind": " CHARACTER arc"})", analysisKind::character},
      {"/p/a/x.json", R"({"entity_type": "location"})", analysisKind::location},
      {"/p/a/x.json", R"({"type": "story"})", analysisKind::unclassified},
      {"/p/a/scenery/x.json", R"({})", analysisKind::unclassified},
  };
  for (const Case& c : cases) {
    base::Result<nlohmann::json> doc = base::json::Parse(c.doc);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(inferAnalysisKind(c.path, &*doc), c.want) << c.path << " " << c.doc;
  }
  EXPECT_EQ(inferAnalysisKind("/p/a/x.json", nullptr), analysisKind::unclassified);
}

TEST(AnalysisIndexTest, IDFromFileName) {
  struct Case {
    const char* path;
    analysisKind kind;
    std::string want;
  };
  // "analysis-scn_4.final" splits into analysis, scn_4 and final. The non-ASCII "é" splits
  // "loc_é1" into "loc_" and "1", so "location_2" is the first longer match. A name with no
  // prefixed token gives "".
  const std::vector<Case> cases = {
      {"/a/analysis-scn_4.final.json", analysisKind::unclassified, "scn_4"},
      {"/a/scn_.json", analysisKind::unclassified, ""},
      {"/a/.json", analysisKind::unclassified, ""},
      {"/a/CHR_Anna.json", analysisKind::character, "CHR_Anna"},
      {"/a/CHR_Anna.json", analysisKind::scene, ""},
      {"/a/x loc_é1 location_2.json", analysisKind::location, "location_2"},
      {"/a/char_1-chr_2.json", analysisKind::character, "char_1"},
      {"/a/Scene_9.json", analysisKind::unclassified, "Scene_9"},
      {"/a/01J9ZQ3V7W8X9Y0A1B2C3D4E5F.json", analysisKind::unclassified, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inferIDFromFilename(c.path, c.kind), c.want) << c.path;
  }
}

}  // namespace
}  // namespace workbench::views::project
