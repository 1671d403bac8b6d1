// The workbench's analysis record fields and the key paths its decoders read
// them from, first match winning. The stand-in's stored analyses are checked
// against this table so that every field shows in the workbench.
#pragma once

#include <string>
#include <vector>

namespace standin::testing {

// Each row is built only from string literals, so it owns no memory and the tables can live until
// the program exits.
struct FieldRow {
  // The workbench's field name, unique only within one table: Summary, Themes and NarrativeRole,
  // for example, appear in more than one table.
  const char* field;
  // "text", "list", "names", "pairs:<left>:<right>", "field:<key>"; a path
  // ending in "!split" is a text read as a list.
  const char* kind;
  // Order matters, because the first path that matches wins. Most scene rows try the bare key,
  // then "analysis.", then "full_analysis_json.". The character rows of the scene table put the
  // bare "characters." path last.
  const char* paths;  // ';'-separated, keys joined with '.'
};

// Scene record fields. The vector is built on the first call, and function-local statics are
// initialized once even when called from several threads. It is never deleted, so the reference
// stays valid through program exit.
inline const std::vector<FieldRow>& SceneFields() {
  // NonSpeakingChars and NonSpeakingDetails read the same paths with different kinds. The first
  // takes the names; the second pairs each entry's name with its reason_for_non_speaking. A Title
  // found only under full_analysis_json fails the first path and matches the second.
  static const auto* rows = new std::vector<FieldRow>{
      {"Title", "text", "analysis.title;full_analysis_json.title"},
      {"SceneNumber", "text", "scene_number;analysis.scene_number;full_analysis_json.scene_number"},
      {"Summary", "text", "summary;analysis.summary;full_analysis_json.summary"},
      {"NarrativeRole", "text", "analysis.narrative.story_role;full_analysis_json.narrative.story_role"},
      {"EmotionalTone", "text", "narrative.emotional_tone;analysis.narrative.emotional_tone;full_analysis_json.narrative.emotional_tone"},
      {"Stakes", "text", "narrative.stakes;analysis.narrative.stakes;full_analysis_json.narrative.stakes"},
      {"Themes", "list", "narrative.themes;analysis.narrative.themes;full_analysis_json.narrative.themes"},
      {"ThemeDetails", "text", "narrative.theme_details;analysis.narrative.theme_details;full_analysis_json.narrative.theme_details"},
      {"PlotBeats", "list", "narrative.plot_beats;analysis.narrative.plot_beats;full_analysis_json.narrative.plot_beats"},
      {"Heading", "text", "structure.heading;analysis.structure.heading;full_analysis_json.structure.heading"},
      {"Pacing", "text", "structure.pacing;analysis.structure.pacing;full_analysis_json.structure.pacing"},
      {"EstimatedRuntime", "text", "structure.estimated_runtime_minutes;analysis.structure.estimated_runtime_minutes;full_analysis_json.structure.estimated_runtime_minutes"},
      {"LengthPages", "text", "structure.length_pages;analysis.structure.length_pages;full_analysis_json.structure.length_pages"},
      {"SceneType", "text", "technical.scene_type;analysis.technical.scene_type;full_analysis_json.technical.scene_type"},
      {"TimeOfDay", "text", "technical.time_of_day;analysis.technical.time_of_day;full_analysis_json.technical.time_of_day"},
      {"GenreTone", "text", "technical.genre_tone;analysis.technical.genre_tone;full_analysis_json.technical.genre_tone"},
      {"StyleNotes", "text", "technical.style_notes;analysis.technical.style_notes;full_analysis_json.technical.style_notes"},
      {"SpeakingChars", "names", "analysis.characters.speaking;full_analysis_json.characters.speaking;characters.speaking"},
      {"NonSpeakingChars", "names", "analysis.characters.non_speaking;full_analysis_json.characters.non_speaking;characters.non_speaking"},
      {"NonSpeakingDetails", "pairs:name:reason_for_non_speaking", "analysis.characters.non_speaking;full_analysis_json.characters.non_speaking;characters.non_speaking"},
      {"Callbacks", "list", "continuity.callbacks;analysis.continuity.callbacks;full_analysis_json.continuity.callbacks"},
      {"ContinuesFrom", "list", "continuity.continues_from;analysis.continuity.continues_from;full_analysis_json.continuity.continues_from"},
      {"SetsUp", "list", "continuity.sets_up;analysis.continuity.sets_up;full_analysis_json.continuity.sets_up"},
      {"Strengths", "list", "evaluation.strengths;analysis.evaluation.strengths;full_analysis_json.evaluation.strengths"},
      {"DevelopmentAreas", "list", "evaluation.development_areas;analysis.evaluation.development_areas;full_analysis_json.evaluation.development_areas"},
      {"VisualSymbols", "list", "symbolic_elements.visual_symbols;analysis.symbolic_elements.visual_symbols;full_analysis_json.symbolic_elements.visual_symbols"},
      {"LocationSignificance", "text", "symbolic_elements.location_significance;analysis.symbolic_elements.location_significance;full_analysis_json.symbolic_elements.location_significance"},
  };
  // Every call returns the same vector.
  return *rows;
}

// Character record fields, built and kept alive like SceneFields.
inline const std::vector<FieldRow>& CharacterFields() {
  // Goals and Conflicts have only a top-level key, so nothing nested fills them. Arc lists
  // analysis.arc before its child analysis.arc.emotional_journey, which EmotionalJourney reads
  // alone. Traits falls back to profile.strengths. KeyTurningPoints reads the moment key, and
  // Relationships pairs character_name with relationship_type.
  static const auto* rows = new std::vector<FieldRow>{
      {"Summary", "text", "summary;analysis.summary;analysis.profile.summary;full_analysis_json.summary;full_analysis_json.profile.summary"},
      {"Arc", "text", "arc;analysis.arc;analysis.arc.emotional_journey;full_analysis_json.arc;full_analysis_json.arc.emotional_journey"},
      {"EmotionalJourney", "text", "analysis.arc.emotional_journey;full_analysis_json.arc.emotional_journey"},
      {"EndState", "text", "analysis.arc.end_state;full_analysis_json.arc.end_state"},
      {"ArcQuality", "text", "analysis.arc.arc_quality;full_analysis_json.arc.arc_quality"},
      {"KeyTurningPoints", "field:moment", "analysis.arc.key_turning_points;full_analysis_json.arc.key_turning_points"},
      {"Traits", "list", "traits;analysis.profile.strengths;full_analysis_json.profile.strengths"},
      {"Goals", "list", "goals"},
      {"Conflicts", "list", "conflicts"},
      {"Background", "text", "analysis.profile.background;full_analysis_json.profile.background"},
      {"Stakes", "text", "analysis.profile.stakes;full_analysis_json.profile.stakes"},
      {"Contradictions", "text", "analysis.profile.contradictions;full_analysis_json.profile.contradictions"},
      {"Vulnerabilities", "list", "analysis.profile.vulnerabilities;full_analysis_json.profile.vulnerabilities"},
      {"Relationships", "pairs:character_name:relationship_type", "analysis.relationships;full_analysis_json.relationships"},
      {"DialogueVoice", "text", "analysis.dialogue_analysis.voice;full_analysis_json.dialogue_analysis.voice"},
      {"DialogueFunction", "text", "analysis.dialogue_analysis.dialogue_function;full_analysis_json.dialogue_analysis.dialogue_function"},
      {"DialoguePatterns", "list", "analysis.dialogue_analysis.repeated_patterns;full_analysis_json.dialogue_analysis.repeated_patterns"},
      {"DialogueSubtext", "text", "analysis.dialogue_analysis.subtext;full_analysis_json.dialogue_analysis.subtext"},
      {"Themes", "list", "analysis.thematic_resonance.themes;full_analysis_json.thematic_resonance.themes"},
      {"ThematicRole", "text", "analysis.thematic_resonance.thematic_role;full_analysis_json.thematic_resonance.thematic_role"},
      {"SymbolicElements", "list", "analysis.thematic_resonance.symbolic_elements;full_analysis_json.thematic_resonance.symbolic_elements"},
      {"NarrativeRole", "text", "analysis.narrative_role.function;analysis.narrative_role.role_description;full_analysis_json.narrative_role.function;full_analysis_json.narrative_role.role_description"},
      {"NarrativeImportance", "text", "analysis.narrative_role.narrative_importance;full_analysis_json.narrative_role.narrative_importance"},
      {"NarrativePlotFunction", "text", "analysis.narrative_role.plot_function;full_analysis_json.narrative_role.plot_function"},
      {"GenreFit", "text", "analysis.narrative_role.genre_fit;full_analysis_json.narrative_role.genre_fit"},
  };
  // Every call returns the same vector.
  return *rows;
}

// Location record fields, built and kept alive like SceneFields.
inline const std::vector<FieldRow>& LocationFields() {
  // Atmosphere accepts both the top-level atmosphere and mood keys before any nested path. Symbols
  // tries the symbols list first, then the symbolism text split into a list, then the nested
  // symbolic_elements lists. Traits and Changes read only top-level keys.
  static const auto* rows = new std::vector<FieldRow>{
      {"Summary", "text", "summary;analysis.summary;analysis.description.summary;description.summary;analysis.profile.summary;full_analysis_json.summary;full_analysis_json.description.summary;full_analysis_json.profile.summary"},
      {"Atmosphere", "text", "atmosphere;mood;analysis.atmosphere;analysis.description.atmosphere;description.atmosphere;analysis.profile.atmosphere;full_analysis_json.atmosphere;full_analysis_json.description.atmosphere;full_analysis_json.profile.atmosphere"},
      {"Environment", "text", "analysis.description.environment;full_analysis_json.description.environment"},
      {"VisualContext", "text", "analysis.description.visual_context;full_analysis_json.description.visual_context"},
      {"Significance", "text", "significance;analysis.location_profile.significance;full_analysis_json.location_profile.significance"},
      {"Traits", "list", "traits"},
      {"Changes", "list", "changes"},
      {"NarrativeRole", "text", "narrative_role.function;narrative_role.story_role;analysis.narrative_role.function;analysis.narrative_role.role_description;analysis.insights.narrative_significance;full_analysis_json.narrative_role.function;full_analysis_json.narrative_role.role_description;full_analysis_json.insights.narrative_significance"},
      {"StoryRole", "text", "analysis.narrative_role.story_role;full_analysis_json.narrative_role.story_role"},
      {"PlotAnchors", "list", "analysis.narrative_role.plot_anchors;full_analysis_json.narrative_role.plot_anchors"},
      {"Symbols", "list", "symbols;symbolism!split;thematic_importance.symbolic_elements;analysis.thematic_resonance.symbolic_elements;analysis.thematic_importance.symbolic_elements;full_analysis_json.thematic_resonance.symbolic_elements;full_analysis_json.thematic_importance.symbolic_elements"},
      {"Themes", "list", "analysis.thematic_importance.themes_embodied;full_analysis_json.thematic_importance.themes_embodied"},
      {"ThematicRole", "text", "analysis.thematic_importance.thematic_role;full_analysis_json.thematic_importance.thematic_role"},
      {"LocationType", "text", "analysis.location_profile.type;full_analysis_json.location_profile.type"},
      {"Region", "text", "analysis.location_profile.region;full_analysis_json.location_profile.region"},
      {"Classification", "text", "analysis.location_profile.classification;full_analysis_json.location_profile.classification"},
      {"CharacterConnections", "field:character_name", "analysis.character_connections.primary_characters;full_analysis_json.character_connections.primary_characters"},
      {"ProductionNotes", "text", "analysis.insights.production_notes;full_analysis_json.insights.production_notes"},
      {"StructuralObservations", "text", "analysis.insights.structural_observations;full_analysis_json.insights.structural_observations"},
  };
  // Every call returns the same vector.
  return *rows;
}

}  // namespace standin::testing
