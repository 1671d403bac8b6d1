/*
 * Tests base::paths in two groups. The first is table-driven cases for the lexical functions
 * (Clean, Join, Dir, Base, Ext, IsAbs, IsSafeComponent), which touch no file system. The second is
 * fixture tests that build a temporary tree of directories, files and symbolic links to check
 * Getwd, Abs, EvalSymlinks, FollowLinks and Canonical. The fixture resolves its temporary
 * directory with realpath, so expected paths built with P() match resolved results even when the
 * temporary root sits behind a link. Tests that chdir or set $PWD rely on TearDown to put both
 * back before the next test.
 */
#include "base/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/files.h"

namespace base::paths {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each pair is an input and its expected result. A ".." at the root stays at "/" ("/../abc" gives
// "/abc"), while a relative path keeps leading ".." ("abc/def/../../.." gives "..").
TEST(PathsTest, Clean) {
  const Pairs cases = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"...", "..."},
      {".../..", "."},
      {"a/.b/..c", "a/.b/..c"},
  };
  // The message names the input, so a failing row in the table can be found.
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << "Clean(\"" << in << "\")";
}

// Join has overloads for two, three and four elements, so each case lists its elements and the
// loop picks the overload by their count. All-empty inputs expect "" and not ".".
TEST(PathsTest, Join) {
  struct Case {
    std::vector<std::string> elems;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", "/a"}, "/a"},
      {{"/", ""}, "/"},
      {{"a/", "b"}, "a/b"},
      {{"a/", ""}, "a"},
      {{"", ""}, ""},
      {{"a", "b", "c"}, "a/b/c"},
      {{"a", "b/c"}, "a/b/c"},
      {{"a/b", "c"}, "a/b/c"},
      {{"a/b", "/c"}, "a/b/c"},
      {{"a/b", "../../../xyz"}, "../xyz"},
      {{"", "", ""}, ""},
      {{"a", "", "b", ""}, "a/b"},
      {{"/x", "..", "..", "y"}, "/y"},
  };
  for (const Case& c : cases) {
    std::string got;
    const auto& e = c.elems;
    // Only one of these assignments applies; a case of any other length leaves got empty.
    if (e.size() == 2) got = Join(e[0], e[1]);
    if (e.size() == 3) got = Join(e[0], e[1], e[2]);
    if (e.size() == 4) got = Join(e[0], e[1], e[2], e[3]);
    EXPECT_EQ(got, c.want) << testing::PrintToString(e);
  }
}

// A trailing slash is dropped before Base and Dir ("/foo/bar/baz/" gives base "baz"). Ext looks
// only at the final element, so "a.dir/b" has none, ".." and "." give ".", and ".bashrc" is all
// extension.
TEST(PathsTest, DirBaseExt) {
  struct Case {
    std::string in, dir, base, ext;
  };
  const std::vector<Case> cases = {
      {"/foo/bar/baz.js", "/foo/bar", "baz.js", ".js"},
      {"/foo/bar/baz", "/foo/bar", "baz", ""},
      {"/foo/bar/baz/", "/foo/bar/baz", "baz", ""},
      {"/dirty//path///", "/dirty/path", "path", ""},
      {"dev.txt", ".", "dev.txt", ".txt"},
      {"../todo.txt", "..", "todo.txt", ".txt"},
      {"..", ".", "..", "."},
      {".", ".", ".", "."},
      {"/", "/", "/", ""},
      {"", ".", ".", ""},
      {"main.test.js", ".", "main.test.js", ".js"},
      {"a.dir/b", "a.dir", "b", ""},
      {".bashrc", ".", ".bashrc", ".bashrc"},
  };
  for (const Case& c : cases) {
    // Names the input on each of the three expectations below.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Dir(c.in), c.dir);
    EXPECT_EQ(Base(c.in), c.base);
    EXPECT_EQ(Ext(c.in), c.ext);
  }
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_TRUE(IsAbs("/"));
  EXPECT_FALSE(IsAbs("a/b"));
  // An empty path counts as relative.
  EXPECT_FALSE(IsAbs(""));
}

