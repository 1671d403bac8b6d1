/*
 * Runs the offline tavik-tools command line. RealMain reads the test knobs, logs the arguments,
 * starts the helper and scans the words, then hands the first two words to the first matching
 * entry of the command table. Each handler checks its own flags and operands and returns either an
 * Answer or a UsageError. A UsageError is printed with the usage text and gives exit status 2; an
 * Answer goes to Deliver. The parser handlers build and read a package, the graph handlers work on
 * its graph store, and the bot handlers write or read stored analyses.
 */
#include "tools/tavik-tools/tool.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/ulid.h"
#include "tools/tavik-tools/analysis.h"
#include "tools/tavik-tools/args.h"
#include "tools/tavik-tools/graph.h"
#include "tools/tavik-tools/knobs.h"
#include "tools/tavik-tools/package.h"
#include "tools/tavik-tools/screenplay.h"

namespace standin {

namespace {

// A bad command line: usage on standard error, exit status 2.
struct UsageError {
  // The text printed before the blank line and the usage text; usageError adds the tool prefix.
  std::string message;
};

using Result = std::variant<Answer, UsageError>;

// Runtime failures, as opposed to usage errors: exit status 1, one prefixed line on standard error
// and nothing set for standard output.
Answer failure(const std::string& message) {
  Answer a;
  a.status = 1;
  a.err = "tavik-tools: " + message + "\n";
  return a;
}

// Every JSON answer ends with one newline and sets jsonOut, so Deliver can tell it apart from a
// plain text answer.
Answer json(std::string compact, bool indent = false) {
  Answer a;
  a.out = (indent ? base::json::Indent(compact) : compact) + "\n";
  a.jsonOut = true;
  return a;
}

// Accepts only a whole string of decimal digits that fits int64_t. "12" gives 12. "12x" is
// rejected because end stops at 'x', "-3" is rejected by n < 0, and "" or " 5" are rejected by
// from_chars itself. A value too large for int64_t is also rejected, because ec is set.
std::optional<int64_t> count(const std::string& text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

// The positional words after the command and operation.
std::vector<std::string> operands(const Invocation& inv) {
  // Needs at least two words. RealMain returns before any handler runs when there are fewer.
  return std::vector<std::string>(inv.words.begin() + 2, inv.words.end());
}

// ---- parser parse -----------------------------------------------------------

Result parse(const Invocation& inv, const Knobs&) {
  // Either form is accepted: with --output the single operand is the input, and without it the two
  // operands are <input> <package>.
  if (auto st = CheckFlags(inv, {"json", "format", "threshold", "no-consolidate", "output"}); !st.ok()) {
    return UsageError{st.error().Text()};
  }
  auto rest = operands(inv);
  std::string input, root;
  if (inv.values.count("output") > 0) {
    if (rest.size() != 1) return UsageError{"parser parse --output <package> takes one input file"};
    input = rest[0];
    root = inv.Value("output");
  } else {
    if (rest.size() != 2) return UsageError{"parser parse takes <input> <package>"};
    input = rest[0];
    root = rest[1];
  }
  if (input.empty() || root.empty()) return UsageError{"input and package paths must not be empty"};
  // The value must parse as a number in full: "0.5" passes, "0.5x" leaves end on 'x', and "" is
  // caught by the emptiness test. The value itself is not kept.
  if (inv.values.count("threshold") > 0) {
    char* end = nullptr;
    const std::string& t = inv.values.at("threshold");
    std::strtod(t.c_str(), &end);
    if (t.empty() || *end != '\0') return UsageError{"invalid value \"" + t + "\" for flag -threshold"};
  }
  std::string format = base::text::ToLower(inv.Value("format"));
  std::string ext = base::text::ToLower(base::paths::Ext(input));
  // With no --format, the lowercased extension decides. "Pilot.MD" gives "md" and "x.fountain"
  // gives "fountain". "x.txt" gives ".txt", which the check below rejects. A file with no
  // extension gives "", and the message then quotes the file's base name.
  if (format.empty()) format = ext == ".md" ? "md" : ext == ".fountain" ? "fountain" : ext;
  if (format != "fountain" && format != "md" && format != "markdown") {
    return failure(fmt::format("unsupported screenplay format {}: this offline stand-in reads Fountain only "
                               "(.fountain, or .md read as Fountain)",
                               base::text::Quote(format.empty() ? base::paths::Base(input) : format)));
  }
  // Only a regular file: a FIFO would hang the parse and a device such as
  // /dev/zero would never end it.
  auto bytes = base::files::ReadRegularFile(input);
  if (!bytes.ok()) return failure("failed to read screenplay: " + bytes.error().Text());
  // A link in place of the package would have the package written, and
  // its analyses removed, wherever it points. The cleaned path is examined,
  // so a trailing "/" does not make the link look like its target.
  if (inv.values.count("output") > 0) {
    auto own = base::files::Lstat(base::paths::Clean(root));
    if (own.ok() && own->isSymlink) return failure("output is a symbolic link: " + root);
  }
  // A root that does not exist yet passes this check. One that does exist must be a directory.
  if (base::files::Exists(root) && !base::files::IsDir(root)) {
    return failure("package path is not a directory: " + root);
  }
  std::string name = base::paths::Base(input);
  // The package name is the input's base name without its extension, so "pilot.fountain" gives
  // "pilot".
  name = name.substr(0, name.size() - base::paths::Ext(name).size());
  Package pkg = FromScreenplay(ParseFountain(*bytes), name);
  pkg.root = root;
  // Only what a parse writes is replaced: the logs, run records and index
  // of the feedback loop, the .git and anything else the package holds are
  // its history, and stay.
  if (auto st = WritePackage(pkg, *bytes); !st.ok()) return failure("failed to write package: " + st.error().Text());
  // The workbench's spelling replaces the screenplay parsed before, and with
  // it what the stand-in made of that one: the analyses of its runs and its
  // graph store describe scenes by their place, which may now be another
  // scene's or none. Only what carries the stand-in's mark goes.
  if (inv.values.count("output") > 0) {
    // These removals run only after WritePackage succeeded, so a failed write returns early and
    // leaves the previous analyses and store in place. Analyses are removed before the store; if
    // removing them fails, the store is not touched.
    auto analyses = RemoveOwnAnalyses(root);
    if (!analyses.ok()) return failure("failed to replace package: " + analyses.error().Text());
    auto store = RemoveOwnStore(root);
    if (!store.ok()) return failure("failed to replace package: " + store.error().Text());
  }
  // The counts come from the package just built, so they describe the new screenplay rather than
  // anything left in the directory.
  if (inv.switches.count("json") > 0) {
    base::json::Writer w;
    w.BeginObject().Key("ok").Bool(true).Key("package").String(root).Key("title").String(pkg.title);
    w.Key("scenes").Uint(pkg.scenes.size()).Key("characters").Uint(pkg.characters.size());
    w.Key("locations").Uint(pkg.locations.size()).EndObject();
    return json(w.Take());
  }
  Answer a;
  a.out = fmt::format(
      "Parsing {} (tavik-tools offline stand-in)\nTitle: {}\nScenes: {}\nCharacters: {}\nLocations: {}\n"
      "Wrote package {}\n",
      input, pkg.title, pkg.scenes.size(), pkg.characters.size(), pkg.locations.size(), root);
  return a;
}

// ---- parser query -----------------------------------------------------------

// Sorts and pages a list of encoded objects by one of their fields.
std::variant<std::vector<std::string>, UsageError> arrange(std::vector<std::string> items, const Invocation& inv) {
  // An item that lacks the sort field, or holds null there, turns the whole query into a usage
  // error. An empty list sorts to nothing without error.
  std::string field = inv.Value("sort");
  if (!field.empty()) {
    std::vector<std::pair<nlohmann::json, std::string>> keyed;
    for (auto& item : items) {
      auto parsed = base::json::Parse(item);
      nlohmann::json key = parsed.ok() && parsed->contains(field) ? (*parsed)[field] : nlohmann::json();
      if (!items.empty() && key.is_null()) return UsageError{"unknown sort field " + base::text::Quote(field)};
      keyed.emplace_back(std::move(key), std::move(item));
    }
    // stable_sort keeps the package order among items whose keys compare equal. nlohmann::json's
    // operator< also orders keys of different JSON types.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    items.clear();
    for (auto& [k, v] : keyed) items.push_back(std::move(v));
  }
  // The limit defaults to the whole list, and a limit of 0 also means no limit (see the resize
  // below). With 5 items, --offset 2 --limit 2 keeps the third and fourth, while --offset 5
  // returns an empty list.
  size_t offset = 0, limit = items.size();
  for (const char* name : {"offset", "limit"}) {
    if (inv.values.count(name) == 0) continue;
    auto n = count(inv.values.at(name));
    if (!n) return UsageError{fmt::format("invalid value {} for flag -{}", base::text::Quote(inv.values.at(name)), name)};
    (std::string(name) == "offset" ? offset : limit) = static_cast<size_t>(*n);
  }
  if (offset >= items.size()) return std::vector<std::string>{};
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(offset));
  if (limit > 0 && limit < items.size()) items.resize(limit);
  return items;
}

Result listAnswer(const char* key, std::vector<std::string> items, const Invocation& inv, const Knobs& knobs) {
  // The total is counted before sorting and paging, so 10 matching scenes with --limit 3 give
  // three items and "total": 10. With a scene filter, it counts only the scenes that passed the
  // filter.
  size_t total = items.size();
  auto arranged = arrange(std::move(items), inv);
  if (auto* bad = std::get_if<UsageError>(&arranged)) return *bad;
  base::json::Writer w;
  w.BeginObject().Key(key).BeginArray();
  for (const auto& item : std::get<std::vector<std::string>>(arranged)) w.Raw(item);
  w.EndArray().Key("total");
  // The numericTexts knob writes the count as the string "10" instead of the number 10, as num
  // does in query.
  if (knobs.numericTexts) {
    w.String(std::to_string(total));
  } else {
    w.Uint(total);
  }
  w.EndObject();
  return json(w.Take());
}

// The flags are checked first, then the operand count, type and format. Only then is the package
// loaded, so a bad command line never touches the disk.
Result query(const Invocation& inv, const Knobs& knobs) {
  if (auto st = CheckFlags(inv, {"json", "type", "scene-id", "scene", "format", "sort", "limit", "offset",
                                 "filter-char", "filter-location"});
      !st.ok()) {
    return UsageError{st.error().Text()};
  }
  auto rest = operands(inv);
  if (rest.size() != 1) return UsageError{"parser query takes one package path"};
  std::string type = inv.Value("type");
  static const std::vector<std::string> kTypes = {"statistics", "compositions", "scenes",
                                                  "scene_by_id", "characters", "locations"};
  if (std::find(kTypes.begin(), kTypes.end(), type) == kTypes.end()) {
    return UsageError{type.empty() ? "parser query needs --type" : "unknown query type " + base::text::Quote(type)};
  }
  std::string format = inv.Value("format");
  if (!format.empty() && format != "json") return UsageError{"unsupported --format " + base::text::Quote(format) + " (json only)"};
  // --scene-id wins when both --scene-id and --scene are given.
  std::string sceneID = inv.values.count("scene-id") > 0 ? inv.Value("scene-id") : inv.Value("scene");
  if (type == "scene_by_id" && sceneID.empty()) return UsageError{"--type scene_by_id needs --scene-id"};

  auto loaded = LoadPackage(rest[0]);
  if (!loaded.ok()) return failure(loaded.error().Text());
  const Package& pkg = *loaded;
  const bool numeric = knobs.numericTexts;
  auto num = [&](base::json::Writer& w, int64_t n) {
    if (numeric) {
      w.String(std::to_string(n));
    } else {
      w.Int(n);
    }
  };

  // Words and dialogue lines are summed over the screenplay's scenes (pkg.play.scenes), while the
  // three counts come from the package's own lists.
  if (type == "statistics") {
    int64_t words = 0, dialogue = 0;
    for (const auto& s : pkg.play.scenes) {
      words += s.words;
      dialogue += s.dialogueLines;
    }
    base::json::Writer w;
    w.BeginObject().Key("title").String(pkg.title).Key("statistics").BeginObject();
    w.Key("scenes");
    num(w, static_cast<int64_t>(pkg.scenes.size()));
    w.Key("characters");
    num(w, static_cast<int64_t>(pkg.characters.size()));
    w.Key("locations");
    num(w, static_cast<int64_t>(pkg.locations.size()));
    w.Key("words");
    num(w, words);
    w.Key("dialogue_lines");
    num(w, dialogue);
    w.EndObject().EndObject();
    return json(w.Take());
  }
  if (type == "compositions") {
    base::json::Writer w;
    w.BeginObject().Key("total");
    num(w, static_cast<int64_t>(pkg.scenes.size()));
    w.Key("compositions").BeginArray();
    for (const auto& s : pkg.scenes) {
      w.BeginObject().Key("scene_id").String(s.id).Key("location_id").String(s.locationId);
      w.Key("character_ids").BeginArray();
      for (const auto& c : s.characterIds) w.String(c);
      w.EndArray().EndObject();
    }
    w.EndArray().Key("metadata").BeginObject().Key("total_count");
    num(w, static_cast<int64_t>(pkg.scenes.size()));
    w.EndObject().EndObject();
    return json(w.Take());
  }
  if (type == "scene_by_id") {
    const Scene* s = pkg.FindScene(sceneID);
    if (s == nullptr) return failure("scene not found: " + sceneID);
    return json(SceneJSON(*s, numeric));
  }
  // Each filter is active whenever its flag is present, and a scene must pass every active filter.
  // A character matches by name ignoring case, or by exact id.
  if (type == "scenes") {
    std::string byChar = inv.Value("filter-char"), byPlace = inv.Value("filter-location");
    bool charFilter = inv.values.count("filter-char") > 0, placeFilter = inv.values.count("filter-location") > 0;
    std::vector<std::string> items;
    for (const auto& s : pkg.scenes) {
      if (charFilter) {
        bool match = std::any_of(s.characters.begin(), s.characters.end(),
                                 [&](const std::string& n) { return base::text::EqualFold(n, byChar); }) ||
                     std::any_of(s.characterIds.begin(), s.characterIds.end(),
                                 [&](const std::string& id) { return id == byChar; });
        if (!match) continue;
      }
      if (placeFilter) {
        const Location* l = pkg.FindLocation(s.locationId);
        bool match = (l != nullptr && (base::text::EqualFold(l->name, byPlace) || l->id == byPlace));
        // When the location record does not match, the scene's location name in the screenplay is
        // tried, found by its script index. A negative index skips this fallback.
        if (!match && s.script >= 0) {
          match = base::text::EqualFold(pkg.play.scenes[static_cast<size_t>(s.script)].locationName, byPlace);
        }
        if (!match) continue;
      }
      items.push_back(SceneJSON(s, numeric));
    }
    return listAnswer("scenes", std::move(items), inv, knobs);
  }
  // Only "characters" and "locations" reach this point, because every other type in kTypes has
  // already returned.
  std::vector<std::string> items;
  if (type == "characters") {
    for (const auto& c : pkg.characters) items.push_back(CharacterJSON(c, numeric));
    return listAnswer("characters", std::move(items), inv, knobs);
  }
  for (const auto& l : pkg.locations) items.push_back(LocationJSON(l, numeric));
  return listAnswer("locations", std::move(items), inv, knobs);
}

// ---- graph ----------------------------------------------------------------

Result ingest(const Invocation& inv, const Knobs&) {
  // Builds the graph from the package files and writes the store. The counts are read from the
  // graph just written.
  if (auto st = CheckFlags(inv, {"json"}); !st.ok()) return UsageError{st.error().Text()};
  auto rest = operands(inv);
  if (rest.size() != 1) return UsageError{"graph ingest takes one package path"};
  auto loaded = LoadPackage(rest[0]);
  if (!loaded.ok()) return failure(loaded.error().Text());
  auto graph = BuildGraph(*loaded);
  if (auto st = WriteStore(rest[0], graph); !st.ok()) return failure("failed to write graph store: " + st.error().Text());
  size_t entities = graph["entities"].size(), relationships = graph["relationships"].size();
  if (inv.switches.count("json") > 0) {
    base::json::Writer w;
    w.BeginObject().Key("ok").Bool(true).Key("entities").Uint(entities).Key("relationships").Uint(relationships);
    w.Key("store").String(StorePath(rest[0])).EndObject();
    return json(w.Take());
  }
  Answer a;
  a.out = fmt::format("Ingested {} entities and {} relationships into {}\n", entities, relationships, StorePath(rest[0]));
  return a;
}

// The package directory is checked before the store is read, so a missing package reports "package
// not found" rather than a store error. --type narrows only the entities query.
Result graphQuery(const Invocation& inv, const Knobs& knobs) {
  if (auto st = CheckFlags(inv, {"json", "id", "type"}); !st.ok()) return UsageError{st.error().Text()};
  auto rest = operands(inv);
  if (rest.size() != 2) return UsageError{"graph query takes <entities|scene|relationships> <package>"};
  const std::string& what = rest[0];
  if (what != "entities" && what != "scene" && what != "relationships") {
    return UsageError{"unknown graph query " + base::text::Quote(what)};
  }
  // A scene query without --id is a usage error, caught before any file is read.
  if (what == "scene" && inv.Value("id").empty()) return UsageError{"graph query scene needs --id"};
  if (!base::files::IsDir(rest[1])) return failure("package not found: " + rest[1]);
  auto graph = ReadStore(rest[1]);
  if (!graph.ok()) return failure(graph.error().Text());
  if (what == "entities") return json(EntitiesAnswer(*graph, inv.Value("type"), knobs.entitiesObject, knobs.numericTexts));
  if (what == "relationships") return json(RelationshipsAnswer(*graph, knobs.numericTexts));
  auto scene = SceneAnswer(*graph, inv.Value("id"));
  if (!scene.ok()) return failure(scene.error().Text());
  return json(*scene);
}

// Merges one entity into the graph store. A missing store file starts from NewStore, but a store
// that exists and cannot be read fails the command instead of being replaced.
Result graphWrite(const Invocation& inv, const Knobs&) {
  if (auto st = CheckFlags(inv, {"json"}); !st.ok()) return UsageError{st.error().Text()};
  auto rest = operands(inv);
  if (rest.size() != 3) return UsageError{"graph write takes <entityType> <data JSON> <package>"};
  const std::string& type = rest[0];
  // A type made only of spaces counts as empty.
  if (base::text::TrimSpace(type).empty()) return UsageError{"graph write needs an entity type"};
  // The ordered parse keeps the caller's key order in the stored entity.
  auto data = base::json::ParseOrdered(rest[1]);
  if (!data.ok() || !data->is_object()) {
    return failure("entity data must be one JSON object" + (data.ok() ? std::string() : ": " + data.error().Text()));
  }
  if (!base::files::IsDir(rest[2])) return failure("package not found: " + rest[2]);
  nlohmann::ordered_json graph;
  if (base::files::Exists(StorePath(rest[2]))) {
    auto stored = ReadStore(rest[2]);
    if (!stored.ok()) return failure(stored.error().Text());
    graph = std::move(stored).value();
  } else {
    graph = NewStore();
  }
  // The answer reports the id that UpsertEntity returns for the entity.
  std::string id = UpsertEntity(graph, type, *data);
  if (auto st = WriteStore(rest[2], graph); !st.ok()) return failure("failed to write graph store: " + st.error().Text());
  base::json::Writer w;
  w.BeginObject().Key("ok").Bool(true).Key("id").String(id).Key("type").String(type).EndObject();
  return json(w.Take());
}

// ---- bot ------------------------------------------------------------------

const std::vector<std::string>& analysisOps() {
  // The bot operations handled by analyze. The command table's bot entry with a null operation
  // accepts exactly these words.
  static const auto* ops = new std::vector<std::string>{
      "analyze-screenplay",     "analyze-all-scenes", "analyze-scene",         "analyze-character",
      "analyze-location",       "detect-characters",  "analyze-all-characters", "analyze-all-locations"};
  return *ops;
}

// The operation is the second word. Single-entity operations need their id flag, and each id must
// name an entity of the loaded package.
Result analyze(const Invocation& inv, const Knobs& knobs) {
  if (auto st = CheckFlags(inv, {"json", "scene-id", "character-id", "location-id", "provider", "api-key", "config",
                                 "verbose", "log-level", "log-format", "log-file", "save", "force"});
      !st.ok()) {
    return UsageError{st.error().Text()};
  }
  const std::string& op = inv.words[1];
  auto rest = operands(inv);
  if (rest.size() != 1) return UsageError{"bot " + op + " takes one package path"};
  struct Single {
    const char* op;
    const char* flag;
    Kind kind;
  };
  // Each single-entity operation is tied to the flag that carries its id and the kind of entity it
  // names.
  static const Single kSingles[] = {{"analyze-scene", "scene-id", Kind::Scene},
                                    {"analyze-character", "character-id", Kind::Character},
                                    {"analyze-location", "location-id", Kind::Location}};
  for (const auto& s : kSingles) {
    if (op == s.op && inv.Value(s.flag).empty()) return UsageError{fmt::format("bot {} needs --{}", op, s.flag)};
  }
  auto loaded = LoadPackage(rest[0]);
  if (!loaded.ok()) return failure(loaded.error().Text());
  const Package& pkg = *loaded;
  // Every analysis reads a scene's text from the screenplay by its place in
  // it. Once the two no longer have as many scenes (one added or cut since
  // the parse), each later scene would be described by another's text:
  // nothing is analysed, nothing written. A package that lists no scenes has
  // nothing to pair.
  if (!pkg.scenes.empty() && pkg.play.scenes.size() != pkg.scenes.size()) {
    return failure(
        fmt::format("the screenplay has {} scenes but the package has {}: import it again",
                    pkg.play.scenes.size(), pkg.scenes.size()));
  }

  std::vector<Target> targets;
  std::string scopeKind;
  // An operation matches at most one of these entries, so a single run gets exactly one target.
  for (const auto& s : kSingles) {
    if (op != s.op) continue;
    std::string id = inv.Value(s.flag);
    bool known = s.kind == Kind::Scene       ? pkg.FindScene(id) != nullptr
                 : s.kind == Kind::Character ? pkg.FindCharacter(id) != nullptr
                                             : pkg.FindLocation(id) != nullptr;
    if (!known) return failure(fmt::format("{} not found: {}", KindName(s.kind), id));
    targets.push_back({s.kind, id});
    scopeKind = KindName(s.kind);
  }
  // analyze-screenplay gathers scenes, then characters, then locations, in package order, and its
  // scope becomes "project". detect-characters targets the same characters as
  // analyze-all-characters.
  bool all = op == "analyze-screenplay";
  if (all || op == "analyze-all-scenes") {
    for (const auto& s : pkg.scenes) targets.push_back({Kind::Scene, s.id});
    scopeKind = "scene";
  }
  if (all || op == "analyze-all-characters" || op == "detect-characters") {
    for (const auto& c : pkg.characters) targets.push_back({Kind::Character, c.id});
    scopeKind = "character";
  }
  if (all || op == "analyze-all-locations") {
    for (const auto& l : pkg.locations) targets.push_back({Kind::Location, l.id});
    scopeKind = "location";
  }
  if (all) scopeKind = "project";

  RunSettings settings;
  settings.operation = op;
  settings.runId = base::NewULID();
  settings.logFile = inv.Value("log-file");
  settings.logLevel = inv.Value("log-level");
  // RealMain does not sleep up front for analyses, so the general delay is added to the per-entity
  // delay here.
  settings.delayMs = knobs.delayMs + knobs.entityDelayMs;
  settings.gate = knobs.gate;
  settings.gateFrom = knobs.gateFrom;
  RunOutcome outcome = RunAnalyses(pkg, targets, settings);

  Answer a;
  if (!outcome.errors.empty()) {
    // Errors give status 1 when no target was analysed, and 4 when some were. For example, 3
    // targets with 1 error and 2 done give 4. Each error becomes its own prefixed line.
    a.status = outcome.done.empty() && !targets.empty() ? 1 : 4;
    for (const auto& e : outcome.errors) a.err += "tavik-tools: " + e + "\n";
  }
  if (inv.switches.count("json") > 0) {
    base::json::Writer w;
    w.BeginObject().Key("scopeKind").String(scopeKind).Key("scopeTargets").BeginArray();
    // For analyze-screenplay, scopeTargets stays an empty array. Other operations list the ids
    // that were analysed. signalsEmitted is always 0.
    if (!all) {
      for (const auto& id : outcome.done) w.String(id);
    }
    w.EndArray().Key("signalsEmitted").Int(0).EndObject();
    a.out = w.Take() + "\n";
    a.jsonOut = true;
  } else {
    a.out = fmt::format("Analysed {} of {} entities (run {}, tavik-tools offline stand-in)\n", outcome.done.size(),
                        targets.size(), settings.runId);
  }
  return a;
}

// Unlike the other commands, the package comes first here, followed by the kind and the id.
Result queryAnalysis(const Invocation& inv, const Knobs&) {
  if (auto st = CheckFlags(inv, {"json"}); !st.ok()) return UsageError{st.error().Text()};
  auto rest = operands(inv);
  if (rest.size() != 3) return UsageError{"bot query-analysis takes <package> <scene|character|location> <id>"};
  const std::string& kind = rest[1];
  if (kind != "scene" && kind != "character" && kind != "location") {
    return UsageError{"unknown analysis kind " + base::text::Quote(kind)};
  }
  if (!base::files::IsDir(rest[0])) return failure("package not found: " + rest[0]);
  auto stored = FindStoredAnalysis(rest[0], kind, rest[2]);
  if (!stored.ok()) return failure(stored.error().Text());
  Answer a;
  a.out = *stored;
  // The stored text is returned as it is, with a newline added only when it lacks one.
  if (!a.out.ends_with("\n")) a.out += "\n";
  a.jsonOut = true;
  return a;
}

// One row of the dispatch table: the first two words select the handler.
struct Command {
  const char* command;
  const char* operation;  // nullptr: any analysis operation
  std::function<Result(const Invocation&, const Knobs&)> run;
};

// RealMain takes the first entry whose command and operation both match the first two words.
const std::vector<Command>& commands() {
  static const auto* table = new std::vector<Command>{
      {"parser", "parse", parse},        {"parser", "query", query},
      {"graph", "ingest", ingest},       {"graph", "query", graphQuery},
      {"graph", "write", graphWrite},    {"bot", "query-analysis", queryAnalysis},
      {"bot", nullptr, analyze},
  };
  return *table;
}

// Prints the message, a blank line and the full usage text to standard error, and returns exit
// status 2.
int usageError(const std::string& message) {
  Print(2, "tavik-tools: " + message + "\n\n" + Usage());
  return 2;
}

}  // namespace

std::string Usage() {
  return R"(tavik-tools (offline stand-in)

This is the offline stand-in for the external tool tavik-tools, built with tavik
for tests and offline use; it is not the real tool. It reads Fountain screenplays
into packages, answers parser and graph queries from the package files and writes
deterministic placeholder analyses (no AI is involved).

Usage:
  tavik-tools parser parse --output <package> <input>
      into an existing package, replaces only what a parse writes (text.fountain,
      manifest.json, story/story.json, metadata/scenes.json, characters.json and
      locations.json) and lets go of the stand-in's own analyses and graph store
      of the screenplay replaced; the logs, run records, index, .git and every
      other file stay
  tavik-tools parser parse --json [--format F] [--threshold N] [--no-consolidate] <input> <package>
  tavik-tools parser query [--json] --type T [--scene-id S | --scene S] [--format json]
              [--sort FIELD] [--limit N] [--offset N]
              [--filter-char NAME | --filter-location NAME] <package>
      types: statistics, compositions, scenes, scene_by_id, characters, locations
  tavik-tools graph ingest [--json] <package>
  tavik-tools graph query [--json] [--id S | --type T] <entities|scene|relationships> <package>
  tavik-tools graph write [--json] <entityType> <data JSON> <package>
  tavik-tools bot <operation> [--json] [--scene-id S | --character-id C | --location-id L]
              [--provider P] [--api-key K] [--config F] [--verbose] [--log-level L]
              [--log-format F] [--log-file F] [--save] [--force] <package>
      operations: analyze-screenplay, analyze-all-scenes, analyze-scene, analyze-character,
                  analyze-location, detect-characters, analyze-all-characters,
                  analyze-all-locations
  tavik-tools bot query-analysis <package> <scene|character|location> <id> [--json]

Flags may come in any order; a value flag takes the next word, whatever it is.
Test knobs: the TAVIK_TOOLS_STANDIN_* environment variables (tools/tavik-tools/knobs.h).
)";
}

