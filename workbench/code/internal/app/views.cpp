#include "internal/app/model.h"

namespace workbench::app {

// Each view joins here as it is built; until then its route shows
// "No view loaded".
ViewFactory BuiltViews() { return ViewFactory{}; }

}  // namespace workbench::app
