/*
 * Builds an in-memory Package of scenes, characters and locations, either from a package directory
 * or from a parsed screenplay, and writes one back as files. LoadPackage parses text.fountain and
 * generates a package from it with FromScreenplay. For scenes, characters and locations it then
 * prefers the metadata file, next the story graph in story/story.json, and last the generated
 * list. Both paths end in finish, which links scenes to characters and locations by name through
 * NameIndex and adds up word, line, page and percentage figures. finish adds onto whatever counts
 * and links it finds, so those must start empty. WritePackage writes the screenplay, the story
 * graph, three metadata lists and the manifest, each written atomically.
 */
#include "tools/tavik-tools/package.h"

#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/tool_limits.h"

namespace standin {

namespace {

// Lines of a screenplay page, for durations and page counts.
constexpr double kLinesPerPage = 55.0;

// readPackageFile: the bytes of the package file `rel` below `root`, read
// as LoadPackage promises; nullopt when it is missing or cannot be read
// for another reason.
base::Result<std::optional<std::string>> readPackageFile(const std::string& root,
                                                         const std::string& rel) {
  // Reads at most kMaxPackageFileBytes.
  auto data = base::files::ReadRegularFileUpTo(base::paths::Join(root, rel), kMaxPackageFileBytes);
  if (data.ok()) return std::optional<std::string>(std::move(data).value());
  // Only a path that is not a regular file (a directory, say) or one that is too large is an
  // error. Any other failure, including a missing file, becomes nullopt so that callers fall back
  // to other sources.
  if (data.error().Is(&base::files::kErrNotRegular)) return base::Error("not a regular file: " + rel);
  if (data.error().Is(&base::files::kErrTooLarge)) return base::Error("too large: " + rel);
  return std::optional<std::string>();
}

// readJSON: the document of a package file; nullopt when it is missing,
// unreadable or no JSON. Errors as readPackageFile, and "<file> exceeds the
// 2,000,000-value limit" for one that holds more values than a tool's
// answer may (tiny values take many times their size once built).
base::Result<std::optional<nlohmann::json>> readJSON(const std::string& root,
                                                     const std::string& rel) {
  auto data = readPackageFile(root, rel);
  if (!data.ok()) return data.error();
  if (!data->has_value()) return std::optional<nlohmann::json>();
  auto parsed = base::json::Parse(**data, base::tool::kAnswerOptions);
  // Going over the value limit is an error, while any other parse failure counts as absent, so a
  // malformed file falls back just like a missing one.
  if (!parsed.ok() && parsed.error().Is(&base::json::kErrTooManyValues)) {
    return base::json::TooManyValues(rel, base::tool::kMaxAnswerValues);
  }
  if (!parsed.ok()) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(std::move(parsed).value());
}

// The list of a metadata file: a top-level array, or the array under `key`.
base::Result<std::optional<std::vector<nlohmann::json>>> readList(const std::string& root,
                                                                  const std::string& rel,
                                                                  const std::string& key) {
  using List = std::optional<std::vector<nlohmann::json>>;
  auto doc = readJSON(root, rel);
  if (!doc.ok()) return doc.error();
  if (!doc->has_value()) return List();
  const nlohmann::json* list = nullptr;
  // Any other shape, or an object with no array under `key`, gives nullopt.
  if ((*doc)->is_array()) {
    list = &**doc;
  } else if ((*doc)->is_object()) {
    auto it = (*doc)->find(key);
    if (it != (*doc)->end() && it->is_array()) list = &*it;
  }
  if (list == nullptr) return List();
  std::vector<nlohmann::json> out;
  for (const auto& e : *list) {
    // Elements that are not objects are dropped. An array with none left still gives an empty list
    // rather than nullopt, and that stops the fallback in namedEntities.
    if (e.is_object()) out.push_back(e);
  }
  return List(std::move(out));
}

// Gives the trimmed string, or "" when `obj` is not an object or the value is missing or not a
// string; an id of 5 therefore counts as missing.
std::string text(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return std::string(base::text::TrimSpace(it->get<std::string>()));
}

// The array at story.<key> in the story document, or null when any level is missing or has the
// wrong type.
const nlohmann::json* storyPart(const std::optional<nlohmann::json>& story, const char* key) {
  if (!story || !story->is_object()) return nullptr;
  auto s = story->find("story");
  if (s == story->end() || !s->is_object()) return nullptr;
  auto it = s->find(key);
  if (it == s->end() || !it->is_array()) return nullptr;
  return &*it;
}

// Characters or locations: {id, name} from the metadata file, else from the
// story graph, else the ones made from the screenplay.
template <class T>
base::Result<std::vector<T>> namedEntities(const std::string& root, const std::string& rel,
                                           const std::string& key, const nlohmann::json* fromStory,
                                           const std::vector<T>& generated) {
  std::vector<nlohmann::json> entries;
  auto stored = readList(root, rel, key);
  if (!stored.ok()) return stored.error();
  // A metadata list, even an empty one, wins over the story graph.
  if (stored->has_value()) {
    entries = std::move(**stored);
  } else if (fromStory != nullptr) {
    // Story elements are copied as they are; any that are not objects yield empty text and are
    // dropped below.
    entries.assign(fromStory->begin(), fromStory->end());
  } else {
    for (const auto& g : generated) entries.push_back({{"id", g.id}, {"name", g.name}});
  }
  std::vector<T> out;
  for (const auto& e : entries) {
    T item;
    item.id = text(e, "id");
    item.name = text(e, "name");
    // An entry without an id is skipped, and a missing name falls back to the id.
    if (item.id.empty()) continue;
    if (item.name.empty()) item.name = item.id;
    out.push_back(item);
  }
  return out;
}

// NameIndex: the names of one kind of entity, in order, for finding the first
// that is the same name as a given one: equal under Unicode case folding, or,
// for a non-empty name, with the same slug. Each lookup costs the length of
// the name, not the number of names: a screenplay may name thousands.
class NameIndex {
 public:
  // Add: the name of the entity at `index`; indexes come in increasing order.
  void Add(const std::string& name, size_t index) {
    // Find relies on indexes arriving in increasing order, so the first matching name in a bucket
    // is also the earliest.
    byFold_[foldKey(name)].push_back({name, index});
    // emplace does not overwrite, so each slug keeps the index of the first name that produced it.
    if (!name.empty()) bySlug_.emplace(Slug(name), index);  // the first one stays
  }
  // Find: the index of the first name added that is the same as `name`.
  std::optional<size_t> Find(const std::string& name) const {
    // Takes the first name in the fold bucket that EqualFold accepts.
    std::optional<size_t> found;
    if (auto it = byFold_.find(foldKey(name)); it != byFold_.end()) {
      for (const auto& [candidate, index] : it->second) {
        if (base::text::EqualFold(candidate, name)) {
          found = index;
          break;
        }
      }
    }
    if (auto it = bySlug_.find(Slug(name)); it != bySlug_.end()) {
      // A slug match wins only when it is earlier than the case-fold match, so the result is the
      // earliest entity that matches either way.
      if (!found || it->second < *found) found = it->second;
    }
    return found;
  }

