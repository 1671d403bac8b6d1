// The settings view in a real terminal (tmux): choosing a provider and a
// model, saving them, and seeing them in use on the welcome view.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/process_helpers.h"
#include "cmd/tavik-tui/testing/workbench.h"
#include "testing/files.h"
#include "testing/tmux.h"

namespace workbench::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SettingsFlowTest, ChooseSaveAndGoBack) {
  if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
  Sandbox box;  // no ollama on its search path
  box.WriteConfig();
  testkit::Terminal term(100, 30);
  box.Start(term, {});
  ASSERT_TRUE(term.WaitFor("Tavik Projects"));
  ASSERT_TRUE(term.WaitFor("Active AI: provider ollama, model qwen3"));

  term.SendKeys({"g"});
  ASSERT_TRUE(term.WaitFor("Selected Provider: ollama"));
  // ollama, openai, mistralai, anthropic, groq.
  term.SendKeys({"Down", "Down", "Down", "Down"});
  ASSERT_TRUE(term.WaitFor("Selected Provider: groq"));
  term.SendKeys({"Tab"});
  ASSERT_TRUE(term.WaitFor("Focus: model"));
  // Pasted text goes whole into the field.
  term.Paste("qwen/qwen3-32b");
  ASSERT_TRUE(term.WaitFor("> qwen/qwen3-32b"));
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("Configuration saved."));

  EXPECT_EQ(testkit::ReadFile(box.ConfigFile()),
            "{\n"
            "  \"projects_dir\": \"" + box.ProjectsDir() + "\",\n"
            "  \"tavik_tools_path\": \"\",\n"
            "  \"ai_provider\": \"groq\",\n"
            "  \"ai_model\": \"qwen/qwen3-32b\",\n"
            "  \"overwrite_policy\": \"prompt\",\n"
            "  \"schema_version\": 0\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(box.ConfigFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // In the field "b" would be typed: esc leaves.
  term.SendKeys({"Escape"});
  ASSERT_TRUE(term.WaitFor("Active AI: provider groq, model qwen/qwen3-32b"));

  // A new visit starts from the saved choice; on "ollama" the check finds no
  // program.
  term.SendKeys({"g"});
  ASSERT_TRUE(term.WaitFor("Selected Provider: groq"));
  ASSERT_TRUE(term.WaitFor("Effective Model: qwen/qwen3-32b"));
  term.SendKeys({"Up", "Up", "Up", "Up"});
  ASSERT_TRUE(term.WaitFor("Selected Provider: ollama"));
  ASSERT_TRUE(term.WaitFor("Ollama installed: no. Install from"));
  EXPECT_TRUE(term.WaitFor("https://ollama.com/download  qwen3 model: missing."));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

// A change after a save is shown as unsaved, and esc leaves only when
// pressed again, keeping what was saved.
TEST(SettingsFlowTest, AChangeAfterASaveIsNeverDroppedSilently) {
  if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
  Sandbox box;
  box.WriteConfig();
  testkit::Terminal term(80, 24);
  box.Start(term, {});
  ASSERT_TRUE(term.WaitFor("Tavik Projects"));
  term.SendKeys({"g"});
  ASSERT_TRUE(term.WaitFor("Selected Provider: ollama"));
  term.SendKeys({"Down", "s"});
  ASSERT_TRUE(ScreenShowing(term, {"Selected Provider: openai", "Configuration saved."}).has_value());
  term.SendKeys({"Down"});
  std::optional<std::string> changed =
      ScreenShowing(term, {"Selected Provider: mistralai", "Unsaved changes (ctrl+s saves)."});
  ASSERT_TRUE(changed.has_value());
  EXPECT_THAT(*changed, Not(HasSubstr("Configuration saved.")));

  term.SendKeys({"Escape"});
  std::optional<std::string> asked = ScreenShowing(
      term, {"Selected Provider: mistralai", "Unsaved changes: esc again discards them."});
  ASSERT_TRUE(asked.has_value());
  EXPECT_THAT(*asked, HasSubstr("b/esc back")) << "the help line fits at 80 columns";
  term.SendKeys({"Escape"});
  ASSERT_TRUE(term.WaitFor("Active AI: provider openai, model gpt-4o-mini"));
  EXPECT_THAT(testkit::ReadFile(box.ConfigFile()), HasSubstr("\"ai_provider\": \"openai\""));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

// savedModel: the "ai_model" of the configuration file, or a note on why
// there is none.
std::string savedModel(const Sandbox& box) {
  auto doc = nlohmann::json::parse(testkit::ReadFile(box.ConfigFile()), nullptr, false);
  if (doc.is_discarded() || !doc.contains("ai_model")) return "(no model in the file)";
  return doc["ai_model"].get<std::string>();
}

TEST(SettingsFlowTest, ModelNamesAreTypedKeyByKey) {
  if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
  Sandbox box;
  box.WriteConfig();
  testkit::Terminal term(100, 30);
  box.Start(term, {});
  ASSERT_TRUE(term.WaitFor("Tavik Projects"));
  term.SendKeys({"g"});
  ASSERT_TRUE(term.WaitFor("Selected Provider: ollama"));
  term.SendKeys({"Tab"});
  ASSERT_TRUE(term.WaitFor("Focus: model"));
  // Each holds letters that act outside the field: "q" quits, "s" saves, "b"
  // goes back, "o" opens the chooser in the wizard.
  for (const std::string model :
       {"qwen3", "claude-3-5-sonnet-20241022", "llama-3.1-8b", "open-mistral-nemo"}) {
    SCOPED_TRACE(model);
    term.SendKeys({"C-u"});  // empties the field
    TypeKeys(term, model);
    ASSERT_TRUE(term.WaitFor("> " + model + " "));
    term.SendKeys({"Enter"});
    EXPECT_TRUE(base::testing::Eventually([&] { return savedModel(box) == model; },
                                          std::chrono::seconds(120)))
        << savedModel(box);
    ASSERT_TRUE(ScreenShowing(term, {"Configuration saved.", "Effective Model: " + model,
                                     "Focus: model"})
                    .has_value());
  }
  term.SendKeys({"Escape"});
  ASSERT_TRUE(term.WaitFor("Active AI: provider ollama, model open-mistral-nemo"));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

// configFile: a configuration file's bytes as the workbench writes them.
std::string configFile(const std::string& projects, const std::string& provider,
                       const std::string& model, const std::string& policy) {
  return "{\n"
         "  \"projects_dir\": \"" + projects + "\",\n"
         "  \"tavik_tools_path\": \"\",\n"
         "  \"ai_provider\": \"" + provider + "\",\n"
         "  \"ai_model\": \"" + model + "\",\n"
         "  \"overwrite_policy\": \"" + policy + "\",\n"
         "  \"schema_version\": 1\n"
         "}";
}

// A save writes the file that was read (-config, else the default file) and
// changes only the provider and the model in it; the other file is left
// byte for byte, and a one-off -projects-dir is not made permanent.
TEST(SettingsFlowTest, ASaveWritesTheFileThatWasRead) {
  if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
  for (const bool withFlag : {true, false}) {
    SCOPED_TRACE(withFlag ? "-config FILE" : "the default file");
    Sandbox box;
    const std::string other = box.Sub("elsewhere/config.json");
    const std::string defaultBytes = configFile(box.ProjectsDir(), "openai", "gpt-4o", "rename");
    const std::string otherBytes = configFile(box.ProjectsDir(), "groq", "llama-x", "overwrite");
    testkit::WriteFile(box.ConfigFile(), defaultBytes);
    testkit::WriteFile(other, otherBytes);
    const std::string& read = withFlag ? other : box.ConfigFile();
    const std::string& left = withFlag ? box.ConfigFile() : other;
    const std::string leftBytes = withFlag ? defaultBytes : otherBytes;

    std::vector<std::string> args = {"-projects-dir", box.Sub("one-off")};
    if (withFlag) args.insert(args.begin(), {"-config", other});
    testkit::Terminal term(100, 30);
    box.Start(term, args);
    ASSERT_TRUE(term.WaitFor("Tavik Projects"));
    // Changed on disk since start-up: the save keeps it.
    std::string edited = testkit::ReadFile(read);
    edited.replace(edited.find("\"schema_version\": 1"), 19, "\"schema_version\": 2");
    testkit::WriteFile(read, edited);

    term.SendKeys({"g"});
    ASSERT_TRUE(term.WaitFor("Selected Provider: "));
    term.SendKeys({"Home"});  // ollama, then mistralai two below
    term.SendKeys({"Down", "Down"});
    ASSERT_TRUE(term.WaitFor("Selected Provider: mistralai"));
    term.SendKeys({"Tab", "C-u"});
    TypeKeys(term, "open-mistral-nemo");
    ASSERT_TRUE(term.WaitFor("> open-mistral-nemo "));
    term.SendKeys({"Enter"});
    ASSERT_TRUE(term.WaitFor("Configuration saved."));

    std::string want = configFile(box.ProjectsDir(), "mistralai", "open-mistral-nemo",
                                  withFlag ? "overwrite" : "rename");
    want.replace(want.find("\"schema_version\": 1"), 19, "\"schema_version\": 2");
    EXPECT_EQ(testkit::ReadFile(read), want);
    EXPECT_EQ(testkit::ReadFile(left), leftBytes);
    term.SendKeys({"Escape"});
    ASSERT_TRUE(term.WaitFor("Active AI: provider mistralai, model open-mistral-nemo"));
    term.SendKeys({"q"});
    EXPECT_EQ(term.WaitForExit(), 0);
  }
}

}  // namespace
}  // namespace workbench::e2e
