#include "selfupdate/selfupdate.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/process.h"
#include "base/sha.h"
#include "base/testing/process_helpers.h"
#include "base/text.h"
#include "testing/files.h"

namespace selfupdate {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The release asset the fixture's Program expects; several expectations spell it out in full, so
// the two must change together.
constexpr const char* kAsset = "tavik-vesk-linux-amd64";
constexpr const char* kFakeVars[] = {
    "FAKE_GH_AUTH_FAIL",        "FAKE_GH_VIEW_JSON",     "FAKE_GH_VIEW_FAIL",
    "FAKE_GH_VIEW_STDERR",      "FAKE_GH_ASSET_FILE",    "FAKE_GH_ASSET_SHA256",
    "FAKE_GH_DOWNLOAD_FAIL",    "FAKE_GH_DOWNLOAD_NOTHING", "FAKE_GH_NO_CHECKSUM",
    "FAKE_GH_HANG",             "FAKE_GH_PIDS",          "FAKE_GH_VIEW_BYTES"};

// Returns the whole file, or an empty string when it cannot be opened, so a missing file compares
// as empty rather than failing the test.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data;
  if (!in) return data;
  // Sizes the buffer from the end position so the file is read in one call, bytes included as they
  // are (binary mode).
  in.seekg(0, std::ios::end);
  data.resize(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

void WriteAll(const std::string& path, const std::string& data) {
  // A temporary stream: the file is written and closed by the end of this statement, before any
  // later read.
  std::ofstream(path, std::ios::binary) << data;
}

// A release description as `gh release view --json` prints it.
std::string ReleaseJSON(const std::string& tag, const std::string& name, const std::string& published,
                        const std::vector<std::string>& assets) {
  // A "size" key is added to each asset, a key the decoder does not read, so the descriptions
  // carry more than releaseAsset holds.
  nlohmann::json doc = {{"tagName", tag}, {"name", name}, {"publishedAt", published}};
  doc["assets"] = nlohmann::json::array();
  for (const auto& a : assets) doc["assets"].push_back({{"name", a}, {"size", 1024}});
  return doc.dump();
}

// Every test runs against the fake gh, with its own temporary directory as
// TMPDIR and a program file that is a copy of a built binary.
class SelfUpdateTest : public ::testing::Test {
 protected:
  // The order matters: the directories must exist before TMPDIR names them, and each variable goes
  // through Save so TearDown puts it back.
  void SetUp() override {
    root_ = tmp_.Path();
    fs::create_directories(root_ + "/tmp");
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/empty");
    Save("PATH", std::string(TAVIK_SOURCE_DIR) + "/testdata/fake-gh");
    // A per-test TMPDIR lets ExpectUntouched prove the download directory was removed by finding
    // TMPDIR empty.
    Save("TMPDIR", root_ + "/tmp");
    Save("FAKE_GH_LOG", root_ + "/gh.log");
    for (const char* v : kFakeVars) Save(v, std::nullopt);

    // The program to replace; the successful install uses a copy of a real
    // built executable instead.
    exe_ = root_ + "/bin/tavik-vesk";
    // A small shell script as the program to replace; the one successful-install test swaps in a
    // real binary instead.
    WriteAll(exe_, "#!/bin/sh\necho old build\n");
    ::chmod(exe_.c_str(), 0755);
    original_ = ReadAll(exe_);
    // The release's program file: a different executable.
    assetFile_ = root_ + "/release-asset";
    WriteAll(assetFile_, "#!/bin/sh\necho new build\n");
    Save("FAKE_GH_ASSET_FILE", assetFile_);

    program_.Repository = "tavik-studio/tavik-vesk";
    program_.Asset = kAsset;
    program_.TempDirPattern = "tavik-vesk-update-*";
    program_.OS = "linux";
    program_.Arch = "amd64";
    program_.Out = &out_;
    // The check resolves the program to replace through this hook, so installs write into the test
    // tree rather than over the test binary.
    program_.ExecutablePath = [this]() -> base::Result<std::string> { return exe_; };
    // Start with empty input: a question asked with no answer prepared reads end of input, which
    // is a no.
    SetInput("");
  }

  void TearDown() override {
    // Restores in reverse order, so a name saved twice ends with the value it had before the first
    // Save, not a value the test set in between.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  // Sets (or with nullopt unsets) a variable, restoring its value at the end.
  void Save(const std::string& name, const std::optional<std::string>& value) {
    // getenv's pointer may not outlive the next setenv, so the old value is copied into the
    // optional before Set runs.
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    Set(name, value);
  }
  // Set changes a variable without recording it; use it only for names already passed through
  // Save, or the change outlives the test.
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // The answer the prompt will read.
  void SetInput(const std::string& text) {
    std::string path = root_ + "/stdin";
    WriteAll(path, text);
    // Opens the answer file afresh so the prompt reads from its start; value() aborts the test if
    // the open fails.
    in_ = base::fd::Open(path, O_RDONLY).value();
    program_.InFd = in_.get();
  }

  void Release(const std::string& tag, const std::vector<std::string>& assets = {kAsset},
               const std::string& name = "", const std::string& published = "") {
    Set("FAKE_GH_VIEW_JSON", ReleaseJSON(tag, name, published, assets));
  }

  std::vector<std::string> GhCalls() {
    std::vector<std::string> lines;
    std::ifstream in(root_ + "/gh.log");
    // One logged `gh` call per line; a missing log yields no lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // True when the program file is exactly what it was and nothing was left
  // beside it or in the temporary directory.
  void ExpectUntouched() {
    // Checks the three traces an install leaves: the program's bytes, the "<path>.new" beside it
    // and the download directory under TMPDIR.
    EXPECT_EQ(ReadAll(exe_), original_);
    EXPECT_FALSE(fs::exists(exe_ + ".new"));
    EXPECT_TRUE(fs::is_empty(root_ + "/tmp"));
  }

  testkit::TempDir tmp_;
  std::string root_, exe_, original_, assetFile_;
  std::ostringstream out_;
  Program program_;
  base::Fd in_;  // the prompt's input
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// With PATH pointing at an empty directory the check fails before it runs anything or writes any
// report.
TEST_F(SelfUpdateTest, NoGhOnPath) {
  Set("PATH", root_ + "/empty");
  base::Status s = runUpdateCheck(program_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "gh CLI not found in PATH");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(SelfUpdateTest, NotSignedInCarriesGhsExplanation) {
  Set("FAKE_GH_AUTH_FAIL",
      "You are not logged into any GitHub hosts. To log in, run: gh auth login");
  base::Status s = runUpdateCheck(program_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "gh auth not available: You are not logged into any GitHub hosts. To log in, run: gh "
            "auth login");
  // Only the sign-in test ran: a failed sign-in stops the check before the release query.
  EXPECT_THAT(GhCalls(), ElementsAre("auth status -h github.com"));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(SelfUpdateTest, ReleaseQueryErrors) {
  auto parseError = [](const std::string& text) {
    base::Result<nlohmann::json> r = base::json::Parse(text);
    return r.ok() ? std::string("(parsed)") : r.error().Text();
  };
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"FAKE_GH_VIEW_FAIL", "  release not found  "}},
       "failed to query latest release: release not found"},
      {{{"FAKE_GH_VIEW_JSON", "{not json"}},
       "failed to parse release response: " + parseError("{not json\n")},
      // What gh writes to standard error is decoded along with the answer.
      {{{"FAKE_GH_VIEW_JSON", ReleaseJSON("v1.0.0", "", "", {kAsset})},
        {"FAKE_GH_VIEW_STDERR", "warning: token expires soon"}},
       "failed to parse release response: " + parseError("warning: token expires soon\n")},
      {{{"FAKE_GH_VIEW_JSON", ReleaseJSON("  ", "", "", {kAsset})}}, "latest release tag is empty"},
      {{{"FAKE_GH_VIEW_JSON", R"({"name":"no tag at all"})"}}, "latest release tag is empty"},
  };
  // Each case starts from a clean set of variables, FAKE_GH_ASSET_FILE aside, so one case's
  // failure cannot carry into the next.
  for (const auto& c : cases) {
    for (const char* v : kFakeVars) {
      if (std::string(v) != "FAKE_GH_ASSET_FILE") Set(v, std::nullopt);
    }
    for (const auto& [k, v] : c.env) Set(k, v);
    out_.str("");
    base::Status s = runUpdateCheck(program_);
    ASSERT_FALSE(s.ok()) << c.want;
    EXPECT_EQ(s.error().Text(), c.want);
    // A failed query or decode happens before any report line is written.
    EXPECT_EQ(out_.str(), "") << c.want;
  }
  // A field of the wrong type fails the whole decoding.
  Set("FAKE_GH_VIEW_STDERR", std::nullopt);
  // A number where the tag's text belongs is a decode error, not an empty tag.
  Set("FAKE_GH_VIEW_JSON", R"({"tagName":12,"assets":[]})");
  base::Status s = runUpdateCheck(program_);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Text(), StartsWith("failed to parse release response: json: cannot unmarshal"));
  EXPECT_THAT(GhCalls(), Not(IsEmpty()));
  // The last logged call proves the query's exact argument list, including the four JSON fields
  // asked for.
  EXPECT_EQ(GhCalls().back(),
            "release view --repo tavik-studio/tavik-vesk --json tagName,name,publishedAt,assets");
}

// How the "Latest:" line is put together from the trimmed name and publication time; a name of
// spaces only is left out as if empty.
TEST_F(SelfUpdateTest, LatestLine) {
  struct Case {
    std::string name, published, want;
  } cases[] = {
      {"", "", "Latest:  v1.2.3\n"},
      {"  Spring release ", "", "Latest:  v1.2.3 (Spring release)\n"},
      {" ", "2026-03-01T10:00:00Z", "Latest:  v1.2.3 published 2026-03-01T10:00:00Z\n"},
      {"Spring", " 2026-03-01T10:00:00Z ", "Latest:  v1.2.3 (Spring) published 2026-03-01T10:00:00Z\n"},
  };
  program_.CurrentVersion = "v1.2.3";
  for (const auto& c : cases) {
    Release("v1.2.3", {kAsset}, c.name, c.published);
    out_.str("");
    ASSERT_TRUE(runUpdateCheck(program_).ok());
    // The current and latest versions are the same, so every case ends "up to date" and no
    // question is asked.
    EXPECT_EQ(out_.str(), "Current: v1.2.3\n" + c.want + "Status: up to date\n");
  }
}

// The asset check runs before the version comparison decides anything: an up-to-date release
// without this platform's file is still an error, after the first two report lines.
TEST_F(SelfUpdateTest, MissingAssetFailsEvenWhenCurrent) {
  program_.CurrentVersion = "v1.2.3";
  // Neither a file for another platform nor the checksum file of ours counts as the program file
  // itself.
  Release("v1.2.3", {"tavik-vesk-darwin-arm64", "tavik-vesk-linux-amd64.sha256"});
  program_.Install = true;
  base::Status s = runUpdateCheck(program_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "latest release does not include expected asset: tavik-vesk-linux-amd64");
  EXPECT_EQ(out_.str(), "Current: v1.2.3\nLatest:  v1.2.3\n");

  // The listed name is trimmed before it is compared.
  Release("v1.2.3", {"  tavik-vesk-linux-amd64 "});
  out_.str("");
  // With the name matched after trimming, the release is up to date, so the check succeeds and
  // installs nothing even with Install set.
  EXPECT_TRUE(runUpdateCheck(program_).ok());
  ExpectUntouched();
}

// Three outcomes of the comparison; a current build that is not a version, or newer, still gets
// the question rather than "up to date".
TEST_F(SelfUpdateTest, StatusAndQuestion) {
  struct Case {
    std::string current, latest, status;
  } cases[] = {
      {"v1.2.3", "v1.2.3", "up to date"},
      {"v1.2.3", "V1.2.3", "up to date"},
      {"v1.2.3", "1.2.3", "up to date"},
      {"v1.2.3-rc1", "v1.2.3", "up to date"},
      {"v1.2.3", "v1.10.0", "update available"},
      {"v0.0.8+dirty", "v0.0.9", "current build appears newer or non-semver"},
      {"v2.0.0", "v1.9.9", "current build appears newer or non-semver"},
      {"unknown", "v1.0.0", "update available (current build version unknown)"},
      {"devel+0123456789ab-dirty", "v1.0.0", "current build appears newer or non-semver"},
  };
  for (const auto& c : cases) {
    program_.CurrentVersion = c.current;
    Release(c.latest);
    // Every case answers no, so no case may download anything.
    SetInput("n\n");
    out_.str("");
    ASSERT_TRUE(runUpdateCheck(program_).ok()) << c.current << " " << c.latest;
    std::string want = "Current: " + c.current + "\nLatest:  " + c.latest + "\nStatus: " + c.status + "\n";
    // Whatever the status says, anything but up to date asks the question.
    if (c.status != "up to date") want += "Install latest now? [y/N]: Skipped install.\n";
    EXPECT_EQ(out_.str(), want);
  }
  // No download call appears in the log across all cases, proving a no answer stops before
  // installing.
  for (const std::string& call : GhCalls()) EXPECT_THAT(call, Not(StartsWith("release download")));
  ExpectUntouched();
}

TEST_F(SelfUpdateTest, UpToDateWithInstallDownloadsNothing) {
  program_.CurrentVersion = "v1.2.3";
  program_.Install = true;
  // "1.2.3" and "v1.2.3" have equal numbers, so sameVersion says up to date even though the texts
  // differ.
  Release("1.2.3");
  ASSERT_TRUE(runUpdateCheck(program_).ok());
  EXPECT_EQ(out_.str(), "Current: v1.2.3\nLatest:  1.2.3\nStatus: up to date\n");
  // Only the sign-in test and the query ran: Install alone does not download when nothing newer is
  // published.
  EXPECT_THAT(GhCalls(),
              ElementsAre("auth status -h github.com",
                          "release view --repo tavik-studio/tavik-vesk --json tagName,name,publishedAt,assets"));
  ExpectUntouched();
}

// Yes is "y" or "yes" after lower-casing and trimming, anything else is no; "yes" with no line
// feed counts because end of input ends the line.
TEST_F(SelfUpdateTest, PromptAnswers) {
  struct Case {
    std::string input;
    bool yes;
  } cases[] = {
      {"y\n", true},  {"Y\n", true},     {"yes\n", true},  {" YES \n", true},  {"yes", true},
      {"n\n", false}, {"\n", false},     {"", false},      {"nope\n", false},  {"yess\n", false},
      {"\ny\n", false},
  };
  for (const auto& c : cases) {
    SetInput(c.input);
    out_.str("");
    // No check or `gh` runs here; promptYesNo is called directly on the prepared input.
    base::Result<bool> r = promptYesNo(program_, "Install latest now? [y/N]: ");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, c.yes) << "input " << c.input;
    EXPECT_EQ(out_.str(), "Install latest now? [y/N]: ");
  }
  // Only the answer's line is taken from the input.
  SetInput("y\nrest\n");
  ASSERT_TRUE(promptYesNo(program_, "?").ok());
  // One byte more than is read stays zero, so the buffer ends as a C string for EXPECT_STREQ.
  char rest[8] = {};
  base::Result<size_t> n = base::fd::Read(in_.get(), std::span<char>(rest, sizeof rest - 1), "");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 5u);
  EXPECT_STREQ(rest, "rest\n");
}

