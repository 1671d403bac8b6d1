/*
 * Tests the configuration functions in a scratch tree. Each test gets a fresh temporary directory
 * with a home/ folder, $HOME pointed at it and XDG_CONFIG_HOME unset, so default locations resolve
 * inside the tree. Tests write files with Put, call a load, save or resolve function, and compare
 * the returned record or error text, the exact bytes on disk and the modes read with lstat.
 * Table-driven cases reuse one file path per case. inDirectory swaps the working directory for
 * settings that stay relative, and the ResolveCLIPath tests build their own PATH and program
 * layouts.
 */
#include "internal/config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing/process_helpers.h"
#include "testing/files.h"

namespace workbench::config {
namespace {

using base::testing::ScopedEnv;

// Fixture giving each test a private temporary tree whose home/ subdirectory serves as the user's
// home.
class ConfigTest : public ::testing::Test {
 protected:
  // Order matters here. The home directory must exist before $HOME names it, and XDG_CONFIG_HOME
  // is set to nullptr so ConfigDir falls back to <home>/.config rather than whatever the
  // surrounding environment holds.
  void SetUp() override {
    dir_ = tmp_.Path();
    home_ = dir_ + "/home";
    ASSERT_TRUE(base::files::MkdirAll(home_).ok());
    homeEnv_.emplace("HOME", home_.c_str());
    xdgEnv_.emplace("XDG_CONFIG_HOME", nullptr);
  }
  // Drops the two environment guards explicitly, in the reverse of the order SetUp created them.
  void TearDown() override {
    xdgEnv_.reset();
    homeEnv_.reset();
  }

  // Absolute path of a location given relative to the temporary tree.
  std::string P(std::string_view rel) const { return base::paths::Join(dir_, rel); }
  // A failing ASSERT inside this void helper returns only from the helper, so the calling test
  // carries on and reports its own mismatches.
  void Put(std::string_view rel, std::string_view data) {
    ASSERT_TRUE(base::files::WriteFileAtomic(P(rel), data).ok());
  }
  // Returns the file's bytes, or the read error's text in angle brackets, so comparing against
  // expected content fails with a readable message when the file is absent or unreadable.
  std::string Get(std::string_view rel) const {
    base::Result<std::string> r = base::files::ReadFile(P(rel));
    return r ? *r : "<" + r.error().Text() + ">";
  }
  // Uses lstat, which does not follow a symbolic link, so the link-replacement test inspects the
  // new directory entry and not the link's target; masking with 07777 keeps only permission and
  // special bits.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  testkit::TempDir tmp_;
  std::string dir_, home_;
  // Optional so SetUp can create the guards only after the home directory exists, and TearDown can
  // release them in a chosen order.
  std::optional<ScopedEnv> homeEnv_, xdgEnv_;
};

// Runs fn with the working directory set to dir, then restores it.
template <class Fn>
void inDirectory(const std::string& dir, Fn fn) {
  // The old working directory is kept open as a descriptor, so it can be restored with fchdir
  // without storing its path.
  base::Result<base::Fd> old = base::fd::Open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(old.ok());
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  {
    // PWD is set alongside chdir so code that reads the working directory from the environment
    // sees the same place. This guard ends before fchdir restores the directory.
    ScopedEnv pwd("PWD", dir.c_str());
    fn();
  }
  // Still reached when fn hits a fatal assertion, because ASSERT inside the lambda returns only
  // from the lambda.
  ASSERT_EQ(::fchdir(old->get()), 0);
}

// With no file present, loading writes the defaults to <home>/.config/tavik-tui/config.json. The
// expected bytes pin the key order, the two-space indent and the missing final line feed.
TEST_F(ConfigTest, FirstStartCreatesTheDefaultFile) {
  base::Result<domain::Config> cfg = LoadConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->ProjectsDir, home_ + "/tavik/projects");
  EXPECT_EQ(cfg->AIProvider, "ollama");
  EXPECT_EQ(cfg->OverwritePolicy, "prompt");
  EXPECT_EQ(cfg->SchemaVersion, 1);

