#include "internal/story/fountain.h"

#include <utility>

#include "base/files.h"
#include "base/files_guard.h"
#include "base/lines.h"
#include "base/text.h"
#include "internal/project/limits.h"

namespace vesk::story {

namespace {

constexpr size_t kMaxCueBytes = 49;

// LineKind: what a trimmed line of the screenplay is. Both readers take it
// from ClassifyLines, so they never disagree about a line.
enum class LineKind { Heading, Blank, Cue, Dialogue, Action, Transition, Centred };

bool IsASCIIUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsASCIILower(char c) { return c >= 'a' && c <= 'z'; }

// IsUpperCase: holds an ASCII capital and no ASCII small letter, or equals its
// own upper-case form.
bool IsUpperCase(std::string_view s) {
  bool hasUpper = false;
  bool hasLower = false;
  for (char c : s) {
    hasUpper = hasUpper || IsASCIIUpper(c);
    hasLower = hasLower || IsASCIILower(c);
  }
  if (hasUpper && !hasLower) return true;
  return base::text::ToUpper(s) == s;
}

// CueName: a cue without its extensions, trimmed: the trailing parenthetical
// groups ("(V.O.)", "(CONT'D)", "(on the radio)", nested ones whole) and
// dual-dialogue carets, any number of them in any order. A group with text
// after it is part of the name ("BOB (2) SMITH").
std::string_view CueName(std::string_view line) {
  for (;;) {
    line = base::text::TrimSpace(line);
    if (line.ends_with('^')) {
      line.remove_suffix(1);
      continue;
    }
    if (!line.ends_with(')')) return line;
    // The group's opening parenthesis: where the depth, counted backwards
    // from the last byte, comes back to zero.
    size_t depth = 0;
    size_t open = line.size();
    while (open > 0) {
      --open;
      if (line[open] == ')') {
        ++depth;
      } else if (line[open] == '(' && --depth == 0) {
        break;
      }
    }
    if (depth != 0) return line;  // unbalanced: no group to take off
    line = line.substr(0, open);
  }
}

// IsForced: a line forced by a leading ">": centred text when it also ends
// with "<", else a transition.
bool IsForced(std::string_view line) { return line.starts_with('>'); }
bool IsCentred(std::string_view line) { return IsForced(line) && line.ends_with('<'); }

// IsTransitionText: an upper-case line ending in "TO:" ("CUT TO:"); it is a
// transition only between blank lines.
bool IsTransitionText(std::string_view line) {
  return line.ends_with("TO:") && IsUpperCase(line);
}

// LineClassifier applies the cue rule to the trimmed lines fed to it in file
// order. An upper-case line (isCharacterName) is a cue only when a blank line,
// a heading or the start of the file is before it and a line that is neither
// blank nor a heading is after it; its speech is the lines after it up to the
// next blank line or heading. Outside a speech a line forced with ">" is a
// transition, or centred text when it ends with "<", and an upper-case line
// ending in "TO:" with a blank line (or the start of the file) before it and
// a blank line (or the end of the file) after it is a transition. Every other
// line is action. Whether a line is a cue or a transition depends on the next
// one, so such a line is held back until that line comes (or the file ends);
// nothing else is held, and memory stays constant.
class LineClassifier {
 public:
  // Feed: classifies `line` and whatever was held back before it, calling
  // emit(kind, line, speaker) for each in file order; speaker is the speech's
  // speaker key for a cue and its dialogue, empty otherwise.
  template <class Emit>
  void Feed(std::string_view line, Emit& emit) {
    const bool blank = line.empty();
    const bool breaks = blank || isSceneHeading(line);
    if (held_) {
      held_ = false;
      if (blank && heldTransition_) {
        emit(LineKind::Transition, std::string_view(heldLine_), kNoSpeaker);
      } else if (breaks || !heldCue_) {
        emit(LineKind::Action, std::string_view(heldLine_), kNoSpeaker);
      } else {
        speaker_ = normalizeCharacterName(heldLine_);
        inSpeech_ = true;
        emit(LineKind::Cue, std::string_view(heldLine_), speaker_);
      }
    }
    if (breaks) {
      inSpeech_ = false;
      afterBreak_ = true;
      afterBlank_ = blank;
      emit(blank ? LineKind::Blank : LineKind::Heading, line, kNoSpeaker);
      return;
    }
    const bool afterBreak = afterBreak_;
    const bool afterBlank = afterBlank_;
    afterBreak_ = false;
    afterBlank_ = false;
    if (inSpeech_) {
      emit(LineKind::Dialogue, line, speaker_);
    } else if (IsForced(line)) {
      emit(IsCentred(line) ? LineKind::Centred : LineKind::Transition, line, kNoSpeaker);
    } else if (afterBreak) {
      heldCue_ = isCharacterName(line);
      heldTransition_ = afterBlank && IsTransitionText(line);
      if (heldCue_ || heldTransition_) {
        heldLine_.assign(line);
        held_ = true;
      } else {
        emit(LineKind::Action, line, kNoSpeaker);
      }
    } else {
      emit(LineKind::Action, line, kNoSpeaker);
    }
  }