// The NUL case is built with an explicit length of 3; a plain literal would stop at the NUL and
// test "a" instead.
TEST(PathsTest, IsSafeComponent) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},       {".hidden", true}, {"..x", true}, {"a b", true},
      {"", false},       {".", false},      {"..", false}, {"a/b", false},
      {"/", false},      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(IsSafeComponent(name), want) << name;
}

// A temporary tree; tests that change the working directory or $PWD restore
// both afterwards.
class PathsFsTest : public ::testing::Test {
 protected:
  // Records whether $PWD was set at all, since an unset variable must be restored by unsetting it,
  // not by setting it empty. A failed realpath or getcwd stops the test before it can run in an
  // unknown place.
  void SetUp() override {
    char real[PATH_MAX];
    ASSERT_NE(::realpath(tmp_.Path().c_str(), real), nullptr);
    dir_ = real;
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    const char* pwd = std::getenv("PWD");
    hadPwd_ = pwd != nullptr;
    if (hadPwd_) oldPwd_ = pwd;
  }
  // Restores the working directory first, then $PWD exactly as found.
  void TearDown() override {
    EXPECT_EQ(::chdir(oldCwd_.c_str()), 0);
    if (hadPwd_) {
      ::setenv("PWD", oldPwd_.c_str(), 1);
    } else {
      ::unsetenv("PWD");
    }
  }
  // Joins by plain concatenation rather than Join, so expected values do not depend on the code
  // under test.
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  // The target is stored as given; the system resolves a relative target from the link's own
  // directory, not from the working directory.
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), P(name).c_str()), 0) << name;
  }
  testkit::TempDir tmp_;
  // dir_ is the realpath of the temporary directory, the form that resolving functions return.
  std::string dir_, oldCwd_, oldPwd_;
  bool hadPwd_ = false;
};

// The working directory is real, alias is a link to it, and other is a different directory. $PWD
// is used when it names the same directory through alias. It is ignored when it names another
// directory, is relative or is unset, and the system's path P("real") comes back then.
TEST_F(PathsFsTest, GetwdPrefersPwdOnlyWhenItNamesTheDirectory) {
  ASSERT_TRUE(files::MkdirAll(P("real")).ok());
  ASSERT_TRUE(files::MkdirAll(P("other")).ok());
  Link("real", "alias");
  ASSERT_EQ(::chdir(P("real").c_str()), 0);

  ::setenv("PWD", P("alias").c_str(), 1);
  EXPECT_EQ(*Getwd(), P("alias"));
  ::setenv("PWD", P("other").c_str(), 1);
  EXPECT_EQ(*Getwd(), P("real"));
  ::setenv("PWD", "real", 1);  // relative: ignored
  EXPECT_EQ(*Getwd(), P("real"));
  ::unsetenv("PWD");
  EXPECT_EQ(*Getwd(), P("real"));

  ::setenv("PWD", P("alias").c_str(), 1);
  // Abs builds on Getwd, so with $PWD naming the alias the alias is kept. "x/../y" is cleaned to
  // "y" and gives P("alias/y"), "" gives the working directory itself, and an absolute input is
  // only cleaned.
  EXPECT_EQ(*Abs("x/../y"), P("alias/y"));
  EXPECT_EQ(*Abs(""), P("alias"));
  EXPECT_EQ(*Abs("/a/./b/"), "/a/b");
}

