/*
 * Reads story.json into a StoryGraph, writes a graph back as compact or indented JSON, and
 * flattens a graph's optional lists into a TraverseResult. Parse reads the file under a size cap
 * and hands the text to DecodeStoryGraph, which parses it and passes the value on to
 * DecodeStoryGraphValue; each failure is wrapped with the step that failed.
 */
#include "internal/story/graph.h"

#include <utility>

#include "base/files.h"
#include "internal/project/limits.h"

namespace vesk::story {

base::Result<StoryGraph> DecodeStoryGraphValue(const nlohmann::json& v) {
  StoryGraph graph;
  if (base::Status st = base::json::DecodeJSON(v, graph); !st.ok()) return st.error();
  return graph;
}

base::Result<StoryGraph> DecodeStoryGraph(std::string_view json) {
  auto parsed = base::json::Parse(json);
  if (!parsed.ok()) return parsed.error();
  return DecodeStoryGraphValue(*parsed);
}

base::Result<StoryGraph> Parser::Parse(const std::string& path) const {
  auto data = base::files::ReadRegularFileUpTo(path, project::kMaxStoryGraphBytes);
  if (!data.ok()) return base::Error::Wrap("failed to read story.json", data.error());
  auto graph = DecodeStoryGraph(*data);
  if (!graph.ok()) return base::Error::Wrap("failed to parse story.json", graph.error());
  return std::move(graph).value();
}

std::string EncodeStoryGraph(const StoryGraph& g) { return base::json::Encode(g); }

std::string EncodeStoryGraphIndented(const StoryGraph& g) {
  return base::json::Indent(EncodeStoryGraph(g));
}

TraverseResult Traverser::Traverse() const {
  TraverseResult result;
  const Story& story = graph_->Story;
  // An absent list (nullopt) leaves the result's list empty, so its count is 0 and it is written
  // as [] instead of null.
  if (story.Scenes) result.Scenes = *story.Scenes;
  if (story.Characters) result.Characters = *story.Characters;
  if (story.Locations) result.Locations = *story.Locations;
  result.SceneCount = static_cast<int64_t>(result.Scenes.size());
  result.CharacterCount = static_cast<int64_t>(result.Characters.size());
  result.LocationCount = static_cast<int64_t>(result.Locations.size());
  return result;
}

}  // namespace vesk::story
