#include "testing/build_paths.h"

namespace testkit {

const char* SourceDir() { return TAVIK_BUILD_SOURCE_DIR; }
const char* BinDir() { return TAVIK_BUILD_BIN_DIR; }
const char* SharedDir() { return TAVIK_BUILD_SHARED_DIR; }

}  // namespace testkit