  std::string file = home_ + "/.config/tavik-tui/config.json";
  EXPECT_EQ(Get("home/.config/tavik-tui/config.json"),
            "{\n"
            "  \"projects_dir\": \"" +
                home_ +
                "/tavik/projects\",\n"
                "  \"tavik_tools_path\": \"\",\n"
                "  \"ai_provider\": \"ollama\",\n"
                "  \"ai_model\": \"\",\n"
                "  \"overwrite_policy\": \"prompt\",\n"
                "  \"schema_version\": 1\n"
                "}");
  // The new file and the directory created for it both get owner-only modes.
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(home_ + "/.config/tavik-tui"), 0700u);
  EXPECT_EQ(base::files::ReadDir(home_ + "/.config/tavik-tui")->size(), 1u);  // no temporary left

  // Read back unchanged.
  base::Result<domain::Config> again = LoadConfig();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *cfg);
}

// Each case writes config.json, loads it and compares all six fields. The want initialisers list
// the fields in the order ProjectsDir, TavikToolsPath, AIProvider, AIModel, OverwritePolicy,
// SchemaVersion.
TEST_F(ConfigTest, LoadTable) {
  struct Case {
    std::string name;
    std::string content;
    domain::Config want;
  };
  // Key names match in any letter case, but provider and policy values are compared exactly. A
  // provider in another case or with a leading blank falls back to the default. An absent or null
  // member leaves the empty value (schema 0), and an invalid UTF-8 byte in a string decodes to
  // U+FFFD.
  const Case cases[] = {
      {"provider in other case",
       R"({"ai_provider":"OpenAI"})",
       {"", "", "ollama", "", "prompt", 0}},
      {"null", "null", {"", "", "ollama", "", "prompt", 0}},
      {"empty object", "{}", {"", "", "ollama", "", "prompt", 0}},
      {"keys in other case",
       R"({"AI_PROVIDER":"groq","Ai_Model":"m1","Projects_Dir":"~/p"})",
       {"~/p", "", "groq", "m1", "prompt", 0}},
      {"unknown keys ignored",
       R"({"colour":"red","ai_provider":"mock","nested":{"a":[1]}})",
       {"", "", "mock", "", "prompt", 0}},
      {"every field kept",
       R"({"projects_dir":"/p","tavik_tools_path":"/t","ai_provider":"anthropic","ai_model":" x ","overwrite_policy":"rename","schema_version":7})",
       {"/p", "/t", "anthropic", " x ", "rename", 7}},
      {"unknown policy",
       R"({"overwrite_policy":"Rename","ai_provider":" groq"})",
       {"", "", "ollama", "", "prompt", 0}},
      {"null member keeps the empty value",
       R"({"ai_model":null,"schema_version":null})",
       {"", "", "ollama", "", "prompt", 0}},
      {"invalid UTF-8",
       "{\"projects_dir\":\"a\xff"
       "b\"}",
       {"a\uFFFDb", "", "ollama", "", "prompt", 0}},
  };
  // One path serves every case; Put replaces the previous case's content.
  for (const Case& c : cases) {
    Put("config.json", c.content);
    base::Result<domain::Config> cfg = LoadConfigFromPath(P("config.json"));
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->ProjectsDir, c.want.ProjectsDir) << c.name;
    EXPECT_EQ(cfg->TavikToolsPath, c.want.TavikToolsPath) << c.name;
    EXPECT_EQ(cfg->AIProvider, c.want.AIProvider) << c.name;
    EXPECT_EQ(cfg->AIModel, c.want.AIModel) << c.name;
    EXPECT_EQ(cfg->OverwritePolicy, c.want.OverwritePolicy) << c.name;
    EXPECT_EQ(cfg->SchemaVersion, c.want.SchemaVersion) << c.name;
    // Loading an existing file never rewrites it.
    EXPECT_EQ(Get("config.json"), c.content) << c.name;
  }
}

