/*
 * Exercises the import wizard from keys and pasted text down to the files a run leaves in a
 * temporary projects directory. FakeApp gives the wizard its projects directory, an adapter over
 * testkit's tavik-tools program (or none) and a warning; ImportTest builds one wizard over it plus
 * a screenplay file, and Loop drives a real run by executing each returned command on its own
 * thread and feeding the results back through Update on the test thread. RunImportTest calls
 * runImport directly and drains its queue, ChooserTest runs selectNativeFountainFile against a
 * script named osascript, and the screen tests compare views with golden files and measure every
 * row.
 */
#include "internal/views/import/model.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/process_helpers.h"
#include "internal/domain/title.h"
#include "internal/projects/testing/held_lock.h"
#include "testing/files.h"
#include "testing/golden.h"
#include "testing/process.h"
#include "tui/testing/keys.h"
#include "tui/testing/run.h"
#include "tui/testing/view.h"

namespace workbench::views::importer {
namespace {

namespace fs = std::filesystem;
using base::testing::Eventually;
using projects::testing::HoldDaemonLock;
using base::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using tui::testing::Answer;
using tui::testing::Key;
using tui::testing::Press;

// One title and two scene headings with two speaking characters: the whole-run tests expect
// "Title: Small Hours", "Scenes: 2", "Characters: 2" and "Locations: 2" from it, and look for
// "Small Hours" in the written manifest.
constexpr const char* kPlay =
    "Title: Small Hours\n\n"
    "INT. KITCHEN - NIGHT\n\nAnna stirs a pot.\n\nANNA\nWake up.\n\n"
    "EXT. GARDEN - DAY\n\nBirds.\n\nBEN\nIs it morning?\n";

// ScopedCwd: the working directory changed for one scope, so the screens
// show short relative paths that do not depend on where the test runs.
class ScopedCwd {
 public:
  // The old directory is read before the change, so the destructor can always go back to it even
  // when the new one is relative.
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }
  // Copying is deleted so that only one object restores the directory; a copy would restore it
  // twice, the second time possibly after another ScopedCwd had moved it.
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

// FakeApp: the projects directory and the stand-in as the tool (or no tool).
class FakeApp : public AppModel {
 public:
  // The wizard asks these three getters whenever it needs them, so a test may change adapter,
  // projectsDir or warning after the fixture's wizard exists and the next step sees the new value.
  std::shared_ptr<cli::Adapter> GetCLIAdapter() const override { return adapter; }
  std::string GetProjectsDir() const override { return projectsDir; }
  std::string GetToolWarning() const override { return warning; }

  // Each FakeApp starts with a working adapter; a test sets it to nullptr to play a missing tool.
  // The two empty strings are passed as they stand.
  std::shared_ptr<cli::Adapter> adapter =
      std::make_shared<cli::Adapter>(testkit::Program("tavik-tools"), "", "");
  std::string projectsDir;
  std::string warning;
};

// IsViewChange: the command asks for the welcome view.
bool IsBackToWelcome(const tui::Cmd& cmd) {
  // A null command means no view change; otherwise the command runs synchronously here on the test
  // thread and its message is inspected.
  if (!cmd) return false;
  tui::Msg msg = cmd();
  const auto* change = msg.As<messages::ViewChangeMsg>();
  return change != nullptr && change->ViewName == "welcome";
}

// Loop: runs the wizard's commands as the program does, each on a thread of
// its own, and hands their results to the wizard one at a time on the test's
// thread. Every wait has a deadline; the threads are joined when the loop
// goes (a poll still waiting ends when the run's queue closes or the wizard
// is stopped).
class Loop {
 public:
  // The Loop keeps a reference, so the wizard must outlive it; every test declares the Model
  // before its Loop.
  explicit Loop(Model& wizard) : wizard_(wizard) {}
  ~Loop() {
    // Closing the results channel first makes any Send still pending in a worker return, so each
    // thread can finish and the joins below do not hang.
    results_.Close();
    for (std::thread& t : threads_) t.join();
  }

  void Spawn(tui::Cmd cmd) {
    if (!cmd) return;
    // The command is moved into the thread; its message goes to the shared channel and an empty
    // message (a command with nothing to report) is dropped.
    threads_.emplace_back([this, cmd = std::move(cmd)] {
      tui::Msg msg = cmd();
      if (!msg.Empty()) (void)results_.Send(std::move(msg));
    });
  }

  // RunUntil: feeds results to the wizard until `done` holds; false after
  // two minutes without.
  bool RunUntil(const std::function<bool()>& done) {
    // One deadline for the whole wait, not per message, so a run that keeps sending lines but
    // never ends still fails the test after two minutes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // TryReceive does not block, so `done` is checked again after every message or every 2 ms
      // pause, and the loop stops as soon as the wizard reaches the wanted state.
      std::optional<tui::Msg> msg = results_.TryReceive();
      if (!msg) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      // A batch is not given to the wizard: each of its commands is started on its own thread, as
      // the program's runtime would, and only their results come back through Update.
      if (const auto* batch = msg->As<tui::BatchMsg>()) {
        for (const tui::Cmd& c : batch->Cmds) Spawn(c);
        continue;
      }
      // Counted before Update, so a test can check that a run produced exactly one completion
      // message even if the wizard ignored a second.
      if (msg->As<messages::ImportCompleteMsg>()) ++completions;
      Spawn(wizard_.Update(*msg));
    }
    return true;
  }

  // How many ImportCompleteMsg results the loop has handed to the wizard so far.
  int completions = 0;

 private:
  Model& wizard_;
  // Large enough that worker threads normally never wait on a full channel while the test thread
  // is busy inside Update.
  base::Channel<tui::Msg> results_{4096};
  std::vector<std::thread> threads_;
};

class ImportTest : public ::testing::Test {
 protected:
  // Runs after the members are built: the projects directory and the screenplay exist before any
  // test step, but after the fixture's wizard was constructed.
  void SetUp() override {
    app.projectsDir = dir.Sub("projects");
    testkit::MakeDir(app.projectsDir);
    play = dir.Sub("scripts/pilot.fountain");
    testkit::WriteFile(play, kPlay);
  }

  // Paste: text pasted into the focused input, as the terminal delivers it.
  tui::Cmd Paste(const std::string& text) { return wizard.Update(tui::PasteMsg{text}); }
  // Choose: the path pasted and accepted.
  tui::Cmd Choose(const std::string& path) {
    (void)Paste(path);
    // Paste then enter leaves the wizard in step 1 on success, or in step 0 with InputError set on
    // refusal; the enter's command is returned for the caller.
    return wizard.Update(Key("enter"));
  }
  // Named: the wizard past steps 0 and 1 with `play` and `title`.
  tui::Cmd Named(const std::string& title) {
    (void)Choose(play);
    // InputError is printed on failure, so a refused path shows its reason rather than only a
    // wrong step.
    EXPECT_EQ(wizard.State().Step, domain::ImportStep::kTitleInput) << wizard.InputError();
    (void)wizard.Update(tui::PasteMsg{title});
    return wizard.Update(Key("enter"));
  }
  // Package: an existing package in the projects directory.
  void Package(const std::string& name) {
    // Only manifest.json is written: the existence of that file is what makes the name count as
    // taken in the collision tests.
    testkit::WriteFile(app.projectsDir + "/" + name + "/manifest.json", "{\"title\":\"x\"}");
  }
  domain::ImportStep Step() const { return wizard.State().Step; }

