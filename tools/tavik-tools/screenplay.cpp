/*
 * Turns Fountain text into a Screenplay. The bytes are split into lines, a title is taken from a
 * leading block of "Key: value" lines, and then every line goes through base::fountain's
 * LineClassifier. The classified lines are folded into scenes: each heading opens a ScriptScene
 * whose setting, place and time come from splitHeading. Each cue sets the current speaker, and
 * each dialogue or action line is appended with its words counted. DisplayName, Slug and
 * CountWords are the naming and counting helpers the header exports.
 */
#include "tools/tavik-tools/screenplay.h"

#include <algorithm>
#include <cstddef>
#include <unordered_set>

#include "base/fountain.h"
#include "base/text.h"

namespace standin {

namespace {

// The prefix must already be upper case, because only the text's head of the same length is
// upper-cased; "ext. harbour" matches "EXT.".
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::text::ToUpper(s.substr(0, prefix.size())) == prefix;
}

// The title page: "Key: value" lines up to the first blank line; indented
// lines continue the value before them. A byte-order mark before it is not
// text.
void readTitlePage(std::vector<std::string_view> raw, std::string& title) {
  // `raw` is a copy of the views, so removing the mark here leaves the caller's first line whole
  // for the classifier.
  if (!raw.empty() && raw[0].starts_with(base::fountain::kByteOrderMark)) {
    raw[0].remove_prefix(base::fountain::kByteOrderMark.size());
  }
  size_t i = 0;
  while (i < raw.size() && base::text::TrimSpace(raw[i]).empty()) ++i;
  if (i == raw.size()) return;
  std::string_view first = base::text::TrimSpace(raw[i]);
  size_t colon = first.find(':');
  // The first non-blank line must be "Key:" with a non-empty key and must not be a heading;
  // otherwise the title stays empty.
  if (colon == std::string_view::npos || colon == 0 || base::fountain::IsSceneHeading(first)) {
    return;
  }
  for (char c : first.substr(0, colon)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ')) return;
  }
  bool inTitle = false;
  std::vector<std::string> pieces;
  for (; i < raw.size(); ++i) {
    std::string_view line = raw[i];
    std::string_view trimmed = base::text::TrimSpace(line);
    if (trimmed.empty()) break;
    // A tab or three spaces continue the last key, so "Title:\n\tTHE LONG\n\tNIGHT" yields the
    // pieces "THE LONG" and "NIGHT".
    bool continuation = line.starts_with("\t") || line.starts_with("   ");
    if (!continuation) {
      size_t c = trimmed.find(':');
      inTitle = c != std::string_view::npos && base::text::ToLower(trimmed.substr(0, c)) == "title";
      if (inTitle) trimmed = base::text::TrimSpace(trimmed.substr(c + 1));
    }
    if (inTitle && !trimmed.empty()) pieces.emplace_back(trimmed);
  }
  // Emphasis marks are stripped from both ends of each piece, and the pieces are joined with
  // single spaces.
  for (auto& p : pieces) {
    std::string_view v = p;
    while (!v.empty() && (v.front() == '*' || v.front() == '_')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '*' || v.back() == '_')) v.remove_suffix(1);
    if (v.empty()) continue;
    if (!title.empty()) title += " ";
    title += base::text::TrimSpace(v);
  }
}

void splitHeading(ScriptScene& scene) {
  std::string_view rest = scene.heading;
  std::string upper = base::text::ToUpper(rest);
  scene.setting = "INT";
  // "INT./EXT." is tested before "INT.", or "INT." would match first and leave "/EXT." in the
  // place. With no prefix, the setting stays "INT".
  for (std::string_view prefix : {"INT./EXT.", "INT/EXT.", "EXT./INT.", "INT.", "EXT."}) {
    if (hasPrefixFold(rest, prefix)) {
      scene.setting = prefix.find('/') != std::string_view::npos ? "INT/EXT"
                      : prefix == "EXT."                         ? "EXT"
                                                                 : "INT";
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  rest = base::text::TrimSpace(rest);
  // A trailing scene number "#12#".
  if (rest.ends_with("#")) {
    // The search for the opening '#' stops before the final one, so a lone trailing '#' removes
    // nothing.
    size_t open = rest.substr(0, rest.size() - 1).rfind('#');
    if (open != std::string_view::npos) rest = base::text::TrimSpace(rest.substr(0, open));
  }
  // The separator found furthest right wins, so "A - B - NIGHT" gives the place "A - B" and the
  // time "NIGHT".
  size_t best = std::string_view::npos, len = 0;
  for (std::string_view sep : {" - ", "--", " \u2013 ", " \u2014 "}) {
    size_t at = rest.rfind(sep);
    if (at != std::string_view::npos && (best == std::string_view::npos || at > best)) {
      best = at;
      len = sep.size();
    }
  }
  std::string_view place = rest, time;
  if (best != std::string_view::npos) {
    place = base::text::TrimSpace(rest.substr(0, best));
    time = base::text::TrimSpace(rest.substr(best + len));
  }
  while (!place.empty() && (place.back() == '-' || place.back() == ' ')) place.remove_suffix(1);
  scene.locationName = DisplayName(place);
  scene.timeOfDay = DisplayName(time);
}

}  // namespace

// A word starts at each change from white space to non-space, and only these four bytes count as
// space; "Two words." gives 2.
int64_t CountWords(std::string_view text) {
  int64_t n = 0;
  bool in = false;
  for (unsigned char c : text) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!space && !in) ++n;
    in = !space;
  }
  return n;
}

