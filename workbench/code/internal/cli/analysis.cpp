/*
 * Turns a model's answer text into scene, character and location analysis records. The answer is
 * trimmed and cut to start at its first '{', decoded as JSON, and must be an object or null. Each
 * record type has a static table of rows; a row names a member, how to read it, and a
 * ';'-separated list of dotted paths tried in order, where the first non-empty result wins. The
 * readers walk nested objects without indexing arrays, trim every text, and drop blank entries.
 * The row tables and their parsed paths are each built once, on first use, as function-local
 * statics.
 */
#include "internal/cli/analysis.h"

#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/tool_limits.h"
#include "base/text.h"

namespace workbench::cli {

using nlohmann::json;

// ---- readers --------------------------------------------------------------

std::string_view extractJSONPayload(std::string_view answer) {
  // Text before the first brace is dropped and everything from it on is kept, so "Sure: {\"a\":1}
  // thanks" becomes "{\"a\":1} thanks". Whitespace-only input comes back unchanged, and text with
  // no brace comes back trimmed, so the decoder sees it and reports the failure.
  std::string_view trimmed = base::text::TrimSpace(answer);
  if (trimmed.empty()) return answer;
  size_t brace = trimmed.find('{');
  if (brace == std::string_view::npos) return trimmed;
  return trimmed.substr(brace);
}

namespace {

// at: the value at `path`, or nullptr when a step meets a missing key or a
// value that is not an object.
const json* at(const json& object, const Path& path) {
  // An empty path yields the object itself. Only object keys are followed, so an array anywhere
  // along the path ends the walk with nullptr.
  const json* cur = &object;
  for (const std::string& key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// trimmedText: the value's text, trimmed, or "" when it is not a text.
std::string trimmedText(const json* v) {
  // Numbers, booleans, arrays and objects all give "", so callers treat them exactly like a
  // missing value.
  if (v == nullptr || !v->is_string()) return "";
  return std::string(base::text::TrimSpace(v->get_ref<const std::string&>()));
}

// member: the value under `key` of an object, or nullptr.
const json* member(const json& object, std::string_view key) {
  // Looks the key up directly on the JSON value; callers in this file pass only values already
  // known to be objects.
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// A value that is present but not a string, such as a numeric runtime, reads as "". Decoding then
// moves on to the row's next path.
std::string nestedString(const json& object, const Path& path) { return trimmedText(at(object, path)); }

// The result is empty when the path is missing or is not an array.
std::vector<std::string> nestedStringList(const json& object, const Path& path) {
  std::vector<std::string> out;
  const json* list = at(object, path);
  if (list == nullptr || !list->is_array()) return out;
  for (const json& e : *list) {
    // Non-string elements and strings that trim to nothing are skipped, so ["a", 3, "  "] gives
    // ["a"].
    if (std::string s = trimmedText(&e); !s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// The returned pointers point into `object` and stay valid only while that JSON value lives and is
// not modified.
std::vector<const json*> nestedObjectList(const json& object, const Path& path) {
  std::vector<const json*> out;
  const json* list = at(object, path);
  if (list == nullptr || !list->is_array()) return out;
  for (const json& e : *list) {
    if (e.is_object()) out.push_back(&e);
  }
  return out;
}

// Reads `field` from each object element, so [{"moment":"x"}, {"moment":""}, "y"] with field
// "moment" gives ["x"].
std::vector<std::string> nestedObjectFieldList(const json& object, const Path& path,
                                               std::string_view field) {
  std::vector<std::string> out;
  for (const json* o : nestedObjectList(object, path)) {
    if (std::string s = trimmedText(member(*o, field)); !s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// Shorthand for reading the "name" field of each object in the array.
std::vector<std::string> nestedNameList(const json& object, const Path& path) {
  return nestedObjectFieldList(object, path, "name");
}

// Each object contributes one entry. With separator " - ",
// {"name":"Guard","reason_for_non_speaking":"asleep"} gives "Guard - asleep". An object with only
// the name gives "Guard", and an object with neither side is skipped.
std::vector<std::string> nestedObjectPairList(const json& object, const Path& path,
                                              std::string_view left, std::string_view right,
                                              std::string_view separator) {
  std::vector<std::string> out;
  for (const json* o : nestedObjectList(object, path)) {
    std::string l = trimmedText(member(*o, left));
    std::string r = trimmedText(member(*o, right));
    if (!l.empty() && !r.empty()) {
      out.push_back(l + std::string(separator) + r);
    } else if (!l.empty()) {
      out.push_back(std::move(l));
    } else if (!r.empty()) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

// ';' and ',' both separate pieces, and each piece is trimmed. Empty pieces vanish, so "a, b;;c,"
// gives ["a","b","c"], and blank input gives an empty list.
std::vector<std::string> splitDelimitedString(std::string_view text) {
  std::vector<std::string> out;
  text = base::text::TrimSpace(text);
  while (!text.empty()) {
    // When no separator is left, cut is npos and substr takes the rest of the text. The npos check
    // below then ends the loop instead of overflowing cut + 1.
    size_t cut = text.find_first_of(";,");
    std::string_view piece = base::text::TrimSpace(text.substr(0, cut));
    if (!piece.empty()) out.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return out;
}

// Returns a copy of the first non-empty list, or an empty list when every list is empty or none is
// given.
std::vector<std::string> firstNonEmptyStrings(std::initializer_list<std::vector<std::string>> lists) {
  for (const auto& l : lists) {
    if (!l.empty()) return l;
  }
  return {};
}

// ---- field rows -----------------------------------------------------------

const std::vector<FieldRow<domain::SceneAnalysis>>& sceneAnalysisRows() {
  using R = domain::SceneAnalysis;
  // Path text is "a.b; c.d", tried left to right. Shorter paths are listed before the "analysis."
  // and "full_analysis_json." wrappers, so a top-level value wins. kPairs rows add a left key, a
  // right key and a separator, and kField rows add the field key. Reordering paths changes which
  // value wins when several are present.
  static const std::vector<FieldRow<R>> rows{
      {"Title", FieldKind::kText, &R::Title,
       "analysis.title; full_analysis_json.title"},
      {"SceneNumber", FieldKind::kText, &R::SceneNumber,
       "scene_number; analysis.scene_number; full_analysis_json.scene_number"},
      {"Summary", FieldKind::kText, &R::Summary,
       "summary; analysis.summary; full_analysis_json.summary"},
      {"NarrativeRole", FieldKind::kText, &R::NarrativeRole,
       "analysis.narrative.story_role; full_analysis_json.narrative.story_role"},
      {"EmotionalTone", FieldKind::kText, &R::EmotionalTone,
       "narrative.emotional_tone; analysis.narrative.emotional_tone; full_analysis_json.narrative.emotional_tone"},
      {"Stakes", FieldKind::kText, &R::Stakes,
       "narrative.stakes; analysis.narrative.stakes; full_analysis_json.narrative.stakes"},
      {"Themes", FieldKind::kList, &R::Themes,
       "narrative.themes; analysis.narrative.themes; full_analysis_json.narrative.themes"},
      {"ThemeDetails", FieldKind::kText, &R::ThemeDetails,
       "narrative.theme_details; analysis.narrative.theme_details; full_analysis_json.narrative.theme_details"},
      {"PlotBeats", FieldKind::kList, &R::PlotBeats,
       "narrative.plot_beats; analysis.narrative.plot_beats; full_analysis_json.narrative.plot_beats"},
      {"Heading", FieldKind::kText, &R::Heading,
       "structure.heading; analysis.structure.heading; full_analysis_json.structure.heading"},
      {"Pacing", FieldKind::kText, &R::Pacing,
       "structure.pacing; analysis.structure.pacing; full_analysis_json.structure.pacing"},
      {"EstimatedRuntime", FieldKind::kText, &R::EstimatedRuntime,
       "structure.estimated_runtime_minutes; analysis.structure.estimated_runtime_minutes; full_analysis_json.structure.estimated_runtime_minutes"},
      {"LengthPages", FieldKind::kText, &R::LengthPages,
       "structure.length_pages; analysis.structure.length_pages; full_analysis_json.structure.length_pages"},
      {"SceneType", FieldKind::kText, &R::SceneType,
       "technical.scene_type; analysis.technical.scene_type; full_analysis_json.technical.scene_type"},
      {"TimeOfDay", FieldKind::kText, &R::TimeOfDay,
       "technical.time_of_day; analysis.technical.time_of_day; full_analysis_json.technical.time_of_day"},
      {"GenreTone", FieldKind::kText, &R::GenreTone,
       "technical.genre_tone; analysis.technical.genre_tone; full_analysis_json.technical.genre_tone"},
      {"StyleNotes", FieldKind::kText, &R::StyleNotes,
       "technical.style_notes; analysis.technical.style_notes; full_analysis_json.technical.style_notes"},
      {"SpeakingChars", FieldKind::kNames, &R::SpeakingChars,
       "analysis.characters.speaking; full_analysis_json.characters.speaking; characters.speaking"},
      {"NonSpeakingChars", FieldKind::kNames, &R::NonSpeakingChars,
       "analysis.characters.non_speaking; full_analysis_json.characters.non_speaking; characters.non_speaking"},
      {"NonSpeakingDetails", FieldKind::kPairs, &R::NonSpeakingDetails,
       "analysis.characters.non_speaking; full_analysis_json.characters.non_speaking; characters.non_speaking", "name", "reason_for_non_speaking", " - "},
      {"Callbacks", FieldKind::kList, &R::Callbacks,
       "continuity.callbacks; analysis.continuity.callbacks; full_analysis_json.continuity.callbacks"},
      {"ContinuesFrom", FieldKind::kList, &R::ContinuesFrom,
       "continuity.continues_from; analysis.continuity.continues_from; full_analysis_json.continuity.continues_from"},
      {"SetsUp", FieldKind::kList, &R::SetsUp,
       "continuity.sets_up; analysis.continuity.sets_up; full_analysis_json.continuity.sets_up"},
      {"Strengths", FieldKind::kList, &R::Strengths,
       "evaluation.strengths; analysis.evaluation.strengths; full_analysis_json.evaluation.strengths"},
      {"DevelopmentAreas", FieldKind::kList, &R::DevelopmentAreas,
       "evaluation.development_areas; analysis.evaluation.development_areas; full_analysis_json.evaluation.development_areas"},
      {"VisualSymbols", FieldKind::kList, &R::VisualSymbols,
       "symbolic_elements.visual_symbols; analysis.symbolic_elements.visual_symbols; full_analysis_json.symbolic_elements.visual_symbols"},
      {"LocationSignificance", FieldKind::kText, &R::LocationSignificance,
       "symbolic_elements.location_significance; analysis.symbolic_elements.location_significance; full_analysis_json.symbolic_elements.location_significance"},
  };
  return rows;
}

const std::vector<FieldRow<domain::CharacterAnalysis>>& characterAnalysisRows() {
  using R = domain::CharacterAnalysis;
  // When "analysis.arc" is an object rather than text it reads as "", so Arc falls through to
  // "analysis.arc.emotional_journey". EmotionalJourney can therefore hold the same text as Arc.
  static const std::vector<FieldRow<R>> rows{
      {"Summary", FieldKind::kText, &R::Summary,
       "summary; analysis.summary; analysis.profile.summary; full_analysis_json.summary; full_analysis_json.profile.summary"},
      {"Arc", FieldKind::kText, &R::Arc,
       "arc; analysis.arc; analysis.arc.emotional_journey; full_analysis_json.arc; full_analysis_json.arc.emotional_journey"},
      {"EmotionalJourney", FieldKind::kText, &R::EmotionalJourney,
       "analysis.arc.emotional_journey; full_analysis_json.arc.emotional_journey"},
      {"EndState", FieldKind::kText, &R::EndState,
       "analysis.arc.end_state; full_analysis_json.arc.end_state"},
      {"ArcQuality", FieldKind::kText, &R::ArcQuality,
       "analysis.arc.arc_quality; full_analysis_json.arc.arc_quality"},
      {"KeyTurningPoints", FieldKind::kField, &R::KeyTurningPoints,
       "analysis.arc.key_turning_points; full_analysis_json.arc.key_turning_points", "moment"},
      {"Traits", FieldKind::kList, &R::Traits,
       "traits; analysis.profile.strengths; full_analysis_json.profile.strengths"},
      {"Goals", FieldKind::kList, &R::Goals,
       "goals"},
      {"Conflicts", FieldKind::kList, &R::Conflicts,
       "conflicts"},
      {"Background", FieldKind::kText, &R::Background,
       "analysis.profile.background; full_analysis_json.profile.background"},
      {"Stakes", FieldKind::kText, &R::Stakes,
       "analysis.profile.stakes; full_analysis_json.profile.stakes"},
      {"Contradictions", FieldKind::kText, &R::Contradictions,
       "analysis.profile.contradictions; full_analysis_json.profile.contradictions"},
      {"Vulnerabilities", FieldKind::kList, &R::Vulnerabilities,
       "analysis.profile.vulnerabilities; full_analysis_json.profile.vulnerabilities"},
      {"Relationships", FieldKind::kPairs, &R::Relationships,
       "analysis.relationships; full_analysis_json.relationships", "character_name", "relationship_type", " — "},
      {"DialogueVoice", FieldKind::kText, &R::DialogueVoice,
       "analysis.dialogue_analysis.voice; full_analysis_json.dialogue_analysis.voice"},
      {"DialogueFunction", FieldKind::kText, &R::DialogueFunction,
       "analysis.dialogue_analysis.dialogue_function; full_analysis_json.dialogue_analysis.dialogue_function"},
      {"DialoguePatterns", FieldKind::kList, &R::DialoguePatterns,
       "analysis.dialogue_analysis.repeated_patterns; full_analysis_json.dialogue_analysis.repeated_patterns"},
      {"DialogueSubtext", FieldKind::kText, &R::DialogueSubtext,
       "analysis.dialogue_analysis.subtext; full_analysis_json.dialogue_analysis.subtext"},
      {"Themes", FieldKind::kList, &R::Themes,
       "analysis.thematic_resonance.themes; full_analysis_json.thematic_resonance.themes"},
      {"ThematicRole", FieldKind::kText, &R::ThematicRole,
       "analysis.thematic_resonance.thematic_role; full_analysis_json.thematic_resonance.thematic_role"},
      {"SymbolicElements", FieldKind::kList, &R::SymbolicElements,
       "analysis.thematic_resonance.symbolic_elements; full_analysis_json.thematic_resonance.symbolic_elements"},
      {"NarrativeRole", FieldKind::kText, &R::NarrativeRole,
       "analysis.narrative_role.function; analysis.narrative_role.role_description; full_analysis_json.narrative_role.function; full_analysis_json.narrative_role.role_description"},
      {"NarrativeImportance", FieldKind::kText, &R::NarrativeImportance,
       "analysis.narrative_role.narrative_importance; full_analysis_json.narrative_role.narrative_importance"},
      {"NarrativePlotFunction", FieldKind::kText, &R::NarrativePlotFunction,
       "analysis.narrative_role.plot_function; full_analysis_json.narrative_role.plot_function"},
      {"GenreFit", FieldKind::kText, &R::GenreFit,
       "analysis.narrative_role.genre_fit; full_analysis_json.narrative_role.genre_fit"},
  };
  return rows;
}

const std::vector<FieldRow<domain::LocationAnalysis>>& locationAnalysisRows() {
  using R = domain::LocationAnalysis;
  // The " (split)" suffix on "symbolism" makes that one path read a single delimited string, such
  // as "mirror; rain", and split it into a list. The other Symbols paths read string arrays.
  static const std::vector<FieldRow<R>> rows{
      {"Summary", FieldKind::kText, &R::Summary,
       "summary; analysis.summary; analysis.description.summary; description.summary; analysis.profile.summary; full_analysis_json.summary; full_analysis_json.description.summary; full_analysis_json.profile.summary"},
      {"Atmosphere", FieldKind::kText, &R::Atmosphere,
       "atmosphere; mood; analysis.atmosphere; analysis.description.atmosphere; description.atmosphere; analysis.profile.atmosphere; full_analysis_json.atmosphere; full_analysis_json.description.atmosphere; full_analysis_json.profile.atmosphere"},
      {"Environment", FieldKind::kText, &R::Environment,
       "analysis.description.environment; full_analysis_json.description.environment"},
      {"VisualContext", FieldKind::kText, &R::VisualContext,
       "analysis.description.visual_context; full_analysis_json.description.visual_context"},
      {"Significance", FieldKind::kText, &R::Significance,
       "significance; analysis.location_profile.significance; full_analysis_json.location_profile.significance"},
      {"Traits", FieldKind::kList, &R::Traits,
       "traits"},
      {"Changes", FieldKind::kList, &R::Changes,
       "changes"},
      {"NarrativeRole", FieldKind::kText, &R::NarrativeRole,
       "narrative_role.function; narrative_role.story_role; analysis.narrative_role.function; analysis.narrative_role.role_description; analysis.insights.narrative_significance; full_analysis_json.narrative_role.function; full_analysis_json.narrative_role.role_description; full_analysis_json.insights.narrative_significance"},
      {"StoryRole", FieldKind::kText, &R::StoryRole,
       "analysis.narrative_role.story_role; full_analysis_json.narrative_role.story_role"},
      {"PlotAnchors", FieldKind::kList, &R::PlotAnchors,
       "analysis.narrative_role.plot_anchors; full_analysis_json.narrative_role.plot_anchors"},
      {"Symbols", FieldKind::kList, &R::Symbols,
       "symbols; symbolism (split); thematic_importance.symbolic_elements; analysis.thematic_resonance.symbolic_elements; analysis.thematic_importance.symbolic_elements; full_analysis_json.thematic_resonance.symbolic_elements; full_analysis_json.thematic_importance.symbolic_elements"},
      {"Themes", FieldKind::kList, &R::Themes,
       "analysis.thematic_importance.themes_embodied; full_analysis_json.thematic_importance.themes_embodied"},
      {"ThematicRole", FieldKind::kText, &R::ThematicRole,
       "analysis.thematic_importance.thematic_role; full_analysis_json.thematic_importance.thematic_role"},
      {"LocationType", FieldKind::kText, &R::LocationType,
       "analysis.location_profile.type; full_analysis_json.location_profile.type"},
      {"Region", FieldKind::kText, &R::Region,
       "analysis.location_profile.region; full_analysis_json.location_profile.region"},
      {"Classification", FieldKind::kText, &R::Classification,
       "analysis.location_profile.classification; full_analysis_json.location_profile.classification"},
      {"CharacterConnections", FieldKind::kField, &R::CharacterConnections,
       "analysis.character_connections.primary_characters; full_analysis_json.character_connections.primary_characters", "character_name"},
      {"ProductionNotes", FieldKind::kText, &R::ProductionNotes,
       "analysis.insights.production_notes; full_analysis_json.insights.production_notes"},
      {"StructuralObservations", FieldKind::kText, &R::StructuralObservations,
       "analysis.insights.structural_observations; full_analysis_json.insights.structural_observations"},
  };
  return rows;
}

// ---- decoding -------------------------------------------------------------

namespace {

// Keys holds one parsed path, one key per dotted step. Split marks a path whose text must be split
// into a list.
struct Candidate {
  Path Keys;
  bool Split = false;
};

// candidates: a row's path text ("a.b; c (split)") as paths.
std::vector<Candidate> candidates(std::string_view paths) {
  // "a.b; c (split)" gives {[a,b], false} and {[c], true}. The suffix is matched after trimming
  // and must include its leading space. An empty piece, such as one left by a trailing ';', yields
  // a candidate with no keys that reads the whole document.
  std::vector<Candidate> out;
  while (!paths.empty()) {
    size_t cut = paths.find(';');
    std::string_view one = base::text::TrimSpace(paths.substr(0, cut));
    Candidate c;
    constexpr std::string_view kSplit = " (split)";
    if (one.ends_with(kSplit)) {
      c.Split = true;
      one.remove_suffix(kSplit.size());
    }
    while (!one.empty()) {
      size_t dot = one.find('.');
      // "a..b" gives the keys a, "", b. The empty key only matches a JSON key that is literally
      // empty.
      c.Keys.emplace_back(one.substr(0, dot));
      if (dot == std::string_view::npos) break;
      one.remove_prefix(dot + 1);
    }
    out.push_back(std::move(c));
    if (cut == std::string_view::npos) break;
    paths.remove_prefix(cut + 1);
  }
  return out;
}

// Reads one candidate path for a list member according to the row's kind.
template <class R>
std::vector<std::string> listCandidate(const FieldRow<R>& row, const json& object, const Candidate& c) {
  // Each list kind reads its elements with the matching reader above. A kText row returns an empty
  // list, since decode reads text members with nestedString instead.
  switch (row.Kind) {
    case FieldKind::kList:
      return c.Split ? splitDelimitedString(nestedString(object, c.Keys))
                     : nestedStringList(object, c.Keys);
    case FieldKind::kNames:
      return nestedNameList(object, c.Keys);
    case FieldKind::kPairs:
      return nestedObjectPairList(object, c.Keys, row.Key, row.Key2, row.Separator);
    case FieldKind::kField:
      return nestedObjectFieldList(object, c.Keys, row.Key);
    case FieldKind::kText:
      break;
  }
  return {};
}

// Rows with their paths split once, per record type.
template <class R>
struct PreparedRow {
  const FieldRow<R>* Row;
  std::vector<Candidate> Candidates;
};

template <class R>
const std::vector<PreparedRow<R>>& prepared(const std::vector<FieldRow<R>>& rows) {
  // The static belongs to one template instantiation. The first table passed for a record type is
  // parsed once and reused on every later call, so each record type must keep a single row table.
  // The pointers refer to rows in that static table, which lives until program exit.
  static const std::vector<PreparedRow<R>> out = [&] {
    std::vector<PreparedRow<R>> v;
    for (const FieldRow<R>& row : rows) v.push_back({&row, candidates(row.Paths)});
    return v;
  }();
  return out;
}

// Fills each member from the first path in its row that gives a non-empty value. A member with no
// hit keeps R's default.
template <class R>
base::Result<R> decode(base::answer::Lease& lease, std::string_view answer,
                       const std::vector<FieldRow<R>>& rows) {
  // Decoding uses the caller's lease. Any decode error is returned unchanged and no record is
  // built.
  base::Result<json> doc = base::tool::Decode(extractJSONPayload(answer), lease);
  if (!doc) return doc.error();
  // A top-level array, string or number fails with a type mismatch. Literal null is accepted and
  // gives a default-constructed record.
  if (!doc->is_object() && !doc->is_null()) {
    return base::json::TypeMismatch(*doc, "map[string]interface {}");
  }
  R record;
  if (doc->is_null()) return record;
  for (const PreparedRow<R>& p : prepared(rows)) {
    const FieldRow<R>& row = *p.Row;
    // Member holds a pointer to either a string member or a string-list member, and the held type
    // selects how the row is read.
    if (auto text = std::get_if<std::string R::*>(&row.Member)) {
      for (const Candidate& c : p.Candidates) {
        // Only a non-empty trimmed string stops the search. Blank or non-string values fall
        // through to the next path.
        if (std::string s = nestedString(*doc, c.Keys); !s.empty()) {
          record.*(*text) = std::move(s);
          break;
        }
      }
    } else {
      // This branch handles list members, read with the row's kind by listCandidate.
      auto list = std::get<std::vector<std::string> R::*>(row.Member);
      for (const Candidate& c : p.Candidates) {
        // An empty list, whether from a missing path, wrong types or only blank elements, tries
        // the next candidate.
        if (std::vector<std::string> l = listCandidate(row, *doc, c); !l.empty()) {
          record.*list = std::move(l);
          break;
        }
      }
    }
  }
  return record;
}

}  // namespace

// Decodes the answer with the scene row table.
base::Result<domain::SceneAnalysis> parseSceneAnalysis(base::answer::Lease& lease,
                                                       std::string_view answer) {
  return decode(lease, answer, sceneAnalysisRows());
}

// Decodes the answer with the character row table.
base::Result<domain::CharacterAnalysis> parseCharacterAnalysis(base::answer::Lease& lease,
                                                               std::string_view answer) {
  return decode(lease, answer, characterAnalysisRows());
}

// Decodes the answer with the location row table.
base::Result<domain::LocationAnalysis> parseLocationAnalysis(base::answer::Lease& lease,
                                                             std::string_view answer) {
  return decode(lease, answer, locationAnalysisRows());
}

}  // namespace workbench::cli
