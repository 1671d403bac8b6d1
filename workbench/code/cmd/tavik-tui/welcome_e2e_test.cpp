// The welcome view and the activity console in a real terminal (tmux), over
// packages made by the stand-in tavik-tools: the list with its counts and git
// lines, filtering, deleting, the console during a slow discovery, and the
// daemon child of an opened package with every way out.
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/process_helpers.h"
#include "cmd/tavik-tui/testing/workbench.h"
#include "internal/projects/testing/hostile_repo.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/tmux.h"
#include "tui/ansi.h"

namespace workbench::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A screenplay of two scenes, two characters and two locations.
std::string screenplay(const std::string& title) {
  return "Title: " + title +
         "\n\nINT. KITCHEN - DAY\n\nMARA\nThe kettle again.\n\n"
         "EXT. HARBOUR - NIGHT\n\nJONAS\nWe leave at dawn.\n";
}

class WelcomeFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
    base::Result<std::string> git = base::process::LookPath("git");
    if (!git.ok()) GTEST_SKIP() << "git is not installed";
    git_ = *git;
  }

  // makePackage: <projects>/<title>.zezi, parsed by the stand-in tool.
  std::string makePackage(const Sandbox& box, const std::string& title) {
    std::string input = box.Sub(title + ".fountain");
    testkit::WriteFile(input, screenplay(title));
    std::string pkg = box.ProjectsDir() + "/" + title + ".zezi";
    testkit::RunResult r =
        testkit::Run(testkit::Program("tavik-tools"), {"parser", "parse", "--output", pkg, input});
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    return pkg;
  }

  // gitRepo: the package under git with everything committed.
  void gitRepo(const std::string& pkg) {
    git(pkg, {"init", "-q"});
    git(pkg, {"add", "-A"});
    git(pkg, {"commit", "-q", "-m", "first"});
  }

  // git: runs git in `repo` with a fixed identity and returns its output;
  // the test fails when it fails.
  std::string git(const std::string& repo, std::vector<std::string> args) {
    std::vector<std::string> argv = {"-c", "user.name=Test", "-c", "user.email=test@example.com",
                                     "-c", "init.defaultBranch=main", "-c", "commit.gpgSign=false",
                                     "-C", repo};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::RunOptions opts;
    opts.Env = {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
    testkit::RunResult r = testkit::Run(git_, argv, opts);
    EXPECT_EQ(r.Status, 0) << "git " << args[0] << ": " << r.Stderr;
    return r.Stdout;
  }

  // hostile: repositories as a stranger might hand them over, their
  // programs and marker in `dir`.
  projects::testing::HostileRepo hostile(const std::string& dir) {
    testkit::MakeDir(dir);
    return projects::testing::HostileRepo(
        dir, [this](const std::string& repo, const std::vector<std::string>& args, bool check) {
          if (check) return git(repo, args);
          testkit::RunOptions opts;
          opts.Dir = repo;
          opts.Env = {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
          return testkit::Run(git_, args, opts).Stdout;
        });
  }

  std::string git_;
};

TEST_F(WelcomeFlowTest, ListFilterAndDelete) {
  Sandbox box;
  box.WriteConfig();
  makePackage(box, "Heat Wave");
  std::string night = makePackage(box, "Night Shift");
  std::string harbour = makePackage(box, "Quiet Harbour");
  gitRepo(harbour);
  testkit::AppendFile(harbour + "/text.fountain", "\nINT. CELLAR - NIGHT\n\nMARA\nListen.\n");

  testkit::Terminal term(100, 40);
  box.Start(term, {});
  // The rows may reach the terminal after the title's count.
  ASSERT_TRUE(ScreenShowing(term, {"Projects (3)", "Heat Wave", "Night Shift", "Quiet Harbour",
                                   "parsed:complete  ingested:pending  analyzed:pending  |  "
                                   "scenes:2  chars:2  locations:2",
                                   "no git repo"})
                  .has_value());
  // Git's answer follows the list.
  ASSERT_TRUE(term.WaitFor("1 file  local-only  +5"));

  // "/" filters by title.
  term.SendKeys({"/", "n", "i", "g", "h", "t"});
  ASSERT_TRUE(term.WaitFor("\u201cnight\u201d 1 of 3 items"));
  std::string screen = term.Screen();
  EXPECT_THAT(screen, Not(HasSubstr("Heat Wave")));
  EXPECT_THAT(screen, Not(HasSubstr("Quiet Harbour")));
  term.SendKeys({"Enter"});

  // "d" asks, "y" deletes the package under the cursor.
  term.SendKeys({"d"});
  ASSERT_TRUE(
      term.WaitFor("Delete 'Night Shift' (Night Shift.zezi)? y confirm  |  n cancel  |  q quit"));
  term.SendKeys({"y"});
  ASSERT_TRUE(term.WaitFor("Deleted project: Night Shift.zezi"));
  ASSERT_TRUE(term.WaitFor("Projects (2)"));
  EXPECT_FALSE(fs::exists(night));
  EXPECT_TRUE(fs::exists(harbour));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

// Two packages of one long title at 80 x 24: each row keeps its directory
// name whole, and the delete question names the directory of the package it
// would delete, which is the one deleted.
TEST_F(WelcomeFlowTest, PackagesOfOneTitleAreToldApartWhenDeleting) {
  Sandbox box;
  box.WriteConfig();
  const std::string title = "BOB THE CYBER PAWN AND HIS CYBER CLOUD BOSS THING: EPISODE 2";
  const std::vector<std::string> dirs = {"BOB_THE_CYBER_PAWN_EPISODE_2.zezi",
                                         "BOB_THE_CYBER_PAWN_EPISODE_2_1.zezi"};
  std::string input = box.Sub("bob.fountain");
  testkit::WriteFile(input, screenplay(title));
  for (const std::string& dir : dirs) {
    testkit::RunResult r = testkit::Run(testkit::Program("tavik-tools"),
                                        {"parser", "parse", "--output",
                                         box.ProjectsDir() + "/" + dir, input});
    ASSERT_EQ(r.Status, 0) << r.Stderr;
  }

  testkit::Terminal term(80, 24);
  box.Start(term, {});
  ASSERT_TRUE(ScreenShowing(term, {"Projects (2)", "(" + dirs[0] + ")", "(" + dirs[1] + ")"})
                  .has_value());
  // The question names one of the two directories whole.
  auto asked = [&]() -> std::string {
    std::optional<std::string> screen = term.WaitForScreen(
        [&](const std::string& s) { return s.find(")? y confirm") != std::string::npos; },
        "the delete question");
    if (!screen) return "";
    for (const std::string& dir : dirs) {
      if (screen->find("(" + dir + ")? y confirm") != std::string::npos) return dir;
    }
    ADD_FAILURE() << "no directory named in the question:\n" << *screen;
    return "";
  };
  term.SendKeys({"d"});
  const std::string doomed = asked();
  ASSERT_FALSE(doomed.empty());
  const std::string kept = doomed == dirs[0] ? dirs[1] : dirs[0];
  term.SendKeys({"y"});
  ASSERT_TRUE(term.WaitFor("Deleted project: " + doomed));
  ASSERT_TRUE(term.WaitFor("Projects (1)"));
  EXPECT_FALSE(fs::exists(box.ProjectsDir() + "/" + doomed));
  EXPECT_TRUE(fs::exists(box.ProjectsDir() + "/" + kept));
  // Alone, the other package still has its directory named in the question.
  term.SendKeys({"d"});
  EXPECT_EQ(asked(), kept);
  term.SendKeys({"n"});
  ASSERT_TRUE(term.WaitFor("Delete cancelled"));
  EXPECT_TRUE(fs::exists(box.ProjectsDir() + "/" + kept));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

// A manifest title of 15 MB (within the package-file cap, made here) is
// listed cut, beside a plain package the filter and the delete question
// reach as usual at 80 x 24.
TEST_F(WelcomeFlowTest, AFifteenMegabyteTitleIsListedCut) {
  Sandbox box;
  box.WriteConfig();
  testkit::WriteFile(box.ProjectsDir() + "/Huge.zezi/manifest.json",
                     R"({"title":")" + std::string(15'000'000, 'H') + R"("})");
  makePackage(box, "Heat Wave");

  testkit::Terminal term(80, 24);
  box.Start(term, {});
  std::optional<std::string> screen =
      ScreenShowing(term, {"Projects (2)", "Heat Wave", "HHHHHHHHHH"});
  ASSERT_TRUE(screen.has_value());
  for (std::string_view line : tui::SplitLines(*screen)) {
    if (line.find("HHHHHHHHHH") != std::string_view::npos) {
      EXPECT_NE(line.find("H…"), std::string_view::npos) << *screen;
    }
  }
  term.SendKeys({"/", "h", "e", "a", "t"});
  ASSERT_TRUE(term.WaitFor("\u201cheat\u201d 1 of 2 items"));
  term.SendKeys({"Enter", "d"});
  ASSERT_TRUE(term.WaitFor("Delete 'Heat Wave' (Heat Wave.zezi)? y confirm"));
  term.SendKeys({"n"});
  ASSERT_TRUE(term.WaitFor("Delete cancelled"));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  EXPECT_TRUE(fs::exists(box.ProjectsDir() + "/Huge.zezi/manifest.json"));
}

TEST_F(WelcomeFlowTest, AFilterWithAQIsTypedAndDoesNotQuit) {
  Sandbox box;
  box.WriteConfig();
  makePackage(box, "The Quest");
  makePackage(box, "Heat Wave");
  testkit::Terminal term(100, 30);
  box.Start(term, {});
  ASSERT_TRUE(term.WaitFor("Projects (2)"));
  term.SendKeys({"/"});
  ASSERT_TRUE(term.WaitFor("enter apply filter  |  esc clear filter"));
  TypeKeys(term, "quest");
  ASSERT_TRUE(term.WaitFor("\u201cquest\u201d 1 of 2 items"));
  EXPECT_THAT(term.Screen(), Not(HasSubstr("Heat Wave")));
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("c create new project  |  d delete project"));
  EXPECT_TRUE(term.WaitFor("The Quest"));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

TEST_F(WelcomeFlowTest, TheConsoleOpensAndClosesWhileGitIsRead) {
  Sandbox box(Sandbox::Tools{.Git = false});
  box.WriteConfig();
  gitRepo(makePackage(box, "Heat Wave"));
  // A git that holds every call until the test opens the gate (or 60 s pass).
  std::string gate = box.Sub("gate");
  std::string wrapper = box.BinDir() + "/git";
  testkit::WriteFile(wrapper, "#!/bin/sh\nn=0\nwhile [ ! -e '" + gate +
                                  "' ] && [ $n -lt 1200 ]; do /bin/sleep 0.05; n=$((n+1)); "
                                  "done\nexec '" + git_ + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);

  testkit::Terminal term(100, 30);
  box.Start(term, {});
  // The list does not wait for git, which is held longer than any wait here.
  ASSERT_TRUE(term.WaitFor("Projects (1)"));
  EXPECT_TRUE(term.WaitFor("Heat Wave"));
  term.SendKeys({"C-l"});
  ASSERT_TRUE(term.WaitFor("Activity Console"));
  ASSERT_TRUE(term.WaitFor("view changed"));
  term.SendKeys({"b"});
  ASSERT_TRUE(term.WaitFor("Projects (1)"));
  EXPECT_THAT(term.Screen(), Not(HasSubstr("Activity Console")));
  // The held git is given up in the end; the gate was never opened.
  ASSERT_TRUE(term.WaitFor("git status unavailable (timed out)"));
  EXPECT_FALSE(fs::exists(gate));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

// gitsBelow: the live processes whose command line names `dir`.
std::vector<pid_t> gitsBelow(const std::string& dir) {
  std::vector<pid_t> pids;
  for (const base::testing::LiveProcess& p : base::testing::LiveProcesses()) {
    if (p.CommandLine.find("git") != std::string::npos &&
        p.CommandLine.find(dir + "/") != std::string::npos) {
      pids.push_back(p.Pid);
    }
  }
  return pids;
}

// A FIFO among the files git opens (ignore rules, attributes) blocks git for
// good. The packages are listed at once all the same; each such package then
// says its git is unavailable, the others show their git line, and no git
// outlives the workbench. A FIFO git would take configuration from (a file
// the configuration includes) is refused before git runs.
TEST_F(WelcomeFlowTest, APackageWhoseGitHangsHoldsNothingBack) {
  Sandbox box(Sandbox::Tools{.Git = false});
  box.WriteConfig();
  // Git as it is, each run written down first: a held run lasts only the
  // workbench's time limit, shorter than a look over every process may take
  // on a loaded machine, so whether the refresh ran git is read from here.
  const std::string runs = box.Sub("git-runs");
  const std::string wrapper = box.BinDir() + "/git";
  testkit::WriteFile(wrapper,
                     "#!/bin/sh\necho \"$*\" >> '" + runs + "'\nexec '" + git_ + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  gitRepo(makePackage(box, "Heat Wave"));
  const char* fifos[] = {".gitignore", ".gitattributes", "included"};
  for (const char* fifo : fifos) {
    std::string pkg = makePackage(box, std::string("Fifo ") + (fifo[0] == '.' ? fifo + 1 : fifo));
    testkit::WriteFile(pkg + "/notes.txt", "one\n");
    gitRepo(pkg);
    // A changed file makes git look up its attributes whatever the timing;
    // with every file as committed, it may never open .gitattributes.
    testkit::WriteFile(pkg + "/notes.txt", "one\ntwo\n");
    if (std::string(fifo) == "included") git(pkg, {"config", "include.path", pkg + "/included"});
    ASSERT_EQ(::mkfifo((pkg + "/" + fifo).c_str(), 0644), 0);
  }

  testkit::Terminal term(110, 40);
  box.Start(term, {});
  ASSERT_TRUE(term.WaitFor("Tavik"));
  auto unavailable = [](const std::string& screen) {
    size_t n = 0;
    for (size_t at = screen.find("git status unavailable (timed out)"); at != std::string::npos;
         at = screen.find("git status unavailable (timed out)", at + 1)) {
      ++n;
    }
    return n;
  };
  // Listed before the held gits end: the list's first frame does not wait
  // for their time limit, however long the machine takes to draw it.
  std::optional<std::string> listed = term.WaitForScreen(
      [](const std::string& s) { return s.find("Projects (4)") != std::string::npos; },
      "the four packages listed");
  ASSERT_TRUE(listed);
  EXPECT_LT(unavailable(*listed), 2u) << "the list waited for every git to time out:\n" << *listed;
  const std::string refused = "git status unavailable (configuration file is not a regular file:";
  std::optional<std::string> screen = term.WaitForScreen(
      [&](const std::string& s) {
        return unavailable(s) == 2 && s.find(refused) != std::string::npos;
      },
      "three packages without git");
  ASSERT_TRUE(screen);
  EXPECT_THAT(*screen, HasSubstr("no changes  local-only"));

  // "r" runs git again, held as before; quitting then leaves no git behind.
  const size_t before = testkit::ReadFile(runs).size();
  term.SendKeys({"r"});
  EXPECT_TRUE(base::testing::Eventually([&] { return testkit::ReadFile(runs).size() > before; }))
      << "the refresh ran no git:\n"
      << term.Screen();
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  EXPECT_TRUE(base::testing::Eventually([&] { return gitsBelow(box.ProjectsDir()).empty(); },
                                        std::chrono::seconds(120)))
      << "a git outlived the workbench";
}

// Package files that are no files to read (a FIFO, a link to /dev/zero, a
// sparse giant) neither stall nor end the workbench: the package is listed,
// naming the file.
TEST_F(WelcomeFlowTest, APackageFileThatIsNoRegularFileIsNamedInTheList) {
  Sandbox box;
  box.WriteConfig();
  makePackage(box, "Heat Wave");
  const std::string fifo = makePackage(box, "Fifo");
  const std::string zero = makePackage(box, "Zero");
  const std::string sparse = makePackage(box, "Sparse");
  fs::remove(fifo + "/metadata/scenes.json");
  ASSERT_EQ(::mkfifo((fifo + "/metadata/scenes.json").c_str(), 0644), 0);
  fs::remove(zero + "/manifest.json");
  fs::create_symlink("/dev/zero", zero + "/manifest.json");
  ASSERT_EQ(::truncate((sparse + "/metadata/characters.json").c_str(), int64_t{50} << 30), 0);

  testkit::Terminal term(110, 40);
  box.Start(term, {});
  // The title counts the packages as soon as they are listed; their rows may
  // still be on their way to the terminal, so the errors are waited for.
  ASSERT_TRUE(ScreenShowing(term, {"Projects (4)", "not a regular file: metadata/scenes.json",
                                   "not a regular file: manifest.json",
                                   "too large: metadata/characters.json"})
                  .has_value());
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

TEST_F(WelcomeFlowTest, AHandedOverRepositoryRunsNothingThroughDiscoveryRefreshAndReturn) {
  Sandbox box(Sandbox::Tools{.Git = false});
  box.WriteConfig();
  // git, noting each status call: discovery runs one per package.
  const std::string calls = box.Sub("status-calls");
  const std::string wrapper = box.BinDir() + "/git";
  testkit::WriteFile(wrapper, "#!/bin/sh\ncase \" $* \" in *' status '*) echo >> '" + calls +
                                  "';; esac\nexec '" + git_ + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  auto statusCalls = [&]() -> std::ptrdiff_t {
    base::Result<std::string> text = base::files::ReadFile(calls);
    return text.ok() ? std::count(text->begin(), text->end(), '\n') : 0;
  };

  projects::testing::HostileRepo hostile = this->hostile(box.Sub("hostile"));
  const std::string everything = makePackage(box, "Heat Wave");
  const std::string gitDirHook = makePackage(box, "Night Shift");
  hostile.PlantEverything(everything);
  hostile.PlantGitDirHook(gitDirHook);
  ASSERT_EQ(hostile.Live(everything), projects::testing::HostileRepo::kEverything);
  ASSERT_EQ(hostile.Live(gitDirHook), std::set<std::string>{"git-hooks"});

  testkit::Terminal term(100, 30);
  box.Start(term, {});
  ASSERT_TRUE(term.WaitFor("Projects (2)"));
  EXPECT_TRUE(base::testing::Eventually([&] { return statusCalls() >= 2; }));
  term.SendKeys({"r"});
  EXPECT_TRUE(base::testing::Eventually([&] { return statusCalls() >= 4; }))
      << "\"r\" ran no discovery";
  ASSERT_TRUE(term.WaitFor("Projects (2)"));
  term.SendKeys({"Enter"});
  ASSERT_TRUE(WaitForOpen(term, "Projects (2)", "Project Dashboard"));
  term.SendKeys({"b"});
  ASSERT_TRUE(term.WaitFor("Projects (2)"));
  EXPECT_TRUE(base::testing::Eventually([&] { return statusCalls() >= 6; }))
      << "the return to the list ran no discovery";
  EXPECT_EQ(hostile.Fired(), "") << "the workbench ran a program a repository configures";
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

// Partial clones whose changed file needs a blob they lack (changed in the
// work tree, staged, or with an "ext::" remote): plain git fetches it,
// running what the repository names for its remote. The workbench lists
// each as unavailable, saying why, and neither the listing nor "r" fetches
// anything; a repository of another user is not read at all. At 80 x 24.
TEST_F(WelcomeFlowTest, PartialClonesAndOtherUsersRepositoriesAreListedUnreadAt80By24) {
  using Fetch = projects::testing::HostileRepo::Fetch;
  Sandbox box(Sandbox::Tools{.Git = false});
  box.WriteConfig();
  // git, noting each configuration read: discovery reads one per package it
  // may run git on.
  const std::string calls = box.Sub("config-calls");
  const std::string wrapper = box.BinDir() + "/git";
  testkit::WriteFile(wrapper, "#!/bin/sh\ncase \" $* \" in *' config '*) echo >> '" + calls +
                                  "';; esac\nexec '" + git_ + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  auto configCalls = [&]() -> std::ptrdiff_t {
    base::Result<std::string> text = base::files::ReadFile(calls);
    return text.ok() ? std::count(text->begin(), text->end(), '\n') : 0;
  };

  projects::testing::HostileRepo partial = hostile(box.Sub("hostile"));
  const std::vector<std::pair<std::string, Fetch>> clones = {
      {"Heat Wave", Fetch::Unstaged}, {"Night Shift", Fetch::Staged}, {"Quiet Harbour", Fetch::Ext}};
  for (const auto& [title, how] : clones) {
    const std::string pkg = makePackage(box, title);
    partial.PlantPartialClone(pkg, how);
    ASSERT_EQ(partial.Live(pkg),
              std::set<std::string>{projects::testing::HostileRepo::Label(how)});
  }
  const bool root = ::geteuid() == 0;
  if (root) {
    const std::string theirs = makePackage(box, "Their Draft");
    gitRepo(theirs);
    testkit::AppendFile(theirs + "/text.fountain", "\nINT. CELLAR - NIGHT\n");
    ASSERT_EQ(::chown((theirs + "/.git").c_str(), 65534, 65534), 0);
  }
  const std::string clone = "git status unavailable (the repository is a partial clone)";
  const std::string other = "git status unavailable (repository owned by another user)";
  auto count = [](const std::string& screen, const std::string& text) {
    size_t n = 0;
    for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++n;
    return n;
  };
  const size_t packages = clones.size() + (root ? 1 : 0);
  const std::string title = "Projects (" + std::to_string(packages) + ")";
  auto reasons = [&](const std::string& screen) {
    return count(screen, clone) + count(screen, other);
  };
  // Two packages a page at 80 x 24: each row with its reason, whole.
  testkit::Terminal term(80, 24);
  box.Start(term, {});
  std::optional<std::string> first = term.WaitForScreen(
      [&](const std::string& s) {
        return s.find(title) != std::string::npos && s.find("•○") != std::string::npos &&
               reasons(s) == 2;
      },
      "the first page with each package's reason");
  ASSERT_TRUE(first);
  term.SendKeys({"Down", "Down"});
  std::optional<std::string> second = term.WaitForScreen(
      [&](const std::string& s) {
        return s.find("○•") != std::string::npos && reasons(s) == packages - 2;
      },
      "the second page with each package's reason");
  ASSERT_TRUE(second);
  const std::string both = *first + *second;
  EXPECT_EQ(count(both, clone), clones.size()) << both;
  EXPECT_EQ(count(both, other), root ? 1u : 0u) << both;
  EXPECT_THAT(both, Not(HasSubstr("no changes")));
  const std::ptrdiff_t perListing = static_cast<std::ptrdiff_t>(clones.size());
  EXPECT_TRUE(base::testing::Eventually([&] { return configCalls() >= perListing; }));

  term.SendKeys({"r"});
  EXPECT_TRUE(base::testing::Eventually([&] { return configCalls() >= 2 * perListing; }))
      << "\"r\" ran no discovery";
  std::optional<std::string> refreshed = term.WaitForScreen(
      [&](const std::string& s) { return s.find(title) != std::string::npos && reasons(s) >= 1; },
      "the list after the refresh");
  ASSERT_TRUE(refreshed);
  EXPECT_THAT(*refreshed, Not(HasSubstr("no changes")));
  EXPECT_EQ(partial.Fired(), "") << "the workbench fetched through a repository's remote";
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  EXPECT_EQ(partial.Fired(), "");
}

// Packages whose configuration comes from another user's file: .git/config
// a link to it, or a file in that user's directory .git/config includes.
// Plain git runs the filter the file defines; the workbench lists each
// package as unavailable, naming the file or the directory at fault, and
// runs nothing, neither for the listing nor for "r". The row is cut where
// the screen ends: at 80 x 24 both are, at 140 x 40 what fits is whole.
TEST_F(WelcomeFlowTest, AConfigurationAnotherUserCanChangeIsListedUnreadAt80By24And140By40) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  using Foreign = projects::testing::HostileRepo::Foreign;
  for (auto [w, h] : {std::pair{80, 24}, std::pair{140, 40}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    Sandbox box;
    box.WriteConfig();
    projects::testing::HostileRepo theirs = hostile(box.Sub("hostile"));
    const std::string link = makePackage(box, "Heat Wave");
    const std::string include = makePackage(box, "Night Shift");
    theirs.PlantForeignConfig(link, Foreign::Link);
    theirs.PlantForeignConfig(include, Foreign::Include);
    ASSERT_EQ(theirs.Live(link), std::set<std::string>{"link"});
    ASSERT_EQ(theirs.Live(include), std::set<std::string>{"include"});
    const std::string prefix = "git status unavailable (configuration file ";
    const std::vector<std::string> rows = {
        prefix + "is a symbolic link: " + link + "/.git/config)",
        prefix + "in a directory other users can change: " + theirs.ForeignDir(include) + ")"};
    // shows: the screen holds `row` from its start, whole where it fits
    // before the screen's edge, else cut there with "…".
    auto shows = [&, w = w](const std::string& screen, const std::string& row) {
      for (size_t at = screen.find(row.substr(0, prefix.size() + 12)); at != std::string::npos;
           at = screen.find(row.substr(0, prefix.size() + 12), at + 1)) {
        const size_t lineStart = screen.rfind('\n', at) + 1;  // npos + 1 is 0
        const size_t column = at - lineStart;
        std::string line = screen.substr(at, screen.find('\n', at) - at);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (column + row.size() <= static_cast<size_t>(w)) {
          if (line == row) return true;
        } else if (line.ends_with("…") &&
                   row.starts_with(line.substr(0, line.size() - std::string("…").size()))) {
          return true;
        }
      }
      return false;
    };
    testkit::Terminal term(w, h);
    box.Start(term, {});
    std::optional<std::string> listed = term.WaitForScreen(
        [&](const std::string& s) {
          return s.find("Projects (2)") != std::string::npos && shows(s, rows[0]) &&
                 shows(s, rows[1]);
        },
        "both packages with their reasons");
    ASSERT_TRUE(listed);
    EXPECT_THAT(*listed, Not(HasSubstr("no changes")));
    if (w == 80) {
      EXPECT_THAT(*listed, Not(HasSubstr(rows[0]))) << "the row is not cut at 80";
    }
    term.SendKeys({"r"});
    ASSERT_TRUE(term.WaitForScreen(
        [&](const std::string& s) {
          return s.find("Projects (2)") != std::string::npos && shows(s, rows[0]) &&
                 shows(s, rows[1]);
        },
        "the list after the refresh"));
    term.SendKeys({"q"});
    EXPECT_EQ(term.WaitForExit(), 0);
    EXPECT_EQ(theirs.Fired(), "") << "the workbench ran another user's filter";
  }
}

// daemonsOf: the live tavik-vesk daemons started for `pkg`.
std::vector<pid_t> daemonsOf(const std::string& pkg) {
  std::vector<pid_t> pids;
  for (const base::testing::LiveProcess& p : base::testing::LiveProcesses()) {
    if (p.CommandLine.find(std::string("daemon\0--project\0", 17) + pkg + '\0') !=
        std::string::npos) {
      pids.push_back(p.Pid);
    }
  }
  return pids;
}

// socketsIn: the daemon sockets below `dir` (in the workbench's own
// directories there).
std::vector<std::string> socketsIn(const std::string& dir) {
  std::vector<std::string> found;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.starts_with("tavik-tui-vesk-") && name.ends_with(".sock")) found.push_back(name);
  }
  return found;
}

TEST_F(WelcomeFlowTest, OpeningAPackageStartsItsDaemonAndEveryWayOutStopsIt) {
  struct Case {
    std::string name;
    int sig;  // 0: the "q" key
    int status;
  } cases[] = {{"q", 0, 0}, {"SIGTERM", SIGTERM, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.WriteConfig();
    std::string pkg = makePackage(box, "Heat Wave");
    std::string lock = pkg + "/metadata/.tavik-vesk.daemon.lock";

    testkit::Terminal term(100, 30);
    box.Start(term, {});
    ASSERT_TRUE(term.WaitFor("Projects (1)"));
    term.SendKeys({"Enter"});
    ASSERT_TRUE(base::testing::Eventually([&] { return socketsIn(box.TempDir()).size() == 1; }))
        << "no daemon socket below TMPDIR";
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_EQ(daemonsOf(pkg).size(), 1u);

    if (c.sig == 0) {
      term.SendKeys({"q"});
    } else {
      pid_t pid = term.Pid();
      ASSERT_GT(pid, 0);
      ASSERT_EQ(::kill(pid, c.sig), 0);
    }
    EXPECT_EQ(term.WaitForExit(), c.status);
    EXPECT_TRUE(base::testing::Eventually([&] { return daemonsOf(pkg).empty(); }))
        << "the daemon outlived the workbench";
    for (pid_t left : daemonsOf(pkg)) ::kill(left, SIGKILL);  // nothing outlives the test
    EXPECT_THAT(socketsIn(box.TempDir()), ::testing::IsEmpty());
    EXPECT_TRUE(fs::is_empty(box.TempDir())) << "the socket directory is left";
    EXPECT_FALSE(fs::exists(lock));
  }
}

// The bundled sample, copied as `./dev run` copies it, is listed with the
// counts its project view shows: the list counts the package's entity lists,
// the view the stand-in's answers about the package.
TEST_F(WelcomeFlowTest, TheBundledSampleIsListedWithTheCountsItsProjectViewShows) {
  Sandbox box;
  box.WriteConfig();
  const std::string pkg = box.ProjectsDir() + "/sample.zezi";
  testkit::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", pkg);

  testkit::Terminal term(120, 40);
  box.Start(term, {});
  ASSERT_TRUE(ScreenShowing(term, {"Projects (1)", "sample", "scenes:13  chars:5  locations:6"})
                  .has_value());
  term.SendKeys({"Enter"});
  ASSERT_TRUE(WaitForOpen(term, "Projects (1)", "Counts: scenes 13 characters 5 locations 6"));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  EXPECT_TRUE(base::testing::Eventually([&] { return daemonsOf(pkg).empty(); }))
      << "the daemon outlived the workbench";
  for (pid_t left : daemonsOf(pkg)) ::kill(left, SIGKILL);  // nothing outlives the test
}

}  // namespace
}  // namespace workbench::e2e
