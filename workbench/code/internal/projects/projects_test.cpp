#include "internal/projects/projects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "base/testing/process_helpers.h"
#include "internal/projects/testing/hostile_repo.h"
#include "testing/files.h"
#include "testing/process.h"

namespace workbench::projects {
namespace {

using base::testing::ScopedEnv;

std::string realGit() {
  base::Result<std::string> g = base::process::LookPath("git");
  return g ? *g : "";
}

class ProjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    git_ = realGit();
    if (git_.empty()) GTEST_SKIP() << "git is not installed";
    std::string tmpl = ::testing::TempDir() + "wbprojects-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(base::files::MkdirAll(P("home")).ok());
    ASSERT_TRUE(base::files::MkdirAll(P("projects")).ok());
    // git sees neither the machine's nor the user's configuration.
    home_.emplace("HOME", P("home").c_str());
    noSystem_.emplace("GIT_CONFIG_NOSYSTEM", "1");
    noGlobal_.emplace("GIT_CONFIG_GLOBAL", "/dev/null");
  }
  void TearDown() override {
    noGlobal_.reset();
    noSystem_.reset();
    home_.reset();
    if (!dir_.empty()) (void)base::files::RemoveAll(dir_);
  }

  std::string P(std::string_view rel) const { return base::paths::Join(dir_, rel); }
  std::string Pkg(std::string_view name) const { return base::paths::Join(dir_, "projects", name); }

  void Put(const std::string& path, std::string_view data) {
    ASSERT_TRUE(base::files::MkdirAll(base::paths::Dir(path)).ok());
    ASSERT_TRUE(base::files::WriteFileAtomic(path, data).ok()) << path;
  }
  void Mkdir(const std::string& path) { ASSERT_TRUE(base::files::MkdirAll(path).ok()) << path; }

  // Git: runs git in `repo` with a fixed identity; the test fails if it fails.
  std::string Git(const std::string& repo, std::vector<std::string> args) {
    std::vector<std::string> argv = {"-c", "user.name=Test",
                                     "-c", "user.email=test@example.com",
                                     "-c", "init.defaultBranch=main",
                                     "-c", "commit.gpgSign=false",
                                     "-C", repo};
    argv.insert(argv.end(), args.begin(), args.end());
    base::Result<base::process::CombinedResult> r = base::process::CombinedOutput({git_, argv});
    EXPECT_TRUE(r.ok() && r->Status.Success())
        << "git " << args[0] << ": " << (r.ok() ? r->Output : r.error().Text());
    return r.ok() ? r->Output : "";
  }

  // A repository with one committed file "tracked.txt" (three lines).
  void InitRepo(const std::string& pkg) {
    Git(pkg, {"init", "--quiet"});
    Put(pkg + "/tracked.txt", "one\ntwo\nthree\n");
    Git(pkg, {"add", "tracked.txt"});
    Git(pkg, {"commit", "--quiet", "-m", "first"});
  }

