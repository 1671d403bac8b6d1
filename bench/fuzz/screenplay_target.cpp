#include <set>
#include <string>

#include "base/json.h"
#include "bench/fuzz/check.h"
#include "bench/fuzz/targets.h"
#include "tools/tavik-tools/package.h"
#include "tools/tavik-tools/screenplay.h"

namespace tavik::fuzz {

void Screenplay(std::string_view input) {
  standin::Screenplay play = standin::ParseFountain(input);
  for (size_t i = 0; i < play.scenes.size(); ++i) {
    const standin::ScriptScene& s = play.scenes[i];
    Require(s.index == static_cast<int64_t>(i), "scenes are indexed in order");
    Require(s.dialogueLines + s.actionLines == static_cast<int64_t>(s.lines.size()),
            "a scene's lines are its dialogue and its action");
  }

  standin::Package pkg = standin::FromScreenplay(std::move(play), "fuzz");
  // FromScreenplay took the screenplay by move; the package keeps it as pkg.play, and each of its
  // scenes must get exactly one package scene.
  Require(pkg.scenes.size() == pkg.play.scenes.size(), "one package scene per screenplay scene");
  std::set<std::string> ids;
  // The id set is filled only on the non-numeric pass, so each id is inserted once. One set serves
  // all three kinds, so a scene and a character that share an id count as a duplicate too.
  for (bool numeric : {false, true}) {
    for (const standin::Scene& s : pkg.scenes) {
      Require(base::json::Valid(standin::SceneJSON(s, numeric)), "a scene answer is JSON");
      if (!numeric) Require(ids.insert(s.id).second, "scene ids are unique");
    }
    for (const standin::Character& c : pkg.characters) {
      Require(base::json::Valid(standin::CharacterJSON(c, numeric)), "a character answer is JSON");
      if (!numeric) Require(ids.insert(c.id).second, "character ids are unique");
    }
    for (const standin::Location& l : pkg.locations) {
      Require(base::json::Valid(standin::LocationJSON(l, numeric)), "a location answer is JSON");
      if (!numeric) Require(ids.insert(l.id).second, "location ids are unique");
    }
  }
}

}  // namespace tavik::fuzz
