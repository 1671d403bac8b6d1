/*
 * Checks GetBuildInfo against the compiled-in values, normalizeBuildDate against a table of
 * inputs, and the key order of the JSON written for BuildInfo.
 */
#include "internal/version/build_info.h"

#include <gtest/gtest.h>

namespace vesk::version {
namespace {

TEST(BuildInfoTest, CarriesTheBuildValues) {
  BuildInfo info = GetBuildInfo();
  EXPECT_FALSE(info.Version.empty());
  EXPECT_NE(info.Version.front(), 'v');
  EXPECT_FALSE(info.Commit.empty());
  EXPECT_EQ(info.ToolchainVersion, __VERSION__);
  EXPECT_EQ(info.SchemaSetVersion, "1.0");
  // The stored date is already normalized, so normalizing it again must change nothing.
  EXPECT_EQ(info.BuildDate, normalizeBuildDate(info.BuildDate));
}

TEST(BuildInfoTest, NormalizesBuildDate) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"unknown", "unknown"},
      {"2026-03-04T05:06:07Z", "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07.123456789Z", "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07+00:00", "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07.5+02:00", "2026-03-04T05:06:07+02:00"},
      {"2026-03-04T05:06:07-07:30", "2026-03-04T05:06:07-07:30"},
      {"2026-03-04", "2026-03-04"},
      {"2026-03-04 05:06:07Z", "2026-03-04 05:06:07Z"},
      {"", ""},
  };
  // Streaming the input into the failure message names the failing case; for example
  // "2026-03-04T05:06:07.5+02:00" must lose only the ".5" and keep "+02:00".
  for (const auto& c : cases) EXPECT_EQ(normalizeBuildDate(c.in), c.want) << c.in;
}

TEST(BuildInfoTest, JSONKeysInRecordOrder) {
  // Aggregate initialization follows field declaration order, so each value lands under the key
  // listed at the same place.
  BuildInfo info{"1.2.3", "abc123", "2026-01-02T03:04:05Z", "12.2.0", "1.0"};
  base::json::Writer w;
  WriteJSON(w, info);
  EXPECT_EQ(w.str(),
            R"({"version":"1.2.3","commit":"abc123","buildDate":"2026-01-02T03:04:05Z",)"
            R"("gccVersion":"12.2.0","schemaSetVersion":"1.0"})");
}

}  // namespace
}  // namespace vesk::version