  static void SetMtime(const std::string& path, int64_t unixSeconds) {
    struct timespec ts[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  // Hostile: repositories as a stranger might hand them over, planted with
  // this fixture's git.
  testing::HostileRepo Hostile() {
    return testing::HostileRepo(
        dir_, [this](const std::string& repo, const std::vector<std::string>& args, bool check) {
          if (check) return Git(repo, args);
          base::process::Command cmd(git_, args);
          cmd.Dir = repo;
          base::Result<base::process::CombinedResult> r = base::process::CombinedOutput(cmd);
          return r.ok() ? r->Output : std::string();
        });
  }

  base::Result<std::vector<domain::Project>> Discover(std::string* warnings = nullptr) {
    std::ostringstream w;
    std::stop_source never;
    auto r = DiscoverProjects(never.get_token(), P("projects"), &w);
    if (warnings != nullptr) *warnings = w.str();
    return r;
  }

  domain::Project Read(const std::string& pkg) {
    base::Result<domain::Project> p = ReadProjectMetadata(pkg);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p.ok() ? *p : domain::Project{};
  }

  std::string git_, dir_;
  std::optional<ScopedEnv> home_, noSystem_, noGlobal_;
};

std::vector<std::string> titles(const std::vector<domain::Project>& ps) {
  std::vector<std::string> out;
  for (const domain::Project& p : ps) out.push_back(p.Title);
  return out;
}

TEST_F(ProjectsTest, ListsPackagesNewestFirstWithTheirTitles) {
  const int64_t today = 1'800'000'000;
  const int64_t yesterday = today - 86400;
  Mkdir(Pkg("Old.zezi"));
  Put(Pkg("film/manifest.json"), R"({"title":"Film.zezi"})");
  Mkdir(Pkg("notes"));                                 // no manifest: not a package
  Put(Pkg("file.zezi"), "a file, not a directory");    // not a package
  Put(Pkg("blank/manifest.json"), R"({"title":""})");  // falls back to the name
  Put(Pkg("number/manifest.json"), R"({"title":3})");
  Put(Pkg("broken.zezi/manifest.json"), "{");
  Put(Pkg("array/manifest.json"), "[]");
  Mkdir(Pkg("Upper.ZEZI"));  // the extension is case-sensitive
  ASSERT_EQ(::symlink(Pkg("Old.zezi").c_str(), Pkg("link.zezi").c_str()), 0);
  SetMtime(Pkg("Old.zezi"), yesterday);
  SetMtime(Pkg("film"), today);
  for (const char* name : {"blank", "number", "broken.zezi", "array"}) {
    SetMtime(Pkg(name), yesterday - 100);  // equal times: ordered by name
  }

  std::string warnings;
  auto r = Discover(&warnings);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(titles(*r),
            (std::vector<std::string>{"Film", "Old", "array", "blank", "broken", "number"}));
  EXPECT_EQ(warnings, "");
  const domain::Project& film = r->front();
  EXPECT_EQ(film.Path, Pkg("film"));
  EXPECT_EQ(film.LastModified.UnixSeconds(), today);
  EXPECT_TRUE(film.Parsed);
  EXPECT_FALSE(film.GitRepo);

  EXPECT_TRUE(IsZEZI(Pkg("Old.zezi")));
  EXPECT_TRUE(IsZEZI(Pkg("link.zezi")));  // links are followed here
  EXPECT_FALSE(IsZEZI(Pkg("notes")));
  EXPECT_FALSE(IsZEZI(Pkg("file.zezi")));
  EXPECT_FALSE(IsZEZI(Pkg("Upper.ZEZI")));
  EXPECT_FALSE(IsZEZI(Pkg("missing.zezi")));
}

TEST_F(ProjectsTest, DirectoryErrorsAndEmptyDirectory) {
  auto r = Discover();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());

  std::stop_source never;
  r = DiscoverProjects(never.get_token(), P("missing"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "projects directory not found: " + P("missing"));
  Put(P("plain"), "x");
  r = DiscoverProjects(never.get_token(), P("plain"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "projects directory not found: " + P("plain"));

  base::Result<domain::Project> gone = ReadProjectMetadata(Pkg("gone.zezi"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(),
            "failed to stat project: stat " + Pkg("gone.zezi") + ": no such file or directory");
}

TEST_F(ProjectsTest, EntityCounts) {
  struct Case {
    std::string content;  // "" leaves the file missing
    int want;
  };
  const Case cases[] = {
      {R"({"scenes":[{"id":"a"},{"id":"b"},{"id":"c"}]})", 3},
      {R"([1,2,3])", 3},
      {"", 0},
      {"null", 0},
      {R"({"scenes":null})", 0},
      {R"({"scenes":{"a":1}})", 0},
      {R"({"Scenes":[1]})", 0},
      {R"({"other":[1]})", 0},
      {"not json", 0},
      {R"("text")", 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string pkg = Pkg("p" + std::to_string(i++) + ".zezi");
    Mkdir(pkg + "/metadata");
    if (!c.content.empty()) Put(pkg + "/metadata/scenes.json", c.content);
    EXPECT_EQ(Read(pkg).SceneCount, c.want) << c.content;
  }
  std::string pkg = Pkg("all.zezi");
  Put(pkg + "/metadata/characters.json", R"({"characters":[1,2]})");
  Put(pkg + "/metadata/locations.json", R"([1,2,3,4])");
  domain::Project p = Read(pkg);
  EXPECT_EQ(p.CharacterCount, 2);
  EXPECT_EQ(p.LocationCount, 4);
}

// Package files that are there but no file to read: each would hang, flood
// or abort a plain read. The package is listed, naming the first such file.
TEST_F(ProjectsTest, PackageFilesThatAreNoRegularFilesAreNamed) {
  const char* files[] = {"manifest.json", "metadata/scenes.json", "metadata/characters.json",
                         "metadata/locations.json"};
  int n = 0;
  for (const testkit::UnreadableFile& k : testkit::UnreadableFiles()) {
    for (const char* file : files) {
      SCOPED_TRACE(std::string(k.Name) + " " + file);
      std::string pkg = Pkg("p" + std::to_string(n++) + ".zezi");
      Put(pkg + "/metadata/scenes.json", "[1,2,3]");
      Put(pkg + "/metadata/characters.json", "[1,2,3]");
      Put(pkg + "/metadata/locations.json", "[1,2,3]");
      (void)base::files::Remove(pkg + "/" + file);
      k.Plant(pkg + "/" + file);
      domain::Project p = Read(pkg);
      EXPECT_EQ(p.ReadError, std::string(k.Error) + ": " + file);
      EXPECT_EQ(p.Title, "p" + std::to_string(n - 1));
      EXPECT_EQ(p.SceneCount, std::string(file) == "metadata/scenes.json" ? 0 : 3);
    }
  }
  // The first file in reading order is the one named.
  std::string both = Pkg("both.zezi");
  Mkdir(both + "/metadata");
  ASSERT_EQ(::mkfifo((both + "/metadata/locations.json").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (both + "/manifest.json").c_str()), 0);
  EXPECT_EQ(Read(both).ReadError, "not a regular file: manifest.json");
  // Discovery lists them all, without a warning.
  std::string warnings;
  auto r = Discover(&warnings);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), static_cast<size_t>(n + 1));
  EXPECT_EQ(warnings, "");
}

TEST_F(ProjectsTest, CompletenessOfAnalyses) {
  std::string pkg = Pkg("story.zezi");
  Put(pkg + "/metadata/scenes.json", R"([{"id":"scn_1"},{"id":"scn_2"}])");
  Put(pkg + "/metadata/artifacts/story-storage.db", "db");
  Put(pkg + "/metadata/analysis/run1/scene/a.json", R"({"scene_id":"scn_1"})");
  // A run record of the feedback loop lies directly in metadata/analysis and
  // names a scene scope; it is in no kind directory and never counts.
  Put(pkg + "/metadata/analysis/01JABCDEFGHJKMNPQRSTVWXYZ0.json",
      R"({"runId":"01JABCDEFGHJKMNPQRSTVWXYZ0","scope":{"kind":"scene","targets":["scn_2"]}})");
  domain::Project p = Read(pkg);
  EXPECT_TRUE(p.Ingested);
  EXPECT_EQ(p.SceneCount, 2);
  EXPECT_FALSE(p.Analyzed);

  Put(pkg + "/metadata/analysis/run2/scene/b.json", R"({"id":"scn_2"})");
  EXPECT_TRUE(Read(pkg).Analyzed);

  // Two files of one id count once.
  Put(pkg + "/metadata/characters.json", R"([1,2])");
  Put(pkg + "/metadata/analysis/run1/character/x.json", R"({"character_id":"c1"})");
  Put(pkg + "/metadata/analysis/run2/character/y.json", R"({"character_id":"c1"})");
  EXPECT_FALSE(Read(pkg).Analyzed);
  Put(pkg + "/metadata/analysis/.hidden/character/z.json", R"({"id":"c2"})");  // dot names match
  EXPECT_TRUE(Read(pkg).Analyzed);

  // Nested deeper than one level does not count.
  Put(pkg + "/metadata/locations.json", R"([1])");
  Put(pkg + "/metadata/analysis/a/b/location/l.json", R"({"location_id":"l1"})");
  EXPECT_FALSE(Read(pkg).Analyzed);
  Put(pkg + "/metadata/analysis/a/location/l.json", R"({"location_id":"l1"})");
  EXPECT_TRUE(Read(pkg).Analyzed);

  // Not ingested: the database is a directory.
  ASSERT_TRUE(base::files::Remove(pkg + "/metadata/artifacts/story-storage.db").ok());
  Mkdir(pkg + "/metadata/artifacts/story-storage.db");
  p = Read(pkg);
  EXPECT_FALSE(p.Ingested);
  EXPECT_FALSE(p.Analyzed);

  // The analysis directory a link to another package's: none of them count.
  std::string linked = Pkg("linked.zezi");
  Put(linked + "/metadata/scenes.json", R"([{"id":"scn_1"},{"id":"scn_2"}])");
  Put(linked + "/metadata/artifacts/story-storage.db", "db");
  ASSERT_EQ(
      ::symlink((pkg + "/metadata/analysis").c_str(), (linked + "/metadata/analysis").c_str()), 0);
  EXPECT_FALSE(Read(linked).Analyzed);

  // No scenes: never analysed.
  std::string empty = Pkg("empty.zezi");
  Put(empty + "/metadata/artifacts/story-storage.db", "db");
  EXPECT_FALSE(Read(empty).Analyzed);
}

TEST_F(ProjectsTest, PatternCharactersInThePackageNameAreLiteral) {
  std::string pkg = Pkg("Draft_[v2].zezi");
  Put(pkg + "/metadata/scenes.json", R"([1])");
  Put(pkg + "/metadata/artifacts/story-storage.db", "db");
  Put(pkg + "/metadata/analysis/r/scene/s.json", R"({"scene_id":"s1"})");
  auto r = Discover();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().Title, "Draft_[v2]");
  EXPECT_TRUE(r->front().Analyzed);
}

// A manifest may hold a title of megabytes (the file cap is 16 MiB): what is
// kept is cut at a character boundary, ends in "…" and stays within the
// limit, so no list or header ever handles more than that per package.
TEST_F(ProjectsTest, LongTitlesAreCutWhenRead) {
  const std::string mark = "…";
  const std::string fits(kMaxTitleBytes, 'f');
  struct Case {
    std::string dir, title, want;
  } cases[] = {
      {"fits.zezi", fits, fits},
      // The ".zezi" ending goes first; what is left fits.
      {"ends.zezi", fits + ".zezi", fits},
      {"ascii.zezi", std::string(kMaxTitleBytes + 1, 'a'),
       std::string(kMaxTitleBytes - mark.size(), 'a') + mark},
      // Three-byte characters: the cut falls inside one and backs off to
      // its start.
      {"wide.zezi", "xy" + [] {
         std::string t;
         for (size_t i = 0; i < kMaxTitleBytes; ++i) t += "日";
         return t;
       }(),
       "xy" + [&] {
         std::string t;
         for (size_t i = 0; i < (kMaxTitleBytes - mark.size() - 2) / 3; ++i) t += "日";
         return t;
       }() + mark},
      // 15 MB, made here: within the file cap, so the title is read.
      {"huge.zezi", std::string(15'000'000, 'H'),
       std::string(kMaxTitleBytes - mark.size(), 'H') + mark},
  };
  for (const Case& c : cases) {
    Put(Pkg(c.dir) + "/manifest.json", R"({"title":")" + c.title + R"("})");
  }
  auto r = Discover();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto it = std::find_if(r->begin(), r->end(),
                           [&](const domain::Project& p) { return p.Path == Pkg(c.dir); });
    ASSERT_NE(it, r->end());
    EXPECT_EQ(it->Title, c.want);
    EXPECT_LE(it->Title.size(), kMaxTitleBytes);
    EXPECT_TRUE(base::text::ValidUTF8(it->Title));
    EXPECT_EQ(it->ReadError, "");
    EXPECT_EQ(Read(Pkg(c.dir)).Title, c.want);
  }
}

TEST_F(ProjectsTest, EntityIDs) {
  struct Case {
    std::string name;
    std::string content;
    std::string kind;
    std::string want;
  };
  const Case cases[] = {
      {"scn_001_v2.json", "{}", "scene", "scn_001"},
      {"scn_001.json", "{}", "scene", "scn"},
      {"_x.json", "{}", "scene", "_x"},
      {"plain.json", "{}", "scene", "plain"},
      {"x.y_z.json", "not json", "scene", "x.y"},
      {"f.json", R"({"scene_id":"  s1 "})", "scene", "s1"},
      {"f.json", R"({"scene_id":" ","id":"i1"})", "scene", "i1"},
      {"f.json", R"({"scene_id":5,"id":"i2"})", "scene", "i2"},
      {"a_b.json", R"({"scene_id":null})", "scene", "a"},
      {"f.json", R"({"character_id":"c1","id":"other"})", "character", "c1"},
      {"f.json", R"({"scene_id":"s","id":"loc"})", "location", "loc"},
      {"q.json", "[1]", "scene", "q"},
      {" _.json", "{}", "scene", ""},
  };
  for (const Case& c : cases) {
    std::string path = P("ids/" + c.name);
    Put(path, c.content);
    EXPECT_EQ(EntityID(path, c.kind), c.want) << c.name << " " << c.content;
  }
}

TEST_F(ProjectsTest, EntityIDsOfFilesThatAreNotDocumentsGoByName) {
  // Each would stall or flood a plain read; the listing must go on.
  std::string dir = P("odd");
  Mkdir(dir);
  ASSERT_EQ(::mkfifo((dir + "/fifo_1.json").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero_1.json").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/loop_1.json").c_str(), (dir + "/loop_1.json").c_str()), 0);
  Put(dir + "/big_1.json", "{\"scene_id\": \"inside\"}");
  ASSERT_EQ(::truncate((dir + "/big_1.json").c_str(), kMaxEntityFileBytes + 1), 0);
  for (const char* name : {"fifo", "zero", "loop", "big"}) {
    EXPECT_EQ(EntityID(dir + "/" + name + "_1.json", "scene"), name);
  }
}

