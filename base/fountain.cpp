#include "base/fountain.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace base::fountain {

namespace {

constexpr size_t kMaxCueBytes = 49;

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
  return text::ToUpper(s) == s;
}

// A line forced by a leading ">": centred text when it also ends with "<",
// else a transition.
bool IsForcedTransition(std::string_view line) { return line.starts_with('>'); }
bool IsCentred(std::string_view line) { return IsForcedTransition(line) && line.ends_with('<'); }
// A line forced to be action by a leading "!".
bool IsForcedAction(std::string_view line) { return line.starts_with('!'); }
// A line forced to be a cue by a leading "@".
bool IsForcedCue(std::string_view line) { return line.starts_with('@'); }

// IsTransitionText: an upper-case line ending in "TO:" ("CUT TO:"); it is a
// transition only between blank lines.
bool IsTransitionText(std::string_view line) { return line.ends_with("TO:") && IsUpperCase(line); }

// IsForcedName: what follows the "@" of a forced cue may be a cue in any
// case: 1 to 49 bytes, extensions included, and a name left without them.
bool IsForcedName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxCueBytes && !CueName(name).empty();
}

}  // namespace

bool IsSceneHeading(std::string_view line) {
  // Simple case mapping is one code point for one, so the first four code
  // points of the upper-case form come from the first four of the line (a
  // dotless i, for one, upper-cases to I). Mapping only those keeps the test
  // cheap on long action lines.
  size_t prefix = 0;
  for (int i = 0; i < 4 && prefix < line.size(); ++i) {
    prefix += text::DecodeRune(line.substr(prefix)).size;
  }
  std::string upper = text::ToUpper(line.substr(0, prefix));
  return upper.starts_with("INT.") || upper.starts_with("EXT.");
}

bool IsCharacterName(std::string_view line) {
  if (line.empty() || line.size() > kMaxCueBytes) return false;
  if (IsSceneHeading(line)) return false;
  std::string_view name = CueName(line);
  return !name.empty() && IsUpperCase(name);
}

std::string_view CueName(std::string_view line) {
  for (;;) {
    line = text::TrimSpace(line);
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

std::string SpeakerKey(std::string_view name) {
  std::string lower = text::ToLower(CueName(name));
  if (lower.empty()) return lower;
  size_t first = text::DecodeRune(lower).size;
  std::string out = text::ToUpper(std::string_view(lower).substr(0, first));
  out.append(lower, first, std::string::npos);
  return out;
}

std::string_view LineClassifier::Visible(std::string_view raw, bool& hidden) {
  hidden = hidden_ != Hidden::None;
  if (!hidden && raw.find("/*") == std::string_view::npos &&
      raw.find("[[") == std::string_view::npos) {
    return raw;
  }
  hidden = true;
  visible_.clear();
  size_t i = 0;
  // The next "/*" and "[[" at or after i, each searched for again only once
  // i has passed it, so a line full of them is read once.
  size_t boneyard = 0;
  size_t note = 0;
  bool stale = true;
  while (i < raw.size()) {
    if (hidden_ != Hidden::None) {
      size_t end = raw.find(hidden_ == Hidden::Note ? "]]" : "*/", i);
      if (end == std::string_view::npos) return visible_;  // still open after this line
      i = end + 2;
      hidden_ = Hidden::None;
      continue;
    }
    if (stale || boneyard < i) boneyard = raw.find("/*", i);
    if (stale || note < i) note = raw.find("[[", i);
    stale = false;
    size_t start = std::min(boneyard, note);
    if (start == std::string_view::npos) {
      visible_.append(raw.substr(i));
      break;
    }
    visible_.append(raw.substr(i, start - i));
    hidden_ = start == boneyard ? Hidden::Boneyard : Hidden::Note;
    i = start + 2;
  }
  return visible_;
}

void LineClassifier::Emit(LineKind kind, std::string_view text, std::string_view name) {
  out_[count_++] = Line{kind, text, name};
}

void LineClassifier::Release(bool blank, bool breaks) {
  held_ = false;
  // The held line moves out of the way of one that may be held next.
  std::swap(released_, heldLine_);
  if (blank && heldTransition_) {
    Emit(LineKind::Transition, released_);
  } else if (breaks || !heldCue_) {
    Emit(LineKind::Action, released_);
  } else {
    std::string_view cue = released_;
    if (IsForcedCue(cue)) cue.remove_prefix(1);
    name_.assign(CueName(cue));
    inSpeech_ = true;
    Emit(LineKind::Cue, released_, name_);
  }
}

std::span<const Line> LineClassifier::Feed(std::string_view raw) {
  count_ = 0;
  if (!started_) {
    started_ = true;
    if (raw.starts_with(kByteOrderMark)) raw.remove_prefix(kByteOrderMark.size());
  }
  bool hidden = false;
  std::string_view line = text::TrimSpace(Visible(raw, hidden));
  // What a page does not print is not a line: hidden text alone, a section,
  // a synopsis or a page break leaves every state as it was.
  if (line.empty() ? hidden : line.starts_with('#') || line.starts_with('=')) {
    return {};
  }
  const bool blank = line.empty();
  const bool breaks = blank || IsSceneHeading(line);
  if (held_) Release(blank, breaks);
  if (breaks) {
    inSpeech_ = false;
    afterBreak_ = true;
    afterBlank_ = blank;
    Emit(blank ? LineKind::Blank : LineKind::Heading, line);
    return {out_.data(), count_};
  }
  const bool afterBreak = afterBreak_;
  const bool afterBlank = afterBlank_;
  afterBreak_ = false;
  afterBlank_ = false;
  if (inSpeech_) {
    Emit(LineKind::Dialogue, line, name_);
  } else if (IsForcedTransition(line)) {
    Emit(IsCentred(line) ? LineKind::Centred : LineKind::Transition, line);
  } else if (afterBreak && !IsForcedAction(line)) {
    const bool forced = IsForcedCue(line);
    heldCue_ = forced ? IsForcedName(line.substr(1)) : IsCharacterName(line);
    heldTransition_ = !forced && afterBlank && IsTransitionText(line);
    if (heldCue_ || heldTransition_) {
      heldLine_.assign(line);
      held_ = true;
    } else {
      Emit(LineKind::Action, line);
    }
  } else {
    Emit(LineKind::Action, line);
  }
  return {out_.data(), count_};
}

std::span<const Line> LineClassifier::Finish() {
  count_ = 0;
  if (held_) {
    held_ = false;
    std::swap(released_, heldLine_);
    Emit(heldTransition_ ? LineKind::Transition : LineKind::Action, released_);
  }
  return {out_.data(), count_};
}

}  // namespace base::fountain
