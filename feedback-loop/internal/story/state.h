// Memory between analyses: the story state hash, the append-only state log
// (metadata/story-state.jsonl), the graph cache
// (metadata/.story-graph-cache.json) and the change scope between two graphs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/record.h"
#include "internal/story/event.h"
#include "internal/story/graph.h"

namespace vesk::story {

inline constexpr std::string_view kStoryStateType = "story-state";

// StoryState: one line of the state log.
struct StoryState {
  std::string Type;        // "type": "story-state"; other types are ignored
  std::string Timestamp;   // "timestamp": UTC, RFC 3339, whole seconds
  std::string StateHash;   // "stateHash"
  std::string SnapshotID;  // "snapshotId", omitted when empty (automatic ones)
  std::string Note;        // "note", omitted when empty
  // "screenplayDigest", omitted when empty: what the screenplay was when an
  // analysis recorded this state (ScreenplayDigest's text). Records written
  // before it was kept, and named snapshots, have none.
  std::string ScreenplayDigest;

  static constexpr auto JSONRecord() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using S = StoryState;
    return base::json::Record<S>("story.StoryState", Member("type", &S::Type),
                                 Member("timestamp", &S::Timestamp),
                                 Member("stateHash", &S::StateHash),
                                 Member("snapshotId", &S::SnapshotID, kOmitEmpty),
                                 Member("note", &S::Note, kOmitEmpty),
                                 Member("screenplayDigest", &S::ScreenplayDigest, kOmitEmpty));
  }
};

// CanonicalStateText: the exact text the state hash digests: compact JSON of
// {"characters","locations","scenes"} from the story's lists (absent lists as
// null, present empty ones as []). The story's id and title and the schema
// version are not part of it.
std::string CanonicalStateText(const StoryGraph& graph);

// StateHashComputer has no state. Callers pass the paths inside the metadata
// directory.
class StateHashComputer {
 public:
  // ComputeStateHash: 64 lower-case hex characters, SHA-256 of
  // CanonicalStateText(graph).
  base::Result<std::string> ComputeStateHash(const StoryGraph& graph) const;

  // LoadPreviousStateHash: the hash of the last state recorded by an analysis
  // (type "story-state", a non-empty hash and no snapshot id), in file order;
  // "" when there is none or the file does not exist. Named snapshots are
  // passed over: they do not mean the story was analysed. A line of 65,536
  // bytes or more is skipped like any undecodable line. A log larger than
  // project::kMaxStoryStateLogBytes is refused unread.
  // Errors: "failed to open story-state.jsonl: <cause>", "failed to read
  // story-state.jsonl: <cause>" (not a regular file, "too large: <path>
  // (<size> bytes; limit <cap>)", a read failure).
  base::Result<std::string> LoadPreviousStateHash(const std::string& path) const;

  // LoadPreviousAnalysedState: the whole record LoadPreviousStateHash takes
  // its hash from (so its screenplay digest comes with it); a record with
  // every field empty when there is none. Errors as LoadPreviousStateHash.
  base::Result<StoryState> LoadPreviousAnalysedState(const std::string& path) const;

  // LoadPreviousStoryGraph: the cached graph, or nullopt (no error) when the
  // file does not exist; one larger than project::kMaxGraphCacheBytes is
  // refused unread. Errors: "failed to read story graph cache: <cause>",
  // "failed to parse story graph cache: <cause>".
  base::Result<std::optional<StoryGraph>> LoadPreviousStoryGraph(const std::string& path) const;

  // SaveStoryGraphCache: replaces the cache whole and atomically with the
  // graph as two-space indented JSON, creating missing parent directories;
  // its own directory must be a real one ("is a symbolic link: <dir>").
  // Errors: "failed to create cache directory: <cause>", "failed to write
  // story graph cache: <cause>".
  base::Status SaveStoryGraphCache(const std::string& path, const StoryGraph& graph) const;

  // SaveStoryStateSnapshot: appends one record (now, in whole seconds) with its
  // line feed in a single write, creating missing parent directories; its
  // own directory must be a real one ("is a symbolic link: <dir>"). A log
  // past its cap, which no reader takes, is not appended to, nor is a record
  // that would take the log past it.
  // Errors: "failed to create metadata directory: <cause>", "failed to open
  // story-state.jsonl: <cause>", "failed to write story state: <cause>"
  // ("not a regular file: <path>", "too large: <path> (...)").
  base::Status SaveStoryStateSnapshot(const std::string& path, const std::string& stateHash,
                                      const std::string& snapshotID,
                                      const std::string& note) const;

  // SaveStoryState: the automatic record of an analysis (no id, no note),
  // with the digest of the screenplay its rules read (ScreenplayDigest).
  // Errors as SaveStoryStateSnapshot.
  base::Status SaveStoryState(const std::string& path, const std::string& stateHash,
                              const std::string& screenplayDigest) const;

 private:
  base::Status appendState(const std::string& path, const StoryState& state) const;
};

// kNoScreenplay: the screenplay digest of a project without a screenplay.
inline constexpr std::string_view kNoScreenplay = "none";

// ScreenplayDigest: what the analysis remembers of the screenplay at `path`:
// the 64 lower-case hex characters of the SHA-256 of its bytes, read in
// pieces; kNoScreenplay when `path` is empty or nothing is there. A
// screenplay is a regular file of at most project::kMaxScreenplayBytes,
// opened as the rules open it (OpenScreenplay): anything else there, a
// larger file, or a failed read, is the error ("not a regular file: <path>",
// "too large: <path> (...)", the read's own text).
base::Result<std::string> ScreenplayDigest(const std::string& path);

// StoryStateParser reads the state log. It has no state.
class StoryStateParser {
 public:
  // ParseStoryStates: every record of type "story-state" in file order (blank,
  // undecodable and other-type lines skipped); an empty list when the file
  // does not exist. Errors as LoadPreviousStateHash; on error no records.
  base::Result<std::vector<StoryState>> ParseStoryStates(const std::string& path) const;
};

// ComputeScopeFromHashDelta: what changed from previous to current.
// No previous graph, or a scene removed: {"story", []}. Otherwise by
// precedence the scenes that are new or whose title or type changed, else the
// characters that are new or renamed, else the locations that are new or
// renamed, else {"story", []}. Ids are listed once, in the current graph's
// order. Changes it cannot see (traits, removed characters) give the story.
Scope ComputeScopeFromHashDelta(const StoryGraph& current, const StoryGraph* previous);

}  // namespace vesk::story
