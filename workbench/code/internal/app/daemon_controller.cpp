#include "internal/app/daemon_controller.h"

namespace workbench::app {
namespace {

// Stands in until the daemon child is built: opening a project fails on the
// error screen, and there is never anything to stop.
class NoDaemon : public DaemonController {
 public:
  base::Status ensureVESKDaemon(const std::string&) override {
    return base::Error("the tavik-vesk daemon child is not available in this build");
  }
  void stopVESKDaemon() override {}
};

}  // namespace

std::unique_ptr<DaemonController> NewDaemonController() { return std::make_unique<NoDaemon>(); }

}  // namespace workbench::app