TEST_F(ProjectsTest, GitFacts) {
  // No .git: no git facts at all.
  std::string plain = Pkg("plain.zezi");
  Mkdir(plain);
  domain::Project p = Read(plain);
  EXPECT_FALSE(p.GitRepo);
  EXPECT_EQ(p.GitChangedFiles, 0);

  // A repository without remote: status and line counts only.
  std::string local = Pkg("local.zezi");
  Mkdir(local);
  InitRepo(local);
  Put(local + "/tracked.txt", "one\nTWO\nthree\nfour\n");  // unstaged: +2 -1
  Put(local + "/staged.txt", "s1\ns2\ns3\n");              // staged: +3
  Git(local, {"add", "staged.txt"});
  Put(local + "/bin.dat", std::string("\0\1\2", 3));  // binary: no line counts
  Git(local, {"add", "bin.dat"});
  Put(local + "/untracked/a.txt", "a\nb");      // untracked: +2
  Put(local + "/.gitignore", "ignored.txt\n");  // untracked: +1
  Put(local + "/ignored.txt", "x\ny\nz\n");     // ignored: nothing
  p = Read(local);
  EXPECT_TRUE(p.GitRepo);
  EXPECT_FALSE(p.GitHasRemote);
  EXPECT_FALSE(p.GitHasUpstream);
  EXPECT_EQ(p.GitChangedFiles, 5);
  EXPECT_EQ(p.GitAddedCount, 2 + 3 + 2 + 1);
  EXPECT_EQ(p.GitDeletedCount, 1);
  EXPECT_EQ(p.GitAheadCount, 0);

  // A clean clone one commit ahead of its bare upstream.
  std::string bare = P("upstream.git");
  Mkdir(bare);
  Git(bare, {"init", "--quiet", "--bare"});
  std::string ahead = Pkg("ahead.zezi");
  Mkdir(ahead);
  InitRepo(ahead);
  Git(ahead, {"remote", "add", "origin", bare});
  Git(ahead, {"push", "--quiet", "-u", "origin", "main"});
  Put(ahead + "/tracked.txt", "changed\n");
  Git(ahead, {"commit", "--quiet", "-am", "second"});
  p = Read(ahead);
  EXPECT_TRUE(p.GitHasRemote);
  EXPECT_TRUE(p.GitHasUpstream);
  EXPECT_EQ(p.GitAheadCount, 1);
  EXPECT_EQ(p.GitBehindCount, 0);
  EXPECT_EQ(p.GitChangedFiles, 0);
  EXPECT_EQ(p.GitAddedCount, 0);

  // A remote but no upstream: neither count.
  auto expectNoUpstream = [&](const std::string& pkg) {
    SCOPED_TRACE(pkg);
    p = Read(pkg);
    EXPECT_TRUE(p.GitHasRemote);
    EXPECT_FALSE(p.GitHasUpstream);
    EXPECT_EQ(p.GitAheadCount, 0);
  };
  std::string noUpstream = Pkg("noup.zezi");
  Mkdir(noUpstream);
  InitRepo(noUpstream);
  Git(noUpstream, {"remote", "add", "origin", bare});
  expectNoUpstream(noUpstream);

  // Behind as well as ahead: another clone pushed two commits, fetched here.
  std::string other = P("other");
  Git(P(""), {"clone", "--quiet", bare, other});
  for (const char* name : {"o1.txt", "o2.txt"}) {
    Put(other + "/" + name, "o\n");
    Git(other, {"add", name});
    Git(other, {"commit", "--quiet", "-m", name});
  }
  Git(other, {"push", "--quiet", "origin", "main"});
  std::string both = Pkg("both.zezi");
  Git(P(""), {"clone", "--quiet", bare, both});
  Git(both, {"reset", "--quiet", "--hard", "HEAD~2"});
  Put(both + "/mine.txt", "m\n");
  Git(both, {"add", "mine.txt"});
  Git(both, {"commit", "--quiet", "-m", "mine"});
  Put(both + "/new dir/with space.txt", "1\n2\n3\n");  // untracked: +3
  p = Read(both);
  EXPECT_TRUE(p.GitHasUpstream);
  EXPECT_EQ(p.GitAheadCount, 1);
  EXPECT_EQ(p.GitBehindCount, 2);
  EXPECT_EQ(p.GitChangedFiles, 1);
  EXPECT_EQ(p.GitAddedCount, 3);

  // An upstream that no longer resolves, and a detached head: no upstream.
  Git(both, {"update-ref", "-d", "refs/remotes/origin/main"});
  expectNoUpstream(both);
  EXPECT_EQ(p.GitBehindCount, 0);
  Git(ahead, {"checkout", "--quiet", "--detach"});
  expectNoUpstream(ahead);
}

