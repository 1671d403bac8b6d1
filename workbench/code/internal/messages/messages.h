// The messages views send to the application model, and the results the
// welcome view and the import wizard receive. Plain values, copied when sent.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "internal/domain/import.h"
#include "internal/domain/project.h"

namespace workbench::messages {

// ImportStartOptions: with OpenNativeFilePicker the new import wizard opens
// the native file chooser as soon as it starts.
struct ImportStartOptions {
  bool OpenNativeFilePicker = false;
};

// ViewChangeMsg: asks the application model to show the view named ViewName
// ("welcome", "import", "project", "settings", "console"); a message with any
// other name goes on to the current view unchanged. Data holds the project to
// open for "project", optionally the start options for "import", and nothing
// otherwise.
struct ViewChangeMsg {
  using Payload = std::variant<std::monostate, domain::Project, ImportStartOptions>;
  std::string ViewName;
  Payload Data;
};

// ProjectsUpdatedMsg: the packages of one discovery run, newest first, or the
// error that stopped it.
struct ProjectsUpdatedMsg {
  std::vector<domain::Project> Projects;
  std::optional<base::Error> Err;
};

// ImportCompleteMsg: the end of an import run; kSuccess without Err, or
// kFailed with Err.
struct ImportCompleteMsg {
  domain::ImportStatus Status = domain::ImportStatus::kInProgress;
  std::optional<base::Error> Err;
  // GitErr: a successful import whose package could not be put under git:
  // git's reason.
  std::optional<base::Error> GitErr = std::nullopt;
};

// ErrorMsg: recorded as the application's last error (a whole-screen error)
// and forwarded to the current view.
struct ErrorMsg {
  std::optional<base::Error> Err;
};

// QuitMsg: stop the daemon child and quit.
struct QuitMsg {};

// ConsoleBackMsg: return from the activity console to the route shown before.
struct ConsoleBackMsg {};

}  // namespace workbench::messages