  // Declared in this order on purpose: dir must exist before app and wizard use paths under it,
  // and wizard takes app by reference, so app is declared before it.
  testkit::TempDir dir;
  FakeApp app;
  // Built before SetUp, so construction-time facts (whether osascript is on PATH, whether the tool
  // is there) are those of the process's environment; tests that change them build their own
  // Model.
  Model wizard{app};
  std::string play;
};

// Each case is the raw text and either the expected path or "error: " plus the message; the loop
// below compares both forms with one EXPECT_EQ.
TEST(NormalizeInputPathTest, Table) {
  testkit::TempDir dir;
  // HOME points into the temporary directory so "~" expansions are predictable; "~other" and a "~"
  // in the middle stay as typed.
  ScopedEnv home("HOME", dir.Sub("home"));
  struct Case {
    std::string in, want;  // want: the path, or "error: <text>"
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  /a/b.md  ", "/a/b.md"},
      {"~/Scripts/Pilot.FDX", dir.Sub("home") + "/Scripts/Pilot.FDX"},
      {"~", dir.Sub("home")},
      {"~/", dir.Sub("home")},
      {"~other/x.md", "~other/x.md"},
      {"a/~/x.md", "a/~/x.md"},
      {"file://" + dir.Path() + "/a%20b.fountain", dir.Path() + "/a b.fountain"},
      {"FILE://" + dir.Path() + "/x.md", dir.Path() + "/x.md"},
      {"file:///a+b.md?query#frag", "/a+b.md"},
      {"file:///a%zz", "error: invalid file URL: parse \"file:///a%zz\": invalid URL escape \"%zz\""},
      // A URL without a path stays as typed, cleaned.
      {"file://host", "file:/host"},
      {"a//b/../c.md", "a/c.md"},
      {"./x/./y.md", "x/y.md"},
      {"/..//x.md", "/x.md"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = normalizeInputPath(c.in);
    EXPECT_EQ(got ? *got : "error: " + got.error().Text(), c.want) << "«" << c.in << "»";
  }
  // With HOME unset, only a leading "~" fails; the message carries the underlying cause.
  ScopedEnv noHome("HOME", nullptr);
  base::Result<std::string> got = normalizeInputPath("~/x.md");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "failed to resolve home directory: $HOME is not defined");
}

// A wizard with no start options and, in most environments, no need for a chooser command; Init
// therefore returns no command and nothing is in flight.
TEST_F(ImportTest, StartsInStepZeroWithThePathInputFocused) {
  EXPECT_EQ(Step(), domain::ImportStep::kFileSelection);
  EXPECT_TRUE(wizard.FileInput().Focused());
  EXPECT_FALSE(wizard.TitleInput().Focused());
  EXPECT_EQ(wizard.FileInput().Placeholder, "path/to/screenplay.fountain|fdx|sbx|md");
  EXPECT_EQ(wizard.TitleInput().Placeholder, "My Screenplay");
  EXPECT_EQ(wizard.LogViewport().Width(), 80);
  EXPECT_EQ(wizard.LogViewport().Height(), 10);
  EXPECT_FALSE(wizard.Init());
  EXPECT_FALSE(wizard.PickerInFlight());
}

// Files are made for every accepted case; the refused cases check type, directory, missing file
// and blank-input messages, in the wizard's own wording.
TEST_F(ImportTest, AcceptingAPath) {
  ScopedEnv home("HOME", dir.Sub("home"));
  testkit::WriteFile(dir.Sub("home/Scripts/Pilot.FDX"), "x");
  testkit::WriteFile(dir.Sub("a b.fountain"), "x");
  testkit::WriteFile(dir.Sub("x.md"), "x");
  testkit::WriteFile(dir.Sub("a/c.md"), "x");
  testkit::WriteFile(dir.Sub("notes.txt"), "x");
  testkit::WriteFile(dir.Sub("README"), "x");
  testkit::WriteFile(dir.Sub("cut"), "x");
  testkit::MakeDir(dir.Sub("drafts.fountain"));
  const std::string kAllowed = ". Allowed: .fountain, .fdx, .sbx, .md";
  struct Case {
    std::string typed;
    std::string accepted;  // the InputPath, or empty when refused
    std::string error;
  } cases[] = {
      {"~/Scripts/Pilot.FDX", dir.Sub("home/Scripts/Pilot.FDX"), ""},
      {"file://" + dir.Path() + "/a%20b.fountain", dir.Sub("a b.fountain"), ""},
      {"FILE://" + dir.Path() + "/x.md", dir.Sub("x.md"), ""},
      {dir.Path() + "/a//b/../c.md", dir.Sub("a/c.md"), ""},
      {"file:///a%zz", "", "invalid file URL: parse \"file:///a%zz\": invalid URL escape \"%zz\""},
      {dir.Sub("notes.txt"), "", "Unsupported file type \".txt\"" + kAllowed},
      {"notes.txt", "", "Unsupported file type \".txt\"" + kAllowed},
      {dir.Sub("README"), "", "Unsupported file type \"\"" + kAllowed},
      {dir.Sub("drafts.fountain"), "", "is a directory: " + dir.Sub("drafts.fountain")},
      // A directory's name says nothing of a file type.
      {dir.Sub("a"), "", "is a directory: " + dir.Sub("a")},
      {dir.Path() + "/a/", "", "is a directory: " + dir.Sub("a")},
      {dir.Sub("missing.fountain"), "", "File not found: " + dir.Sub("missing.fountain")},
      // Relative to the working directory, which has no such file.
      {"a//b/../c.md", "", "File not found: a/c.md"},
      {"   ", "", "Please enter a file path"},
      // "%00" would cut the name to an existing file in the system call.
      {"file://" + dir.Path() + "/cut%00.md", "",
       "File not found: " + dir.Path() + "/cut" + std::string(1, '\0') + ".md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("«" + c.typed + "»");
    // A fresh wizard per case, so an error or step left by the previous case cannot leak into this
    // one.
    Model w(app);
    (void)w.Update(tui::PasteMsg{c.typed});
    tui::Cmd cmd = w.Update(Key("enter"));
    // Both accepting and refusing a path are synchronous: enter yields no command in step 0.
    EXPECT_FALSE(cmd);
    if (c.accepted.empty()) {
      EXPECT_EQ(w.State().Step, domain::ImportStep::kFileSelection);
      EXPECT_EQ(w.InputError(), c.error);
      // Only the first 20 characters are looked for, since a long message may wrap across rows of
      // the drawn frame.
      EXPECT_THAT(w.View(), HasSubstr(c.error.substr(0, 20)));
      continue;
    }
    EXPECT_EQ(w.State().Step, domain::ImportStep::kTitleInput);
    EXPECT_EQ(w.State().InputPath, c.accepted);
    EXPECT_EQ(w.FileInput().Value(), c.accepted);
    EXPECT_EQ(w.InputError(), "");
    EXPECT_FALSE(w.FileInput().Focused());
    EXPECT_TRUE(w.TitleInput().Focused());
  }
}

TEST_F(ImportTest, AFailedPathShowsItsErrorUntilAValidOne) {
  (void)Choose(dir.Sub("missing.md"));
  EXPECT_THAT(wizard.View(), HasSubstr("File not found: " + dir.Sub("missing.md")));
  // Typing goes on in the same input.
  (void)wizard.Update(Key("ctrl+u"));
  (void)Choose(play);
  EXPECT_EQ(Step(), domain::ImportStep::kTitleInput);
  EXPECT_THAT(wizard.View(), ::testing::Not(HasSubstr("File not found")));
}

TEST_F(ImportTest, EveryLetterOfAPathIsTyped) {
  // Letters that act elsewhere ("o", "q", "b", "s", "c") are typed here, in
  // both inputs.
  const std::string typed = "Scripts/booth/q-sc.fountain";
  testkit::WriteFile(dir.Sub(typed), kPlay);
  // Changing into the temporary directory lets the relative typed path resolve to the file written
  // just above.
  ScopedCwd cwd(dir.Path());
  std::vector<std::string> keys;
  for (char c : typed) keys.emplace_back(1, c);
  EXPECT_TRUE(wizard.EditingText());
  // Press sends each key through Update and returns the non-null commands; an empty result means
  // no letter was taken as a shortcut.
  EXPECT_THAT(Press(wizard, keys), IsEmpty());
  EXPECT_EQ(wizard.FileInput().Value(), typed);
  (void)wizard.Update(Key("enter"));
  ASSERT_EQ(Step(), domain::ImportStep::kTitleInput) << wizard.InputError();
  EXPECT_TRUE(wizard.EditingText());
  EXPECT_THAT(Press(wizard, {"o", "q", " ", "b"}), IsEmpty());
  EXPECT_EQ(wizard.TitleInput().Value(), "oq b");
  (void)wizard.Update(Key("enter"));
  // Step 2 is a form, so keys stop going to a text input and EditingText turns false.
  EXPECT_FALSE(wizard.EditingText()) << "the destination question has no text field";
}

TEST_F(ImportTest, WithoutTheChooserProgramItIsNeitherOfferedNorTried) {
  // PATH is changed before the Model is built, because the chooser's availability is looked up
  // only at construction.
  ScopedEnv path("PATH", dir.Sub("empty"));
  Model w(app);
  w.SetStartOptions({.OpenNativeFilePicker = true});
  EXPECT_FALSE(w.ChooserAvailable());
  EXPECT_FALSE(w.Init());
  EXPECT_FALSE(w.Update(Key("ctrl+o")));
  EXPECT_FALSE(w.PickerInFlight());
  EXPECT_EQ(w.InputError(), "");
  EXPECT_TRUE(w.FileInput().Focused());
  EXPECT_THAT(w.View(), Not(HasSubstr("browse")));
  // The footer without the chooser's entry; its absence is what keeps it on one 80-column line,
  // unlike the wrapping case below.
  EXPECT_THAT(w.View(), HasSubstr("enter confirm  |  ctrl+l console  |  esc cancel"));
}

// The wizard with a chooser program on the search path. The program is never
// run here: the tests hand the wizard the chooser's results.
class ImportChooserTest : public ImportTest {
 protected:
  // PATH is set after the fixture's wizard was built, so every test here constructs its own Model
  // to see the chooser as available.
  void SetUp() override {
    ImportTest::SetUp();
    // A script that only exits 1; the tests never run it, they only need it found on the search
    // path.
    testkit::WriteFile(dir.Sub("bin/osascript"), "#!/bin/sh\nexit 1\n");
    ::chmod(dir.Sub("bin/osascript").c_str(), 0755);
    // Held in an optional so the ScopedEnv can be created inside SetUp and still restore PATH when
    // the fixture is destroyed.
    path_.emplace("PATH", dir.Sub("bin"));
  }

  std::optional<ScopedEnv> path_;
};

TEST_F(ImportChooserTest, CtrlOOpensTheChooserOnceAndLettersAreTyped) {
  Model w(app);
  ASSERT_TRUE(w.ChooserAvailable());
  EXPECT_THAT(w.View(), HasSubstr("ctrl+o browse native picker  |  enter confirm"));
  EXPECT_TRUE(w.Update(Key("ctrl+o")));
  EXPECT_TRUE(w.PickerInFlight());
  // While the chooser is open a second ctrl+o returns nothing, so two chooser processes cannot run
  // at once.
  EXPECT_FALSE(w.Update(Key("ctrl+o")));
  EXPECT_THAT(Press(w, {"o", "q"}), IsEmpty());
  EXPECT_EQ(w.FileInput().Value(), "oq");
}

// With the chooser's key the first step's footer no longer fits one line
// at 80 columns: it wraps between its entries.
TEST_F(ImportChooserTest, TheLongerFooterWrapsBetweenWholeEntries) {
  Model w(app);
  (void)w.Update(tui::WindowSizeMsg{80, 24});
  // HelpFits returns an empty string when all listed footer entries are shown whole within 80 ×
  // 24; a non-empty string describes what did not fit.
  EXPECT_EQ(tui::testing::HelpFits(w.View(), 80, 24,
                                   {"ctrl+o browse native picker", "enter confirm",
                                    "ctrl+l console", "esc cancel"}),
            "");
}

TEST_F(ImportChooserTest, StartOptionsOpenTheChooserAtOnce) {
  Model w(app);
  w.SetStartOptions({.OpenNativeFilePicker = true});
  EXPECT_TRUE(w.Init());
  EXPECT_TRUE(w.PickerInFlight());
  // The start options' chooser is already in flight, so ctrl+o does nothing here either.
  EXPECT_FALSE(w.Update(Key("ctrl+o")));
  // Only once: a second init (back from the console) opens nothing.
  EXPECT_FALSE(w.Init());
}

// Each case opens the chooser and then hands the wizard its result by hand: cancel and failure
// stay in step 0 with a message, a bad extension is checked like a typed path, and a good file
// moves on.
TEST_F(ImportChooserTest, ChooserResults) {
  testkit::WriteFile(dir.Sub("chosen.fdx"), "x");
  struct Case {
    std::string name;
    nativeFileSelectedMsg result;
    domain::ImportStep step;
    std::string error;
  } cases[] = {
      {"cancelled", {"", std::nullopt, true}, domain::ImportStep::kFileSelection,
       "File selection canceled"},
      {"failed", {"", base::Error("failed to open file picker: exit status 1"), false},
       domain::ImportStep::kFileSelection, "failed to open file picker: exit status 1"},
      {"a bad file", {dir.Sub("chosen.txt"), std::nullopt, false},
       domain::ImportStep::kFileSelection,
       "Unsupported file type \".txt\". Allowed: .fountain, .fdx, .sbx, .md"},
      {"chosen", {dir.Sub("chosen.fdx"), std::nullopt, false}, domain::ImportStep::kTitleInput,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model w(app);
    (void)w.Update(Key("ctrl+o"));
    (void)w.Update(c.result);
    // Any result, success or not, clears the in-flight flag, so ctrl+o can open the chooser again
    // after a cancel or failure.
    EXPECT_FALSE(w.PickerInFlight());
    EXPECT_EQ(w.State().Step, c.step);
    EXPECT_EQ(w.InputError(), c.error);
    EXPECT_EQ(w.FileInput().Focused(), c.step == domain::ImportStep::kFileSelection);
  }
}

// The chooser is opened and then a path is typed and accepted while it is still out; its late
// answer must not replace the accepted file.
TEST_F(ImportChooserTest, AChooserResultAfterStepZeroIsDropped) {
  Model w(app);
  (void)w.Update(Key("ctrl+o"));
  (void)w.Update(tui::PasteMsg{play});
  (void)w.Update(Key("enter"));
  ASSERT_EQ(w.State().Step, domain::ImportStep::kTitleInput);
  testkit::WriteFile(dir.Sub("late.md"), "x");
  // Dropped results return no command and leave InputPath, the step and the error untouched.
  EXPECT_FALSE(w.Update(nativeFileSelectedMsg{dir.Sub("late.md"), std::nullopt, false}));
  EXPECT_FALSE(w.PickerInFlight());
  EXPECT_EQ(w.State().Step, domain::ImportStep::kTitleInput);
  EXPECT_EQ(w.State().InputPath, play);
  EXPECT_EQ(w.InputError(), "");
}

// Refusals first, each in a fresh wizard, then one free title on the fixture's wizard; each
// refusal stays in step 1 with the title input focused.
TEST_F(ImportTest, TitleStep) {
  struct Case {
    std::string title, error;
  } cases[] = {
      {"", "Please enter a project title"},
      {"   ", "title cannot be empty"},
      {std::string(256, 'x'), "title cannot exceed 255 characters"},
      // The package's name is the title's with ".zezi": 251 + 5 bytes.
      {std::string(251, 'x'),
       "title too long for a package name: 256 bytes with \".zezi\", limit 255"},
      // 126 code points pass the title's own check; their 252 bytes do not fit.
      {[] {
         std::string t;
         for (int i = 0; i < 126; ++i) t += "\u00e9";
         return t;
       }(),
       "title too long for a package name: 257 bytes with \".zezi\", limit 255"},
      // Hidden names are where imports stage their packages.
      {".tavik-import-99991-mine",
       "package name cannot start with \".\": \".tavik-import-99991-mine.zezi\" would be hidden, "
       "and hidden names are kept for imports in progress"},
      {" /.x",
       "package name cannot start with \".\": \".x.zezi\" would be hidden, and hidden "
       "names are kept for imports in progress"},
      {"..",
       "package name cannot start with \".\": \"...zezi\" would be hidden, and hidden "
       "names are kept for imports in progress"},
  };
  for (const Case& c : cases) {
    Model w(app);
    (void)w.Update(tui::PasteMsg{play});
    (void)w.Update(Key("enter"));
    (void)w.Update(tui::PasteMsg{c.title});
    // A refused title gives no command, like a refused path.
    EXPECT_FALSE(w.Update(Key("enter")));
    EXPECT_EQ(w.State().Step, domain::ImportStep::kTitleInput) << c.error;
    EXPECT_EQ(w.InputError(), c.error);
    EXPECT_TRUE(w.TitleInput().Focused());
  }
  // A free destination: the question, with the title kept as typed.
  (void)Named(" My: Film ");
  // The projects directory is empty, so the title leads to the yes/no question, not to the
  // collision choice.
  EXPECT_EQ(Step(), domain::ImportStep::kDestinationConfirmation);
  EXPECT_EQ(wizard.State().Title, " My: Film ");
  // " My: Film " gives "My__Film": the outer blanks go and the colon and the inner blank each
  // become an underscore, while State().Title keeps the text as typed.
  EXPECT_EQ(wizard.State().OutputPath, app.projectsDir + "/My__Film.zezi");
  EXPECT_FALSE(wizard.TitleInput().Focused());
  ASSERT_TRUE(wizard.ConfirmForm());
  const tui::FormField* field = wizard.ConfirmForm()->Field("confirm");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->Title(), "Import to " + app.projectsDir + "/My__Film.zezi?");
  // Yes is preselected in the question, so enter alone starts the run into a free destination.
  EXPECT_TRUE(field->BoolValue());  // "Yes" preselected
  // The form fills the box of an 80-column frame.
  EXPECT_EQ(wizard.ConfirmForm()->Width(), 72);
}

// 250 bytes plus 5 for ".zezi" is exactly 255, the largest name allowed.
TEST_F(ImportTest, ATitleWhosePackageNameJustFitsIsAccepted) {
  const std::string title(250, 'x');
  (void)Named(title);
  EXPECT_EQ(wizard.InputError(), "");
  EXPECT_EQ(Step(), domain::ImportStep::kDestinationConfirmation);
  EXPECT_EQ(wizard.State().OutputPath, app.projectsDir + "/" + title + ".zezi");
}

// The base name is taken, so the collision form appears, but every "_n" candidate would exceed 255
// bytes, so no rename is offered and back is preselected.
TEST_F(ImportTest, RenamesTooLongForAFileNameAreNotOffered) {
  // 249 + ".zezi" fits; with "_1" it would be 256 bytes.
  const std::string title(249, 'y');
  Package(title + ".zezi");
  (void)Named(title);
  ASSERT_EQ(Step(), domain::ImportStep::kCollisionResolution);
  EXPECT_THAT(wizard.SuggestedNames(), IsEmpty());
  EXPECT_EQ(wizard.CollisionForm()->Field("action")->StringValue(), "back");
}

TEST_F(ImportTest, CollisionOptions) {
  Package("My_Film.zezi");
  Package("My_Film_1.zezi");
  // A directory holding a manifest is a package whatever its name.
  Package("My_Film_4");
  // My_Film_4.zezi is an empty directory and My_Film_4 holds a manifest; with those and My_Film_1
  // taken, the five candidates "_1" to "_5" leave _2, _3 and _5.
  testkit::MakeDir(app.projectsDir + "/My_Film_4.zezi");
  (void)Named("My Film");
  ASSERT_EQ(Step(), domain::ImportStep::kCollisionResolution);
  EXPECT_EQ(wizard.State().OutputPath, app.projectsDir + "/My_Film.zezi");
  // The list comes in number order, and the form below shows them in the same order between
  // overwrite and back.
  EXPECT_THAT(wizard.SuggestedNames(), ElementsAre("My_Film_2", "My_Film_3", "My_Film_5"));
  ASSERT_TRUE(wizard.CollisionForm());
  const tui::FormField* field = wizard.CollisionForm()->Field("action");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->Title(), "A project already exists at this path. Choose an action:");
  std::vector<std::string> labels, values;
  for (const tui::SelectOption& o : field->Options()) {
    labels.push_back(o.Label);
    values.push_back(o.Value);
  }
  EXPECT_THAT(labels, ElementsAre("Overwrite existing project", "Rename to: My_Film_2",
                                  "Rename to: My_Film_3", "Rename to: My_Film_5",
                                  "Go back and change title"));
  EXPECT_THAT(values, ElementsAre("overwrite", "My_Film_2", "My_Film_3", "My_Film_5", "back"));
  // Enter alone never overwrites: the first free name is preselected.
  EXPECT_EQ(field->StringValue(), "My_Film_2");

  // Every name taken: only overwrite and back are left, and back is
  // preselected.
  for (int n = 2; n <= 5; ++n) Package("My_Film_" + std::to_string(n) + ".zezi");
  // With _1 to _5 all taken the helper returns nothing; it tries only those five.
  EXPECT_THAT(generateSuggestedNames(app.projectsDir, "My Film"), IsEmpty());
  Model full(app);
  (void)full.Update(tui::PasteMsg{play});
  (void)full.Update(Key("enter"));
  (void)full.Update(tui::PasteMsg{"My Film"});
  (void)full.Update(Key("enter"));
  ASSERT_TRUE(full.CollisionForm());
  EXPECT_EQ(full.CollisionForm()->Field("action")->StringValue(), "back");
  // Enter on the preselected back answer returns to step 1 without a command.
  EXPECT_FALSE(full.Update(Key("enter")));
  EXPECT_EQ(full.State().Step, domain::ImportStep::kTitleInput);
}

TEST_F(ImportTest, ARenameRunsIntoTheNewName) {
  Package("My_Film.zezi");
  Package("My_Film_1.zezi");
  (void)Named("My Film");
  // Enter alone takes the first free name.
  tui::Cmd run = wizard.Update(Key("enter"));
  // A rename returns the run's command at once: step 4 is entered and OutputPath is the renamed
  // package, with overwrite still unconfirmed.
  EXPECT_TRUE(run);
  EXPECT_EQ(Step(), domain::ImportStep::kExecution);
  EXPECT_EQ(wizard.State().OutputPath, app.projectsDir + "/My_Film_2.zezi");
  EXPECT_FALSE(wizard.State().OverwriteConfirmed);
  EXPECT_EQ(wizard.State().Title, "My Film");
}

// "Other" meets a free destination (the question), "My Film" meets My_Film.zezi (the collision
// form); each key sequence must bring the wizard back to the title step.
TEST_F(ImportTest, FormsLeadBackToTheTitle) {
  Package("My_Film.zezi");
  struct Case {
    std::string name;
    std::string title;
    std::vector<std::string> keys;
  } cases[] = {
      {"No", "Other", {"n", "enter"}},
      {"toggled to No", "Other", {"left", "enter"}},
      {"esc in the question", "Other", {"esc"}},
      {"back", "My Film", {"end", "enter"}},
      {"esc in the collision form", "My Film", {"down", "esc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model w(app);
    (void)w.Update(tui::PasteMsg{play});
    (void)w.Update(Key("enter"));
    (void)w.Update(tui::PasteMsg{c.title});
    (void)w.Update(Key("enter"));
    ASSERT_NE(w.State().Step, domain::ImportStep::kTitleInput);
    // None of these answers starts anything: each key returns no command.
    for (const std::string& k : c.keys) EXPECT_FALSE(w.Update(Key(k))) << k;
    EXPECT_EQ(w.State().Step, domain::ImportStep::kTitleInput);
    EXPECT_EQ(w.TitleInput().Value(), c.title);
    EXPECT_TRUE(w.TitleInput().Focused());
    EXPECT_FALSE(w.Cancelled());
    // The title can be changed and entered again.
    (void)w.Update(Key("backspace"));
    (void)w.Update(Key("enter"));
    // One backspace gives "Othe" or "My Fil", both free in the projects directory, so entering
    // again reaches the yes/no question.
    EXPECT_EQ(w.State().Step, domain::ImportStep::kDestinationConfirmation);
  }
}

// Leaving returns a view change to the welcome view and stops the wizard's stop source, which
// Cancelled reports.
TEST_F(ImportTest, EscLeavesFromTheOtherSteps) {
  // Step 0 and step 1.
  EXPECT_TRUE(IsBackToWelcome(wizard.Update(Key("esc"))));
  EXPECT_TRUE(wizard.Cancelled());
  Model titled(app);
  (void)titled.Update(tui::PasteMsg{play});
  (void)titled.Update(Key("enter"));
  EXPECT_TRUE(IsBackToWelcome(titled.Update(Key("esc"))));
  EXPECT_TRUE(titled.Cancelled());
  // Step 5: esc, enter and "o"; other keys are ignored.
  for (const char* k : {"esc", "enter", "o"}) {
    // A completion message alone puts a fresh wizard in step 5, without any run having started.
    Model done(app);
    (void)done.Update(messages::ImportCompleteMsg{domain::ImportStatus::kSuccess, std::nullopt});
    // In step 5 only esc, enter and "o" leave; "c", which stops a run in step 4, does nothing
    // here.
    EXPECT_FALSE(done.Update(Key("x")));
    EXPECT_FALSE(done.Update(Key("c")));
    EXPECT_TRUE(IsBackToWelcome(done.Update(Key(k)))) << k;
  }
}

// The log fills the frame's box (at least 72 × 20) below the spinner line,
// with the title, the subtitle and the footer in sight.
TEST_F(ImportTest, WindowSizeFitsTheLogInTheBox) {
  // Each expectation follows the frame's minimum of 72 × 20: the log is 8 columns narrower and 9
  // rows shorter than the frame, so 100 × 40 gives 92 × 31, 80 × 24 gives 72 × 15, and 60 × 15 or
  // 0 × 0 both give 64 × 11.
  struct Case {
    int w, h, logW, logH;
  } cases[] = {{100, 40, 92, 31}, {80, 24, 72, 15}, {60, 15, 64, 11}, {0, 0, 64, 11}};
  for (const Case& c : cases) {
    EXPECT_FALSE(wizard.Update(tui::WindowSizeMsg{c.w, c.h}));
    EXPECT_EQ(wizard.LogViewport().Width(), c.logW) << c.w << "x" << c.h;
    EXPECT_EQ(wizard.LogViewport().Height(), c.logH) << c.w << "x" << c.h;
  }
}

TEST_F(ImportTest, LogLinesAndSpinnerTicks) {
  (void)wizard.Update(tui::WindowSizeMsg{80, 12});
  (void)Named("Film");
  // Only the enter in step 2 is pressed here: it returns one command, which starts the run; the
  // test runs it by hand below instead of through a Loop.
  std::vector<tui::Cmd> run = Press(wizard, {"enter"});
  ASSERT_EQ(run.size(), 1u);
  ASSERT_EQ(Step(), domain::ImportStep::kExecution);
  ASSERT_NE(wizard.LogChannel(), nullptr);
  // The run's queue is created when the run starts, with room for kEventQueueSize events.
  EXPECT_EQ(wizard.LogChannel()->Capacity(), kEventQueueSize);
  // Each line, blank ones too, asks for the next.
  for (const char* line : {"Starting import...", "", "l-one", "\x1b[31mtwo\x1b[0m", "", "3"}) {
    EXPECT_TRUE(wizard.Update(pollLineMsg{line})) << line;
  }
  // The log keeps lines as received, escape sequences included; only the drawn view removes them.
  EXPECT_THAT(wizard.State().Logs,
              ElementsAre("Starting import...", "l-one", "\x1b[31mtwo\x1b[0m", "3"));
  EXPECT_EQ(wizard.LogLines(), wizard.State().Logs);
  // Drawn without control sequences, scrolled to the bottom.
  EXPECT_EQ(wizard.LogViewport().TotalLineCount(), 4);
  ASSERT_EQ(wizard.LogViewport().Height(), 11);
  // The viewport is 11 rows (the 72 × 20 minimum frame at height 12), so the four drawn lines are
  // followed by 7 empty rows.
  EXPECT_EQ(tui::testing::TrimLineEnds(wizard.LogViewport().View()),
            "Starting import...\nl-one\ntwo\n3" + std::string(7, '\n'));
  EXPECT_TRUE(wizard.LogViewport().AtBottom());

  // The spinner ticks while the run lasts; a tick in step 5 is dropped.
  tui::Msg started = run[0]();
  // The start command, run on the test thread, answers with a batch of three commands: the
  // spinner's tick first and the wizard's own start line second.
  const auto* batch = started.As<tui::BatchMsg>();
  ASSERT_NE(batch, nullptr);
  ASSERT_EQ(batch->Cmds.size(), 3u);
  auto tick = Answer<tui::SpinnerTickMsg>(batch->Cmds[0]);
  EXPECT_EQ(Answer<pollLineMsg>(batch->Cmds[1]).line, "Starting import...");
  // A tick during step 4 is taken and asks for the next one.
  EXPECT_TRUE(wizard.Update(tick));
  EXPECT_THAT(wizard.View(), HasSubstr("⣽  Running import..."));
  EXPECT_FALSE(wizard.Update(messages::ImportCompleteMsg{domain::ImportStatus::kSuccess, {}}));
  // The tag is advanced so that this tick is not merely the one already handled; it is dropped
  // because the wizard is in step 5.
  tick.Tag++;
  EXPECT_FALSE(wizard.Update(tick));
  // The result screen does not repeat the log.
  EXPECT_THAT(wizard.View(), ::testing::Not(HasSubstr("l-one")));
}

// ---- whole runs, with the stand-in as the tool --------------------------------

// Only: the lines of `lines` that `keep` accepts, in order.
std::vector<std::string> Only(const std::vector<std::string>& lines,
                              const std::function<bool(const std::string&)>& keep) {
  // Order is kept, so the filtered list can be compared with ElementsAre.
  std::vector<std::string> out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out), keep);
  return out;
}

TEST_F(ImportTest, ARunStreamsTheToolsLinesAndPutsThePackageUnderGit) {
  // The test's tool program prints seven numbered lines on stdout and these four lines (one blank)
  // on stderr.
  ScopedEnv lines("TAVIK_TOOLS_STANDIN_LINES", "7");
  ScopedEnv errors("TAVIK_TOOLS_STANDIN_STDERR", "e1\n\ne2\ne3\n");
  Loop loop(wizard);
  (void)Named("Small Hours");
  loop.Spawn(wizard.Update(Key("enter")));
  ASSERT_TRUE(loop.RunUntil([&] { return Step() == domain::ImportStep::kResult; }));
  const std::string out = app.projectsDir + "/Small_Hours.zezi";
  ASSERT_EQ(wizard.State().Status, domain::ImportStatus::kSuccess)
      << (wizard.State().Error ? wizard.State().Error->Text() : "");
  EXPECT_FALSE(wizard.State().Error);

  const std::vector<std::string>& logs = wizard.State().Logs;
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs.front(), "Starting import...");
  EXPECT_EQ(logs.back(), "Initialized Git repository for project.");
  // No blank line of either stream reaches the log.
  EXPECT_THAT(Only(logs, [](const std::string& l) { return l.empty(); }), IsEmpty());
  // Each stream in its own order; the two may interleave.
  auto fromStderr = [](const std::string& l) { return l.size() == 2 && l[0] == 'e'; };
  // Stderr lines are recognised by shape: two characters starting with "e".
  EXPECT_THAT(Only(logs, fromStderr), ElementsAre("e1", "e2", "e3"));
  // The first line is the wizard's start line and the last is the git report, so both are cut off
  // before the remaining stdout lines are compared in order.
  std::vector<std::string> fromStdout = Only(std::vector<std::string>(logs.begin() + 1, logs.end() - 1),
                                             [&](const std::string& l) { return !fromStderr(l); });
  EXPECT_THAT(fromStdout,
              ElementsAre("line 1", "line 2", "line 4", "line 5", "line 7",
                          "Parsing " + play + " (tavik-tools offline stand-in)",
                          "Title: Small Hours", "Scenes: 2", "Characters: 2", "Locations: 2",
                          // The tool writes where the package waits until it is done.
                          StartsWith("Wrote package " + app.projectsDir + "/.tavik-import-")));
  // The result screen came from exactly one ImportCompleteMsg.
  EXPECT_EQ(loop.completions, 1);