// A work tree named in the repository's configuration, or a git directory
// in our environment, does not take git outside the package.
// A repository whose git cannot run is said to be so, never listed as one
// without changes.
TEST_F(ProjectsTest, GitThatCannotRunLeavesNoCounts) {
  const std::string broken = Pkg("broken.zezi");
  Mkdir(broken + "/.git");  // a repository git cannot read
  Put(broken + "/new.txt", "one\n");
  const std::string fine = Pkg("fine.zezi");
  Mkdir(fine);
  InitRepo(fine);
  Put(fine + "/new.txt", "one\n");
  struct Case {
    std::string name, path, unavailable;
  } cases[] = {
      {"git runs", fine, ""},
      {"git fails", broken, "git status failed: exit status 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::Project p = Read(c.path);
    EXPECT_EQ(p.GitUnavailable, c.unavailable);
    EXPECT_EQ(p.GitChangedFiles, c.unavailable.empty() ? 1 : 0);
  }
  testkit::MakeDir(P("no-git"));
  ScopedEnv path("PATH", P("no-git"));
  for (const std::string& pkg : {fine, broken}) {
    domain::Project p = Read(pkg);
    EXPECT_TRUE(p.GitRepo);
    EXPECT_EQ(p.GitUnavailable, "git not found on PATH") << pkg;
  }
  auto r = Discover();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  for (const domain::Project& p : *r) {
    EXPECT_EQ(p.GitUnavailable, "git not found on PATH") << p.Path;
    EXPECT_FALSE(p.GitPending);
  }
}

TEST_F(ProjectsTest, GitLooksAtThePackageOnly) {
  std::string pkg = Pkg("wide.zezi");
  Mkdir(pkg);
  InitRepo(pkg);
  Put(pkg + "/new.txt", "1\n2\n");
  Git(pkg, {"config", "core.worktree", "/"});
  std::string other = P("other");
  Mkdir(other);
  InitRepo(other);
  ScopedEnv gitDir("GIT_DIR", (other + "/.git").c_str());
  ScopedEnv workTree("GIT_WORK_TREE", other.c_str());
  domain::Project p = Read(pkg);
  EXPECT_EQ(p.GitChangedFiles, 1);
  EXPECT_EQ(p.GitAddedCount, 2);
  EXPECT_EQ(p.GitUnavailable, "");
}

TEST_F(ProjectsTest, UntrackedLineCounts) {
  std::string pkg = Pkg("untracked.zezi");
  Mkdir(pkg);
  InitRepo(pkg);
  Put(pkg + "/ab.txt", "a\nb");          // 2
  Put(pkg + "/empty.txt", "");           // 0
  Put(pkg + "/crlf.txt", "a\r\nb\r\n");  // 2
  Put(pkg + "/Été.txt", "x\n");          // 1: a non-ASCII name is printed as it is
  Put(pkg + "/sp ace.txt", "1\n2\n3");   // 3
  domain::Project p = Read(pkg);
  EXPECT_EQ(p.GitChangedFiles, 5);
  EXPECT_EQ(p.GitAddedCount, 2 + 0 + 2 + 1 + 3);

  EXPECT_EQ(CountLines(pkg + "/ab.txt"), 2);
  EXPECT_EQ(CountLines(pkg + "/missing"), 0);
  EXPECT_EQ(CountLines(pkg), 0);  // a directory
  // Across read blocks.
  Put(P("big.txt"), std::string(200'000, 'x') + "\n" + std::string(70'000, '\n') + "end");
  EXPECT_EQ(CountLines(P("big.txt")), 70'002);
}

TEST_F(ProjectsTest, SpecialUntrackedFilesCountZeroAndDiscoveryEnds) {
  std::string pkg = Pkg("special.zezi");
  Mkdir(pkg);
  InitRepo(pkg);
  ASSERT_EQ(::mkfifo((pkg + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (pkg + "/zero").c_str()), 0);
  ASSERT_EQ(::symlink(P("outside.txt").c_str(), (pkg + "/outside").c_str()), 0);
  Put(P("outside.txt"), "1\n2\n3\n");
  Put(pkg + "/real.txt", "1\n");
  auto r = Discover();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().GitAddedCount, 1);
  EXPECT_EQ(CountLines(pkg + "/fifo"), 0);
  EXPECT_EQ(CountLines(pkg + "/zero"), 0);
  EXPECT_EQ(CountLines("/dev/zero"), 0);
}

TEST_F(ProjectsTest, RepositoryConfigurationRunsNothing) {
  testing::HostileRepo hostile = Hostile();
  const std::string everything = Pkg("everything.zezi");
  const std::string gitDirHook = Pkg("git-dir-hook.zezi");
  const std::string equals = Pkg("equals.zezi");
  hostile.PlantEverything(everything);
  hostile.PlantGitDirHook(gitDirHook);
  hostile.PlantFilterWithEquals(equals);

  // Each planted program is live: plain git runs it.
  EXPECT_EQ(hostile.Live(everything), testing::HostileRepo::kEverything);
  EXPECT_EQ(hostile.Live(gitDirHook), std::set<std::string>{"git-hooks"});
  EXPECT_EQ(hostile.Live(equals), std::set<std::string>{"equals"});
  auto index = [](const std::string& pkg) {
    base::Result<std::string> data = base::files::ReadFile(pkg + "/.git/index");
    return data.ok() ? *data : "unreadable: " + data.error().Text();
  };
  std::map<std::string, std::string> indexes;
  for (const std::string& pkg : {everything, gitDirHook, equals}) indexes[pkg] = index(pkg);

  auto r = Discover();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(hostile.Fired(), "") << "discovery ran a program a repository configures";
  for (const auto& [pkg, before] : indexes) {
    EXPECT_EQ(index(pkg), before) << pkg << ": index written";
  }
  ASSERT_EQ(r->size(), 3u);
  for (const domain::Project& p : *r) {
    SCOPED_TRACE(p.Title);
    if (p.Path == equals) {
      // A filter no option can switch off: the commands that would run it
      // are not run, and their counts stay 0.
      EXPECT_EQ(p.GitChangedFiles, 0);
      EXPECT_EQ(p.GitAddedCount, 0);
    } else {
      // Git still reads the changes, the required filter's files included.
      EXPECT_GT(p.GitChangedFiles, 0);
      EXPECT_GT(p.GitAddedCount, 0);
      EXPECT_GT(p.GitDeletedCount, 0);
    }
  }
}

// A partial clone lacking a blob its changed file needs: plain git's diff
// fetches the blob from the promisor remote, running what the repository
// names for it (its upload-pack, an "ext::" URL). Such a repository, and
// one naming a promisor remote in any way, is listed without git counts,
// saying why, and neither the listing nor a refresh fetches anything.
TEST_F(ProjectsTest, APartialCloneIsListedUnavailableAndFetchesNothing) {
  using Fetch = testing::HostileRepo::Fetch;
  testing::HostileRepo hostile = Hostile();
  const std::string partial = "the repository is a partial clone";
  const std::string promisor = "the repository names a promisor remote";
  struct Case {
    std::string name;
    std::optional<Fetch> fetch;  // planted by HostileRepo; else `config` on a plain repository
    std::vector<std::pair<std::string, std::string>> config;
    std::string unavailable;
  } cases[] = {
      {"unstaged.zezi", Fetch::Unstaged, {}, partial},
      {"staged.zezi", Fetch::Staged, {}, partial},
      {"ext.zezi", Fetch::Ext, {}, partial},
      {"promisor.zezi", std::nullopt, {{"remote.Origin.promisor", "true"}}, promisor},
      {"filter.zezi", std::nullopt, {{"remote.origin.partialCloneFilter", "blob:none"}}, promisor},
      {"included.zezi", std::nullopt, {{"include.path", "PROMISOR"}}, promisor},
  };
  Put(P("promisor.inc"), "[remote \"up\"]\n\turl = /nowhere\n\tpromisor = true\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pkg = Pkg(c.name);
    Mkdir(pkg);
    if (c.fetch) {
      hostile.PlantPartialClone(pkg, *c.fetch);
      // Plain git runs the repository's program.
      EXPECT_EQ(hostile.Live(pkg), std::set<std::string>{testing::HostileRepo::Label(*c.fetch)});
      continue;
    }
    InitRepo(pkg);
    Put(pkg + "/tracked.txt", "changed\n");
    for (const auto& [key, value] : c.config) {
      Git(pkg, {"config", key, value == "PROMISOR" ? P("promisor.inc") : value});
    }
  }

  for (int pass = 0; pass < 2; ++pass) {  // listed, then refreshed
    SCOPED_TRACE(pass);
    auto r = Discover();
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), std::size(cases));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto it = std::find_if(r->begin(), r->end(),
                             [&](const domain::Project& p) { return p.Path == Pkg(c.name); });
      ASSERT_NE(it, r->end());
      EXPECT_TRUE(it->GitRepo);
      EXPECT_FALSE(it->GitPending);
      EXPECT_EQ(it->GitUnavailable, c.unavailable);
      EXPECT_EQ(it->GitChangedFiles, 0);
      EXPECT_EQ(it->GitAddedCount, 0);
      EXPECT_EQ(it->GitDeletedCount, 0);
      EXPECT_EQ(Read(Pkg(c.name)).GitUnavailable, c.unavailable);
    }
    EXPECT_EQ(hostile.Fired(), "") << "git fetched through the repository's remote";
  }
}

