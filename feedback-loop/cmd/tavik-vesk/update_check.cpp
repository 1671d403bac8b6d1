#include "cmd/tavik-vesk/update_check.h"

namespace vesk::cmd {

// Until the release check is built, asking for it fails plainly instead of
// pretending the program is up to date.
base::Status runUpdateCheck(bool /*install*/) {
  return base::Error("the release check is not available in this build");
}

}  // namespace vesk::cmd
