#include "tools/tavik-tools/screenplay.h"

#include <algorithm>
#include <cstddef>
#include <unordered_set>

#include "base/text.h"

namespace standin {

namespace {

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::text::ToUpper(s.substr(0, prefix.size())) == prefix;
}

bool isHeading(std::string_view line) {
  std::string upper = base::text::ToUpper(line);
  return upper.starts_with("INT.") || upper.starts_with("EXT.");
}

bool isTransition(std::string_view line) {
  if (line.starts_with(">")) return true;  // centred text or a forced transition
  std::string upper = base::text::ToUpper(line);
  return upper == line && (line.ends_with(":") || upper.starts_with("FADE "));
}

// cueName: a cue without "@" and without its extensions: the trailing
// parenthetical groups ("(V.O.)", "(CONT'D)", "(on the radio)") and
// dual-dialogue carets, in any number and order, trimmed. A group with text
// after it stays part of the name ("BOB (2) SMITH").
std::string_view cueName(std::string_view line) {
  if (line.starts_with("@")) line.remove_prefix(1);
  for (;;) {
    line = base::text::TrimSpace(line);
    if (line.ends_with('^')) {
      line.remove_suffix(1);
      continue;
    }
    if (!line.ends_with(')')) return line;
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
    if (depth != 0) return line;
    line = line.substr(0, open);
  }
}

// A cue line: short, with a name in capitals (no ASCII small letter, or equal
// to its upper case form) holding at least one letter, or forced with "@".
// Extensions after the name may be in any case ("HANS (on the radio)").
bool looksLikeCue(std::string_view line) {
  if (line.starts_with("@")) return line.size() > 1;
  if (line.empty() || line.size() >= 50) return false;
  if (line.starts_with("\"") || line.starts_with("!") || line.starts_with("(")) return false;
  std::string_view name = cueName(line);
  bool capital = false, small = false, letter = false;
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') capital = letter = true;
    if (c >= 'a' && c <= 'z') small = true;
    if (c >= 0x80) letter = true;
  }
  if (!letter) return false;
  return (capital && !small) || base::text::ToUpper(name) == name;
}

// Removes /* boneyard */ and [[notes]], which may span lines; `open` carries
// the delimiter still open from an earlier line.
std::string stripHidden(std::string_view line, std::string& open) {
  std::string out;
  size_t i = 0;
  // The next "/*" and "[[" at or after i, each searched for again only once
  // i has passed it, so a line full of them is read once.
  size_t b = 0, n = 0;
  bool stale = true;
  while (i < line.size()) {
    if (!open.empty()) {
      size_t end = line.find(open, i);
      if (end == std::string_view::npos) return out;
      i = end + open.size();
      open.clear();
      continue;
    }
    if (stale || b < i) b = line.find("/*", i);
    if (stale || n < i) n = line.find("[[", i);
    stale = false;
    size_t start = std::min(b, n);
    if (start == std::string_view::npos) {
      out.append(line.substr(i));
      break;
    }
    out.append(line.substr(i, start - i));
    open = start == b ? "*/" : "]]";
    i = start + 2;
  }
  return out;
}

struct Cleaned {
  enum class Kind { Blank, Skip, Text };
  Kind kind = Kind::Blank;
  std::string text;
};

// The title page: "Key: value" lines up to the first blank line; indented
// lines continue the value before them.
size_t readTitlePage(const std::vector<std::string_view>& raw, std::string& title) {
  size_t i = 0;
  while (i < raw.size() && base::text::TrimSpace(raw[i]).empty()) ++i;
  if (i == raw.size()) return 0;
  std::string_view first = base::text::TrimSpace(raw[i]);
  size_t colon = first.find(':');
  if (colon == std::string_view::npos || colon == 0 || isHeading(first)) return 0;
  for (char c : first.substr(0, colon)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ')) return 0;
  }
  bool inTitle = false;
  std::vector<std::string> pieces;
  for (; i < raw.size(); ++i) {
    std::string_view line = raw[i];
    std::string_view trimmed = base::text::TrimSpace(line);
    if (trimmed.empty()) break;
    bool continuation = line.starts_with("\t") || line.starts_with("   ");
    if (!continuation) {
      size_t c = trimmed.find(':');
      inTitle = c != std::string_view::npos && base::text::ToLower(trimmed.substr(0, c)) == "title";
      if (inTitle) trimmed = base::text::TrimSpace(trimmed.substr(c + 1));
    }
    if (inTitle && !trimmed.empty()) pieces.emplace_back(trimmed);
  }
  for (auto& p : pieces) {
    std::string_view v = p;
    while (!v.empty() && (v.front() == '*' || v.front() == '_')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '*' || v.back() == '_')) v.remove_suffix(1);
    if (v.empty()) continue;
    if (!title.empty()) title += " ";
    title += base::text::TrimSpace(v);
  }
  return i;
}