  EXPECT_TRUE(fs::is_directory(out + "/.git"));
  // The .gitignore of a first import is ".DS_Store\n*.log\nmetadata/artifacts/\n": 10 + 6 + 20
  // bytes, so 36.
  EXPECT_EQ(fs::file_size(out + "/.gitignore"), 36u);
  EXPECT_TRUE(fs::exists(out + "/manifest.json"));
  std::string screen = wizard.View();
  EXPECT_THAT(screen, HasSubstr("Import Successful"));
  EXPECT_THAT(screen, HasSubstr("Output: " + out));
  EXPECT_THAT(screen, ::testing::Not(HasSubstr("line 1")));
}

// The package is imported without git, and the result screen says so with
// git's reason: no git on the search path, or a git whose init fails.
TEST_F(ImportTest, AFailedGitIsSaidOnTheResultScreen) {
  // A git script that prints a fatal line on stderr and exits 128, placed first on the search path
  // of the second case; the first case has a directory with no git at all.
  const std::string failing = dir.Sub("failing-git");
  testkit::WriteFile(failing + "/git",
                     "#!/bin/sh\necho 'fatal: No space left on device' >&2\nexit 128\n");
  ASSERT_EQ(::chmod((failing + "/git").c_str(), 0755), 0);
  testkit::MakeDir(dir.Sub("no-git"));
  struct Case {
    std::string path, why;
  } cases[] = {
      {dir.Sub("no-git"), "git is not available in PATH"},
      {failing + ":/bin:/usr/bin",
       "git init failed: fatal: No space left on device\n fatal: No space left on device\n"},
  };
  // Each case uses its own wizard and Loop so the run and its queue end before the next case
  // changes PATH.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv path("PATH", c.path);
    Model w(app);
    Loop loop(w);
    (void)w.Update(tui::WindowSizeMsg{80, 24});
    (void)w.Update(tui::PasteMsg{play});
    (void)w.Update(Key("enter"));
    (void)w.Update(tui::PasteMsg{"Film"});
    (void)w.Update(Key("enter"));
    loop.Spawn(w.Update(Key("enter")));
    ASSERT_TRUE(loop.RunUntil([&] { return w.State().Step == domain::ImportStep::kResult; }));
    EXPECT_EQ(w.State().Status, domain::ImportStatus::kSuccess);
    EXPECT_EQ(w.State().Logs.back(), "Warning: Git repository initialization failed: " + c.why);
    ASSERT_TRUE(w.State().GitError);
    EXPECT_EQ(w.State().GitError->Text(), c.why);
    const std::string screen = w.View();
    EXPECT_THAT(screen, HasSubstr("The screenplay was imported,"));
    EXPECT_THAT(screen, HasSubstr("but the project is not under git:"));
    EXPECT_THAT(screen, Not(HasSubstr("Project imported successfully!")));
    EXPECT_THAT(screen, HasSubstr(c.why.substr(0, 40)));
    EXPECT_TRUE(fs::exists(app.projectsDir + "/Film.zezi/manifest.json"));
    EXPECT_FALSE(fs::exists(app.projectsDir + "/Film.zezi/.git"));
    // Removed so the next case finds "Film" free and gets the question, not the collision form.
    fs::remove_all(app.projectsDir + "/Film.zezi");
  }
}

