// The daemon's jobs: one queued run of the external tool and the outcome of a
// submission or of a job.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/errors.h"
#include "internal/daemon/stats.h"

namespace vesk::daemon {

// kJobQueueCapacity: jobs that may wait at once; a submitter beyond it waits
// for a slot.
inline constexpr size_t kJobQueueCapacity = 128;

// kJobStopWait: how long the shutdown waits for the canceled running job.
inline constexpr std::chrono::milliseconds kJobStopWait{2000};

// Job types. The empty type is an analysis.
inline constexpr std::string_view kJobAnalyze = "";
inline constexpr std::string_view kJobParse = "parse";
inline constexpr std::string_view kJobIngest = "ingest";

// Exit statuses of jobs besides the tool's own: not invoked (bad parameters,
// tool not startable, unreadable output, unknown job type) and canceled.
inline constexpr int kExitNotInvoked = 3;
inline constexpr int kExitCanceled = 130;

// daemonJobResult: the outcome of a submission or of a job.
struct daemonJobResult {
  int ExitCode = 0;  // 0 when no job ran
  // Analysis jobs only, and never absent in an analysis job's result.
  std::optional<daemonAnalyzeSummary> Summary;
  // Refused submissions, failed or canceled parse and ingest jobs, and jobs
  // taken out of the queue unrun; never set by an analysis job.
  base::Status Err;
  bool Busy = false;        // refused: the daemon is busy
  bool Queued = false;      // accepted and not waited for
  int64_t QueueDepth = 0;   // with Queued: waiting jobs, the new one counted
  bool Canceled = false;    // the job was canceled
  // Analysis jobs only: why the run failed when the daemon itself stopped
  // the tool, its output having passed the bound ("tool output exceeds the
  // 257 MiB limit; the tool was stopped"), or when a signal ended the tool
  // ("tavik-tools was killed by signal SIGKILL", its exit code -1); empty
  // otherwise. The answer and "vesk.analysis.completed" carry it as "error",
  // so a client can tell those runs from one the tool failed on its own.
  std::string Error;
};

// daemonJob: one queued job.
struct daemonJob {
  std::string JobType;  // kJobAnalyze, kJobParse or kJobIngest
  // Why the job exists: "daemon-startup", "file-change" or the trigger of a
  // protocol request.
  std::string Trigger;
  // A one-level copy of the submitter's params; null when none were given.
  nlohmann::json Params;
  // The one-slot reply, present only when the submitter waits. Exactly one
  // result is ever put into it, so putting never blocks.
  std::shared_ptr<base::Channel<daemonJobResult>> Response;
};

}  // namespace vesk::daemon