// Every git run, discovery's and the import's git init alike, gets an
// environment that allows no transport, whatever ours allows: a missing
// object then fails the command instead of being fetched.
TEST_F(ProjectsTest, GitRunsWithNoTransportAllowed) {
  using Fetch = testing::HostileRepo::Fetch;
  testing::HostileRepo hostile = Hostile();
  for (Fetch how : {Fetch::Unstaged, Fetch::Staged, Fetch::Ext}) {
    SCOPED_TRACE(testing::HostileRepo::Label(how));
    const std::string pkg = P(testing::HostileRepo::Label(how));
    Mkdir(pkg);
    hostile.PlantPartialClone(pkg, how);
    for (const char* cached : {"", "--cached"}) {
      std::vector<std::string> args = {"diff", "--numstat"};
      if (*cached != '\0') args.push_back(cached);
      base::process::Command cmd(git_, GitArgs(pkg, {}, args));
      cmd.Env = GitEnv();
      base::Result<base::process::Output> out = base::process::Run(cmd);
      ASSERT_TRUE(out.ok()) << out.error().Text();
      if (how == Fetch::Staged ? *cached != '\0' : *cached == '\0') {
        EXPECT_FALSE(out->Status.Success()) << "the missing blob was read:\n" << out->Stdout;
      }
    }
    EXPECT_EQ(hostile.Fired(), "");
  }

  // git as discovery and the import find it on PATH, noting what each call
  // was given; ours allows every transport.
  ScopedEnv allow("GIT_ALLOW_PROTOCOL", "file:ext:ssh");
  ScopedEnv lazy("GIT_NO_LAZY_FETCH", "0");
  const std::string bin = P("env-bin");
  const std::string log = P("git-env");
  Mkdir(bin);
  Put(bin + "/git", "#!/bin/sh\necho \"${GIT_ALLOW_PROTOCOL-unset}|${GIT_NO_LAZY_FETCH-unset}|$1\" >> " +
                        log + "\nexec " + git_ + " \"$@\"\n");
  ASSERT_EQ(::chmod((bin + "/git").c_str(), 0755), 0);
  ScopedEnv path("PATH", bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
  // A clone with an upstream: every command of discovery runs.
  const std::string bare = P("upstream.git");
  Mkdir(bare);
  Git(bare, {"init", "--quiet", "--bare"});
  const std::string clone = Pkg("clone.zezi");
  Mkdir(clone);
  InitRepo(clone);
  Git(clone, {"remote", "add", "origin", bare});
  Git(clone, {"push", "--quiet", "-u", "origin", "main"});
  Put(clone + "/tracked.txt", "changed\n");
  (void)base::files::Remove(log);
  EXPECT_EQ(Read(clone).GitChangedFiles, 1);
  const std::string fresh = Pkg("fresh.zezi");
  Mkdir(fresh);
  EnsureResult made = EnsureGitRepo(fresh);
  ASSERT_FALSE(made.Err.has_value()) << made.Err->Text();
  base::Result<std::string> calls = base::files::ReadFile(log);
  ASSERT_TRUE(calls.ok());
  std::set<std::string> seen;
  for (std::string_view rest = *calls; !rest.empty();) {
    const size_t nl = rest.find('\n');
    seen.insert(std::string(rest.substr(0, nl)));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  // Every call starts with the same first argument; what matters is the
  // environment, the same for all of them.
  EXPECT_EQ(seen, std::set<std::string>{"|1|--no-optional-locks"}) << *calls;
  // Discovery's five commands (configuration, remotes, status, two diffs)
  // and the import's init.
  EXPECT_GE(std::count(calls->begin(), calls->end(), '\n'), 6) << *calls;
}

// Git checks who owns a repository only when it finds it by itself, not
// when pointed at it: a .git of another user is not read at all, so its
// configuration (here a partial clone's remote) has no say.
TEST_F(ProjectsTest, ARepositoryOfAnotherUserIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user takes root";
  testing::HostileRepo hostile = Hostile();
  const std::string plain = Pkg("plain.zezi");
  Mkdir(plain);
  InitRepo(plain);
  Put(plain + "/tracked.txt", "changed\n");
  const std::string partial = Pkg("partial.zezi");
  Mkdir(partial);
  hostile.PlantPartialClone(partial, testing::HostileRepo::Fetch::Unstaged);
  const std::string mine = Pkg("mine.zezi");
  Mkdir(mine);
  InitRepo(mine);
  Put(mine + "/new.txt", "1\n");
  for (const std::string& pkg : {plain, partial}) {
    ASSERT_EQ(::chown((pkg + "/.git").c_str(), 65534, 65534), 0) << pkg;
  }
  auto r = Discover();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  for (const domain::Project& p : *r) {
    SCOPED_TRACE(p.Path);
    EXPECT_TRUE(p.GitRepo);
    EXPECT_FALSE(p.GitPending);
    if (p.Path == mine) {
      EXPECT_EQ(p.GitUnavailable, "");
      EXPECT_EQ(p.GitChangedFiles, 1);
    } else {
      EXPECT_EQ(p.GitUnavailable, "repository owned by another user");
      EXPECT_EQ(p.GitChangedFiles, 0);
      EXPECT_EQ(p.GitAddedCount, 0);
    }
  }
  EXPECT_EQ(Read(plain).GitUnavailable, "repository owned by another user");
  EXPECT_EQ(hostile.Fired(), "");
}

// Another user's file configures the repository: .git/config is a link to
// it, or .git/config includes it. Git reads the configuration anew on every
// run, so that user could swap the file between the run that finds the
// filters to switch off and the one that reads the work tree through them.
// Such a package is not read by git at all and says why; nothing runs, even
// while nobody swaps the file between a harmless and an evil version all
// the time. An include of the user's own file changes nothing.
TEST_F(ProjectsTest, AConfigurationAnotherUserCanChangeIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  using Foreign = testing::HostileRepo::Foreign;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // nobody reaches their directory
  testing::HostileRepo hostile = Hostile();
  const std::string link = Pkg("link.zezi");
  const std::string include = Pkg("include.zezi");
  const std::string mine = Pkg("mine.zezi");
  Mkdir(link);
  Mkdir(include);
  hostile.PlantForeignConfig(link, Foreign::Link);
  hostile.PlantForeignConfig(include, Foreign::Include);
  Mkdir(mine);
  InitRepo(mine);
  Put(P("mine.inc"), "[user]\n\tname = me\n");
  Git(mine, {"config", "include.path", P("mine.inc")});
  Put(mine + "/new.txt", "1\n");
  // Plain git runs the filter of the other user's file.
  EXPECT_EQ(hostile.Live(link), std::set<std::string>{"link"});
  EXPECT_EQ(hostile.Live(include), std::set<std::string>{"include"});

  const std::map<std::string, std::string> refused = {
      {link, "configuration file is a symbolic link: " + link + "/.git/config"},
      {include, "configuration file in a directory other users can change: " +
                    hostile.ForeignDir(include)}};
  auto listed = [&](const std::string& what) {
    SCOPED_TRACE(what);
    auto r = Discover();
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 3u);
    for (const domain::Project& p : *r) {
      SCOPED_TRACE(p.Path);
      EXPECT_FALSE(p.GitPending);
      if (p.Path == mine) {
        EXPECT_EQ(p.GitUnavailable, "");
        EXPECT_EQ(p.GitChangedFiles, 1);
      } else {
        EXPECT_EQ(p.GitUnavailable, refused.at(p.Path));
        EXPECT_EQ(p.GitChangedFiles, 0);
      }
    }
    EXPECT_EQ(Read(link).GitUnavailable, refused.at(link));
  };
  listed("the evil version in place");
  EXPECT_EQ(hostile.Fired(), "") << "discovery ran another user's filter";

  {
    std::unique_ptr<testkit::Running> swapLink = hostile.SwapForeignConfig(link);
    std::unique_ptr<testkit::Running> swapInclude = hostile.SwapForeignConfig(include);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < 25 && std::chrono::steady_clock::now() < deadline; ++i) {
      listed("swapped, listing " + std::to_string(i));
      if (!hostile.Fired().empty()) break;
    }
  }  // the loops end
  EXPECT_EQ(hostile.Fired(), "") << "discovery ran another user's filter";
}