TEST_F(ImportTest, AFailedParseEndsInFailureWithoutGit) {
  // The stand-in reads Fountain only.
  play = dir.Sub("scripts/pilot.fdx");
  // The tool program refuses this input, so the parse itself fails, before any git step.
  testkit::WriteFile(play, "<FinalDraft/>");
  Loop loop(wizard);
  (void)Named("Film");
  loop.Spawn(wizard.Update(Key("enter")));
  ASSERT_TRUE(loop.RunUntil([&] { return Step() == domain::ImportStep::kResult; }));
  EXPECT_EQ(wizard.State().Status, domain::ImportStatus::kFailed);
  ASSERT_TRUE(wizard.State().Error);
  // The run's error names the failed command but not the tool's reason; the reason is only in the
  // log lines and in the tail on the result screen.
  EXPECT_THAT(wizard.State().Error->Text(),
              StartsWith("ParseScreenplay: failed to execute parse command: "));
  EXPECT_THAT(wizard.State().Logs, ::testing::Contains(StartsWith(
                                       "tavik-tools: unsupported screenplay format")));
  EXPECT_FALSE(fs::exists(app.projectsDir + "/Film.zezi/.git"));
  std::string screen = wizard.View();
  EXPECT_THAT(screen, HasSubstr("Import Failed"));
  EXPECT_THAT(screen, HasSubstr("The import could not be completed."));
  EXPECT_THAT(screen, HasSubstr("Error: ParseScreenplay: failed to execute parse command"));
  // The tool's reason, which the error does not carry.
  EXPECT_THAT(screen, HasSubstr("Last lines of the tool's output:"));
  EXPECT_THAT(screen, HasSubstr("tavik-tools: unsupported screenplay format"));
}

