/*
 * Tests the story graph reader, writer and traverser through real files. Parse cases write their
 * text into a temporary story/story.json and read it with Parser, so failures carry its wrapping
 * prefix; traversals are checked both as counts and as encoded JSON.
 */
#include "internal/story/graph.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/story/test_util.h"

namespace vesk::story {
namespace {

using ::testing::StartsWith;
using testing::TempDir;

// Writes the text into a fresh temporary directory and parses it from there.
base::Result<StoryGraph> ParseText(const std::string& json) {
  TempDir dir;
  return Parser().Parse(dir.Write("story/story.json", json));
}

// Encodes a traversal with the record writer, so the expected strings pin key order and the []
// written for absent lists.
std::string TraverseJSON(const StoryGraph& g) {
  base::json::Writer w;
  WriteJSON(w, NewTraverser(g).Traverse());
  return w.Take();
}

TEST(StoryGraphParseTest, EmptyDocuments) {
  // An empty object, a null document, padding whitespace and a lone schemaVersion all leave the
  // three lists nullopt.
  for (const char* text : {"{}", "null", "  {}\n", "{\"schemaVersion\":\"2.0.0\"}"}) {
    auto g = ParseText(text);
    ASSERT_TRUE(g.ok()) << text << ": " << g.error().Text();
    EXPECT_FALSE(g->Story.Scenes.has_value()) << text;
    EXPECT_FALSE(g->Story.Characters.has_value()) << text;
    EXPECT_FALSE(g->Story.Locations.has_value()) << text;
    TraverseResult r = NewTraverser(*g).Traverse();
    EXPECT_EQ(r.SceneCount, 0);
    // Absent lists still come out as [] with zero counts, whereas EncodeStoryGraph writes them as
    // null.
    EXPECT_EQ(TraverseJSON(*g),
              R"({"scenes":[],"characters":[],"locations":[],"sceneCount":0,)"
              R"("characterCount":0,"locationCount":0})");
  }
}

TEST(StoryGraphParseTest, RejectsWrongTypesAndBadDocuments) {
  // Each entry fails in decoding rather than reading: non-object top levels, empty, truncated or
  // trailing text, and a wrong JSON type at any depth.
  const std::vector<std::string> bad = {
      "[]",
      "\"story\"",
      "5",
      "",
      "{",
      "{} {}",
      "{\"schemaVersion\":1}",
      "{\"story\":[]}",
      "{\"story\":{\"title\":5}}",
      "{\"story\":{\"scenes\":5}}",
      "{\"story\":{\"scenes\":{}}}",
      "{\"story\":{\"scenes\":[5]}}",
      "{\"story\":{\"scenes\":[{\"type\":true}]}}",
      "{\"story\":{\"characters\":[{\"traits\":\"brave\"}]}}",
      "{\"story\":{\"characters\":[{\"traits\":[1]}]}}",
      "{\"story\":{\"characters\":[{\"relationships\":{\"c2\":1}}]}}",
      "{\"story\":{\"characters\":[{\"relationships\":[]}]}}",
      "{\"story\":{\"locations\":[{\"name\":{}}]}}",
      // A case variant of a key fills its field, so its type counts too.
      "{\"Story\":{\"SCENES\":\"x\"}}",
  };
  for (const auto& text : bad) {
    auto g = ParseText(text);
    ASSERT_FALSE(g.ok()) << text;
    EXPECT_THAT(g.error().Text(), StartsWith("failed to parse story.json: ")) << text;
  }
}

TEST(StoryGraphParseTest, KeysNullsAndLists) {
  // Mixes key cases, unknown keys, a null scene element, a null voice, an empty traits list and
  // null locations.
  auto g = ParseText(R"({
    "schemaVersion": "1.0.0",
    "unknown": {"deep": [1, 2]},
    "Story": {
      "ID": "st1",
      "TITLE": "Variant",
      "extra": true,
      "scenes": [{"Id": "s1", "title": "Opening", "TYPE": "scene", "x": 1}, null],
      "characters": [{"id": "c1", "name": "Ann", "voice": null, "traits": [],
                      "relationships": {"c2": "friend", "c0": "sister"}}],
      "locations": null
    }
  })");
  ASSERT_TRUE(g.ok()) << g.error().Text();
  EXPECT_EQ(g->SchemaVersion, "1.0.0");
  const Story& s = g->Story;
  EXPECT_EQ(s.ID, "st1");
  EXPECT_EQ(s.Title, "Variant");
  ASSERT_TRUE(s.Scenes.has_value());
  ASSERT_EQ(s.Scenes->size(), 2u);
  EXPECT_EQ((*s.Scenes)[0].ID, "s1");
  EXPECT_EQ((*s.Scenes)[0].Type, "scene");
  EXPECT_EQ((*s.Scenes)[1].ID, "");  // null element: an empty scene
  ASSERT_TRUE(s.Characters.has_value());
  const Character& c = (*s.Characters)[0];
  EXPECT_EQ(c.Voice, "");
  ASSERT_TRUE(c.Traits.has_value());  // present, empty
  EXPECT_TRUE(c.Traits->empty());
  EXPECT_EQ(c.Relationships.size(), 2u);
  // An explicit null leaves the list absent, the same as a missing key.
  EXPECT_FALSE(s.Locations.has_value());