// liveGitsBelow: live processes whose command line names `dir`.
std::vector<std::string> liveGitsBelow(const std::string& dir) {
  std::vector<std::string> found;
  for (const base::testing::LiveProcess& p : base::testing::LiveProcesses()) {
    if (p.CommandLine.find(dir) != std::string::npos) found.push_back(p.CommandLine);
  }
  return found;
}

// A FIFO among the files git opens on its way (ignore rules, attributes)
// blocks git in open for good. Each such package is listed without git
// counts once its git ran past the limit; the others get theirs, and no git
// is left behind. A FIFO git would read configuration from is refused before
// any git runs.
TEST_F(ProjectsTest, GitThatDoesNotAnswerTimesOut) {
  const std::string normal = Pkg("normal.zezi");
  Mkdir(normal);
  InitRepo(normal);
  Put(normal + "/new.txt", "1\n");
  const char* fifos[] = {".gitignore", ".gitattributes", "included"};
  for (const char* fifo : fifos) {
    std::string pkg = Pkg(std::string("fifo") + fifo + ".zezi");
    Mkdir(pkg);
    InitRepo(pkg);
    // A changed file makes git diff look up its attributes whatever the
    // timing; with every file as committed, git may never open .gitattributes.
    Put(pkg + "/tracked.txt", "one\ntwo\nthree\nfour\n");
    if (std::string(fifo) == "included") Git(pkg, {"config", "include.path", pkg + "/included"});
    ASSERT_EQ(::mkfifo((pkg + "/" + fifo).c_str(), 0644), 0);
  }
  // git as discovery finds it on PATH, noting each call's arguments.
  const std::string bin = P("logging-bin");
  const std::string log = P("git-calls");
  Mkdir(bin);
  Put(bin + "/git", "#!/bin/sh\necho \"$*\" >> " + log + "\nexec " + git_ + " \"$@\"\n");
  ASSERT_EQ(::chmod((bin + "/git").c_str(), 0755), 0);
  std::string path = bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  std::optional<ScopedEnv> onPath;
  onPath.emplace("PATH", path.c_str());
  auto r = Discover();
  onPath.reset();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 4u);
  for (const domain::Project& p : *r) {
    SCOPED_TRACE(p.Path);
    EXPECT_FALSE(p.GitPending);
    EXPECT_TRUE(p.GitRepo);
    if (p.Path == normal) {
      EXPECT_EQ(p.GitUnavailable, "");
      EXPECT_EQ(p.GitChangedFiles, 1);
      EXPECT_EQ(p.GitAddedCount, 1);
    } else if (p.Path == Pkg("fifoincluded.zezi")) {
      EXPECT_EQ(p.GitUnavailable, "configuration file is not a regular file: " + p.Path + "/included");
      EXPECT_EQ(p.GitChangedFiles, 0);
    } else {
      EXPECT_EQ(p.GitUnavailable, "timed out");
      EXPECT_EQ(p.GitChangedFiles, 0);
      EXPECT_EQ(p.GitAddedCount, 0);
    }
  }
  // After its time-out a package's git is not run again: each of those
  // packages had fewer runs than the one that answered.
  base::Result<std::string> calls = base::files::ReadFile(log);
  ASSERT_TRUE(calls.ok());
  auto runsOf = [&](const std::string& pkg) {
    size_t n = 0;
    const std::string mark = "-C " + pkg + " ";
    for (size_t at = calls->find(mark); at != std::string::npos; at = calls->find(mark, at + 1)) ++n;
    return n;
  };
  const size_t answered = runsOf(normal);
  EXPECT_GE(answered, 5u) << *calls;
  for (const char* fifo : fifos) {
    EXPECT_LT(runsOf(Pkg(std::string("fifo") + fifo + ".zezi")), answered) << fifo << "\n" << *calls;
  }
  EXPECT_EQ(runsOf(Pkg("fifoincluded.zezi")), 0u) << *calls;
  EXPECT_EQ(liveGitsBelow(P("projects")), std::vector<std::string>{});
}

// A git wrapper on PATH that announces each call and waits for a go file
// (for two minutes at most, far longer than any wait of the tests: a call the
// gate let through on its own would change what they see).
class GatedGit {
 public:
  GatedGit(const std::string& dir, const std::string& realGit)
      : bin_(dir + "/gated-bin"), calls_(dir + "/calls"), go_(dir + "/go") {
    EXPECT_TRUE(base::files::MkdirAll(bin_).ok());
    EXPECT_TRUE(base::files::MkdirAll(calls_).ok());
    std::string script = "#!/bin/sh\n: > " + calls_ + "/$$\n" + "i=0\nwhile [ ! -e " + go_ +
                         " ] && [ $i -lt 12000 ]; do sleep 0.01; i=$((i+1)); done\n" + "exec " +
                         realGit + " \"$@\"\n";
    EXPECT_TRUE(base::files::WriteFileAtomic(bin_ + "/git", script, 0755).ok());
    std::string path = bin_ + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    path_.emplace("PATH", path.c_str());
  }
  // WaitForCalls: true once n calls are waiting (two minutes at most).
  bool WaitForCalls(size_t n) {
    return base::testing::Eventually(
        [&] {
          base::Result<std::vector<base::files::DirEntry>> e = base::files::ReadDir(calls_);
          return e && e->size() >= n;
        },
        std::chrono::seconds(120));
  }
  void Go() { EXPECT_TRUE(base::files::WriteFileAtomic(go_, "").ok()); }