TEST_F(SelfUpdateTest, UnreadableInputIsAnError) {
  // Reading from a directory's descriptor fails with EISDIR, a read error that is not end of input
  // and so is returned.
  in_ = base::fd::Open(root_, O_RDONLY | O_DIRECTORY).value();
  program_.InFd = in_.get();
  program_.CurrentVersion = "v1.0.0";
  Release("v1.1.0");
  base::Status s = runUpdateCheck(program_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "read /dev/stdin: is a directory");
  // The report and the question were written before the read failed, and they stay written.
  EXPECT_THAT(out_.str(), EndsWith("Status: update available\nInstall latest now? [y/N]: "));
  ExpectUntouched();
}

TEST_F(SelfUpdateTest, SuccessfulInstall) {
  // Runs twice: once installing through the Install switch and once through a yes answer, which
  // must give the same result.
  for (bool viaQuestion : {false, true}) {
    SCOPED_TRACE(viaQuestion ? "answered yes" : "install switch");
    // A copy of this test program, a real built executable.
    fs::remove(exe_);
    fs::copy_file("/proc/self/exe", exe_);
    ::chmod(exe_.c_str(), 0700);
    fs::remove(root_ + "/gh.log");
    program_.CurrentVersion = "v0.0.8";
    program_.Install = !viaQuestion;
    SetInput(viaQuestion ? " YES \n" : "");
    // The release lists a file for another platform too; only this platform's asset and its
    // checksum file are downloaded.
    Release("v0.1.0", {"tavik-vesk-darwin-arm64", kAsset, std::string(kAsset) + ".sha256"}, "Autumn");
    out_.str("");
    // The new file must be executable whatever the creation mask says.
    mode_t oldMask = ::umask(077);
    base::Status s = runUpdateCheck(program_);
    ::umask(oldMask);
    ASSERT_TRUE(s.ok()) << s.error().Text();

    std::string want = "Current: v0.0.8\nLatest:  v0.1.0 (Autumn)\nStatus: update available\n";
    if (viaQuestion) want += "Install latest now? [y/N]: ";
    want += "Installed v0.1.0 to " + exe_ + "\n";
    EXPECT_EQ(out_.str(), want);
    EXPECT_EQ(ReadAll(exe_), ReadAll(assetFile_));
    struct stat st;
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists(exe_ + ".new"));
    EXPECT_TRUE(fs::is_empty(root_ + "/tmp")) << "temporary directory left behind";

    std::vector<std::string> calls = GhCalls();
    // Four calls: sign-in test, release query, program file download, checksum file download, in
    // that order.
    ASSERT_EQ(calls.size(), 4u);
    // The tag comes after "--", where gh reads no option.
    std::string dirArg = " --dir " + root_ + "/tmp/tavik-vesk-update-";
    EXPECT_THAT(calls[2], StartsWith("release download --repo tavik-studio/tavik-vesk --pattern "
                                     "tavik-vesk-linux-amd64" + dirArg));
    EXPECT_THAT(calls[2], EndsWith(" --clobber -- v0.1.0"));
    EXPECT_THAT(calls[3], StartsWith("release download --repo tavik-studio/tavik-vesk --pattern "
                                     "tavik-vesk-linux-amd64.sha256" + dirArg));
    EXPECT_THAT(calls[3], EndsWith(" --clobber -- v0.1.0"));

    // The installed file is the release's program and runs.
    base::Result<base::process::CombinedResult> run = base::process::CombinedOutput({exe_, {}});
    ASSERT_TRUE(run.ok()) << run.error().Text();
    EXPECT_EQ(run->Output, "new build\n");
  }
}

