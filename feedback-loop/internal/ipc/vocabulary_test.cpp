/*
 * Checks the vocabulary against its contracts: the capabilities document byte for byte against a
 * stored file, independence between calls, exact lookups, and the cleaning done by
 * invalidDaemonTopics.
 */
#include "internal/ipc/vocabulary.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json.h"

namespace vesk::ipc {
namespace {

// Reads from the testdata directory under TAVIK_SOURCE_DIR. A file that cannot be opened reads as
// an empty string, so the comparison fails rather than the test crashing.
std::string readGolden(const std::string& name) {
  std::ifstream in(std::string(TAVIK_SOURCE_DIR) + "/feedback-loop/internal/ipc/testdata/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(VocabularyTest, CapabilitiesDocumentIsExactBytes) {
  base::json::Writer w;
  w.Value(daemonIPCCapabilities(" uds "));
  EXPECT_EQ(w.str(), readGolden("capabilities.json"));
}

// Clearing the lists of one returned document must not affect the next call. The transport is
// trimmed of tabs and newlines too, and a blank transport becomes an empty string.
TEST(VocabularyTest, CapabilitiesAreBuiltAfreshPerCall) {
  nlohmann::json a = daemonIPCCapabilities("stdio");
  a["methods"].clear();
  nlohmann::json b = daemonIPCCapabilities("\tstdio\n");
  EXPECT_EQ(b["methods"].size(), 22u);
  EXPECT_EQ(b["transport"]["configured"], "stdio");
  EXPECT_EQ(daemonIPCCapabilities("  ")["transport"]["configured"], "");
}

TEST(VocabularyTest, MethodAndTopicLookupIsExact) {
  EXPECT_TRUE(IsMethod("vesk.ping"));
  EXPECT_FALSE(IsMethod("Vesk.Ping"));
  EXPECT_FALSE(IsMethod(" vesk.ping"));
  EXPECT_TRUE(IsSupportedTopic("vesk.parser.progress"));
  EXPECT_FALSE(IsSupportedTopic("vesk.fs.changed "));
}

TEST(VocabularyTest, InvalidTopicsAreTrimmedDedupedAndSorted) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"vesk.fs.changed", " daemon.started "}, {}},
      {{"  ", ""}, {}},
      {{"vesk.nope", "a", " a ", "vesk.fs.changed"}, {"a", "vesk.nope"}},
      {{"Vesk.Fs.Changed"}, {"Vesk.Fs.Changed"}},
  };
  for (const Case& c : cases) EXPECT_EQ(invalidDaemonTopics(c.in), c.want);
}

}  // namespace
}  // namespace vesk::ipc