  // Finish: at the end of the file a held line has no speech after it, so it
  // is action, or a transition when it may be one (the end of the file counts
  // as the blank line after it).
  template <class Emit>
  void Finish(Emit& emit) {
    if (held_) {
      held_ = false;
      emit(heldTransition_ ? LineKind::Transition : LineKind::Action,
           std::string_view(heldLine_), kNoSpeaker);
    }
  }

 private:
  inline static const std::string kNoSpeaker;

  bool afterBreak_ = true;  // the start of the file counts as a blank line
  bool afterBlank_ = true;
  bool inSpeech_ = false;
  bool held_ = false;
  bool heldCue_ = false;         // the held line may be a cue
  bool heldTransition_ = false;  // the held line may be a transition
  std::string heldLine_;         // a possible cue or transition: one line
  std::string speaker_;
};

// readError: a failed read of the screenplay, naming the file, and the line
// when that line is too long to read.
base::Error readError(const std::string& path, const base::LineReader& reader,
                      const base::Error& cause) {
  std::string where = path;
  if (cause.Is(&base::kErrTooLong)) where += ": line " + std::to_string(reader.LineNumber());
  return base::Error::Wrap("failed to read fountain file", base::Error::Wrap(where, cause));
}

// ClassifyLines: calls emit(kind, line, speaker) with every line of the file,
// trimmed of white space and classified, in file order, and maps failures to
// the screenplay reader's error texts.
template <class Emit>
base::Status ClassifyLines(const std::string& path, Emit emit) {
  auto fd = OpenScreenplay(path);
  if (!fd.ok()) {
    const bool opened = fd.error().Is(&base::files::kErrNotRegular) ||
                        fd.error().Is(&base::files::kErrTooLarge);
    return base::Error::Wrap(
        opened ? "failed to read fountain file" : "failed to open fountain file", fd.error());
  }
  base::LineReader reader(fd->get());
  reader.EndLinesAtCarriageReturn();
  LineClassifier classifier;
  std::string line;
  for (;;) {
    auto more = reader.Next(line);
    if (!more.ok()) return readError(path, reader, more.error());
    if (!*more) break;
    classifier.Feed(base::text::TrimSpace(line), emit);
  }
  classifier.Finish(emit);
  return base::Status::Ok();
}

}  // namespace

bool isSceneHeading(std::string_view line) {
  // Simple case mapping is one code point for one, so the first four code
  // points of the upper-case form come from the first four of the line (a
  // dotless i, for one, upper-cases to I). Mapping only those keeps the test
  // cheap on long action lines.
  size_t prefix = 0;
  for (int i = 0; i < 4 && prefix < line.size(); ++i) {
    prefix += base::text::DecodeRune(line.substr(prefix)).size;
  }
  std::string upper = base::text::ToUpper(line.substr(0, prefix));
  return upper.starts_with("INT.") || upper.starts_with("EXT.");
}

bool isCharacterName(std::string_view line) {
  if (line.empty() || line.size() > kMaxCueBytes) return false;
  if (isSceneHeading(line)) return false;
  std::string_view name = CueName(line);
  return !name.empty() && IsUpperCase(name);
}

std::string normalizeCharacterName(std::string_view name) {
  std::string lower = base::text::ToLower(CueName(name));
  if (lower.empty()) return lower;
  size_t first = base::text::DecodeRune(lower).size;
  std::string out = base::text::ToUpper(std::string_view(lower).substr(0, first));
  out.append(lower, first, std::string::npos);
  return out;
}

base::Result<base::Fd> OpenScreenplay(const std::string& path) {
  return base::files::OpenRegularUpTo(path, project::kMaxScreenplayBytes);
}

base::Result<Screenplay> FountainParser::Parse(const std::string& path) const {
  Screenplay result;
  SceneContent current;
  bool sceneOpen = false;
  base::Status st =
      ClassifyLines(path, [&](LineKind kind, std::string_view line, const std::string& speaker) {
        if (kind == LineKind::Dialogue) {
          result.Dialogue.push_back(DialogueLine{speaker, std::string(line)});
        }
        if (kind == LineKind::Heading) {
          if (sceneOpen) result.Scenes.push_back(std::move(current));
          current = SceneContent{};
          current.SceneIndex = static_cast<int64_t>(result.Scenes.size());
          current.SceneHeading = std::string(line);
          sceneOpen = true;
        } else if (!sceneOpen) {
          // Everything before the first heading is not counted.
        } else if (kind == LineKind::Dialogue) {
          ++current.DialogueLines;
          ++current.TotalLines;
        } else if (kind == LineKind::Action) {
          ++current.ActionLines;
          ++current.TotalLines;
        }
        // Cues, blank lines, transitions and centred text are not counted.
      });
  if (!st.ok()) return st.error();
  if (sceneOpen) result.Scenes.push_back(std::move(current));
  return result;
}

base::Result<std::vector<DialogueLine>> FountainParser::ParseDialogue(
    const std::string& path) const {
  auto parsed = Parse(path);
  if (!parsed.ok()) return parsed.error();
  return std::move(parsed->Dialogue);
}

base::Result<std::vector<SceneContent>> FountainParser::ParseSceneContent(
    const std::string& path) const {
  auto parsed = Parse(path);
  if (!parsed.ok()) return parsed.error();
  return std::move(parsed->Scenes);
}

}  // namespace vesk::story
