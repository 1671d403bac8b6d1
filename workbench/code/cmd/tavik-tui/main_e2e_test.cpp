// Runs the built tavik-tui as a user would: flags, the version line, the
// update check against the fake gh of testdata/fake-gh, start-up failures, and
// the screen in a real terminal (tmux) with every way out of it.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tavik-tui/run.h"
#include "cmd/tavik-tui/testing/workbench.h"
#include "cmd/tavik-tui/update_check.h"
#include "selfupdate/selfupdate.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/tmux.h"

namespace workbench::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The exact usage text that must follow the error line for a bad flag and be printed alone for -h
// or --help, on stderr in both cases; any change to a flag's name or help text has to be made here
// too.
const std::string kUsage =
    "Usage of tavik-tui:\n"
    "  -config string\n"
    "    \tPath to config file (default: ~/.config/tavik-tui/config.json)\n"
    "  -debug\n"
    "    \tEnable debug logging\n"
    "  -projects-dir string\n"
    "    \tOverride projects directory\n"
    "  -update-check\n"
    "    \tCheck for latest release via gh\n"
    "  -update-install\n"
    "    \tInstall latest release binary when checking for updates\n"
    "  -version\n"
    "    \tPrint version and exit\n";

// Nothing in the sandbox's home: the run stopped before touching a file.
void expectHomeUntouched(const Sandbox& box) {
  // Both checks together show that the run returned before creating either the configuration or
  // anything in the projects directory.
  EXPECT_TRUE(fs::is_empty(box.ConfigHome())) << "configuration written";
  EXPECT_TRUE(fs::is_empty(box.ProjectsDir()));
}

// Each bad argument list must end with status 2, nothing on stdout, and stderr holding the parse
// error followed by kUsage. The second case shows that an unknown flag is still reported when a
// valid one comes before it.
TEST(FlagsTest, BadFlagsPrintTheUsageAndExit2BeforeAnyFile) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-verbose"}, "flag provided but not defined: -verbose\n"},
      {{"--update-check", "-verbose"}, "flag provided but not defined: -verbose\n"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error\n"},
      {{"-config"}, "flag needs an argument: -config\n"},
  };
  // A fresh Sandbox per case, so a file left by one case cannot make the next case's
  // expectHomeUntouched fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Sandbox box;
    testkit::RunResult r = box.Run(c.args);
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, c.error + kUsage);
    expectHomeUntouched(box);
  }
}

// Help is not an error and exits with status 0, yet the usage still goes to stderr, the same
// stream as for bad flags.
TEST(FlagsTest, HelpPrintsTheUsageAndExits0) {
  for (const std::string flag : {"-h", "--help"}) {
    Sandbox box;
    testkit::RunResult r = box.Run({flag});
    EXPECT_EQ(r.Status, 0) << flag;
    EXPECT_EQ(r.Stderr, kUsage);
    expectHomeUntouched(box);
  }
}

// want is built from cmd::linkedVersion(), so the expected line follows whatever version the
// binary is linked with. The last case shows that -version beats the update flags and even a
// -config path that does not exist, with no file read or written.
TEST(FlagsTest, VersionWinsOverEveryOtherFlag) {
  const std::string want = "tavik-tui " + cmd::linkedVersion() + "\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-version"},
           {"--version=true", "-update-check"},
           {"-update-check", "-update-install", "-version", "-config", "/nowhere"}}) {
    Sandbox box;
    testkit::RunResult r = box.Run(args);
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_EQ(r.Stdout, want);
    EXPECT_EQ(r.Stderr, "");
    expectHomeUntouched(box);
  }
}

// A truncated JSON object must stop the start with status 1 and the loader's full message chain.
// The broken file must stay exactly as written rather than be replaced by defaults.
TEST(StartTest, ACorruptConfigurationEndsTheStart) {
  Sandbox box;
  testkit::WriteFile(box.ConfigFile(), "{\"projects_dir\": ");
  testkit::RunResult r = box.Run({});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Stderr, "Error: failed to load config: failed to load config from " +
                          box.ConfigFile() +
                          ": failed to parse config: unexpected end of JSON input\n");
  EXPECT_EQ(testkit::ReadFile(box.ConfigFile()), "{\"projects_dir\": ");
  // The projects directory stays empty because the start ended before that directory was resolved.
  EXPECT_TRUE(fs::is_empty(box.ProjectsDir()));

  // Named with -config, the path is said twice: once by the flag, once by
  // the loader.
  std::string other = box.Sub("other.json");
  // "[]" is valid JSON but not an object, so the failure comes while parsing into the
  // configuration. Only the prefix of the message is checked.
  testkit::WriteFile(other, "[]");
  r = box.Run({"-config", other});
  EXPECT_EQ(r.Status, 1);
  EXPECT_THAT(r.Stderr, StartsWith("Error: failed to load config from " + other +
                                   ": failed to load config from " + other +
                                   ": failed to parse config: "));
  EXPECT_EQ(testkit::ReadFile(other), "[]");
}

