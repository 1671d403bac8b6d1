#include "tools/tavik-tools/analysis.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/files_guard.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/tool_limits.h"
#include "base/time.h"
#include "base/tree.h"
#include "base/ulid.h"
#include "tools/tavik-tools/knobs.h"

namespace standin {

namespace {

using Json = nlohmann::ordered_json;

// Largest stored analysis we read back; anything bigger was not written by us.
constexpr int64_t kMaxStoredAnalysis = 16 << 20;

// Returns s as is when it has at most limit runes; otherwise keeps limit-1 whole runes and adds an
// ellipsis, so the result is exactly limit runes: limit 5 on "abcdefg" gives "abcd…". Decoding
// rune by rune never cuts a multibyte character.
std::string clip(std::string_view s, size_t limit = 160) {
  if (base::text::RuneCount(s) <= limit) return std::string(s);
  std::string out;
  size_t n = 0;
  while (!s.empty() && n + 1 < limit) {
    auto r = base::text::DecodeRune(s);
    out.append(s.substr(0, r.size));
    s.remove_prefix(r.size);
    ++n;
  }
  return out + "\u2026";
}

// Joins names as English prose: none gives "no one", one gives it alone, and {"A","B","C"} gives
// "A, B and C".
std::string joinNames(const std::vector<std::string>& names) {
  if (names.empty()) return "no one";
  if (names.size() == 1) return names[0];
  std::string out;
  for (size_t i = 0; i + 1 < names.size(); ++i) out += (i > 0 ? ", " : "") + names[i];
  return out + " and " + names.back();
}

// Entries blank after trimming are dropped, though kept entries stay untrimmed; when none remain
// the list holds only fallback, so it is never empty. Callers pass "" for a condition that does
// not hold.
Json strings(const std::vector<std::string>& items, const std::string& fallback) {
  Json list = Json::array();
  for (const auto& s : items) {
    if (!base::text::TrimSpace(s).empty()) list.push_back(s);
  }
  if (list.empty()) list.push_back(fallback);
  return list;
}

// Wraps each name as a one-key object, e.g. key "name" gives {"name": "ANA"}.
Json named(const std::vector<std::string>& names, const char* key) {
  Json list = Json::array();
  for (const auto& n : names) list.push_back(Json{{key, n}});
  return list;
}

// A negative or out-of-range script index gives nullptr, which every caller treats as a scene
// without script text.
const ScriptScene* scriptOf(const Package& pkg, const Scene& s) {
  if (s.script < 0 || s.script >= static_cast<int64_t>(pkg.play.scenes.size())) return nullptr;
  return &pkg.play.scenes[static_cast<size_t>(s.script)];
}

// The most frequent long words of some lines, most frequent first.
std::vector<std::string> keywords(const std::vector<const ScriptLine*>& lines, size_t n) {
  // Frequent words of six or more letters that would otherwise crowd out real themes; they are
  // matched after lower-casing.
  static const char* const kCommon[] = {"before", "behind", "beyond", "should", "through", "around",
                                        "another", "nothing", "something", "because", "himself",
                                        "herself", "there's", "that's", "they're", "against"};
  std::map<std::string, int> counts;
  for (const ScriptLine* line : lines) {
    std::string word;
    // Counts the word only when it has at least six letters and is not in kCommon, then starts a
    // new word.
    auto flush = [&] {
      if (word.size() >= 6 &&
          std::find(std::begin(kCommon), std::end(kCommon), word) == std::end(kCommon)) {
        ++counts[word];
      }
      word.clear();
    };
    // Only ASCII letters build a word; any other byte, each byte of a multibyte character
    // included, ends it. OR-ing 0x20 lower-cases an upper-case ASCII letter.
    for (char c : line->text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        word += static_cast<char>(c | 0x20);
      } else {
        flush();
      }
    }
    // A word that runs to the end of the line is counted too.
    flush();
  }
  // The map yields words alphabetically and stable_sort orders by count only, so equal counts stay
  // alphabetical.
  std::vector<std::pair<std::string, int>> ranked(counts.begin(), counts.end());
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (size_t i = 0; i < ranked.size() && i < n; ++i) out.push_back(ranked[i].first);
  return out;
}

std::vector<const ScriptLine*> linesOf(const ScriptScene* s) {
  std::vector<const ScriptLine*> out;
  if (s != nullptr) {
    for (const auto& l : s->lines) out.push_back(&l);
  }
  return out;
}

// Text of the first line of this kind, with dialogue prefixed "SPEAKER: "; empty when there is no
// script or no such line.
std::string firstLine(const ScriptScene* s, ScriptLine::Kind kind) {
  if (s == nullptr) return "";
  for (const auto& l : s->lines) {
    if (l.kind == kind) return kind == ScriptLine::Kind::Dialogue ? l.speaker + ": " + l.text : l.text;
  }
  return "";
}

// Splits the story by quarters of its length: with 8 scenes, 0 is Opening, 1 Setup (4 < 8), 2 to 5
// Confrontation (index*4 < 24), 6 Climax and 7 Resolution.
std::string storyRole(size_t index, size_t total) {
  if (total <= 1) return "The whole story in one scene";
  if (index == 0) return "Opening: establishes the world and its people";
  if (index + 1 == total) return "Resolution: closes the story's open questions";
  if (index * 4 < total) return "Setup: develops the opening situation";
  if (index * 4 < total * 3) return "Confrontation: raises the pressure";
  return "Climax: drives toward the ending";
}

// The id and the analysis come first; keys of extra are then set at the top level beside them,
// replacing any of the same name.
std::string document(const char* idKey, const std::string& id, Json analysis, Json extra = Json::object()) {
  Json doc = Json::object();
  doc[idKey] = id;
  doc["analysis"] = std::move(analysis);
  for (auto& [k, v] : extra.items()) doc[k] = v;
  return base::json::Encode(doc);
}

// An id with no scene falls back to itself; scene numbers shown are index + 1.
std::string sceneLabel(const Package& pkg, const std::string& id) {
  const Scene* s = pkg.FindScene(id);
  return s == nullptr ? id : fmt::format("scene {} ({})", s->index + 1, s->slugline);
}

// logfmt value: bare when it needs no quoting, else Go's %q.
std::string logValue(const std::string& v) {
  // An empty value is quoted, as is one holding a space, control byte, quote, '=', DEL or any
  // non-ASCII byte.
  bool bare = !v.empty();
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c >= 0x7f) bare = false;
  }
  return bare ? v : base::text::Quote(v);
}

}  // namespace