 private:
  // Names equal under case folding have equal keys (a few unequal ones do
  // too, such as the dotted and dotless i, which EqualFold then tells apart).
  static std::string foldKey(const std::string& name) {
    return base::text::ToLower(base::text::ToUpper(name));
  }
  // Names grouped by fold key, each bucket in the order the names were added, with their indexes.
  std::unordered_map<std::string, std::vector<std::pair<std::string, size_t>>> byFold_;
  // Maps each slug to the index of the first name that produced it.
  std::unordered_map<std::string, size_t> bySlug_;
};

// Uses positions in `entities` as the indexes, so Find gives indexes into that same vector.
template <class T>
NameIndex indexNames(const std::vector<T>& entities) {
  NameIndex index;
  for (size_t i = 0; i < entities.size(); ++i) index.Add(entities[i].name, i);
  return index;
}

std::string formatDuration(int64_t lines) {
  // Converts lines to seconds at 55 lines a minute, rounds, and formats as m:ss: 110 lines give
  // 120 s, "2:00", and 30 lines give 32.7 s, rounded to "0:33".
  int64_t seconds = static_cast<int64_t>(std::lround(static_cast<double>(lines) * 60.0 / kLinesPerPage));
  return fmt::format("{}:{:02d}", seconds / 60, seconds % 60);
}

std::string uniqueID(const std::string& prefix, const std::string& name, size_t ordinal,
                     const std::unordered_set<std::string>& taken) {
  std::string slug = Slug(name);
  // Falls back to the ordinal when the name has no slug.
  std::string id = prefix + (slug.empty() ? std::to_string(ordinal) : slug);
  std::string candidate = id;
  // Appends _2, then _3, and so on, until the id is not in `taken`. The caller must insert the
  // result into `taken` itself for later ids to stay unique.
  for (int n = 2; taken.contains(candidate); ++n) candidate = id + "_" + std::to_string(n);
  return candidate;
}

// Fills every count from the screenplay.
void finish(Package& pkg) {
  const NameIndex characters = indexNames(pkg.characters);
  const NameIndex locations = indexNames(pkg.locations);
  int64_t totalDialogue = 0;
  for (auto& scene : pkg.scenes) {
    // A scene whose script index does not point into the screenplay gets -1 and no counts or
    // links.
    if (scene.script < 0 || scene.script >= static_cast<int64_t>(pkg.play.scenes.size())) {
      scene.script = -1;
      continue;
    }
    const ScriptScene& s = pkg.play.scenes[static_cast<size_t>(scene.script)];
    // A slugline or title already loaded is kept; only empty ones take the heading.
    if (scene.slugline.empty()) scene.slugline = s.heading;
    if (scene.title.empty()) scene.title = s.heading;
    scene.wordCount = s.words;
    scene.lineCount = s.dialogueLines + s.actionLines;
    scene.duration = formatDuration(scene.lineCount);
    totalDialogue += s.dialogueLines;
    // Each speaker's lines and words in this scene, in one pass over it.
    std::unordered_map<std::string, std::pair<int64_t, int64_t>> spoken;
    for (const auto& line : s.lines) {
      if (line.kind != ScriptLine::Kind::Dialogue) continue;
      // The binding refers into the map's pair, so the counts grow in place.
      auto& [lines, words] = spoken[line.speaker];
      ++lines;
      words += CountWords(line.text);
    }
    for (const auto& speaker : s.speakers) {
      std::optional<size_t> at = characters.Find(speaker);
      Character* known = at ? &pkg.characters[*at] : nullptr;
      // A matched speaker is listed under the character's name and id; an unmatched one is listed
      // by the raw speaker text and gets no id.
      scene.characters.push_back(known != nullptr ? known->name : speaker);
      if (known == nullptr) continue;
      scene.characterIds.push_back(known->id);
      known->sceneIds.push_back(scene.id);
      ++known->sceneCount;
      // Dialogue is looked up by the exact speaker text, and its lines and words are added to the
      // matched character.
      if (auto it = spoken.find(speaker); it != spoken.end()) {
        known->dialogueLines += it->second.first;
        known->words += it->second.second;
      }
    }
    if (std::optional<size_t> at = s.locationName.empty() ? std::nullopt
                                                          : locations.Find(s.locationName)) {
      Location& l = pkg.locations[*at];
      scene.locationId = l.id;
      l.sceneIds.push_back(scene.id);
      ++l.sceneCount;
      l.pageCount += scene.lineCount;  // lines for now; pages below
    }
  }
  for (auto& c : pkg.characters) {
    // Each character's share of all dialogue lines in linked scenes, rounded to two decimals: 7 of
    // 30 lines gives 23.33. Lines of unmatched speakers count in the total but not toward any
    // character.
    if (totalDialogue > 0) {
      double pct = static_cast<double>(c.dialogueLines) * 100.0 / static_cast<double>(totalDialogue);
      c.percentage = std::round(pct * 100.0) / 100.0;
    }
  }
  for (auto& l : pkg.locations) {
    if (l.sceneCount > 0) {
      // Pages are the summed lines divided by 55 and rounded up, with at least 1: 120 lines give 3
      // pages. A location in no scene keeps 0.
      l.pageCount = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(static_cast<double>(l.pageCount) / kLinesPerPage)));
    }
  }
}

