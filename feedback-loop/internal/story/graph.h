// The story graph (story/story.json): its records, its reader and the
// flattening walk over it.
//
// Lists are std::optional: a list that was absent or null in the file stays
// nullopt and is written back as null, a present empty list is written as [].
// The state hash and the graph cache depend on that difference.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/json.h"
#include "base/record.h"

namespace vesk::story {

struct Scene {
  std::string ID;     // "id"
  std::string Title;  // "title"
  std::string Type;   // "type": "scene", "act" or "sequence" for the rules

  static constexpr auto JSONRecord() {
    using base::json::Member;
    return base::json::Record<Scene>("story.Scene", Member("id", &Scene::ID),
                                     Member("title", &Scene::Title), Member("type", &Scene::Type));
  }
};

struct Character {
  std::string ID;     // "id"
  std::string Name;   // "name", matched against screenplay cues
  std::string Voice;  // "voice", omitted when empty
  std::optional<std::vector<std::string>> Traits;  // "traits", omitted when empty
  // "relationships": other character's id -> relation word; omitted when empty,
  // written with keys in byte order.
  std::map<std::string, std::string> Relationships;

  static constexpr auto JSONRecord() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using C = Character;
    return base::json::Record<C>("story.Character", Member("id", &C::ID),
                                 Member("name", &C::Name), Member("voice", &C::Voice, kOmitEmpty),
                                 Member("traits", &C::Traits, kOmitEmpty),
                                 Member("relationships", &C::Relationships, kOmitEmpty));
  }
};

struct Location {
  std::string ID;    // "id"
  std::string Name;  // "name"

  static constexpr auto JSONRecord() {
    using base::json::Member;
    return base::json::Record<Location>("story.Location", Member("id", &Location::ID),
                                        Member("name", &Location::Name));
  }
};

struct Story {
  std::string ID;     // "id"
  std::string Title;  // "title"
  std::optional<std::vector<Scene>> Scenes;          // in story order
  std::optional<std::vector<Character>> Characters;  // "characters"
  std::optional<std::vector<Location>> Locations;    // "locations"

  static constexpr auto JSONRecord() {
    using base::json::Member;
    using S = Story;
    return base::json::Record<S>("story.Story", Member("id", &S::ID), Member("title", &S::Title),
                                 Member("scenes", &S::Scenes),
                                 Member("characters", &S::Characters),
                                 Member("locations", &S::Locations));
  }
};

struct StoryGraph {
  std::string SchemaVersion;  // "schemaVersion"; only the doctor checks it
  vesk::story::Story Story;   // "story"

  static constexpr auto JSONRecord() {
    using base::json::Member;
    return base::json::Record<StoryGraph>("story.StoryGraph",
                                          Member("schemaVersion", &StoryGraph::SchemaVersion),
                                          Member("story", &StoryGraph::Story));
  }
};

// TraverseResult: the flattened graph. The lists are always present (written
// as [] when empty); the counts are their lengths.
struct TraverseResult {
  std::vector<Scene> Scenes;
  std::vector<Character> Characters;
  std::vector<Location> Locations;
  int64_t SceneCount = 0;
  int64_t CharacterCount = 0;
  int64_t LocationCount = 0;

  static constexpr auto JSONRecord() {
    using base::json::Member;
    using T = TraverseResult;
    return base::json::Record<T>("story.TraverseResult", Member("scenes", &T::Scenes),
                                 Member("characters", &T::Characters),
                                 Member("locations", &T::Locations),
                                 Member("sceneCount", &T::SceneCount),
                                 Member("characterCount", &T::CharacterCount),
                                 Member("locationCount", &T::LocationCount));
  }
};

// ---- Decoding ----------------------------------------------------------------

// DecodeStoryGraph: one JSON document into a new graph with the standard
// record rules: unknown keys ignored, a key differing only in letter case fills
// a field without an exact match, null leaves a field empty, a value of the
// wrong JSON type fails the whole read. The document must be an object or null.
// The error is the decoder's own text (callers add their context).
base::Result<StoryGraph> DecodeStoryGraph(std::string_view json);
// DecodeStoryGraphValue: the same over an already parsed value.
base::Result<StoryGraph> DecodeStoryGraphValue(const nlohmann::json& v);

// Parser reads story/story.json. It has no state.
class Parser {
 public:
  // Parse: reads and decodes the file; validates nothing. A file larger than
  // project::kMaxStoryGraphBytes is refused unread.
  // Errors: "failed to read story.json: <cause>" (also for an empty path, and
  // "too large: <path> (<n> bytes; limit <cap>)" as the cause),
  // "failed to parse story.json: <cause>".
  base::Result<StoryGraph> Parse(const std::string& path) const;
};

// ---- Encoding ----------------------------------------------------------------

// Each record above is written with base::json::WriteJSON, keys in the order
// its JSONRecord lists them.

// EncodeStoryGraph: the whole graph as compact JSON.
std::string EncodeStoryGraph(const StoryGraph& g);
// EncodeStoryGraphIndented: two-space indented, no final line feed.
std::string EncodeStoryGraphIndented(const StoryGraph& g);

// ---- Traversal ---------------------------------------------------------------

// Traverser walks one parsed graph. It holds a pointer to the graph, which the
// caller must keep alive (and in place) for the traverser's life.
class Traverser {
 public:
  explicit Traverser(const StoryGraph& graph) : graph_(&graph) {}
  // GetStory: the graph's own story record (not a copy).
  const vesk::story::Story& GetStory() const { return graph_->Story; }
  // Traverse: copies of the scenes, characters and locations in file order.
  TraverseResult Traverse() const;

 private:
  const StoryGraph* graph_;
};

inline Traverser NewTraverser(const StoryGraph& graph) { return Traverser(graph); }

}  // namespace vesk::story