// The name is decoded one rune at a time. The first rune and any rune after white space, '-' or
// '/' become upper case, so "MARY-JANE" becomes "Mary-Jane".
std::string DisplayName(std::string_view name) {
  std::string out;
  bool start = true;
  while (!name.empty()) {
    base::text::Rune r = base::text::DecodeRune(name);
    std::string_view piece = name.substr(0, r.size);
    std::string mapped = start ? base::text::ToUpper(piece) : base::text::ToLower(piece);
    out += mapped;
    start = base::text::IsSpace(r.r) || r.r == '-' || r.r == '/';
    name.remove_prefix(r.size);
  }
  return out;
}

std::string Slug(std::string_view name) {
  std::string lower = base::text::ToLower(name);
  std::string out;
  bool gap = false;
  std::string_view s = lower;
  while (!s.empty()) {
    base::text::Rune r = base::text::DecodeRune(s);
    std::string_view piece = s.substr(0, r.size);
    s.remove_prefix(r.size);
    // Apostrophes are dropped without opening a gap, so "Bob's" becomes "bobs".
    if (r.r == '\'' || r.r == 0x2019) continue;
    bool keep = (r.r >= 'a' && r.r <= 'z') || (r.r >= '0' && r.r <= '9') ||
                (r.r >= 0x80 && r.r != 0xFFFD && !base::text::IsSpace(r.r));
    // Each rejected run becomes one "_", and only between kept runes, so "  Cyber Boss -- HQ "
    // gives "cyber_boss_hq" and "../.." gives "".
    if (!keep) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += '_';
    gap = false;
    out.append(piece);
  }
  return out;
}

Screenplay ParseFountain(std::string_view text) {
  // Lines end at a LF, a CR LF or a CR alone (classic Mac line ends).
  std::vector<std::string_view> raw;
  while (!text.empty()) {
    size_t end = text.find_first_of("\r\n");
    raw.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    // CR LF advances two bytes. After a final line end the text is empty and the loop stops, so
    // "a\n" yields only "a".
    size_t next = text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
    text.remove_prefix(next);
  }

  Screenplay play;
  // Title-page lines are still fed to the classifier below, but take drops them because no scene
  // is open yet.
  readTitlePage(raw, play.title);

  // Every line is read as the feedback loop's reader reads it, title page
  // included, so both find the same scenes, speeches and counts.
  ScriptScene* scene = nullptr;
  // The current scene's speakers, looked up per cue: a scene may have
  // thousands, and a search of its list for each would cost their square.
  std::unordered_set<std::string> sceneSpeakers;
  std::string speaker;  // display name of the current speech's cue
  auto take = [&](const base::fountain::Line& l) {
    using base::fountain::LineKind;
    if (l.kind == LineKind::Heading) {
      play.scenes.emplace_back();
      // The pointer is re-taken after every emplace_back, so growth of the vector never leaves it
      // dangling.
      scene = &play.scenes.back();
      scene->index = static_cast<int64_t>(play.scenes.size() - 1);
      scene->heading = std::string(l.text);
      splitHeading(*scene);
      sceneSpeakers.clear();
      speaker.clear();
      return;
    }
    if (scene == nullptr) return;  // before the first heading
    switch (l.kind) {
      case LineKind::Cue:
        speaker = DisplayName(l.name);
        // insert succeeds only on a speaker's first cue in the scene, which keeps `speakers` in
        // first-cue order.
        if (sceneSpeakers.insert(speaker).second) scene->speakers.push_back(speaker);
        return;
      case LineKind::Dialogue:
        scene->lines.push_back({ScriptLine::Kind::Dialogue, speaker, std::string(l.text)});
        ++scene->dialogueLines;
        break;
      case LineKind::Action:
        scene->lines.push_back({ScriptLine::Kind::Action, "", std::string(l.text)});
        ++scene->actionLines;
        break;
      // Cues and the cases here return before the word count, so only dialogue and action add to
      // `words`.
      default:
        return;  // blank lines, transitions and centred text
    }
    scene->words += CountWords(l.text);
  };
  base::fountain::LineClassifier classifier;
  for (std::string_view line : raw) {
    for (const base::fountain::Line& l : classifier.Feed(line)) take(l);
  }
  // Lines the classifier still held when the text ended come out of Finish and go through take
  // like the rest.
  for (const base::fountain::Line& l : classifier.Finish()) take(l);
  return play;
}

}  // namespace standin
