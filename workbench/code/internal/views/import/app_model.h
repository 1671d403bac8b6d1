// What the import wizard needs of the application model.
#pragma once

#include <memory>
#include <string>

#include "internal/cli/adapter.h"

namespace workbench::views::importer {

class AppModel {
 public:
  virtual ~AppModel() = default;
  // GetCLIAdapter: the tool adapter, or nullptr when tavik-tools was not
  // found at start-up (the wizard then reports the import as unavailable).
  // The adapter may be used from any thread; a command keeps its own copy of
  // the pointer. UI thread only.
  virtual std::shared_ptr<cli::Adapter> GetCLIAdapter() const = 0;
  // GetProjectsDir: the resolved projects directory, where new packages go.
  virtual std::string GetProjectsDir() const = 0;
  // GetToolWarning: the warning shown while tavik-tools is missing, with
  // what to do about it; empty while the tool is there. UI thread only.
  virtual std::string GetToolWarning() const { return {}; }
};

}  // namespace workbench::views::importer