// Values outside the three kinds fall back to "scene".
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Scene:
      return "scene";
    case Kind::Character:
      return "character";
    case Kind::Location:
      return "location";
  }
  return "scene";
}

std::string SceneDocument(const Package& pkg, const Scene& scene) {
  const ScriptScene* s = scriptOf(pkg, scene);
  const size_t total = pkg.scenes.size();
  // pos is the scene's index in pkg.scenes, matched by id; when no scene has this id it equals
  // total and the continuity lists below stay empty.
  const size_t pos = static_cast<size_t>(
      std::find_if(pkg.scenes.begin(), pkg.scenes.end(), [&](const Scene& x) { return x.id == scene.id; }) -
      pkg.scenes.begin());
  std::string place = s != nullptr && !s->locationName.empty() ? s->locationName : "an unnamed place";
  std::string time = s != nullptr && !s->timeOfDay.empty() ? s->timeOfDay : "Unspecified";
  int64_t dialogue = s != nullptr ? s->dialogueLines : 0;
  int64_t action = s != nullptr ? s->actionLines : 0;
  std::vector<std::string> themes = keywords(linesOf(s), 3);

  // Characters named in the action without a line of their own.
  std::vector<std::string> silent;
  // Characters who do not speak here but whose name appears, case-insensitively, in an action
  // line; each is listed once.
  for (const auto& c : pkg.characters) {
    if (std::find(scene.characters.begin(), scene.characters.end(), c.name) != scene.characters.end()) continue;
    std::string upper = base::text::ToUpper(c.name);
    for (const ScriptLine* l : linesOf(s)) {
      if (l->kind == ScriptLine::Kind::Action && base::text::ToUpper(l->text).find(upper) != std::string::npos) {
        silent.push_back(c.name);
        break;
      }
    }
  }
  Json nonSpeaking = Json::array();
  for (const auto& n : silent) {
    nonSpeaking.push_back(Json{{"name", n}, {"reason_for_non_speaking", "present in the action without a line"}});
  }

  std::vector<std::string> callbacks, continuesFrom, setsUp;
  if (pos < total) {
    for (const auto& name : scene.characters) {
      // Walks backwards from the scene before pos, so each speaker yields at most one callback,
      // naming their nearest earlier scene.
      for (size_t i = pos; i-- > 0;) {
        const auto& earlier = pkg.scenes[i].characters;
        if (std::find(earlier.begin(), earlier.end(), name) != earlier.end()) {
          callbacks.push_back(name + " returns from " + sceneLabel(pkg, pkg.scenes[i].id));
          break;
        }
      }
    }
    if (pos > 0) continuesFrom.push_back(sceneLabel(pkg, pkg.scenes[pos - 1].id));
    if (pos + 1 < total) setsUp.push_back(sceneLabel(pkg, pkg.scenes[pos + 1].id));
  }

  std::string firstAction = firstLine(s, ScriptLine::Kind::Action);
  std::string firstDialogue = firstLine(s, ScriptLine::Kind::Dialogue);
  // Only the action count is pluralised; the first action line, clipped to 160 runes, is appended
  // when present.
  std::string summary = fmt::format("{} at {} ({}). {} line{} of action and {} of dialogue between {}.",
                                    scene.slugline.empty() ? scene.id : scene.slugline, place, time, action,
                                    action == 1 ? "" : "s", dialogue, joinNames(scene.characters));
  if (!firstAction.empty()) summary += " It opens: " + clip(firstAction);

  Json a = Json::object();
  a["title"] = scene.title.empty() ? scene.slugline : scene.title;
  a["scene_number"] = std::to_string(pos + 1);
  a["summary"] = summary;
  // Tone: more dialogue than action is conversational, otherwise any action is watchful, and
  // neither is still.
  a["narrative"] = Json{
      {"story_role", storyRole(pos, total)},
      {"emotional_tone", dialogue > action ? "Conversational and close" : action > 0 ? "Watchful and visual" : "Still"},
      {"stakes", scene.characters.empty() ? "What the place itself reveals"
                                          : "What " + scene.characters.front() + " wants here, and what it costs"},
      {"themes", strings(themes, place)},
      {"theme_details", themes.empty() ? "The scene rests on its setting." : "Recurring words: " + joinNames(themes) + "."},
      {"plot_beats", strings({clip(firstAction), clip(firstDialogue)}, "The scene passes without a marked beat")}};
  // Pacing: over 40 lines measured, 13 to 40 steady, else brisk. Runtime rounds lines/55 up with a
  // floor of 1, so 56 lines give (56+54)/55 = 2 minutes, while pages print 56/55 as "1.0".
  a["structure"] = Json{{"heading", scene.slugline.empty() ? scene.id : scene.slugline},
                        {"pacing", scene.lineCount > 40 ? "Measured" : scene.lineCount > 12 ? "Steady" : "Brisk"},
                        {"estimated_runtime_minutes", fmt::format("{}", std::max<int64_t>(1, (scene.lineCount + 54) / 55))},
                        {"length_pages", fmt::format("{:.1f}", static_cast<double>(scene.lineCount) / 55.0)}};
  // EXT and INT map directly, any other setting is mixed, and no script text gives Unknown.
  a["technical"] = Json{
      {"scene_type", s == nullptr ? "Unknown" : s->setting == "EXT" ? "Exterior" : s->setting == "INT" ? "Interior" : "Interior/Exterior"},
      {"time_of_day", time},
      {"genre_tone", dialogue > action ? "Dialogue-driven" : "Visual"},
      {"style_notes", fmt::format("{} words over {} lines.", scene.wordCount, scene.lineCount)}};
  a["characters"] = Json{{"speaking", named(scene.characters, "name")}, {"non_speaking", nonSpeaking}};
  a["continuity"] = Json{{"callbacks", strings(callbacks, "No returning characters")},
                         {"continues_from", strings(continuesFrom, "The story's start")},
                         {"sets_up", strings(setsUp, "The story's end")}};
  // Empty strings mark unmet conditions and are dropped, so with none met each list holds its
  // fallback.
  a["evaluation"] = Json{
      {"strengths", strings({dialogue > 0 ? "Gives its speakers room to talk" : "Tells its moment through action",
                             s != nullptr && !s->timeOfDay.empty() ? "Clear sense of time" : ""},
                            "Compact")},
      {"development_areas", strings({scene.characters.size() > 3 ? "Many voices compete for the scene" : "",
                                     action == 0 ? "No action lines to stage the dialogue" : "",
                                     dialogue == 0 ? "No dialogue to reveal the characters" : ""},
                                    "Could sharpen its final image")}};
  a["symbolic_elements"] = Json{{"visual_symbols", strings(themes, place)},
                                {"location_significance", place + " frames the scene."}};
  return document("scene_id", scene.id, std::move(a));
}