TEST_F(SelfUpdateTest, FailedInstallsLeaveTheProgramUntouched) {
  // A digest of other text stands for a published checksum that does not match the download.
  std::string digestOfOther = base::Sha256Hex("something else");
  struct Case {
    std::map<std::string, std::string> env;
    std::string wantPrefix, wantSuffix;
  } cases[] = {
      {{{"FAKE_GH_DOWNLOAD_FAIL", "HTTP 404: Not Found (https://api.github.com/...)"}},
       "download release asset failed: HTTP 404: Not Found (https://api.github.com/...)", ""},
      {{{"FAKE_GH_DOWNLOAD_NOTHING", "1"}},
       "downloaded asset missing: stat " + root_ + "/tmp/tavik-vesk-update-",
       "/tavik-vesk-linux-amd64: no such file or directory"},
      {{{"FAKE_GH_ASSET_SHA256", digestOfOther + "  tavik-vesk-linux-amd64"}},
       "checksum verification failed: tavik-vesk-linux-amd64 has SHA-256 " +
           base::Sha256Hex("#!/bin/sh\necho new build\n") + ", the release publishes " + digestOfOther,
       ""},
      {{{"FAKE_GH_NO_CHECKSUM", "1"}},
       "checksum verification failed: download tavik-vesk-linux-amd64.sha256: no assets match the "
       "file pattern",
       ""},
      {{{"FAKE_GH_ASSET_SHA256", "not-a-digest tavik-vesk-linux-amd64"}},
       "checksum verification failed: tavik-vesk-linux-amd64.sha256 holds no SHA-256 digest", ""},
  };
  // Every case is a newer release with Install set, so each run goes as far as installing and
  // fails inside installReleaseAsset.
  program_.CurrentVersion = "v0.0.8";
  program_.Install = true;
  Release("v0.1.0");
  for (const auto& c : cases) {
    // Only the four variables the cases set are reset; the release description stays from above.
    for (const char* v : {"FAKE_GH_DOWNLOAD_FAIL", "FAKE_GH_DOWNLOAD_NOTHING", "FAKE_GH_ASSET_SHA256",
                          "FAKE_GH_NO_CHECKSUM"}) {
      Set(v, std::nullopt);
    }
    for (const auto& [k, v] : c.env) Set(k, v);
    out_.str("");
    base::Status s = runUpdateCheck(program_);
    ASSERT_FALSE(s.ok()) << c.wantPrefix;
    EXPECT_THAT(s.error().Text(), StartsWith(c.wantPrefix));
    EXPECT_THAT(s.error().Text(), EndsWith(c.wantSuffix));
    // The report stays; nothing claims an install.
    EXPECT_EQ(out_.str(), "Current: v0.0.8\nLatest:  v0.1.0\nStatus: update available\n");
    ExpectUntouched();
  }
  // An upper-case digest is the same digest.
  Set("FAKE_GH_ASSET_SHA256", base::text::ToUpper(base::Sha256Hex("#!/bin/sh\necho new build\n")));
  EXPECT_TRUE(runUpdateCheck(program_).ok());
}

