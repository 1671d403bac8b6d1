// The handlers of the signal, index and validation methods, for the slots of
// an endpoint's handler table.
#pragma once

#include <string>

#include "internal/daemon/signals.h"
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
void InstallSignalHandlers(ipc::daemonIPCHandlers& handlers, const std::string& root);

// ToMethodResult: an operation's output as a handler's answer, the result's
// keys in the order they were written.
ipc::MethodResult ToMethodResult(MethodOutput out);

}  // namespace vesk::daemon
