// The fake clock for tests: time moves only when the test advances it.
#pragma once

#include "base/clock.h"

namespace testkit {

using base::FakeClock;

}  // namespace testkit