// What the install does with a "<path>.new" already in place: a plain file owned by the user
// running the check is replaced, anything else is refused and left as it was.
TEST_F(SelfUpdateTest, StaleReplacement) {
  program_.CurrentVersion = "v0.0.8";
  program_.Install = true;
  Release("v0.1.0");
  const std::string next = exe_ + ".new";
  const std::string victim = root_ + "/victim";
  const std::string nowhere = root_ + "/made-through-a-link";
  // The common tail of every refusal message, after what was found at "<path>.new".
  const std::string refused =
      ", not a file an earlier install left, so it was not replaced; remove it and install again";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string want;  // empty: installed
  } cases[] = {
      // What an install cut between its copy and its rename leaves.
      {"stale file of ours", [&] { WriteAll(next, "half a program"); }, ""},
      {"link to a file", [&] { fs::create_symlink(victim, next); },
       "open destination binary: " + next + " is a symbolic link" + refused},
      {"link to nowhere", [&] { fs::create_symlink(nowhere, next); },
       "open destination binary: " + next + " is a symbolic link" + refused},
      {"another user's file",
       [&] {
         WriteAll(next, "theirs");
         // Giving the file to uid 65534 needs the privilege to change a file's owner; the case
         // asserts the change took effect.
         ASSERT_EQ(::chown(next.c_str(), 65534, 65534), 0);
       },
       "open destination binary: " + next + " belongs to another user (uid 65534)" + refused},
      {"directory", [&] { fs::create_directories(next + "/inside"); },
       "open destination binary: " + next + " is a directory" + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the original program, an intact victim file and nothing at
    // "<path>.new".
    WriteAll(exe_, original_);
    WriteAll(victim, "precious");
    fs::remove_all(next);
    c.plant();
    // Recorded before the check so the end can show the link is still a link, not replaced by a
    // file.
    const bool wasLink = fs::is_symlink(next);
    base::Status s = runUpdateCheck(program_);
    EXPECT_TRUE(fs::is_empty(root_ + "/tmp")) << "temporary directory left behind";
    // A link at "<path>.new" pointing at victim must not be written through, and one pointing
    // nowhere must not create its target.
    EXPECT_EQ(ReadAll(victim), "precious");
    EXPECT_FALSE(fs::exists(nowhere)) << "a file was made where a link leads";
    if (c.want.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().Text();
      EXPECT_EQ(ReadAll(exe_), ReadAll(assetFile_));
      EXPECT_FALSE(fs::exists(next));
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), c.want);
    EXPECT_EQ(ReadAll(exe_), original_);
    // Whatever was in the way is still there, as it was.
    EXPECT_EQ(fs::is_symlink(next), wasLink);
    // symlink_status looks at the entry itself, so a dangling link still counts as present here.
    EXPECT_TRUE(fs::exists(fs::symlink_status(next)));
  }
}

