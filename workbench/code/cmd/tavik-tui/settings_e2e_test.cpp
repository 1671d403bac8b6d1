// The settings view in a real terminal (tmux): choosing a provider and a
// model, saving them, and seeing them in use on the welcome view.
#include <sys/stat.h>

#include <string>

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
                                          std::chrono::seconds(30)))
        << savedModel(box);
    ASSERT_TRUE(term.WaitFor("Configuration saved."));
    std::string screen = term.Screen();
    EXPECT_THAT(screen, HasSubstr("Effective Model: " + model));
    EXPECT_THAT(screen, HasSubstr("Focus: model"));
  }
  term.SendKeys({"Escape"});
  ASSERT_TRUE(term.WaitFor("Active AI: provider ollama, model open-mistral-nemo"));
  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
}

}  // namespace
}  // namespace workbench::e2e