std::string CharacterDocument(const Package& pkg, const Character& c) {
  std::vector<const ScriptLine*> spoken;
  std::vector<std::string> sceneNames, partners;
  std::string firstLineText, lastLineText;
  // Membership is decided by character id, while partners and spoken lines are matched by name,
  // the latter case-insensitively.
  for (const auto& scene : pkg.scenes) {
    const ScriptScene* s = scriptOf(pkg, scene);
    if (std::find(scene.characterIds.begin(), scene.characterIds.end(), c.id) == scene.characterIds.end()) continue;
    sceneNames.push_back(sceneLabel(pkg, scene.id));
    for (const auto& other : scene.characters) {
      // Partners are every other name sharing a scene, each once, in first-seen order.
      if (other != c.name && std::find(partners.begin(), partners.end(), other) == partners.end()) {
        partners.push_back(other);
      }
    }
    if (s == nullptr) continue;
    for (const auto& l : s->lines) {
      if (l.kind != ScriptLine::Kind::Dialogue || !base::text::EqualFold(l.speaker, c.name)) continue;
      spoken.push_back(&l);
      if (firstLineText.empty()) firstLineText = l.text;
      lastLineText = l.text;
    }
  }
  std::vector<std::string> words = keywords(spoken, 3);
  // Questions and exclamations are counted by a line's final character.
  int64_t questions = std::count_if(spoken.begin(), spoken.end(), [](const ScriptLine* l) { return l->text.ends_with("?"); });
  int64_t exclaims = std::count_if(spoken.begin(), spoken.end(), [](const ScriptLine* l) { return l->text.ends_with("!"); });

  Json relationships = Json::array();
  // Declared relationships come first, with the other's id shown as a name when found; partners
  // not already named get "shares scenes".
  for (const auto& [other, word] : c.relationships) {
    const Character* o = pkg.FindCharacter(other);
    relationships.push_back(Json{{"character_name", o != nullptr ? o->name : other}, {"relationship_type", word}});
  }
  for (const auto& p : partners) {
    bool known = std::any_of(relationships.begin(), relationships.end(),
                             [&](const Json& r) { return r["character_name"] == p; });
    if (!known) relationships.push_back(Json{{"character_name", p}, {"relationship_type", "shares scenes"}});
  }

  // Importance by share of dialogue: 25% or more is Lead, 10% or more Major supporting, below that
  // Minor.
  std::string importance = c.percentage >= 25 ? "Lead" : c.percentage >= 10 ? "Major supporting" : "Minor";
  Json a = Json::object();
  a["summary"] = fmt::format("{} speaks {} line{} ({} words) across {} scene{}, {}% of the dialogue.", c.name,
                             c.dialogueLines, c.dialogueLines == 1 ? "" : "s", c.words, c.sceneCount,
                             c.sceneCount == 1 ? "" : "s", base::json::FormatFloat(c.percentage));
  Json turning = Json::array();
  if (!sceneNames.empty()) turning.push_back(Json{{"moment", "First appears in " + sceneNames.front()}});
  if (sceneNames.size() > 1) turning.push_back(Json{{"moment", "Last appears in " + sceneNames.back()}});
  if (turning.empty()) turning.push_back(Json{{"moment", "Never speaks on the page"}});
  a["arc"] = Json{
      {"emotional_journey", firstLineText.empty() ? "Silent throughout"
                                                  : "From \u201c" + clip(firstLineText, 60) + "\u201d to \u201c" + clip(lastLineText, 60) + "\u201d"},
      {"end_state", sceneNames.empty() ? "Unseen" : "Last seen in " + sceneNames.back()},
      {"arc_quality", c.sceneCount > 2 ? "Developed over several scenes" : "Brief"},
      {"key_turning_points", turning}};
  a["profile"] = Json{
      {"strengths", strings({questions > 0 ? "Curious" : "", exclaims > 0 ? "Forceful" : "", c.words > 100 ? "Articulate" : ""}, "Reserved")},
      {"background", "Known from the screenplay only; the page gives no back story."},
      {"stakes", partners.empty() ? "Standing on their own" : "Their ties to " + joinNames(partners)},
      {"contradictions", questions > exclaims ? "Asks more than they answer" : "Speaks more than they ask"},
      {"vulnerabilities", strings({c.sceneCount <= 1 ? "Little time on screen" : "", partners.empty() ? "Isolated" : ""}, "Depends on others")}};
  a["relationships"] = relationships;
  a["dialogue_analysis"] = Json{
      {"voice", fmt::format("{} words a line on average", c.dialogueLines == 0 ? 0 : c.words / c.dialogueLines)},
      {"dialogue_function", questions > 0 ? "Drives scenes with questions" : "Carries information"},
      {"repeated_patterns", strings(words, "No repeated words")},
      {"subtext", firstLineText.empty() ? "Speaks through presence" : "Says: " + clip(firstLineText, 80)}};
  a["thematic_resonance"] = Json{{"themes", strings(words, c.name)},
                                 {"thematic_role", importance + " voice of the story"},
                                 {"symbolic_elements", strings(sceneNames.empty() ? std::vector<std::string>{} : std::vector<std::string>{sceneNames.front()}, c.name)}};
  a["narrative_role"] = Json{{"function", importance},
                             {"role_description", importance + " character"},
                             {"narrative_importance", fmt::format("{}% of the dialogue", base::json::FormatFloat(c.percentage))},
                             {"plot_function", partners.empty() ? "Stands apart" : "Connects " + joinNames(partners)},
                             {"genre_fit", "Fits the screenplay's register"}};
  Json extra = Json::object();
  // goals and conflicts go into extra, so they sit beside the analysis rather than inside it.
  extra["goals"] = strings({partners.empty() ? "" : "To be understood by " + partners.front()}, "To be heard");
  extra["conflicts"] = strings({partners.size() > 1 ? "Torn between " + joinNames(partners) : ""}, "With their circumstances");
  return document("character_id", c.id, std::move(a), std::move(extra));
}