void writeStrings(base::json::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  w.Key(key).BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
}

void writeCount(base::json::Writer& w, int64_t n, bool numericTexts) {
  // With numericTexts a count is written as its decimal text, so 3 becomes "3".
  if (numericTexts) {
    w.String(std::to_string(n));
  } else {
    w.Int(n);
  }
}

base::Status writeDoc(const std::string& path, const std::string& compact) {
  // Re-indents the compact JSON, adds a final newline and writes the file atomically.
  return base::files::WriteFileAtomic(path, base::json::Indent(compact) + "\n");
}

}  // namespace

// A linear scan that returns the first scene with this id, or null when there is none. The pointer
// is valid only while `scenes` is left unchanged; the two finders below work the same way.
const Scene* Package::FindScene(const std::string& id) const {
  for (const auto& s : scenes) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

const Character* Package::FindCharacter(const std::string& id) const {
  for (const auto& c : characters) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

const Location* Package::FindLocation(const std::string& id) const {
  for (const auto& l : locations) {
    if (l.id == id) return &l;
  }
  return nullptr;
}

Package FromScreenplay(Screenplay play, const std::string& fallbackTitle) {
  Package pkg;
  // The fallback title applies only when the screenplay has no title.
  pkg.title = play.title.empty() ? fallbackTitle : play.title;
  pkg.play = std::move(play);
  NameIndex charNames, locNames;
  std::unordered_set<std::string> charIDs, locIDs;
  for (const auto& s : pkg.play.scenes) {
    Scene scene;
    scene.index = s.index;
    // Ids follow the screenplay index, 1-based and padded to three digits: index 0 gives
    // "scn_001", and index 1233 gives "scn_1234".
    scene.id = fmt::format("scn_{:03d}", s.index + 1);
    scene.script = s.index;
    pkg.scenes.push_back(scene);
    for (const auto& speaker : s.speakers) {
      // The first spelling of a speaker becomes the character's name; later spellings that
      // NameIndex treats as the same are merged into it.
      if (charNames.Find(speaker)) continue;
      Character c;
      c.name = speaker;
      // The ordinal is the 1-based position this character is about to take.
      c.id = uniqueID("chr_", speaker, pkg.characters.size() + 1, charIDs);
      charIDs.insert(c.id);
      charNames.Add(c.name, pkg.characters.size());
      pkg.characters.push_back(c);
    }
    // A scene with no location name adds no location.
    if (s.locationName.empty() || locNames.Find(s.locationName)) continue;
    Location l;
    l.name = s.locationName;
    l.id = uniqueID("loc_", s.locationName, pkg.locations.size() + 1, locIDs);
    locIDs.insert(l.id);
    locNames.Add(l.name, pkg.locations.size());
    pkg.locations.push_back(l);
  }
  finish(pkg);
  return pkg;
}

base::Result<Package> LoadPackage(const std::string& root) {
  if (!base::files::IsDir(root)) {
    return base::Error("package not found: " + root);
  }
  std::string fountain;
  auto screenplay = readPackageFile(root, "text.fountain");
  if (!screenplay.ok()) return screenplay.error();
  // A missing screenplay is parsed as empty text.
  if (screenplay->has_value()) fountain = std::move(**screenplay);
  // The directory's base name serves as the title when the screenplay has none.
  Package generated = FromScreenplay(ParseFountain(fountain), base::paths::Base(root));
  auto storyRead = readJSON(root, "story/story.json");
  if (!storyRead.ok()) return storyRead.error();
  auto manifestRead = readJSON(root, "manifest.json");
  if (!manifestRead.ok()) return manifestRead.error();
  const std::optional<nlohmann::json>& story = *storyRead;
  const std::optional<nlohmann::json>& manifest = *manifestRead;

  Package pkg;
  pkg.root = root;
  pkg.play = std::move(generated.play);
  // The title comes from the manifest, then from story.title in the story graph, then from the
  // generated package. A missing manifest is read as JSON null, which gives "".
  pkg.title = text(manifest.value_or(nlohmann::json()), "title");
  if (pkg.title.empty() && story && story->is_object() && story->contains("story")) {
    pkg.title = text((*story)["story"], "title");
  }
  if (pkg.title.empty()) pkg.title = generated.title;

  auto scenes = readList(root, "metadata/scenes.json", "scenes");
  if (!scenes.ok()) return scenes.error();
  if (const auto& list = *scenes) {
    // The fallback index is the position in the filtered list, and it counts entries later skipped
    // for having no id. An integer "index" field overrides it, and finish then reads the
    // screenplay scene with that index.
    for (size_t i = 0; i < list->size(); ++i) {
      const auto& e = (*list)[i];
      Scene s;
      s.id = text(e, "id");
      if (s.id.empty()) continue;
      s.index = static_cast<int64_t>(i);
      auto idx = e.find("index");
      if (idx != e.end() && idx->is_number_integer()) s.index = idx->get<int64_t>();
      s.script = s.index;
      s.slugline = text(e, "slugline");
      s.title = text(e, "title");
      pkg.scenes.push_back(s);
    }
  } else if (const nlohmann::json* list = storyPart(story, "scenes")) {
    // Here the index counts only kept scenes: for entries [no id, A], A gets index 0, where the
    // metadata path would give it 1.
    int64_t i = 0;
    for (const auto& e : *list) {
      Scene s;
      s.id = text(e, "id");
      if (s.id.empty()) continue;
      s.index = i;
      s.script = i++;
      s.title = text(e, "title");
      pkg.scenes.push_back(s);
    }
  } else {
    pkg.scenes = generated.scenes;
    // The links are cleared because finish adds them again; the generated counts are overwritten
    // by finish.
    for (auto& s : pkg.scenes) {
      s.characters.clear();
      s.characterIds.clear();
      s.locationId.clear();
    }
  }

  const nlohmann::json* storyPeople = storyPart(story, "characters");
  auto characters = namedEntities<Character>(root, "metadata/characters.json", "characters", storyPeople,
                                             generated.characters);
  if (!characters.ok()) return characters.error();
  pkg.characters = std::move(characters).value();
  // Relationships always come from the story graph, even when names came from the metadata file.
  // They go to every character whose id matches, keyed by the other id, and only string values are
  // kept.
  if (storyPeople != nullptr) {
    for (const auto& e : *storyPeople) {
      auto rel = e.is_object() ? e.find("relationships") : e.end();
      if (!e.is_object() || rel == e.end() || !rel->is_object()) continue;
      for (auto& c : pkg.characters) {
        if (c.id != text(e, "id")) continue;
        for (const auto& [other, word] : rel->items()) {
          if (word.is_string()) c.relationships[other] = word.get<std::string>();
        }
      }
    }
  }

  auto locations = namedEntities<Location>(root, "metadata/locations.json", "locations",
                                           storyPart(story, "locations"), generated.locations);
  if (!locations.ok()) return locations.error();
  pkg.locations = std::move(locations).value();
  // Links scenes to the characters and locations just chosen and computes their counts.
  finish(pkg);
  return pkg;
}

std::string SceneJSON(const Scene& s, bool numericTexts) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("id").String(s.id);
  w.Key("index");
  writeCount(w, s.index, numericTexts);
  w.Key("slugline").String(s.slugline);
  w.Key("title").String(s.title);
  w.Key("duration").String(s.duration);
  w.Key("word_count");
  writeCount(w, s.wordCount, numericTexts);
  w.Key("line_count");
  writeCount(w, s.lineCount, numericTexts);
  writeStrings(w, "characters", s.characters);
  writeStrings(w, "character_ids", s.characterIds);
  w.Key("location_id").String(s.locationId);
  w.EndObject();
  return w.Take();
}

std::string CharacterJSON(const Character& c, bool numericTexts) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("id").String(c.id);
  w.Key("name").String(c.name);
  w.Key("dialogue_lines");
  writeCount(w, c.dialogueLines, numericTexts);
  w.Key("words");
  writeCount(w, c.words, numericTexts);
  w.Key("scene_count");
  writeCount(w, c.sceneCount, numericTexts);
  w.Key("percentage");
  // With numericTexts the percentage is written as text formatted by FormatFloat.
  if (numericTexts) {
    w.String(base::json::FormatFloat(c.percentage));
  } else {
    w.Float(c.percentage);
  }
  writeStrings(w, "scene_ids", c.sceneIds);
  w.EndObject();
  return w.Take();
}