// Knobs come from the arguments before the words are scanned. The arguments are logged and the
// helper started before the command line is checked, so even a rejected command line is logged. A
// knob error is a usage error (2), while a logging or helper failure is exit 1 without the usage
// text.
int RealMain(const std::vector<std::string>& args) {
  auto knobs = ReadKnobs(args);
  if (!knobs.ok()) return usageError(knobs.error().Text());
  if (auto st = LogArgv(*knobs, args); !st.ok()) {
    Print(2, "tavik-tools: argument log: " + st.error().Text() + "\n");
    return 1;
  }
  if (auto st = StartHelper(*knobs); !st.ok()) {
    Print(2, "tavik-tools: helper: " + st.error().Text() + "\n");
    return 1;
  }
  auto inv = ScanArgs(args);
  if (!inv.ok()) return usageError(inv.error().Text());
  // Either --help or a first word "help" prints the usage text to standard output and succeeds,
  // whatever else was given.
  if (inv->switches.count("help") > 0 || (!inv->words.empty() && inv->words[0] == "help")) {
    Print(1, Usage());
    return 0;
  }
  if (inv->words.size() < 2) return usageError("missing command");
  const std::string& command = inv->words[0];
  const std::string& operation = inv->words[1];
  for (const auto& c : commands()) {
    if (command != c.command) continue;
    // A named operation must match exactly; the null entry matches only the words listed in
    // analysisOps.
    if (c.operation != nullptr ? operation != c.operation
                               : std::find(analysisOps().begin(), analysisOps().end(), operation) == analysisOps().end()) {
      continue;
    }
    // Analyses spend the delay per entity; everything else before it starts,
    // so a run killed meanwhile has written nothing.
    if (c.operation != nullptr) Sleep(knobs->delayMs);
    Result result = c.run(*inv, *knobs);
    // A usage error becomes exit status 2 with the usage text. Any Answer is passed to Deliver,
    // which returns the final status.
    if (auto* bad = std::get_if<UsageError>(&result)) return usageError(bad->message);
    return Deliver(std::get<Answer>(result), *knobs);
  }
  // Reached only when no table entry matched both words.
  return usageError(fmt::format("unknown command {} {}", base::text::Quote(command), base::text::Quote(operation)));
}

}  // namespace standin
