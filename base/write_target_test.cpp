#include "base/write_target.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/testing/process_helpers.h"
#include "testing/files.h"

namespace base::files {
namespace {

constexpr const char* kUnsafe =
    ": a link owned by another user in a sticky, world-writable directory";

// nobodyUid: the uid of the user "nobody", who plays another local user.
std::optional<uid_t> nobodyUid() {
  struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr || pw->pw_uid == ::geteuid()) return std::nullopt;
  return pw->pw_uid;
}

class WriteTargetTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(::chdir(oldCwd_.c_str()), 0); }
  const std::string oldCwd_ = std::filesystem::current_path().string();
  testkit::TempDir tmp_;
  // The directory with its links resolved: targets are named that way.
  const std::string dir_ = *paths::EvalSymlinks(tmp_.Path());
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), P(name).c_str()), 0) << name;
  }
  // Owned: `name` (a link itself, never its target) handed to `uid`.
  void Owned(const std::string& name, uid_t uid) {
    ASSERT_EQ(::lchown(P(name).c_str(), uid, static_cast<gid_t>(-1)), 0) << name;
  }
  std::string Get(const std::string& name) {
    Result<std::string> r = ReadFile(P(name));
    return r.ok() ? *r : "<" + r.error().Text() + ">";
  }
};

