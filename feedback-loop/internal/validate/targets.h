// The checks a caller can name (the validate command's subcommands, the
// daemon's "vesk.validate" targets), each with the project file it reads.
#pragma once

#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/project/layout.h"
#include "internal/validate/validate.h"

namespace vesk::validate {

// Target: one named check and the file of a project it reads.
struct Target {
  std::string_view Name;
  std::string (project::Layout::*Path)() const;
  ValidationResult (*Check)(const std::string&, std::stop_token);

  // Run: the check over its file of the project laid out by `layout`, ended
  // early once `stop` is requested (see each check).
  ValidationResult Run(const project::Layout& layout, std::stop_token stop = {}) const {
    return Check((layout.*Path)(), std::move(stop));
  }
};

// Targets: "events", "signals", "story-state", "analysis", "feedback-index",
// in this order.
std::span<const Target> Targets();

// FindTarget: the target named exactly `name` (case-sensitive), or nullptr.
const Target* FindTarget(std::string_view name);

}  // namespace vesk::validate
