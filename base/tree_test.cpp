/*
 * Runs the tree functions on real temporary directories. Each test plants links, FIFOs and files
 * outside the tree, and StoredFiles snapshots taken before and after show that nothing reached
 * through a link changed.
 */
#include "base/tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/files.h"

namespace base::files {
namespace {

namespace fs = std::filesystem;

// Every path a test makes lies below tmp_, and P names one of them.
class TreeTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp_;
  std::string P(const std::string& name) const { return tmp_.Path() + "/" + name; }
};

// Only directories that carry the mark go, reached without a link; a link
// to a marked directory, a directory whose mark is a link, one without the
// mark and a directory on the way that is a link leave everything as it was.
TEST_F(TreeTest, RemoveMarkedDirsRemovesOnlyMarkedRealDirectories) {
  const std::string pkg = P("pkg");
  const std::string outside = P("outside");
  // The outside run carries a mark, and every planted link points at it, so a removal that
  // followed a link would change its snapshot.
  testkit::WriteFile(outside + "/run/.mark", "");
  testkit::WriteFile(outside + "/run/scene/a.json", "{}");
  // This is the only one that should go: a real directory holding a regular mark file.
  testkit::WriteFile(pkg + "/runs/mine/.mark", "");
  testkit::WriteFile(pkg + "/runs/mine/scene/a.json", "{}");
  testkit::WriteFile(pkg + "/runs/unmarked/scene/a.json", "{}");
  // A plain file in runs fails the O_DIRECTORY open and is skipped.
  testkit::WriteFile(pkg + "/runs/record.json", "{}");
  testkit::WriteFile(pkg + "/runs/mark-linked/scene/a.json", "{}");
  // This mark is a link, which fstatat with AT_SYMLINK_NOFOLLOW does not see as a regular file, so
  // the directory stays.
  fs::create_symlink(outside + "/run/.mark", pkg + "/runs/mark-linked/.mark");
  // The O_NOFOLLOW open of this directory link fails, so the marked run it leads to stays.
  fs::create_directory_symlink(outside + "/run", pkg + "/runs/linked");
  const auto outsideBefore = testkit::StoredFiles(outside);

  Result<size_t> removed = RemoveMarkedDirs(pkg, "runs", ".mark");
  ASSERT_TRUE(removed.ok()) << removed.error().Text();
  EXPECT_EQ(*removed, 1u);
  std::map<std::string, std::string> left = testkit::StoredFiles(pkg + "/runs");
  EXPECT_EQ(left.count("mine"), 0u);
  // The link itself must still be there under its own name.
  for (const char* kept : {"unmarked/scene/a.json", "record.json", "mark-linked/.mark", "linked"}) {
    EXPECT_EQ(left.count(kept), 1u) << kept;
  }
  EXPECT_EQ(testkit::StoredFiles(outside), outsideBefore);

  // The directory named, or one on the way to it, a link: nothing goes.
  const std::string linked = P("linked");
  fs::create_directories(linked);
  // Opening "runs" with O_NOFOLLOW fails with ELOOP, which counts as gone, so the result is 0 and
  // no error.
  fs::create_directory_symlink(outside, linked + "/runs");
  // "up/outside" reaches outside through a link on the way there, which openBelow refuses at "up".
  fs::create_directory_symlink(tmp_.Path(), linked + "/up");
  for (const char* dir : {"runs", "up/outside"}) {
    SCOPED_TRACE(dir);
    Result<size_t> none = RemoveMarkedDirs(linked, dir, ".mark");
    ASSERT_TRUE(none.ok()) << none.error().Text();
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(testkit::StoredFiles(outside), outsideBefore);
  }
  // ENOENT on the way counts as gone, so a missing directory gives 0 rather than an error.
  Result<size_t> missing = RemoveMarkedDirs(pkg, "none/here", ".mark");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, 0u);
}