std::string LocationJSON(const Location& l, bool numericTexts) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("id").String(l.id);
  w.Key("name").String(l.name);
  w.Key("scene_count");
  writeCount(w, l.sceneCount, numericTexts);
  w.Key("page_count");
  writeCount(w, l.pageCount, numericTexts);
  writeStrings(w, "scene_ids", l.sceneIds);
  w.EndObject();
  return w.Take();
}

base::Status WritePackage(const Package& pkg, const std::string& fountainBytes) {
  const std::string& root = pkg.root;
  // Creates the root and any missing parents.
  BASE_RETURN_IF_ERROR(base::files::MkdirAll(root));
  // The package's own directories are written only as directories of their
  // own, never through a link out of it.
  for (const auto& dir : {base::paths::Join(root, "story"), base::paths::Join(root, "metadata")}) {
    BASE_RETURN_IF_ERROR(base::files::MkdirReal(dir));
  }
  // Writes the bytes as given; pkg.play is not used to produce them.
  BASE_RETURN_IF_ERROR(base::files::WriteFileAtomic(base::paths::Join(root, "text.fountain"), fountainBytes));

  base::json::Writer story;
  story.BeginObject().Key("schemaVersion").String("1.0.0").Key("story").BeginObject();
  // The story id is the title's slug, or "story" when that slug is empty.
  std::string storyID = Slug(pkg.title);
  story.Key("id").String(storyID.empty() ? "story" : storyID);
  story.Key("title").String(pkg.title);
  story.Key("scenes").BeginArray();
  for (const auto& s : pkg.scenes) {
    story.BeginObject().Key("id").String(s.id).Key("title").String(s.title).Key("type").String("scene").EndObject();
  }
  story.EndArray().Key("characters").BeginArray();
  for (const auto& c : pkg.characters) {
    story.BeginObject().Key("id").String(c.id).Key("name").String(c.name).EndObject();
  }
  story.EndArray().Key("locations").BeginArray();
  for (const auto& l : pkg.locations) {
    story.BeginObject().Key("id").String(l.id).Key("name").String(l.name).EndObject();
  }
  story.EndArray().EndObject().EndObject();
  BASE_RETURN_IF_ERROR(writeDoc(base::paths::Join(root, "story", "story.json"), story.str()));

  // Builds {"key":[...]} by joining each item's compact JSON. numericTexts is always false here,
  // so the metadata files hold plain numbers.
  auto list = [](const char* key, const auto& items, auto encode) {
    std::string out = std::string("{\"") + key + "\":[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ",";
      out += encode(items[i], false);
    }
    return out + "]}";
  };
  const std::string meta = base::paths::Join(root, "metadata");
  // Files are written one at a time and the first failure returns at once, so files written before
  // it remain.
  BASE_RETURN_IF_ERROR(writeDoc(base::paths::Join(meta, "scenes.json"), list("scenes", pkg.scenes, SceneJSON)));
  BASE_RETURN_IF_ERROR(writeDoc(base::paths::Join(meta, "characters.json"),
                                list("characters", pkg.characters, CharacterJSON)));
  BASE_RETURN_IF_ERROR(writeDoc(base::paths::Join(meta, "locations.json"),
                                list("locations", pkg.locations, LocationJSON)));

  base::json::Writer manifest;
  manifest.BeginObject().Key("title").String(pkg.title).EndObject();
  // The manifest holds only the title.
  return writeDoc(base::paths::Join(root, "manifest.json"), manifest.str());
}

}  // namespace standin
