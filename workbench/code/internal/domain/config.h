// The user configuration: the record behind config.json. Reading, writing,
// defaults and normalisation live in the config component.
#pragma once

#include <cstdint>
#include <string>

#include "internal/domain/import.h"

namespace workbench::domain {

struct Config {
  std::string ProjectsDir;                  // "projects_dir"; a leading "~" is the home directory
  std::string TavikToolsPath;               // "tavik_tools_path"; used only when the path exists
  std::string AIProvider;                   // "ai_provider"
  std::string AIModel;                      // "ai_model"; empty means the provider's default
  domain::OverwritePolicy OverwritePolicy;  // "overwrite_policy"
  int64_t SchemaVersion = 0;                // "schema_version"; written, never tested

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace workbench::domain
