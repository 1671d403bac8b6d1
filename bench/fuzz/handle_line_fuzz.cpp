// libFuzzer target: each input is what one connection sends, handed line by
// line to the daemon's line handler on a real service over a temporary
// project (see LineHarness: only the tool runs are fakes). Built by
// bench/fuzz/run in a build directory of its own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/daemon/testing/line_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One service for the whole run, as one daemon serves one connection after
  // another; destroyed at exit, which removes its project.
  static std::unique_ptr<vesk::daemon::testing::LineHarness> harness =
      std::make_unique<vesk::daemon::testing::LineHarness>();
  harness->Feed(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
