// What the project view needs of the application model.
#pragma once

#include <memory>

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
};

}  // namespace workbench::views::project
