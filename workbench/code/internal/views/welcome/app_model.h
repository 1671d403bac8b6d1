// What the welcome view needs of the application model.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors.h"
#include "internal/domain/config.h"
#include "internal/domain/project.h"

namespace workbench::views::welcome {

// ProjectsLoader: one discovery run over the projects directory, newest
// package first. It owns everything it uses, so a command may run it on its
// own thread, also after the application model is gone; a stop requested on
// `stop` ends the run early with the packages read so far. Packages whose
// git facts it leaves for later carry GitPending.
using ProjectsLoader =
    std::function<base::Result<std::vector<domain::Project>>(std::stop_token stop)>;

// GitStatusLoader: the given packages with the git facts of each GitPending
// one read (a package whose git does not answer comes back with
// GitUnavailable set). Owns what it uses like ProjectsLoader; a stop ends
// it early, packages not yet read still GitPending.
using GitStatusLoader = std::function<std::vector<domain::Project>(
    std::stop_token stop, std::vector<domain::Project> projects)>;

class AppModel {
 public:
  virtual ~AppModel() = default;
  // GetConfig: the configuration in use; a save replaces the whole record, so
  // a copy of the pointer stays valid and unchanged. UI thread only.
  virtual std::shared_ptr<const domain::Config> GetConfig() const = 0;
  // GetProjects: the loader of the projects list. Call it on the UI thread;
  // run what it returns in a command, never on the UI thread.
  virtual ProjectsLoader GetProjects() const = 0;
  // GetGitStatus: the loader of the git facts the projects list left for
  // later; empty when there is none. Call and run it like GetProjects.
  virtual GitStatusLoader GetGitStatus() const { return {}; }
  // GetToolWarning: the warning shown while tavik-tools is missing, with
  // what to do about it; empty while the tool is there. UI thread only.
  virtual std::string GetToolWarning() const { return {}; }
};

}  // namespace workbench::views::welcome
