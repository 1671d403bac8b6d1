// The result messages of the project view's background commands, and what
// the commands share: the not-found test of analysis loads and the limit on
// tool processes running at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "internal/domain/analysis.h"
#include "internal/domain/summary.h"
#include "internal/views/project/analysis_index.h"
#include "internal/views/project/model.h"
#include "tui/runtime.h"

namespace workbench::views::project {

// Every message answers one command. `err` is the command's failure; a value
// field is absent (or empty) when it failed.
struct summaryLoadedMsg {
  std::optional<domain::ProjectSummary> summary;
  std::optional<base::Error> err;
};
struct graphSummaryLoadedMsg {
  std::optional<domain::GraphSummary> summary;
  std::optional<base::Error> err;
};
struct scenesLoadedMsg {
  std::vector<domain::SceneSummary> items;
  std::optional<base::Error> err;
};
struct charactersLoadedMsg {
  std::vector<domain::CharacterSummary> items;
  std::optional<base::Error> err;
};
struct locationsLoadedMsg {
  std::vector<domain::LocationSummary> items;
  std::optional<base::Error> err;
};
// analysisIndexLoadedMsg: the sets are present also with an error. `seq`
// is the number the scan was issued with (Model::analysisIndexSeq).
struct analysisIndexLoadedMsg {
  idSet sceneIDs;
  idSet characterIDs;
  idSet locationIDs;
  std::optional<base::Error> err;
  int64_t seq = 0;
};
struct sceneDetailLoadedMsg {
  std::string itemID;
  std::optional<domain::SceneSummary> item;
  std::optional<base::Error> err;
};
// The analysis loads: a missing stored analysis is `notFound` with neither
// analysis nor error.
struct sceneAnalysisLoadedMsg {
  std::string sceneID;
  std::optional<domain::SceneAnalysis> analysis;
  bool notFound = false;
  std::optional<base::Error> err;
};
struct characterAnalysisLoadedMsg {
  std::string characterID;
  std::optional<domain::CharacterAnalysis> analysis;
  bool notFound = false;
  std::optional<base::Error> err;
};
struct locationAnalysisLoadedMsg {
  std::string locationID;
  std::optional<domain::LocationAnalysis> analysis;
  bool notFound = false;
  std::optional<base::Error> err;
};
struct characterRelatedSceneIDsLoadedMsg {
  std::string itemID;
  std::string characterName;
  int64_t expected = 0;  // the character's scene count as listed
  std::vector<std::string> sceneIDs;
  std::optional<base::Error> err;
};
struct locationRelatedSceneIDsLoadedMsg {
  std::string itemID;
  std::string locationName;
  int64_t expected = 0;
  std::vector<std::string> sceneIDs;
  std::optional<base::Error> err;
};
struct relatedScenesLoadedMsg {
  project::section section;  // "characters" or "locations"
  std::string itemID;
  std::vector<domain::SceneSummary> items;
  std::optional<base::Error> err;
};
// The analyze messages report a submission the daemon accepted or refused,
// not a finished analysis; the character and location analyses are never
// filled.
// `run` is the token of the run the key registered (0: none).
struct analyzeSceneCompletedMsg {
  std::string sceneID;
  std::optional<base::Error> err;
  int64_t run = 0;
};
struct analyzeCharacterCompletedMsg {
  std::string characterID;
  std::optional<domain::CharacterAnalysis> analysis;
  std::optional<base::Error> err;
  int64_t run = 0;
};
struct analyzeLocationCompletedMsg {
  std::string locationID;
  std::optional<domain::LocationAnalysis> analysis;
  std::optional<base::Error> err;
  int64_t run = 0;
};
struct analyzeAllScenesCompletedMsg {
  std::optional<base::Error> err;
  int64_t run = 0;
};
struct analyzeAllCharactersCompletedMsg {
  std::optional<base::Error> err;
  int64_t run = 0;
};
struct analyzeAllLocationsCompletedMsg {
  std::optional<base::Error> err;
  int64_t run = 0;
};
// ingestCompletedMsg: the end of the tool's graph ingestion.
struct ingestCompletedMsg {
  std::optional<base::Error> err;
};
// sceneStatePollTickMsg: the 2 s polling tick, stamped with the polling
// generation it was armed in (Model::pollGeneration).
struct sceneStatePollTickMsg {
  int64_t generation = 0;
};
// noticeExpiredMsg: the notice shown in `generation` has been up long
// enough (Model::noticeGeneration).
struct noticeExpiredMsg {
  int64_t generation = 0;
};
// runClockTickMsg: a second has passed while a run's elapsed time shows.
struct runClockTickMsg {};
// daemonRetryTickMsg: the pause before a retry of the daemon's start is
// over; stamped with Model::daemonRetryGeneration.
struct daemonRetryTickMsg {
  int64_t generation = 0;
};

// daemonPingTickMsg: the pause before the next ping of the daemon child is
// over; stamped with Model::daemonPingGeneration.
struct daemonPingTickMsg {
  int64_t generation = 0;
};
// daemonPingAnsweredMsg: how a ping of the daemon `pid` went: no error when
// it answered in time.
struct daemonPingAnsweredMsg {
  int64_t generation = 0;
  pid_t pid = 0;
  std::optional<base::Error> err;
};
// daemonReplaceMsg: the daemon `pid` missed its pings and is to be
// replaced now that the notice saying so has been drawn.
struct daemonReplaceMsg {
  int64_t generation = 0;
  pid_t pid = 0;
};

// How long a notice stays when no key takes it away first.
inline constexpr int64_t kNoticeSeconds = 4;

// The text of every adapter-backed result when the program runs without the
// tool.
inline constexpr std::string_view kNoAdapter = "tavik-tools CLI adapter is not available";

// isAnalysisNotFoundErr: whether a failed analysis load means "nothing is
// stored": its text, trimmed and lower-cased, holds "not found", "no
// analysis" or "no completed analysis".
bool isAnalysisNotFoundErr(const base::Error& err);

// Tool processes: at most kToolSlots commands of this view run tavik-tools at
// once, in all views of the process together. An adapter-backed command waits
// on its own thread for a slot and holds it until the tool has answered (a
// tool that never ends keeps its slot). Daemon submissions and index scans
// take none.
inline constexpr std::ptrdiff_t kToolSlots = 8;

// toolSlotGate: a counting semaphore whose release wakes one waiter. A run
// of "A" leaves thousands of loads waiting for a slot at once, and the
// standard library's semaphore wakes every waiter on each release: each tool
// that ended cost a pass over all of them.
class toolSlotGate {
 public:
  explicit toolSlotGate(std::ptrdiff_t slots) : free_(slots) {}
  toolSlotGate(const toolSlotGate&) = delete;
  toolSlotGate& operator=(const toolSlotGate&) = delete;
  // acquire: takes a slot, waiting while none is free.
  void acquire();
  // release: gives back n slots.
  void release(std::ptrdiff_t n = 1);

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::ptrdiff_t free_;
};

// toolSlots: the process-wide gate behind that limit (never destroyed).
toolSlotGate& toolSlots();

// toolLane: the process-wide lane of kToolSlots threads that runs every
// command needing a slot, so commands waiting for one wait in its queue
// rather than on a thread each (a run of "A" asks for thousands).
const std::shared_ptr<tui::Lane>& toolLane();

}  // namespace workbench::views::project
