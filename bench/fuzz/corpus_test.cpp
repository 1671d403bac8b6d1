// Replays the seed corpora of the fuzz targets (bench/fuzz/corpus/<target>),
// so every input that once found a fault, and every seed, is checked by
// every test run under the sanitizers: a broken rule aborts the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/fuzz/targets.h"
#include "testing/files.h"

namespace tavik::fuzz {
namespace {

struct Target {
  const char* name;  // also the corpus directory and bench/fuzz/run's argument
  void (*body)(std::string_view);
};

class CorpusTest : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusTest, EverySeedKeepsTheRules) {
  const std::filesystem::path dir =
      std::filesystem::path(TAVIK_SOURCE_DIR) / "bench/fuzz/corpus" / GetParam().name;
  std::vector<std::filesystem::path> seeds;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) seeds.push_back(e.path());
  }
  std::sort(seeds.begin(), seeds.end());
  ASSERT_FALSE(seeds.empty()) << dir;
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.filename().string());
    GetParam().body(testkit::ReadFile(seed.string()));
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusTest,
                         ::testing::Values(Target{"json", JSONReader},
                                           Target{"fountain", FountainReader},
                                           Target{"screenplay", Screenplay}),
                         [](const ::testing::TestParamInfo<Target>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tavik::fuzz
