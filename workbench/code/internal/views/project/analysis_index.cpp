/*
 * Builds an index of which scene, character and location IDs have analysis JSON files under a
 * project's metadata/analysis directory. loadAnalysisIndex walks that tree depth first with its
 * own stack and hands each .json file to classify. classify reads and parses the file, then takes
 * the kind from the path or the payload's keys. It takes the ID from the payload, or else from a
 * prefixed token in the filename, and marks it true in sceneIDs, characterIDs or locationIDs. Only
 * a failed Stat of the root, other than not-exists, reaches err; unreadable directories and files
 * are skipped without a trace.
 */
#include "internal/views/project/analysis_index.h"

#include <array>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"

namespace workbench::views::project {

namespace {

using keyList = std::span<const std::string_view>;

// A nonempty string under any of these keys, anywhere in the payload, marks the kind; keys are
// compared after normalizeKey.
constexpr std::array<std::string_view, 3> kSceneKindKeys = {"scene_id", "sceneid", "scene"};
constexpr std::array<std::string_view, 3> kCharacterKindKeys = {"character_id", "characterid",
                                                                "character"};
constexpr std::array<std::string_view, 3> kLocationKindKeys = {"location_id", "locationid",
                                                               "location"};
// The value under these keys is lowercased and searched for "scene", "character" or "location" as
// substrings.
constexpr std::array<std::string_view, 4> kTypeKeys = {"type", "analysis_type", "entity_type",
                                                       "kind"};

// Each kind's ID keys are its own kind keys plus the generic ones; the unclassified list leaves
// out the bare "scene", "character" and "location".
constexpr std::array<std::string_view, 6> kSceneIDKeys = {"scene_id", "sceneid",   "scene",
                                                          "id",       "entity_id", "target_id"};
constexpr std::array<std::string_view, 6> kCharacterIDKeys = {
    "character_id", "characterid", "character", "id", "entity_id", "target_id"};
constexpr std::array<std::string_view, 6> kLocationIDKeys = {
    "location_id", "locationid", "location", "id", "entity_id", "target_id"};
constexpr std::array<std::string_view, 6> kUnclassifiedIDKeys = {
    "scene_id", "character_id", "location_id", "id", "entity_id", "target_id"};

// Prefixes are lowercase and are matched against lowercased text.
constexpr std::array<std::string_view, 2> kScenePrefixes = {"scn_", "scene_"};
constexpr std::array<std::string_view, 3> kCharacterPrefixes = {"chr_", "char_", "character_"};
constexpr std::array<std::string_view, 2> kLocationPrefixes = {"loc_", "location_"};
constexpr std::array<std::string_view, 7> kAllPrefixes = {
    "scn_", "scene_", "chr_", "char_", "character_", "loc_", "location_"};

bool contains(keyList keys, std::string_view k) {
  for (std::string_view key : keys) {
    if (key == k) return true;
  }
  return false;
}

bool startsWithAny(std::string_view lower, keyList prefixes) {
  for (std::string_view p : prefixes) {
    if (lower.starts_with(p)) return true;
  }
  return false;
}

// Unclassified falls through to the generic key list after the switch.
keyList idKeys(analysisKind kind) {
  switch (kind) {
    case analysisKind::scene:
      return kSceneIDKeys;
    case analysisKind::character:
      return kCharacterIDKeys;
    case analysisKind::location:
      return kLocationIDKeys;
    case analysisKind::unclassified:
      break;
  }
  return kUnclassifiedIDKeys;
}

keyList namePrefixes(analysisKind kind) {
  switch (kind) {
    case analysisKind::scene:
      return kScenePrefixes;
    case analysisKind::character:
      return kCharacterPrefixes;
    case analysisKind::location:
      return kLocationPrefixes;
    case analysisKind::unclassified:
      break;
  }
  return kAllPrefixes;
}

// A member of `obj` itself that matches.
std::string ownMatch(const nlohmann::json& obj, keyList keys) {
  // Default nlohmann::json objects iterate in sorted key order, so the first matching member by
  // key wins, not the first key in `keys`. For example, {"id":"a","scene_id":"b"} with scene keys
  // gives "a". Non-string and whitespace-only values are passed over, and the result is trimmed.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!it->is_string()) continue;
    std::string_view text = base::text::TrimSpace(it->get_ref<const std::string&>());
    if (text.empty()) continue;
    if (contains(keys, normalizeKey(it.key()))) return std::string(text);
  }
  return "";
}

bool isASCIIWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Files one JSON file of the walk.
void classify(const std::string& path, analysisIndex& index) {
  std::optional<nlohmann::json> payload;
  base::Result<std::string> content = base::files::ReadRegularFileUpTo(path, kMaxAnalysisFileBytes);
  // Only a regular file holds an analysis the pane can show: a FIFO, a
  // device, a dangling or looping link or a link to a directory counts for
  // nothing, so the list never calls analysed what the pane finds pending.
  if (!content.ok() && !content.error().Is(&base::files::kErrTooLarge)) return;
  if (content.ok() && !content->empty()) {
    if (base::Result<nlohmann::json> doc = base::json::Parse(*content);
        doc.ok() && doc->is_object()) {
      payload = std::move(*doc);
    }
  }
  // `payload` stays empty for an empty, oversized, unparsable or non-object file; the kind then
  // rests on the path and the ID on the filename alone.
  const analysisKind kind = inferAnalysisKind(path, payload ? &*payload : nullptr);
  std::string id = payload ? inferAnalysisID(*payload, kind) : "";
  if (id.empty()) id = inferIDFromFilename(path, kind);
  if (id.empty()) return;
  switch (kind) {
    case analysisKind::scene:
      index.sceneIDs[id] = true;
      return;
    case analysisKind::character:
      index.characterIDs[id] = true;
      return;
    case analysisKind::location:
      index.locationIDs[id] = true;
      return;
    case analysisKind::unclassified:
      break;
  }
  // Unclassified IDs are filed by prefix, checked in scene, character, location order, with the
  // original case kept as the key. For example, "CHR_anna" lands in characterIDs["CHR_anna"], and
  // an ID with no known prefix is dropped.
  const std::string lower = base::text::ToLower(id);
  if (startsWithAny(lower, kScenePrefixes)) {
    index.sceneIDs[id] = true;
  } else if (startsWithAny(lower, kCharacterPrefixes)) {
    index.characterIDs[id] = true;
  } else if (startsWithAny(lower, kLocationPrefixes)) {
    index.locationIDs[id] = true;
  }
}

bool isJSONName(std::string_view name) {
  // The extension test ignores case, so "a.JSON" counts.
  return base::text::EqualFold(base::paths::Ext(name), ".json");
}

}  // namespace