TEST_F(ImportTest, AFailedRunShowsTheLastFiveOutputLinesCleanAndWrapped) {
  (void)wizard.Update(tui::WindowSizeMsg{80, 30});
  (void)Named("Film");
  (void)wizard.Update(Key("enter"));
  (void)wizard.Update(pollLineMsg{"Starting import...", false});
  // Colour codes, a tab and a bell: the result screen draws this as "four and more".
  const std::string four = "\x1b[31mfour\x1b[0m\tand\x07 more";
  const std::string six =
      "six: a reason long enough to need a second row on an eighty column terminal";
  for (const std::string& line : {std::string("one"), std::string("two"), std::string(""),
                                  std::string("three"), four, std::string("five"), six}) {
    (void)wizard.Update(pollLineMsg{line});
  }
  // Seven lines in, one blank: the tail keeps the last five non-blank output lines, so "one" is
  // pushed out, and the earlier start line was never output.
  EXPECT_THAT(wizard.OutputTail(), ElementsAre("two", "three", four, "five", six));
  (void)wizard.Update(
      messages::ImportCompleteMsg{domain::ImportStatus::kFailed, base::Error("exit status 1")});
  std::string screen = tui::testing::TrimLineEnds(wizard.View());
  EXPECT_THAT(screen, HasSubstr("│ Error: exit status 1"));
  EXPECT_THAT(screen, HasSubstr("│ Last lines of the tool's output:"));
  EXPECT_THAT(screen, Not(HasSubstr("│ one")));
  EXPECT_THAT(screen, Not(HasSubstr("Starting import")));
  EXPECT_THAT(screen, HasSubstr("│ two "));
  // The escape sequences and the bell are gone and the tab became a blank, so the line reads as
  // plain words in the box.
  EXPECT_THAT(screen, HasSubstr("│ four and more"));
  EXPECT_THAT(screen,
              HasSubstr("│ six: a reason long enough to need a second row on an eighty column "));
  EXPECT_THAT(screen, HasSubstr("│ terminal "));
  // The long "six" line is wrapped inside the box rather than widening the screen beyond 80
  // columns.
  for (std::string_view row : tui::SplitLines(screen)) EXPECT_LE(tui::Width(row), 80) << row;

  // A successful run shows none of it.
  Model ok(app);
  (void)ok.Update(pollLineMsg{"Parsed"});
  (void)ok.Update(messages::ImportCompleteMsg{domain::ImportStatus::kSuccess, std::nullopt});
  // A successful result shows no output tail, so the line fed before it is not on the screen.
  EXPECT_THAT(ok.View(), Not(HasSubstr("Parsed")));
}

TEST_F(ImportTest, WithoutTheToolTheRunFailsAtOnce) {
  // The fixture's wizard was built while the adapter existed, so steps 0 to 2 still work; only the
  // run itself meets the missing adapter.
  app.adapter = nullptr;
  Loop loop(wizard);
  (void)Named("Film");
  loop.Spawn(wizard.Update(Key("enter")));
  ASSERT_TRUE(loop.RunUntil([&] { return Step() == domain::ImportStep::kResult; }));
  EXPECT_EQ(wizard.State().Status, domain::ImportStatus::kFailed);
  EXPECT_EQ(wizard.State().Error->Text(), "CLI adapter not available");
  // Not even the wizard's start line is logged, and no package directory is created.
  EXPECT_THAT(wizard.State().Logs, IsEmpty());
  EXPECT_FALSE(fs::exists(app.projectsDir + "/Film.zezi"));
}

// Opened without the tool, the wizard starts no step: it shows the warning
// with its remedy, takes no path (letters, a paste, enter, the chooser), and
// esc goes back.
TEST_F(ImportTest, WithoutTheToolTheWizardRefusesToStart) {
  app.adapter = nullptr;
  // About 90 characters: at 120 columns the box is 112 wide, so the warning is drawn on one row
  // and can be found whole below.
  app.warning = "Warning: tavik-tools not found: put tavik-tools on PATH or set "
                "tavik_tools_path in /c.json";
  // Built after the adapter is removed, so this wizard knows at construction that the tool is
  // missing.
  Model w(app);
  w.SetStartOptions({.OpenNativeFilePicker = true});
  EXPECT_FALSE(w.Init());
  EXPECT_FALSE(w.EditingText());
  for (const tui::Msg& msg : {tui::Msg(Key("x")), tui::Msg(tui::PasteMsg{play}),
                              tui::Msg(Key("enter")), tui::Msg(Key("ctrl+o"))}) {
    // Keys, a paste, enter and the chooser key are all ignored while Unavailable is set.
    EXPECT_FALSE(w.Update(msg));
  }
  EXPECT_EQ(w.State().Step, domain::ImportStep::kFileSelection);
  EXPECT_EQ(w.FileInput().Value(), "");
  EXPECT_FALSE(w.PickerInFlight());
  EXPECT_EQ(w.LogChannel(), nullptr);
  (void)w.Update(tui::WindowSizeMsg{120, 24});
  const std::string screen = tui::testing::TrimLineEnds(w.View());
  EXPECT_THAT(screen, HasSubstr(app.warning));
  EXPECT_THAT(screen, HasSubstr("Import unavailable"));
  EXPECT_THAT(screen, Not(HasSubstr("Step 1 of 2")));
  EXPECT_TRUE(IsBackToWelcome(w.Update(Key("esc"))));
  EXPECT_TRUE(fs::is_empty(app.projectsDir));
}

TEST_F(ImportTest, OverwriteWritesIntoTheExistingPackage) {
  Package("Film.zezi");
  Loop loop(wizard);
  (void)Named("Film");
  ASSERT_EQ(Step(), domain::ImportStep::kCollisionResolution);
  (void)wizard.Update(Key("up"));  // "Overwrite existing project", chosen
  loop.Spawn(wizard.Update(Key("enter")));
  // Confirmation is recorded by the enter itself, before any result of the run arrives.
  EXPECT_TRUE(wizard.State().OverwriteConfirmed);
  ASSERT_TRUE(loop.RunUntil([&] { return Step() == domain::ImportStep::kResult; }));
  EXPECT_EQ(wizard.State().Status, domain::ImportStatus::kSuccess)
      << (wizard.State().Error ? wizard.State().Error->Text() : "");
  EXPECT_THAT(testkit::ReadFile(app.projectsDir + "/Film.zezi/manifest.json"),
              HasSubstr("Small Hours"));
  EXPECT_TRUE(fs::is_directory(app.projectsDir + "/Film.zezi/.git"));
}

// An overwrite goes through the tool as a parse into the package would:
// what a parse writes is replaced, and the package's history (the feedback
// loop's logs, run records and index, a file of the writer's, its .git)
// stays, while the stand-in's analyses of the screenplay replaced go. A
// parse that fails leaves the package exactly as it was.
TEST_F(ImportTest, AnOverwriteKeepsThePackagesHistory) {
  // The package is first made by running the tool program directly, with the parse and an analysis
  // pass, so it holds analyses that a later overwrite has to remove.
  const std::string pkg = app.projectsDir + "/Film.zezi";
  testkit::RunOptions opts;
  opts.Timeout = std::chrono::seconds(60);
  // Runs the tool outside the wizard and stops the test if it fails, printing its stderr.
  auto tool = [&](const std::vector<std::string>& args) {
    testkit::RunResult r = testkit::Run(testkit::Program("tavik-tools"), args, opts);
    ASSERT_EQ(r.Status, 0) << r.Stderr;
  };
  const std::string first = dir.Sub("scripts/first.fountain");
  testkit::WriteFile(first, "Title: Tide\n\nINT. ATTIC - DAY\n\nLEA\nDust.\n");
  tool({"parser", "parse", "--output", pkg, first});
  tool({"bot", "analyze-all-scenes", pkg});
  // Files a parse does not write: each must come through both imports byte for byte.
  const std::map<std::string, std::string> history = {
      {".git/HEAD", "ref: refs/heads/main\n"},
      {".gitignore", "mine\n"},
      {"metadata/signals.jsonl", "{\"signalId\":\"s1\",\"note\":\"seen\"}\n"},
      {"metadata/story-state.jsonl", "{\"snapshotId\":\"n1\"}\n"},
      {"metadata/analysis/01JRUNRECORD0000000000000.json", "{\"runId\":\"r\"}"},
      {"indexes/feedback-state.json", "{}"},
      {"notes/ideas.txt", "a lighthouse"},
  };
  for (const auto& [name, content] : history) testkit::WriteFile(pkg + "/" + name, content);
  // Read after the tool's own runs, so the comparison below checks that an overwrite leaves this
  // file as it was.
  const std::string events = testkit::ReadFile(pkg + "/metadata/events.jsonl");
  // Each import uses a new wizard and Loop and answers the collision form with overwrite; it
  // returns the run's final status.
  auto importOver = [&](const std::string& input) {
    play = input;
    Model w(app);
    Loop loop(w);
    (void)w.Update(tui::PasteMsg{play});
    (void)w.Update(Key("enter"));
    (void)w.Update(tui::PasteMsg{"Film"});
    (void)w.Update(Key("enter"));
    EXPECT_EQ(w.State().Step, domain::ImportStep::kCollisionResolution);
    (void)w.Update(Key("up"));  // "Overwrite existing project"
    loop.Spawn(w.Update(Key("enter")));
    EXPECT_TRUE(loop.RunUntil([&] { return w.State().Step == domain::ImportStep::kResult; }));
    return w.State().Status;
  };

  // The stand-in reads no .fdx: the parse fails, and nothing has changed.
  const std::map<std::string, std::string> before = testkit::StoredFiles(pkg);
  // This .fdx is refused by the tool program, so the overwrite fails after the collision choice;
  // the snapshot taken just before must still match.
  const std::string fdx = dir.Sub("scripts/film.fdx");
  testkit::WriteFile(fdx, "<FinalDraft/>");
  EXPECT_EQ(importOver(fdx), domain::ImportStatus::kFailed);
  EXPECT_EQ(testkit::StoredFiles(pkg), before);

  ASSERT_EQ(importOver(dir.Sub("scripts/pilot.fountain")), domain::ImportStatus::kSuccess);
  std::map<std::string, std::string> after = testkit::StoredFiles(pkg);
  // operator[] gives an empty string for a missing file, so a deleted history file fails the
  // comparison too.
  for (const auto& [name, content] : history) EXPECT_EQ(after[name], content) << name;
  EXPECT_EQ(after["metadata/events.jsonl"], events);
  EXPECT_EQ(after["text.fountain"], kPlay);
  EXPECT_THAT(after["manifest.json"], HasSubstr("Small Hours"));
  for (const auto& [name, content] : after) {
    // Analysis results under paths ending in "/scene" belonged to the replaced screenplay and must
    // be gone.
    EXPECT_FALSE(name.starts_with("metadata/analysis/") && name.ends_with("/scene")) << name << " is left";
  }
  // Any hidden staging directory left in the projects directory would be a second entry here.
  for (const fs::directory_entry& e : fs::directory_iterator(app.projectsDir)) {
    EXPECT_EQ(e.path().filename(), "Film.zezi") << "staging left behind";
  }
}

