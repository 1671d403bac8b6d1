#include "cmd/tavik-vesk/update_check.h"

#include <iostream>

#include "internal/version/build_info.h"
#include "selfupdate/selfupdate.h"

namespace vesk::cmd {

std::string currentVersion() {
  return selfupdate::CurrentVersion(&selfupdate::RecordedBuild(), version::GetBuildInfo().Version);
}

base::Status runUpdateCheck(bool install) {
  selfupdate::Program program;
  program.Repository = "tavik-studio/tavik-vesk";
  // Releases carry one program file per platform; a platform without one can
  // still be told what is published, but will not install.
  program.Asset = selfupdate::ReleaseAssetName("tavik-vesk", program.OS, program.Arch).value_or("");
  program.TempDirPattern = "tavik-vesk-update-*";
  program.Install = install;
  program.CurrentVersion = currentVersion();
  program.Out = &std::cout;
  program.InFd = 0;
  return selfupdate::runUpdateCheck(program);
}

}  // namespace vesk::cmd
