/*
 * Connects the tavik-vesk command to the shared self-update code: it reports this build's version
 * and runs the release check under the name tavik-vesk.
 */
#include "cmd/tavik-vesk/update_check.h"

#include "internal/version/build_info.h"
#include "selfupdate/selfupdate.h"

namespace vesk::cmd {

std::string currentVersion() {
  return selfupdate::CurrentVersion(&selfupdate::RecordedBuild(), version::GetBuildInfo().Version);
}

base::Status runUpdateCheck(bool install) {
  return selfupdate::runUpdateCheck(
      selfupdate::Program::ForRelease("tavik-vesk", install, currentVersion()));
}

}  // namespace vesk::cmd
