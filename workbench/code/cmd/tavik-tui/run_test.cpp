/*
 * Checks the -version line that versionString builds from a linked version and build metadata,
 * checks that the update check's currentVersion looks only at the metadata, and checks that this
 * build carries a linked version beginning with "v".
 */
#include "cmd/tavik-tui/run.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/tavik-tui/update_check.h"

namespace workbench::cmd {
namespace {

TEST(VersionTest, VersionLine) {
  const selfupdate::BuildMetadata none{};
  const selfupdate::BuildMetadata release{" v1.2.3 ", "0123456789abcdef", "true"};
  const selfupdate::BuildMetadata devel{"(devel)", "", ""};
  const selfupdate::BuildMetadata clean{"", "0123456789abcdef", "false"};
  // The revision and the "true" are padded with spaces. Both are trimmed, so the case still counts
  // as modified.
  const selfupdate::BuildMetadata dirty{"", " 0123456789abcdef ", " true "};
  // A revision shorter than 12 characters is kept whole, because substr stops at the end of the
  // string.
  const selfupdate::BuildMetadata shortRev{"", "abc", "true"};
  struct Case {
    std::string linked;
    const selfupdate::BuildMetadata* meta;
    std::string want;
  } cases[] = {
      {"v0.0.8", &dirty, "tavik-tui v0.0.8"},
      {"  v0.0.8\n", nullptr, "tavik-tui v0.0.8"},
      {"dev", nullptr, "tavik-tui unknown"},
      {"", nullptr, "tavik-tui unknown"},
      {" ", &release, "tavik-tui v1.2.3"},
      {"dev", &devel, "tavik-tui devel"},
      {"", &none, "tavik-tui devel"},
      {"", &clean, "tavik-tui devel+0123456789ab"},
      {"", &dirty, "tavik-tui devel+0123456789ab-dirty"},
      {"", &shortRev, "tavik-tui devel+abc-dirty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(versionString(c.linked, c.meta), c.want) << "linked " << c.linked;
  }
}

TEST(VersionTest, TheUpdateCheckIgnoresTheLinkedVersion) {
  const selfupdate::BuildMetadata release{"v1.2.3", "0123456789abcdef", ""};
  const selfupdate::BuildMetadata dirty{"(devel)", "0123456789abcdef", "true"};
  const selfupdate::BuildMetadata noRevision{"", "", "true"};
  EXPECT_EQ(currentVersion(nullptr), "unknown");
  EXPECT_EQ(currentVersion(&release), "v1.2.3");
  EXPECT_EQ(currentVersion(&dirty), "devel+0123456789ab-dirty");
  // With no version and no revision this gives "unknown", where versionString gives "tavik-tui
  // devel".
  EXPECT_EQ(currentVersion(&noRevision), "unknown");
}

TEST(VersionTest, ThisBuildIsLinkedWithItsVersion) {
  std::string v = linkedVersion();
  // This only holds when the build defines TAVIK_LINKED_VERSION as something other than blank or
  // "dev".
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v[0], 'v');
  EXPECT_EQ(versionString(), "tavik-tui " + v);
}

}  // namespace
}  // namespace workbench::cmd
