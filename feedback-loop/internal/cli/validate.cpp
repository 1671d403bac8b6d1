// The validate command: runs one of the metadata file checks over its fixed
// path below the project root and reports the result. It only reads.
#include "internal/validate/validate.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "internal/cli/command.h"
#include "internal/cli/commands.h"
#include "internal/cli/output.h"
#include "internal/project/layout.h"
#include "internal/validate/targets.h"

namespace vesk::cli {

namespace {

constexpr std::string_view kValidateUsage =
    "Usage: tavik-vesk validate <events|signals|story-state|analysis|feedback-index>\n";

int MissingSubcommand() {
  (void)WriteErr(std::string("Error: validate command requires a subcommand\n") +
                 std::string(kValidateUsage));
  return kExitUsage;
}

std::string ResultText(const validate::ValidationResult& r) {
  std::string out;
  if (r.Valid) {
    out = "✓ Validation passed";
    if (r.LineCount > 0) out += fmt::format(" ({} lines)", r.LineCount);
    out += "\n";
  } else {
    out = "✗ Validation failed\n";
    for (const auto& e : r.Errors) out += "  ✗ " + OneLine(e) + "\n";
  }
  for (const auto& w : r.Warnings) out += "  ⚠ " + OneLine(w) + "\n";
  return out;
}

}  // namespace

int HandleValidate(Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return MissingSubcommand();

  // Only "--project <path>" is taken out here; format words are not.
  std::string projectPath = ctx.Project;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--project" && i + 1 < args.size()) {
      projectPath = args[++i];
    } else {
      rest.push_back(args[i]);
    }
  }
  if (rest.empty()) return MissingSubcommand();
  // No flags: a help word in place of the target or right after it asks for
  // the usage.
  if (IsHelpWord(rest[0]) || (rest.size() > 1 && IsHelpWord(rest[1]))) {
    return PrintHelp(std::string(kValidateUsage) + "\nSchema validation utilities\n");
  }

  // The project is located but not loaded: its layout is not this command's
  // concern, and a missing file is the check's finding.
  std::string root;
  if (projectPath.empty()) {
    auto found = FindProject(projectPath);
    if (!found) return kExitNotFound;
    root = std::move(*found);
  } else {
    auto abs = base::paths::Abs(projectPath);
    if (!abs.ok()) {
      (void)Err("Error: invalid project path: {}\n", abs.error().Text());
      return kExitNotFound;
    }
    root = std::move(abs).value();
  }

  const validate::Target* target = validate::FindTarget(rest[0]);
  if (target == nullptr) {
    (void)WriteErr(fmt::format("Error: unknown subcommand '{}'\n", rest[0]) +
                   std::string(kValidateUsage));
    return kExitUsage;
  }

  validate::ValidationResult r = target->Run(project::Layout::ForRoot(root));
  if (ctx.IsJSON()) {
    base::json::Writer w;
    WriteJSON(w, r);
    (void)WriteEnvelope("validate", w.str(), r.Valid, Layout::kIndented);
  } else {
    (void)WriteOut(ResultText(r));
  }
  return r.Valid ? kExitOK : kExitNotFound;
}

}  // namespace vesk::cli
