#include "internal/story/fountain.h"

#include <utility>

#include "base/files.h"
#include "base/files_guard.h"
#include "base/fountain.h"
#include "base/lines.h"
#include "internal/project/limits.h"

namespace vesk::story {

namespace {

using base::fountain::LineKind;

// readError: a failed read of the screenplay, naming the file, and the line
// when that line is too long to read.
base::Error readError(const std::string& path, const base::LineReader& reader,
                      const base::Error& cause) {
  std::string where = path;
  if (cause.Is(&base::kErrTooLong)) where += ": line " + std::to_string(reader.LineNumber());
  return base::Error::Wrap("failed to read fountain file", base::Error::Wrap(where, cause));
}

// ClassifyLines: calls emit(line) with every line of the file that is not
// skipped, classified, in file order, and maps failures to the screenplay
// reader's error texts.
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
  base::fountain::LineClassifier classifier;
  std::string line;
  for (;;) {
    auto more = reader.Next(line);
    if (!more.ok()) return readError(path, reader, more.error());
    if (!*more) break;
    for (const base::fountain::Line& l : classifier.Feed(line)) emit(l);
  }
  for (const base::fountain::Line& l : classifier.Finish()) emit(l);
  return base::Status::Ok();
}

}  // namespace

bool isSceneHeading(std::string_view line) { return base::fountain::IsSceneHeading(line); }

bool isCharacterName(std::string_view line) { return base::fountain::IsCharacterName(line); }

std::string normalizeCharacterName(std::string_view name) {
  return base::fountain::SpeakerKey(name);
}

base::Result<base::Fd> OpenScreenplay(const std::string& path) {
  return base::files::OpenRegularUpTo(path, project::kMaxScreenplayBytes);
}

base::Result<Screenplay> FountainParser::Parse(const std::string& path) const {
  Screenplay result;
  SceneContent current;
  bool sceneOpen = false;
  std::string speaker;  // the key of the current speech's cue
  base::Status st = ClassifyLines(path, [&](const base::fountain::Line& l) {
    if (l.kind == LineKind::Cue) speaker = normalizeCharacterName(l.name);
    if (l.kind == LineKind::Dialogue) {
      result.Dialogue.push_back(DialogueLine{speaker, std::string(l.text)});
    }
    if (l.kind == LineKind::Heading) {
      if (sceneOpen) result.Scenes.push_back(std::move(current));
      current = SceneContent{};
      current.SceneIndex = static_cast<int64_t>(result.Scenes.size());
      current.SceneHeading = std::string(l.text);
      sceneOpen = true;
    } else if (!sceneOpen) {
      // Everything before the first heading is not counted.
    } else if (l.kind == LineKind::Dialogue) {
      ++current.DialogueLines;
      ++current.TotalLines;
    } else if (l.kind == LineKind::Action) {
      ++current.ActionLines;
      ++current.TotalLines;
    }
    // Cues, blank lines, transitions and centred text are not counted, nor
    // is what the classifier skipped.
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