std::string normalizeKey(std::string_view name) {
  // "  Scene-ID " becomes "scene_id".
  std::string out = base::text::ToLower(base::text::TrimSpace(name));
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

std::string findFirstStringByKeys(const nlohmann::json& value, keyList keys) {
  // Scalars yield "". An object's own members are checked before its children are walked.
  if (value.is_object()) {
    if (std::string s = ownMatch(value, keys); !s.empty()) return s;
  } else if (!value.is_array()) {
    return "";
  }
  // Depth first with a stack of our own: outside documents may nest as deep
  // as the decoder allows, too deep for the thread's stack.
  struct frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<frame> stack;
  // The walk is preorder: a nested object's match beats any later sibling's, whatever the depth.
  stack.push_back({&value, value.cbegin()});
  while (!stack.empty()) {
    frame& top = stack.back();
    if (top.next == top.container->cend()) {
      stack.pop_back();
      continue;
    }
    const nlohmann::json& child = *top.next;
    // `child` points into the JSON document, not into `stack`. Advancing `next` before the push
    // matters because push_back can reallocate and leave `top` dangling.
    ++top.next;
    if (child.is_object()) {
      if (std::string s = ownMatch(child, keys); !s.empty()) return s;
      stack.push_back({&child, child.cbegin()});
    } else if (child.is_array()) {
      stack.push_back({&child, child.cbegin()});
    }
  }
  return "";
}

analysisKind inferAnalysisKind(std::string_view path, const nlohmann::json* payload) {
  // Each test is a substring match over the whole lowercased path, project directory included, and
  // any hit there overrides the payload.
  const std::string lower = base::text::ToLower(path);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (has("/scenes/") || has("/scene/")) return analysisKind::scene;
  if (has("/characters/") || has("/character/")) return analysisKind::character;
  if (has("/locations/") || has("/location/")) return analysisKind::location;
  if (payload == nullptr) return analysisKind::unclassified;

  // Kinds are tried in order over the whole payload. For example,
  // {"character_id":"chr_1","scenes":[{"scene_id":"scn_2"}]} is a scene, because the scene search
  // reaches the nested "scene_id" before the character search runs.
  if (!findFirstStringByKeys(*payload, kSceneKindKeys).empty()) return analysisKind::scene;
  if (!findFirstStringByKeys(*payload, kCharacterKindKeys).empty()) return analysisKind::character;
  if (!findFirstStringByKeys(*payload, kLocationKindKeys).empty()) return analysisKind::location;
  // A type of "CharacterSheet" gives character, and "scene_character" gives scene because scene is
  // tested first.
  const std::string type = base::text::ToLower(findFirstStringByKeys(*payload, kTypeKeys));
  if (type.find("scene") != std::string::npos) return analysisKind::scene;
  if (type.find("character") != std::string::npos) return analysisKind::character;
  if (type.find("location") != std::string::npos) return analysisKind::location;
  return analysisKind::unclassified;
}

std::string inferAnalysisID(const nlohmann::json& payload, analysisKind kind) {
  return findFirstStringByKeys(payload, idKeys(kind));
}

std::string inferIDFromFilename(std::string_view path, analysisKind kind) {
  const std::string baseName = base::paths::Base(path);
  std::string_view name(baseName);
  // Ext includes the dot, so "x.json" leaves "x"; with no extension nothing is removed.
  name.remove_suffix(base::paths::Ext(name).size());
  const keyList prefixes = namePrefixes(kind);
  size_t i = 0;
  // Tokens are runs of ASCII letters, digits and underscores. For example, "Notes - scene_12
  // (v2).json" with kind scene gives tokens "Notes", "scene_12", "v2", and "scene_12" is returned
  // in its original case.
  while (i < name.size()) {
    if (!isASCIIWordByte(name[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < name.size() && isASCIIWordByte(name[end])) ++end;
    std::string_view token = name.substr(i, end - i);
    const std::string lower = asciiLower(token);
    for (std::string_view p : prefixes) {
      // The token must be longer than the prefix, so a bare "scn_" is not an ID.
      if (lower.size() > p.size() && lower.starts_with(p)) return std::string(token);
    }
    i = end;
  }
  return "";
}

analysisIndex loadAnalysisIndex(const std::string& projectPath) {
  analysisIndex index;
  const std::string root = base::paths::Join(projectPath, "metadata", "analysis");
  base::Result<base::files::FileInfo> info = base::files::Stat(root);
  if (!info.ok()) {
    // A missing directory is not an error; the index just comes back empty.
    if (!info.error().IsNotExist()) index.err = info.error();
    return index;
  }
  // A root that is a file rather than a directory also gives an empty index without an error.
  if (!info->isDir) return index;
  // A link in its place holds no analysis of this package: followed, it
  // would count another package's analyses, or walk the whole file system
  // when it points at "/".
  if (base::Result<base::files::FileInfo> own = base::files::Lstat(root); !own || own->isSymlink) {
    return index;
  }

  // Depth first, entries in lexical order, without recursion: each level
  // keeps its listing and the position reached in it.
  struct level {
    std::string dir;
    std::vector<base::files::DirEntry> entries;
    size_t next = 0;
  };
  std::vector<level> stack;
  auto enter = [&](std::string dir) {
    base::Result<std::vector<base::files::DirEntry>> entries = base::files::ReadDir(dir);
    if (!entries.ok()) return;  // an unreadable directory contributes nothing
    stack.push_back({std::move(dir), std::move(*entries), 0});
  };
  enter(root);
  while (!stack.empty()) {
    level& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    // `next` is advanced and `path` is built before `enter`, since its push_back can reallocate
    // `stack` and leave `top` dangling.
    const base::files::DirEntry& entry = top.entries[top.next++];
    std::string path = base::paths::Join(top.dir, entry.name);
    if (entry.isDir) {
      enter(std::move(path));  // may invalidate `top`
    } else if (isJSONName(entry.name)) {
      classify(path, index);
    }
  }
  return index;
}

}  // namespace workbench::views::project