// Hostile text in the tag, name and publication time must come out escaped and keep the report to
// its own lines.
TEST_F(SelfUpdateTest, HostileReleaseTextStaysOnItsLine) {
  // Control sequences that retitle the terminal or clear it, and line feeds
  // and carriage returns that would forge a line of the report.
  const std::string tag = "v2.0.0\x1b]0;owned\x07\nStatus: up to date";
  const std::string name = "\x1b[2J\r\nStatus: up to date \xc2\x9b";
  const std::string published = "2026-01-01\nInstalled v2.0.0";
  program_.CurrentVersion = "v1.0.0";
  // Both paths print the tag: the question's "Skipped install." and the "Installed <tag> to
  // <path>" line.
  for (bool install : {false, true}) {
    SCOPED_TRACE(install ? "installed" : "asked");
    program_.Install = install;
    Release(tag, {kAsset}, name, published);
    SetInput("n\n");
    out_.str("");
    base::Status s = runUpdateCheck(program_);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    const std::string out = out_.str();
    EXPECT_EQ(out.find_first_of("\x1b\x07\r"), std::string::npos) << out;
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
    std::vector<std::string> lines;
    // Splits on every line feed; the output ends with one, so the last piece is empty and five
    // pieces mean four report lines.
    for (size_t start = 0;;) {
      size_t end = out.find('\n', start);
      lines.push_back(out.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    ASSERT_EQ(lines.size(), 5u) << out;
    EXPECT_EQ(lines[0], "Current: v1.0.0");
    // The escape byte and bell of the tag appear as the four-character escapes, and the line feed
    // inside the tag is escaped too, so "Status: up to date" stays on this line.
    EXPECT_THAT(lines[1], StartsWith("Latest:  v2.0.0\\x1b]0;owned\\x07"));
    EXPECT_THAT(lines[1], HasSubstr("Status: up to date"));
    EXPECT_THAT(lines[1], HasSubstr(" (\\x1b[2J"));
    EXPECT_THAT(lines[1], HasSubstr(" published 2026-01-01"));
    EXPECT_EQ(lines[2], "Status: current build appears newer or non-semver");
    if (install) {
      EXPECT_THAT(lines[3], StartsWith("Installed v2.0.0\\x1b]0;owned\\x07"));
      // The tag's escaped line feed keeps its trailing "Status: up to date" on the Installed line,
      // just before " to <path>".
      EXPECT_THAT(lines[3], EndsWith("Status: up to date to " + exe_));
    } else {
      EXPECT_EQ(lines[3], "Install latest now? [y/N]: Skipped install.");
    }
    EXPECT_EQ(lines[4], "");
  }
}

// A tag that would read as an option is refused even though gh would get it after "--".
TEST_F(SelfUpdateTest, TagThatLooksLikeAnOptionIsRefused) {
  program_.CurrentVersion = "v0.0.8";
  program_.Install = true;
  for (const std::string tag : {"-R", "--repo=someone/else"}) {
    Release(tag);
    fs::remove(root_ + "/gh.log");
    base::Status s = runUpdateCheck(program_);
    ASSERT_FALSE(s.ok()) << tag;
    EXPECT_EQ(s.error().Text(), "refusing release tag " + base::text::Quote(tag) +
                                    ": it begins with \"-\"");
    // Only the sign-in test and the query ran; the refusal comes before the temporary directory
    // and any download.
    EXPECT_EQ(GhCalls().size(), 2u) << "nothing may be downloaded";
    ExpectUntouched();
  }
}

// What a hanging fake gh started: its own process id and its helper's.
std::vector<pid_t> HungProcesses(const std::string& pidsFile) {
  std::vector<pid_t> pids;
  std::ifstream in(pidsFile);
  // Reads the process ids written to the file, separated by white space, until the first that
  // cannot be read.
  for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// Kills what a hanging fake gh left running, should a test end with it so.
struct HungKiller {
  std::string pidsFile;
  // Ends each listed process still alive, its process group first and then the process itself, so
  // nothing outlives a failed test.
  ~HungKiller() {
    for (pid_t pid : HungProcesses(pidsFile)) {
      if (!base::testing::Alive(pid)) continue;
      (void)::kill(-pid, SIGKILL);
      (void)::kill(pid, SIGKILL);
    }
  }
};

// Runs `check` on a thread of its own and waits for it at most a minute;
// past that, what the fake gh started is killed so the thread can end, and
// the test fails.
base::Status Bounded(const std::string& pidsFile, std::function<base::Status()> check) {
  // The check runs on its own thread so a hang shows as a failed wait instead of a test that never
  // ends.
  std::future<base::Status> done = std::async(std::launch::async, std::move(check));
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the check did not end within a minute";
    HungKiller{pidsFile};
  }
  return done.get();
}

TEST_F(SelfUpdateTest, HangingGhIsStoppedAtItsLimit) {
  const std::string pids = root_ + "/gh.pids";
  Save("FAKE_GH_PIDS", pids);
  HungKiller killer{pids};
  program_.CurrentVersion = "v0.0.8";
  program_.Install = true;
  // Different limits for queries and downloads let each message show which limit stopped which
  // call.
  program_.QueryTimeLimit = std::chrono::seconds(5);
  program_.DownloadTimeLimit = std::chrono::seconds(6);
  const std::string query = "gh did not finish within 5 seconds; it was stopped";
  struct Case {
    std::string call, want;
  } cases[] = {
      {"auth", "gh auth not available: " + query},
      {"view", "failed to query latest release: " + query},
      {"download",
       "download release asset failed: gh did not finish within 6 seconds; it was stopped"},
      {"checksum",
       "checksum verification failed: download tavik-vesk-linux-amd64.sha256: " + query},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    Release("v0.1.0");
    Set("FAKE_GH_HANG", c.call);
    fs::remove(pids);
    base::Status s = Bounded(pids, [this] { return runUpdateCheck(program_); });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), c.want);
    // gh and the helper it started are gone with it, and so is the download.
    std::vector<pid_t> hung = HungProcesses(pids);
    // Two ids: the hanging gh and the helper it started; both must end with it.
    ASSERT_EQ(hung.size(), 2u);
    // Dying may take a moment after the check returns, so each process is given up to 30 seconds
    // to be gone.
    for (pid_t pid : hung) {
      EXPECT_TRUE(base::testing::Eventually([pid] { return !base::testing::Alive(pid); },
                                            std::chrono::seconds(30)))
          << "process " << pid << " outlived the check";
    }
    ExpectUntouched();
  }
}

