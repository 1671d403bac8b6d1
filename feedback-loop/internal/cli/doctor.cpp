// The doctor command: the preflight of a project directory as a short report.
#include <string>

#include "internal/cli/command.h"
#include "internal/cli/commands.h"
#include "internal/cli/output.h"

namespace vesk::cli {

namespace {

inline constexpr std::string_view kDoctorDescription =
    "Preflight checks for environment and project validity";

void outputJSON(const project::DoctorResult& result) {
  base::json::Writer w;
  WriteJSON(w, result);
  (void)WriteEnvelope("doctor", w.str(), result.Valid, Layout::kCompact);
}

// Text report: a valid result lists what was found, an invalid one its errors
// and warnings.
void outputText(const project::DoctorResult& result) {
  std::string out;
  if (result.Valid) {
    out += "\u2713 Project is valid\n";
    for (const auto& m : result.Info) out += "  \u2139 " + OneLine(m) + "\n";
  } else {
    out += "\u2717 Project validation failed\n";
    for (const auto& m : result.Errors) out += "  \u2717 " + OneLine(m) + "\n";
    for (const auto& m : result.Warnings) out += "  \u26a0 " + OneLine(m) + "\n";
  }
  (void)WriteOut(out);
}

}  // namespace

int HandleDoctor(Context& ctx, const std::vector<std::string>& args) {
  auto fs = NewFlagSet("doctor", std::string(kDoctorDescription));
  bool json = false;
  fs->BoolVar(&json, "json", false, "Output results as JSON");
  // The preflight creates directories and probe files: a help request or a
  // flag it did not understand stops before it.
  if (auto exit = ParseFlagsOrStop(*fs, args, kExitUsage)) return *exit;

  auto path = FindProject(ctx.Project);
  if (!path) return kExitNotFound;

  project::Loader loader = project::NewLoader();
  project::DoctorResult result = loader.Validate(*path);
  if (json || ctx.IsJSON()) {
    outputJSON(result);
  } else {
    outputText(result);
  }
  return result.Valid ? kExitOK : kExitNotFound;
}

}  // namespace vesk::cli
