#include "internal/daemon/run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/files.h"
#include "base/files_guard.h"
#include "base/heap.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/unixsock.h"
#include "internal/daemon/lock.h"
#include "internal/daemon/release_gate.h"
#include "internal/daemon/service.h"
#include "internal/daemon/signal_capture.h"
#include "internal/daemon/tool_runs.h"
#include "internal/daemon/watch_loop.h"
#include "internal/ipc/binding.h"
#include "internal/ipc/errors.h"
#include "internal/ipc/transport.h"
#include "internal/ipc/value.h"
#include "internal/project/layout.h"

namespace vesk::daemon {
namespace {

using std::chrono::milliseconds;

constexpr int kExitUsage = 1;
constexpr int kExitData = 3;
constexpr int kExitPartial = 4;
constexpr int kExitLocked = 5;

// How long the shutdown waits for answers and events already written (the
// answer to "vesk.stop", "daemon.stopped") to reach their readers.
constexpr milliseconds kOutputDrainWait{1000};

// Once this much was let go, a quiet tick gives the free pages back
// (ReleaseGate says which ticks are quiet).
constexpr size_t kReleaseAfterBytes = size_t{16} << 20;

// The socket's default name in the metadata directory.
constexpr std::string_view kSocketName = "tavik-vesk.sock";

// projectRoot: the loaded path trimmed (the located one when that is blank),
// canonical when that can be computed.
std::string projectRoot(const RunOptions& o) {
  std::string root(base::text::TrimSpace(o.ProjectPath));
  if (root.empty()) root = o.LocatedPath;
  if (auto canonical = ipc::canonicalProjectPath(root); canonical.ok()) return *canonical;
  return root;
}

// checkIndexDir: the index directory is absent or a directory of its own:
// "is a symbolic link: <dir>" for a link in its place (whatever it points
// at), "not a directory: <dir>" for anything else that is not a directory.
base::Status checkIndexDir(const std::string& dir) {
  base::Result<base::files::FileInfo> info = base::files::Lstat(dir);
  if (!info.ok()) {
    if (info.error().IsNotExist()) return base::Status::Ok();
    return info.error();
  }
  if (info->isSymlink) return base::Error("is a symbolic link: " + dir).WithErrno(ELOOP);
  if (!info->isDir) return base::Error("not a directory: " + dir).WithErrno(ENOTDIR);
  return base::Status::Ok();
}

ipc::Value runsValue(const daemonRunStats& s) {
  return ipc::Value::MakeRecord({{"total", s.Total},
                                 {"succeeded", s.Succeeded},
                                 {"partial", s.Partial},
                                 {"failed", s.Failed}});
}

// Output: the daemon's two output streams and the transport in use. The
// members go in reverse order: the transport (whose threads use the service
// and the sinks) before the service, the service before the sinks.
struct Output {
  std::shared_ptr<ipc::QueueSink> err;
  std::shared_ptr<ipc::StdoutSink> out;
};

}  // namespace

int Run(const RunOptions& o) {
  // No thread runs yet: from here SIGINT and SIGTERM reach only the capture,
  // which ends the stop context. Signals before the service exists stop it
  // as soon as it does.
  std::stop_source signalled;
  std::optional<SignalCapture> capture;
  capture.emplace([signalled](int) mutable { signalled.request_stop(); });

  Output output;
  output.err = std::make_shared<ipc::QueueSink>(STDERR_FILENO, ipc::kMaxUnsentBytes);
  output.out = std::make_shared<ipc::StdoutSink>(STDOUT_FILENO, ipc::kMaxUnsentBytes, output.err);
  // Start-up errors name paths of the project, which may come from anyone.
  auto fail = [&](int status, const std::string& message) {
    output.err->Write(base::text::TerminalSafeMultiline(message));
    output.err->Drain(kOutputDrainWait);
    return status;
  };

  const std::string root = projectRoot(o);

  std::string metadataDir = o.MetadataDir;
  if (metadataDir.empty()) metadataDir = project::Layout::ForRoot(root).MetadataDir();

  const std::string transport = [&] {
    std::string t = base::text::ToLower(base::text::TrimSpace(o.IPC));
    return t.empty() ? std::string("stdio") : t;
  }();
  // A socket path longer than a socket address holds could never be bound
  // ("bind: invalid argument"): refused with its reason before anything is
  // taken or made.
  std::string socketPath;
  if (transport == "uds") {
    socketPath = std::string(base::text::TrimSpace(o.IPCAddr));
    if (socketPath.empty()) socketPath = base::paths::Join(metadataDir, kSocketName);
    if (socketPath.size() > base::unixsock::kMaxPathBytes) {
      return fail(kExitData, fmt::format("Error: socket path too long: {} ({} bytes; limit {}); "
                                         "choose a shorter one with -ipc-addr\n",
                                         socketPath, socketPath.size(),
                                         base::unixsock::kMaxPathBytes));
    }
  }

  // The lock and the socket go into the metadata directory only when it is a
  // directory of its own: through a link they would land outside the project.
  if (base::Status s = base::files::MkdirAllReal(metadataDir, 0755); !s.ok()) {
    return fail(kExitData,
                fmt::format("Error: failed to create metadata directory: {}\n", s.error().Text()));
  }
  // The index is written into indexes/ under the same rule, so a link or a
  // file there is refused now, as one at metadata/ is, rather than failing
  // every lifecycle method of a daemon that took the lock and serves. A
  // missing one is made by the first write of the index.
  if (base::Status s = checkIndexDir(project::Layout::ForRoot(root).IndexDir()); !s.ok()) {
    return fail(kExitData,
                fmt::format("Error: failed to create indexes directory: {}\n", s.error().Text()));
  }

  int64_t holder = 0;
  auto lock = acquireDaemonProjectLock(metadataDir, base::RealClock(), &holder);
  if (!lock.ok()) {
    if (lock.error().Is(&kErrDaemonLockHeld)) {
      // Who holds it and where, so the user can end that daemon or see
      // what stands in the lock's place.
      const std::string pid = holder > 0 ? fmt::format("pid {}, ", holder) : "";
      return fail(kExitLocked,
                  fmt::format("Error: project is already locked by another daemon ({}lock file {})\n",
                              pid, daemonLockPath(metadataDir)));
    }
    if (lock.error().Is(&kErrLockNotRegular)) {
      return fail(kExitLocked, fmt::format("Error: {}\n", lock.error().Text()));
    }
    return fail(kExitData,
                fmt::format("Error: failed to acquire daemon lock: {}\n", lock.error().Text()));
  }
  // From here the lock file goes on every way out (its destructor, at the
  // latest).
  std::unique_ptr<daemonLock> projectLock = std::move(*lock);

  ServiceOptions so;
  so.Root = root;
  so.ToolPath = o.ToolPath;
  so.Engine = o.Engine;
  so.Watching = o.Watch;
  so.IPC = o.IPC;
  so.Transport = transport;
  so.JSONFormat = o.JSONFormat;
  so.Quiet = o.Quiet;
  so.Stdout = output.out;
  so.Stderr = output.err;
  auto svc = std::make_shared<Service>(so);

  WatchLoop::Hooks hooks;
  hooks.Emit = [svc](std::string_view topic, ipc::Value payload) {
    svc->Emit(topic, std::move(payload));
  };
  hooks.QueueAnalysis = [svc] { svc->submitAnalyze("file-change", nullptr, true, false); };
  hooks.DaemonError = [svc](std::string_view m) { svc->Messages()->emitDaemonError(m); };
  hooks.SetAnalysisProcesses = [svc](const std::vector<nlohmann::json>& runs) {
    svc->State().SetAnalysisProcesses(runs);
  };
  hooks.TakeToolEnded = [svc] { return svc->State().TakeToolEnded(); };
  // The transport is made below; the loop runs only once it is.
  std::unique_ptr<ipc::StdioTransport> stdio;
  std::unique_ptr<ipc::SocketServer> socket;
  // Only the watch loop's thread uses it.
  auto release = std::make_shared<ReleaseGate>();
  hooks.Settle = [&socket, release] {
    switch (release->Tick(socket ? socket->UnsentBytes() : 0)) {
      case ReleaseGate::Action::kNone:
        return;
      case ReleaseGate::Action::kReleaseAll:
        base::heap::ReleaseFree();
        return;
      case ReleaseGate::Action::kAfterBurst:
        (void)base::heap::ReleaseAfterBurst(kReleaseAfterBytes);
        return;
    }
  };
  const std::string eventsPath = project::Layout(root, metadataDir).EventLog();
  WatchLoop loop({o.StoryGraphPath, o.ScreenplayPath, eventsPath}, o.Debounce, hooks,
                 svc->Clock());
  if (base::Status s = loop.MarkExistingEvents(); !s.ok()) {
    svc->Messages()->emitDaemonError(
        fmt::format("failed to initialize events relay: {}", s.error().Text()));
  }

  std::stop_callback onSignal(signalled.get_token(), [svc] { svc->RequestStop(); });

  if (transport != "stdio" && transport != "uds") {
    projectLock->Release();
    return fail(kExitUsage, fmt::format("Error: unsupported IPC transport '{}' (supported: "
                                        "stdio, uds)\n",
                                        o.IPC));
  }

  ipc::TransportOptions to;
  to.messages = svc->Messages();
  base::files::PinnedEntry socketFile;
  std::string ipcAddr = o.IPCAddr;
  if (transport == "stdio") {
    stdio = std::make_unique<ipc::StdioTransport>(STDIN_FILENO, output.out, svc->StopToken(),
                                                  svc->HandlerFactory(), to);
    svc->Start(*stdio);
  } else {
    auto listener = ipc::prepareUDSListener(socketPath);
    if (!listener.ok()) {
      svc->RequestStop();
      svc.reset();
      projectLock->Release();
      return fail(kExitData, fmt::format("Error: failed to create UDS listener: {}\n",
                                         listener.error().Text()));
    }
    // Removed at the end through the directory it is in: a package moved
    // while we run takes its socket file along, and the file goes there.
    if (base::Result<base::files::PinnedEntry> pin = base::files::PinnedEntry::Pin(socketPath);
        pin.ok()) {
      socketFile = std::move(*pin);
    }
    svc->State().SetIPC("uds");
    ipcAddr = socketPath;
    socket = std::make_unique<ipc::SocketServer>(std::move(*listener), socketPath,
                                                 svc->StopToken(), svc->HandlerFactory(), to);
    svc->Start(*socket);
  }

  svc->Emit("daemon.started", ipc::Value::MakeMap({
                                  {"debounce", o.Debounce.String()},
                                  {"engine", o.Engine},
                                  {"executor", o.ToolPath},
                                  {"ipc", o.IPC},
                                  {"ipcAddr", ipcAddr},
                                  {"poll", o.Poll.String()},
                                  {"project", root},
                                  {"watch", o.Watch},
                              }));

  int status = 0;
  const bool singleRun = o.Once || !o.Watch;
  if (o.RunOnStart || singleRun) {
    daemonJobResult r = svc->submitAnalyze("daemon-startup", nullptr, true, true);
    status = r.ExitCode;
    if (!r.Err.ok() && !r.Err.error().Is(&base::kErrCanceled)) status = kExitData;
  }
  if (singleRun) {
    status = status == 0 || status == kExitPartial ? status : kExitData;
  } else {
    loop.Run(watchPeriod(o.Poll), svc->StopToken());
    status = 0;
  }

  // Shutdown. The ticker has stopped. Nothing new starts: the running tool
  // and every tool query are killed, and no tool may write into the project
  // once it is unlocked.
  const auto stopDeadline = std::chrono::steady_clock::now() + kJobStopWait;
  svc->RequestStop();
  svc->WaitForWorker(kJobStopWait);
  // Every request still being answered finishes before "daemon.stopped": a
  // waiter reads its answer (130, or CANCELED for a job that never ran), then
  // the completion events held behind it, then "daemon.stopped".
  // A request whose handler is still busy then (a tool's answer being
  // decoded, say) is answered "daemon is stopping" in its place: every waiter
  // gets an answer, and none holds the stop up.
  const auto left = std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                                  stopDeadline - std::chrono::steady_clock::now()));
  const std::optional<ipc::daemonIPCError> stopping =
      ipc::mapErrorToIPC(base::Error(std::string(kErrDaemonStopping)));
  if (socket) socket->FinishRequests(left, stopping);
  if (stdio) stdio->FinishRequests(left, stopping);
  svc->Emit("daemon.stopped",
            ipc::Value::MakeMap({{"reason", singleRun ? "completed" : "signal"},
                                 {"runs", runsValue(svc->RunStats())}}));
  // The last answers and events go out before the connections close.
  if (socket) socket->Drain(kOutputDrainWait);
  output.out->Drain(kOutputDrainWait);
  svc->DetachEmitter();
  // A reader of standard output that stopped reading holds nothing up.
  output.out->Close();
  if (socket) {
    socket.reset();
    // A socket that could not be pinned goes by its name.
    (void)(socketFile.Pinned() ? socketFile.Remove() : base::files::Remove(socketPath));
  }
  stdio.reset();
  // The lock goes while the signals are still captured, and only then do
  // they take their default action again: a workbench killed outright sends
  // its daemon child the parent-death signal once for each of its threads
  // as they end, and one that came between the two would end the daemon
  // with its lock file left behind.
  projectLock->Release();
  capture.reset();
  output.err->Drain(kOutputDrainWait);
  return status;
}

}  // namespace vesk::daemon
