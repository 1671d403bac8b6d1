// Replays the fuzz target's seed corpus (bench/fuzz/corpus/handle-line)
// through a real service, each seed as one connection: no input may crash it
// or trip a sanitizer, and every line it handles gets exactly one response.
// Lines at the request depth limit are among the seeds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/daemon/testing/line_harness.h"
#include "internal/ipc/server.h"
#include "testing/files.h"

namespace vesk::daemon {
namespace {

// nesting: the deepest nesting of arrays and objects in JSON text.
size_t nesting(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

TEST(LineCorpusTest, EverySeedIsAnsweredOncePerLine) {
  const std::filesystem::path corpus = std::string(TAVIK_SOURCE_DIR) + "/bench/fuzz/corpus/handle-line";
  std::vector<std::filesystem::path> seeds;
  for (const auto& e : std::filesystem::directory_iterator(corpus)) {
    if (e.is_regular_file()) seeds.push_back(e.path());
  }
  std::sort(seeds.begin(), seeds.end());
  ASSERT_FALSE(seeds.empty());

  // Some answers in full measure: the project-bound methods reach the queue
  // and the (fake) tool, the lifecycle methods the project's files.
  const std::map<std::string, std::string> answers = {
      {"analyze-wait", R"("exitCode":0,"projectPath":")"},
      {"parser-query", R"("result":[{"scene_id":"s1"}])"},
      {"graph-write", R"("result":{"ok":true})"},
      {"ack", R"("eventType":"acknowledged")"},
      {"unknown-method", R"({"error":{"code":"METHOD_NOT_FOUND","message":"unknown method 'vesk.nope'"},"id":5,)"},
      {"depth-limit-id", R"("ok":true,"result":{)"},
      {"depth-limit-analyze-params", R"("exitCode":0)"},
      {"depth-limit-graph-write", R"("ok":true,"result":)"},
      {"depth-past-limit-id", R"({"error":{"code":"INVALID_REQUEST","message":"invalid JSON request"})"},
  };
  testing::LineHarness h;
  for (const auto& seed : seeds) {
    const std::string name = seed.filename().string();
    SCOPED_TRACE(name);
    const int64_t before = h.Responses();
    const int64_t handled = h.Feed(testkit::ReadFile(seed.string()));
    EXPECT_EQ(h.Responses() - before, handled);
    if (auto it = answers.find(name); it != answers.end()) {
      EXPECT_THAT(h.LastResponse(), ::testing::HasSubstr(it->second));
    }
  }
  // The seeds named depth-limit-* nest exactly as deep as a request may,
  // depth-past-limit-* one level more, whatever the limit becomes.
  for (const auto& seed : seeds) {
    const std::string name = seed.filename().string();
    if (!name.starts_with("depth-")) continue;
    EXPECT_EQ(nesting(testkit::ReadFile(seed.string())),
              ipc::kMaxRequestDepth + (name.starts_with("depth-past-limit-") ? 1 : 0))
        << name;
  }
  // Once more, on a service that has seen them all.
  for (const auto& seed : seeds) h.Feed(testkit::ReadFile(seed.string()));
}

}  // namespace
}  // namespace vesk::daemon