 private:
  std::string bin_, calls_, go_;
  std::optional<ScopedEnv> path_;
};

TEST_F(ProjectsTest, StopPartWayReturnsWhatWasRead) {
  for (int i = 0; i < 6; ++i) {
    std::string pkg = Pkg("p" + std::to_string(i) + ".zezi");
    Mkdir(pkg + "/.git");  // git runs for each; the wrapper holds every call
  }
  GatedGit gate(dir_, git_);
  std::stop_source stop;
  std::optional<base::Result<std::vector<domain::Project>>> result;
  std::thread discovery([&] { result.emplace(DiscoverProjects(stop.get_token(), P("projects"))); });
  bool waiting = gate.WaitForCalls(4);  // four workers, each inside its first package
  // The stop ends the held git runs themselves: the gate is never opened.
  stop.request_stop();
  discovery.join();
  gate.Go();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(result->ok());
  ASSERT_EQ((*result)->size(), 6u);  // every package was listed before git ran
  int pending = 0;
  for (const domain::Project& p : **result) {
    EXPECT_TRUE(p.GitRepo);
    EXPECT_EQ(p.GitUnavailable, "") << p.Path;
    if (p.GitPending) ++pending;
  }
  EXPECT_EQ(pending, 2) << "the packages no worker reached";

  std::stop_source stopped;
  stopped.request_stop();
  auto none = DiscoverProjects(stopped.get_token(), P("projects"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(ProjectsTest, APackageThatCannotBeReadIsAWarning) {
  // The package's own path is longer than the system takes, while the
  // projects directory's is not: listed, it cannot be examined.
  std::string dir = P("projects");
  while (dir.size() < 3900) {
    dir += "/" + std::string(200, 'd');
    Mkdir(dir);
  }
  const std::string name = std::string(240, 'p') + ".zezi";
  base::Result<base::Fd> parent = base::files::OpenRead(dir);
  ASSERT_TRUE(parent.ok()) << parent.error().Text();
  ASSERT_EQ(::mkdirat(parent->get(), name.c_str(), 0755), 0);
  ASSERT_EQ(::mkdirat(parent->get(), "fine.zezi", 0755), 0);
  std::ostringstream warnings;
  auto r = DiscoverProjects(std::stop_token(), dir, &warnings);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().Title, "fine");
  EXPECT_EQ(warnings.str(), "Warning: failed to read project " + name +
                                ": failed to stat project: stat " + dir + "/" + name +
                                ": file name too long\n");
}

// An import writes into a hidden directory of its own until it is done: it
// is never listed, and what a killed workbench's import left goes. Only what
// an import made and marked goes: a package merely named like a staging
// directory, or one without a marker of ours, stays whatever its pid.
TEST_F(ProjectsTest, StagedImportsAreNotListedAndOnlyDeadOnesAreRemoved) {
  // An import staged by a process that has ended since.
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(StageImport(Pkg("dead.zezi")).ok() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string deadName = ".tavik-import-" + std::to_string(dead) + "-";
  std::string deadDir;
  base::Result<std::vector<base::files::DirEntry>> entries = base::files::ReadDir(P("projects"));
  ASSERT_TRUE(entries.ok());
  for (const base::files::DirEntry& e : *entries) {
    if (e.name.starts_with(deadName)) deadDir = Pkg(e.name);
  }
  ASSERT_FALSE(deadDir.empty());
  const std::string deadMarker = testkit::ReadFile(deadDir + "/" + std::string(kImportMarker));
  ASSERT_TRUE(deadMarker.starts_with(std::to_string(dead) + " ")) << deadMarker;
  Put(deadDir + "/manifest.json", R"({"title":"Half"})");
  // Our pid, but the marker of an earlier process that had it.
  const std::string reused = Pkg(".tavik-import-" + std::to_string(::getpid()) + "-Reused");
  Put(reused + "/" + std::string(kImportMarker), std::to_string(::getpid()) + " 1\n");

  // Each of these is kept: the dead import's marker makes none of them ours.
  struct Kept {
    std::string name;
    std::function<void(const std::string&)> make;
  };
  const std::string pidName = ".tavik-import-" + std::to_string(dead);
  auto marked = [&](const std::string& dir) {
    Put(dir + "/" + std::string(kImportMarker), deadMarker);
    Put(dir + "/manifest.json", R"({"title":"Kept"})");
  };
  std::vector<Kept> kept = {
      // A whole package under a name that starts like a staging directory.
      {pidName + "-mine.zezi", marked},
      {pidName + "-abc123.zezi", marked},
      {pidName + "-abc1234", marked},
      // The staging shape without a marker.
      {pidName + "-nomark", [&](const std::string& dir) { Mkdir(dir); }},
      // A marker that is a link to a real one, or a directory.
      {pidName + "-linked",
       [&](const std::string& dir) {
         Mkdir(dir);
         ASSERT_EQ(::symlink((deadDir + "/" + std::string(kImportMarker)).c_str(),
                             (dir + "/" + std::string(kImportMarker)).c_str()),
                   0);
       }},
      {pidName + "-mkdir0",
       [&](const std::string& dir) { Mkdir(dir + "/" + std::string(kImportMarker)); }},
      // A marker naming another pid than the directory.
      {".tavik-import-1-other0",
       [&](const std::string& dir) { Put(dir + "/" + std::string(kImportMarker), deadMarker); }},
      // A link to a marked directory: neither it nor what it points at.
      {pidName + "-symlnk",
       [&](const std::string& dir) {
         marked(P("elsewhere"));
         ASSERT_EQ(::symlink(P("elsewhere").c_str(), dir.c_str()), 0);
       }},
  };
  if (::geteuid() == 0) {
    // Someone else's directory, with a marker of ours in it.
    kept.push_back({pidName + "-theirs", [&](const std::string& dir) {
                      marked(dir);
                      ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
                    }});
  }
  for (const Kept& k : kept) k.make(Pkg(k.name));
  Put(Pkg("real.zezi/manifest.json"), R"({"title":"Real"})");
  base::Result<std::string> staged = StageImport(Pkg("new.zezi"));
  ASSERT_TRUE(staged.ok()) << staged.error().Text();
  EXPECT_TRUE(base::paths::Base(*staged).starts_with(".tavik-import-" + std::to_string(::getpid()) + "-"));
  base::Result<std::vector<base::files::DirEntry>> inside = base::files::ReadDir(*staged);
  ASSERT_TRUE(inside.ok());
  ASSERT_EQ(inside->size(), 1u);
  EXPECT_EQ(inside->front().name, kImportMarker);

  auto r = Discover();
  ASSERT_TRUE(r.ok());
  std::multiset<std::string> listed;
  for (const domain::Project& p : *r) listed.insert(base::paths::Base(p.Path));
  EXPECT_EQ(listed, (std::multiset<std::string>{"real.zezi", pidName + "-mine.zezi",
                                                pidName + "-abc123.zezi", pidName + "-abc1234"}));
  EXPECT_FALSE(base::files::Exists(deadDir));
  EXPECT_FALSE(base::files::Exists(reused));
  EXPECT_TRUE(base::files::IsDir(*staged));
  for (const Kept& k : kept) {
    EXPECT_TRUE(base::files::Lstat(Pkg(k.name)).ok()) << k.name;
    EXPECT_TRUE(base::files::IsDir(Pkg(k.name))) << k.name;
  }
  EXPECT_TRUE(base::files::Exists(P("elsewhere/manifest.json")));

  // In place, the staged package is listed, without the marker.
  Put(*staged + "/manifest.json", R"({"title":"New"})");
  ASSERT_TRUE(PlaceImport(*staged, Pkg("new.zezi"), false).ok());
  EXPECT_FALSE(base::files::Lstat(Pkg("new.zezi/" + std::string(kImportMarker))).ok());
  base::Status again = PlaceImport(Pkg(pidName + "-nomark"), Pkg("new.zezi"), false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "destination already exists: " + Pkg("new.zezi"));
  r = Discover();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 5u);

  // A projects directory removed meanwhile is made again, as the tool would.
  base::Result<std::string> deeper = StageImport(P("gone/projects/x.zezi"));
  ASSERT_TRUE(deeper.ok()) << deeper.error().Text();
  EXPECT_EQ(base::paths::Dir(*deeper), P("gone/projects"));
}

TEST_F(ProjectsTest, EnsureGitRepo) {
  // Already a repository: nothing created, no .gitignore.
  std::string existing = Pkg("existing.zezi");
  Mkdir(existing + "/.git");
  EnsureResult r = EnsureGitRepo(existing);
  EXPECT_FALSE(r.Created);
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_FALSE(base::files::Exists(existing + "/.gitignore"));

  // A fresh package.
  std::string fresh = Pkg("fresh.zezi");
  Mkdir(fresh);
  r = EnsureGitRepo(fresh);
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
  EXPECT_TRUE(r.Created);
  EXPECT_TRUE(base::files::IsDir(fresh + "/.git"));
  EXPECT_EQ(*base::files::ReadFile(fresh + "/.gitignore"),
            ".DS_Store\n*.log\nmetadata/artifacts/\n");
  EXPECT_EQ(base::files::Stat(fresh + "/.gitignore")->mode, 0644u);
  EXPECT_EQ(Git(fresh, {"symbolic-ref", "HEAD"}), "refs/heads/main\n");

  // An existing .gitignore, or a link of that name, is left alone.
  std::string own = Pkg("own.zezi");
  Put(own + "/.gitignore", "mine\n");
  r = EnsureGitRepo(own);
  EXPECT_TRUE(r.Created);
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_EQ(*base::files::ReadFile(own + "/.gitignore"), "mine\n");
  std::string linked = Pkg("linked.zezi");
  Mkdir(linked);
  ASSERT_EQ(::symlink(P("elsewhere").c_str(), (linked + "/.gitignore").c_str()), 0);
  r = EnsureGitRepo(linked);
  EXPECT_TRUE(r.Created);
  EXPECT_FALSE(base::files::Exists(P("elsewhere")));

  // A package anyone may write into: another user could put a .git of
  // theirs there for git to read its configuration from. Git does not run.
  std::string open = Pkg("open.zezi");
  Mkdir(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  r = EnsureGitRepo(open);
  EXPECT_FALSE(r.Created);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text(), "configuration file in a directory other users can change: " + open);
  EXPECT_FALSE(base::files::Exists(open + "/.git"));

  r = EnsureGitRepo("");
  EXPECT_FALSE(r.Created);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text(), "project path is required");
}

TEST_F(ProjectsTest, EnsureGitRepoFallsBackForAnOldGit) {
  // A wrapper that refuses --initial-branch, as a git older than 2.28 does.
  Mkdir(P("old-bin"));
  ASSERT_TRUE(base::files::WriteFileAtomic(
                  P("old-bin/git"),
                  "#!/bin/sh\nfor a in \"$@\"; do\n  case \"$a\" in --initial-branch*) "
                  "echo \"error: unknown option\" >&2; exit 129;; esac\ndone\nexec " +
                      git_ + " -c init.defaultBranch=master \"$@\"\n",
                  0755)
                  .ok());
  ScopedEnv path("PATH", P("old-bin").c_str());
  std::string pkg = Pkg("old.zezi");
  Mkdir(pkg);
  EnsureResult r = EnsureGitRepo(pkg);
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
  EXPECT_TRUE(r.Created);
  EXPECT_EQ(Git(pkg, {"symbolic-ref", "HEAD"}), "refs/heads/main\n");
  EXPECT_EQ(base::files::Stat(pkg + "/.gitignore")->size, 36);

  // A git that fails both ways.
  ASSERT_TRUE(
      base::files::WriteFileAtomic(P("old-bin/git"), "#!/bin/sh\necho no\nexit 1\n", 0755).ok());
  std::string other = Pkg("other.zezi");
  Mkdir(other);
  r = EnsureGitRepo(other);
  EXPECT_FALSE(r.Created);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text(), "git init failed: no\n no\n");
  EXPECT_FALSE(base::files::Exists(other + "/.gitignore"));

  ScopedEnv noGit("PATH", P("nowhere").c_str());
  r = EnsureGitRepo(other);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text(), "git is not available in PATH");
}