void splitHeading(ScriptScene& scene) {
  std::string_view rest = scene.heading;
  std::string upper = base::text::ToUpper(rest);
  scene.setting = "INT";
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
    size_t open = rest.substr(0, rest.size() - 1).rfind('#');
    if (open != std::string_view::npos) rest = base::text::TrimSpace(rest.substr(0, open));
  }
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
    if (r.r == '\'' || r.r == 0x2019) continue;
    bool keep = (r.r >= 'a' && r.r <= 'z') || (r.r >= '0' && r.r <= '9') ||
                (r.r >= 0x80 && r.r != 0xFFFD && !base::text::IsSpace(r.r));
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
    size_t next = text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
    text.remove_prefix(next);
  }

  Screenplay play;
  size_t start = readTitlePage(raw, play.title);

  std::vector<Cleaned> lines;
  std::string open;
  for (size_t i = start; i < raw.size(); ++i) {
    bool wasOpen = !open.empty();
    std::string visible = stripHidden(raw[i], open);
    std::string_view t = base::text::TrimSpace(visible);
    Cleaned c;
    if (t.empty()) {
      // A line that only held a note is no blank line inside a speech.
      c.kind = wasOpen || !base::text::TrimSpace(raw[i]).empty() ? Cleaned::Kind::Skip
                                                                 : Cleaned::Kind::Blank;
    } else if (t.starts_with("#") || t.starts_with("=") || isTransition(t)) {
      c.kind = Cleaned::Kind::Skip;
    } else {
      c.kind = Cleaned::Kind::Text;
      c.text = std::string(t);
    }
    lines.push_back(std::move(c));
  }

  ScriptScene* scene = nullptr;
  // The current scene's speakers, looked up per cue: a scene may have
  // thousands, and a search of its list for each would cost their square.
  std::unordered_set<std::string> sceneSpeakers;
  std::string speaker;
  bool prevBlank = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Cleaned& c = lines[i];
    if (c.kind == Cleaned::Kind::Blank) {
      speaker.clear();
      prevBlank = true;
      continue;
    }
    if (c.kind == Cleaned::Kind::Skip) continue;
    const std::string& line = c.text;
    bool wasBlank = prevBlank;
    prevBlank = false;
    if (isHeading(line)) {
      play.scenes.emplace_back();
      scene = &play.scenes.back();
      scene->index = static_cast<int64_t>(play.scenes.size() - 1);
      scene->heading = line;
      splitHeading(*scene);
      sceneSpeakers.clear();
      speaker.clear();
      continue;
    }
    if (scene == nullptr) continue;
    if (speaker.empty() && wasBlank && looksLikeCue(line)) {
      size_t next = i + 1;
      while (next < lines.size() && lines[next].kind == Cleaned::Kind::Skip) ++next;
      std::string name(cueName(line));
      if (next < lines.size() && lines[next].kind == Cleaned::Kind::Text && !name.empty() &&
          !isHeading(lines[next].text)) {
        speaker = DisplayName(name);
        if (sceneSpeakers.insert(speaker).second) scene->speakers.push_back(speaker);
        continue;
      }
    }
    if (!speaker.empty()) {
      if (line.starts_with("(") && line.ends_with(")")) continue;  // parenthetical
      scene->lines.push_back({ScriptLine::Kind::Dialogue, speaker, line});
      ++scene->dialogueLines;
    } else {
      scene->lines.push_back({ScriptLine::Kind::Action, "", line});
      ++scene->actionLines;
    }
    scene->words += CountWords(line);
  }
  return play;
}

}  // namespace standin