// A regular file named "file" makes "file/projects" impossible to create. The start must end with
// status 1 at the projects-directory step, after the configuration written by WriteConfig has
// loaded.
TEST(StartTest, AProjectsDirectoryThatCannotBeMadeEndsTheStart) {
  Sandbox box;
  testkit::WriteFile(box.Sub("file"), "");
  box.WriteConfig();
  testkit::RunResult r = box.Run({"--projects-dir", box.Sub("file/projects")});
  EXPECT_EQ(r.Status, 1);
  EXPECT_THAT(r.Stderr, StartsWith("Error: failed to create app: failed to resolve projects "
                                   "directory: failed to create projects directory: "));
}

// The update check against the fake gh, on a copy of the built program that
// an install may replace.
class UpdateCheckTest : public ::testing::Test {
 protected:
  // Skips on platforms with no release asset name. The built binary is copied into the sandbox's
  // bin directory and made executable, so an install replaces the copy and not the built program.
  // original_ keeps the copy's bytes to prove later that nothing was replaced.
  void SetUp() override {
    if (asset().empty()) GTEST_SKIP() << "no release is published for this platform";
    exe_ = box_.Sub("bin/tavik-tui");
    fs::copy_file(testkit::Program("tavik-tui"), exe_);
    ::chmod(exe_.c_str(), 0755);
    original_ = testkit::ReadFile(exe_);
    // The asset the fake gh hands out is a shell script, so after an install the replaced program
    // can be run and recognised by its output.
    testkit::WriteFile(box_.Sub("asset"), "#!/bin/sh\necho replaced by the release\n");
  }

  static std::string asset() {
    return selfupdate::ReleaseAssetName("tavik-tui", selfupdate::Program::BuildOS(),
                                        selfupdate::Program::BuildArch())
        .value_or("");
  }
  // Builds the JSON the fake gh returns for "release view": the given tag, plus the platform's
  // asset and its .sha256 companion.
  static std::string release(const std::string& tag) {
    return R"({"tagName":")" + tag + R"(","name":"","publishedAt":"","assets":[{"name":")" +
           asset() + R"("},{"name":")" + asset() + R"(.sha256"}]})";
  }

  testkit::RunResult check(const std::vector<std::string>& args, const std::string& tag,
                           std::vector<std::string> env = {}) {
    // The fake gh directory comes first on PATH, ahead of the sandbox's bin directory, so its gh
    // is the one found. These four entries go before any caller-supplied env entries, such as
    // FAKE_GH_ASSET_SHA256.
    env.insert(env.begin(), {"PATH=" + std::string(TAVIK_SOURCE_DIR) + "/testdata/fake-gh:" + box_.BinDir(),
                             "FAKE_GH_LOG=" + box_.Sub("gh.log"),
                             "FAKE_GH_ASSET_FILE=" + box_.Sub("asset"),
                             "FAKE_GH_VIEW_JSON=" + release(tag)});
    // Runs exe_, the copy, rather than the built program.
    return box_.Run(args, env, exe_);
  }
  // The fake gh writes its log only when it is called, so a missing log reads as empty.
  std::string ghLog() {
    return fs::exists(box_.Sub("gh.log")) ? testkit::ReadFile(box_.Sub("gh.log")) : "";
  }

  Sandbox box_;
  std::string exe_, original_;
};