TEST_F(PathsFsTest, EvalSymlinks) {
  ASSERT_TRUE(files::MkdirAll(P("real/dir")).ok());
  ASSERT_TRUE(files::WriteFileAtomic(P("real/dir/f"), "x").ok());
  Link("real", "l");                 // relative link
  Link(P("real/dir"), "abs");        // absolute link
  Link("../l/dir", "real/up");       // relative link that climbs
  Link("l/dir/f", "lf");             // chain of links
  Link("loop2", "loop1");
  Link("loop1", "loop2");
  Link("nowhere", "dangling");

  // Each pair is an input and its fully resolved path. "real/up" climbs out through "../l/dir" and
  // still lands on real/dir.
  const Pairs ok = {
      {P("l"), P("real")},
      {P("l/dir/f"), P("real/dir/f")},
      {P("abs/f"), P("real/dir/f")},
      {P("real/up/f"), P("real/dir/f")},
      {P("lf"), P("real/dir/f")},
      {P("l/.."), dir_},  // ".." applies to the link's target
      {P("abs/.."), P("real")},
      {P("./real//dir/./"), P("real/dir")},
  };
  for (const auto& [in, want] : ok) {
    Result<std::string> r = EvalSymlinks(in);
    // ASSERT stops the loop on the first failure and prints the error text, since *r has no value
    // then.
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().Text();
    EXPECT_EQ(*r, want) << in;
  }

  // Relative input gives a relative result.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  // After the chdir, relative inputs come back relative. The chain lf -> l/dir/f ends as
  // "real/dir/f" without the tree's prefix.
  EXPECT_EQ(*EvalSymlinks("l/dir"), "real/dir");
  EXPECT_EQ(*EvalSymlinks("lf"), "real/dir/f");

  // A missing component reports the lstat of the first missing part (P("missing"), not the whole
  // path). A dangling link reports its target, resolved from the link's directory. A file used as
  // a directory gives a bare "not a directory".
  const Pairs bad = {
      {P("missing/x"), "lstat " + P("missing") + ": no such file or directory"},
      {P("dangling"), "lstat " + P("nowhere") + ": no such file or directory"},
      {P("real/dir/f/x"), "not a directory"},
      {P("loop1"), "EvalSymlinks: too many links"},
  };
  for (const auto& [in, want] : bad) {
    Result<std::string> r = EvalSymlinks(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Text(), want) << in;
  }
}

// FollowLinks leads where a file created through the name would land: a
// name that is no link stays as given; links are followed to their end, a
// dangling one to the file it names, each relative target from its own
// link's directory (".." after a link on the way as the system takes it).
TEST_F(PathsFsTest, FollowLinks) {
  // d links to real/dir, so "d/rel" reaches a link through a directory link. chain -> abs2 ->
  // real/dir/rel -> new ends dangling at real/dir/new.
  ASSERT_TRUE(files::MkdirAll(P("real/dir")).ok());
  ASSERT_TRUE(files::WriteFileAtomic(P("real/dir/f"), "x").ok());
  Link("real/dir", "d");              // a link to a directory on the way
  Link("real/dir/f", "lf");           // to an existing file
  Link(P("real/new"), "abs");         // dangling, absolute
  Link("new", "real/dir/rel");        // dangling, relative to real/dir
  Link("../new", "real/dir/up");      // dangling, climbing from real/dir
  Link("d/../new", "through");        // ".." after a link: real/new
  Link("abs2", "chain");              // a chain ending dangling
  Link(P("real/dir/rel"), "abs2");
  Link("missing/new", "nodir");       // into a directory that does not exist
  Link("loop2", "loop1");
  Link("loop1", "loop2");

  // A path that is not itself a link stays as given, even when an earlier part is a link ("d/f")
  // or it does not exist ("real/none"). For "d/rel" the link's relative target "new" is taken from
  // the directory the system resolves, real/dir, giving real/dir/new rather than d/new. "nodir"
  // keeps its missing directory.
  const Pairs ok = {
      {P("real/dir/f"), P("real/dir/f")},
      {P("real/none"), P("real/none")},
      {P("d/f"), P("d/f")},  // not itself a link: as given
      {P("lf"), P("real/dir/f")},
      {P("abs"), P("real/new")},
      {P("real/dir/rel"), P("real/dir/new")},
      {P("d/rel"), P("real/dir/new")},
      {P("real/dir/up"), P("real/new")},
      {P("through"), P("real/new")},
      {P("chain"), P("real/dir/new")},
      {P("nodir"), P("missing/new")},
  };
  for (const auto& [in, want] : ok) {
    Result<std::string> r = FollowLinks(in);
    // Prints the error text on failure, since *r then has no value.
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().Text();
    EXPECT_EQ(*r, want) << in;
  }
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  // A relative input gives a relative result here too.
  EXPECT_EQ(*FollowLinks("real/dir/rel"), "real/dir/new");

  // Failures take open(2)'s form with the input as given: a loop gives the ELOOP text, and a
  // regular file used as a directory gives the ENOTDIR text.
  const Pairs bad = {
      {P("loop1"), "open " + P("loop1") + ": too many levels of symbolic links"},
      {P("real/dir/f/x"), "open " + P("real/dir/f/x") + ": not a directory"},
  };
  for (const auto& [in, want] : bad) {
    Result<std::string> r = FollowLinks(in);
    // The message is built only when the assertion fails, that is when r holds a value, so *r is
    // valid there.
    ASSERT_FALSE(r.ok()) << in << " gave " << *r;
    EXPECT_EQ(r.error().Text(), want);
  }
}

