// Everything the workbench's program loop needs, built from the
// configuration.
#pragma once

#include <memory>
#include <string>

#include "base/errors.h"
#include "internal/app/model.h"
#include "internal/domain/config.h"
#include "tui/program.h"

namespace workbench::app {

// Program: the root model and the loop that runs it on the alternate screen.
// The loop refers to the model, so they are kept together; the model is
// destroyed last.
struct Program {
  std::unique_ptr<Model> model;
  std::unique_ptr<tui::Program> loop;
};

// NewProgram: resolves (and creates when missing) the projects directory,
// creates the tool adapter and the model with the views this build has;
// saves from the settings view go to `file`.
// Without tavik-tools the program still starts: one "Warning: <cause>" line
// goes to standard error and the views report the tool functions as
// unavailable, with the remedy naming the path of `file` (the configuration
// file read at start). Errors: "failed to resolve projects directory: <cause>",
// "failed to create app model: <cause>".
base::Result<Program> NewProgram(const domain::Config& cfg, ConfigFile file = {});

// ToolMissingWarning: the line the views show while tavik-tools is missing,
// naming `configPath` in its remedy.
std::string ToolMissingWarning(const std::string& configPath);

}  // namespace workbench::app
