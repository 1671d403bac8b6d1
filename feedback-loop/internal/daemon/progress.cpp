/*
 * Reads a story graph's scene count and folds analysis events into one progress record per run,
 * held in a map ordered by run id. Process creates a run the first time its id appears, giving it
 * the tracker's current total. It then updates op, status, target, completed scenes and activity,
 * recomputes the percent, and stamps UpdatedAt from the clock only when something changed.
 * SetTotalScenes and EndActiveRuns walk every run and return records only for the runs they
 * change. toMap renders each run as a new JSON object, and analysisActivePayload wraps the records
 * of the active runs.
 */
#include "internal/daemon/progress.h"

#include <string_view>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/daemon/clone.h"
#include "internal/project/limits.h"

namespace vesk::daemon {

namespace {

// sceneList: the length of the optional list `obj` holds under "scenes";
// nothing when it is there with another type.
std::optional<int64_t> sceneList(const nlohmann::json& obj) {
  const nlohmann::json* scenes = base::json::Find(obj, "scenes");
  // An absent or null list counts as an empty one, so a story that has only the nested list still
  // gets counted.
  if (scenes == nullptr || scenes->is_null()) return 0;
  // Any other type gives nothing, and loadStorySceneTotal then returns 0 for the whole file.
  if (!scenes->is_array()) return std::nullopt;
  return static_cast<int64_t>(scenes->size());
}

// trimmedText: the trimmed value of obj[key] when it is a text, else "".
std::string trimmedText(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return std::string(base::text::TrimSpace(it->get_ref<const std::string&>()));
}

double percentOf(int64_t completed, int64_t total) {
  // Callers check that total is above 0 first; nothing here caps the result, so 5 of 4 gives 125
  // and 1 of 3 gives 33.33…
  return static_cast<double>(completed) / static_cast<double>(total) * 100;
}

}  // namespace

int64_t loadStorySceneTotal(const std::string& path) {
  // Only a regular file: a FIFO in its place must not stall the watch loop.
  // Nor one past its size cap: the count is not worth the memory.
  base::Result<std::string> data = base::files::ReadRegularFileUpTo(path, project::kMaxStoryGraphBytes);
  if (!data.ok()) return 0;
  base::Result<nlohmann::json> doc = base::json::Parse(*data);
  if (!doc.ok() || !doc->is_object()) return 0;
  std::optional<int64_t> top = sceneList(*doc);
  // Starts at 0 so that an absent or null "story" leaves the top-level list to decide.
  std::optional<int64_t> nested = 0;
  const nlohmann::json* story = base::json::Find(*doc, "story");
  if (story != nullptr && !story->is_null()) {
    // A "story" of another type fails the whole count, even when the top-level list is valid.
    if (!story->is_object()) return 0;
    nested = sceneList(*story);
  }
  // Either list having the wrong type gives 0; otherwise a non-empty top list wins, e.g. scenes []
  // with story.scenes [1] gives 1.
  if (!top || !nested) return 0;
  return *top > 0 ? *top : *nested;
}

nlohmann::json daemonAnalysisRunProgress::toMap() const {
  nlohmann::json m = nlohmann::json::object();
  m["runId"] = RunID;
  m["op"] = Op;
  m["status"] = Status;
  m["completed"] = Completed;
  m["total"] = Total;
  m["active"] = Active;
  m["updatedAt"] = UpdatedAt;
  // Percent stays stored as a number while Total is 0; only the record shows null.
  m["percent"] = Total > 0 ? nlohmann::json(Percent) : nlohmann::json(nullptr);
  if (Target.is_object() && !Target.empty()) m["target"] = cloneMap(Target);
  if (ExitCode) m["exitCode"] = *ExitCode;
  return m;
}

daemonAnalysisProgressTracker::daemonAnalysisProgressTracker(int64_t totalScenes,
                                                             base::Clock& clock)
    : clock_(clock), totalScenes_(totalScenes < 0 ? 0 : totalScenes) {}

std::vector<nlohmann::json> daemonAnalysisProgressTracker::SetTotalScenes(int64_t total) {
  if (total < 0) total = 0;
  std::vector<nlohmann::json> changed;
  // An unchanged total returns before any timestamp is touched.
  if (total == totalScenes_) return changed;
  totalScenes_ = total;
  // The map iterates by run id in byte order, so the records come out sorted.
  for (auto& [id, run] : runProgress_) {
    bool change = false;
    if (run.Total != total) {
      run.Total = total;
      change = true;
    }
    // With a total of 0 the percent is reset to 0, which toMap renders as null.
    double percent = total > 0 ? percentOf(run.Completed, total) : 0;
    if (percent != run.Percent) {
      run.Percent = percent;
      change = true;
    }
    if (change) {
      run.UpdatedAt = clock_.Now().UTC().FormatRFC3339Nano();
      changed.push_back(run.toMap());
    }
  }
  return changed;
}

std::optional<nlohmann::json> daemonAnalysisProgressTracker::Process(const nlohmann::json& event) {
  if (!event.is_object()) return std::nullopt;
  auto runIt = event.find("run");
  if (runIt == event.end() || !runIt->is_object()) return std::nullopt;
  // The id is trimmed, so " r1 " and "r1" fold into the same run.
  std::string runID = trimmedText(*runIt, "runId");
  if (runID.empty()) return std::nullopt;
  std::string op = trimmedText(event, "op");
  std::string status = trimmedText(event, "status");
  // An event with neither op nor status text is dropped before any run is created for it.
  if (op.empty() && status.empty()) return std::nullopt;

  // try_emplace creates the entry only on first sight, so an existing run keeps its fields.
  auto [it, created] = runProgress_.try_emplace(runID);
  daemonAnalysisRunProgress& run = it->second;
  if (created) {
    run.RunID = runID;
    run.Total = totalScenes_;
  }
  bool change = false;
  // A blank op leaves the stored op as it was; the same holds for status below.
  if (!op.empty() && op != run.Op) {
    run.Op = op;
    change = true;
  }
  if (!status.empty() && status != run.Status) {
    run.Status = status;
    change = true;
  }
  auto targetIt = event.find("target");
  const bool hasTarget = targetIt != event.end() && targetIt->is_object();
  // An equal target is not a change, and a target that is not an object leaves the stored one.
  if (hasTarget && !mapsEqual(*targetIt, run.Target)) {
    run.Target = cloneMap(*targetIt);
    change = true;
  }
  // A completion counts only when op and status match exactly, kind trims to "scene" (case
  // matters), and id is non-blank. The id is stored untrimmed, so "d" and " d" are two scenes, and
  // a repeated id fails the insert.
  if (op == "bot.analyze.scene" && status == "completed" && hasTarget) {
    auto kind = targetIt->find("kind");
    auto id = targetIt->find("id");
    if (kind != targetIt->end() && kind->is_string() &&
        base::text::TrimSpace(kind->get_ref<const std::string&>()) == "scene" &&
        id != targetIt->end() && id->is_string() &&
        !base::text::TrimSpace(id->get_ref<const std::string&>()).empty() &&
        run.CompletedScenes.insert(id->get<std::string>()).second) {
      run.Completed = static_cast<int64_t>(run.CompletedScenes.size());
      change = true;
    }
  }
  // Activity follows this event's status even when that status is blank. An op-only event
  // therefore ends activity while Status keeps the last non-blank value.
  const bool active = status == "started" || status == "running";
  if (active != run.Active) {
    run.Active = active;
    change = true;
  }
  // While Total is 0 the stored percent is left alone.
  if (run.Total > 0) {
    double percent = percentOf(run.Completed, run.Total);
    if (percent != run.Percent) {
      run.Percent = percent;
      change = true;
    }
  }
  // When nothing changed, no record is returned and UpdatedAt is not moved.
  if (!change) return std::nullopt;
  run.UpdatedAt = clock_.Now().UTC().FormatRFC3339Nano();
  return run.toMap();
}

std::vector<nlohmann::json> daemonAnalysisProgressTracker::EndActiveRuns(int64_t exitCode) {
  std::vector<nlohmann::json> ended;
  // 0 maps to "completed" and 130 to "canceled"; every other code, including -1, maps to "failed".
  const char* status = exitCode == 0 ? "completed" : exitCode == 130 ? "canceled" : "failed";
  for (auto& [id, run] : runProgress_) {
    // Inactive runs keep their status and get no ExitCode.
    if (!run.Active) continue;
    run.Active = false;
    run.Status = status;
    run.ExitCode = exitCode;
    run.UpdatedAt = clock_.Now().UTC().FormatRFC3339Nano();
    ended.push_back(run.toMap());
  }
  return ended;
}

std::vector<nlohmann::json> daemonAnalysisProgressTracker::Snapshots() const {
  std::vector<nlohmann::json> out;
  out.reserve(runProgress_.size());
  // The map iterates in ascending run-id order, so the records come out sorted.
  for (const auto& [id, run] : runProgress_) out.push_back(run.toMap());
  return out;
}

std::vector<nlohmann::json> daemonAnalysisProgressTracker::ActiveSnapshots() const {
  std::vector<nlohmann::json> out;
  for (const auto& [id, run] : runProgress_) {
    if (run.Active) out.push_back(run.toMap());
  }
  return out;
}

nlohmann::json analysisActivePayload(const std::vector<nlohmann::json>& active) {
  nlohmann::json payload = nlohmann::json::object();
  payload["active"] = nlohmann::json::array();
  for (const nlohmann::json& record : active) payload["active"].push_back(record);
  // The count is the number of records passed in.
  payload["count"] = active.size();
  return payload;
}

}  // namespace vesk::daemon
