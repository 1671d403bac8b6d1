/*
 * Tests the git configuration check in two parts. ConfigIncludes is fed config texts and must
 * return exactly the include paths git would take, or git's "bad config line <n>" error.
 * CheckGitConfiguration runs on a package tree built afresh in a temporary directory for each
 * case, and its answer must match the expected refusal text. Cases that hand files to another user
 * id through lchown run only as root and are skipped otherwise.
 */
#include "internal/projects/git_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/process_helpers.h"
#include "testing/files.h"

namespace workbench::projects {
namespace {

// The include paths git takes from a configuration file, read by its rules.
TEST(ConfigIncludesTest, FindsThePathsGitIncludes) {
  using Paths = std::vector<std::string>;
  // name labels the case in the trace, text is the whole file, and paths are the expected values
  // in order. For "quoted", the value keeps "#" and ";" inside quotes, and the blank between the
  // two quoted parts plus the one inside the second give "d#e;f  g". For "a NUL ends the value",
  // the explicit length of 20 keeps the NUL and stops after "b"; next() supplies the final line
  // feed.
  struct Case {
    std::string name;
    std::string text;
    Paths paths;
  } cases[] = {
      {"plain", "[include]\n\tpath = a.inc\n", {"a.inc"}},
      {"any case", "[InClude]\n\tPATH = a\n", {"a"}},
      {"conditional", "[includeIf \"gitdir:/x/\"]\n\tpath = b\n[includeif \"onbranch:m\"]\npath=c",
       {"b", "c"}},
      {"old subsection form", "[include.sub]\npath = d\n", {"d"}},
      {"several", "[include]\npath = 1\npath = 2\n[core]\nbare = false\n[include]\npath = 3\n",
       {"1", "2", "3"}},
      {"other sections and names", "[other]\npath = x\n[include]\nnotpath = y\n[includes]\npath = z\n",
       {}},
      {"a section resets the name", "[include]\n[core]\npath = x\n", {}},
      {"comments", "# [include]\n; path = no\n[include] ; here\n\tpath = c # trailing\n", {"c"}},
      {"quoted", "[include]\npath = \"d#e;f\" \" g\"\n", {"d#e;f  g"}},
      {"escapes", "[include]\npath = a\\\"b\\\\c\\td\\ne\\bf\n", {"a\"b\\c\td\ne\bf"}},
      {"continued line", "[include]\npath = fo\\\no\n", {"foo"}},
      {"continued inside quotes", "[include]\npath = \"fo\\\no\"\n", {"foo"}},
      {"white space", "[include]\npath =   a  b\t c  \n", {"a  b  c"}},
      {"CRLF", "[include]\r\n\tpath = crlf\r\n", {"crlf"}},
      {"byte order mark", "\xef\xbb\xbf[include]\npath=bom", {"bom"}},
      {"no line feed at the end", "[include]\npath = end", {"end"}},
      {"a bare key is no path", "[include]\npath\n", {}},
      {"a quoted subsection", "[includeIf \"a\\\"b\"]\npath = e\n", {"e"}},
      {"a NUL ends the value", std::string("[include]\npath = a\0b\n", 20), {"a"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every text here is one git accepts, so an error fails the case outright rather than
    // comparing paths.
    base::Result<Paths> got = ConfigIncludes(c.text);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.paths);
  }
}

// Where git refuses the file, so does the reader: it cannot say what the
// rest of the file would include.
TEST(ConfigIncludesTest, RefusesWhatGitRefuses) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[include\npath = x\n", "bad config line 1"},
      {"[include]\npath = \"open\n", "bad config line 2"},
      {"[include]\npath = a\\q\n", "bad config line 2"},
      {"[include]\n= x\n", "bad config line 2"},
      {"[include]\npath # x\n", "bad config line 2"},
      {"[sec \"sub\" x]\n", "bad config line 1"},
      {"[sec \"open]\n", "bad config line 1"},
      {"\xef\xbbx", "bad config line 1"},
      {"[]\n", "bad config line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Only the error text is compared: a refused file yields no include list at all.
    base::Result<std::vector<std::string>> got = ConfigIncludes(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

// Every file git takes the repository's configuration from, nested
// includes, commondir and config.worktree included, must be the user's
// own; the answer names the first that is not.
TEST(CheckGitConfigurationTest, NamesTheFileAnotherUserCouldChange) {
  // Giving a file to another owner needs privilege, so cases marked needsRoot are skipped unless
  // the effective user id is 0.
  const bool root = ::geteuid() == 0;
  testkit::TempDir tmp;
  const std::string dir = tmp.Path();
  const std::string pkg = dir + "/p.zezi";
  const std::string git = pkg + "/.git";
  // This directory becomes another user's only in cases that call give on it.
  const std::string theirs = dir + "/theirs";  // a directory of another user
  // HOME points into the temporary directory, so "~/x.inc" expands to dir/home/x.inc, and the
  // user's real home is never read.
  base::testing::ScopedEnv home("HOME", (dir + "/home").c_str());
  auto put = [](const std::string& path, const std::string& text) { testkit::WriteFile(path, text); };
  // lchown changes the owner of a link itself rather than its target; 65534 serves only as some
  // user id other than the test's.
  auto give = [](const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path; };
  // Creates the link's parent directory first, because symlink does not create missing
  // directories.
  auto link = [](const std::string& target, const std::string& path) {
    testkit::MakeDir(path.substr(0, path.rfind('/')));
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  };
  auto include = [](const std::string& path) { return "[include]\n\tpath = " + path + "\n"; };
  // A harmless body with no include, used wherever a file only needs to exist.
  const std::string core = "[core]\n\trepositoryformatversion = 0\n";
  // refused is the exact answer expected. For example, a config that includes "config" names
  // itself again at every level until depth 11 passes kMaxIncludeDepth. Likewise, core's two lines
  // followed by "[include" put the bad line at 3.
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string refused;  // "" when git may run
    bool needsRoot = false;
  } cases[] = {
      {"own configuration", [&] { put(git + "/config", core); }, ""},
      {"no configuration file", [&] { testkit::MakeDir(git); }, ""},
      {"own include", [&] { put(git + "/config", core + include(dir + "/mine.inc"));
         // mine.inc is an absolute path, and the test user owns it, so the walk descends and
         // passes.
         put(dir + "/mine.inc", core); }, ""},
      {"missing include", [&] { put(git + "/config", include(dir + "/none/missing.inc")); }, ""},
      {"own include chain, relative",
       [&] { put(git + "/config", include("../inc/a")); put(pkg + "/inc/a", include("b"));
         // "../inc/a" joins to .git/../inc/a, and its "b" joins to that file's directory,
         // .git/../inc/b; both are the user's.
         put(pkg + "/inc/b", core); }, ""},
      {"config a link", [&] { put(dir + "/real", core); link(dir + "/real", git + "/config"); },
       "configuration file is a symbolic link: " + git + "/config"},
      {"config a link to another user's file",
       [&] { put(theirs + "/config", core); give(theirs + "/config"); give(theirs);
         // The link at .git/config is refused as a link before where it points matters.
         link(theirs + "/config", git + "/config"); },
       "configuration file is a symbolic link: " + git + "/config", true},
      {"include of another user's file",
       [&] { put(git + "/config", include(dir + "/their.inc")); put(dir + "/their.inc", core);
         give(dir + "/their.inc"); },
       "configuration file owned by another user: " + dir + "/their.inc", true},
      {"include in another user's directory",
       [&] { put(git + "/config", include(theirs + "/x.inc")); put(theirs + "/x.inc", core);
         // x.inc stays the user's, but its directory does not, so the answer names the directory.
         give(theirs); },
       "configuration file in a directory other users can change: " + theirs, true},
      {"include a link", [&] { put(git + "/config", include(dir + "/l.inc")); put(dir + "/real", core);
         link(dir + "/real", dir + "/l.inc"); },
       "configuration file is a symbolic link: " + dir + "/l.inc"},
      {"include not a regular file", [&] { put(git + "/config", include(dir)); },
       "configuration file is not a regular file: " + dir},
      {"chain ending at another user's file",
       [&] { put(git + "/config", include("../a.inc")); put(pkg + "/a.inc", include("sub/b.inc"));
         // The paths join without cleaning: .git/../a.inc includes .git/../sub/b.inc, which
         // includes .git/../sub/c.inc, and the refusal shows that last path as joined.
         put(pkg + "/sub/b.inc", include("c.inc")); put(pkg + "/sub/c.inc", core);
         give(pkg + "/sub/c.inc"); },
       "configuration file owned by another user: " + git + "/../sub/c.inc", true},
      {"relative include resolved from the including file",
       [&] { put(git + "/config", include("../a.inc")); put(pkg + "/a.inc", include("b.inc"));
         // Mode 0666 lets other users write b.inc, which is refused without root; it is reached as
         // .git/../b.inc because a.inc lies in .git/..
         put(pkg + "/b.inc", core); ASSERT_EQ(::chmod((pkg + "/b.inc").c_str(), 0666), 0); },
       "configuration file writable by other users: " + git + "/../b.inc"},
      {"includeIf whatever its condition",
       [&] { put(git + "/config", "[includeIf \"onbranch:nowhere\"]\n\tpath = " + dir + "/their.inc\n");
         // The branch condition can never hold, yet the included file is still checked.
         put(dir + "/their.inc", core); give(dir + "/their.inc"); },
       "configuration file owned by another user: " + dir + "/their.inc", true},
      {"include from the home directory",
       [&] { put(git + "/config", include("~/x.inc")); put(dir + "/home/x.inc", core);
         // Mode 0646 gives others write access, and the path in the answer is the expansion of
         // "~", not "~" itself.
         ASSERT_EQ(::chmod((dir + "/home/x.inc").c_str(), 0646), 0); },
       "configuration file writable by other users: " + dir + "/home/x.inc"},
      {"missing include in a directory all may write",
       [&] { put(git + "/config", include(dir + "/open/x.inc")); testkit::MakeDir(dir + "/open");
         // The include is missing, but its directory has mode 01777, so any user could create it
         // there; the sticky bit does not stop creation.
         ASSERT_EQ(::chmod((dir + "/open").c_str(), 01777), 0); },
       "configuration file in a directory other users can change: " + dir + "/open"},
      {"includes in a circle",
       [&] { put(git + "/config", include("config")); },
       "configuration file cannot be checked: includes nested deeper than 10: " + git + "/config"},
      {"a line git refuses", [&] { put(git + "/config", core + "[include\n"); },
       "configuration file cannot be checked: bad config line 3 in " + git + "/config"},
      {"an include git cannot expand", [&] { put(git + "/config", include("~nosuchuser-tavik/x")); },
       "configuration file cannot be checked: could not expand include path '~nosuchuser-tavik/x' in " +
           git + "/config"},
      {"config.worktree of another user",
       [&] { put(git + "/config", core); put(git + "/config.worktree", core);
         // config.worktree is checked even though core sets no worktreeConfig extension.
         give(git + "/config.worktree"); },
       "configuration file owned by another user: " + git + "/config.worktree", true},
      // A linked worktree's git directory, reached through a link: its
      // commondir names the directory whose configuration applies.
      {"worktree whose common configuration includes another user's file",
       [&] { put(dir + "/main/.git/config", include(dir + "/their.inc"));
         // The package's .git is a link to main/.git/worktrees/w, and its commondir "../.."
         // resolves through that link to main/.git, whose config includes their.inc.
         put(dir + "/their.inc", core); give(dir + "/their.inc");
         put(dir + "/main/.git/worktrees/w/commondir", "../..\n");
         link(dir + "/main/.git/worktrees/w", git); },
       "configuration file owned by another user: " + dir + "/their.inc", true},
      {"worktree with an own common configuration",
       [&] { put(dir + "/main/.git/config", core); put(dir + "/main/.git/worktrees/w/commondir", "../..\n");
         // Same layout with a harmless common config; .git/config through the link is missing and
         // passes.
         link(dir + "/main/.git/worktrees/w", git); }, ""},
      {"commondir in another user's directory",
       [&] { put(git + "/config", core); put(git + "/commondir", theirs + "\n");
         // An absolute commondir pointing into another user's directory makes its config file
         // refused by directory.
         put(theirs + "/config", core); give(theirs); },
       "configuration file in a directory other users can change: " + theirs, true},
      {"commondir a link", [&] { put(git + "/config", core); put(dir + "/real", "../x\n");
         // commondir is read through ReadOwnFile too, so a link there is refused before its
         // contents are used.
         link(dir + "/real", git + "/commondir"); },
       "configuration file is a symbolic link: " + git + "/commondir"},
  };
  // Each case starts from a fresh tree: every name any case may create under the temporary
  // directory is removed, then the package and home directories are made again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    for (const char* d : {"p.zezi", "theirs", "main", "home", "open", "real", "mine.inc",
                          "their.inc", "l.inc", "none"}) {
      (void)base::files::RemoveAll(dir + "/" + d);
    }
    testkit::MakeDir(pkg);
    testkit::MakeDir(dir + "/home");
    c.plant();
    // The same expected text also covers the passing cases, where the answer must be empty.
    EXPECT_EQ(CheckGitConfiguration(pkg), c.refused);
  }
}

}  // namespace
}  // namespace workbench::projects