TEST_F(SelfUpdateTest, AStopEndsGhAndRemovesTheDownload) {
  const std::string pids = root_ + "/gh.pids";
  Save("FAKE_GH_PIDS", pids);
  Save("FAKE_GH_HANG", "download");
  HungKiller killer{pids};
  Release("v0.1.0");
  std::stop_source stop;
  // Requests the stop only once both hanging processes have written their ids, so the stop lands
  // during the download.
  std::jthread stopper([&](std::stop_token quit) {
    // Once gh hangs in the download, the user gives up.
    base::testing::Eventually(
        [&] { return quit.stop_requested() || HungProcesses(pids).size() == 2; });
    stop.request_stop();
  });
  // installReleaseAsset is called directly and takes the gh path, found here on the test's PATH.
  base::Result<std::string> gh = base::process::LookPath("gh");
  ASSERT_TRUE(gh.ok());
  base::Status s = Bounded(pids, [&] {
    return installReleaseAsset(program_, *gh, "v0.1.0", kAsset, exe_, stop.get_token());
  });
  // Ends the stopper's wait should the download never hang, so join cannot block.
  stopper.request_stop();
  stopper.join();
  ASSERT_FALSE(s.ok());
  // A stop gives the canceled error, not a time-limit or download failure.
  EXPECT_TRUE(s.error().Is(&base::kErrCanceled)) << s.error().Text();
  std::vector<pid_t> hung = HungProcesses(pids);
  ASSERT_EQ(hung.size(), 2u);
  for (pid_t pid : hung) {
    EXPECT_TRUE(base::testing::Eventually([pid] { return !base::testing::Alive(pid); },
                                          std::chrono::seconds(30)));
  }
  // The download directory and any partial file are gone after the stop.
  ExpectUntouched();

  // The question gives up too, input or none.
  base::Result<base::fd::Pipe> input = base::fd::MakePipe();
  ASSERT_TRUE(input.ok());
  // The write end stays open and nothing is written, so without the stop the read would wait
  // forever.
  program_.InFd = input->Read.get();
  std::stop_source later;
  std::jthread giveUp([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    later.request_stop();
  });
  std::future<base::Result<bool>> answer = std::async(std::launch::async, [&] {
    return promptYesNo(program_, "Install latest now? [y/N]: ", later.get_token());
  });
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Closing the write end gives the read end of input, so the thread can finish and the future's
    // wait at scope end does not hang.
    input->Write = base::Fd();  // the end of input ends the read
    FAIL() << "the question did not end at the stop";
  }
  base::Result<bool> r = answer.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(&base::kErrCanceled)) << r.error().Text();
}