// A link is followed as the kernel follows one under fs.protected_symlinks:
// in a sticky, world-writable directory only the link of this user or of
// the directory's owner; another user's is refused there, wherever it
// leads, at the end of the path or on the way, and nothing is written; the
// same link elsewhere is followed. A link of one's own leads to a file not
// yet present too.
TEST_F(WriteTargetTest, LinksAreFollowedAsTheKernelWould) {
  const std::optional<uid_t> nobody = nobodyUid();
  const bool root = ::geteuid() == 0;
  testkit::WriteFile(P("away/old.txt"), "old");
  testkit::MakeDir(P("sticky"));
  testkit::MakeDir(P("open"));
  testkit::MakeDir(P("theirs"));
  ASSERT_EQ(::chmod(P("sticky").c_str(), 01777), 0);
  ASSERT_EQ(::chmod(P("open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(P("theirs").c_str(), 01777), 0);

  struct Case {
    std::string name;
    std::string out;
    std::string written;  // the file written; empty: refused
    std::string refused;  // the link named in the refusal
    bool theirs;          // needs another user (root, and nobody)
  };
  const std::vector<Case> cases = {
      {"our link to a file", P("sticky/own-file"), P("away/old.txt"), "", false},
      {"our dangling link", P("sticky/own-new"), P("away/new-own.txt"), "", false},
      {"their link to a file", P("sticky/their-file"), "", P("sticky/their-file"), true},
      {"their dangling link", P("sticky/their-new"), "", P("sticky/their-new"), true},
      {"their link on the way", P("sticky/their-dir/new-way.txt"), "", P("sticky/their-dir"), true},
      {"their link after ours", P("away/chain"), "", P("sticky/their-file"), true},
      {"their link in a non-sticky directory", P("open/their-file"), P("away/old.txt"), "", true},
      {"their dangling link in a non-sticky directory", P("open/their-new"), P("away/new-open.txt"),
       "", true},
      {"the directory owner's link", P("theirs/owner-new"), P("away/new-owner.txt"), "", true},
  };
  if (root && nobody) {
    ASSERT_EQ(::chown(P("theirs").c_str(), *nobody, static_cast<gid_t>(-1)), 0);
  }
  Link(P("away/old.txt"), "sticky/own-file");
  Link(P("away/new-own.txt"), "sticky/own-new");
  Link(P("away/old.txt"), "sticky/their-file");
  Link(P("away/new-their.txt"), "sticky/their-new");
  Link(P("away"), "sticky/their-dir");
  Link("../sticky/their-file", "away/chain");
  Link(P("away/old.txt"), "open/their-file");
  Link("../away/new-open.txt", "open/their-new");
  Link(P("away/new-owner.txt"), "theirs/owner-new");
  if (root && nobody) {
    for (const char* name : {"sticky/their-file", "sticky/their-new", "sticky/their-dir",
                             "open/their-file", "open/their-new", "theirs/owner-new"}) {
      Owned(name, *nobody);
    }
  }

  int skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.theirs && !(root && nobody)) {
      ++skipped;
      continue;
    }
    const auto before = testkit::StoredFiles(dir_);
    Result<WriteTarget> t = WriteTarget::Resolve(c.out);
    if (!c.refused.empty()) {
      ASSERT_FALSE(t.ok()) << t->Path();
      EXPECT_EQ(t.error().Text(), "refusing to follow " + c.refused + kUnsafe);
      EXPECT_TRUE(t.error().Is(&kErrUnsafeLink));
      EXPECT_EQ(testkit::StoredFiles(dir_), before);
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_EQ(t->Path(), c.written);
    EXPECT_FALSE(t->IsStream());
    ASSERT_TRUE(t->Replace("new " + c.name, 0644).ok());
    EXPECT_EQ(testkit::ReadFile(c.written), "new " + c.name);
    EXPECT_TRUE(std::filesystem::is_symlink(c.out)) << "the link stays a link";
  }
  EXPECT_FALSE(std::filesystem::exists(P("away/new-their.txt")));
  if (skipped > 0) {
    GTEST_SKIP() << skipped << " cases need another user's links (lchown to nobody), "
                 << "which only root can make";
  }
}

// A device is written as a stream, through a link as well; a link in /proc
// that names no path (a pipe's descriptor) is opened as the kernel follows
// it.
TEST_F(WriteTargetTest, DevicesAndDescriptorsAreStreams) {
  Link("/dev/null", "null");
  for (const std::string& out : {std::string("/dev/null"), P("null")}) {
    Result<WriteTarget> t = WriteTarget::Resolve(out);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_TRUE(t->IsStream()) << out;
    Result<std::optional<Fd>> fd = t->OpenStream();
    ASSERT_TRUE(fd.ok()) << fd.error().Text();
    ASSERT_TRUE(fd->has_value());
    EXPECT_TRUE(fd::WriteAll((*fd)->get(), "x", out).ok());
  }

  Result<fd::Pipe> pipe = fd::MakePipe();
  ASSERT_TRUE(pipe.ok());
  Result<WriteTarget> t =
      WriteTarget::Resolve("/proc/self/fd/" + std::to_string(pipe->Write.get()));
  ASSERT_TRUE(t.ok()) << t.error().Text();
  ASSERT_TRUE(t->IsStream());
  Result<std::optional<Fd>> fd = t->OpenStream();
  ASSERT_TRUE(fd.ok()) << fd.error().Text();
  ASSERT_TRUE(fd->has_value());
  ASSERT_TRUE(fd::WriteAll((*fd)->get(), "through the pipe", "pipe").ok());
  (*fd)->Close();
  pipe->Write.Close();
  Result<std::string> got = fd::ReadAll(pipe->Read.get(), "pipe");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "through the pipe");
}

// Failures name what open(2) would: the path as the links at its end spell
// it for a missing or file-typed name on the way, the path as given for a
// loop.
TEST_F(WriteTargetTest, FailuresNameThePath) {
  testkit::WriteFile(P("file"), "x");
  testkit::MakeDir(P("dir"));
  Link(P("none/new.txt"), "into-missing");
  Link("loop2", "loop1");
  Link("loop1", "loop2");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {P("loop1"), "open " + P("loop1") + ": too many levels of symbolic links"},
      {P("file/x"), "open " + P("file/x") + ": not a directory"},
      {P("file/"), "open " + P("file/") + ": not a directory"},
      {P("new/"), "open " + P("new/") + ": is a directory"},
  };
  for (const auto& [out, want] : cases) {
    Result<WriteTarget> t = WriteTarget::Resolve(out);
    ASSERT_FALSE(t.ok()) << out << " gave " << t->Path();
    EXPECT_EQ(t.error().Text(), want);
  }
  // Below a missing directory the place is known as far as it exists, for
  // a judge of where it would lie, and every write fails.
  for (const std::string& out : {P("none/new.txt"), P("into-missing")}) {
    SCOPED_TRACE(out);
    Result<WriteTarget> t = WriteTarget::Resolve(out);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    ASSERT_TRUE(t->Missing().has_value());
    const std::string want = "open " + P("none/new.txt") + ": no such file or directory";
    EXPECT_EQ(t->Missing()->Text(), want);
    EXPECT_EQ(t->Path(), P("none/new.txt"));
    EXPECT_EQ(t->Name(), "none");
    EXPECT_TRUE(t->Within(*Stat(dir_)));
    Status w = t->Replace("x", 0644);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().Text(), want);
  }
  EXPECT_FALSE(std::filesystem::exists(P("none")));

  // A directory is found, and refuses to be written as a stream.
  Result<WriteTarget> t = WriteTarget::Resolve(P("dir"));
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->IsStream());
  Result<std::optional<Fd>> fd = t->OpenStream();
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().Text(), "open " + P("dir") + ": is a directory");
}