// When the latest tag equals the current version, the report says up to date and gh is asked only
// for the release view. No download happens even with -update-install, and the program stays
// unchanged.
TEST_F(UpdateCheckTest, UpToDate) {
  const std::string current = cmd::currentVersion();
  testkit::RunResult r = check({"-update-check", "-update-install"}, current);
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "Current: " + current + "\nLatest:  " + current + "\nStatus: up to date\n");
  EXPECT_EQ(r.Stderr, "");
  EXPECT_THAT(ghLog(), HasSubstr("release view --repo tavik-studio/tavik-tui "
                                 "--json tagName,name,publishedAt,assets\n"));
  EXPECT_THAT(ghLog(), Not(HasSubstr("release download")));
  EXPECT_EQ(testkit::ReadFile(exe_), original_);
  expectHomeUntouched(box_);
}

// With a newer tag and -update-install, the program is downloaded with --clobber into a directory
// under the sandbox's temp dir and replaces exe_. Running exe_ afterwards must print the script's
// line.
TEST_F(UpdateCheckTest, InstallChecksTheDownloadAndReplacesTheProgram) {
  testkit::RunResult r = check({"-update-install", "-update-check"}, "v999.0.0");
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");
  EXPECT_THAT(r.Stdout, StartsWith("Current: " + cmd::currentVersion() + "\nLatest:  v999.0.0\n"));
  EXPECT_THAT(r.Stdout, EndsWith("\nInstalled v999.0.0 to " + exe_ + "\n"));
  EXPECT_THAT(ghLog(), HasSubstr("release download --repo tavik-studio/tavik-tui "
                                 "--pattern " + asset() + " --dir "));
  EXPECT_THAT(ghLog(), HasSubstr(" --clobber -- v999.0.0\n"));
  EXPECT_EQ(testkit::ReadFile(exe_), testkit::ReadFile(box_.Sub("asset")));
  // An empty TempDir shows that the download directory was removed after the install.
  EXPECT_TRUE(fs::is_empty(box_.TempDir())) << "download directory left behind";
  testkit::RunResult after = testkit::Run(exe_, {});
  EXPECT_EQ(after.Stdout, "replaced by the release\n");
}

// The fake gh is given a checksum line for the asset that the run rejects. The run must end with
// status 1 and the verification error, with exe_ untouched, no ".new" file beside it and no
// download directory left.
TEST_F(UpdateCheckTest, ADownloadThatFailsItsChecksumInstallsNothing) {
  testkit::RunResult r = check({"-update-check", "-update-install"}, "v999.0.0",
                               {"FAKE_GH_ASSET_SHA256=" + std::string(64, '0') + "  " + asset()});
  EXPECT_EQ(r.Status, 1);
  EXPECT_THAT(r.Stderr, StartsWith("Update check failed: checksum verification failed: " +
                                   asset() + " has SHA-256 "));
  EXPECT_EQ(testkit::ReadFile(exe_), original_);
  EXPECT_FALSE(fs::exists(exe_ + ".new"));
  EXPECT_TRUE(fs::is_empty(box_.TempDir()));
}

// No env is added, so PATH lacks the fake gh. The check fails at its first step with status 1 and
// nothing written in the home.
TEST_F(UpdateCheckTest, WithoutGh) {
  testkit::RunResult r = box_.Run({"-update-check"}, {}, exe_);
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, "Update check failed: gh CLI not found in PATH\n");
  expectHomeUntouched(box_);
}

// The screen in a real terminal.
class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
  }

  // ExpectRestored: the terminal as it was before the workbench started.
  static void ExpectRestored(testkit::Terminal& term) {
    // Settings captured before the start must equal those after exit. The value "0 1" means the
    // alternate screen is off and the cursor is visible.
    EXPECT_EQ(term.SettingsAfter(), term.SettingsBefore()) << "terminal settings differ";
    EXPECT_EQ(term.Query("#{alternate_on} #{cursor_flag}"), "0 1")
        << "alternate screen left and cursor shown";
  }
};

