#include "base/own_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/files.h"

namespace base::files {
namespace {

// The other user of the tests (nobody, nogroup).
constexpr uid_t kOther = 65534;
constexpr gid_t kOtherGroup = 65534;

class OwnFileTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp_;
  const std::string dir_ = tmp_.Path();
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  void Put(const std::string& rel, const std::string& data = "x") { testkit::WriteFile(P(rel), data); }
  void Mkdir(const std::string& rel, mode_t mode = 0755) {
    testkit::MakeDir(P(rel));
    ASSERT_EQ(::chmod(P(rel).c_str(), mode), 0);
  }
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), P(rel).c_str()), 0) << rel;
  }
  void Own(const std::string& rel, uid_t uid, gid_t gid) {
    ASSERT_EQ(::lchown(P(rel).c_str(), uid, gid), 0) << rel;
  }
  void Mode(const std::string& rel, mode_t mode) { ASSERT_EQ(::chmod(P(rel).c_str(), mode), 0); }
};

// What the file at a path is, and who may change it, decide whether it is
// read: another user's file, or one another user could write, replace or put
// in place, is refused, naming the path (or the directory) at fault.
TEST_F(OwnFileTest, ReadsOnlyWhatNoOneElseCanChange) {
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string path;               // relative to the test directory
    std::optional<std::string> data;  // what is read; nullopt: nothing there
    std::string refused;            // the refusal's text, "" when read
    bool needsRoot = false;         // giving a file to another user takes root
  } cases[] = {
      {"own file", [&] { Put("a/f", "mine"); }, "a/f", "mine", ""},
      {"missing in an own directory", [&] { Mkdir("a"); }, "a/f", std::nullopt, ""},
      {"missing directory on the way", [&] { Mkdir("a"); }, "a/b/c/f", std::nullopt, ""},
      {"a file where a directory would be", [&] { Put("a/f"); }, "a/f/g", std::nullopt, ""},
      {"missing in a directory all may write", [&] { Mkdir("a", 0777); }, "a/f", std::nullopt,
       "in a directory other users can change: " + P("a")},
      {"missing in a sticky directory all may write", [&] { Mkdir("a", 01777); }, "a/f",
       std::nullopt, "in a directory other users can change: " + P("a")},
      {"own file in a directory all may write", [&] { Put("a/f"); Mode("a", 0777); }, "a/f",
       std::nullopt, "in a directory other users can change: " + P("a")},
      {"own file in a sticky directory", [&] { Put("a/f", "mine"); Mode("a", 01777); }, "a/f",
       "mine", ""},
      {"own file below a directory all may write", [&] { Put("a/b/f"); Mode("a", 0777); }, "a/b/f",
       std::nullopt, "in a directory other users can change: " + P("a")},
      {"file writable by all", [&] { Put("a/f"); Mode("a/f", 0666); }, "a/f", std::nullopt,
       "writable by other users: " + P("a/f")},
      {"file writable by another group", [&] { Put("a/f"); Own("a/f", ::geteuid(), kOtherGroup);
         Mode("a/f", 0664); }, "a/f", std::nullopt, "writable by other users: " + P("a/f"), true},
      // The user-private-group convention makes directories and files
      // group-writable: the user's own group, of no one else, is the user.
      {"file writable by the user's private group", [&] { Put("a/f", "mine"); Own("a/f", 0, 0);
         Mode("a/f", 0664); Mode("a", 0775); }, "a/f", "mine", "", true},
      {"file of another user", [&] { Put("a/f"); Own("a/f", kOther, kOtherGroup); }, "a/f",
       std::nullopt, "owned by another user: " + P("a/f"), true},
      {"directory of another user on the way", [&] { Put("a/b/f"); Own("a/b", kOther, kOtherGroup); },
       "a/b/f", std::nullopt, "in a directory other users can change: " + P("a/b"), true},
      {"another user's file in a sticky directory", [&] { Put("a/f"); Own("a/f", kOther, kOtherGroup);
         Mode("a", 01777); }, "a/f", std::nullopt,
       "in a directory other users can change: " + P("a"), true},
      {"the file a link", [&] { Put("a/real"); Link("real", "a/f"); }, "a/f", std::nullopt,
       "is a symbolic link: " + P("a/f")},
      {"a directory", [&] { Mkdir("a/f"); }, "a/f", std::nullopt, "is not a regular file: " + P("a/f")},
      {"a link on the way", [&] { Put("real/f", "mine"); Mkdir("a"); Link(P("real"), "a/l"); },
       "a/l/f", "mine", ""},
      {"a relative link on the way", [&] { Put("real/f", "mine"); Mkdir("a"); Link("../real", "a/l"); },
       "a/l/f", "mine", ""},
      {"a link on the way to a directory all may write",
       [&] { Put("open/f"); Mode("open", 0777); Mkdir("a"); Link(P("open"), "a/l"); }, "a/l/f",
       std::nullopt, "in a directory other users can change: " + P("open")},
      {"another user's link in a sticky directory",
       [&] { Put("real/f"); Mkdir("a", 01777); Link(P("real"), "a/l"); Own("a/l", kOther, kOtherGroup); },
       "a/l/f", std::nullopt, "in a directory other users can change: " + P("a"), true},
      // ".." after a link is the parent of where the link leads, as the
      // system takes it, not of the link.
      {"\"..\" after a link", [&] { Put("real/sub/x"); Put("real/f", "real's"); Put("a/f", "a's");
         Link(P("real/sub"), "a/l"); }, "a/l/../f", "real's", ""},
      {"a link loop", [&] { Mkdir("a"); Link("l2", "a/l1"); Link("l1", "a/l2"); }, "a/l1/f",
       std::nullopt, "too many levels of symbolic links: " + P("a/l1/f")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    (void)RemoveAll(P("a"));
    (void)RemoveAll(P("real"));
    (void)RemoveAll(P("open"));
    c.plant();
    Result<std::optional<std::string>> r = ReadOwnFile(P(c.path), 1 << 20);
    if (c.refused.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.data);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.refused);
      EXPECT_EQ(r.error().Is(&kErrNotOwn), !c.refused.starts_with("too many"));
    }
    // Directories made open to all are closed again so they can go.
    for (const char* d : {"a", "open"}) (void)::chmod(P(d).c_str(), 0755);
  }
}