// Files that exist but do not decode give an error with both the load and the parse prefix, and
// are never replaced by defaults.
TEST_F(ConfigTest, BadFilesFailAndStayByteForByte) {
  struct Case {
    std::string content;
    std::string wantCause;  // after "failed to load config from <path>: failed to parse config: "
  };
  // An empty wantCause checks only the prefix. This is used where the decoder's exact message is
  // not pinned here: a fractional number for the integer field, and text that is not JSON.
  const Case cases[] = {
      {R"({"schema_version":"1"})", "json: cannot unmarshal string into Go value of type int64"},
      {R"({"schema_version":1.0})", ""},
      {R"({"ai_provider":3})", "json: cannot unmarshal number into Go value of type string"},
      {"", "unexpected end of JSON input"},
      {"{\"ai_provider\":", "unexpected end of JSON input"},
      {"[1,2]", "json: cannot unmarshal array into Go value of type domain.Config"},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    Put("config.json", c.content);
    base::Result<domain::Config> cfg = LoadConfigFromPath(P("config.json"));
    ASSERT_FALSE(cfg.ok()) << c.content;
    std::string prefix =
        "failed to load config from " + P("config.json") + ": failed to parse config: ";
    EXPECT_TRUE(cfg.error().Text().starts_with(prefix)) << cfg.error().Text();
    if (!c.wantCause.empty()) {
      EXPECT_EQ(cfg.error().Text(), prefix + c.wantCause);
    }
    // Whatever the failure, the file keeps its original bytes.
    EXPECT_EQ(Get("config.json"), c.content);
  }
}

// A path that exists but cannot be read as a file is reported as an error, not treated as a
// missing file to fill with defaults.
TEST_F(ConfigTest, UnreadablePathsAreErrorsNotNewFiles) {
  // A directory where the file should be.
  ASSERT_TRUE(base::files::MkdirAll(P("dir/config.json")).ok());
  base::Result<domain::Config> cfg = LoadConfigFromPath(P("dir/config.json"));
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text(), "failed to load config from " + P("dir/config.json") + ": read " +
                                    P("dir/config.json") + ": is a directory");
  EXPECT_TRUE(base::files::IsDir(P("dir/config.json")));

  // A file where a directory should be.
  Put("file", "keep");
  // A regular file used as a parent makes the open fail with "not a directory", and that file is
  // left untouched.
  cfg = LoadConfigFromPath(P("file/config.json"));
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text(), "failed to load config from " + P("file/config.json") + ": open " +
                                    P("file/config.json") + ": not a directory");
  EXPECT_EQ(Get("file"), "keep");

  // Blank path.
  cfg = LoadConfigFromPath("  ");
  // A path of only blanks fails with its own message, so the path is trimmed before it is judged
  // empty.
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Text(), "config path is empty");
}

// Covers the one load failure that ends in only a warning. The file is absent, the defaults cannot
// be saved, and the defaults are returned anyway.
TEST_F(ConfigTest, MissingFileThatCannotBeCreatedWarnsAndUsesDefaults) {
  // The parent is a dangling link: reading says "no such file", creating fails.
  ASSERT_EQ(::symlink("missing", P("parent").c_str()), 0);
  ::testing::internal::CaptureStderr();
  base::Result<domain::Config> cfg = LoadConfigFromPath(P("parent/config.json"));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->AIProvider, "ollama");
  EXPECT_EQ(cfg->ProjectsDir, home_ + "/tavik/projects");
  // The warning is exactly one line on standard error and carries the save's own error text; mkdir
  // reports the dangling link as an existing entry.
  EXPECT_EQ(err, "Warning: could not save config at " + P("parent/config.json") +
                     ": failed to create config directory: mkdir " + P("parent") +
                     ": file exists\n");
}