// "Overwrite existing project" on a package whose daemon lock a live process
// holds is refused as a delete is, naming the holder; nothing runs and
// nothing is removed, and the choice is offered again with a free name
// preselected. Once the package is free the overwrite runs.
TEST_F(ImportTest, AnOverwriteOfAnOpenPackageIsRefused) {
  Package("Film.zezi");
  const std::string pkg = app.projectsDir + "/Film.zezi";
  // The test process itself holds the lock, so the refusal names this process's id.
  const std::string pid = std::to_string(::getpid());
  const std::string refusal = "refusing to overwrite open project: " + pkg +
                              ". The package is held by process " + pid +
                              " (another tavik-vesk daemon). Close the program that runs it, or "
                              "run \"kill " + pid + "\", to free the package.";
  // Checked at a narrow and a wide screen, since the refusal is wrapped differently in each.
  for (auto [w, h] : {std::pair{80, 24}, std::pair{140, 40}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    Model wizard(app);
    (void)wizard.Update(tui::WindowSizeMsg{w, h});
    (void)wizard.Update(tui::PasteMsg{play});
    (void)wizard.Update(Key("enter"));
    (void)wizard.Update(tui::PasteMsg{"Film"});
    (void)wizard.Update(Key("enter"));
    ASSERT_EQ(wizard.State().Step, domain::ImportStep::kCollisionResolution);
    {
      // The lock is held only inside this block; the Fd releases it when the block ends.
      base::Fd held = HoldDaemonLock(pkg);
      const std::map<std::string, std::string> before = testkit::StoredFiles(pkg);
      (void)wizard.Update(Key("up"));
      (void)wizard.Update(Key("enter"));
      EXPECT_EQ(wizard.State().Step, domain::ImportStep::kCollisionResolution);
      EXPECT_FALSE(wizard.State().OverwriteConfirmed);
      // The refusal is decided synchronously in the collision step, so no queue exists.
      EXPECT_FALSE(wizard.LogChannel()) << "a run was started";
      EXPECT_EQ(wizard.InputError(), refusal);
      EXPECT_EQ(testkit::StoredFiles(pkg), before);
      // Its words under the choices, wrapped in the box, keys in sight.
      const std::string screen = wizard.View();
      // Its words, the box's borders and every run of blanks and line ends
      // read as one blank.
      std::string plain = tui::StripAnsi(screen);
      for (const std::string border : {"│", "┃"}) {
        for (size_t at = plain.find(border); at != std::string::npos; at = plain.find(border)) {
          plain.replace(at, border.size(), " ");
        }
      }
      // A blank is appended only after a non-blank, so leading blanks vanish and each run of
      // blanks and line ends becomes one.
      std::string words;
      for (char c : plain) {
        if (c == '\n') c = ' ';
        if (c != ' ' || (!words.empty() && words.back() != ' ')) words += c;
      }
      for (const std::string& part :
           {std::string("refusing to overwrite open project:"), "process " + pid,
            "\"kill " + pid + "\"", std::string("to free the package."),
            std::string("Rename to: Film_1")}) {
        EXPECT_THAT(words, HasSubstr(part)) << screen;
      }
      EXPECT_EQ(tui::testing::HelpFits(screen, w, h, {"enter select", "esc cancel"}), "");
      // After the refusal the first free name is preselected again, so a second enter cannot
      // overwrite by accident.
      EXPECT_EQ(wizard.CollisionForm()->Field("action")->StringValue(), "Film_1");
    }
    // Free again: the overwrite is taken.
    Loop loop(wizard);
    (void)wizard.Update(Key("up"));
    // The lock was released when the block above ended, so the same choice now starts a run.
    loop.Spawn(wizard.Update(Key("enter")));
    EXPECT_TRUE(wizard.State().OverwriteConfirmed);
    EXPECT_EQ(wizard.InputError(), "");
    ASSERT_TRUE(loop.RunUntil([&] { return wizard.State().Step == domain::ImportStep::kResult; }));
    EXPECT_EQ(wizard.State().Status, domain::ImportStatus::kSuccess)
        << (wizard.State().Error ? wizard.State().Error->Text() : "");
    EXPECT_THAT(testkit::ReadFile(pkg + "/manifest.json"), HasSubstr("Small Hours"));
  }
}

// In both cases the destination is free when the form is shown and is created just before the
// answer that starts the run.
TEST_F(ImportTest, ADestinationThatAppearedMeanwhileIsNotWritten) {
  struct Case {
    std::string name;
    std::string title;
    std::string key;       // the answer that starts the run
    std::string appeared;  // the package made before it
  } cases[] = {
      {"the question", "Late", "enter", "Late.zezi"},
      {"a rename", "Film", "enter", "Film_1.zezi"},
  };
  // This makes the second case collide, so its enter takes the preselected rename Film_1.
  Package("Film.zezi");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model w(app);
    Loop loop(w);
    (void)w.Update(tui::PasteMsg{play});
    (void)w.Update(Key("enter"));
    (void)w.Update(tui::PasteMsg{c.title});
    (void)w.Update(Key("enter"));
    // Every case here starts the run with enter, so this branch is only for answers that need
    // another key first.
    if (c.key != "enter") (void)w.Update(Key(c.key));
    // Created after the question or the collision form was built, so only the check made right
    // before the tool starts can see it.
    testkit::MakeDir(app.projectsDir + "/" + c.appeared);
    loop.Spawn(w.Update(Key("enter")));
    ASSERT_EQ(w.State().OutputPath, app.projectsDir + "/" + c.appeared);
    ASSERT_TRUE(loop.RunUntil([&] { return w.State().Step == domain::ImportStep::kResult; }));
    EXPECT_EQ(w.State().Status, domain::ImportStatus::kFailed);
    EXPECT_EQ(w.State().Error->Text(),
              "destination already exists: " + app.projectsDir + "/" + c.appeared);
    // The directory that appeared is left empty: nothing was written into it.
    EXPECT_TRUE(fs::is_empty(app.projectsDir + "/" + c.appeared));
  }
}

// The tool program prints 500 lines and then keeps running for a minute, so the run is certainly
// still going when the key is pressed.
TEST_F(ImportTest, LeavingDuringARunEndsTheToolAndTheTask) {
  ScopedEnv lines("TAVIK_TOOLS_STANDIN_LINES", "500");
  ScopedEnv hold("TAVIK_TOOLS_STANDIN_HOLD_MS", "60000");
  for (const char* key : {"c", "esc"}) {
    SCOPED_TRACE(key);
    // A different title per key gives each pass its own package name, so the second pass does not
    // meet the first one's package.
    const std::string title = std::string("Held ") + (key[0] == 'c' ? "c" : "esc");
    const std::string out = app.projectsDir + "/" + domain::NormalizeProjectFilename(title) + ".zezi";
    // The tool writes into the hidden directory the import stages.
    const std::string staged = app.projectsDir + "/.tavik-import-";
    auto toolRunning = [&] {
      for (const base::testing::LiveProcess& p : base::testing::LiveProcesses()) {
        if (p.CommandLine.find(staged) != std::string::npos) return true;
      }
      return false;
    };
    Model w(app);
    // Kept outside the Loop's scope so the queue can be checked after the Loop has joined its
    // threads.
    std::shared_ptr<EventQueue> queue;
    {
      Loop loop(w);
      (void)w.Update(tui::PasteMsg{play});
      (void)w.Update(Key("enter"));
      (void)w.Update(tui::PasteMsg{title});
      (void)w.Update(Key("enter"));
      loop.Spawn(w.Update(Key("enter")));
      queue = w.LogChannel();
      // Waiting for 20 logged lines makes sure the tool has started and is producing output before
      // the wizard is left.
      ASSERT_TRUE(loop.RunUntil([&] { return w.State().Logs.size() >= 20; }));
      ASSERT_TRUE(toolRunning());
      EXPECT_TRUE(IsBackToWelcome(w.Update(Key(key))));
      EXPECT_TRUE(w.Cancelled());
      // Nobody polls from here on: the task must end by itself, with the
      // queue full.
      EXPECT_TRUE(Eventually([&] { return queue->Closed(); })) << "the run task is still waiting";
      // The tool was killed as the run was stopped, not left running after the task ended.
      EXPECT_FALSE(toolRunning());
    }
    // Leaving does not move the wizard to its result screen; it stays in step 4.
    EXPECT_EQ(w.State().Step, domain::ImportStep::kExecution);
    EXPECT_LE(queue->Size(), kEventQueueSize);
  }
}

TEST(RunImportTest, ARelativeInputBeginningWithADashIsNotAnOption) {
  testkit::TempDir dir;
  ScopedEnv log("TAVIK_TOOLS_STANDIN_ARGV_LOG", dir.Sub("argv.log"));
  auto adapter = std::make_shared<cli::Adapter>(testkit::Program("tavik-tools"), "", "");
  auto queue = std::make_shared<EventQueue>(kEventQueueSize);
  // Run synchronously on the test thread with a default stop token, which is never stopped;
  // runImport returns only after closing the queue.
  runImport({}, ImportRun{adapter, "-pilot.fountain", dir.Sub("out.zezi"), false}, queue);
  EXPECT_TRUE(queue->Closed());
  const std::string argv = testkit::ReadFile(dir.Sub("argv.log"));
  // The tool writes to a hidden staging directory beside the requested package, not to out.zezi
  // itself.
  EXPECT_THAT(argv, StartsWith("[\"parser\",\"parse\",\"--output\",\"" + dir.Sub(".tavik-import-")));
  EXPECT_THAT(argv, ::testing::EndsWith("\",\"./-pilot.fountain\"]\n"));
  // The input does not exist relative to the working directory, so the last event ends the run
  // with an error.
  std::vector<importEvent> events = queue->Drain();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().done);
  EXPECT_TRUE(events.back().err);  // there is no such file
}

// importLeft: what an import left in `dir` besides the files `keep` names.
std::vector<std::string> importLeft(const std::string& dir, const std::set<std::string>& keep) {
  // Lists every entry of `dir` whose name is not in `keep`; an empty result means the run left
  // nothing extra.
  std::vector<std::string> left;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (keep.count(name) == 0) left.push_back(name);
  }
  return left;
}

// A run that fails after the tool wrote the package, or that is stopped
// while the tool still runs after writing it, leaves no package behind and
// nothing else: the tool wrote into a hidden directory, which goes.
TEST(RunImportTest, AFailedOrStoppedRunLeavesNoPackage) {
  // One case makes the tool exit 1 after its writes; the other holds the tool running for a minute
  // and stops the run from another thread.
  struct Case {
    const char* name;
    const char* knob;
    const char* value;
    bool stop;
  } cases[] = {
      {"the tool fails after its writes", "TAVIK_TOOLS_STANDIN_EXIT", "1", false},
      {"the run is stopped after the tool's writes", "TAVIK_TOOLS_STANDIN_HOLD_MS", "60000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    testkit::WriteFile(dir.Sub("in/play.fountain"), "INT. ROOM - DAY\n\nANNA\nHi.\n");
    ScopedEnv knob(c.knob, c.value);
    auto adapter = std::make_shared<cli::Adapter>(testkit::Program("tavik-tools"), "", "");
    auto queue = std::make_shared<EventQueue>(kEventQueueSize);
    std::stop_source stop;
    // A jthread joins when it goes out of scope at the end of the iteration, so the stopper never
    // outlives the case's directory.
    std::jthread stopper;
    if (c.stop) {
      // Stopped once the tool's package is written in full.
      stopper = std::jthread([&] {
        (void)Eventually([&] {
          for (const fs::directory_entry& e : fs::directory_iterator(dir.Path())) {
            if (fs::exists(e.path() / "metadata/locations.json")) return true;
          }
          return false;
        }, std::chrono::seconds(120));
        stop.request_stop();
      });
    }
    runImport(stop.get_token(), ImportRun{adapter, dir.Sub("in/play.fountain"), dir.Sub("out.zezi"), false},
              queue);
    std::vector<importEvent> events = queue->Drain();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().done);
    EXPECT_TRUE(events.back().err);
    // Only the input directory is left: neither out.zezi nor the staging directory exists.
    EXPECT_THAT(importLeft(dir.Path(), {"in"}), IsEmpty());
  }
}

