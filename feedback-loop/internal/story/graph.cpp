#include "internal/story/graph.h"

#include <utility>

#include "base/files.h"
#include "internal/story/decode.h"

namespace vesk::story {

namespace {

using base::Status;
using base::json::Field;
using base::json::GetString;
using detail::DecodeList;
using detail::DecodeRecord;

Status DecodeScene(const nlohmann::json& v, Scene& out) {
  return DecodeRecord(v, "story.Scene", [&](const nlohmann::json& o) -> Status {
    BASE_RETURN_IF_ERROR(Field(o, "id", out.ID, GetString));
    BASE_RETURN_IF_ERROR(Field(o, "title", out.Title, GetString));
    BASE_RETURN_IF_ERROR(Field(o, "type", out.Type, GetString));
    return Status::Ok();
  });
}

Status DecodeRelationships(const nlohmann::json& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return Status::Ok();
  }
  return base::json::GetStringMap(v, out);
}

Status DecodeCharacter(const nlohmann::json& v, Character& out) {
  return DecodeRecord(v, "story.Character", [&](const nlohmann::json& o) -> Status {
    BASE_RETURN_IF_ERROR(Field(o, "id", out.ID, GetString));
    BASE_RETURN_IF_ERROR(Field(o, "name", out.Name, GetString));
    BASE_RETURN_IF_ERROR(Field(o, "voice", out.Voice, GetString));
    BASE_RETURN_IF_ERROR(Field(o, "traits", out.Traits, base::json::GetStringList));
    BASE_RETURN_IF_ERROR(Field(o, "relationships", out.Relationships, DecodeRelationships));
    return Status::Ok();
  });
}

Status DecodeLocation(const nlohmann::json& v, Location& out) {
  return DecodeRecord(v, "story.Location", [&](const nlohmann::json& o) -> Status {
    BASE_RETURN_IF_ERROR(Field(o, "id", out.ID, GetString));
    BASE_RETURN_IF_ERROR(Field(o, "name", out.Name, GetString));
    return Status::Ok();
  });
}

Status DecodeStory(const nlohmann::json& v, Story& out) {
  return DecodeRecord(v, "story.Story", [&](const nlohmann::json& o) -> Status {
    BASE_RETURN_IF_ERROR(Field(o, "id", out.ID, GetString));
    BASE_RETURN_IF_ERROR(Field(o, "title", out.Title, GetString));
    if (const auto* f = base::json::Find(o, "scenes")) {
      BASE_RETURN_IF_ERROR(DecodeList(*f, "[]story.Scene", out.Scenes, DecodeScene));
    }
    if (const auto* f = base::json::Find(o, "characters")) {
      BASE_RETURN_IF_ERROR(DecodeList(*f, "[]story.Character", out.Characters, DecodeCharacter));
    }
    if (const auto* f = base::json::Find(o, "locations")) {
      BASE_RETURN_IF_ERROR(DecodeList(*f, "[]story.Location", out.Locations, DecodeLocation));
    }
    return Status::Ok();
  });
}

template <class T>
void WriteOptionalList(base::json::Writer& w, const std::optional<std::vector<T>>& list) {
  w.List(list, [](base::json::Writer& lw, const T& item) { WriteJSON(lw, item); });
}

template <class T>
void WriteList(base::json::Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& item : list) WriteJSON(w, item);
  w.EndArray();
}

}  // namespace

base::Result<StoryGraph> DecodeStoryGraphValue(const nlohmann::json& v) {
  StoryGraph graph;
  Status st = detail::DecodeRecord(v, "story.StoryGraph", [&](const nlohmann::json& o) -> Status {
    if (Status s = Field(o, "schemaVersion", graph.SchemaVersion, GetString); !s.ok()) return s;
    if (const auto* f = base::json::Find(o, "story")) return DecodeStory(*f, graph.Story);
    return Status::Ok();
  });
  if (!st.ok()) return st.error();
  return graph;
}

base::Result<StoryGraph> DecodeStoryGraph(std::string_view json) {
  auto parsed = base::json::Parse(json);
  if (!parsed.ok()) return parsed.error();
  return DecodeStoryGraphValue(*parsed);
}

base::Result<StoryGraph> Parser::Parse(const std::string& path) const {
  auto data = base::files::ReadFile(path);
  if (!data.ok()) return base::Error::Wrap("failed to read story.json", data.error());
  auto graph = DecodeStoryGraph(*data);
  if (!graph.ok()) return base::Error::Wrap("failed to parse story.json", graph.error());
  return std::move(graph).value();
}

void WriteJSON(base::json::Writer& w, const Scene& s) {
  w.BeginObject();
  w.Key("id").String(s.ID);
  w.Key("title").String(s.Title);
  w.Key("type").String(s.Type);
  w.EndObject();
}

void WriteJSON(base::json::Writer& w, const Character& c) {
  w.BeginObject();
  w.Key("id").String(c.ID);
  w.Key("name").String(c.Name);
  if (!c.Voice.empty()) w.Key("voice").String(c.Voice);
  if (c.Traits && !c.Traits->empty()) w.Key("traits").List(c.Traits, detail::WriteString);
  if (!c.Relationships.empty()) {
    w.Key("relationships").BeginObject();
    for (const auto& [other, relation] : c.Relationships) w.Key(other).String(relation);
    w.EndObject();
  }
  w.EndObject();
}

void WriteJSON(base::json::Writer& w, const Location& l) {
  w.BeginObject();
  w.Key("id").String(l.ID);
  w.Key("name").String(l.Name);
  w.EndObject();
}

void WriteJSON(base::json::Writer& w, const Story& s) {
  w.BeginObject();
  w.Key("id").String(s.ID);
  w.Key("title").String(s.Title);
  w.Key("scenes");
  WriteOptionalList(w, s.Scenes);
  w.Key("characters");
  WriteOptionalList(w, s.Characters);
  w.Key("locations");
  WriteOptionalList(w, s.Locations);
  w.EndObject();
}

void WriteJSON(base::json::Writer& w, const StoryGraph& g) {
  w.BeginObject();
  w.Key("schemaVersion").String(g.SchemaVersion);
  w.Key("story");
  WriteJSON(w, g.Story);
  w.EndObject();
}

void WriteJSON(base::json::Writer& w, const TraverseResult& r) {
  w.BeginObject();
  w.Key("scenes");
  WriteList(w, r.Scenes);
  w.Key("characters");
  WriteList(w, r.Characters);
  w.Key("locations");
  WriteList(w, r.Locations);
  w.Key("sceneCount").Int(r.SceneCount);
  w.Key("characterCount").Int(r.CharacterCount);
  w.Key("locationCount").Int(r.LocationCount);
  w.EndObject();
}

std::string EncodeStoryGraph(const StoryGraph& g) {
  base::json::Writer w;
  WriteJSON(w, g);
  return w.Take();
}

std::string EncodeStoryGraphIndented(const StoryGraph& g) {
  return base::json::Indent(EncodeStoryGraph(g));
}

TraverseResult Traverser::Traverse() const {
  TraverseResult result;
  const Story& story = graph_->Story;
  if (story.Scenes) result.Scenes = *story.Scenes;
  if (story.Characters) result.Characters = *story.Characters;
  if (story.Locations) result.Locations = *story.Locations;
  result.SceneCount = static_cast<int64_t>(result.Scenes.size());
  result.CharacterCount = static_cast<int64_t>(result.Characters.size());
  result.LocationCount = static_cast<int64_t>(result.Locations.size());
  return result;
}

}  // namespace vesk::story
