// One project package found on disk, as the welcome view lists it and the
// project view opens it. Project discovery fills every field.
#pragma once

#include <string>

#include "base/time.h"

namespace workbench::domain {

// Every count is 0 when its source is missing or unreadable.
struct Project {
  std::string Title;        // manifest title, else the directory name; no ".zezi" suffix
  std::string Path;         // the package directory
  base::Time LastModified;  // modification time of the package directory itself
  bool Parsed = false;      // true for every discovered package
  bool Ingested = false;    // metadata/artifacts/story-storage.db exists, not a directory
  bool Analyzed = false;    // every scene, character and location has a stored analysis
  int SceneCount = 0;
  int CharacterCount = 0;
  int LocationCount = 0;
  bool GitRepo = false;         // the package holds a .git directory
  bool GitHasRemote = false;    // at least one remote
  bool GitHasUpstream = false;  // the current branch has an upstream
  int GitAheadCount = 0;        // commits the upstream lacks
  int GitBehindCount = 0;       // upstream commits the branch lacks
  int GitChangedFiles = 0;      // status entries, untracked files included
  int GitAddedCount = 0;        // unstaged + staged added lines + lines of untracked files
  int GitDeletedCount = 0;      // unstaged + staged deleted lines

  friend bool operator==(const Project&, const Project&) = default;
};

}  // namespace workbench::domain
