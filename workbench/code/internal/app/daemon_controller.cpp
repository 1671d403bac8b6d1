/*
 * Supplies the program's daemon controller, a new VeskDaemon owned by the caller.
 */
#include "internal/app/daemon_controller.h"

#include "internal/app/vesk_daemon.h"

namespace workbench::app {

std::unique_ptr<DaemonController> NewDaemonController() { return std::make_unique<VeskDaemon>(); }

}  // namespace workbench::app
