// The stand-in's story graph store, metadata/artifacts/story-storage.db: a JSON
// document of entities and relationships (not a database; the name is the
// one the workbench looks for).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "tools/tavik-tools/package.h"

namespace standin {

// StorePath: <root>/metadata/artifacts/story-storage.db.
std::string StorePath(const std::string& root);

// kStoreFormat: the "format" of every store the stand-in writes, its first
// member: what tells a store of its own from another program's.
inline constexpr const char* kStoreFormat = "tavik-tools-standin-graph";

// NewStore: a store with no entities or relationships.
nlohmann::ordered_json NewStore();

// RemoveOwnStore: removes the package's store when the stand-in wrote it
// (a regular file that begins with its format), reached without following
// a link; a store of another program stays. Returns whether it was removed.
base::Result<bool> RemoveOwnStore(const std::string& root);

// BuildGraph: {"entities": [...], "relationships": [...]} of a package: one
// entity per scene, character and location; a character "APPEARS_IN" each
// scene it speaks in, a scene "SET_IN" its location, and the story graph's
// character relationships.
nlohmann::ordered_json BuildGraph(const Package& pkg);

// kMaxStoreBytes: the largest store ReadStore reads ("too large:
// metadata/artifacts/story-storage.db" beyond); far above what the largest
// screenplay makes.
inline constexpr int64_t kMaxStoreBytes = int64_t{256} << 20;

// WriteStore / ReadStore: the store file, replaced atomically. ReadStore
// decodes it within base::tool's budget of values:
// "metadata/artifacts/story-storage.db exceeds the 2,000,000-value limit"
// past it.
base::Status WriteStore(const std::string& root, const nlohmann::ordered_json& graph);
base::Result<nlohmann::ordered_json> ReadStore(const std::string& root);

// UpsertEntity: adds an entity of `type` from `data` (an object), replacing
// one with the same "id"; returns the entity's id (data's "id", else
// "<type>_<n>").
std::string UpsertEntity(nlohmann::ordered_json& graph, const std::string& type,
                         const nlohmann::ordered_json& data);

// The answers of `graph query`: entities (optionally of one type, letter case
// ignored), relationships, and one scene with the relationships touching it
// (an error "scene not found: <id>" when the store has none).
std::string EntitiesAnswer(const nlohmann::ordered_json& graph, const std::string& type,
                           bool asObject, bool numericTexts);
std::string RelationshipsAnswer(const nlohmann::ordered_json& graph, bool numericTexts);
base::Result<std::string> SceneAnswer(const nlohmann::ordered_json& graph, const std::string& id);

}  // namespace standin
