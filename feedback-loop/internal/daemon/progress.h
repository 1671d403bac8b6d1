// The analysis progress tracker: folds the records the external tool appends
// to metadata/events.jsonl into one progress record per analysis run (its
// last op and status, its target, the distinct scenes it completed and their
// share of the story's scenes). Its records are the payloads of
// "vesk.analysis.progress", the elements of "vesk.analysis.active" and the
// status document's "analysisProcesses".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace vesk::daemon {

// loadStorySceneTotal: the number of scenes in the story graph at `path`: the
// length of the top-level "scenes" list when it has elements, else of
// "story"."scenes" (keys matched as a record decoder matches them). Any read
// or decoding failure gives 0, without a message.
int64_t loadStorySceneTotal(const std::string& path);

// daemonAnalysisRunProgress: one analysis run as the tracker knows it.
struct daemonAnalysisRunProgress {
  std::string RunID;                    // trimmed; the key of the run
  std::string Op;                       // last non-blank "op", trimmed
  std::string Status;                   // last non-blank "status", trimmed
  nlohmann::json Target;                // last "target" object; null when none
  std::set<std::string> CompletedScenes;  // scene ids as written in the events
  int64_t Completed = 0;                // size of CompletedScenes
  int64_t Total = 0;                    // the tracker's scene total
  double Percent = 0;                   // Completed / Total * 100
  bool Active = false;                  // last status was "started" or "running"
  std::string UpdatedAt;                // RFC 3339 UTC time of the last change
  // The exit status of the tool process, for a run that process left active
  // when it ended (EndActiveRuns); nothing otherwise.
  std::optional<int64_t> ExitCode;

  // toMap: a new progress record {"active","completed","op","percent",
  // "runId","status","target","total","updatedAt"}: "percent" is null while
  // Total is 0 and not capped at 100; "target" only when Target has keys;
  // "exitCode" (last) only for a run ended with its process (EndActiveRuns).
  nlohmann::json toMap() const;
};

// daemonAnalysisProgressTracker: every run seen since the daemon started
// (runs are never forgotten). Used by the daemon's main task only; no lock.
// The records it hands out are fresh objects, never changed afterwards.
class daemonAnalysisProgressTracker {
 public:
  // `clock` stamps each run's changes; it must outlive the tracker.
  explicit daemonAnalysisProgressTracker(int64_t totalScenes,
                                         base::Clock& clock = base::RealClock());

  // SetTotalScenes: a new scene total (negative counts as 0). Equal to the
  // current one → no records and nothing changes. Otherwise every run takes
  // the total and its recomputed percent (0 while the total is 0); the
  // records of the runs where either changed come back sorted by run id.
  std::vector<nlohmann::json> SetTotalScenes(int64_t total);

  // Process: folds one events.jsonl record in. Returns the run's new progress
  // record when the event changed it, nothing otherwise (an event without a
  // "run" object with a non-blank "runId", or with neither "op" nor "status"
  // text, changes nothing).
  std::optional<nlohmann::json> Process(const nlohmann::json& event);

  // EndActiveRuns: the tool process that wrote the runs has ended with
  // `exitCode` (-1 for a signal): a run it left active will get no further
  // record, so it is no longer active and its status says how the process
  // ended: "completed" (0), "canceled" (130) or "failed". Returns the records
  // of the runs it ended, sorted by run id.
  std::vector<nlohmann::json> EndActiveRuns(int64_t exitCode);

  // Snapshots / ActiveSnapshots: the records of all runs / of the active
  // runs, ascending by run id; empty lists when there are none.
  std::vector<nlohmann::json> Snapshots() const;
  std::vector<nlohmann::json> ActiveSnapshots() const;

 private:
  base::Clock& clock_;
  int64_t totalScenes_ = 0;
  std::map<std::string, daemonAnalysisRunProgress> runProgress_;  // by run id
};

// analysisActivePayload: the payload of "vesk.analysis.active" for the
// records of the active runs: {"active": records ([] when none), "count"}.
nlohmann::json analysisActivePayload(const std::vector<nlohmann::json>& active);

}  // namespace vesk::daemon
