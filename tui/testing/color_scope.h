// ColorScope: sets the process-wide colour profile and background for the
// life of a test and puts the earlier settings back afterwards, so tests that
// look at colour do not leak their settings into the plain-profile tests.
#pragma once

#include "tui/color.h"

namespace tui::testing {

class ColorScope {
 public:
  ColorScope(Profile profile, bool dark) : profile_(ColorProfile()), dark_(HasDarkBackground()) {
    SetColorProfile(profile);
    SetHasDarkBackground(dark);
  }
  ~ColorScope() {
    SetColorProfile(profile_);
    SetHasDarkBackground(dark_);
  }
  ColorScope(const ColorScope&) = delete;
  ColorScope& operator=(const ColorScope&) = delete;

 private:
  Profile profile_;
  bool dark_;
};

}  // namespace tui::testing
