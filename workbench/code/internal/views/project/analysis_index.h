// The analysis index: which scenes, characters and locations already have a
// stored analysis below <package>/metadata/analysis, found without running
// tavik-tools. The files come from an outside tool whose layout and member
// names vary, so each JSON file's kind and entity ID are inferred from its
// path, its content and its name, in that order.
//
// The scan is a pure function of the directory: it touches no view state and
// may run on any thread. Outside files are read with care: only regular files
// of at most kMaxAnalysisFileBytes are read (links followed, opened without
// blocking); larger regular files fall back to the file-name rules, and
// anything that is not a regular file (FIFOs, devices, links to directories,
// dangling or looping links) counts for nothing. Directories and documents
// nested as deep as the JSON decoder allows are walked without recursion.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "internal/views/project/model.h"

namespace workbench::views::project {

// idSet: entity IDs (ID -> true), exactly as found.
using idSet = byID<bool>;

// analysisIndex: the three sets of one scan, and the scan's error.
struct analysisIndex {
  idSet sceneIDs;
  idSet characterIDs;
  idSet locationIDs;
  std::optional<base::Error> err;
};

// Files larger than this are not read (their names still count).
inline constexpr int64_t kMaxAnalysisFileBytes = int64_t{16} << 20;

// loadAnalysisIndex: scans <projectPath>/metadata/analysis recursively
// (entries in lexical order) and files every "*.json" (any letter case) that
// is a regular file under the kind and ID inferred for it. A missing
// directory, or a file in its place, gives empty sets; any other failure to
// stat it gives empty sets and that error. Unreadable directories and files
// are passed over; the walk itself never fails.
analysisIndex loadAnalysisIndex(const std::string& projectPath);

// analysisKind: what one file is about.
enum class analysisKind { unclassified, scene, character, location };

// inferAnalysisKind: from the path (lower-cased) first: "/scenes/" or
// "/scene/", then "/characters/" or "/character/", then "/locations/" or
// "/location/"; failing that, from `payload` (an object, or null for none):
// a non-blank text under a scene, character or location key (in that order),
// else a "type", "analysis_type", "entity_type" or "kind" text mentioning
// scene, character or location.
analysisKind inferAnalysisKind(std::string_view path, const nlohmann::json* payload);

// inferAnalysisID: the first non-blank text (trimmed) under the key set of
// `kind` (scene: "scene_id", "sceneid", "scene", "id", "entity_id",
// "target_id"; character and location alike; unclassified: "scene_id",
// "character_id", "location_id", "id", "entity_id", "target_id").
std::string inferAnalysisID(const nlohmann::json& payload, analysisKind kind);

// inferIDFromFilename: the first token of the base name (without its last
// extension) that starts with one of the kind's prefixes in any letter case
// and is longer than it, as spelled in the name. Tokens are runs of ASCII
// letters, digits and "_". "analysis-scn_4.final.json" gives "scn_4".
std::string inferIDFromFilename(std::string_view path, analysisKind kind);

// findFirstStringByKeys: in `value`, a member whose normalized name is in
// `keys` and whose value is a non-blank text, trimmed. An object's own members
// come before anything nested in it; arrays are searched in order; among
// several matches on one level any may win. "" when there is none. Works
// without recursion at any depth.
std::string findFirstStringByKeys(const nlohmann::json& value,
                                  std::span<const std::string_view> keys);

// normalizeKey: trimmed, lower-cased, "-" replaced by "_" ("Scene-ID" gives
// "scene_id").
std::string normalizeKey(std::string_view name);

}  // namespace workbench::views::project
