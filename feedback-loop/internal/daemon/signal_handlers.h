// The handlers of the signal, index and validation methods, for the slots of
// an endpoint's handler table.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "internal/daemon/signals.h"
#include "internal/feedback/index.h"
#include "internal/ipc/handlers.h"
#include "internal/ipc/value.h"

namespace vesk::daemon {

// InstallSignalHandlers: fills the slots GetSignals, SignalAck, SignalDefer,
// SignalResolve, SignalIgnore, SignalArchive, IndexRebuild and Validate of
// `handlers` with handlers working on the project at `root` (the daemon's
// canonical project root); the other slots are left as they are. Each
// handler answers its operation's result object, or its protocol error. The
// handlers keep a copy of `root` and nothing else, so the table may outlive
// the caller and be shared by any number of endpoints and threads.
//
// The lifecycle and rebuild handlers keep the project's index in `live`
// between calls (see feedback::LiveIndex), so a lifecycle change on a long
// log reads only what was appended since the last one; handler tables that
// share one `live` share that work. Without one, the table has its own.
//
// `requestStop`, when given, is asked for the stop of the request being
// handled (the endpoint's ipc::daemonIPCServer::HandlerStop), which ends the
// handlers' reads of the logs once the client has gone; `notices`, when
// given, hears of every load of the stored index (see IndexNotices).
void InstallSignalHandlers(ipc::daemonIPCHandlers& handlers, const std::string& root,
                           std::shared_ptr<feedback::LiveIndex> live,
                           std::function<std::stop_token()> requestStop = nullptr,
                           std::shared_ptr<IndexNotices> notices = nullptr);
void InstallSignalHandlers(ipc::daemonIPCHandlers& handlers, const std::string& root);

// ToMethodResult: an operation's output as a handler's answer, the result's
// keys in the order they were written.
ipc::MethodResult ToMethodResult(MethodOutput out);

}  // namespace vesk::daemon
