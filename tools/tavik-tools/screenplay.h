// The stand-in's reader of Fountain screenplays: title page, scene headings,
// character cues, dialogue and action, with the counts the parser answers
// report. Every line is classified as the feedback loop's reader classifies
// it (base/fountain.h), so both count the same lines in every scene; only the
// title page, the parts of a heading, display names and words are its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// One line of a scene after the heading, as the reader classified it.
struct ScriptLine {
  enum class Kind { Action, Dialogue };
  Kind kind = Kind::Action;
  std::string speaker;  // display name of the cue, for dialogue
  std::string text;     // trimmed
};

struct ScriptScene {
  int64_t index = 0;          // 0-based position in the screenplay
  std::string heading;        // the trimmed heading line, e.g. "INT. HOUSE - DAY"
  std::string setting;        // "INT", "EXT" or "INT/EXT"
  std::string locationName;   // display form, e.g. "House"
  std::string timeOfDay;      // display form, e.g. "Day"; may be empty
  std::vector<std::string> speakers;  // display names in order of first cue
  std::vector<ScriptLine> lines;
  int64_t dialogueLines = 0;
  int64_t actionLines = 0;
  int64_t words = 0;
};

struct Screenplay {
  std::string title;  // from the title page; empty when there is none
  std::vector<ScriptScene> scenes;
};

// ParseFountain: reads the screenplay text. Never fails: lines it does not
// recognise are action. Text before the first heading is not part of a scene.
// Lines end at a LF, a CR LF or a CR alone. A scene's lines are its dialogue
// lines (a parenthetical such as "(beat)" inside a speech among them) and its
// action lines; headings, cues, blank lines, transitions, centred text and
// what a page does not show (a byte-order mark, notes, boneyard, sections,
// synopses, page breaks) are none. A cue's speaker is its name without the
// "@" that may force it and without the extensions after it: trailing
// parenthetical groups and dual-dialogue carets ("ANN (V.O.) (CONT'D)" and
// "HANS (on the radio)" speak for Ann and Hans); only the name has to be in
// capitals, and not even that when the cue is forced ("@McCLANE").
Screenplay ParseFountain(std::string_view text);

// DisplayName: "MARY JANE" -> "Mary Jane": each word's first letter upper
// case, the rest lower case (Unicode simple mapping).
std::string DisplayName(std::string_view name);

// Slug: a name as an id part: lower case, ASCII letters and digits and
// non-ASCII letters kept, apostrophes dropped, every other run of characters
// one "_", none at either end. "Bob's Kitchen" -> "bobs_kitchen".
std::string Slug(std::string_view name);

// CountWords: white-space separated words.
int64_t CountWords(std::string_view text);

}  // namespace standin
