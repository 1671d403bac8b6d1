// The version command: the build information as text or JSON.
#include <fmt/format.h>

#include "internal/cli/command.h"
#include "internal/cli/commands.h"
#include "internal/cli/output.h"
#include "internal/version/build_info.h"

namespace vesk::cli {

int HandleVersion(Context& ctx, const std::vector<std::string>& args) {
  // Other words are ignored, as a flag set ignores what follows a positional.
  if (!args.empty() && IsHelpWord(args[0])) {
    return PrintHelp("Usage: tavik-vesk version\n\nPrint build metadata\n");
  }
  version::BuildInfo info = version::GetBuildInfo();
  if (ctx.IsJSON()) {
    base::json::Writer w;
    WriteJSON(w, info);
    (void)WriteEnvelope("version", w.str(), true, Layout::kIndented);
    return kExitOK;
  }
  (void)WriteOut(fmt::format(
      "tavik-vesk version {}\nCommit: {}\nBuild date: {}\n{} version: {}\nSchema set version: {}\n",
      info.Version, info.Commit, info.BuildDate, version::kToolchainName, info.ToolchainVersion,
      info.SchemaSetVersion));
  return kExitOK;
}

}  // namespace vesk::cli
