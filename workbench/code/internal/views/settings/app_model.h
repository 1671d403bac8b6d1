// What the settings view needs of the application model, and the message a
// save ends with.
#pragma once

#include <memory>
#include <optional>

#include "base/errors.h"
#include "internal/domain/config.h"
#include "tui/runtime.h"

namespace workbench::views::settings {

// ConfigSavedMsg: the end of a save. Without Err the file holds the AI
// provider and model of Config (as normalised by the save), Config is the
// configuration now in use, and the application model has adopted it by the
// time the view sees this message; with Err nothing was adopted and the model
// keeps its previous configuration.
struct ConfigSavedMsg {
  std::shared_ptr<const domain::Config> Config;
  std::optional<base::Error> Err;
};

class AppModel {
 public:
  virtual ~AppModel() = default;
  // GetConfig: the configuration in use (see welcome::AppModel). UI thread only.
  virtual std::shared_ptr<const domain::Config> GetConfig() const = 0;
  // SaveConfig: the command that writes the AI provider and model of `cfg`
  // into the configuration file the workbench read at start-up (its other
  // fields stay as they are on disk) and answers with a ConfigSavedMsg. The view returns it like any of
  // its commands; the application model adopts the saved configuration when
  // the answer comes back to the UI thread, also after the view was left.
  // UI thread only.
  virtual tui::Cmd SaveConfig(domain::Config cfg) = 0;
};

}  // namespace workbench::views::settings
