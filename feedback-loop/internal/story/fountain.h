// The screenplay reader (text.fountain): dialogue lines and per-scene line
// counts from a small subset of the Fountain markup.
//
// Lines end at a LF, a CR LF or a CR alone. Each line is classified by
// base::fountain::LineClassifier (base/fountain.h), which the tools'
// stand-in reads screenplays with too: what a printed page does not show (a
// byte-order mark, notes, boneyard, sections, synopses, page breaks) is not a
// line of a scene; every other line is a scene heading, a blank line, a
// character cue (an upper-case name, or any name forced with "@", with a
// break before it and text right after it), a dialogue line (the lines of a
// cue's speech, up to the next blank line or heading, whatever their form:
// "(beat)", "YIP!", "CUT TO:"), a transition ("CUT TO:" between blank lines,
// "> FADE OUT:"), centred text ("> THE END <") or an action line (everything
// else, "!" forced lines among them: "BANG!" alone, an upper-case word inside
// a paragraph, a paragraph after a speech). Headings, blank lines, cues,
// transitions and centred text are never counted. Both readers classify
// every line alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/fd.h"

namespace vesk::story {

// One line of dialogue: the speaker key of the cue it belongs to and the
// trimmed line.
struct DialogueLine {
  std::string Character;  // "character"
  std::string Line;       // "line"
  friend bool operator==(const DialogueLine&, const DialogueLine&) = default;
};

// One scene of the screenplay. TotalLines == DialogueLines + ActionLines;
// headings, cues, blank lines, transitions, centred text and what the page
// does not show are never counted.
struct SceneContent {
  int64_t SceneIndex = 0;     // "sceneIndex": 0-based position in the screenplay
  std::string SceneHeading;   // "sceneHeading": the trimmed heading line
  int64_t DialogueLines = 0;  // "dialogueLines"
  int64_t ActionLines = 0;    // "actionLines"
  int64_t TotalLines = 0;     // "totalLines"
  friend bool operator==(const SceneContent&, const SceneContent&) = default;
};

// Line tests shared by both screenplay readers (base::fountain's, under the
// names the rules know them by).
//
// isSceneHeading: the upper-case form of the trimmed line begins with "INT."
// or "EXT." ("int. house", "INT./EXT. CAR"; not "INT HOUSE", not "I/E. CAR").
bool isSceneHeading(std::string_view line);
// isCharacterName: a trimmed line that is not a heading, is 1 to 49 bytes long
// (extensions included), and whose name (the line without its trailing
// parenthetical groups and carets, trimmed) is not empty and either holds an
// ASCII capital and no ASCII small letter, or equals its own upper-case form
// ("JOHN", "JOSé", "CUT TO:", "2024", "HANS (on the radio)", "BOB (2) SMITH";
// not "McDONALD", not "McDONALD (V.O.)", not "(V.O.)"). Such a line is a cue
// only where the lines around it make it one (above); a line forced with "@"
// is a cue whatever the case of its name, one forced with "!" never is.
bool isCharacterName(std::string_view line);
// normalizeCharacterName: the speaker key of a cue, or of a graph character's
// name, so that the two meet: the name without its trailing parenthetical
// groups and carets, trimmed, lower-cased, then its first character
// upper-cased ("MARY JANE" -> "Mary jane", "JOHN (V.O.)" -> "John",
// "ANN (CONT'D) ^" -> "Ann", "BOB (2) SMITH" -> "Bob (2) smith", "ÉMILE" ->
// "Émile", "Cyber Boss" -> "Cyber boss"). A forced cue's key is that of the
// name after its "@" ("@McCLANE" speaks for "Mcclane").
std::string normalizeCharacterName(std::string_view name);

// Screenplay: what both readers take from one read of the file.
struct Screenplay {
  std::vector<DialogueLine> Dialogue;  // as ParseDialogue
  std::vector<SceneContent> Scenes;    // as ParseSceneContent
};

// OpenScreenplay: the screenplay opened for reading, refused on the open
// descriptor before a byte is read when it is not a regular file ("not a
// regular file: <path>") or is larger than project::kMaxScreenplayBytes
// ("too large: <path> (<size> bytes; limit <cap>)"). Every reader of the
// screenplay opens it here, so the digest an analysis records and its rules
// read the same capped file.
base::Result<base::Fd> OpenScreenplay(const std::string& path);

// FountainParser streams the screenplay line by line (a line and its line end
// fit in 65,536 bytes), looking one line ahead; memory grows with the result,
// not the file (a note or boneyard left open costs nothing more). It has no
// state; calls may run concurrently.
//
// Errors: "failed to open fountain file: <cause>", "failed to read fountain
// file: <cause>" (not a regular file, too large, a read error: "<path>:
// <cause>"; a line of 65,536 bytes or more: "<path>: line <n>: bufio.Scanner:
// token too long"). On error nothing is returned, not even what was read
// before it.
class FountainParser {
 public:
  // Parse: ParseDialogue and ParseSceneContent from one read of the file.
  base::Result<Screenplay> Parse(const std::string& path) const;
  // ParseDialogue: every dialogue line in file order (its text as the page
  // shows it: without notes or boneyard, trimmed), with the speaker key of
  // its cue. Speeches before the first heading count too.
  base::Result<std::vector<DialogueLine>> ParseDialogue(const std::string& path) const;
  // ParseSceneContent: one record per heading, in file order, counting its
  // scene's dialogue and action lines; text before the first heading is
  // ignored.
  base::Result<std::vector<SceneContent>> ParseSceneContent(const std::string& path) const;
};

}  // namespace vesk::story