TEST(RunImportTest, ASucceededRunPutsThePackageInPlaceUnderGit) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Sub("in/play.fountain"), "INT. ROOM - DAY\n\nANNA\nHi.\n");
  auto adapter = std::make_shared<cli::Adapter>(testkit::Program("tavik-tools"), "", "");
  // Over a package with a history of its own, which stays.
  testkit::WriteFile(dir.Sub("out.zezi/manifest.json"), "{}");
  // A file the parse does not write, used to check that the overwrite keeps what is not the
  // parse's.
  testkit::WriteFile(dir.Sub("out.zezi/old.txt"), "old");
  testkit::WriteFile(dir.Sub("out.zezi/.git/HEAD"), "ref: refs/heads/mine\n");
  auto queue = std::make_shared<EventQueue>(kEventQueueSize);
  // Overwrite is true: out.zezi already exists and would otherwise fail the run as an existing
  // destination.
  runImport({}, ImportRun{adapter, dir.Sub("in/play.fountain"), dir.Sub("out.zezi"), true}, queue);
  std::vector<importEvent> events = queue->Drain();
  ASSERT_FALSE(events.empty());
  EXPECT_FALSE(events.back().err) << events.back().err->Text();
  EXPECT_TRUE(fs::exists(dir.Sub("out.zezi/metadata/scenes.json")));
  EXPECT_EQ(testkit::ReadFile(dir.Sub("out.zezi/old.txt")), "old");  // not the parse's to replace
  EXPECT_EQ(testkit::ReadFile(dir.Sub("out.zezi/.git/HEAD")), "ref: refs/heads/mine\n");
  // The repository kept, the package still gets a first import's .gitignore.
  EXPECT_EQ(testkit::ReadFile(dir.Sub("out.zezi/.gitignore")),
            ".DS_Store\n*.log\nmetadata/artifacts/\n");
  // The staging directory was moved into place, not left beside the package.
  EXPECT_THAT(importLeft(dir.Path(), {"in", "out.zezi"}), IsEmpty());
}

// A package opened by another program while the parse ran (its daemon lock
// taken by a live process) is looked at again right before it would be
// replaced: the overwrite is refused, naming the holder, and the package
// keeps every byte; the staging directory goes.
TEST(RunImportTest, APackageOpenedDuringTheParseIsNotReplaced) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Sub("in/play.fountain"), "INT. ROOM - DAY\n\nANNA\nHi.\n");
  testkit::WriteFile(dir.Sub("out.zezi/manifest.json"), "{\"title\":\"Mine\"}");
  testkit::WriteFile(dir.Sub("out.zezi/metadata/events.jsonl"), "{\"event\":\"kept\"}\n");
  testkit::WriteFile(dir.Sub("out.zezi/.git/HEAD"), "ref: refs/heads/mine\n");
  // The tool program writes the package and then waits until this file exists, which lets the test
  // act between the parse and the replacement.
  const std::string gate = dir.Sub("gate");
  ScopedEnv hold("TAVIK_TOOLS_STANDIN_HOLD_UNTIL", gate);
  auto adapter = std::make_shared<cli::Adapter>(testkit::Program("tavik-tools"), "", "");
  auto queue = std::make_shared<EventQueue>(kEventQueueSize);
  // The run goes on its own thread because it blocks at the gate; the test thread takes the lock
  // meanwhile.
  std::jthread run([&] {
    runImport({}, ImportRun{adapter, dir.Sub("in/play.fountain"), dir.Sub("out.zezi"), true},
              queue);
  });
  // The tool has written the new package and waits at the gate.
  ASSERT_TRUE(Eventually([&] {
    for (const fs::directory_entry& e : fs::directory_iterator(dir.Path())) {
      if (fs::exists(e.path() / "metadata/locations.json")) return true;
    }
    return false;
  }, std::chrono::seconds(120)));
  // The lock is taken only after the staged package is complete, so only the second check, right
  // before the package would be replaced, can see it.
  base::Fd held = HoldDaemonLock(dir.Sub("out.zezi"));
  const std::map<std::string, std::string> before = testkit::StoredFiles(dir.Sub("out.zezi"));
  // Creating the gate file lets the tool finish, after which the run reaches that second check.
  testkit::WriteFile(gate, "");
  run.join();
  std::vector<importEvent> events = queue->Drain();
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().err);
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(events.back().err->Text(),
            "refusing to overwrite open project: " + dir.Sub("out.zezi") +
                ". The package is held by process " + pid +
                " (another tavik-vesk daemon). Close the program that runs it, or run \"kill " +
                pid + "\", to free the package.");
  EXPECT_EQ(testkit::StoredFiles(dir.Sub("out.zezi")), before);
  // The gate file is the test's own and is kept; nothing of the staging directory remains.
  EXPECT_THAT(importLeft(dir.Path(), {"in", "out.zezi", "gate"}), IsEmpty());
}

// "Overwrite" of a name that is a link: the link's target is nobody's
// package to replace.
TEST(RunImportTest, AnOverwriteOfALinkIsRefused) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Sub("in/play.fountain"), "INT. ROOM - DAY\n\nANNA\nHi.\n");
  testkit::WriteFile(dir.Sub("elsewhere/manifest.json"), "{\"title\":\"Mine\"}");
  // out.zezi is a symbolic link to a directory that holds a manifest, so it looks like a package
  // through the link.
  fs::create_directory_symlink(dir.Sub("elsewhere"), dir.Sub("out.zezi"));
  auto adapter = std::make_shared<cli::Adapter>(testkit::Program("tavik-tools"), "", "");
  auto queue = std::make_shared<EventQueue>(kEventQueueSize);
  runImport({}, ImportRun{adapter, dir.Sub("in/play.fountain"), dir.Sub("out.zezi"), true}, queue);
  std::vector<importEvent> events = queue->Drain();
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().err);
  EXPECT_EQ(events.back().err->Text(),
            "refusing to overwrite a symbolic link: " + dir.Sub("out.zezi"));
  // The link is still a link, and the target's files are unchanged with nothing added beside them.
  EXPECT_TRUE(fs::is_symlink(dir.Sub("out.zezi")));
  EXPECT_EQ(testkit::ReadFile(dir.Sub("elsewhere/manifest.json")), "{\"title\":\"Mine\"}");
  EXPECT_THAT(importLeft(dir.Sub("elsewhere"), {"manifest.json"}), IsEmpty());
  EXPECT_THAT(importLeft(dir.Path(), {"in", "out.zezi", "elsewhere"}), IsEmpty());
}

TEST(PollLogChannelTest, OneEventPerPoll) {
  auto queue = std::make_shared<EventQueue>(kEventQueueSize);
  // Events are queued before polling; a line event's done flag is false and its err is not looked
  // at.
  ASSERT_TRUE(queue->Send({"a line", false, std::nullopt}));
  ASSERT_TRUE(queue->Send({"", false, std::nullopt}));
  ASSERT_TRUE(queue->Send({"", true, base::Error("boom")}));
  // The same poll command is run again and again; each run takes exactly one event from the queue.
  tui::Cmd poll = pollLogChannel(queue, {});
  EXPECT_EQ(Answer<pollLineMsg>(poll).line, "a line");
  EXPECT_EQ(Answer<pollLineMsg>(poll).line, "");
  auto failed = Answer<messages::ImportCompleteMsg>(poll);
  EXPECT_EQ(failed.Status, domain::ImportStatus::kFailed);
  EXPECT_EQ(failed.Err->Text(), "boom");

  // A done event without an error becomes kSuccess with no error.
  ASSERT_TRUE(queue->Send({"", true, std::nullopt}));
  auto ok = Answer<messages::ImportCompleteMsg>(poll);
  EXPECT_EQ(ok.Status, domain::ImportStatus::kSuccess);
  EXPECT_FALSE(ok.Err);

  // A queue closed with no done event left gives kFailed with its own message.
  queue->Close();
  auto closed = Answer<messages::ImportCompleteMsg>(poll);
  EXPECT_EQ(closed.Status, domain::ImportStatus::kFailed);
  EXPECT_EQ(closed.Err->Text(), "import channel closed unexpectedly");
}

// ---- the native chooser --------------------------------------------------------

// A fake chooser first on the search path: it records its arguments, prints
// FAKE_CHOOSER_OUT and exits with FAKE_CHOOSER_EXIT.
class ChooserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script records its argument count and its first two arguments into files, prints
    // FAKE_CHOOSER_OUT and exits with FAKE_CHOOSER_EXIT, 0 when unset.
    testkit::WriteFile(dir.Sub("bin/osascript"),
                       "#!/bin/sh\n"
                       "printf '%s' \"$#\" > \"$FAKE_CHOOSER_DIR/argc\"\n"
                       "printf '%s' \"$1\" > \"$FAKE_CHOOSER_DIR/arg1\"\n"
                       "printf '%s' \"$2\" > \"$FAKE_CHOOSER_DIR/arg2\"\n"
                       "printf '%s' \"$FAKE_CHOOSER_OUT\"\n"
                       "exit \"${FAKE_CHOOSER_EXIT:-0}\"\n");
    ::chmod(dir.Sub("bin/osascript").c_str(), 0755);
  }

  // Declared before the ScopedEnv members so the paths they use exist first; the environment is
  // restored before the directory is removed.
  testkit::TempDir dir;
  ScopedEnv path{"PATH", dir.Sub("bin")};
  ScopedEnv record{"FAKE_CHOOSER_DIR", dir.Path()};
};

TEST_F(ChooserTest, RunsTheScriptAndReadsTheAnswer) {
  struct Case {
    std::string name, out, exit;
    std::string path, error;
    bool cancelled;
  } cases[] = {
      {"chosen", "  /Users/me/Pilot.fountain \n", "0", "/Users/me/Pilot.fountain", "", false},
      {"blank", " \n", "0", "", "file picker returned empty path", false},
      {"cancelled", "execution error: User Canceled. (-128)", "1", "", "", true},
      {"failed", "execution error: no display", "1", "", "failed to open file picker: exit status 1",
       false},
  };
  // Output is trimmed on success; blank output is an error; a failure mentioning "User Canceled"
  // is a cancel; any other failure gives the exit status.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv out("FAKE_CHOOSER_OUT", c.out);
    ScopedEnv exit("FAKE_CHOOSER_EXIT", c.exit);
    nativeFileSelectedMsg got = selectNativeFountainFile({});
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.err ? got.err->Text() : "", c.error);
    EXPECT_EQ(got.cancelled, c.cancelled);
  }
  // The recorded files hold the last case's arguments; every case passes the same two, "-e" and
  // the script.
  EXPECT_EQ(testkit::ReadFile(dir.Sub("argc")), "2");
  EXPECT_EQ(testkit::ReadFile(dir.Sub("arg1")), "-e");
  EXPECT_EQ(testkit::ReadFile(dir.Sub("arg2")),
            "repeat\n"
            "\tset selectedFile to choose file with prompt \"Select screenplay file (.fountain, "
            ".fdx, .sbx, .md)\"\n"
            "\tset selectedPath to POSIX path of selectedFile\n"
            "\tif selectedPath ends with \".fountain\" or selectedPath ends with \".fdx\" or "
            "selectedPath ends with \".sbx\" or selectedPath ends with \".md\" then\n"
            "\t\treturn selectedPath\n"
            "\tend if\n"
            "\tdisplay alert \"Invalid Selection\" message \"Please select a supported "
            "screenplay file: .fountain, .fdx, .sbx, or .md.\" as warning buttons {\"Cancel\", "
            "\"Try Again\"} default button \"Try Again\" cancel button \"Cancel\"\n"
            "end repeat");
}