// What no reader may take whole is refused at once: a FIFO without
// blocking, a link to an endless device as a link, a sparse giant by size.
TEST_F(OwnFileTest, UnreadableFilesAreRefusedAtOnce) {
  for (const testkit::UnreadableFile& kind : testkit::UnreadableFiles()) {
    SCOPED_TRACE(kind.Name);
    const std::string path = P(kind.Name);
    kind.Plant(path);
    Result<std::optional<std::string>> r = ReadOwnFile(path, 1 << 20);
    ASSERT_FALSE(r.ok());
    const std::string want = std::string(kind.Name) == "fifo"   ? "is not a regular file: " + path
                             : std::string(kind.Name) == "zero" ? "is a symbolic link: " + path
                                                                : "too large: " + path;
    EXPECT_TRUE(r.error().Text().starts_with(want)) << r.error().Text();
  }
}

// A relative path is walked from the working directory, itself checked.
TEST_F(OwnFileTest, RelativePathsStartAtTheWorkingDirectory) {
  Put("a/f", "mine");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  Result<std::optional<std::string>> mine = ReadOwnFile("a/f", 1 << 20);
  Mode("a", 0777);
  Result<std::optional<std::string>> open = ReadOwnFile("./a/f", 1 << 20);
  Mode("a", 0755);
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(mine.ok()) << mine.error().Text();
  EXPECT_EQ(*mine, std::optional<std::string>("mine"));
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().Text(), "in a directory other users can change: " + P("a"));
}

}  // namespace
}  // namespace base::files
