// Stored AI analyses of one scene, character or location, as the workbench
// shows them. Every field is a text or a list of texts; a value the stored
// analysis lacks is empty. Texts are trimmed and never blank.
#pragma once

#include <string>
#include <vector>

namespace workbench::domain {

// Analysis of one scene. It is a plain value type with defaulted equality, so two analyses are
// equal only when every text and every list matches, lists element by element in order. An empty
// string or list stands for a value the stored analysis lacks.
struct SceneAnalysis {
  std::string Title;
  // Kept as text rather than a number, so it is compared as a string.
  std::string SceneNumber;
  std::string Summary;
  std::string NarrativeRole;
  std::string EmotionalTone;
  std::string Stakes;
  std::vector<std::string> Themes;
  std::string ThemeDetails;
  std::vector<std::string> PlotBeats;
  std::string Heading;
  std::string Pacing;
  std::string EstimatedRuntime;
  std::string LengthPages;
  std::string SceneType;
  std::string TimeOfDay;
  std::string GenreTone;
  std::string StyleNotes;
  std::vector<std::string> SpeakingChars;
  std::vector<std::string> NonSpeakingChars;
  std::vector<std::string> NonSpeakingDetails;
  std::vector<std::string> Callbacks;
  std::vector<std::string> ContinuesFrom;
  std::vector<std::string> SetsUp;
  std::vector<std::string> Strengths;
  std::vector<std::string> DevelopmentAreas;
  std::vector<std::string> VisualSymbols;
  std::string LocationSignificance;

  friend bool operator==(const SceneAnalysis&, const SceneAnalysis&) = default;
};

// Analysis of one character, with the same value semantics as SceneAnalysis: member-wise defaulted
// equality in which list order counts.
struct CharacterAnalysis {
  std::string Summary;
  std::string Arc;
  std::string EmotionalJourney;
  std::string EndState;
  std::string ArcQuality;
  std::vector<std::string> KeyTurningPoints;
  std::vector<std::string> Traits;
  std::vector<std::string> Goals;
  std::vector<std::string> Conflicts;
  std::string Background;
  std::string Stakes;
  std::string Contradictions;
  std::vector<std::string> Vulnerabilities;
  std::vector<std::string> Relationships;
  std::string DialogueVoice;
  std::string DialogueFunction;
  std::vector<std::string> DialoguePatterns;
  std::string DialogueSubtext;
  std::vector<std::string> Themes;
  std::string ThematicRole;
  std::vector<std::string> SymbolicElements;
  std::string NarrativeRole;
  std::string NarrativeImportance;
  std::string NarrativePlotFunction;
  std::string GenreFit;

  friend bool operator==(const CharacterAnalysis&, const CharacterAnalysis&) = default;
};

// Analysis of one location, a plain value type like the other two whose equality compares every
// field, lists in order.
struct LocationAnalysis {
  std::string Summary;
  std::string Atmosphere;
  std::string Environment;
  std::string VisualContext;
  std::string Significance;
  std::vector<std::string> Traits;
  std::vector<std::string> Changes;
  std::string NarrativeRole;
  std::string StoryRole;
  std::vector<std::string> PlotAnchors;
  std::vector<std::string> Symbols;
  std::vector<std::string> Themes;
  std::string ThematicRole;
  std::string LocationType;
  std::string Region;
  std::string Classification;
  std::vector<std::string> CharacterConnections;
  std::string ProductionNotes;
  std::string StructuralObservations;

  friend bool operator==(const LocationAnalysis&, const LocationAnalysis&) = default;
};

}  // namespace workbench::domain
