#include "tools/tavik-tools/graph.h"

#include "base/files.h"
#include "base/files_guard.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/tool_limits.h"
#include "base/tree.h"

namespace standin {

namespace {

using Json = nlohmann::ordered_json;

// Members are set in id, type, name order, and the ordered JSON keeps that order in the output.
Json entity(const std::string& id, const char* type, const std::string& name) {
  Json e = Json::object();
  e["id"] = id;
  e["type"] = type;
  e["name"] = name;
  return e;
}

Json relation(const std::string& source, const std::string& target, const std::string& type) {
  Json r = Json::object();
  r["source"] = source;
  r["target"] = target;
  r["type"] = type;
  return r;
}

// Yields a shared empty array when the graph is not an object or the member is missing or not an
// array, so callers iterate without checks; the static is never freed, so the reference stays
// valid.
const Json& list(const Json& graph, const char* key) {
  static const Json* empty = new Json(Json::array());
  if (!graph.is_object()) return *empty;
  auto it = graph.find(key);
  return it != graph.end() && it->is_array() ? *it : *empty;
}

// Writes "total" and metadata "total_count" and "returned_count", all equal to n since nothing is
// paged here; numericTexts writes them as strings, e.g. "3" instead of 3.
void counts(base::json::Writer& w, size_t n, bool numericTexts) {
  auto put = [&](size_t v) {
    if (numericTexts) {
      w.String(std::to_string(v));
    } else {
      w.Uint(v);
    }
  };
  w.Key("total");
  put(n);
  w.Key("metadata").BeginObject().Key("total_count");
  put(n);
  w.Key("returned_count");
  put(n);
  w.EndObject();
}

// Gives empty text for a non-object, a missing key or a non-string value, so callers cannot tell
// an empty id from a missing one.
std::string stringOf(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string StorePath(const std::string& root) {
  return base::paths::Join(root, "metadata", "artifacts", "story-storage.db");
}

Json NewStore() {
  Json graph = Json::object();
  graph["format"] = kStoreFormat;
  graph["entities"] = Json::array();
  graph["relationships"] = Json::array();
  return graph;
}

base::Result<bool> RemoveOwnStore(const std::string& root) {
  // How WriteStore's indented document begins.
  return base::files::RemoveMarkedFile(root, "metadata/artifacts/story-storage.db",
                                       std::string("{\n  \"format\": \"") + kStoreFormat + "\"");
}

// Entities come in scene, character, location order; relationships list each scene's APPEARS_IN
// edges and its SET_IN edge, then every character's own relationships. A scene with an empty
// locationId gets no SET_IN edge.
Json BuildGraph(const Package& pkg) {
  Json graph = Json::object();
  graph["format"] = kStoreFormat;
  Json entities = Json::array();
  Json relationships = Json::array();
  for (const auto& s : pkg.scenes) {
    Json e = entity(s.id, "Scene", s.slugline);
    e["index"] = s.index;
    entities.push_back(std::move(e));
  }
  for (const auto& c : pkg.characters) entities.push_back(entity(c.id, "Character", c.name));
  for (const auto& l : pkg.locations) entities.push_back(entity(l.id, "Location", l.name));
  for (const auto& s : pkg.scenes) {
    for (const auto& c : s.characterIds) relationships.push_back(relation(c, s.id, "APPEARS_IN"));
    if (!s.locationId.empty()) relationships.push_back(relation(s.id, s.locationId, "SET_IN"));
  }
  for (const auto& c : pkg.characters) {
    for (const auto& [other, word] : c.relationships) {
      relationships.push_back(relation(c.id, other, word));
    }
  }
  graph["entities"] = std::move(entities);
  graph["relationships"] = std::move(relationships);
  return graph;
}

base::Status WriteStore(const std::string& root, const Json& graph) {
  std::string path = StorePath(root);
  // metadata/ and metadata/artifacts/ are written only as directories of
  // their own: a link in the place of either would lead outside the package.
  std::string artifacts = base::paths::Dir(path);
  BASE_RETURN_IF_ERROR(base::files::MkdirAllReal(base::paths::Dir(artifacts)));
  BASE_RETURN_IF_ERROR(base::files::MkdirReal(artifacts));
  // The file starts with the indented "format" member, which is what RemoveOwnStore matches.
  return base::files::WriteFileAtomic(path, base::json::Indent(base::json::Encode(graph)) + "\n");
}

base::Result<Json> ReadStore(const std::string& root) {
  std::string path = StorePath(root);
  // A missing store, or a path that is not a regular file, gets the hint to ingest first rather
  // than a read error.
  if (!base::files::IsRegular(path)) {
    return base::Error("no graph store at " + path + " (run graph ingest first)");
  }
  // Read with a cap like every package file: a sparse giant planted as the
  // store must not exhaust memory.
  auto data = base::files::ReadRegularFileUpTo(path, kMaxStoreBytes);
  if (!data.ok()) {
    if (data.error().Is(&base::files::kErrTooLarge)) return base::Error("too large: metadata/artifacts/story-storage.db");
    return data.error();
  }
  // Within a budget of values too: a store of tiny values ([0,0,...]) would
  // take many times its size once built.
  auto parsed = base::json::ParseOrdered(*data, base::tool::kAnswerOptions);
  // Too many values gets its own message; any other parse failure, or a top-level value that is
  // not an object, is reported as a damaged store.
  if (!parsed.ok() && parsed.error().Is(&base::json::kErrTooManyValues)) {
    return base::json::TooManyValues("metadata/artifacts/story-storage.db",
                                     base::tool::kMaxAnswerValues);
  }
  if (!parsed.ok() || !parsed->is_object()) {
    return base::Error("graph store " + path + " is damaged (run graph ingest again)");
  }
  return std::move(parsed).value();
}

std::string UpsertEntity(Json& graph, const std::string& type, const Json& data) {
  // A non-object graph or a missing or non-array "entities" is replaced with an empty one before
  // inserting.
  if (!graph.is_object()) graph = Json::object();
  if (!graph.contains("entities") || !graph["entities"].is_array()) graph["entities"] = Json::array();
  Json& entities = graph["entities"];
  std::string id = std::string(base::text::TrimSpace(stringOf(data, "id")));
  // A blank id after trimming is generated from the lower-cased type and the entity count plus
  // one, e.g. type "Scene" with 4 entities gives "scene_5".
  if (id.empty()) id = base::text::ToLower(type) + "_" + std::to_string(entities.size() + 1);
  // The stored entity keeps every member of data, with "id" set to the trimmed or generated id and
  // "type" added only when data has none.
  Json e = data;
  e["id"] = id;
  if (!e.contains("type")) e["type"] = type;
  // Only the first entity with the same id is replaced, keeping its position; otherwise the new
  // one is appended.
  for (auto& existing : entities) {
    if (stringOf(existing, "id") == id) {
      existing = std::move(e);
      return id;
    }
  }
  entities.push_back(std::move(e));
  return id;
}

std::string EntitiesAnswer(const Json& graph, const std::string& type, bool asObject, bool numericTexts) {
  std::vector<const Json*> chosen;
  for (const auto& e : list(graph, "entities")) {
    // Type matches ignoring letter case, and an empty type keeps every entity.
    if (type.empty() || base::text::EqualFold(stringOf(e, "type"), type)) chosen.push_back(&e);
  }
  base::json::Writer w;
  w.BeginObject().Key("entities");
  if (asObject) {
    w.BeginObject();
    for (const Json* e : chosen) w.Key(stringOf(*e, "id")).Value(*e);
    w.EndObject();
  } else {
    w.BeginArray();
    for (const Json* e : chosen) w.Value(*e);
    w.EndArray();
  }
  counts(w, chosen.size(), numericTexts);
  w.EndObject();
  return w.Take();
}

std::string RelationshipsAnswer(const Json& graph, bool numericTexts) {
  const Json& rels = list(graph, "relationships");
  base::json::Writer w;
  w.BeginObject().Key("relationships").BeginArray();
  for (const auto& r : rels) w.Value(r);
  w.EndArray();
  counts(w, rels.size(), numericTexts);
  w.EndObject();
  return w.Take();
}

base::Result<std::string> SceneAnswer(const Json& graph, const std::string& id) {
  const Json* scene = nullptr;
  for (const auto& e : list(graph, "entities")) {
    // The loop does not stop at a match, so when several Scene entities share the id the last one
    // is answered.
    if (stringOf(e, "id") == id && base::text::EqualFold(stringOf(e, "type"), "Scene")) scene = &e;
  }
  if (scene == nullptr) return base::Error("scene not found: " + id);
  base::json::Writer w;
  w.BeginObject().Key("scene").Value(*scene).Key("relationships").BeginArray();
  for (const auto& r : list(graph, "relationships")) {
    // An edge matches on either end, so both edges from the scene and edges into it are listed.
    if (stringOf(r, "source") == id || stringOf(r, "target") == id) w.Value(r);
  }
  w.EndArray().EndObject();
  return w.Take();
}

}  // namespace standin