// Without $HOME, each entry point fails with its own prefix, and no file is created.
TEST_F(ConfigTest, MissingFileWithoutHomeFails) {
  ScopedEnv noHome("HOME", nullptr);
  base::Result<domain::Config> cfg = LoadConfigFromPath(P("config.json"));
  ASSERT_FALSE(cfg.ok());
  // An explicit path needs no home to be read, but the defaults it would write do, because the
  // default ProjectsDir is built from the home.
  EXPECT_EQ(cfg.error().Text(), "failed to create default config: $HOME is not defined");
  EXPECT_FALSE(base::files::Exists(P("config.json")));

  base::Result<domain::Config> viaDefault = LoadConfig();
  ASSERT_FALSE(viaDefault.ok());
  // LoadConfig fails earlier, since ConfigDir needs the home while XDG_CONFIG_HOME is unset.
  EXPECT_EQ(viaDefault.error().Text(), "failed to determine config path: $HOME is not defined");

  base::Result<std::string> expanded = ExpandPath("~/x");
  ASSERT_FALSE(expanded.ok());
  EXPECT_EQ(expanded.error().Text(), "failed to resolve home directory: $HOME is not defined");
  EXPECT_EQ(*ExpandPath(" rel/x "), "rel/x");  // no home needed
}

TEST_F(ConfigTest, SaveNormalisesEscapesAndKeepsEveryKey) {
  domain::Config cfg{"a<b&c>\u2028", "", "OpenAI", "", "sometimes", 3};
  ASSERT_TRUE(SaveConfigToPath(P("conf/config.json"), cfg).ok());
  EXPECT_EQ(cfg.AIProvider, "ollama");  // the caller sees the normalised values
  EXPECT_EQ(cfg.OverwritePolicy, "prompt");
  EXPECT_EQ(Get("conf/config.json"),
            "{\n"
            "  \"projects_dir\": \"a\\u003cb\\u0026c\\u003e\\u2028\",\n"
            "  \"tavik_tools_path\": \"\",\n"
            "  \"ai_provider\": \"ollama\",\n"
            "  \"ai_model\": \"\",\n"
            "  \"overwrite_policy\": \"prompt\",\n"
            "  \"schema_version\": 3\n"
            "}");
  EXPECT_EQ(*LoadConfigFromPath(P("conf/config.json")), cfg);

  // An empty model with a known provider is stored empty; it is not replaced by that provider's
  // default model.
  domain::Config groq{"/p", "", "groq", "", "overwrite", 1};
  ASSERT_TRUE(SaveConfigToPath(P("conf/config.json"), groq).ok());
  EXPECT_NE(Get("conf/config.json").find("\n  \"ai_model\": \"\",\n"), std::string::npos);
  EXPECT_EQ(*LoadConfigFromPath(P("conf/config.json")), groq);
}

// With a symbolic link at the path, the save replaces the link itself with a regular 0600 file,
// and the link's target keeps its bytes.
TEST_F(ConfigTest, SaveReplacesALinkAndLeavesItsTarget) {
  Put("target", "target bytes");
  ASSERT_EQ(::symlink(P("target").c_str(), P("config.json").c_str()), 0);
  domain::Config cfg{"/p", "", "mock", "", "prompt", 1};
  ASSERT_TRUE(SaveConfigToPath(P("config.json"), cfg).ok());
  EXPECT_EQ(Get("target"), "target bytes");
  // Lstat checks the directory entry itself, which must no longer be a link.
  base::Result<base::files::FileInfo> fi = base::files::Lstat(P("config.json"));
  ASSERT_TRUE(fi.ok());
  EXPECT_TRUE(fi->isRegular);
  EXPECT_EQ(Mode(P("config.json")), 0600u);
}

// A regular file in the parent chain stops directory creation. The error names that component, and
// the file is left untouched.
TEST_F(ConfigTest, SaveFailures) {
  Put("file", "keep");
  domain::Config cfg{"/p", "", "mock", "", "prompt", 1};
  base::Status s = SaveConfigToPath(P("file/sub/config.json"), cfg);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "failed to create config directory: mkdir " + P("file") + ": not a directory");
  EXPECT_EQ(Get("file"), "keep");

  // A directory in the file's place cannot be replaced; no temporary is left.
  ASSERT_TRUE(base::files::MkdirAll(P("d/config.json/inner")).ok());
  s = SaveConfigToPath(P("d/config.json"), cfg);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Text().starts_with("failed to save config: rename ")) << s.error().Text();
  // Only the obstructing directory remains in d, so the failed rename left no temporary behind.
  EXPECT_EQ(base::files::ReadDir(P("d"))->size(), 1u);
}

