// Where the tests find the repository, the built programs and ../shared, and
// what the code under test was built with.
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

// Sanitized: whether the code under test runs under AddressSanitizer (the
// sanitizer build). The test files themselves are compiled alike in every
// build, so a test asks here, at run time, rather than at compile time.
bool Sanitized();

}  // namespace testkit
