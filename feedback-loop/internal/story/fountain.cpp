#include "internal/story/fountain.h"

#include <utility>

#include "base/files.h"
#include "base/lines.h"
#include "base/text.h"

namespace vesk::story {

namespace {

constexpr size_t kMaxCueBytes = 49;

// ForEachTrimmedLine: calls fn with every line of the file, trimmed of white
// space, and maps failures to the screenplay reader's error texts.
template <class Fn>
base::Status ForEachTrimmedLine(const std::string& path, Fn fn) {
  auto fd = base::files::OpenRegular(path);
  if (!fd.ok()) {
    return base::Error::Wrap(fd.error().Is(&base::files::kErrNotRegular)
                                 ? "failed to read fountain file"
                                 : "failed to open fountain file",
                             fd.error());
  }
  base::LineReader reader(fd->get());
  std::string line;
  for (;;) {
    auto more = reader.Next(line);
    if (!more.ok()) return base::Error::Wrap("failed to read fountain file", more.error());
    if (!*more) break;
    fn(base::text::TrimSpace(line));
  }
  return base::Status::Ok();
}

bool IsASCIIUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsASCIILower(char c) { return c >= 'a' && c <= 'z'; }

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
  bool hasUpper = false;
  bool hasLower = false;
  for (char c : line) {
    hasUpper = hasUpper || IsASCIIUpper(c);
    hasLower = hasLower || IsASCIILower(c);
  }
  if (hasUpper && !hasLower) return true;
  return base::text::ToUpper(line) == line;
}

std::string normalizeCharacterName(std::string_view name) {
  std::string lower = base::text::ToLower(name);
  if (lower.empty()) return lower;
  size_t first = base::text::DecodeRune(lower).size;
  std::string out = base::text::ToUpper(std::string_view(lower).substr(0, first));
  out.append(lower, first, std::string::npos);
  return out;
}

base::Result<std::vector<DialogueLine>> FountainParser::ParseDialogue(
    const std::string& path) const {
  std::vector<DialogueLine> result;
  std::string speaker;
  bool haveSpeaker = false;
  base::Status st = ForEachTrimmedLine(path, [&](std::string_view line) {
    if (isSceneHeading(line)) {
      haveSpeaker = false;
      speaker.clear();
    } else if (isCharacterName(line)) {
      speaker = normalizeCharacterName(line);
      haveSpeaker = true;
    } else if (line.empty()) {
      // A blank line does not end the speech.
    } else if (haveSpeaker) {
      result.push_back(DialogueLine{speaker, std::string(line)});
    }
  });
  if (!st.ok()) return st.error();
  return result;
}

base::Result<std::vector<SceneContent>> FountainParser::ParseSceneContent(
    const std::string& path) const {
  std::vector<SceneContent> result;
  SceneContent current;
  bool sceneOpen = false;
  bool inDialogue = false;
  base::Status st = ForEachTrimmedLine(path, [&](std::string_view line) {
    if (isSceneHeading(line)) {
      if (sceneOpen) result.push_back(std::move(current));
      current = SceneContent{};
      current.SceneIndex = static_cast<int64_t>(result.size());
      current.SceneHeading = std::string(line);
      sceneOpen = true;
      inDialogue = false;
    } else if (line.empty() || !sceneOpen) {
      // Blank lines, and everything before the first heading, are not counted.
    } else if (isCharacterName(line)) {
      inDialogue = true;
    } else if (inDialogue) {
      ++current.DialogueLines;
      ++current.TotalLines;
    } else {
      ++current.ActionLines;
      ++current.TotalLines;
    }
  });
  if (!st.ok()) return st.error();
  if (sceneOpen) result.push_back(std::move(current));
  return result;
}

}  // namespace vesk::story
