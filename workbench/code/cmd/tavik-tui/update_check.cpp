/*
 * Supplies the version this build reports and runs the tavik-tui release check, which compares the
 * latest release against that version.
 */
#include "cmd/tavik-tui/update_check.h"

namespace workbench::cmd {

std::string currentVersion(const selfupdate::BuildMetadata* meta) {
  return selfupdate::CurrentVersion(meta, "");
}

// The no-argument form reads the build metadata recorded in this program.
std::string currentVersion() { return currentVersion(&selfupdate::RecordedBuild()); }

base::Status runUpdateCheck(bool install) {
  return selfupdate::runUpdateCheck(
      selfupdate::Program::ForRelease("tavik-tui", install, currentVersion()));
}

}  // namespace workbench::cmd
