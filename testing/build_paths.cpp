#include "testing/build_paths.h"

namespace testkit {

const char* SourceDir() { return TAVIK_BUILD_SOURCE_DIR; }
const char* BinDir() { return TAVIK_BUILD_BIN_DIR; }
const char* SharedDir() { return TAVIK_BUILD_SHARED_DIR; }

// This file belongs to the testkit library, which is compiled with its
// build's sanitizer flags.
bool Sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace testkit
