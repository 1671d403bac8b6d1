/*
 * Compares a test's output with a file kept in the tree or, when TAVIK_UPDATE_GOLDEN is exactly
 * "1", rewrites that file with the output instead of comparing it.
 */
#include "testing/golden.h"

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

#include "base/files.h"

namespace testkit {

bool UpdatingGolden() {
  const char* v = std::getenv("TAVIK_UPDATE_GOLDEN");
  return v != nullptr && std::string_view(v) == "1";
}

void ExpectGolden(const std::string& path, const std::string& actual) {
  // An updating run never compares, so it passes unless writing the file fails.
  if (UpdatingGolden()) {
    base::Status s = base::files::WriteFileAtomic(path, actual);
    EXPECT_TRUE(s.ok()) << "could not update the golden file: " << s.error().Text();
    return;
  }
  base::Result<std::string> want = base::files::ReadFile(path);
  if (!want.ok()) {
    ADD_FAILURE() << "golden file unreadable (" << want.error().Text()
                  << "); run with TAVIK_UPDATE_GOLDEN=1 to create it";
    return;
  }
  EXPECT_EQ(actual, *want) << "differs from the golden file " << path
                           << " (TAVIK_UPDATE_GOLDEN=1 rewrites it)";
}

}  // namespace testkit