// A git init that fails part way (a full disk) leaves no half repository
// behind, which the listing would show as one git cannot read; whatever
// stood at .git before git ran is left as it was.
TEST_F(ProjectsTest, AFailedGitInitLeavesNoHalfRepository) {
  Mkdir(P("full-bin"));
  // The directory git is pointed at comes after -C.
  const std::string findDir =
      "#!/bin/sh\ndir=\nfor a in \"$@\"; do\n  if [ \"$prev\" = -C ]; then dir=$a; fi\n"
      "  prev=$a\ndone\n";
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"a git that makes part of .git",
       findDir +
           "mkdir -p \"$dir/.git/objects/pack\" && printf '[core' > \"$dir/.git/config\"\n"
           "echo 'fatal: could not write config file: No space left on device' >&2\nexit 128\n"},
      {"a git that makes all of .git, then fails",
       "#!/bin/sh\n" + git_ + " \"$@\" >/dev/null 2>&1\necho 'fatal: no space' >&2\nexit 128\n"},
  };
  ScopedEnv path("PATH", P("full-bin").c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::files::WriteFileAtomic(P("full-bin/git"), c.script, 0755).ok());
    const std::string pkg = Pkg("full.zezi");
    ASSERT_TRUE(base::files::RemoveAll(pkg).ok());
    Mkdir(pkg);
    Put(pkg + "/text.fountain", "INT. ROOM - DAY\n");
    EnsureResult r = EnsureGitRepo(pkg);
    EXPECT_FALSE(r.Created);
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_EQ(r.Err->Text().rfind("git init failed: ", 0), 0u) << r.Err->Text();
    EXPECT_FALSE(base::files::Lstat(pkg + "/.git").ok()) << "a half .git is left";
    EXPECT_EQ(*base::files::ReadFile(pkg + "/text.fountain"), "INT. ROOM - DAY\n");
    // Listed as a package without git, not as one whose git fails.
    base::Result<std::vector<domain::Project>> listed = Discover();
    ASSERT_TRUE(listed.ok()) << listed.error().Text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_FALSE((*listed)[0].GitRepo);
    EXPECT_EQ((*listed)[0].GitUnavailable, "");
  }

  // A .git that stood there before (a file naming a repository elsewhere)
  // is never touched, however git fails on it.
  const std::string pkg = Pkg("linked.zezi");
  Mkdir(pkg);
  Put(pkg + "/.git", "gitdir: ../elsewhere.git\n");
  EnsureResult r = EnsureGitRepo(pkg);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(*base::files::ReadFile(pkg + "/.git"), "gitdir: ../elsewhere.git\n");
}

}  // namespace
}  // namespace workbench::projects