TEST_F(ChooserTest, WithoutTheProgram) {
  // PATH points to a directory without the program, so starting it fails before any script runs.
  ScopedEnv nowhere("PATH", dir.Sub("empty"));
  nativeFileSelectedMsg got = selectNativeFountainFile({});
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Text(),
            "failed to open file picker: exec: \"osascript\": executable file not found in $PATH");
  EXPECT_FALSE(got.cancelled);
}

// ---- screens ---------------------------------------------------------------------

// Set TAVIK_UPDATE_GOLDEN=1 to rewrite the golden files after a deliberate
// change of the look, then read the diff.
TEST(ImportScreensTest, OneScreenPerStepLaidOutAtLeast72By20) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Sub("scripts/pilot.fountain"), kPlay);
  testkit::WriteFile(dir.Sub("projects/Taken.zezi/manifest.json"), "{}");
  // With a relative projects directory and this working directory, the screens show short paths
  // that are the same wherever the test runs.
  ScopedCwd cwd(dir.Path());
  // No chooser program on the search path, wherever the test runs.
  ScopedEnv path("PATH", dir.Sub("empty"));
  FakeApp app;
  // Relative on purpose, so OutputPath and the screens read "projects/...".
  app.projectsDir = "projects";
  const std::string golden = std::string(TAVIK_SOURCE_DIR) + "/workbench/code/internal/views/import/testdata/";
  // Each screen must match its golden file and be exactly 20 rows of 72 columns, the frame's
  // minimum, since the window is smaller.
  auto check = [&](Model& w, const std::string& name) {
    SCOPED_TRACE(name);
    std::string screen = w.View();
    testkit::ExpectGolden(golden + name + ".golden", screen);
    std::vector<std::string_view> lines = tui::SplitLines(screen);
    EXPECT_EQ(lines.size(), 20u);
    for (std::string_view line : lines) EXPECT_EQ(tui::Width(line), 72) << "«" << line << "»";
  };

  Model w(app);
  (void)w.Update(tui::WindowSizeMsg{60, 15});
  (void)w.Update(tui::PasteMsg{"scripts/nowhere.fountain"});
  (void)w.Update(Key("enter"));
  // The first screen shows step 0 with the not-found message for a file that does not exist.
  check(w, "step0_file");
  (void)w.Update(Key("ctrl+u"));
  (void)w.Update(tui::PasteMsg{"scripts/pilot.fountain"});
  (void)w.Update(Key("enter"));
  (void)w.Update(tui::PasteMsg{"Small Hours"});
  check(w, "step1_title");
  (void)w.Update(Key("enter"));
  check(w, "step2_confirm");
  (void)w.Update(Key("enter"));  // the run's commands are not run here
  // The lines are fed by hand as if the queue had produced them.
  for (const char* line : {"Starting import...", "Parsing scripts/pilot.fountain", "Scenes: 2"}) {
    (void)w.Update(pollLineMsg{line});
  }
  check(w, "step4_execute");
  (void)w.Update(messages::ImportCompleteMsg{domain::ImportStatus::kSuccess, std::nullopt});
  check(w, "step5_success");

  // A second wizard for the collision screen, since "Taken" already holds a manifest in the
  // projects directory.
  Model taken(app);
  (void)taken.Update(tui::WindowSizeMsg{60, 15});
  (void)taken.Update(tui::PasteMsg{"scripts/pilot.fountain"});
  (void)taken.Update(Key("enter"));
  (void)taken.Update(tui::PasteMsg{"Taken"});
  (void)taken.Update(Key("enter"));
  check(taken, "step3_collision");

  // A completion alone brings a fresh wizard to step 5; the error carries an escape sequence, so
  // the golden file fixes how it is drawn.
  Model failed(app);
  (void)failed.Update(tui::WindowSizeMsg{60, 15});
  (void)failed.Update(messages::ImportCompleteMsg{
      domain::ImportStatus::kFailed, base::Error("ParseScreenplay: failed: \x1b[2Jexit status 1")});
  check(failed, "step5_failure");
  // Without an error value only the sentence is left.
  Model bare(app);
  (void)bare.Update(messages::ImportCompleteMsg{domain::ImportStatus::kFailed, std::nullopt});
  // Without an error value the failure screen shows its sentence but no "Error:" line.
  EXPECT_THAT(bare.View(), HasSubstr("│ The import could not be completed."));
  EXPECT_THAT(bare.View(), ::testing::Not(HasSubstr("Error:")));
}

// At 80 × 24 every screen fits, keys and buttons in sight, however long the
// projects directory's path: a long path is cut in the middle, where the
// start and the package's name stay readable, and long messages are cut to
// a few lines.
TEST(ImportScreensTest, EveryScreenFitsAt80By24WithALongProjectsPath) {
  testkit::TempDir dir;
  std::string projects = dir.Path();
  // Appends components of at most 100 characters until the path is exactly 290; for example from a
  // 20-character start: 121, 222, then 290-222-1 = 67 characters, giving 290.
  while (projects.size() < 290) {
    projects += "/" + std::string(std::min<size_t>(100, 290 - projects.size() - 1), 'p');
  }
  ASSERT_EQ(projects.size(), 290u);
  const std::string play = projects + "/scripts/pilot.fountain";
  testkit::WriteFile(play, kPlay);
  testkit::WriteFile(projects + "/Taken.zezi/manifest.json", "{}");
  ScopedEnv path("PATH", dir.Sub("empty"));
  FakeApp app;
  app.projectsDir = projects;
  // A log line longer than any screen row, to show how the run screen copes with it.
  const std::string longLine = "Wrote package " + projects + "/.tavik-import-1-abcdef";

  struct Screen {
    std::string name;
    std::function<void(Model&)> reach;
    std::vector<std::string> shown;  // beside the footer
    std::string footer;
  };
  // The returned lambda copies the title because the parameter is gone by the time a screen's
  // reach runs; the other captures refer to variables that outlive the loop.
  auto named = [&](const std::string& title) {
    return [&, title](Model& w) {
      (void)w.Update(tui::PasteMsg{play});
      (void)w.Update(Key("enter"));
      (void)w.Update(tui::PasteMsg{title});
      (void)w.Update(Key("enter"));
    };
  };
  const std::string confirmFooter = "enter confirm  |  ctrl+l console  |  esc cancel";
  const std::string resultFooter = "enter return to projects  |  ctrl+l console";
  std::vector<Screen> screens = {
      {"file with an error",
       [&](Model& w) {
         (void)w.Update(
             tui::PasteMsg{projects + "/nowhere/" + std::string(200, 'n') + ".fountain"});
         (void)w.Update(Key("enter"));
       },
       {"File not found:", dir.Path().substr(0, 16), ".fountain"},
       confirmFooter},
      {"title",
       [&](Model& w) {
         (void)w.Update(tui::PasteMsg{play});
         (void)w.Update(Key("enter"));
         (void)w.Update(tui::PasteMsg{std::string(200, 'T')});
       },
       {"File: " + dir.Path(), "scripts/pilot.fountain"},
       confirmFooter},
      {"confirm",
       named("Long Title"),
       {"Output: " + dir.Path(), "Long_Title.zezi", "[ Yes ]", "No"},
       confirmFooter},
      {"collision",
       named("Taken"),
       {"Overwrite existing project", "Go back and change title"},
       "enter select  |  ctrl+l console  |  esc cancel"},
      {"collision with the overwrite refused",
       [&](Model& w) {
         // The lock lives only while reach runs; the refusal is already recorded when the view is
         // taken after it is released.
         base::Fd held = HoldDaemonLock(projects + "/Taken.zezi");
         named("Taken")(w);
         (void)w.Update(Key("up"));
         (void)w.Update(Key("enter"));
       },
       {"refusing to overwrite open project:", "(another tavik-vesk daemon).",
        "to free the package.", "Go back and change title"},
       "enter select  |  ctrl+l console  |  esc cancel"},
      {"run",
       [&](Model& w) {
         named("Long Title")(w);
         (void)w.Update(Key("enter"));  // the run's commands are not run here
         for (int i = 0; i < 30; ++i) (void)w.Update(pollLineMsg{longLine});
       },
       {"Running import..."},
       "c cancel  |  ctrl+l console  |  scroll with arrow keys"},
      {"success",
       [&](Model& w) {
         named("Long Title")(w);
         (void)w.Update(messages::ImportCompleteMsg{domain::ImportStatus::kSuccess, std::nullopt});
       },
       {"Project imported successfully!", "Long_Title.zezi"},
       resultFooter},
      {"success without git",
       [&](Model& w) {
         named("Long Title")(w);
         (void)w.Update(messages::ImportCompleteMsg{
             domain::ImportStatus::kSuccess, std::nullopt,
             base::Error("git init failed: fatal: cannot mkdir " + projects +
                         "/x: " + std::string(600, 'e') + " no space left on device")});
       },
       {"The screenplay was imported,",
        "but the project is not under git:", "no space left on device", "Long_Title.zezi"},
       resultFooter},
      {"failure",
       [&](Model& w) {
         named("Long Title")(w);
         (void)w.Update(Key("enter"));
         // Five lines each twice as long as longLine fill the output tail of the failure screen.
         for (int i = 0; i < 5; ++i) (void)w.Update(pollLineMsg{longLine + " " + longLine});
         (void)w.Update(messages::ImportCompleteMsg{
             domain::ImportStatus::kFailed,
             base::Error("failed to create import directory: mkdir " + projects + "/" +
                         std::string(400, 'x') + ": file name too long")});
       },
       {"The import could not be completed.", "file name too long",
        "Last lines of the tool's output:"},
       resultFooter},
  };
  // Each screen starts from a new 80 × 24 wizard, is reached by its lambda, and must be exactly 24
  // rows of 80 columns showing its texts and its footer.
  for (const Screen& screen : screens) {
    SCOPED_TRACE(screen.name);
    Model w(app);
    (void)w.Update(tui::WindowSizeMsg{80, 24});
    screen.reach(w);
    const std::string view = w.View();
    std::vector<std::string_view> lines = tui::SplitLines(view);
    EXPECT_EQ(lines.size(), 24u) << view;
    for (std::string_view line : lines) EXPECT_EQ(tui::Width(line), 80) << "«" << line << "»";
    for (const std::string& text : screen.shown) EXPECT_THAT(view, HasSubstr(text)) << view;
    EXPECT_THAT(view, HasSubstr(screen.footer)) << view;
  }
}

}  // namespace
}  // namespace workbench::views::importer