// SaveAIChoice rewrites only the provider and model and takes every other field from the file as
// it is now. The fallback record supplies them only when no file exists.
TEST_F(ConfigTest, SaveAIChoiceChangesOnlyProviderAndModel) {
  const domain::Config fallback{"/at-start", "", "ollama", "", "overwrite", 1};
  // Builds expected file text in the saved layout, so each case's want is compared byte for byte.
  auto file = [](const std::string& projects, const std::string& tools, const std::string& provider,
                 const std::string& model, const std::string& policy, int schema) {
    return "{\n"
           "  \"projects_dir\": \"" + projects + "\",\n"
           "  \"tavik_tools_path\": \"" + tools + "\",\n"
           "  \"ai_provider\": \"" + provider + "\",\n"
           "  \"ai_model\": \"" + model + "\",\n"
           "  \"overwrite_policy\": \"" + policy + "\",\n"
           "  \"schema_version\": " + std::to_string(schema) + "\n"
           "}";
  };
  // In "only some keys" the other fields come from decoding, not from the fallback: the policy
  // normalises to prompt and the schema stays 0. In "no file" the fallback's overwrite policy and
  // schema 1 are kept.
  struct Case {
    std::string name;
    std::optional<std::string> onDisk;  // nullopt: no file
    std::string want;                   // the file afterwards
    std::string error;                  // after "failed to load config from <path>: "
  } cases[] = {
      {"the file as it is now",
       file("/on-disk", "/opt/tools", "groq", "old", "rename", 7),
       file("/on-disk", "/opt/tools", "anthropic", "claude-x", "rename", 7), ""},
      {"only some keys", std::string(R"({"projects_dir":"/p"})"),
       file("/p", "", "anthropic", "claude-x", "prompt", 0), ""},
      {"no file", std::nullopt, file("/at-start", "", "anthropic", "claude-x", "overwrite", 1), ""},
      {"a file that does not decode", std::string("{\"ai_provider\":"), "{\"ai_provider\":",
       "failed to parse config: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file, so a case with no content really starts without one.
    std::filesystem::remove(P("config.json"));
    if (c.onDisk) Put("config.json", *c.onDisk);
    base::Result<domain::Config> saved =
        SaveAIChoice(P("config.json"), fallback, "anthropic", "claude-x");
    // The file is checked before the result, so the failing case also proves the file kept its
    // bytes.
    EXPECT_EQ(Get("config.json"), c.want);
    if (!c.error.empty()) {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error().Text(), "failed to load config from " + P("config.json") + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
    // The returned record equals the decoded file, so the caller gets exactly what was written.
    EXPECT_EQ(*saved, *Decode(c.want));
    EXPECT_EQ(Mode(P("config.json")), 0600u);
  }

  // A directory in the file's place is refused like a load, and stays.
  ASSERT_TRUE(base::files::MkdirAll(P("d/config.json")).ok());
  // With a directory in the file's place, the read error is returned and the directory stays as it
  // was.
  base::Result<domain::Config> saved = SaveAIChoice(P("d/config.json"), fallback, "groq", "");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().Text(), "failed to load config from " + P("d/config.json") + ": read " +
                                      P("d/config.json") + ": is a directory");
  EXPECT_TRUE(base::files::IsDir(P("d/config.json")));
}

// XDG_CONFIG_HOME wins when it is not empty and is not made absolute; an empty value counts as
// unset.
TEST_F(ConfigTest, ConfigLocation) {
  EXPECT_EQ(*ConfigFilePath(), home_ + "/.config/tavik-tui/config.json");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(*ConfigDir(), "/xdg");
    EXPECT_EQ(*TavikConfigDir(), "/xdg/tavik-tui");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    EXPECT_EQ(*ConfigDir(), home_ + "/.config");
  }
  // A relative XDG_CONFIG_HOME stays relative to the working directory.
  ScopedEnv xdg("XDG_CONFIG_HOME", "rel");
  EXPECT_EQ(*ConfigFilePath(), "rel/tavik-tui/config.json");
  // Under a relative XDG_CONFIG_HOME, loading creates the file relative to the working directory,
  // here the temporary tree.
  inDirectory(dir_, [&] {
    base::Result<domain::Config> cfg = LoadConfig();
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  });
  EXPECT_TRUE(base::files::IsRegular(P("rel/tavik-tui/config.json")));
  {
    ScopedEnv noHome("HOME", nullptr);
    EXPECT_EQ(*ConfigFilePath(), "rel/tavik-tui/config.json");  // no home needed
  }
}

