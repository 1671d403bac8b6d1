// The import wizard in a real terminal (tmux), with the offline stand-in as
// the tool: no chooser where its program is missing, a typed and a pasted
// screenplay path, the tool's output while it runs, the activity console
// during the run, the new package in the list and on disk, and both answers
// to a collision.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/process_helpers.h"
#include "cmd/tavik-tui/testing/project.h"
#include "cmd/tavik-tui/testing/workbench.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/tmux.h"

namespace workbench::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// boxWords: the words of a screen, the boxes' borders and every run of
// blanks and line ends read as one blank, so a message the box wraps is
// found whole.
std::string boxWords(std::string screen) {
  for (size_t at = screen.find("│"); at != std::string::npos; at = screen.find("│")) {
    screen.replace(at, std::string_view("│").size(), " ");
  }
  std::replace(screen.begin(), screen.end(), '\n', ' ');
  return testkit::Terminal::Words(screen);
}

// stagingLeft: the import staging directories in `dir`.
std::vector<std::string> stagingLeft(const std::string& dir) {
  std::vector<std::string> left;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".tavik-import-")) left.push_back(e.path());
  }
  return left;
}

class ImportScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
    screenplay_ = testkit::SharedTestdata("screenplays/Cyber_Bob_ep00001.fountain");
    if (screenplay_.empty()) GTEST_SKIP() << testkit::kNoSharedTestdata;
    box_.WriteConfig();
  }

  void Import(testkit::Terminal& term, const std::string& title, const std::string& next) {
    ImportScreenplay(term, screenplay_, title, next);
  }

  // ExpectPackage: a package the wizard made, as the feedback loop sees it.
  void ExpectPackage(const std::string& name) {
    std::string pkg = box_.ProjectsDir() + "/" + name;
    SCOPED_TRACE(pkg);
    EXPECT_TRUE(fs::is_directory(pkg + "/.git"));
    ASSERT_TRUE(fs::exists(pkg + "/.gitignore"));
    EXPECT_EQ(fs::file_size(pkg + "/.gitignore"), 36u);
    testkit::RunOptions opts;
    opts.Timeout = std::chrono::seconds(120);
    testkit::RunResult doctor =
        testkit::Run(testkit::Program("tavik-vesk"), {"doctor", "--project", pkg}, opts);
    EXPECT_EQ(doctor.Status, 0) << doctor.Stdout << doctor.Stderr;
  }

  Sandbox box_;
  std::string screenplay_;
};

TEST_F(ImportScreenTest, ImportThenRenameOnACollision) {
  testkit::Terminal term(100, 30);
  // The parse prints numbered lines and then stays until the test opens the
  // gate, so the console can be opened during the run.
  const std::string gate = box_.Sub("gate");
  box_.Start(term, {},
             {"TAVIK_TOOLS_STANDIN_MATCH=parser parse", "TAVIK_TOOLS_STANDIN_LINES=5",
              "TAVIK_TOOLS_STANDIN_HOLD_UNTIL=" + gate});
  ASSERT_TRUE(term.WaitFor("Tavik Projects"));

  Import(term, "Cyber Bob", "Confirm destination");
  const std::string pkg = box_.ProjectsDir() + "/Cyber_Bob.zezi";
  ASSERT_TRUE(term.WaitFor("Import to " + pkg + "?"));
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("Import in progress"));
  ASSERT_TRUE(term.WaitFor("line 4"));
  term.SendKeys({"C-l"});
  ASSERT_TRUE(term.WaitFor("Activity Console"));
  testkit::WriteFile(gate, "");
  term.SendKeys({"b"});
  std::optional<std::string> done = ScreenShowing(term, {"Import Successful", "Output: " + pkg});
  ASSERT_TRUE(done.has_value());
  EXPECT_THAT(*done, Not(HasSubstr("line 4")));
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("BOB THE CYBER PAWN"));
  ASSERT_TRUE(term.WaitFor("Projects (1)"));
  ExpectPackage("Cyber_Bob.zezi");

  // The same title again: the package is there, and enter alone renames.
  Import(term, "Cyber Bob", "Resolve name collision");
  ASSERT_TRUE(term.WaitFor("Rename to: Cyber_Bob_5"));
  term.SendKeys({"Enter"});  // "Rename to: Cyber_Bob_1", preselected
  ASSERT_TRUE(term.WaitFor("Import Successful"));
  EXPECT_TRUE(term.WaitFor("Output: " + box_.ProjectsDir() + "/Cyber_Bob_1.zezi"));
  term.SendKeys({"o"});
  ASSERT_TRUE(term.WaitFor("Projects (2)"));
  ExpectPackage("Cyber_Bob_1.zezi");

  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

