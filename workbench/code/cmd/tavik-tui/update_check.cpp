#include "cmd/tavik-tui/update_check.h"

#include <iostream>

namespace workbench::cmd {

std::string currentVersion(const selfupdate::BuildMetadata* meta) {
  return selfupdate::CurrentVersion(meta, "");
}

std::string currentVersion() { return currentVersion(&selfupdate::RecordedBuild()); }

base::Status runUpdateCheck(bool install) {
  selfupdate::Program program;
  program.Repository = "tavik-studio/tavik-tui";
  // The program file of the platform this build runs on: a Linux build must
  // never install a macOS program.
  program.Asset = selfupdate::ReleaseAssetName("tavik-tui", program.OS, program.Arch).value_or("");
  program.TempDirPattern = "tavik-tui-update-*";
  program.Install = install;
  program.CurrentVersion = currentVersion();
  program.Out = &std::cout;
  program.InFd = 0;
  return selfupdate::runUpdateCheck(program);
}

}  // namespace workbench::cmd
