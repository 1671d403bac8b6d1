// Golden files: output compared byte for byte with a file kept in the tree.
//
// After a deliberate change of the output, run the test with
// TAVIK_UPDATE_GOLDEN=1: the files are rewritten with what the code produces
// now (review the difference before committing it).
#pragma once

#include <string>

namespace testkit {

// ExpectGolden: adds a test failure unless `actual` equals the file at `path`
// byte for byte (a missing file counts as a failure too). With
// TAVIK_UPDATE_GOLDEN=1 it writes `actual` to `path` instead.
void ExpectGolden(const std::string& path, const std::string& actual);

// Updating: true when TAVIK_UPDATE_GOLDEN=1 is set.
bool UpdatingGolden();

}  // namespace testkit