// ".." is taken from the directory reached, after a link as well; a
// relative path from the working directory.
TEST_F(WriteTargetTest, DotDotAndRelativePaths) {
  testkit::MakeDir(P("real/inner"));
  testkit::MakeDir(P("other"));
  Link(P("real/inner"), "other/in");
  Result<WriteTarget> t = WriteTarget::Resolve(P("other/in/../new.txt"));
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(t->Path(), P("real/new.txt"));

  ASSERT_EQ(::chdir(P("other").c_str()), 0);
  t = WriteTarget::Resolve("in/rel.txt");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(t->Path(), P("real/inner/rel.txt"));
  ASSERT_TRUE(t->Replace("rel", 0600).ok());
  EXPECT_EQ(Get("real/inner/rel.txt"), "rel");
  EXPECT_EQ(std::filesystem::status(P("real/inner/rel.txt")).permissions(),
            std::filesystem::perms(0600));
}

// What was found is what is written: a link on the way changed after the
// look (to lead to another file) cannot send the write elsewhere, and a link
// put at the name itself is replaced, never written through.
TEST_F(WriteTargetTest, TheWriteLandsWhereTheLookWas) {
  testkit::WriteFile(P("harmless/report.md"), "harmless");
  testkit::WriteFile(P("kept/log.jsonl"), "the history\n");
  Link(P("harmless"), "way");
  Result<WriteTarget> t = WriteTarget::Resolve(P("way/report.md"));
  ASSERT_TRUE(t.ok()) << t.error().Text();
  ASSERT_EQ(::unlink(P("way").c_str()), 0);
  Link(P("kept"), "way");
  ASSERT_EQ(::rename(P("kept/log.jsonl").c_str(), P("kept/report.md").c_str()), 0);
  ASSERT_TRUE(t->Replace("the report", 0644).ok());
  EXPECT_EQ(Get("harmless/report.md"), "the report");
  EXPECT_EQ(Get("kept/report.md"), "the history\n");

  t = WriteTarget::Resolve(P("harmless/report.md"));
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(::unlink(P("harmless/report.md").c_str()), 0);
  Link(P("kept/report.md"), "harmless/report.md");
  ASSERT_TRUE(t->Replace("again", 0644).ok());
  EXPECT_FALSE(std::filesystem::is_symlink(P("harmless/report.md")));
  EXPECT_EQ(Get("harmless/report.md"), "again");
  EXPECT_EQ(Get("kept/report.md"), "the history\n");

  // A regular file put where a FIFO was is replaced, not cut in place.
  testkit::WriteFile(P("kept/stream"), "kept");
  ASSERT_EQ(::mkfifo(P("harmless/stream").c_str(), 0600), 0);
  t = WriteTarget::Resolve(P("harmless/stream"));
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t->IsStream());
  ASSERT_EQ(::unlink(P("harmless/stream").c_str()), 0);
  ASSERT_EQ(::link(P("kept/stream").c_str(), P("harmless/stream").c_str()), 0);
  Result<std::optional<Fd>> fd = t->OpenStream();
  ASSERT_TRUE(fd.ok()) << fd.error().Text();
  EXPECT_FALSE(fd->has_value());
  EXPECT_EQ(Get("kept/stream"), "kept");
}

// Within walks up from the directory held, by device and inode.
TEST_F(WriteTargetTest, Within) {
  testkit::MakeDir(P("a/b/c"));
  testkit::MakeDir(P("elsewhere"));
  Link(P("a/b"), "elsewhere/b");
  Result<WriteTarget> t = WriteTarget::Resolve(P("elsewhere/b/c/new.txt"));
  ASSERT_TRUE(t.ok()) << t.error().Text();
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    EXPECT_TRUE(t->Within(*Stat(P(dir)))) << dir;
  }
  EXPECT_FALSE(t->Within(*Stat(P("elsewhere"))));
}

// Replace keeps WriteFileAtomic's ways with temporary files: those of the
// same name whose writer is gone are removed first, and none is left.
TEST_F(WriteTargetTest, ReplaceRemovesStaleTemporaries) {
  testkit::MakeDir(P("out"));
  const std::string dead = ".r.md.tmp-" + std::to_string(base::testing::DeadPid()) + "-abcdef";
  testkit::WriteFile(P("out/" + dead), "cut");
  Result<WriteTarget> t = WriteTarget::Resolve(P("out/r.md"));
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t->Replace("whole", 0644).ok());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(P("out"))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"r.md"});
  EXPECT_EQ(Get("out/r.md"), "whole");
}

}  // namespace
}  // namespace base::files