std::string LocationDocument(const Package& pkg, const Location& l) {
  std::vector<std::string> sceneNames, people, times;
  std::vector<const ScriptLine*> action;
  std::string setting;
  // Gathers every scene set here: distinct speakers and times of day in first-seen order, the
  // first scripted scene's setting, and all action lines.
  for (const auto& scene : pkg.scenes) {
    if (scene.locationId != l.id) continue;
    sceneNames.push_back(sceneLabel(pkg, scene.id));
    for (const auto& n : scene.characters) {
      if (std::find(people.begin(), people.end(), n) == people.end()) people.push_back(n);
    }
    const ScriptScene* s = scriptOf(pkg, scene);
    if (s == nullptr) continue;
    if (setting.empty()) setting = s->setting;
    if (!s->timeOfDay.empty() && std::find(times.begin(), times.end(), s->timeOfDay) == times.end()) {
      times.push_back(s->timeOfDay);
    }
    for (const auto& line : s->lines) {
      if (line.kind == ScriptLine::Kind::Action) action.push_back(&line);
    }
  }
  std::vector<std::string> words = keywords(action, 3);
  std::string type = setting == "EXT" ? "Exterior" : setting == "INT" ? "Interior" : setting.empty() ? "Unknown" : "Interior/Exterior";
  Json a = Json::object();
  a["summary"] = fmt::format("{} hosts {} scene{} with {}.", l.name, l.sceneCount, l.sceneCount == 1 ? "" : "s", joinNames(people));
  a["atmosphere"] = times.empty() ? "Timeless" : "Seen at " + joinNames(times);
  a["description"] = Json{{"environment", type + " setting"},
                          {"visual_context", action.empty() ? "No described details" : clip(action.front()->text)}};
  a["location_profile"] = Json{{"significance", l.sceneCount > 1 ? "A recurring place" : "A single stop"},
                               {"type", type},
                               {"region", "Unspecified in the screenplay"},
                               {"classification", l.sceneCount > 2 ? "Primary" : "Secondary"}};
  a["narrative_role"] = Json{{"function", l.sceneCount > 1 ? "Anchors several scenes" : "Hosts one moment"},
                             {"story_role", sceneNames.empty() ? "Off the page" : "First used in " + sceneNames.front()},
                             {"plot_anchors", strings(sceneNames, "No scenes")}};
  a["thematic_resonance"] = Json{{"symbolic_elements", strings(words, l.name)}};
  a["thematic_importance"] = Json{{"themes_embodied", strings(words, l.name)},
                                  {"thematic_role", "Gives the story a place to stand"}};
  // With no speakers the list still holds one entry, "No one".
  a["character_connections"] = Json{{"primary_characters", named(people.empty() ? std::vector<std::string>{"No one"} : people, "character_name")}};
  a["insights"] = Json{{"production_notes", fmt::format("{} page{} to shoot.", l.pageCount, l.pageCount == 1 ? "" : "s")},
                       {"structural_observations", fmt::format("Used in {} of {} scenes.", l.sceneCount, pkg.scenes.size())}};
  Json extra = Json::object();
  extra["traits"] = strings({type, times.size() > 1 ? "Changes with the hour" : ""}, "Plain");
  extra["changes"] = strings({sceneNames.size() > 1 ? "Revisited in " + sceneNames.back() : ""}, "Unchanged");
  return document("location_id", l.id, std::move(a), std::move(extra));
}