// A leading ~ is replaced by the home whether or not a slash follows, so ~p gives <home>/p. Each
// resulting directory must exist afterwards.
TEST_F(ConfigTest, ResolveProjectsDir) {
  struct Case {
    std::string setting;
    std::string want;
  };
  const Case cases[] = {
      {"~", home_},
      {"~/p", home_ + "/p"},
      {"~p", home_ + "/p"},
      {P("abs/projects"), P("abs/projects")},
  };
  for (const Case& c : cases) {
    domain::Config cfg{c.setting, "", "ollama", "", "prompt", 1};
    base::Result<std::string> dir = ResolveProjectsDir(cfg);
    ASSERT_TRUE(dir.ok()) << c.setting << ": " << dir.error().Text();
    EXPECT_EQ(*dir, c.want);
    EXPECT_TRUE(base::files::IsDir(c.want));
  }

  // A leading blank keeps the setting relative, created below the working directory.
  inDirectory(dir_, [&] {
    base::Result<std::string> dir = ResolveProjectsDir({" ~/p", "", "ollama", "", "prompt", 1});
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    EXPECT_EQ(*dir, " ~/p");
  });
  EXPECT_TRUE(base::files::IsDir(P(" ~/p")));

  // An all-empty record fails with its own message.
  base::Result<std::string> empty = ResolveProjectsDir({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "projects directory is empty");

  Put("file", "x");
  // Creation failures carry mkdir's error, which names the first component that is not a
  // directory.
  base::Result<std::string> bad = ResolveProjectsDir({P("file/p"), "", "", "", "", 0});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(),
            "failed to create projects directory: mkdir " + P("file") + ": not a directory");

  ScopedEnv noHome("HOME", nullptr);
  // Only a ~ setting needs the home, so without $HOME it fails with its own prefix.
  base::Result<std::string> noHomeDir = ResolveProjectsDir({"~/p", "", "", "", "", 0});
  ASSERT_FALSE(noHomeDir.ok());
  EXPECT_EQ(noHomeDir.error().Text(), "failed to get home directory: $HOME is not defined");
}

// An override that exists is returned as stored, even when it is a directory. A missing or empty
// override falls back to the lookup in PATH.
TEST_F(ConfigTest, ResolveCLIPath) {
  ASSERT_TRUE(base::files::MkdirAll(P("bin")).ok());
  // The tool on PATH is written with mode 0755 so the lookup accepts it as an executable.
  ASSERT_TRUE(base::files::WriteFileAtomic(P("bin/tavik-tools"), "#!/bin/sh\n", 0755).ok());
  ASSERT_TRUE(base::files::MkdirAll(P("tools-dir")).ok());
  ScopedEnv path("PATH", P("bin").c_str());

  // An existing override is taken as stored, whatever kind of file it is.
  domain::Config cfg{"", P("tools-dir"), "", "", "", 0};
  EXPECT_EQ(*ResolveCLIPath(cfg), P("tools-dir"));
  // A missing override falls back to the search path.
  cfg.TavikToolsPath = P("missing");
  EXPECT_EQ(*ResolveCLIPath(cfg), P("bin/tavik-tools"));
  cfg.TavikToolsPath = "";
  EXPECT_EQ(*ResolveCLIPath(cfg), P("bin/tavik-tools"));

  // PATH now holds only a directory without the tool, and ownFile points into that same directory,
  // so the step that looks beside the program also finds nothing.
  ScopedEnv emptyPath("PATH", P("tools-dir").c_str());
  cfg.TavikToolsPath = P("missing");
  const std::string notFound =
      "tavik-tools not found in PATH and no override configured: exec: \"tavik-tools\": "
      "executable file not found in $PATH";
  base::Result<std::string> none = ResolveCLIPath(cfg, P("tools-dir/tavik-tui"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), notFound);
}