TEST_F(SelfUpdateTest, GhOutputIsBounded) {
  // One byte past the bound ends gh and fails the query with the bound's message.
  Set("FAKE_GH_VIEW_BYTES", std::to_string(kMaxGhOutputBytes + 1));
  base::Status s = runUpdateCheck(program_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "failed to query latest release: gh printed more than 4 MiB; it was stopped");
  // Just within the bound is taken, and read as the answer it is not.
  Set("FAKE_GH_VIEW_BYTES", std::to_string(kMaxGhOutputBytes - 1));
  s = runUpdateCheck(program_);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Text(), StartsWith("failed to parse release response: "));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(SelfUpdateTest, FailedRenameRemovesTheReplacement) {
  program_.CurrentVersion = "v0.0.8";
  program_.Install = true;
  Release("v0.1.0");
  // A directory cannot be replaced by a file.
  std::string dirExe = root_ + "/bin/as-dir";
  // A directory at the program's path makes the final rename fail with EISDIR after "<path>.new"
  // was written.
  fs::create_directories(dirExe + "/inside");
  program_.ExecutablePath = [&]() -> base::Result<std::string> { return dirExe; };
  base::Status s = runUpdateCheck(program_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "replace executable: rename " + dirExe + ".new " + dirExe + ": is a directory");
  // The "<path>.new" this install created is removed after the rename fails, and the directory
  // keeps its contents.
  EXPECT_FALSE(fs::exists(dirExe + ".new"));
  EXPECT_TRUE(fs::is_directory(dirExe + "/inside"));
  EXPECT_TRUE(fs::is_empty(root_ + "/tmp"));
}

// Refusals for platforms without self-install, given after the report and after only the sign-in
// test and the query.
TEST_F(SelfUpdateTest, InstallRefusals) {
  program_.CurrentVersion = "v0.0.8";
  program_.Install = true;
  Release("v0.1.0", {"tavik-vesk-linux-amd64"});
  struct Case {
    std::string os, arch, asset, want;
  } cases[] = {
      {"linux", "riscv64", "",
       "self-install is not supported on linux/riscv64: no release asset is published for this "
       "platform"},
      {"Windows", "amd64", "tavik-vesk-windows-amd64", "self-install on windows is not supported yet"},
  };
  for (const auto& c : cases) {
    program_.OS = c.os;
    program_.Arch = c.arch;
    program_.Asset = c.asset;
    if (!c.asset.empty()) Release("v0.1.0", {c.asset});
    fs::remove(root_ + "/gh.log");
    out_.str("");
    base::Status s = runUpdateCheck(program_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), c.want);
    // The report still tells the user what is published.
    EXPECT_EQ(out_.str(), "Current: v0.0.8\nLatest:  v0.1.0\nStatus: update available\n");
    EXPECT_EQ(GhCalls().size(), 2u);
    ExpectUntouched();
  }
}

TEST_F(SelfUpdateTest, EnvironmentFailures) {
  program_.CurrentVersion = "v0.0.8";
  program_.Install = true;
  Release("v0.1.0");
  program_.ExecutablePath = []() -> base::Result<std::string> {
    // A failing ExecutablePath hook stands in for a program that cannot find its own file; its
    // error is wrapped.
    return base::Error::FromErrno("readlink", "/proc/self/exe", ENOENT);
  };
  base::Status s = runUpdateCheck(program_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "resolve executable path: readlink /proc/self/exe: no such file or directory");

  program_.ExecutablePath = [this]() -> base::Result<std::string> { return exe_; };
  std::string notDir = root_ + "/not-a-dir";
  WriteAll(notDir, "");
  // TMPDIR naming a plain file makes creating the download directory fail with ENOTDIR, before any
  // download.
  Set("TMPDIR", notDir);
  s = runUpdateCheck(program_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "create temp dir: mkdirtemp " + notDir + "/tavik-vesk-update-*: not a directory");
  EXPECT_EQ(ReadAll(exe_), original_);
}

TEST_F(SelfUpdateTest, CopyExecutable) {
  std::string src = root_ + "/src", dst = root_ + "/dst";
  // The source is written full of one byte; the copy must match it byte for byte.
  WriteAll(src, std::string(200000, 'x'));
  // Under a 077 mask a created file would lose its group and other bits; the expected 0755 shows
  // the mode is set explicitly.
  mode_t oldMask = ::umask(077);
  base::Status s = copyExecutable(src, dst);
  ::umask(oldMask);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(ReadAll(dst), ReadAll(src));
  EXPECT_EQ(fs::status(dst).permissions(), static_cast<fs::perms>(0755));

  struct Case {
    std::string src, dst, want;
    bool dstRemains;
  } cases[] = {
      {root_ + "/missing", root_ + "/d1",
       "open source binary: open " + root_ + "/missing: no such file or directory", false},
      {src, root_ + "/no-dir/d2", "open destination binary: open " + root_ + "/no-dir/d2: no such file or directory",
       false},
      {src, dst, "open destination binary: open " + dst + ": file exists", true},
      {root_ + "/empty", root_ + "/d3", "copy binary: read " + root_ + "/empty: is a directory", false},
  };
  for (const auto& c : cases) {
    base::Status r = copyExecutable(c.src, c.dst);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
    // A destination this call created does not remain after a failure; only one that was there
    // before does.
    EXPECT_EQ(fs::exists(c.dst), c.dstRemains) << c.dst;
  }
  EXPECT_EQ(ReadAll(dst), ReadAll(src)) << "an existing destination was changed";
}