// Errors never throw: each becomes an entry in outcome.errors, and every target gets either a
// completed or a failed event.
RunOutcome RunAnalyses(const Package& pkg, const std::vector<Target>& targets, const RunSettings& settings) {
  RunOutcome outcome;
  const std::string meta = base::paths::Join(pkg.root, "metadata");
  const std::string events = base::paths::Join(meta, "events.jsonl");
  auto fail = [&](const std::string& text) { outcome.errors.push_back(text); };
  // The event log and the analyses go into metadata/ only when it is a
  // directory of its own: through a link they would land outside the package.
  if (auto st = base::files::MkdirAllReal(meta); !st.ok()) {
    fail(st.error().Text());
    return outcome;
  }
  // Each run writes into a directory of its own, so no later write has the
  // same target as one a killed run left half-written: before writing, the
  // analyses of every run of the kinds this one writes are cleared of them.
  std::set<std::string> kinds;
  for (const auto& t : targets) kinds.insert(KindName(t.kind));
  // Only directories of their own are cleared or written: a link planted in
  // the place of one would lead outside the package.
  auto ownDir = [](const std::string& path) {
    auto info = base::files::Lstat(path);
    return info.ok() && info->isDir;
  };
  const std::string analysisDir = base::paths::Join(meta, "analysis");
  // A missing or linked analysis directory counts as having no runs to clear.
  auto runs = ownDir(analysisDir) ? base::files::ReadDir(analysisDir)
                                  : base::Result<std::vector<base::files::DirEntry>>(
                                        std::vector<base::files::DirEntry>{});
  if (runs.ok()) {
    for (const auto& run : *runs) {
      if (!run.isDir) continue;
      for (const auto& kind : kinds) {
        std::string dir = base::paths::Join(analysisDir, run.name, kind);
        if (!ownDir(dir)) continue;
        base::files::RemoveStaleTemps(dir, [](std::string_view name) { return name.ends_with(".json"); });
      }
    }
  }
  // debug ranks 0, warn or warning 2, error 3, and anything else, info included, 1. A line is
  // logged when its rank reaches the configured level's, so with "warn" info lines drop and errors
  // stay; an empty logFile disables logging.
  auto rank = [](std::string_view level) {
    std::string l = base::text::ToLower(level);
    return l == "debug" ? 0 : l == "warn" || l == "warning" ? 2 : l == "error" ? 3 : 1;
  };
  auto log = [&](const char* level, const std::string& msg, const Target& t) {
    if (settings.logFile.empty() || rank(level) < rank(settings.logLevel)) return;
    std::string line = fmt::format("time={} level={} msg={} run={} op={} kind={} id={}",
                                   base::Time::NowUTC().FormatRFC3339Nano(), level, logValue(msg),
                                   logValue(settings.runId), logValue(settings.operation), KindName(t.kind),
                                   logValue(t.id));
    if (auto st = base::files::AppendLine(settings.logFile, line); !st.ok()) fail(st.error().Text());
  };
  // Appends one JSON line per event; the error object appears only with a message. A failed append
  // is recorded but does not stop the run.
  auto emit = [&](const char* status, const Target& t, const std::string& error) {
    base::json::Writer w;
    w.BeginObject();
    w.Key("schemaVersion").String("zezi.events.v1");
    w.Key("eventId").String(base::NewULID());
    w.Key("ts").String(base::Time::NowUTC().FormatRFC3339Nano());
    w.Key("op").String("bot.analyze.scene");
    w.Key("status").String(status);
    w.Key("producer").BeginObject().Key("name").String("tavik-tools").Key("standIn").Bool(true).EndObject();
    w.Key("target").BeginObject().Key("kind").String(KindName(t.kind)).Key("id").String(t.id).EndObject();
    w.Key("run").BeginObject().Key("runId").String(settings.runId).Key("operation").String(settings.operation).EndObject();
    w.Key("data").BeginObject().Key(std::string(KindName(t.kind)) + "Id").String(t.id).EndObject();
    if (!error.empty()) w.Key("error").BeginObject().Key("message").String(error).EndObject();
    w.EndObject();
    if (auto st = base::files::AppendLine(events, w.str()); !st.ok()) fail(st.error().Text());
  };

  bool marked = false;  // the run's directory holds kRunMark
  for (const auto& t : targets) {
    emit("started", t, "");
    log("info", "analysis started", t);
    emit("running", t, "");
    Sleep(settings.delayMs);
    // The pointer difference is the target's index: when a gate is set, targets from gateFrom on
    // wait for the gate file.
    if (!settings.gate.empty() && &t - targets.data() >= settings.gateFrom) WaitForFile(settings.gate);
    std::string doc;
    if (t.kind == Kind::Scene) {
      if (const Scene* s = pkg.FindScene(t.id)) doc = SceneDocument(pkg, *s);
    } else if (t.kind == Kind::Character) {
      if (const Character* c = pkg.FindCharacter(t.id)) doc = CharacterDocument(pkg, *c);
    } else if (const Location* l = pkg.FindLocation(t.id)) {
      doc = LocationDocument(pkg, *l);
    }
    std::string error;
    // The generated documents are never empty, so an empty doc means the id matched nothing of its
    // kind.
    if (doc.empty()) {
      error = fmt::format("{} not found: {}", KindName(t.kind), t.id);
    } else if (!base::paths::IsSafeComponent(t.id) || t.id.starts_with(".")) {
      error = fmt::format("{} id {} cannot name a file", KindName(t.kind), base::text::Quote(t.id));
    } else {
      const std::string runDir = base::paths::Join(analysisDir, settings.runId);
      std::string dir = base::paths::Join(runDir, KindName(t.kind));
      // Each level, analysis then run then kind, is created in order; every later step runs only
      // while st is ok, so the first failure stops the rest.
      base::Status st = base::files::MkdirReal(analysisDir);
      if (st.ok()) st = base::files::MkdirReal(runDir);
      // The mark goes in before any analysis: a run directory that holds
      // one of ours always says it is ours.
      if (st.ok() && !marked) {
        st = base::files::WriteFileAtomic(
            base::paths::Join(runDir, kRunMark),
            "tavik-tools offline stand-in, run " + settings.runId + "\n");
        // marked stays false when the mark fails to write, so the next target tries again.
        marked = st.ok();
      }
      if (st.ok()) st = base::files::MkdirReal(dir);
      if (st.ok()) {
        // The document is re-indented and written atomically as <id>.json with a trailing line
        // feed.
        st = base::files::WriteFileAtomic(base::paths::Join(dir, t.id + ".json"), base::json::Indent(doc) + "\n");
      }
      if (!st.ok()) error = st.error().Text();
    }
    if (error.empty()) {
      emit("completed", t, "");
      log("info", "analysis completed", t);
      outcome.done.push_back(t.id);
    } else {
      emit("failed", t, error);
      log("error", "analysis failed: " + error, t);
      fail(error);
    }
  }
  return outcome;
}

