// Where the tests find the repository, the built programs and ../shared.
//
// Every test sees these through TAVIK_SOURCE_DIR, TAVIK_BIN_DIR and
// TAVIK_SHARED_DIR, which call the functions below. The absolute paths are
// compiled into build_paths.cpp alone, so no other object file depends on
// where the checkout lives and a compiler cache serves a clone in another
// folder from what an earlier checkout compiled.
#pragma once

namespace testkit {

const char* SourceDir();
const char* BinDir();
const char* SharedDir();

}  // namespace testkit
