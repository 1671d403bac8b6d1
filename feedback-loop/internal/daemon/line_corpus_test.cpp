// Replays the fuzz target's seed corpus (bench/fuzz/corpus) through one
// endpoint of a real service: no input may crash it or trip a sanitizer, and
// every line it handles gets exactly one response.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/daemon/testing/line_harness.h"
#include "testing/files.h"

namespace vesk::daemon {
namespace {

TEST(LineCorpusTest, EverySeedIsAnsweredOncePerLine) {
  const std::filesystem::path corpus = std::string(TAVIK_SOURCE_DIR) + "/bench/fuzz/corpus";
  std::vector<std::filesystem::path> seeds;
  for (const auto& e : std::filesystem::directory_iterator(corpus)) {
    if (e.is_regular_file()) seeds.push_back(e.path());
  }
  std::sort(seeds.begin(), seeds.end());
  ASSERT_FALSE(seeds.empty());

  testing::LineHarness h;
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.filename().string());
    const int64_t before = h.Responses();
    const int64_t handled = h.Feed(testkit::ReadFile(seed.string()));
    EXPECT_EQ(h.Responses() - before, handled);
  }
  // Once more, in one endpoint's state after all of them.
  for (const auto& seed : seeds) h.Feed(testkit::ReadFile(seed.string()));
}

}  // namespace
}  // namespace vesk::daemon
