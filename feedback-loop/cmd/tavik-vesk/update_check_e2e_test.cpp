// Runs `tavik-vesk --update-check` on copies of the built program against the
// fake gh of testdata/fake-gh, as a user would.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing/process_helpers.h"
#include "cmd/tavik-vesk/update_check.h"
#include "internal/cli/testing/e2e.h"
#include "selfupdate/selfupdate.h"

namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vesk::e2e::ReadFile;
using vesk::e2e::RunResult;
using vesk::e2e::TempDir;
using vesk::e2e::WriteFile;

// A shell script, so that running the installed program afterwards proves its bytes are the
// published asset.
const std::string kAssetBody = "#!/bin/sh\necho replaced by the release\n";

// Empty when no release asset name exists for the build OS and architecture. SetUp then skips
// every test.
std::string assetName() {
  return selfupdate::ReleaseAssetName("tavik-vesk", selfupdate::Program::BuildOS(),
                                      selfupdate::Program::BuildArch())
      .value_or("");
}

// Fake gh release view output: the given tag, the program asset, and its .sha256 checksum file.
std::string releaseJSON(const std::string& tag) {
  return R"({"tagName":")" + tag + R"(","name":"","publishedAt":"","assets":[{"name":")" +
         assetName() + R"("},{"name":")" + assetName() + R"(.sha256"}]})";
}

// A copy of the built program in its own directory, the release's program
// file, and the environment that puts the fake gh first on PATH.
class UpdateCheckE2ETest : public ::testing::Test {
 protected:
  // Works on a copy in bin/ so that the installed program under test is never replaced. original_
  // holds the copy's bytes for later comparison.
  void SetUp() override {
    if (assetName().empty()) GTEST_SKIP() << "no release is published for this platform";
    exe_ = tmp_.Sub("bin/tavik-vesk");
    fs::create_directories(tmp_.Sub("bin"));
    fs::create_directories(tmp_.Sub("tmp"));
    fs::copy_file(vesk::e2e::Program("tavik-vesk"), exe_);
    ::chmod(exe_.c_str(), 0755);
    original_ = ReadFile(exe_);
    WriteFile(tmp_.Sub("asset"), kAssetBody);
    // PATH holds only the fake gh directory. TMPDIR points to a directory the tests can check is
    // empty. The fake gh logs its calls to FAKE_GH_LOG and serves FAKE_GH_ASSET_FILE as the
    // downloaded asset.
    env_ = {"PATH=" + std::string(TAVIK_SOURCE_DIR) + "/testdata/fake-gh", "TMPDIR=" + tmp_.Sub("tmp"),
            "FAKE_GH_LOG=" + tmp_.Sub("gh.log"), "FAKE_GH_ASSET_FILE=" + tmp_.Sub("asset")};
  }

  RunResult run(const std::vector<std::string>& args, std::vector<std::string> env = {},
                const std::string& input = "") {
    // An empty Dir means no working directory is set.
    return vesk::e2e::Run(exe_, args, {.Dir = "", .Env = withEnv(std::move(env)), .Stdin = input});
  }

  // The fake gh's environment, then `env`.
  std::vector<std::string> withEnv(std::vector<std::string> env) {
    // The fixture's entries come first and the caller's are appended after them, so a test can add
    // variables or give PATH again.
    env.insert(env.begin(), env_.begin(), env_.end());
    return env;
  }

  // Empty when the fake gh never ran and so wrote no log.
  std::string ghLog() { return fs::exists(tmp_.Sub("gh.log")) ? ReadFile(tmp_.Sub("gh.log")) : ""; }

  // Three checks: the program bytes are unchanged, no ".new" staging file remains, and the
  // temporary directory is empty.
  void expectUntouched() {
    EXPECT_EQ(ReadFile(exe_), original_);
    EXPECT_FALSE(fs::exists(exe_ + ".new"));
    EXPECT_TRUE(fs::is_empty(tmp_.Sub("tmp")));
  }

  TempDir tmp_;
  std::string exe_, original_;
  std::vector<std::string> env_;
};

// The caller's PATH names an empty directory, so gh cannot be found.
TEST_F(UpdateCheckE2ETest, WithoutGhOnPath) {
  fs::create_directories(tmp_.Sub("empty"));
  RunResult r = run({"--update-check", "--update-install"}, {"PATH=" + tmp_.Sub("empty")});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, "Error: update check failed: gh CLI not found in PATH\n");
  expectUntouched();
}