  // Written back: unknown keys gone, empty voice/traits left out,
  // relationships sorted, absent locations as null.
  EXPECT_EQ(EncodeStoryGraph(*g),
            R"({"schemaVersion":"1.0.0","story":{"id":"st1","title":"Variant",)"
            R"("scenes":[{"id":"s1","title":"Opening","type":"scene"},{"id":"","title":"","type":""}],)"
            R"("characters":[{"id":"c1","name":"Ann","relationships":{"c0":"sister","c2":"friend"}}],)"
            R"("locations":null}})");
}

TEST(StoryGraphParseTest, MissingFile) {
  TempDir dir;
  std::string path = dir.Join("story.json");
  auto g = Parser().Parse(path);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().Text(),
            "failed to read story.json: open " + path + ": no such file or directory");
  // An empty path and a directory both fail at the read step; only the wrapping prefix is pinned.
  auto empty = Parser().Parse("");
  ASSERT_FALSE(empty.ok());
  EXPECT_THAT(empty.error().Text(), StartsWith("failed to read story.json: "));
  // A directory where the file should be.
  auto directory = Parser().Parse(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_THAT(directory.error().Text(), StartsWith("failed to read story.json: "));
}

TEST(TraverserTest, FlattensInFileOrderAndSharesTheStory) {
  auto g = ParseText(R"({"story":{
    "scenes":[{"id":"s2"},{"id":"s1"}],
    "characters":[{"id":"c1","name":"Ann","traits":["brave"]}],
    "locations":[]}})");
  ASSERT_TRUE(g.ok()) << g.error().Text();
  Traverser t = NewTraverser(*g);
  // GetStory hands back the graph's own record, not a copy, so the addresses match.
  EXPECT_EQ(&t.GetStory(), &g->Story);
  // Traverse keeps file order, s2 before s1, instead of sorting by id.
  TraverseResult r = t.Traverse();
  EXPECT_EQ(r.SceneCount, 2);
  EXPECT_EQ(r.CharacterCount, 1);
  EXPECT_EQ(r.LocationCount, 0);
  // A non-empty traits list is written, while the empty voice and relationships are left out.
  EXPECT_EQ(TraverseJSON(*g),
            R"({"scenes":[{"id":"s2","title":"","type":""},{"id":"s1","title":"","type":""}],)"
            R"("characters":[{"id":"c1","name":"Ann","traits":["brave"]}],"locations":[],)"
            R"("sceneCount":2,"characterCount":1,"locationCount":0})");
}

}  // namespace
}  // namespace vesk::story
