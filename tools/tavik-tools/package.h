// A project package as the stand-in sees it: the screenplay's scenes,
// characters and locations under the ids the package already uses, and the
// files a parse writes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/errors.h"
#include "tools/tavik-tools/screenplay.h"

namespace standin {

struct Scene {
  std::string id;
  int64_t index = 0;
  std::string slugline;
  std::string title;
  std::string duration;  // "m:ss"
  int64_t wordCount = 0;
  int64_t lineCount = 0;
  std::vector<std::string> characters;   // character names, in order of first cue
  std::vector<std::string> characterIds; // ids of those that are known characters
  std::string locationId;                // empty when the heading names no known location
  int64_t script = -1;  // index into Package::play.scenes; -1 when the screenplay lacks it
};

struct Character {
  std::string id;
  std::string name;
  int64_t dialogueLines = 0;
  int64_t words = 0;
  int64_t sceneCount = 0;
  double percentage = 0;
  std::vector<std::string> sceneIds;
  std::map<std::string, std::string> relationships;  // other id -> word, from the story graph
};

struct Location {
  std::string id;
  std::string name;
  int64_t sceneCount = 0;
  int64_t pageCount = 0;
  std::vector<std::string> sceneIds;
};

struct Package {
  std::string root;
  std::string title;
  Screenplay play;
  std::vector<Scene> scenes;
  std::vector<Character> characters;
  std::vector<Location> locations;

  const Scene* FindScene(const std::string& id) const;
  const Character* FindCharacter(const std::string& id) const;
  const Location* FindLocation(const std::string& id) const;
};

// FromScreenplay: a fresh package model with generated ids (scn_001,
// chr_<name>, loc_<name>). `fallbackTitle` is used when the title page has none.
Package FromScreenplay(Screenplay play, const std::string& fallbackTitle);

// kMaxPackageFileBytes: the largest package file LoadPackage reads; real
// packages stay far below it.
inline constexpr int64_t kMaxPackageFileBytes = int64_t{16} << 20;

// LoadPackage: the package at `root`. Entities come from metadata/*.json, else
// from story/story.json, else from the screenplay; the screenplay
// (text.fountain) supplies the counts. A package file is read only when it
// is a regular file (links followed) of at most kMaxPackageFileBytes, so a
// FIFO, a device or a sparse giant put in a package neither hangs nor floods
// the tool. Errors: "package not found: <root>" when `root` is not a
// directory; "not a regular file: <file>" or "too large: <file>" for a
// package file that is there but not such a file (<file> below the root,
// as "metadata/scenes.json"); "<file> exceeds the 2,000,000-value limit" for
// a JSON file of more values than base::tool's budget, which would take many
// times its size once built; "failed to read screenplay: <cause>".
base::Result<Package> LoadPackage(const std::string& root);

// WritePackage: manifest.json, text.fountain (the input bytes), story/story.json
// and the three metadata files, each replaced atomically; other files of an
// existing package stay.
base::Status WritePackage(const Package& pkg, const std::string& fountainBytes);

// JSON of the parser answers' objects.
std::string SceneJSON(const Scene& s, bool numericTexts);
std::string CharacterJSON(const Character& c, bool numericTexts);
std::string LocationJSON(const Location& l, bool numericTexts);

}  // namespace standin