// Quitting while the tool runs leaves neither the tool nor the import's
// staging directory.
TEST_F(ImportScreenTest, QuittingDuringARunLeavesNoTool) {
  testkit::Terminal term(100, 30);
  box_.Start(term, {},
             {"TAVIK_TOOLS_STANDIN_MATCH=parser parse", "TAVIK_TOOLS_STANDIN_LINES=5",
              "TAVIK_TOOLS_STANDIN_HOLD_MS=600000"});
  ASSERT_TRUE(term.WaitFor("Tavik Projects"));
  Import(term, "Held", "Confirm destination");
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("line 5"));
  // The tool writes into the hidden directory the import stages.
  const std::string staged = box_.ProjectsDir() + "/.tavik-import-";
  auto toolRunning = [&] {
    for (const base::testing::LiveProcess& p : base::testing::LiveProcesses()) {
      if (p.CommandLine.find(staged) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(toolRunning());
  term.SendKeys({"C-c"});
  EXPECT_EQ(term.WaitForExit(), 0);
  EXPECT_TRUE(base::testing::Eventually([&] { return !toolRunning(); }, std::chrono::seconds(120)))
      << "the tool outlived the workbench";
  // The import was stopped before the workbench went, and took its staging
  // directory along.
  EXPECT_THAT(stagingLeft(box_.ProjectsDir()), ::testing::IsEmpty());
}

// An import stopped once the tool has written the whole package (it stays
// running after its output) leaves no package in the list or on disk.
TEST_F(ImportScreenTest, AnImportStoppedAfterTheToolWroteLeavesNoPackage) {
  testkit::Terminal term(100, 30);
  box_.Start(term, {},
             {"TAVIK_TOOLS_STANDIN_MATCH=parser parse", "TAVIK_TOOLS_STANDIN_HOLD_MS=600000"});
  ASSERT_TRUE(term.WaitFor("Projects (0)"));
  Import(term, "Held", "Confirm destination");
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("Import in progress"));
  auto written = [&] {
    for (const fs::directory_entry& e : fs::directory_iterator(box_.ProjectsDir())) {
      if (fs::exists(e.path() / "metadata/locations.json")) return true;
    }
    return false;
  };
  ASSERT_TRUE(base::testing::Eventually(written, std::chrono::seconds(120)))
      << "the tool wrote no package";
  term.SendKeys({"Escape"});
  ASSERT_TRUE(term.WaitFor("Tavik Projects"));
  ASSERT_TRUE(term.WaitFor("Projects (0)"));
  EXPECT_TRUE(base::testing::Eventually([&] { return fs::is_empty(box_.ProjectsDir()); },
                                        std::chrono::seconds(120)))
      << "the stopped import left files behind";
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

// "Overwrite existing project", chosen explicitly, replaces the package's
// screenplay: a second screenplay leaves nothing of the first one's
// analyses or graph store to pass as its own, while the package's history
// (its event and signal logs, its .git) stays.
TEST(ImportOverwriteTest, AnOverwriteLeavesNothingOfTheFirstScreenplay) {
  if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
  Sandbox box;
  box.WriteConfig();
  const std::string first = box.Sub("first.fountain");
  const std::string second = box.Sub("second.fountain");
  testkit::WriteFile(first, "Title: Tide\n\nINT. KITCHEN - DAY\n\nMARA\nTea.\n\n"
                            "EXT. PIER - NIGHT\n\nJONAS\nBoats.\n");
  testkit::WriteFile(second, "Title: Tide\n\nINT. ATTIC - DAY\n\nLEA\nDust.\n");
  const std::string pkg = box.ProjectsDir() + "/Tide.zezi";
  testkit::RunOptions opts;
  opts.Timeout = std::chrono::seconds(120);
  auto tool = [&](const std::vector<std::string>& args) {
    testkit::RunResult r = testkit::Run(testkit::Program("tavik-tools"), args, opts);
    EXPECT_EQ(r.Status, 0) << r.Stderr;
  };
  tool({"parser", "parse", "--output", pkg, first});
  tool({"graph", "ingest", pkg});
  tool({"bot", "analyze-all-scenes", pkg});
  ASSERT_FALSE(StoredAnalyses(pkg).empty());
  ASSERT_TRUE(fs::exists(pkg + "/metadata/artifacts/story-storage.db"));
  ASSERT_TRUE(fs::exists(pkg + "/metadata/events.jsonl"));
  testkit::WriteFile(pkg + "/.git/HEAD", "ref: refs/heads/main\n");
  testkit::WriteFile(pkg + "/metadata/signals.jsonl", "{\"signalId\":\"s1\",\"note\":\"seen\"}\n");
  const std::string events = testkit::ReadFile(pkg + "/metadata/events.jsonl");

  testkit::Terminal term(100, 30);
  box.Start(term, {});
  ASSERT_TRUE(term.WaitFor("Projects (1)"));
  ImportScreenplay(term, second, "Tide", "Resolve name collision");
  ASSERT_TRUE(term.WaitFor("Rename to: Tide_1"));
  term.SendKeys({"Up", "Enter"});  // "Overwrite existing project"
  ASSERT_TRUE(term.WaitFor("Import Successful"));
  EXPECT_TRUE(term.WaitFor("Output: " + pkg));

  EXPECT_TRUE(StoredAnalyses(pkg).empty());
  EXPECT_FALSE(fs::exists(pkg + "/metadata/artifacts/story-storage.db"));
  EXPECT_EQ(testkit::ReadFile(pkg + "/metadata/events.jsonl"), events);
  EXPECT_EQ(testkit::ReadFile(pkg + "/metadata/signals.jsonl"), "{\"signalId\":\"s1\",\"note\":\"seen\"}\n");
  EXPECT_EQ(testkit::ReadFile(pkg + "/.git/HEAD"), "ref: refs/heads/main\n");
  // Its repository kept, the package has the .gitignore of a first import.
  EXPECT_EQ(testkit::ReadFile(pkg + "/.gitignore"), ".DS_Store\n*.log\nmetadata/artifacts/\n");
  PackageLists lists = ReadPackageLists(pkg);
  ASSERT_EQ(lists.scenes.size(), 1u);
  EXPECT_EQ(lists.scenes[0].label, "INT. ATTIC - DAY");
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("Projects (1)"));
  EXPECT_FALSE(fs::exists(box.ProjectsDir() + "/Tide_1.zezi"));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

// "Overwrite existing project" never replaces a package open in another
// workbench, at both layouts: one opened there while the parse ran (held at
// the stand-in's gate) is refused when the parse ends, and once it is open
// the choice itself is refused, each time naming that workbench. The package
// keeps every byte, and no staging directory is left.
TEST(ImportOverwriteTest, APackageOpenInAnotherWorkbenchIsNotOverwritten) {
  if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
  for (auto [w, h] : {std::pair{80, 24}, std::pair{140, 40}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    Sandbox box;
    box.WriteConfig();
    const std::string pkg = MakeToolPackage(box, "Tide.zezi", SampleScreenplay(), true, true);
    const std::string play = box.Sub("second.fountain");
    testkit::WriteFile(play, "Title: Tide\n\nINT. ATTIC - DAY\n\nLEA\nDust.\n");
    const std::string gate = box.Sub("gate");
    testkit::Terminal importer(w, h);
    box.Start(importer, {},
              {"TAVIK_TOOLS_STANDIN_MATCH=parser parse", "TAVIK_TOOLS_STANDIN_HOLD_UNTIL=" + gate});
    ASSERT_TRUE(importer.WaitFor("Projects (1)"));
    ImportScreenplay(importer, play, "Tide", "Resolve name collision");
    ASSERT_TRUE(importer.WaitFor("Go back and change title"));
    importer.SendKeys({"Up", "Enter"});  // "Overwrite existing project", the package free
    ASSERT_TRUE(importer.WaitFor("Import in progress"));

    testkit::Terminal holder(w, h);
    box.Start(holder, {});
    ASSERT_TRUE(holder.WaitFor("Projects (1)"));
    holder.SendKeys({"Enter"});
    ASSERT_TRUE(WaitForOpen(holder, "Projects (1)"));
    const std::string holderPid = std::to_string(holder.Pid());
    const std::vector<std::string> refusal = {
        "refusing to overwrite open project: " + pkg + ".",
        "The package is open in another workbench (tavik-tui, process " + holderPid + ").",
        "Quit it there to free the package."};
    auto refused = [&](const std::string& screen, const std::string& where) {
      const std::string words = boxWords(screen);
      if (words.find(where) == std::string::npos) return false;
      for (const std::string& part : refusal) {
        if (words.find(part) == std::string::npos) return false;
      }
      return true;
    };
    const std::map<std::string, std::string> before = testkit::StoredFiles(pkg);
    ASSERT_TRUE(before.count("metadata/.tavik-vesk.daemon.lock"));

    testkit::WriteFile(gate, "");
    std::optional<std::string> failed = importer.WaitForScreen(
        [&](const std::string& s) { return refused(s, "Import Failed"); },
        "the overwrite refused once the parse ended");
    ASSERT_TRUE(failed.has_value());
    EXPECT_THAT(*failed, HasSubstr("enter return to projects"));
    EXPECT_EQ(testkit::StoredFiles(pkg), before);
    EXPECT_THAT(stagingLeft(box.ProjectsDir()), ::testing::IsEmpty());

    // Chosen again while the package is open: refused at once.
    importer.SendKeys({"Enter"});
    ASSERT_TRUE(importer.WaitFor("Projects (1)"));
    ImportScreenplay(importer, play, "Tide", "Resolve name collision");
    ASSERT_TRUE(importer.WaitFor("Go back and change title"));
    importer.SendKeys({"Up", "Enter"});
    std::optional<std::string> asked = importer.WaitForScreen(
        [&](const std::string& s) { return refused(s, "Resolve name collision"); },
        "the overwrite refused at the choice");
    ASSERT_TRUE(asked.has_value());
    EXPECT_THAT(*asked, HasSubstr("esc cancel"));
    EXPECT_THAT(*asked, HasSubstr("Rename to: Tide_1"));
    EXPECT_EQ(testkit::StoredFiles(pkg), before);
    EXPECT_THAT(stagingLeft(box.ProjectsDir()), ::testing::IsEmpty());

    importer.SendKeys({"Escape"});
    ASSERT_TRUE(importer.WaitFor("Step 2 of 2: Name project"));
    importer.SendKeys({"Escape"});
    ASSERT_TRUE(importer.WaitFor("Projects (1)"));
    importer.SendKeys({"q"});
    EXPECT_EQ(importer.WaitForExit(), 0);
    holder.SendKeys({"q"});
    EXPECT_EQ(holder.WaitForExit(), 0);
    ExpectNothingLeft(box, pkg);
    if (::testing::Test::HasFailure()) break;
  }
}

// A workbench ended by SIGTERM or SIGHUP while an import runs (its parse
// held at the stand-in's gate) stops the tool and removes the import's
// staging directory before it exits, rather than leaving it to the next
// start.
TEST(ImportSignalTest, ASignalDuringAnImportLeavesNoStagingDirectory) {
  if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGHUP");
    Sandbox box;
    box.WriteConfig();
    testkit::Terminal term(100, 30);
    box.Start(term, {},
              {"TAVIK_TOOLS_STANDIN_MATCH=parser parse",
               "TAVIK_TOOLS_STANDIN_HOLD_UNTIL=" + box.Sub("never")});
    ASSERT_TRUE(term.WaitFor("Projects (0)"));
    ImportScreenplay(term, SampleScreenplay(), "Held", "Confirm destination");
    term.SendKeys({"Enter"});
    ASSERT_TRUE(term.WaitFor("Import in progress"));
    // The tool has written its package into the staging directory, and waits.
    ASSERT_TRUE(base::testing::Eventually(
        [&] {
          for (const std::string& d : stagingLeft(box.ProjectsDir())) {
            if (fs::exists(d + "/metadata/locations.json")) return true;
          }
          return false;
        },
        std::chrono::seconds(120)));
    const pid_t pid = term.Pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    EXPECT_EQ(term.WaitForExit(std::chrono::seconds(120)), 1);
    EXPECT_THAT(stagingLeft(box.ProjectsDir()), ::testing::IsEmpty());
    EXPECT_TRUE(fs::is_empty(box.ProjectsDir()));
    if (::testing::Test::HasFailure()) break;
  }
}

// The error of a failed run says only that the tool failed; the result
// screen shows the tool's own reason under it.
TEST(ImportFailureTest, TheToolsReasonShowsOnTheResultScreen) {
  if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
  Sandbox box;
  box.WriteConfig();
  const std::string play = box.Sub("Pilot.fdx");  // the stand-in reads Fountain only
  testkit::WriteFile(play, "<FinalDraft/>");
  testkit::Terminal term(100, 30);
  box.Start(term, {});
  ASSERT_TRUE(term.WaitFor("Tavik Projects"));
  ImportScreenplay(term, play, "Pilot");
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("Import Failed"));
  // The tool's lines follow their heading.
  ASSERT_TRUE(ScreenShowing(term, {"Last lines of the tool's output:",
                                   "Error: ParseScreenplay: failed to execute parse command: exit",
                                   "tavik-tools: unsupported screenplay format \".fdx\": this offline",
                                   "stand-in reads Fountain only"})
                  .has_value());
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("Projects (0)"));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

TEST(ImportTypingTest, APathTypedLetterByLetterImports) {
  if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
  Sandbox box;
  box.WriteConfig();
  // Its letters include "o", which opened the chooser, and "q", "b", "s".
  const std::string play = box.Sub("Scripts/booth/quiet.fountain");
  testkit::WriteFile(play, "Title: Booth\n\nINT. BOOTH - NIGHT\n\nMARA\nSound check.\n");
  testkit::Terminal term(120, 30);
  box.Start(term, {});
  ASSERT_TRUE(term.WaitFor("Tavik Projects"));
  term.SendKeys({"c"});
  ASSERT_TRUE(term.WaitFor("Step 1 of 2: Select screenplay file"));
  // No chooser program here: none is offered, and none was tried.
  ASSERT_TRUE(term.WaitFor("enter confirm  |  ctrl+l console  |  esc cancel"));
  TypeKeys(term, play);
  ASSERT_TRUE(term.WaitFor("> " + play));
  std::string screen = term.Screen();
  EXPECT_THAT(screen, Not(HasSubstr("file picker")));
  EXPECT_THAT(screen, Not(HasSubstr("browse")));
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("Step 2 of 2: Name project"));
  TypeKeys(term, "Sound Booth");
  ASSERT_TRUE(term.WaitFor("> Sound Booth"));
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("Confirm destination"));
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("Import Successful"));
  EXPECT_TRUE(fs::exists(box.ProjectsDir() + "/Sound_Booth.zezi/manifest.json"));
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("Projects (1)"));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