// The keys q and ctrl+c end the screen with status 0. SIGINT, SIGTERM and SIGHUP sent to the
// workbench's pid end it with status 1. Every way out must leave the terminal as it was.
TEST_F(ScreenTest, EveryWayOutRestoresTheTerminal) {
  struct Case {
    std::string name;
    std::string key;  // a tmux key, or empty for a signal
    int sig;
    int status;
  } cases[] = {
      {"q", "q", 0, 0},
      {"ctrl+c", "C-c", 0, 0},
      {"SIGINT", "", SIGINT, 1},
      {"SIGTERM", "", SIGTERM, 1},
      {"SIGHUP", "", SIGHUP, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.WriteConfig();
    testkit::Terminal term(80, 24);
    box.Start(term, {});
    ASSERT_TRUE(term.WaitFor("Tavik Projects"));
    // While the screen is up, the alternate screen is on and the cursor hidden ("1 0"), the
    // opposite of what ExpectRestored checks after exit.
    EXPECT_EQ(term.Query("#{alternate_on} #{cursor_flag}"), "1 0");
    if (c.key.empty()) {
      pid_t pid = term.Pid();
      ASSERT_GT(pid, 0);
      ASSERT_EQ(::kill(pid, c.sig), 0);
    } else {
      term.SendKeys({c.key});
    }
    EXPECT_EQ(term.WaitForExit(), c.status);
    ExpectRestored(term);
  }
}

// A sandbox without tavik-tools: the start prints one warning and the screen still opens. The
// warning and its remedy stay on the welcome view, and the import wizard refuses to start.
TEST_F(ScreenTest, WithoutTavikToolsTheScreenOpensAfterOneWarning) {
  Sandbox box(Sandbox::Tools{.TavikTools = false});
  box.WriteConfig();
  // A copy of the workbench with no tavik-tools beside it: the built one has
  // the stand-in in its directory, and that would be found.
  const std::string exe = box.BinDir() + "/tavik-tui";
  fs::copy_file(testkit::Program("tavik-tui"), exe);
  std::vector<std::string> env = box.Env();
  env.pop_back();  // PATH: given to the workbench alone, through env(1)
  testkit::Terminal term(200, 30);
  // env(1) sets PATH to the sandbox's bin directory for the workbench alone. -update-install
  // without -update-check still opens the screen, and -debug must add no "Error" line.
  term.Start("/usr/bin/env", {"PATH=" + box.BinDir(), exe, "-debug", "-update-install"},
             {.Dir = box.Sub(""), .Env = env});
  ASSERT_TRUE(term.WaitFor("Tavik Projects"));
  // The welcome view keeps the warning, with its remedy, above the list.
  const std::string warning =
      "Warning: tavik-tools not found: put tavik-tools on PATH or set tavik_tools_path in " +
      box.ConfigFile();
  ASSERT_TRUE(term.WaitFor(warning));
  // The wizard shows the same text and starts nothing: no path is asked for,
  // enter does not move on, and no package is made.
  term.SendKeys({"c"});
  ASSERT_TRUE(term.WaitFor("Import unavailable"));
  EXPECT_TRUE(ScreenShowing(term, {"Import unavailable", warning}).has_value());
  term.SendKeys({"Enter"});
  term.SendKeys({"Escape"});
  // Escape returns to the list, which still shows the warning and no project.
  ASSERT_TRUE(term.WaitFor("Projects (0)"));
  EXPECT_TRUE(ScreenShowing(term, {"Projects (0)", warning}).has_value());
  EXPECT_TRUE(fs::is_empty(box.ProjectsDir()));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  // Back on the normal screen, the warning printed before the screen opened.
  std::string screen = term.Screen();
  EXPECT_THAT(screen, HasSubstr("Warning: failed to resolve CLI path: "));
  // find and rfind giving the same position means "Warning: " appears exactly once on the normal
  // screen.
  EXPECT_EQ(screen.find("Warning: "), screen.rfind("Warning: ")) << screen;
  EXPECT_THAT(screen, Not(HasSubstr("Error")));
}

// No configuration is written first, so the start creates the default one. The "~" in the override
// is expanded against the sandbox home and the directory is created, while the saved configuration
// keeps the default projects path.
TEST_F(ScreenTest, AProjectsDirectoryFromTheCommandLineIsCreatedAndNotSaved) {
  Sandbox box;
  testkit::Terminal term(80, 24);
  box.Start(term, {"--projects-dir", "~/films"});
  ASSERT_TRUE(term.WaitFor("Tavik Projects"));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  EXPECT_TRUE(fs::is_directory(box.Home() + "/films"));
  // The default configuration was created at start, without the override.
  std::string saved = testkit::ReadFile(box.ConfigFile());
  EXPECT_THAT(saved, HasSubstr("\"projects_dir\": \"" + box.Home() + "/tavik/projects\""));
  EXPECT_THAT(saved, Not(HasSubstr("films")));
}

}  // namespace
}  // namespace workbench::e2e