// Versions are read leniently in some ways and strictly in others, as the cases pin down.
TEST(VersionRulesTest, ParseSemver) {
  struct Case {
    std::string v;
    bool ok;
    int64_t major, minor, patch;
  } cases[] = {
      {"v1.2.3", true, 1, 2, 3},         {" 1.2.3 ", true, 1, 2, 3},
      {"v1.2.3-rc1", true, 1, 2, 3},     {"v1.2.3.4", true, 1, 2, 3},
      {"v01.002.3", true, 1, 2, 3},      {"v1.2.+3", true, 1, 2, 3},
      {"v1.2.3-beta.x", true, 1, 2, 3},  {"v0.0.8+dirty", false, 0, 0, 0},
      {"V1.2.3", false, 0, 0, 0},        {"vv1.2.3", false, 0, 0, 0},
      {"v1.2", false, 0, 0, 0},          {"1.2.", false, 0, 0, 0},
      {"1..3", false, 0, 0, 0},          {"", false, 0, 0, 0},
      {"unknown", false, 0, 0, 0},       {"1.2.x", false, 0, 0, 0},
      {"9223372036854775807.0.0", true, INT64_MAX, 0, 0},
      {"9223372036854775808.0.0", false, 0, 0, 0},
      {"devel+0123456789ab", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    semver s = parseSemver(c.v);
    EXPECT_EQ(s.Ok, c.ok) << c.v;
    if (c.ok) {
      EXPECT_EQ(s.Major, c.major) << c.v;
      EXPECT_EQ(s.Minor, c.minor) << c.v;
      EXPECT_EQ(s.Patch, c.patch) << c.v;
    }
  }
}

// sameVersion is checked both ways round in each case, so it must be symmetric.
TEST(VersionRulesTest, CompareVersions) {
  struct Case {
    std::string a, b;
    bool newer, same;  // isLatestNewer(a, b), sameVersion(a, b)
  } cases[] = {
      {"v1.2.3", "v1.2.3", false, true},
      {"v1.2.3", "V1.2.3", false, true},
      {"v1.2.3", "1.2.3", false, true},
      {"v1.2.3-rc1", "v1.2.3", false, true},
      {"v1.2.3", "v1.10.0", true, false},
      {"v1.9.9", "v2.0.0", true, false},
      {"v1.2.3", "v1.2.4", true, false},
      {"v1.2.4", "v1.2.3", false, false},
      {"v0.0.8+dirty", "v0.0.9", false, false},
      {"v0.0.8+dirty", "V0.0.8+DIRTY", false, true},
      {"unknown", "v1.0.0", false, false},
      {"", "", false, false},
      {"  ", "v1.0.0", false, false},
      {" v1.0.0 ", "v1.0.0\n", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLatestNewer(c.a, c.b), c.newer) << c.a << " -> " << c.b;
    EXPECT_EQ(sameVersion(c.a, c.b), c.same) << c.a << " = " << c.b;
    EXPECT_EQ(sameVersion(c.b, c.a), c.same) << c.b << " = " << c.a;
  }
}

TEST(VersionRulesTest, CurrentVersionFromBuild) {
  EXPECT_EQ(normalizeLdflagsVersion(" 0.0.8 "), "v0.0.8");
  EXPECT_EQ(normalizeLdflagsVersion("v1.0.0"), "v1.0.0");
  // Only a lower-case "v" counts as present, so an upper-case one gets another put in front.
  EXPECT_EQ(normalizeLdflagsVersion("V1.0.0"), "vV1.0.0");
  EXPECT_EQ(normalizeLdflagsVersion("  "), "");

  struct Case {
    std::optional<BuildMetadata> meta;
    std::string value, want;
  } cases[] = {
      {std::nullopt, "0.0.8", "v0.0.8"},
      {std::nullopt, "", "unknown"},
      {std::nullopt, "dev", "unknown"},
      {BuildMetadata{" v1.4.0 ", "abc", "true"}, "0.0.8", "v1.4.0"},
      {BuildMetadata{"(devel)", "0123456789abcdef0123", "false"}, "0.0.8", "devel+0123456789ab"},
      {BuildMetadata{"", " 0123456789abcdef ", " true "}, "0.0.8", "devel+0123456789ab-dirty"},
      {BuildMetadata{"", "abc123", "TRUE"}, "0.0.8", "devel+abc123"},
      {BuildMetadata{"(devel)", "", "true"}, "0.0.8", "v0.0.8"},
      {BuildMetadata{"", "", ""}, "vdev", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CurrentVersion(c.meta ? &*c.meta : nullptr, c.value), c.want) << c.want;
  }
}

// Checks this test binary's own record, so which branch runs depends on how the test was built.
TEST(VersionRulesTest, RecordedBuildIsWellFormed) {
  const BuildMetadata& meta = RecordedBuild();
  if (meta.Revision.empty()) {
    EXPECT_EQ(meta.Modified, "");
  } else {
    // A recorded revision is exactly 40 lower-case hexadecimal characters.
    EXPECT_EQ(meta.Revision.size(), 40u) << meta.Revision;
    EXPECT_EQ(meta.Revision.find_first_not_of("0123456789abcdef"), std::string::npos) << meta.Revision;
    EXPECT_TRUE(meta.Modified == "true" || meta.Modified == "false") << meta.Modified;
    // A development build names its revision.
    if (meta.MainVersion.empty()) {
      EXPECT_THAT(CurrentVersion(&meta, "0.0.8"), StartsWith("devel+" + meta.Revision.substr(0, 12)));
    }
  }
}

TEST(PlatformTest, ReleaseAssetNames) {
  EXPECT_EQ(ReleaseAssetName("tavik-vesk", "darwin", "arm64"), "tavik-vesk-darwin-arm64");
  EXPECT_EQ(ReleaseAssetName("tavik-tui", "linux", "amd64"), "tavik-tui-linux-amd64");
  // Platforms without published releases give no asset name at all, not an empty one.
  EXPECT_EQ(ReleaseAssetName("tavik-vesk", "linux", "riscv64"), std::nullopt);
  EXPECT_EQ(ReleaseAssetName("tavik-vesk", "windows", "amd64"), std::nullopt);
  base::Result<std::string> exe = ExecutablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().Text();
  // ExecutablePath agrees with the target of /proc/self/exe.
  EXPECT_EQ(*exe, fs::read_symlink("/proc/self/exe").string());
}

}  // namespace
}  // namespace selfupdate