// The working directory is real while $PWD names it through l. Existing paths resolve to real/...,
// surrounding white space is trimmed first, and relative inputs start from the working directory.
// A path with a missing part falls back to its absolute, cleaned form built on $PWD with the link
// kept ("new" gives P("l/new")).
TEST_F(PathsFsTest, Canonical) {
  ASSERT_TRUE(files::MkdirAll(P("real/dir")).ok());
  Link("real", "l");
  ASSERT_EQ(::chdir(P("real").c_str()), 0);
  ::setenv("PWD", P("l").c_str(), 1);
  const Pairs cases = {
      {P("l/dir"), P("real/dir")},
      {" \t" + P("l/dir/") + "\n", P("real/dir")},
      {"\u00a0" + P("l/dir") + "\u3000", P("real/dir")},  // Unicode white space
      {"dir", P("real/dir")},
      {".", P("real")},
      {P("l/missing/../x/"), P("l/x")},  // absent: absolute and cleaned, links kept
      {"new", P("l/new")},
  };
  for (const auto& [in, want] : cases) {
    Result<std::string> r = Canonical(in);
    // ASSERT stops here because *r below needs a value.
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(*r, want) << "Canonical(\"" << in << "\")";
  }
}

// A dangling link counts as missing and comes back as its own absolute path. Every other failure
// keeps EvalSymlinks' text.
TEST_F(PathsFsTest, CanonicalFailsUnlessThePathIsMissing) {
  ASSERT_TRUE(files::MkdirAll(P("real")).ok());
  ASSERT_TRUE(files::WriteFileAtomic(P("real/f"), "x").ok());
  Link("loop2", "loop1");
  Link("loop1", "loop2");
  Link("nowhere", "dangling");
  // A dangling link is a missing path: its absolute form, link kept.
  Result<std::string> dangling = Canonical(P("dangling"));
  ASSERT_TRUE(dangling.ok()) << dangling.error().Text();
  EXPECT_EQ(*dangling, P("dangling"));

  // The NUL case keeps "\0/x" by explicit length. The expected text holds the input unchanged, NUL
  // included, after "lstat ".
  const Pairs bad = {
      {P("real/f/sub"), "not a directory"},
      {P("loop1/x"), "EvalSymlinks: too many links"},
      {P("real") + std::string("\0/x", 3), "lstat " + P("real") + std::string("\0/x", 3) + ": invalid argument"},
  };
  for (const auto& [in, want] : bad) {
    Result<std::string> r = Canonical(in);
    ASSERT_FALSE(r.ok()) << in << " gave " << *r;
    // Compares the whole error text, so prefixes and errno wording must match exactly.
    EXPECT_EQ(r.error().Text(), want);
  }
}

}  // namespace
}  // namespace base::paths
