// The daemon event stream: the reader thread, and the view's side of it
// (start, poll, stop, the reducer's branch, active runs, progress, log lines).
#include "internal/views/project/vesk_stream.h"

#include <errno.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/activity/activity.h"
#include "internal/cli/adapter.h"
#include "internal/cli/vesk_socket.h"
#include "internal/views/project/commands.h"

namespace workbench::views::project {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kConnectTimeout{2000};
// A daemon's socket file appears at its bind, a moment before it listens,
// and a daemon under load may not accept at once: a refused connect is tried
// again this often, for this long, before the daemon counts as unreachable.
constexpr milliseconds kConnectRetryEvery{100};
// How many times in a row a stream that broke while its daemon lived is
// opened again without an event in between; past that the daemon counts as
// unreachable.
constexpr int kMaxReconnects = 3;
constexpr milliseconds kReadWait{1000};
// How long a stream's end waits for the daemon child's end to show: the
// stream sees the socket close a moment before the child is reaped.
constexpr milliseconds kDaemonEndGrace{1000};
// A daemon that listens takes a connection at once, also while it answers
// nothing (the system queues it); a ping's connect is given this long.
constexpr milliseconds kPingConnectTimeout{2000};

veskEventMsg failure(base::Error err) {
  veskEventMsg m;
  m.err = std::move(err);
  return m;
}

// dialDaemon: the connection, a refused or missing socket tried again until
// `retryFor` has passed. Any other failure (an untrusted peer, a
// time-out) is final at once.
base::Result<cli::VeskConn> dialDaemon(std::stop_token stop, const std::string& socket,
                                       pid_t trustedPid, milliseconds retryFor) {
  const auto until = std::chrono::steady_clock::now() + retryFor;
  for (;;) {
    base::Result<cli::VeskConn> dialed = cli::VeskConn::Dial(stop, socket, trustedPid, kConnectTimeout);
    if (dialed || stop.stop_requested()) return dialed;
    const int err = dialed.error().Errno();
    const bool notYet = err == ECONNREFUSED || err == ENOENT || err == EAGAIN;
    if (!notYet || std::chrono::steady_clock::now() >= until) return dialed;
    if (!base::RealClock().SleepFor(base::Duration::Milliseconds(kConnectRetryEvery.count()), stop)) {
      return dialed;
    }
  }
}

std::string textMember(const nlohmann::json* obj, std::string_view name) {
  const nlohmann::json* v = member(obj, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// The reader's work up to the point where it ends; the caller closes the
// connection and the channel after it.
void readStream(const std::string& projectPath, base::Channel<veskEventMsg>& events,
                std::stop_token stop, milliseconds connectRetry,
                std::optional<cli::VeskConn>& conn, veskSubscription* subscribed) {
  // A hand-over waits while the channel is full, but never past a stop:
  // after a stop nobody empties the channel.
  auto handOver = [&](veskEventMsg m) { return events.Send(std::move(m), stop); };

  cli::VeskVariables vars = cli::readVeskVariables();
  const std::string socket(base::text::TrimSpace(vars.Socket));
  if (socket.empty()) {
    handOver(failure(base::Error("TAVIK_VESK_SOCKET is not set")));
    return;
  }
  const std::string network(base::text::TrimSpace(vars.Network));
  if (!network.empty() && network != "uds" && network != "unix") {
    handOver(failure(base::Error("unsupported TAVIK_VESK_NETWORK " + base::text::Quote(network))));
    return;
  }
  base::Result<cli::VeskConn> dialed = dialDaemon(stop, socket, vars.TrustedPid, connectRetry);
  if (!dialed) {
    if (stop.stop_requested()) return;
    handOver(failure(base::Error::Wrap("failed to connect to vesk daemon", dialed.error())
                         .WithSentinel(&kErrVeskUnreachable)));
    return;
  }
  conn.emplace(std::move(*dialed));

  // Written without waiting for answers; a broken connection shows at the
  // first read.
  conn->SetDeadline(std::chrono::steady_clock::now() + kConnectTimeout);
  (void)conn->Write(kVeskRequestLines);

  for (;;) {
    if (stop.stop_requested()) return;
    conn->SetDeadline(std::chrono::steady_clock::now() + kReadWait);
    base::Result<std::string> line = conn->ReadLine(stop);
    if (stop.stop_requested()) return;
    if (!line) {
      if (line.error().Errno() == ETIMEDOUT) continue;  // a partial line is kept
      handOver(failure(
          base::Error::Wrap("vesk stream read failed", line.error()).WithSentinel(&kErrVeskStreamBroken)));
      return;
    }
    base::Result<nlohmann::json> parsed = base::json::Parse(*line);
    if (!parsed || !parsed->is_object()) continue;
    const nlohmann::json& env = *parsed;
    const std::string type = textMember(&env, "type");
    if (type == "evt") {
      veskEventMsg m;
      m.topic = textMember(&env, "topic");
      if (const nlohmann::json* data = member(&env, "data"); data != nullptr && data->is_object()) {
        m.data = *data;
      }
      if (!handOver(std::move(m))) return;
    } else if (type == "res") {
      // Events of this connection come only after this answer: a job
      // submitted from now on is seen from its start.
      if (subscribed != nullptr && textMember(&env, "id") == "tui-vesk-subscribe") {
        subscribed->Settle();
      }
      const nlohmann::json* ok = member(&env, "ok");
      if (ok != nullptr && ok->is_boolean() && ok->get<bool>()) {
        if (textMember(&env, "id") != "tui-vesk-status") continue;
        const nlohmann::json* result = member(&env, "result");
        const nlohmann::json* project = member(result, "project");
        if (project == nullptr || !project->is_string()) continue;
        const std::string daemonProject = project->get<std::string>();
        if (base::text::TrimSpace(daemonProject).empty()) continue;
        base::Result<bool> same = cli::pathsReferToSameLocation(daemonProject, projectPath);
        if (!same) {
          handOver(failure(base::Error::Wrap("failed to compare daemon project path", same.error())));
          return;
        }
        if (!*same) {
          handOver(failure(base::Error("daemon project mismatch: daemon=" + daemonProject +
                                       " requested=" + projectPath)));
          return;
        }
      } else {
        const nlohmann::json* error = member(&env, "error");
        const std::string code = textMember(error, "code");
        const std::string message = textMember(error, "message");
        base::Error err("vesk request failed");
        if (!base::text::TrimSpace(code).empty() || !base::text::TrimSpace(message).empty()) {
          err = base::Error("vesk request failed (" + code + "): " + message);
        }
        if (!handOver(failure(std::move(err)))) return;
      }
    }
  }
}

}  // namespace

const char kVeskRequestLines[] =
    "{\"id\":\"tui-vesk-ping\",\"method\":\"vesk.ping\",\"params\":{},\"type\":\"req\",\"v\":1}\n"
    "{\"id\":\"tui-vesk-status\",\"method\":\"vesk.getStatus\",\"params\":{},\"type\":\"req\","
    "\"v\":1}\n"
    "{\"id\":\"tui-vesk-capabilities\",\"method\":\"vesk.getCapabilities\",\"params\":{},"
    "\"type\":\"req\",\"v\":1}\n"
    "{\"id\":\"tui-vesk-subscribe\",\"method\":\"vesk.subscribe\",\"params\":{\"topics\":["
    "\"vesk.analysis.started\",\"vesk.analysis.queued\",\"vesk.analysis.progress\","
    "\"vesk.analysis.active\",\"vesk.analysis.completed\",\"vesk.zezi.event\"]},\"type\":\"req\","
    "\"v\":1}\n";

void streamVESKEvents(const std::string& projectPath,
                      std::shared_ptr<base::Channel<veskEventMsg>> events, std::stop_token stop,
                      milliseconds connectRetry, std::shared_ptr<veskSubscription> subscribed) {
  std::optional<cli::VeskConn> conn;
  readStream(projectPath, *events, stop, connectRetry, conn, subscribed.get());
  conn.reset();  // the connection first, then the channel
  events->Close();
  // No answer will come: a submission waiting for one goes out, and its end
  // is left to what follows the stream's end.
  if (subscribed != nullptr) subscribed->Settle();
}

void veskSubscription::Settle() {
  {
    std::lock_guard lock(mu_);
    settled_ = true;
  }
  settledCv_.notify_all();
}

bool veskSubscription::Settled() const {
  std::lock_guard lock(mu_);
  return settled_;
}

void veskSubscription::Wait() const {
  std::unique_lock lock(mu_);
  settledCv_.wait(lock, [this] { return settled_; });
}

// ---- value readers ---------------------------------------------------------------

const nlohmann::json* member(const nlohmann::json* obj, std::string_view name) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = obj->find(name);
  return it == obj->end() ? nullptr : &*it;
}

std::string asString(const nlohmann::json* v) {
  if (v == nullptr || !v->is_string()) return "";
  return std::string(base::text::TrimSpace(v->get_ref<const std::string&>()));
}

int64_t asInt(const nlohmann::json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return u > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    // 2^63 is the first double past int64_t's range.
    if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    if (std::isnan(d)) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

bool veskRunStatusActive(std::string_view status) {
  const std::string s = base::text::ToLower(base::text::TrimSpace(status));
  return s != "error" && s != "failed" && s != "canceled" && s != "cancelled" && s != "completed";
}

std::optional<veskActiveRun> veskActiveRunFromMap(const nlohmann::json& data) {
  veskActiveRun run;
  run.runID = asString(member(&data, "runId"));
  if (run.runID.empty()) run.runID = asString(member(member(&data, "run"), "runId"));
  if (run.runID.empty()) return std::nullopt;
  const nlohmann::json* target = member(&data, "target");
  run.targetKind = asString(member(target, "kind"));
  run.targetID = asString(member(target, "id"));
  run.op = asString(member(&data, "op"));
  run.status = asString(member(&data, "status"));
  run.completed = asInt(member(&data, "completed"));
  run.total = asInt(member(&data, "total"));
  run.percent = asInt(member(&data, "percent"));
  return run;
}

bool shouldLogProgress(const veskActiveRun& run) {
  if (run.total <= 0) return false;
  return run.percent % 25 == 0 || run.completed == run.total;
}

// ---- the view's side ----------------------------------------------------------------

void Model::startVESKEventStream() {
  if (!usesVESK() || veskEvents != nullptr) return;
  veskEvents = std::make_shared<base::Channel<veskEventMsg>>(kLiveEventSlots);
  veskStop.emplace();
  veskSubscribed = std::make_shared<veskSubscription>();
  ++veskStreamGeneration;
  // The reader owns its copies; it ends on its own after a stop or a
  // failure, so nothing waits for it.
  std::thread([path = project.Path, events = veskEvents, stop = veskStop->get_token(),
               retry = veskConnectRetry, subscribed = veskSubscribed] {
    streamVESKEvents(path, events, stop, retry, subscribed);
  }).detach();
  activity::Debug("VESK daemon connected");
}

tui::Cmd Model::pollVESKEventCmd() {
  if (veskEvents == nullptr) return {};
  return [events = veskEvents, stream = veskStreamGeneration]() -> tui::Msg {
    auto stamped = [stream](veskEventMsg m) {
      m.stream = stream;
      return m;
    };
    std::optional<veskEventMsg> m = events->Receive();
    if (!m) {
      return stamped(
          failure(base::Error(kErrVeskStreamStopped.name).WithSentinel(&kErrVeskStreamStopped)));
    }
    // Whatever the reader queued meanwhile (at most the channel's capacity)
    // comes along.
    std::vector<veskEventMsg> rest = events->Drain();
    if (rest.empty()) return stamped(std::move(*m));
    veskEventsMsg batch;
    batch.events.reserve(rest.size() + 1);
    batch.events.push_back(stamped(std::move(*m)));
    for (veskEventMsg& e : rest) batch.events.push_back(stamped(std::move(e)));
    return batch;
  };
}

void Model::stopVESKEventStream() {
  if (veskStop) {
    veskStop->request_stop();
    veskStop.reset();
    activity::Debug("VESK daemon disconnected");
  }
  veskEvents.reset();
  veskSubscribed.reset();
}

tui::Cmd Model::handleVESKEvent(const veskEventMsg& msg) {
  return handleVESKEvents(std::span<const veskEventMsg>(&msg, 1));
}

tui::Cmd Model::handleVESKEvents(std::span<const veskEventMsg> msgs) {
  // A poll still waiting on a replaced stream answers with that stream's
  // end once its reader stops: it must not end the runs of the new daemon.
  for (const veskEventMsg& msg : msgs) {
    if (msg.stream != 0 && msg.stream != veskStreamGeneration) return {};
  }
  std::vector<tui::Cmd> cmds;
  bool ended = false;
  for (const veskEventMsg& msg : msgs) {
    if (applyVESKEvent(msg, cmds)) {
      ended = true;
      break;
    }
  }
  // The stream has ended for good when its channel reports closed: nothing
  // restarts it in this view.
  if (!ended && veskEvents != nullptr) cmds.push_back(pollVESKEventCmd());
  return tui::Batch(std::move(cmds));
}

bool Model::applyVESKEvent(const veskEventMsg& msg, std::vector<tui::Cmd>& cmds) {
  const bool ended = msg.err && msg.err->Is(&kErrVeskStreamStopped);
  if (msg.err) {
    watchLastErr = msg.err;
    activity::Error("VESK daemon error", "error", msg.err->Text());
    if (!ended) {
      veskStreamFailure = msg.err;
    } else {
      cmds.push_back(veskStreamEnded());
    }
    return ended;
  }
  watchLastErr.reset();
  veskStreamFailure.reset();
  veskReconnects = 0;
  veskStreamGaveUp = false;
  static const nlohmann::json kNoData = nlohmann::json::object();
  const nlohmann::json& data = msg.data ? *msg.data : kNoData;
  logVESKEvent(msg.topic, data);
  if (msg.topic == "vesk.analysis.started") {
    runStarted(data);
    cmds.push_back(armRunClock());
  } else if (msg.topic == "vesk.analysis.completed") {
    cmds.push_back(runCompleted(data));
    veskActive.clear();
    veskRunSeenAt.clear();
    analyzingScene = false;
    analyzingAll = false;
    analyzingAllCharacters = false;
    analyzingAllLocations = false;
    analyzingCharacter = false;
    analyzingLocation = false;
    cmds.push_back(loadAnalysisIndexCmd());
    cmds.push_back(refreshSceneAnalysisStatesCmd());
    cmds.push_back(refreshCharacterAnalysisStatesCmd());
    cmds.push_back(refreshLocationAnalysisStatesCmd());
  } else if (msg.topic == "vesk.analysis.progress" || msg.topic == "vesk.analysis.active") {
    // Progress names one run; what changed on disk is told by the tool's
    // records, so nothing is loaded here.
    consumeVESKActivityEvent(msg.topic, data);
    cmds.push_back(armRunClock());
  } else if (msg.topic == "vesk.zezi.event") {
    const nlohmann::json* event = member(&data, "event");
    if (event != nullptr && event->is_object()) cmds.push_back(runRecord(*event));
  }
  return false;
}

tui::Cmd Model::veskStreamEnded() {
  const std::optional<base::Error> why = std::exchange(veskStreamFailure, std::nullopt);
  bool died = false;
  tui::Cmd revived = reviveVESKDaemonCmd(kDaemonEndGrace, &died);
  // The daemon lives and only the connection broke: its runs go on, and a
  // new stream follows them. A stream that keeps breaking without a single
  // event counts as a daemon out of reach.
  if (!died && why && why->Is(&kErrVeskStreamBroken) && veskReconnects < kMaxReconnects) {
    ++veskReconnects;
    activity::Warn("VESK daemon stream reconnecting", "error", why->Text());
    stopVESKEventStream();
    startVESKEventStream();
    return pollVESKEventCmd();
  }
  // Without the daemon, or out of its reach, no run shown still runs for us,
  // and none will report: they end failed, saying why, rather than fall back
  // to "pending" as if they had never been asked for.
  veskActive.clear();
  veskRunSeenAt.clear();
  std::optional<std::string> reason;
  if (died) {
    reason = std::string(kRunsEndedDaemonExited);
    veskReconnects = 0;
  } else {
    veskStreamGaveUp = true;
    if (why) {
      reason = why->Text();
      watchLastErr = why;
    }
  }
  return tui::Batch({endAllRuns(reason), std::move(revived)});
}

tui::Cmd Model::reviveVESKDaemonCmd(std::chrono::milliseconds grace, bool* died) {
  base::Result<bool> revived = appModel->ReviveDaemon(grace);
  // An error comes only from starting the replacement.
  if (died != nullptr) *died = !revived || *revived;
  if (!revived) return daemonLost(revived.error(), 0);
  if (!*revived) return {};
  return followNewDaemon();
}

tui::Cmd Model::daemonLost(const base::Error& err, size_t retries) {
  watchLastErr = err;
  // No daemon, nothing to ping; and a replacement still asked for is moot.
  stopDaemonPing();
  const bool timedOut = err.Is(&cli::kErrDaemonStartTimedOut);
  const bool again = timedOut && retries < kDaemonRetryPauses.size();
  daemonMissing = daemonAbsence{err, timedOut, retries, again};
  const int64_t generation = ++daemonRetryGeneration;
  if (!again) return {};
  const std::chrono::seconds pause = kDaemonRetryPauses[retries];
  activity::Info("vesk daemon start retried", "after", std::to_string(pause.count()) + "s", "retry",
                 static_cast<int64_t>(retries + 1));
  return tui::Tick(
      base::Duration::Seconds(pause.count()),
      [generation](base::Time) -> tui::Msg { return daemonRetryTickMsg{generation}; }, *clock);
}

tui::Cmd Model::followNewDaemon() {
  daemonMissing.reset();
  ++daemonRetryGeneration;
  veskStreamGaveUp = false;
  veskReconnects = 0;
  stopVESKEventStream();
  startVESKEventStream();
  watchLastErr.reset();
  // The pings of the daemon before count for nothing now.
  stopDaemonPing();
  return tui::Batch({pollVESKEventCmd(), armDaemonPing()});
}

tui::Cmd Model::armDaemonPing() {
  if (!followsDaemon || left || packageGone || daemonPingArmed || daemonPingOut || !usesVESK()) {
    return {};
  }
  daemonPingArmed = true;
  return tui::Tick(
      base::Duration::Seconds(kDaemonPingEvery.count()),
      [generation = daemonPingGeneration](base::Time) -> tui::Msg {
        return daemonPingTickMsg{generation};
      },
      *clock);
}

tui::Cmd Model::daemonPingCmd() {
  if (daemonPingOut || !usesVESK()) return {};
  const cli::VeskVariables vars = cli::readVeskVariables();
  daemonPingOut = true;
  daemonPingStop.emplace();
  const base::Time due = clock->Now().Add(base::Duration::Seconds(kDaemonPingTimeout.count()));
  return [socket = std::string(base::text::TrimSpace(vars.Socket)), pid = vars.TrustedPid,
          generation = daemonPingGeneration, due, clk = clock,
          stop = daemonPingStop->get_token()]() -> tui::Msg {
    base::Status answered =
        cli::PingVesk(stop, socket, pid, "tui-ping", *clk, due, kPingConnectTimeout);
    // A miss is a daemon that did not answer in time: one that refuses at
    // once counts only once that time is up too.
    if (!answered.ok()) clk->SleepUntil(due, stop);
    daemonPingAnsweredMsg m{generation, pid, std::nullopt};
    if (!answered.ok()) m.err = answered.error();
    return m;
  };
}

void Model::stopDaemonPing() {
  ++daemonPingGeneration;
  if (daemonPingStop) daemonPingStop->request_stop();
  daemonPingStop.reset();
  daemonPingArmed = false;
  daemonPingOut = false;
  daemonPingMisses = 0;
}

tui::Cmd Model::handleDaemonPingTick(int64_t generation) {
  if (generation != daemonPingGeneration) return {};
  daemonPingArmed = false;
  return daemonPingCmd();
}

tui::Cmd Model::handleDaemonPingAnswered(const daemonPingAnsweredMsg& msg) {
  if (msg.generation != daemonPingGeneration) return {};
  daemonPingOut = false;
  daemonPingStop.reset();
  if (!msg.err) {
    daemonPingMisses = 0;
    return armDaemonPing();
  }
  ++daemonPingMisses;
  activity::Warn("vesk daemon ping missed", "pid", static_cast<int64_t>(msg.pid), "error",
                 msg.err->Text());
  if (daemonPingMisses < kDaemonPingMisses) return daemonPingCmd();
  // Treated as a daemon that died. The replacement blocks while the old
  // child ends and a new one starts, so the notice is drawn first.
  tui::Cmd shown = showNotice(std::string(kDaemonUnresponsiveNotice),
                              std::string(kDaemonUnresponsiveNoticeCompact));
  return tui::Batch({std::move(shown),
                     [generation = msg.generation, pid = msg.pid]() -> tui::Msg {
                       return daemonReplaceMsg{generation, pid};
                     }});
}

tui::Cmd Model::replaceUnresponsiveDaemon(int64_t generation, pid_t pid) {
  if (generation != daemonPingGeneration) return {};
  // The stream is stuck on a daemon that reads nothing: it is dropped, and
  // its end, which its killed daemon's hang-up brings, with it.
  stopVESKEventStream();
  ++veskStreamGeneration;
  base::Result<bool> replaced = appModel->ReplaceDaemon(pid);
  if (replaced && !*replaced) {
    // That child is no longer the one held: the stream follows whatever
    // runs now.
    return usesVESK() ? followNewDaemon() : tui::Cmd();
  }
  // No run handed to it will report: they end failed, saying why.
  veskActive.clear();
  veskRunSeenAt.clear();
  veskReconnects = 0;
  tui::Cmd ended = endAllRuns(std::string(kRunsEndedDaemonUnresponsive));
  // The notice stays its full time from now, the wait for the new child
  // being over.
  tui::Cmd shown = showNotice(std::string(kDaemonUnresponsiveNotice),
                              std::string(kDaemonUnresponsiveNoticeCompact));
  if (!replaced) {
    return tui::Batch({std::move(ended), std::move(shown), daemonLost(replaced.error(), 0)});
  }
  return tui::Batch({std::move(ended), std::move(shown), followNewDaemon()});
}

tui::Cmd Model::handleDaemonRetryTick(int64_t generation) {
  if (generation != daemonRetryGeneration || !daemonMissing || !daemonMissing->retrying) return {};
  const size_t retries = daemonMissing->retries + 1;
  base::Result<bool> started =
      appModel->RetryDaemon(project.Path, retries == kDaemonRetryPauses.size());
  if (!started) return daemonLost(started.error(), retries);
  // False: a daemon was there already; the stream follows whatever runs.
  if (!usesVESK()) return {};
  return followNewDaemon();
}

tui::Cmd Model::startDaemonNow() {
  base::Result<bool> started = appModel->StartDaemon(project.Path);
  if (!started) return daemonLost(started.error(), 0);
  if (!usesVESK()) return {};
  return followNewDaemon();
}

std::string Model::daemonMissingText(bool compact) const {
  std::string why = "it stopped";
  if (daemonMissing && daemonMissing->timedOut) {
    why = compact ? "start timed out" : "its start timed out";
    if (daemonMissing->retrying) why += "; retrying";
  } else if (daemonMissing) {
    why = compact ? "start failed"
                  : "its start failed: " + fitText(firstLine(daemonMissing->why.Text()), 160);
  }
  return (compact ? "No daemon running (" : "No tavik-vesk daemon is running for this package (") +
         why + "); press r to start it.";
}

void Model::consumeVESKActivityEvent(const std::string& topic, const nlohmann::json& data) {
  // A run whose job has ended never shows as active again: the watch loop
  // relays the tool's last records after the worker has reported the end.
  auto mayShow = [this](const veskActiveRun& run) { return !endedToolRunIDs.contains(run.runID); };
  if (topic == "vesk.analysis.progress") {
    std::optional<veskActiveRun> run = veskActiveRunFromMap(data);
    if (!run) return;
    noteRunProgress(*run);
    if (!veskRunStatusActive(run->status) || !mayShow(*run)) {
      veskActive.erase(run->runID);
      veskRunSeenAt.erase(run->runID);
      return;
    }
    updateStateProgress(*run);
    veskRunSeenAt.try_emplace(run->runID, clock->Now());
    veskActive[run->runID] = std::move(*run);
  } else if (topic == "vesk.analysis.active") {
    byID<veskActiveRun> next;
    const nlohmann::json* list = member(&data, "active");
    if (list != nullptr && list->is_array()) {
      for (const nlohmann::json& item : *list) {
        if (!item.is_object()) continue;
        std::optional<veskActiveRun> run = veskActiveRunFromMap(item);
        if (!run || !veskRunStatusActive(run->status) || !mayShow(*run)) continue;
        noteRunProgress(*run);
        updateStateProgress(*run);
        next[run->runID] = std::move(*run);
      }
    }
    veskActive = std::move(next);
    std::erase_if(veskRunSeenAt, [this](const auto& e) { return !veskActive.contains(e.first); });
    for (const auto& [id, run] : veskActive) veskRunSeenAt.try_emplace(id, clock->Now());
  }
}

void Model::noteRunProgress(const veskActiveRun& run) {
  for (analysisRun& r : runs) {
    if (r.toolRunIDs.contains(run.runID)) r.percent = run.percent;
  }
}

bool Model::showsRunClock() const {
  if (veskActive.empty() && daemonJob()) return true;
  return std::any_of(veskActive.begin(), veskActive.end(),
                     [](const auto& e) { return !countCanMove(e.second); });
}

tui::Cmd Model::armRunClock() {
  if (runClockArmed || !showsRunClock()) return {};
  runClockArmed = true;
  return tui::Tick(
      base::Duration::Seconds(1), [](base::Time) -> tui::Msg { return runClockTickMsg{}; }, *clock);
}

void Model::updateStateProgress(const veskActiveRun& run) {
  if (run.targetKind.empty() || run.targetID.empty()) return;
  if (run.targetKind == "scene") {
    sceneProgressByID[run.targetID] = run.percent;
  } else if (run.targetKind == "character") {
    characterProgressByID[run.targetID] = run.percent;
  } else if (run.targetKind == "location") {
    locationProgressByID[run.targetID] = run.percent;
  }
}

void Model::logVESKEvent(const std::string& topic, const nlohmann::json& data) const {
  if (topic == "vesk.analysis.started") {
    activity::Info("VESK analysis started");
  } else if (topic == "vesk.analysis.queued") {
    activity::Debug("VESK analysis queued");
  } else if (topic == "vesk.analysis.completed") {
    if (std::optional<std::string> failure = analysisJobFailure(data)) {
      activity::Error("VESK analysis failed", "error", firstLine(*failure));
    } else {
      activity::Info("VESK analysis completed");
    }
  } else if (topic == "vesk.analysis.progress" || topic == "vesk.analysis.active") {
    std::optional<veskActiveRun> run = veskActiveRunFromMap(data);
    if (run && shouldLogProgress(*run)) {
      activity::Debug("VESK analysis progress", "op", run->op, "percent", run->percent);
    }
  }
}

}  // namespace workbench::views::project
