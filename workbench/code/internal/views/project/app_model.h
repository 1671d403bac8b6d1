// What the project view needs of the application model.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/errors.h"
#include "internal/cli/adapter.h"
#include "internal/domain/config.h"

namespace workbench::views::project {

class AppModel {
 public:
  virtual ~AppModel() = default;
  // GetCLIAdapter: the tool adapter, or nullptr when tavik-tools was not
  // found at start-up. The adapter may be used from any thread; a command
  // keeps its own copy of the pointer. UI thread only.
  virtual std::shared_ptr<cli::Adapter> GetCLIAdapter() const = 0;
  // GetConfig: the configuration in use (see welcome::AppModel). UI thread only.
  virtual std::shared_ptr<const domain::Config> GetConfig() const = 0;
  // ReviveDaemon: when the daemon child of the open project has died (its
  // end seen within `grace`), starts a new one for the project: true then,
  // and the view's connection to the daemon must be made again; false when
  // nothing had to be done; the start's error otherwise. UI thread only;
  // blocks up to `grace`, and while a daemon starts.
  virtual base::Result<bool> ReviveDaemon(std::chrono::milliseconds /*grace*/) { return false; }
  // ReplaceDaemon: when the daemon child of the open project is the
  // process `pid`, which has stopped answering, ends it and starts a new one
  // for the project, as ReviveDaemon does for one that died: true then (the
  // view's connection must be made again); false when that daemon is no
  // longer the one held; the start's error otherwise. UI thread only; blocks
  // while the child ends and while a daemon starts.
  virtual base::Result<bool> ReplaceDaemon(pid_t /*pid*/) { return false; }
  // RetryDaemon: when no daemon runs for the project at `projectPath`
  // because its start failed, tries once more (see the view's retries): a
  // daemon started before that and slow to answer is taken once it answers,
  // never doubled; with `last`, one still silent is ended. True when a
  // daemon now runs (the view's connection must be made anew); false when
  // one ran already; the start's error otherwise (cli::kErrDaemonStartTimedOut
  // when it timed out). UI thread only; blocks while a daemon starts.
  virtual base::Result<bool> RetryDaemon(const std::string& /*projectPath*/, bool /*last*/) {
    return false;
  }
  // StartDaemon: RetryDaemon for the user's "r": a silent daemon still
  // starting is ended and another started at once.
  virtual base::Result<bool> StartDaemon(const std::string& /*projectPath*/) { return false; }
  // StopDaemon: stops the daemon child of the open project, if one runs; no
  // ReviveDaemon starts another until the project is opened again. For a
  // view whose package left its path. UI thread only; blocks while the
  // child stops.
  virtual void StopDaemon() {}
};

}  // namespace workbench::views::project