// Neither configured nor on PATH, the tool beside the running workbench is
// taken; PATH and an existing override still come first.
TEST_F(ConfigTest, ResolveCLIPathFallsBackToTheToolBesideTheWorkbench) {
  // bin holds a tool for PATH, app holds a tool beside a workbench, and other holds only a
  // directory named like the tool.
  for (const char* dir : {"bin", "app", "other"}) {
    ASSERT_TRUE(base::files::MkdirAll(P(dir)).ok());
  }
  ASSERT_TRUE(base::files::WriteFileAtomic(P("bin/tavik-tools"), "#!/bin/sh\n", 0755).ok());
  ASSERT_TRUE(base::files::WriteFileAtomic(P("app/tavik-tools"), "#!/bin/sh\n", 0755).ok());
  // A directory of that name is no program.
  ASSERT_TRUE(base::files::MkdirAll(P("other/tavik-tools")).ok());
  const std::string notFound =
      "tavik-tools not found in PATH and no override configured: exec: \"tavik-tools\": "
      "executable file not found in $PATH";
  // ownFile is a Result so a failed lookup of the running program can be passed in; want holds
  // either the path found or the full error text. Unlike an override, a directory beside the
  // workbench is rejected, and an unknown own file skips that step and ends in the PATH error.
  struct Case {
    std::string name;
    std::string override;
    std::string path;  // $PATH
    base::Result<std::string> ownFile;
    std::string want;  // the path found, or the error
  } cases[] = {
      {"beside the workbench", "", P("other"), P("app/tavik-tui"), P("app/tavik-tools")},
      {"beside, the override missing", P("missing"), P("other"), P("app/tavik-tui"),
       P("app/tavik-tools")},
      {"PATH first", "", P("bin"), P("app/tavik-tui"), P("bin/tavik-tools")},
      {"the override first", P("other"), P("bin"), P("app/tavik-tui"), P("other")},
      {"a directory beside", "", P("other"), P("other/tavik-tui"), notFound},
      {"own file unknown", "", P("other"), base::Error("readlink /proc/self/exe: gone"),
       notFound},
  };
  // Each case sets its own PATH, scoped to the iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.path.c_str());
    domain::Config cfg{"", c.override, "", "", "", 0};
    base::Result<std::string> got = ResolveCLIPath(cfg, c.ownFile);
    // Both outcomes are reduced to one string, so an unexpected success and a wrong error fail the
    // same way.
    EXPECT_EQ(got.ok() ? *got : got.error().Text(), c.want);
  }
}

// Five providers have a default model; the mock provider and the empty provider get "" because
// they have no entry.
TEST(DefaultModelsTest, PerProvider) {
  EXPECT_EQ(DefaultModelForProvider("openai"), "gpt-4o-mini");
  EXPECT_EQ(DefaultModelForProvider("ollama"), "qwen3");
  EXPECT_EQ(DefaultModelForProvider("anthropic"), "claude-3-5-sonnet-20241022");
  EXPECT_EQ(DefaultModelForProvider("mistralai"), "open-mistral-nemo-2407");
  EXPECT_EQ(DefaultModelForProvider("groq"), "qwen/qwen3-32b");
  EXPECT_EQ(DefaultModelForProvider("mock"), "");
  EXPECT_EQ(DefaultModelForProvider(""), "");
  EXPECT_EQ(DefaultModels.size(), 5u);
}

}  // namespace
}  // namespace workbench::config
