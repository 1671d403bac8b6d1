// How a line of a Fountain screenplay reads: the one classification that
// every reader of a screenplay uses (the feedback loop's readers and the
// tools' stand-in), so their scenes, speeches and line counts agree.
//
// A line (without its line end) is first cleared of what a printed page does
// not show: a UTF-8 byte-order mark at the very start of the file, notes
// ("[[...]]") and boneyard ("/* ... */"), inline or across any number of
// lines, of which only the text outside them stays. It is then trimmed of
// Unicode white space. A line that held only such hidden text, a section
// (a line starting with "#"), a synopsis (starting with "=") and a page break
// (three or more "=" alone) are skipped: as if they were not in the file,
// they neither count, nor end a speech, nor stand for a blank line. Every
// other line is exactly one of:
//   - a scene heading: its upper-case form begins with "INT." or "EXT."
//     (IsSceneHeading);
//   - a blank line;
//   - a character cue: an upper-case name (IsCharacterName), optionally
//     followed by extensions, trailing parenthetical groups ("JOHN (V.O.)",
//     "ANN (O.S.) (CONT'D)", "HANS (on the radio)") and the dual-dialogue
//     caret ("BRICK ^"); or a name in any case forced with "@" ("@McCLANE").
//     Either is a cue only when a blank line, a heading or the start of the
//     file is right before it and a line that is neither blank nor a heading
//     is right after it;
//   - a dialogue line: the lines after a cue up to the next blank line or
//     heading, whatever their case or form ("(beat)", "YIP!", "CUT TO:",
//     "> THE END <" included);
//   - outside a speech, a transition: a line forced with ">" ("> FADE OUT:"),
//     or an upper-case line ending in "TO:" with a blank line (or the start of
//     the file) right before it and a blank line (or the end of the file)
//     right after it ("CUT TO:");
//   - outside a speech, centred text: forced with ">" and ending with "<"
//     ("> THE END <");
//   - an action line: everything else, a line forced with "!" among them
//     ("!BANG" is action, never a cue or a transition).
// Case rules are Unicode simple mappings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base::fountain {

// kByteOrderMark: U+FEFF in UTF-8, which some editors write at the start of a
// file; there it is no text.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// IsSceneHeading: the upper-case form of the trimmed line begins with "INT."
// or "EXT." ("int. house", "INT./EXT. CAR"; not "INT HOUSE", not "I/E. CAR").
bool IsSceneHeading(std::string_view line);

// IsCharacterName: a trimmed line that is not a heading, is 1 to 49 bytes
// long (extensions included), and whose name (CueName) is not empty and
// either holds an ASCII capital and no ASCII small letter, or equals its own
// upper-case form ("JOHN", "JOSé", "CUT TO:", "2024", "HANS (on the radio)",
// "BOB (2) SMITH"; not "McDONALD", not "McDONALD (V.O.)", not "(V.O.)"). Such
// a line is a cue only where the lines around it make it one (above).
bool IsCharacterName(std::string_view line);

// CueName: a cue without its extensions, trimmed: the trailing parenthetical
// groups ("(V.O.)", "(CONT'D)", "(on the radio)", nested ones whole) and
// dual-dialogue carets, any number of them in any order. A group with text
// after it is part of the name ("BOB (2) SMITH"); an unbalanced one is no
// group ("JOHN (V.O." stays). Example: CueName("ANN (O.S.) ^") == "ANN".
std::string_view CueName(std::string_view line);

// SpeakerKey: the key under which a speaker's lines are counted, for a cue and
// for a story graph character's name alike, so that the two meet: CueName,
// lower-cased, then its first character upper-cased ("MARY JANE" -> "Mary
// jane", "JOHN (V.O.)" -> "John", "BOB (2) SMITH" -> "Bob (2) smith", "ÉMILE"
// -> "Émile", "Cyber Boss" -> "Cyber boss"; "" stays "").
std::string SpeakerKey(std::string_view name);

enum class LineKind { Heading, Blank, Cue, Dialogue, Action, Transition, Centred };

// Line: one line of the screenplay as the classifier read it.
struct Line {
  LineKind kind = LineKind::Blank;
  // The line as a page shows it: without notes, boneyard and a byte-order
  // mark, trimmed ("@McCLANE" for a forced cue, "(beat)" for a
  // parenthetical).
  std::string_view text;
  // For a cue and every line of its speech, the cue's name without the "@"
  // that forced it and without extensions (CueName): "McCLANE", "ANN"; empty
  // for every other line.
  std::string_view name;
};

// LineClassifier reads the lines of one screenplay, fed to it in file order,
// and says what each is (above). Whether a possible cue or transition is one
// depends on the next line that is not skipped, so such a line is held back
// until that line comes (or the file ends). It keeps one held line, the
// current speaker's name and whether a note or boneyard is open: its memory
// does not grow with the file, whatever is hidden. Not thread-safe; one
// classifier per read.
//
//   base::fountain::LineClassifier c;
//   for (each line) for (const Line& l : c.Feed(line)) use(l);
//   for (const Line& l : c.Finish()) use(l);
class LineClassifier {
 public:
  // Feed: takes the next line of the file, without its line end and not yet
  // trimmed, and returns the lines now classified, in file order: none (the
  // line is held back, or skipped), one, or two (a line held back before
  // it, then this one). The returned lines, and the texts they view, stay
  // valid until the next call to Feed or Finish, and `raw` must stay alive
  // as long.
  std::span<const Line> Feed(std::string_view raw);
  // Finish: the end of the file. A line held back has no speech after it, so
  // it is action, or a transition when it may be one (the end of the file
  // counts as the blank line after it). Valid as Feed's result is.
  std::span<const Line> Finish();

 private:
  enum class Hidden : uint8_t { None, Note, Boneyard };

  // Visible: `raw` without notes and boneyard, continuing one left open by an
  // earlier line; `hidden` tells whether the line held any.
  std::string_view Visible(std::string_view raw, bool& hidden);
  // Release: appends the held line, now that the line after it is known to
  // be blank (`blank`), a break (`breaks`) or neither.
  void Release(bool blank, bool breaks);
  void Emit(LineKind kind, std::string_view text, std::string_view name = {});

  std::array<Line, 2> out_;
  size_t count_ = 0;
  bool started_ = false;          // the first line (with a byte-order mark) is read
  Hidden hidden_ = Hidden::None;  // a note or boneyard open at the line's end
  bool afterBreak_ = true;        // the start of the file counts as a blank line
  bool afterBlank_ = true;
  bool inSpeech_ = false;
  bool held_ = false;
  bool heldCue_ = false;         // the held line may be a cue
  bool heldTransition_ = false;  // the held line may be a transition
  std::string heldLine_;         // a possible cue or transition: one line
  std::string released_;         // the held line once released, for out_
  std::string visible_;          // a line's text without its hidden parts
  std::string name_;             // the current speech's speaker name
};

}  // namespace base::fountain