TEST_F(TreeTest, RemoveMarkedFileRemovesOnlyARegularFileWithTheHead) {
  // Only a file whose first bytes equal these exactly counts as marked.
  const std::string head = "{\n  \"format\": \"mine\"";
  // The outside file begins with the head, so any link to it that was followed would pass the
  // check.
  const std::string outside = P("outside/store.db");
  testkit::WriteFile(outside, head + "\n}\n");
  // Each case plants something at a/store.db in a package of its own and states whether the call
  // should remove it.
  const struct {
    const char* name;
    std::function<void(const std::string& pkg)> plant;
    bool removed;
  } cases[] = {
      {"ours",
       [&](const std::string& pkg) {
         testkit::WriteFile(pkg + "/a/store.db", head + ",\n  \"x\": 1\n}\n");
       },
       true},
      {"another format",
       [&](const std::string& pkg) {
         // It has the same shape, but its bytes differ from the head.
         testkit::WriteFile(pkg + "/a/store.db", "{\n  \"format\": \"theirs\"\n}\n");
       },
       false},
      {"shorter than the head",
       [&](const std::string& pkg) { testkit::WriteFile(pkg + "/a/store.db", "{"); }, false},
      {"a link to ours",
       [&](const std::string& pkg) {
         fs::create_directories(pkg + "/a");
         // The O_NOFOLLOW open of a link fails, so the file it leads to is never read.
         fs::create_symlink(outside, pkg + "/a/store.db");
       },
       false},
      {"a directory on the way a link",
       [&](const std::string& pkg) {
         fs::create_directories(pkg);
         // The outside directory holds a matching store.db, but openBelow stops at the linked "a".
         fs::create_directory_symlink(P("outside"), pkg + "/a");
       },
       false},
      {"a FIFO",
       [&](const std::string& pkg) {
         fs::create_directories(pkg + "/a");
         // The open uses O_NONBLOCK, so this FIFO does not hang the call; fstat then shows it is
         // no regular file.
         ASSERT_EQ(::mkfifo((pkg + "/a/store.db").c_str(), 0644), 0);
       },
       false},
      {"nothing there", [&](const std::string& pkg) { fs::create_directories(pkg); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Naming each package after its case keeps the cases from meeting.
    const std::string pkg = P(std::string("pkg-") + c.name);
    c.plant(pkg);
    const auto before = testkit::StoredFiles(pkg);
    Result<bool> r = RemoveMarkedFile(pkg, "a/store.db", head);
    // Every refusal is false, not an error.
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, c.removed);
    if (c.removed) {
      EXPECT_FALSE(fs::exists(pkg + "/a/store.db"));
    } else {
      EXPECT_EQ(testkit::StoredFiles(pkg), before);
    }
    // The outside file stays byte for byte the same in every case.
    EXPECT_EQ(testkit::ReadFile(outside), head + "\n}\n");
  }
}

// A copy made of hard links: the same files, directories of its own with
// their bits, links as links, the names skipped left out; a file replaced
// in the copy stays as it was in the original.
TEST_F(TreeTest, LinkTreeSharesEveryFileAndNoDirectory) {
  const std::string from = P("from");
  const std::string to = P("to");
  testkit::WriteFile(from + "/text.fountain", "INT. ROOM - DAY\n");
  testkit::WriteFile(from + "/metadata/signals.jsonl", "{}\n");
  testkit::WriteFile(from + "/metadata/analysis/run/scene/a.json", "{}");
  // The skip below drops this directory, and skip is asked only about names directly in from.
  testkit::WriteFile(from + "/.git/HEAD", "ref: refs/heads/main\n");
  testkit::WriteFile(from + "/.skip-me", "");
  testkit::WriteFile(P("elsewhere/secret"), "not in the package");
  // The next line makes private 0500. LinkTree fills its copy as 0500 | S_IRWXU and gives it 0500
  // only at the end.
  fs::create_directories(from + "/private");
  ::chmod((from + "/private").c_str(), 0500);
  fs::create_directory_symlink(P("elsewhere"), from + "/metadata/linked");
  // linkat links the FIFO without opening it.
  ASSERT_EQ(::mkfifo((from + "/metadata/fifo").c_str(), 0644), 0);
  // LinkTree opens to and does not make it.
  fs::create_directories(to);

  Status st = LinkTree(from, to,
                       [](std::string_view name) { return name == ".git" || name == ".skip-me"; });
  ASSERT_TRUE(st.ok()) << st.error().Text();

  std::map<std::string, std::string> want = testkit::StoredFiles(from);
  // The starts_with drops .git and everything in it.
  std::erase_if(want,
                [](const auto& e) { return e.first.starts_with(".git") || e.first == ".skip-me"; });
  EXPECT_EQ(testkit::StoredFiles(to), want);
  // The same inode means the file is shared, not copied.
  for (const char* file :
       {"text.fountain", "metadata/signals.jsonl", "metadata/analysis/run/scene/a.json"}) {
    SCOPED_TRACE(file);
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat((from + "/" + file).c_str(), &a), 0);
    ASSERT_EQ(::stat((to + "/" + file).c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
  }
  // Each directory is new but keeps its bits, including private's 0500, which was restored after
  // it was filled.
  for (const char* dir : {"metadata", "metadata/analysis/run/scene", "private"}) {
    SCOPED_TRACE(dir);
    struct stat a {
    }, b{};
    ASSERT_EQ(::lstat((from + "/" + dir).c_str(), &a), 0);
    ASSERT_EQ(::lstat((to + "/" + dir).c_str(), &b), 0);
    EXPECT_TRUE(S_ISDIR(b.st_mode));
    EXPECT_NE(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_mode & 07777, b.st_mode & 07777);
  }
  EXPECT_TRUE(fs::is_symlink(to + "/metadata/linked"));
  // symlink_status looks at the FIFO itself.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(to + "/metadata/fifo")));

  // Replacing the file in the copy leaves the original it shared as it was.
  ASSERT_TRUE(WriteFileAtomic(to + "/text.fountain", "EXT. ROOF - NIGHT\n").ok());
  EXPECT_EQ(testkit::ReadFile(from + "/text.fountain"), "INT. ROOM - DAY\n");

  // A name the copy already holds fails the copy, naming it.
  const std::string again = P("again");
  testkit::WriteFile(again + "/text.fountain", "in the way");
  // A null skip skips nothing, because of the `skip &&` check. linkat then fails with EEXIST on
  // the first clash.
  Status clash = LinkTree(from, again, nullptr);
  ASSERT_FALSE(clash.ok());
  // The error names the path in from, not in to.
  EXPECT_EQ(clash.error().Text(), "link " + from + "/text.fountain: file exists");
}

}  // namespace
}  // namespace base::files
