// One project package found on disk, as the welcome view lists it and the
// project view opens it. Project discovery fills every field.
#pragma once

#include <string>

#include "base/time.h"

namespace workbench::domain {

// Every count is 0 when its source is missing or unreadable.
struct Project {
  // Manifest title, else the directory name; no ".zezi" suffix; cut to
  // projects::kMaxTitleBytes (ending in "…") when longer.
  std::string Title;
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
  // Why the git counts above are missing ("timed out": git did not answer in
  // time; "git not found on PATH"; "git status failed: exit status 128": git
  // could not read the repository); empty when they were read. The counts
  // are 0 then.
  std::string GitUnavailable;
  // The git counts are still to be read (a listing that leaves git for
  // later); they are 0 until then.
  bool GitPending = false;
  // The first package file that could not be read for what it is, naming
  // it below the package: "not a regular file: metadata/scenes.json",
  // "too large: manifest.json". Empty when every file read or was missing.
  std::string ReadError;

  friend bool operator==(const Project&, const Project&) = default;
};

}  // namespace workbench::domain
