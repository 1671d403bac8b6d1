// The seam between the application model and the tavik-vesk daemon child it
// runs for the open project. The router only asks for a daemon when a project
// is opened and for its end when the project is left or the workbench quits;
// how the child is started, reused and stopped lives behind this interface.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/errors.h"

namespace workbench::app {

class DaemonController {
 public:
  virtual ~DaemonController() = default;

  // ensureVESKDaemon: makes sure a daemon for the project at `projectPath`
  // runs and that TAVIK_VESK_SOCKET / TAVIK_VESK_NETWORK point at it. An
  // error leaves no child running for this project. UI thread only; blocks
  // while a child starts.
  virtual base::Status ensureVESKDaemon(const std::string& projectPath) = 0;

  // stopVESKDaemon: stops the held daemon, if any, and clears both variables.
  // Never fails; safe to call when no daemon runs. UI thread only; blocks
  // while the child stops.
  virtual void stopVESKDaemon() = 0;

  // reviveVESKDaemon: when the daemon held for the open project has died
  // (seen within `grace`), starts a new one for the same project. True when
  // a new daemon runs (connections to the old one must be made again); false
  // when none is held or it still runs; the start's error otherwise. UI
  // thread only; blocks up to `grace`, and while a child starts.
  virtual base::Result<bool> reviveVESKDaemon(std::chrono::milliseconds /*grace*/) {
    return false;
  }

  // replaceVESKDaemon: when the daemon held for the open project is the
  // process `pid` and has stopped answering, treats it as one that died:
  // kills it (its whole process group), removes its lock file and socket
  // file while they still name it, and starts a new one for the same
  // project as reviveVESKDaemon does. True when a new daemon runs (its
  // connections must be made anew); false when the held daemon is not `pid`
  // (already replaced) or none is held; the start's error otherwise. UI
  // thread only; blocks while the child ends and while a new one starts.
  virtual base::Result<bool> replaceVESKDaemon(pid_t /*pid*/) { return false; }

  // retryVESKDaemon: when no daemon is held for the project at
  // `projectPath` (its revival, or an earlier retry, failed), tries once more
  // to have one: a child started before that has not answered yet is
  // adopted once it answers, and another is started only once it has ended.
  // With `last`, one that still does not answer is ended, and nothing is
  // left running. True when a daemon now runs (its connections must be made
  // anew); false when one was held already; the error otherwise (carrying
  // cli::kErrDaemonStartTimedOut when the start timed out). UI thread only;
  // blocks while a child starts.
  virtual base::Result<bool> retryVESKDaemon(const std::string& /*projectPath*/, bool /*last*/) {
    return false;
  }

  // startVESKDaemon: retryVESKDaemon for a user who asked for a daemon now:
  // a child started before that does not answer at once is ended and
  // another started in its place.
  virtual base::Result<bool> startVESKDaemon(const std::string& /*projectPath*/) { return false; }
};

// NewDaemonController: the controller the program uses, a VeskDaemon
// (vesk_daemon.h) that runs tavik-vesk from PATH, else from beside us.
std::unique_ptr<DaemonController> NewDaemonController();

}  // namespace workbench::app