base::Result<size_t> RemoveOwnAnalyses(const std::string& root) {
  return base::files::RemoveMarkedDirs(root, "metadata/analysis", kRunMark);
}

base::Result<std::string> FindStoredAnalysis(const std::string& root, const std::string& kind,
                                             const std::string& id) {
  // Every way of finding nothing, an unsafe id included, returns this same error.
  base::Error notFound("no analysis found for " + kind + " " + id);
  if (!base::paths::IsSafeComponent(id)) return notFound;
  const std::string dir = base::paths::Join(root, "metadata", "analysis");
  auto runs = base::files::ReadDir(dir);
  if (!runs.ok()) return notFound;
  struct Candidate {
    base::Time modTime;
    std::string run;
    std::string path;
  };
  std::vector<Candidate> found;
  for (const auto& run : *runs) {
    if (!run.isDir) continue;
    // Each run directory may hold one candidate for this kind and id.
    std::string path = base::paths::Join(dir, run.name, kind, id + ".json");
    // Only regular files of a sane size: a planted FIFO, device link or huge
    // sparse file must not stall the answer.
    auto info = base::files::Lstat(path);
    if (!info.ok() || !info->isRegular || info->size > kMaxStoredAnalysis) continue;
    found.push_back({info->modTime, run.name, path});
  }
  // Newest modification time first; equal times prefer the run name that sorts last.
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.modTime != b.modTime) return a.modTime > b.modTime;
    return a.run > b.run;
  });
  for (const auto& c : found) {
    // Examined above, read the same way: a file swapped in since is refused.
    auto data = base::files::ReadRegularFileUpTo(c.path, kMaxStoredAnalysis);
    if (!data.ok()) continue;
    // A candidate that cannot be read or is not a JSON object is skipped in favour of the next
    // newest.
    auto parsed = base::json::Parse(*data, base::tool::kAnswerOptions);
    if (!parsed.ok() || !parsed->is_object()) continue;
    // The stored text is returned as read, not re-encoded from the parse.
    return std::move(data).value();
  }
  return notFound;
}

}  // namespace standin
