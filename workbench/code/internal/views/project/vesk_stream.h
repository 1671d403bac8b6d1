// The project view's live connection to its tavik-vesk daemon: a reader on a
// thread of its own that sends four requests, then forwards every event and
// every failure through a channel to the UI thread; and the helpers that read
// the daemon's run objects.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/errors.h"
#include "internal/views/project/model.h"

namespace workbench::views::project {

// Why the runs shown end when their daemon dies under them, or stops
// answering and is replaced.
inline constexpr std::string_view kRunsEndedDaemonExited = "the daemon exited during the run";
inline constexpr std::string_view kRunsEndedDaemonUnresponsive =
    "the daemon stopped answering during the run";

// The notice of a daemon child that stopped answering (its pings missed),
// and its form for the one line of the compact dashboard (68 columns).
inline constexpr std::string_view kDaemonUnresponsiveNotice =
    "The tavik-vesk daemon for this package stopped answering and is being replaced.";
inline constexpr std::string_view kDaemonUnresponsiveNoticeCompact =
    "Daemon stopped answering and is being replaced.";

// The message a poll hands over once the reader has closed the channel.
inline const base::Sentinel kErrVeskStreamStopped{"vesk event stream stopped"};

// The reader's failures the view acts on: no connection could be made (the
// daemon refused or had no socket for the whole retry time, or was not the
// trusted peer), and a connection that broke once it was made.
inline const base::Sentinel kErrVeskUnreachable{"failed to connect to vesk daemon"};
inline const base::Sentinel kErrVeskStreamBroken{"vesk stream read failed"};

// kVeskRequestLines: the four requests the reader writes before it reads,
// one compact JSON object per line.
extern const char kVeskRequestLines[];

// streamVESKEvents: the reader. Connects to the daemon named by
// TAVIK_VESK_SOCKET / TAVIK_VESK_NETWORK (the peer checked as for every
// daemon connection; a refused or missing socket tried again every 100 ms
// for `connectRetry`, since a daemon binds its socket a moment before it
// listens; "failed to connect to vesk daemon: <cause>" with
// kErrVeskUnreachable after that), writes kVeskRequestLines, then hands every event and
// every failure to `events` until the connection fails, the daemon serves
// another project (compared by cli::pathsReferToSameLocation), or `stop` is requested. A hand-over waits while the
// channel is full and is given up on stop. `subscribed` (when given) is
// settled once the subscription's answer has been read, whatever it says.
// However it ends, it closes the connection, then `events`, then settles
// `subscribed`. Runs on its own thread and touches no model.
void streamVESKEvents(const std::string& projectPath,
                      std::shared_ptr<base::Channel<veskEventMsg>> events, std::stop_token stop,
                      std::chrono::milliseconds connectRetry = kVeskConnectRetry,
                      std::shared_ptr<veskSubscription> subscribed = nullptr);

// asString: a JSON string trimmed of white space; "" for anything else,
// null or an absent value (nullptr).
std::string asString(const nlohmann::json* v);
// asInt: a JSON number truncated toward zero (62.9 -> 62, -1.5 -> -1),
// saturated at the ends of int64_t; 0 for anything else.
int64_t asInt(const nlohmann::json* v);
// member: obj[name] when obj is an object holding that key, else nullptr.
const nlohmann::json* member(const nlohmann::json* obj, std::string_view name);

// veskRunStatusActive: false for "error", "failed", "canceled",
// "cancelled" and "completed" (trimmed, any case); true otherwise, "" too.
bool veskRunStatusActive(std::string_view status);
// veskActiveRunFromMap: the run an object describes; nullopt without a run ID
// ("runId", else "run"."runId").
std::optional<veskActiveRun> veskActiveRunFromMap(const nlohmann::json& data);
// shouldLogProgress: total above 0, and the percent a multiple of 25 or
// completed equal to total.
bool shouldLogProgress(const veskActiveRun& run);
// analysisJobFailure: why the analysis job a "vesk.analysis.completed"
// event ends failed: its "error" (a text, or an object's "message"); else,
// for a non-zero "exitCode", the tool's last words in "stderr" (trimmed,
// every line kept) or "exit status N"; none when it succeeded.
std::optional<std::string> analysisJobFailure(const nlohmann::json& data);
// firstLine: the first line of a reason, trimmed: what a one-line place
// (the dashboard, the console) shows of it.
std::string firstLine(std::string_view text);

}  // namespace workbench::views::project
