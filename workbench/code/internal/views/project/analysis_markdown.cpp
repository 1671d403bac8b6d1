// The Markdown documents of stored scene, character and location analyses.
// Values go in as stored: a text counts when it is not blank, a list when it
// has an element; nothing is escaped (the renderer cleans what it draws).
#include <string>
#include <vector>

#include "base/text.h"
#include "internal/views/project/model.h"

namespace workbench::views::project {

namespace {

// Whitespace-only text counts as absent, but present text is written untrimmed.
bool present(const std::string& s) { return !base::text::TrimSpace(s).empty(); }
// A list counts once it has any element, even a blank one.
bool present(const std::vector<std::string>& v) { return !v.empty(); }

// Blank lines around the heading keep Markdown from joining it to a preceding list line.
std::string heading(std::string_view name) { return "\n#### " + std::string(name) + "\n\n"; }
std::string subHeading(std::string_view name) { return "\n##### " + std::string(name) + "\n\n"; }

// {"a","b"} gives "a, b"; an empty list gives "".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + items[i];
  return out;
}

// A document under construction; every writer adds its piece only when its
// value is present.
class doc {
 public:
  void raw(std::string_view text) { out_ += text; }
  // Labels carry their own bullet and trailing space; a line is written only when the value is
  // present.
  void labelled(std::string_view label, const std::string& value) {
    if (present(value)) out_ += std::string(label) + value + "\n";
  }
  void joinedList(std::string_view label, const std::vector<std::string>& values) {
    if (present(values)) out_ += std::string(label) + joined(values) + "\n";
  }
  // Writes every element, blanks included; the "  - " marker nests the items under the bullet line
  // before them.
  void bullets(const std::vector<std::string>& values, std::string_view marker = "- ") {
    for (const std::string& v : values) out_ += std::string(marker) + v + "\n";
  }
  // A heading and its paragraph.
  void paragraph(std::string_view name, const std::string& value) {
    if (present(value)) out_ += heading(name) + value + "\n";
  }
  // A heading and its bullet list.
  void bulletSection(std::string_view name, const std::vector<std::string>& values) {
    if (present(values)) {
      out_ += heading(name);
      bullets(values);
    }
  }
  // Moves the text out, so call it once, at the end.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

std::string Model::sceneAnalysisMarkdown(const domain::SceneSummary& scene,
                                         const domain::SceneAnalysis& a) {
  doc d;
  d.raw("### Scene Analysis\n\n");
  d.raw("- **Heading:** " + scene.Slugline + "\n");
  // Index is zero-based: 0 prints as "1". The analysis's own reported number follows as a separate
  // line.
  d.raw("- **Scene Number:** " + std::to_string(scene.Index + 1) + "\n");
  d.labelled("- **Reported Scene Number:** ", a.SceneNumber);
  d.labelled("- **Analysis Title:** ", a.Title);

  d.paragraph("Summary", a.Summary);

  // Each condition must name the same fields its section writes, or the section prints a bare
  // heading or loses lines.
  if (present(a.NarrativeRole) || present(a.EmotionalTone) || present(a.Stakes) ||
      present(a.Themes) || present(a.ThemeDetails) || present(a.PlotBeats)) {
    d.raw(heading("Narrative"));
    d.labelled("- **Role:** ", a.NarrativeRole);
    d.labelled("- **Emotional Tone:** ", a.EmotionalTone);
    d.labelled("- **Stakes:** ", a.Stakes);
    d.joinedList("- **Themes:** ", a.Themes);
    d.labelled("- **Theme Details:** ", a.ThemeDetails);
    if (present(a.PlotBeats)) {
      d.raw(subHeading("Plot Beats"));
      d.bullets(a.PlotBeats);
    }
  }
  if (present(a.Heading) || present(a.Pacing) || present(a.EstimatedRuntime) ||
      present(a.LengthPages)) {
    d.raw(heading("Structure"));
    d.labelled("- **Heading:** ", a.Heading);
    d.labelled("- **Pacing:** ", a.Pacing);
    d.labelled("- **Estimated Runtime:** ", a.EstimatedRuntime);
    d.labelled("- **Length (Pages):** ", a.LengthPages);
  }
  if (present(a.SceneType) || present(a.TimeOfDay) || present(a.GenreTone) ||
      present(a.StyleNotes)) {
    d.raw(heading("Technical"));
    d.labelled("- **Scene Type:** ", a.SceneType);
    d.labelled("- **Time of Day:** ", a.TimeOfDay);
    d.labelled("- **Genre Tone:** ", a.GenreTone);
    d.labelled("- **Style Notes:** ", a.StyleNotes);
  }
  if (present(a.SpeakingChars) || present(a.NonSpeakingChars) || present(a.NonSpeakingDetails)) {
    d.raw(heading("Characters"));
    d.joinedList("- **Speaking:** ", a.SpeakingChars);
    d.joinedList("- **Non-Speaking:** ", a.NonSpeakingChars);
    if (present(a.NonSpeakingDetails)) {
      d.raw(subHeading("Non-Speaking Notes"));
      d.bullets(a.NonSpeakingDetails);
    }
  }
  if (present(a.Callbacks) || present(a.ContinuesFrom) || present(a.SetsUp)) {
    d.raw(heading("Continuity"));
    d.joinedList("- **Callbacks:** ", a.Callbacks);
    d.joinedList("- **Continues From:** ", a.ContinuesFrom);
    d.joinedList("- **Sets Up:** ", a.SetsUp);
  }
  if (present(a.Strengths) || present(a.DevelopmentAreas)) {
    d.raw(heading("Evaluation"));
    if (present(a.Strengths)) {
      d.raw("**Strengths**\n");
      d.bullets(a.Strengths);
    }
    if (present(a.DevelopmentAreas)) {
      // The leading newline separates the second bold label from the strengths bullets.
      d.raw("\n**Development Areas**\n");
      d.bullets(a.DevelopmentAreas);
    }
  }
  if (present(a.VisualSymbols) || present(a.LocationSignificance)) {
    d.raw(heading("Symbolism"));
    d.joinedList("- **Visual Symbols:** ", a.VisualSymbols);
    d.labelled("- **Location Significance:** ", a.LocationSignificance);
  }
  return d.take();
}

std::string Model::characterAnalysisMarkdown(const domain::CharacterSummary& character,
                                             const domain::CharacterAnalysis& a) {
  doc d;
  // The name, the heading and the three counts are always written, even when the analysis is
  // empty.
  d.raw("## " + character.Name + "\n\n");
  d.raw("### Character Analysis\n\n");
  d.raw("- **Dialogue Lines:** " + std::to_string(character.DialogueLines) + "\n");
  d.raw("- **Words:** " + std::to_string(character.Words) + "\n");
  d.raw("- **Scene Count:** " + std::to_string(character.SceneCount) + "\n");

  d.paragraph("Summary", a.Summary);
  d.paragraph("Character Arc", a.Arc);
  // The arc lines stand on their own fields, with or without the heading.
  d.labelled("\n- **Emotional Journey:** ", a.EmotionalJourney);
  d.labelled("- **End State:** ", a.EndState);
  d.labelled("- **Arc Quality:** ", a.ArcQuality);
  d.bulletSection("Key Turning Points", a.KeyTurningPoints);
  if (present(a.Background) || present(a.Stakes) || present(a.Contradictions)) {
    d.raw(heading("Profile"));
    d.labelled("- **Background:** ", a.Background);
    d.labelled("- **Stakes:** ", a.Stakes);
    d.labelled("- **Contradictions:** ", a.Contradictions);
  }
  d.paragraph("Narrative Role", a.NarrativeRole);
  // These lines follow the Narrative Role paragraph when it exists, and print without a heading
  // otherwise.
  d.labelled("- **Importance:** ", a.NarrativeImportance);
  d.labelled("- **Plot Function:** ", a.NarrativePlotFunction);
  d.labelled("- **Genre Fit:** ", a.GenreFit);
  d.bulletSection("Traits", a.Traits);
  d.bulletSection("Vulnerabilities", a.Vulnerabilities);
  d.bulletSection("Goals", a.Goals);
  d.bulletSection("Conflicts", a.Conflicts);
  if (present(a.DialogueVoice) || present(a.DialogueFunction) || present(a.DialogueSubtext) ||
      present(a.DialoguePatterns)) {
    d.raw(heading("Dialogue Analysis"));
    d.labelled("- **Voice:** ", a.DialogueVoice);
    d.labelled("- **Function:** ", a.DialogueFunction);
    d.labelled("- **Subtext:** ", a.DialogueSubtext);
    if (present(a.DialoguePatterns)) {
      // The patterns become a sub-list, indented two spaces under this bullet.
      d.raw("- **Repeated Patterns:**\n");
      d.bullets(a.DialoguePatterns, "  - ");
    }
  }
  d.bulletSection("Relationships", a.Relationships);
  if (present(a.Themes) || present(a.ThematicRole) || present(a.SymbolicElements)) {
    d.raw(heading("Themes and Symbolism"));
    if (present(a.Themes)) {
      d.raw("- **Themes:**\n");
      d.bullets(a.Themes, "  - ");
    }
    d.labelled("- **Thematic Role:** ", a.ThematicRole);
    if (present(a.SymbolicElements)) {
      d.raw("- **Symbolic Elements:**\n");
      d.bullets(a.SymbolicElements, "  - ");
    }
  }
  return d.take();
}

std::string Model::locationAnalysisMarkdown(const domain::LocationSummary& location,
                                            const domain::LocationAnalysis& a) {
  doc d;
  // The name and both counts come from the summary and always print; only the analysis parts are
  // optional.
  d.raw("### Location Analysis\n\n");
  d.raw("- **Name:** " + location.Name + "\n");
  d.raw("- **Scene Count:** " + std::to_string(location.SceneCount) + "\n");
  d.raw("- **Page Count:** " + std::to_string(location.PageCount) + "\n");
  d.paragraph("Summary", a.Summary);
  d.paragraph("Atmosphere", a.Atmosphere);
  d.paragraph("Narrative Role", a.NarrativeRole);
  d.bulletSection("Symbols", a.Symbols);
  return d.take();
}

}  // namespace workbench::views::project