// writePackage: a package the stand-in parsed from a one-scene screenplay
// titled `title`.
void writePackage(const Sandbox& box, const std::string& pkg, const std::string& title) {
  const std::string play = box.Sub("plays/" + title + ".fountain");
  testkit::WriteFile(play, "Title: " + title + "\n\nINT. ROOM - DAY\n\nMARA\nHello.\n");
  testkit::RunOptions opts;
  opts.Timeout = std::chrono::seconds(120);
  testkit::RunResult r = testkit::Run(testkit::Program("tavik-tools"),
                                      {"parser", "parse", "--output", pkg, play}, opts);
  ASSERT_EQ(r.Status, 0) << r.Stderr;
}

// A package whose name only looks like an import's hidden directory stays
// through every listing, and a title that would make such a hidden name is
// refused with the reason.
TEST(ImportStagingTest, APackageNamedLikeAStagingDirectoryStaysAndHiddenTitlesAreRefused) {
  if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
  if (::kill(99990, 0) == 0) GTEST_SKIP() << "pid 99990 runs here";
  Sandbox box;
  box.WriteConfig();
  const std::string copied = box.ProjectsDir() + "/.tavik-import-99990-mine.zezi";
  writePackage(box, copied, "Copied Play");
  const std::string play = box.Sub("plays/new.fountain");
  testkit::WriteFile(play, "Title: New Play\n\nINT. HALL - NIGHT\n\nLEA\nHi.\n");
  testkit::Terminal term(80, 24);
  box.Start(term, {});
  ASSERT_TRUE(term.WaitFor("Projects (1)"));
  ASSERT_TRUE(term.WaitFor("Copied Play"));
  ImportScreenplay(term, play, ".tavik-import-99991-mine", "package name cannot start with");
  ASSERT_TRUE(ScreenShowing(term, {"Step 2 of 2: Name project", "would be hidden"}).has_value());
  term.SendKeys({"C-u"});
  term.Paste("New Play");
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("Confirm destination"));
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("Import Successful"));
  term.SendKeys({"Enter"});
  // The listing after the import keeps the copied package.
  ASSERT_TRUE(ScreenShowing(term, {"Projects (2)", "Copied Play", "New Play"}).has_value());
  EXPECT_TRUE(fs::exists(copied + "/manifest.json"));
  EXPECT_FALSE(fs::exists(box.ProjectsDir() + "/.tavik-import-99991-mine.zezi"));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

