#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/fd.h"
#include "base/text.h"
#include "bench/fuzz/check.h"
#include "bench/fuzz/targets.h"
#include "internal/story/fountain.h"
#include "tools/tavik-tools/screenplay.h"

namespace tavik::fuzz {

namespace {

// ScratchFile: one file per process under $TMPDIR that each input is written
// to, since the reader takes a path; removed at exit.
class ScratchFile {
 public:
  ScratchFile() {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavik-fuzz-fountain-XXXXXX";
    base::Fd fd(::mkostemp(path_.data(), O_CLOEXEC));
    Require(fd.valid(), "a scratch file can be made under TMPDIR");
  }
  ~ScratchFile() { ::unlink(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& Put(std::string_view data) {
    base::Result<base::Fd> fd = base::fd::Open(path_, O_WRONLY | O_TRUNC);
    Require(fd.ok() && base::fd::WriteAll(fd->get(), data, path_).ok(),
            "the scratch file takes the input");
    return path_;
  }

 private:
  std::string path_;
};

}  // namespace

void FountainReader(std::string_view input) {
  static ScratchFile scratch;
  const std::string& path = scratch.Put(input);
  vesk::story::FountainParser parser;
  auto dialogue = parser.ParseDialogue(path);
  auto scenes = parser.ParseSceneContent(path);
  Require(dialogue.ok() == scenes.ok(), "both passes read the same lines");
  if (!scenes.ok()) return;
  for (const vesk::story::DialogueLine& d : *dialogue) {
    Require(!d.Character.empty() && !d.Line.empty(), "a dialogue line has a speaker and text");
    Require(!vesk::story::isSceneHeading(d.Line), "a heading ends a speech");
  }
  int64_t inScenes = 0;
  for (size_t i = 0; i < scenes->size(); ++i) {
    const vesk::story::SceneContent& s = (*scenes)[i];
    Require(s.SceneIndex == static_cast<int64_t>(i), "scenes are indexed in file order");
    Require(vesk::story::isSceneHeading(s.SceneHeading), "a scene starts at a heading");
    Require(s.DialogueLines >= 0 && s.ActionLines >= 0 &&
                s.TotalLines == s.DialogueLines + s.ActionLines,
            "a scene's total is its dialogue plus its action");
    inScenes += s.DialogueLines;
  }
  // Both passes classify every line alike: the scenes count the dialogue
  // lines after the first heading, all of them when the input opens with one.
  const auto read = static_cast<int64_t>(dialogue->size());
  Require(inScenes <= read, "the scenes count no dialogue line the dialogue pass did not find");
  if (vesk::story::isSceneHeading(base::text::TrimSpace(input.substr(0, input.find('\n'))))) {
    Require(inScenes == read, "after a first-line heading every dialogue line is in a scene");
  }

  // The tools' stand-in reads every line as the feedback loop does: the same
  // scenes, the same counts, the same dialogue lines in the same order.
  const standin::Screenplay play = standin::ParseFountain(input);
  Require(play.scenes.size() == scenes->size(), "the stand-in finds the scenes the reader finds");
  auto spoken = dialogue->end() - inScenes;
  for (size_t i = 0; i < scenes->size() && i < play.scenes.size(); ++i) {
    const vesk::story::SceneContent& s = (*scenes)[i];
    const standin::ScriptScene& p = play.scenes[i];
    Require(p.heading == s.SceneHeading && p.dialogueLines == s.DialogueLines &&
                p.actionLines == s.ActionLines,
            "the stand-in counts each scene's lines as the reader does");
    for (const standin::ScriptLine& l : p.lines) {
      if (l.kind != standin::ScriptLine::Kind::Dialogue) continue;
      Require(l.text == spoken->Line, "the stand-in's dialogue lines are the reader's");
      ++spoken;
    }
  }
}

}  // namespace tavik::fuzz