// The latest tag equals the build's own version text, so the status is "up to date" and no
// download is started despite --update-install.
TEST_F(UpdateCheckE2ETest, UpToDateInstallsNothing) {
  RunResult r = run({"version", "--update-install", "--update-check"},
                    {"FAKE_GH_VIEW_JSON=" + releaseJSON(vesk::cmd::currentVersion())});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "Current: " + vesk::cmd::currentVersion() + "\nLatest:  " +
                          vesk::cmd::currentVersion() + "\nStatus: up to date\n");
  EXPECT_EQ(r.Stderr, "");
  EXPECT_THAT(ghLog(), Not(HasSubstr("release download")));
  expectUntouched();
}

// v999.0.0 is newer than any real tag. The status wording depends on how this build's version text
// compares, so three forms are accepted.
TEST_F(UpdateCheckE2ETest, InstallReplacesTheProgramCopy) {
  RunResult r = run({"--update-check", "--update-install"},
                    {"FAKE_GH_VIEW_JSON=" + releaseJSON("v999.0.0")});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");
  std::string head = "Current: " + vesk::cmd::currentVersion() + "\nLatest:  v999.0.0\nStatus: ";
  ASSERT_EQ(r.Stdout.rfind(head, 0), 0u) << r.Stdout;
  // Takes the text after "Status: " up to the end of that line.
  std::string status = r.Stdout.substr(head.size(), r.Stdout.find('\n', head.size()) - head.size());
  EXPECT_THAT(status, AnyOf("update available", "current build appears newer or non-semver",
                            "update available (current build version unknown)"));
  EXPECT_THAT(r.Stdout, ::testing::EndsWith("\nInstalled v999.0.0 to " + exe_ + "\n"));

  EXPECT_EQ(ReadFile(exe_), kAssetBody);
  struct stat st;
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // The replacement keeps mode 0755, so it can still be run.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(exe_ + ".new"));
  EXPECT_TRUE(fs::is_empty(tmp_.Sub("tmp"))) << "temporary directory left behind";
  // What is installed is what the release published, and it runs.
  RunResult after = vesk::e2e::Run(exe_, {});
  EXPECT_EQ(after.Stdout, "replaced by the release\n");
}

// Without --update-install the program asks on stdin. "n" skips the install, and " YES " with
// spaces and capitals counts as yes.
TEST_F(UpdateCheckE2ETest, QuestionDecides) {
  std::vector<std::string> env = {"FAKE_GH_VIEW_JSON=" + releaseJSON("v999.0.0")};
  RunResult no = run({"--update-check"}, env, "n\n");
  EXPECT_EQ(no.Status, 0) << no.Stderr;
  EXPECT_THAT(no.Stdout, ::testing::EndsWith("\nInstall latest now? [y/N]: Skipped install.\n"));
  expectUntouched();

  RunResult yes = run({"--update-check"}, env, " YES \n");
  EXPECT_EQ(yes.Status, 0) << yes.Stderr;
  EXPECT_THAT(yes.Stdout, HasSubstr("\nInstall latest now? [y/N]: Installed v999.0.0 to " + exe_ + "\n"));
  EXPECT_EQ(ReadFile(exe_), kAssetBody);
}

// A download failure and a checksum mismatch (an all-zero digest) both exit with 1, install
// nothing and leave no temporary files.
TEST_F(UpdateCheckE2ETest, FailedInstallsKeepTheProgram) {
  struct Case {
    std::string env, stderrPrefix;
  } cases[] = {
      {"FAKE_GH_DOWNLOAD_FAIL=HTTP 503: Service Unavailable",
       "Error: update check failed: download release asset failed: HTTP 503: Service Unavailable\n"},
      {"FAKE_GH_ASSET_SHA256=" + std::string(64, '0') + "  " + assetName(),
       "Error: update check failed: checksum verification failed: " + assetName() + " has SHA-256 "},
  };
  for (const auto& c : cases) {
    RunResult r = run({"--update-check", "--update-install"},
                      {"FAKE_GH_VIEW_JSON=" + releaseJSON("v999.0.0"), c.env});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Stderr.rfind(c.stderrPrefix, 0), 0u) << r.Stderr;
    EXPECT_THAT(r.Stdout, Not(HasSubstr("Installed")));
    expectUntouched();
  }
}