// Without git the import still makes the package, and says it is not under
// git; a package holding a repository is listed as one whose git status
// cannot be read, not as one without changes.
TEST(ImportWithoutGitTest, TheResultAndTheListSayThereIsNoGit) {
  if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
  Sandbox box(Sandbox::Tools{.Git = false});
  box.WriteConfig();
  const std::string repo = box.ProjectsDir() + "/Repo.zezi";
  writePackage(box, repo, "Old Repo");
  testkit::MakeDir(repo + "/.git");
  const std::string play = box.Sub("plays/new.fountain");
  testkit::WriteFile(play, "Title: New Play\n\nINT. HALL - NIGHT\n\nLEA\nHi.\n");
  testkit::Terminal term(80, 24);
  box.Start(term, {});
  ASSERT_TRUE(
      ScreenShowing(term, {"Projects (1)", "git status unavailable (git not found on PATH)"})
          .has_value());
  EXPECT_THAT(term.Screen(), Not(HasSubstr("no changes")));
  ImportScreenplay(term, play, "No Git");
  term.SendKeys({"Enter"});
  std::optional<std::string> result =
      ScreenShowing(term, {"The screenplay was imported,", "but the project is not under git:",
                           "git is not available in PATH", "enter return to projects"});
  ASSERT_TRUE(result.has_value());
  EXPECT_THAT(*result, Not(HasSubstr("Project imported successfully!")));
  EXPECT_TRUE(fs::exists(box.ProjectsDir() + "/No_Git.zezi/manifest.json"));
  term.SendKeys({"Enter"});
  ASSERT_TRUE(ScreenShowing(term, {"Projects (2)", "no git repo"}).has_value());
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

// With a projects directory whose path is 290 characters long, the question
// before the import shows where it goes, its buttons and its keys at 80 × 24.
TEST(ImportLongPathTest, TheConfirmStepFitsAt80By24) {
  if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
  Sandbox box;
  std::string projects = box.Sub("p");
  while (projects.size() < 290) {
    projects += "/" + std::string(std::min<size_t>(100, 290 - projects.size() - 1), 'd');
  }
  testkit::MakeDir(projects);
  testkit::WriteFile(box.ConfigFile(), "{\"projects_dir\": \"" + projects + "\"}");
  const std::string play = box.Sub("plays/new.fountain");
  testkit::WriteFile(play, "Title: New Play\n\nINT. HALL - NIGHT\n\nLEA\nHi.\n");
  testkit::Terminal term(80, 24);
  box.Start(term, {});
  ASSERT_TRUE(term.WaitFor("Projects (0)"));
  ImportScreenplay(term, play, "Long Way", "Confirm destination");
  std::optional<std::string> confirm =
      ScreenShowing(term, {"Output: " + projects.substr(0, 20), "Long_Way.zezi", "Long_Way.zezi?",
                           "[ Yes ]", "enter confirm  |  ctrl+l console  |  esc cancel"});
  ASSERT_TRUE(confirm.has_value());
  term.SendKeys({"Enter"});
  ASSERT_TRUE(ScreenShowing(term, {"Import Successful", "enter return to projects"}).has_value());
  EXPECT_TRUE(fs::exists(projects + "/Long_Way.zezi/manifest.json"));
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("Projects (1)"));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

}  // namespace
}  // namespace workbench::e2e