// The downloaded files are read only as regular files: a FIFO or a link to a
// device in their place is refused at once, and nothing is installed.
TEST_F(UpdateCheckE2ETest, DownloadsThatAreNoFilesAreRefused) {
  struct Case {
    std::string env, want;
  } cases[] = {
      {"FAKE_GH_ASSET_SPECIAL=fifo", "downloaded asset unreadable: not a regular file: "},
      {"FAKE_GH_ASSET_SPECIAL=/dev/zero", "downloaded asset unreadable: not a regular file: "},
      {"FAKE_GH_CHECKSUM_SPECIAL=fifo", "checksum verification failed: not a regular file: "},
      {"FAKE_GH_CHECKSUM_SPECIAL=/dev/zero", "checksum verification failed: not a regular file: "},
  };
  // The fake gh puts a FIFO or a link to a device where a download belongs. The timeout bounds the
  // run if such a file is ever read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    RunResult r = vesk::e2e::Run(
        exe_, {"--update-check", "--update-install"},
        {.Dir = "",
         .Env = withEnv({"FAKE_GH_VIEW_JSON=" + releaseJSON("v999.0.0"), c.env}),
         .Stdin = "",
         .Timeout = std::chrono::seconds(60)});
    EXPECT_EQ(r.Status, 1);
    // The error names the path inside a tavik-vesk-update- directory under the test's TMPDIR.
    EXPECT_THAT(r.Stderr, StartsWith("Error: update check failed: " + c.want + tmp_.Sub("tmp") +
                                     "/tavik-vesk-update-"));
    EXPECT_THAT(r.Stdout, Not(HasSubstr("Installed")));
    expectUntouched();
  }
}

// What a hanging fake gh started: its own process id and its helper's.
std::vector<pid_t> hungProcesses(const std::string& pidsFile) {
  // Reads whitespace-separated ids. A missing file gives an empty list.
  std::vector<pid_t> pids;
  std::ifstream in(pidsFile);
  for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// A signal to the program while gh hangs in the download: gh and the helper
// it started end with the program, and (but after SIGKILL, which leaves the
// program no say) the download's temporary directory goes too. Ctrl-C at the
// question still ends the program at once.
TEST_F(UpdateCheckE2ETest, SignalsEndGhWithTheProgram) {
  const std::string pids = tmp_.Sub("gh.pids");
  // Its destructor kills the process group and then the process for each recorded id still alive,
  // so a failing case leaves no hung gh running.
  struct Killer {  // ends what a failing case left running
    std::vector<pid_t> seen;
    ~Killer() {
      for (pid_t pid : seen) {
        if (!base::testing::Alive(pid)) continue;
        (void)::kill(-pid, SIGKILL);
        (void)::kill(pid, SIGKILL);
      }
    }
  } killer;
  struct Case {
    int sig;
    bool atQuestion;
  } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGKILL, false},
               {SIGINT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(base::process::SignalName(c.sig) + (c.atQuestion ? " at the question" : ""));
    fs::remove(pids);
    std::vector<std::string> args = {"--update-check"};
    std::vector<std::string> env = {"FAKE_GH_VIEW_JSON=" + releaseJSON("v999.0.0")};
    // Only the install cases make gh hang in the download and record its process ids. The question
    // case has no gh left running.
    if (!c.atQuestion) {
      args.push_back("--update-install");
      env.push_back("FAKE_GH_HANG=download");
      env.push_back("FAKE_GH_PIDS=" + pids);
    }
    auto program = testkit::Start(exe_, args, {.Dir = "", .Env = withEnv(env), .Stdin = ""});
    if (c.atQuestion) {
      ASSERT_TRUE(program->WaitForOutput("Install latest now? [y/N]: ", std::chrono::seconds(60)));
    } else {
      // Waits until both the fake gh and its helper have written their ids, so the signal arrives
      // during the download.
      ASSERT_TRUE(base::testing::Eventually([&] { return hungProcesses(pids).size() == 2; }))
          << program->Stderr();
    }
    std::vector<pid_t> hung = hungProcesses(pids);
    // Recorded before signalling, so the Killer can still clean up if an assertion below fails.
    killer.seen.insert(killer.seen.end(), hung.begin(), hung.end());
    program->Signal(c.sig);
    // The exit status is expected as 128 plus the signal number.
    EXPECT_EQ(program->Wait(std::chrono::seconds(60)), 128 + c.sig) << program->Stderr();
    for (pid_t pid : hung) {
      EXPECT_TRUE(base::testing::Eventually([pid] { return !base::testing::Alive(pid); },
                                            std::chrono::seconds(30)))
          << "process " << pid << " outlived the program";
    }
    EXPECT_EQ(ReadFile(exe_), original_);
    EXPECT_FALSE(fs::exists(exe_ + ".new"));
    // SIGKILL gives the program no chance to remove its temporary directory, so that check is
    // skipped for it.
    if (c.sig != SIGKILL) {
      EXPECT_TRUE(fs::is_empty(tmp_.Sub("tmp"))) << "temporary directory left behind";
    }
    // Resets the temporary directory so the next case starts empty.
    fs::remove_all(tmp_.Sub("tmp"));
    fs::create_directories(tmp_.Sub("tmp"));
  }
}

}  // namespace
