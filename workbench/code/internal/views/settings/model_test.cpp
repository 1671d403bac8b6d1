/*
 * Drives the settings view through a fake application model and checks what it shows and answers
 * with. Each test opens the view from a configuration the test chooses, sends it a size, then
 * keys, pastes or result messages. Where the view returns a command, the test runs it by hand and
 * feeds the message back, as the runtime would. The fixture unsets the four key variables and
 * points PATH at a directory that does not exist, so no host key or `ollama` affects a result. The
 * covered ground includes layout arithmetic, keys by focus, saving and its failures,
 * unsaved-change tracking, the `ollama` check, and golden screens whose box borders are verified
 * column by column.
 */
#include "internal/views/settings/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/process_helpers.h"
#include "base/width.h"
#include "internal/config/config.h"
#include "internal/messages/messages.h"
#include "testing/files.h"
#include "testing/golden.h"
#include "tui/ansi.h"
#include "tui/testing/keys.h"
#include "tui/testing/view.h"

namespace workbench::views::settings {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using base::testing::ScopedEnv;
using tui::testing::Key;

// FakeApp: a configuration and a save that records what it was given. With
// `writeFile` the save writes the default configuration file as the
// application model does; otherwise it answers with `failure`, or success.
class FakeApp : public AppModel {
 public:
  // Handed out as set, so a null `config` exercises the view's "no configuration" paths.
  std::shared_ptr<const domain::Config> GetConfig() const override { return config; }
  tui::Cmd SaveConfig(domain::Config cfg) override {
    // Recorded when the view asks for the save, before the command runs, so a test can inspect the
    // copy without running it.
    saved.push_back(cfg);
    // `writeFile` and `failure` are captured by value, so changing them later does not alter a
    // command already returned.
    return [cfg, write = writeFile, failure = failure]() mutable -> tui::Msg {
      // A real write takes precedence over `failure`. Its error, if any, is the answer, with no
      // configuration.
      if (write) {
        base::Status st = config::SaveConfig(cfg);
        if (!st.ok()) return ConfigSavedMsg{nullptr, st.error()};
      } else if (failure) {
        return ConfigSavedMsg{nullptr, *failure};
      }
      // The fake never adopts the saved copy, so `config` stays what the test set. The check at
      // 419 relies on this.
      return ConfigSavedMsg{std::make_shared<const domain::Config>(cfg), std::nullopt};
    };
  }

  std::shared_ptr<const domain::Config> config;
  std::vector<domain::Config> saved;
  bool writeFile = false;
  std::optional<base::Error> failure;
};

// The fields other than provider and model are fixed, so comparing whole configurations shows that
// a save changes only those two.
domain::Config configWith(const std::string& provider, const std::string& model) {
  domain::Config cfg;
  cfg.ProjectsDir = "/projects";
  cfg.TavikToolsPath = "/opt/tools";
  cfg.AIProvider = provider;
  cfg.AIModel = model;
  cfg.OverwritePolicy = "rename";
  cfg.SchemaVersion = 1;
  return cfg;
}

// The view, with the environment holding no API key and no `ollama`.
class SettingsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Model> open(const std::string& provider, const std::string& model, int width = 120,
                              int height = 30) {
    // Replaces the configuration before the view is built, since the view reads it only when
    // created.
    app_.config = std::make_shared<const domain::Config>(configWith(provider, model));
    return openAsIs(width, height);
  }
  // openAsIs: with app_.config as it is (none, say).
  std::unique_ptr<Model> openAsIs(int width = 120, int height = 30) {
    std::unique_ptr<Model> m = Model::New(app_);
    // The first size must start no command. Before it the view draws nothing (see 287).
    EXPECT_FALSE(m->Update(tui::WindowSizeMsg{width, height}));
    return m;
  }
  // answer: runs `cmd` and gives its message to the view.
  static void answer(Model& m, const tui::Cmd& cmd) {
    // A failing ASSERT here ends only this helper; the failure is still recorded for the test.
    ASSERT_TRUE(cmd);
    // The answer to a save or a check must not start a further command.
    EXPECT_FALSE(m.Update(cmd()));
  }

  // `dir_` must stay declared before `path_`, which calls `dir_.Sub` while the members initialise
  // in declaration order.
  testkit::TempDir dir_;
  ScopedEnv openai_{"OPENAI_API_KEY", nullptr};
  ScopedEnv mistral_{"MISTRALAI_API_KEY", nullptr};
  ScopedEnv anthropic_{"ANTHROPIC_API_KEY", nullptr};
  ScopedEnv groq_{"GROQ_API_KEY", nullptr};
  // The directory under `dir_` is never created, so looking up `ollama` finds nothing unless a
  // test replaces PATH.
  ScopedEnv path_{"PATH", dir_.Sub("no-such-dir")};
  FakeApp app_;
};

// Worked case 80×24: leftBox 80/3 = 26, rightBox 80 − 26 − 6 = 48, listWidth 26 − 2 = 24,
// listHeight 24 − 10 = 14, fieldWidth 48 − 32 = 16. The total is 26 + 2 + 2 + 48 + 2 = 80. At 60
// columns rightBox would be 34, so it is raised to 36. At 3 columns listWidth is held at 1.
TEST_F(SettingsTest, SizesFollowTheTerminal) {
  struct Case {
    int width, height;
    Layout want;
  } cases[] = {
      // The boxes tile the terminal from 63 columns on; below, the right one
      // keeps its 36 columns.
      {60, 20, {20, 36, 18, 10, 4}},
      {63, 20, {21, 36, 19, 10, 4}},
      {80, 24, {26, 48, 24, 14, 16}},
      {120, 30, {40, 74, 38, 20, 42}},
      {120, 15, {40, 74, 38, 8, 42}},
      {3, 3, {1, 36, 1, 8, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Layout l = layoutFor(c.width, c.height);
    EXPECT_EQ(l.leftBox, c.want.leftBox);
    EXPECT_EQ(l.rightBox, c.want.rightBox);
    EXPECT_EQ(l.listWidth, c.want.listWidth);
    EXPECT_EQ(l.listHeight, c.want.listHeight);
    EXPECT_EQ(l.fieldWidth, c.want.fieldWidth);
    // Checks that the view applies the same sizes to its list and field once it gets a size
    // message.
    std::unique_ptr<Model> m = open("mock", "", c.width, c.height);
    EXPECT_EQ(m->ProviderList().Width(), c.want.listWidth);
    EXPECT_EQ(m->ProviderList().Height(), c.want.listHeight);
    EXPECT_EQ(m->ModelInput().Width, c.want.fieldWidth);
  }
}

TEST_F(SettingsTest, NothingIsDrawnBeforeTheFirstSize) {
  app_.config = std::make_shared<const domain::Config>(configWith("mock", ""));
  // Built directly, without New, and never sized, so View has nothing to lay out.
  EXPECT_EQ(Model(app_).View(), "");
}

TEST_F(SettingsTest, StartsFromTheConfigurationInUse) {
  std::unique_ptr<Model> m = open("groq", "");
  EXPECT_EQ(m->ProviderList().SelectedItem()->Title, "groq");
  EXPECT_EQ(m->Provider(), "groq");
  EXPECT_EQ(m->Focus(), kFocusProviders);
  EXPECT_FALSE(m->ModelInput().Focused());
  // Init returns no command here because the provider is not "ollama".
  EXPECT_FALSE(m->Init()) << "only ollama is checked at start";
  std::string view = m->View();
  EXPECT_THAT(view, HasSubstr("Selected Provider: groq"));
  EXPECT_THAT(view, HasSubstr("API key status: missing GROQ_API_KEY. Set it: export GROQ_API_KEY=..."));
  // With no model configured, the effective model is the provider's default.
  EXPECT_THAT(view, HasSubstr("Effective Model: qwen/qwen3-32b"));
  EXPECT_THAT(view, HasSubstr("Focus: providers"));

  m = open("mock", "");
  // This provider has no default name, so the placeholder is shown instead.
  EXPECT_THAT(m->View(), HasSubstr("Effective Model: (provider default)"));
  EXPECT_THAT(m->View(), HasSubstr("API key status: not required."));

  // Trimmed; a blank provider, and no configuration at all, are "ollama".
  m = open(" anthropic ", "  claude-x \t");
  EXPECT_EQ(m->Provider(), "anthropic");
  EXPECT_EQ(m->ModelName(), "claude-x");
  EXPECT_EQ(m->ModelInput().Value(), "claude-x");
  // A provider blank after trimming counts as "ollama", the first list entry.
  m = open(" ", "");
  EXPECT_EQ(m->ProviderList().SelectedItem()->Title, "ollama");
  // With no configuration at all, provider "ollama" and its default model are used.
  app_.config = nullptr;
  m = openAsIs();
  EXPECT_EQ(m->Provider(), "ollama");
  EXPECT_EQ(m->ModelName(), "");
  EXPECT_THAT(m->View(), HasSubstr("Effective Model: qwen3"));
}

TEST_F(SettingsTest, AnUnknownProviderSelectsTheFirstEntryButStaysChosen) {
  // No entry matches "OpenAI" exactly, so the list sits at index 0 while Provider keeps the
  // configured text.
  std::unique_ptr<Model> m = open("OpenAI", "");
  EXPECT_EQ(m->ProviderList().Index(), 0);
  EXPECT_EQ(m->Provider(), "OpenAI");
  // The first move of the list makes its entry the choice.
  m->Update(Key("down"));
  EXPECT_EQ(m->Provider(), "openai");
}

TEST_F(SettingsTest, AConfiguredModelIsShownAndClearingItFallsBackAtOnce) {
  std::unique_ptr<Model> m = open("openai", "gpt-4.1");
  EXPECT_EQ(m->ModelInput().Value(), "gpt-4.1");
  EXPECT_THAT(m->View(), HasSubstr("Model (optional override): > gpt-4.1"));
  EXPECT_THAT(m->View(), HasSubstr("Effective Model: gpt-4.1"));
  // "tab" moves to the field and "ctrl+u" empties it. The model follows the field at once, without
  // a save.
  tui::testing::Press(*m, {"tab", "ctrl+u"});
  EXPECT_EQ(m->ModelName(), "");
  EXPECT_THAT(m->View(), HasSubstr("Effective Model: gpt-4o-mini"));
  EXPECT_TRUE(app_.saved.empty());
  // Typing and pasting edit it; blanks around it do not count.
  m->Update(Key("x"));
  m->Update(tui::PasteMsg{" qwen/qwen3-32b-bits "});
  EXPECT_EQ(m->ModelInput().Value(), "x qwen/qwen3-32b-bits ");
  EXPECT_EQ(m->ModelName(), "x qwen/qwen3-32b-bits");
}

// What a command answers with, described for the key table.
std::string describe(const tui::Cmd& cmd) {
  // Runs the command to classify it, so a save or check command is used up here.
  if (!cmd) return "none";
  tui::Msg msg = cmd();
  if (auto* change = msg.As<messages::ViewChangeMsg>()) {
    // A view change without data reads "view X". Any payload adds " with data".
    bool noData = std::holds_alternative<std::monostate>(change->Data);
    return "view " + change->ViewName + (noData ? "" : " with data");
  }
  if (msg.As<ConfigSavedMsg>()) return "save";
  if (msg.As<ollamaStatusMsg>()) return "ollama check";
  return "other";
}

// Each case opens a fresh view on "openai"/"m1", so focus, field value and save count start the
// same for all rows.
TEST_F(SettingsTest, KeysByFocus) {
  struct Case {
    std::string name;
    bool inField;  // focus on the model field first (tab)
    std::string key;
    std::string want;  // what the view answers with
    focusArea focus;   // the focus afterwards
    std::string value;  // the field afterwards
    std::string provider;
  } cases[] = {
      {"s on the list", false, "s", "save", kFocusProviders, "m1", "openai"},
      {"ctrl+s on the list", false, "ctrl+s", "save", kFocusProviders, "m1", "openai"},
      {"ctrl+s in the field", true, "ctrl+s", "save", kFocusModel, "m1", "openai"},
      // Letters are typed in the field, those that act on the list too.
      {"s in the field", true, "s", "none", kFocusModel, "m1s", "openai"},
      {"b on the list", false, "b", "view welcome", kFocusProviders, "m1", "openai"},
      {"b in the field", true, "b", "none", kFocusModel, "m1b", "openai"},
      {"q in the field", true, "q", "none", kFocusModel, "m1q", "openai"},
      {"esc on the list", false, "esc", "view welcome", kFocusProviders, "m1", "openai"},
      {"esc in the field", true, "esc", "view welcome", kFocusModel, "m1", "openai"},
      {"tab on the list", false, "tab", "none", kFocusModel, "m1", "openai"},
      {"tab in the field", true, "tab", "none", kFocusProviders, "m1", "openai"},
      {"shift+tab in the field", true, "shift+tab", "none", kFocusProviders, "m1", "openai"},
      {"enter on the list", false, "enter", "none", kFocusModel, "m1", "openai"},
      {"enter in the field", true, "enter", "save", kFocusModel, "m1", "openai"},
      {"a letter in the field", true, "x", "none", kFocusModel, "m1x", "openai"},
      {"a letter on the list", false, "x", "none", kFocusProviders, "m1", "openai"},
      {"down on the list", false, "down", "none", kFocusProviders, "m1", "mistralai"},
      {"down in the field", true, "down", "none", kFocusModel, "m1", "openai"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so the expected count of 0 or 1 saves belongs to this case alone.
    app_.saved.clear();
    std::unique_ptr<Model> m = open("openai", "m1");
    if (c.inField) {
      // Moving into the field must itself return no command.
      EXPECT_FALSE(m->Update(Key("tab")));
    }
    tui::Cmd cmd = m->Update(Key(c.key));
    EXPECT_EQ(describe(cmd), c.want);
    EXPECT_EQ(m->Focus(), c.focus);
    EXPECT_EQ(m->ModelInput().Focused(), c.focus == kFocusModel);
    EXPECT_EQ(m->ModelInput().Value(), c.value);
    EXPECT_EQ(m->Provider(), c.provider);
    EXPECT_THAT(m->View(), HasSubstr(c.focus == kFocusModel ? "Focus: model" : "Focus: providers"));
    // Exactly one save is requested for a "save" answer and none otherwise.
    EXPECT_EQ(app_.saved.size(), c.want == "save" ? 1u : 0u);
  }
}

TEST_F(SettingsTest, ASaveHandsOverACopyWithTheChoices) {
  // From "openai" two moves down reach "anthropic". "enter" on the list then moves to the field
  // with that choice.
  std::unique_ptr<Model> m = open("openai", "");
  // Down to "anthropic", then the field: enter takes the list's choice.
  tui::testing::Press(*m, {"down", "down", "enter"});
  EXPECT_EQ(m->Provider(), "anthropic");
  // Pasted into the empty field. The blanks around it are dropped in the saved copy.
  m->Update(tui::PasteMsg{"  claude-x  "});
  tui::Cmd cmd = m->Update(Key("enter"));
  // The save was requested during Update, before `cmd` has run.
  ASSERT_EQ(app_.saved.size(), 1u);
  domain::Config want = configWith("anthropic", "claude-x");
  // The whole copy is compared, so the configuration's other fields must carry over unchanged.
  EXPECT_EQ(app_.saved[0], want);
  EXPECT_EQ(app_.config->AIProvider, "openai") << "the configuration in use is not touched";
  answer(*m, cmd);
  EXPECT_THAT(m->View(), HasSubstr("Configuration saved."));
  EXPECT_THAT(m->View(), Not(HasSubstr("Save error")));
}

TEST_F(SettingsTest, AFailingSaveIsShownAndTheChoicesStay) {
  testkit::WriteFile(dir_.Sub("file"), "");
  // XDG_CONFIG_HOME names a plain file, so creating the configuration directory beneath it fails.
  ScopedEnv config("XDG_CONFIG_HOME", dir_.Sub("file"));
  app_.writeFile = true;
  // Wide enough to keep the error on one line.
  std::unique_ptr<Model> m = open("openai", "", 200, 30);
  // "down" picks "mistralai" and "tab" moves to the field.
  tui::testing::Press(*m, {"down", "tab"});
  m->Update(tui::PasteMsg{"open-mistral-7b"});
  answer(*m, m->Update(Key("ctrl+s")));
  std::string view = m->View();
  EXPECT_THAT(view, HasSubstr("Save error: failed to create config directory: mkdir " +
                              dir_.Sub("file") + ": not a directory"));
  EXPECT_THAT(view, Not(HasSubstr("Configuration saved.")));
  EXPECT_EQ(m->Provider(), "mistralai");
  EXPECT_EQ(m->ModelInput().Value(), "open-mistral-7b");
  EXPECT_EQ(m->Focus(), kFocusModel);

  // Mended, the same choices save, and the status replaces the error.
  std::filesystem::remove(dir_.Sub("file"));
  answer(*m, m->Update(Key("ctrl+s")));
  EXPECT_THAT(m->View(), HasSubstr("Configuration saved."));
  EXPECT_THAT(m->View(), Not(HasSubstr("Save error")));
  // Reads back what the real save wrote, under the directory XDG_CONFIG_HOME names.
  base::Result<domain::Config> written =
      config::LoadConfigFromPath(dir_.Sub("file/tavik-tui/config.json"));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, configWith("mistralai", "open-mistral-7b"));

  // A failure after a success clears the status.
  app_.writeFile = false;
  app_.failure = base::Error("disk full");
  answer(*m, m->Update(Key("enter")));
  EXPECT_THAT(m->View(), HasSubstr("Save error: disk full"));
  EXPECT_THAT(m->View(), Not(HasSubstr("Configuration saved.")));
}

// A change after a save replaces "Configuration saved." with the unsaved
// state, and a back key with unsaved changes says what leaving discards
// before a second one leaves. "!" answers the save the step before started.
TEST_F(SettingsTest, ChangesAfterASaveAreUnsavedAndBackAsksBeforeDroppingThem) {
  // The three status lines are mutually exclusive; each case expects at most one.
  const std::string saved = "Configuration saved.";
  const std::string unsaved = "Unsaved changes (ctrl+s saves).";
  const std::string asked = "Unsaved changes: esc again discards them.";
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::string want;  // what the last step answers with
    std::string line;  // which of the three lines shows, "" for none
  } cases[] = {
      {"a save", {"down", "s", "!"}, "none", saved},
      {"a provider changed after the save", {"down", "s", "!", "down"}, "none", unsaved},
      {"the model edited after the save", {"down", "s", "!", "tab", "x"}, "none", unsaved},
      {"back to what was saved", {"down", "s", "!", "down", "up"}, "none", ""},
      {"esc after a change", {"down", "s", "!", "down", "esc"}, "none", asked},
      {"b on the list after a change", {"down", "b"}, "none", asked},
      {"esc again leaves", {"down", "s", "!", "down", "esc", "esc"}, "view welcome", unsaved},
      {"another key in between asks again", {"down", "esc", "down", "esc"}, "none", asked},
      {"esc twice from the field", {"tab", "x", "esc", "esc"}, "view welcome", unsaved},
      {"saved after the question", {"down", "esc", "ctrl+s", "!", "esc"}, "view welcome", saved},
      {"esc once saved", {"down", "s", "!", "esc"}, "view welcome", saved},
      {"esc without a change", {"esc"}, "view welcome", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Model> m = open("openai", "m1", 80, 24);
    tui::Cmd last;
    for (const std::string& step : c.steps) {
      // "!" runs the command from the step before. Resetting `last` makes a second "!" in a row
      // fail the assertion.
      if (step == "!") {
        answer(*m, last);
        last = {};
      } else {
        last = m->Update(Key(step));
      }
    }
    EXPECT_EQ(describe(last), c.want);
    const std::string view = m->View();
    for (const std::string& line : {saved, unsaved, asked}) {
      if (line == c.line) {
        EXPECT_THAT(view, HasSubstr(line));
      } else {
        EXPECT_THAT(view, Not(HasSubstr(line)));
      }
    }
  }
}

TEST_F(SettingsTest, WithoutAConfigurationASaveReportsIt) {
  app_.config = nullptr;
  std::unique_ptr<Model> m = openAsIs();
  // Without a configuration, "s" still returns a command, and it answers with an error. The fake
  // is never asked to save.
  answer(*m, m->Update(Key("s")));
  EXPECT_TRUE(app_.saved.empty());
  EXPECT_THAT(m->View(), HasSubstr("Save error: config not available"));
}

// The help wraps between its entries, in either focus, and the screen
// keeps its height: "q quit" (or, while the field is edited, "ctrl+c quit")
// stays on screen at 80 columns and wider.
TEST_F(SettingsTest, HelpFitsWholeInEitherFocus) {
  const std::vector<std::string> providers = {"↑↓ pick provider", "tab switch",     "enter save",
                                              "s save",           "ctrl+l console", "b/esc back",
                                              "q quit"};
  const std::vector<std::string> field = {"enter save",     "ctrl+s save", "tab switch",
                                          "ctrl+l console", "esc back",    "ctrl+c quit"};
  // Each size is checked in both focuses, and the screen height must equal the terminal height in
  // each.
  for (auto [w, h] : {std::pair{80, 24}, std::pair{140, 40}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    std::unique_ptr<Model> m = open("openai", "", w, h);
    EXPECT_EQ(tui::testing::HelpFits(m->View(), w, h, providers), "");
    EXPECT_EQ(tui::Height(m->View()), h);
    // Moving the focus changes the help: in the field, typed letters no longer act, so "s", "b"
    // and "q" drop out.
    m->Update(Key("tab"));
    EXPECT_EQ(tui::testing::HelpFits(m->View(), w, h, field), "");
    EXPECT_EQ(tui::Height(m->View()), h);
  }
}

TEST_F(SettingsTest, KeyLines) {
  struct Case {
    std::string provider;
    const char* variable;
  } cases[] = {{"openai", "OPENAI_API_KEY"},
               {"mistralai", "MISTRALAI_API_KEY"},
               {"anthropic", "ANTHROPIC_API_KEY"},
               {"groq", "GROQ_API_KEY"}};
  // For each variable, the unset, blank and set cases must read as documented.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    const std::string name = c.variable;
    const std::string missing = "API key status: missing " + name + ". Set it: export " + name + "=...";
    std::unique_ptr<Model> m = open(c.provider, "");
    EXPECT_EQ(m->providerKeyInfo(), missing) << "unset";
    {
      // A value of only blanks and tabs counts as missing.
      ScopedEnv key(c.variable, " \t ");
      EXPECT_EQ(m->providerKeyInfo(), missing) << "blank";
    }
    {
      // Confined to this block, so the next provider's checks see the fixture's unset variables.
      ScopedEnv key(c.variable, "sk-secret-value");
      EXPECT_EQ(m->providerKeyInfo(), "API key status: " + name + " is set.");
      // The key's value must not reach the screen.
      EXPECT_THAT(m->View(), Not(HasSubstr("sk-secret")));
    }
  }
  EXPECT_EQ(open("mock", "")->providerKeyInfo(), "API key status: not required.");
}

// A stand-in `ollama` on PATH: `list` prints `output` and exits with `status`.
void fakeOllama(const std::string& dir, const std::string& output, int status) {
  // The script exits 9 for any arguments but `list`, so the check must call exactly `ollama list`.
  std::string script = dir + "/ollama";
  // The output is placed inside single quotes for printf '%s', so it must hold no single quote.
  testkit::WriteFile(script, "#!/bin/sh\n[ \"$*\" = list ] || exit 9\nprintf '%s' '" + output +
                                 "'\nexit " + std::to_string(status) + "\n");
  // owner_all includes execute, so the lookup on PATH can run it.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

TEST_F(SettingsTest, TheOllamaCheck) {
  struct Case {
    std::string name;
    bool present;
    std::string output;
    int status;
    std::string want;
  } cases[] = {
      {"with a qwen3 model", true, "NAME        ID\nQwen3:8B    500a1f067a9f\n", 0,
       "Ollama installed: yes.  qwen3 model: available."},
      {"without one", true, "NAME        ID\nllama3:8b   365c0bd3c000\n", 0,
       "Ollama installed: yes.  qwen3 model: missing. Run: ollama pull qwen3"},
      {"failing", true, "qwen3:8b\nError: could not connect\n", 1,
       "Ollama installed: yes.  qwen3 model check: failed to run `ollama list`"},
      {"not installed", false, "", 0,
       "Ollama installed: no. Install from https://ollama.com/download  qwen3 model: missing. "
       "Run: ollama pull qwen3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir bin;
    if (c.present) fakeOllama(bin.Path(), c.output, c.status);
    ScopedEnv path("PATH", bin.Path());
    std::unique_ptr<Model> m = open("ollama", "");
    // Until the check's answer arrives, the line says the check is running.
    EXPECT_EQ(m->providerKeyInfo(), "Ollama status: checking installation and qwen3 model...");
    tui::Cmd check = m->Init();
    ASSERT_TRUE(check);
    // Run synchronously here, with no stop requested.
    tui::Msg result = check();
    const ollamaStatusMsg* status = result.As<ollamaStatusMsg>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->installed, c.present);
    m->Update(result);
    EXPECT_EQ(m->providerKeyInfo(), c.want);
    // The view shows no output of the program.
    EXPECT_THAT(m->View(), Not(HasSubstr("could not connect")));
  }
}

TEST_F(SettingsTest, MovingOntoOllamaStartsANewCheck) {
  std::unique_ptr<Model> m = open("openai", "");
  // From "openai" at index 1, "up" reaches "ollama" at index 0, which starts a check.
  EXPECT_EQ(describe(m->Update(Key("up"))), "ollama check");
  EXPECT_EQ(m->Provider(), "ollama");
  EXPECT_THAT(m->View(), HasSubstr("Ollama status: checking installation and qwen3 model..."));
  // The result is given directly rather than by running the command, so no program runs.
  m->Update(ollamaStatusMsg{true, true, std::nullopt});
  EXPECT_THAT(m->View(), HasSubstr("Ollama installed: yes.  qwen3 model: available."));
  // Away and back: the old result is dropped and a new check starts.
  EXPECT_EQ(describe(m->Update(Key("down"))), "none");
  EXPECT_THAT(m->View(), HasSubstr("API key status: missing OPENAI_API_KEY."));
  EXPECT_EQ(describe(m->Update(Key("up"))), "ollama check");
  EXPECT_THAT(m->View(), HasSubstr("Ollama status: checking installation and qwen3 model..."));
  // A move that stays on ollama starts none.
  EXPECT_EQ(describe(m->Update(Key("up"))), "none");
}

// cells: the line's display cells, one grapheme each.
std::vector<std::string> cells(std::string_view line) {
  // A grapheme two columns wide adds its text then one empty string, so the index of each entry
  // equals its screen column.
  std::vector<std::string> out;
  while (!line.empty()) {
    base::text::Grapheme g = base::text::NextGrapheme(line);
    out.emplace_back(g.text);
    for (int i = 1; i < g.width; ++i) out.emplace_back();
    line.remove_prefix(g.text.size());
  }
  return out;
}

// expectWholeBox: the rows from `top` hold a box whose left border is at
// column `left` and right border at `right`, from "╭…╮" to "╰…╯"; no line of
// it wrapped into another.
void expectWholeBox(const std::vector<std::vector<std::string>>& rows, size_t top, size_t left,
                    size_t right) {
  auto at = [&](size_t row, size_t col) {
    // A short row reads as empty past its end, so a missing border fails the comparison instead of
    // indexing out of range.
    return col < rows[row].size() ? rows[row][col] : std::string();
  };
  ASSERT_LT(top, rows.size());
  EXPECT_EQ(at(top, left), "╭");
  EXPECT_EQ(at(top, right), "╮");
  size_t row = top + 1;
  // Rows whose left column is "│" must have "│" at the same right column. The first other row must
  // hold both bottom corners, so any wrapped or shifted line fails.
  for (; row < rows.size() && at(row, left) == "│"; ++row) {
    EXPECT_EQ(at(row, right), "│") << "row " << row;
  }
  ASSERT_LT(row, rows.size());
  EXPECT_EQ(at(row, left), "╰") << "row " << row;
  EXPECT_EQ(at(row, right), "╯") << "row " << row;
}

TEST_F(SettingsTest, GoldenScreens) {
  struct Case {
    std::string name;
    int width, height;
    std::function<void(Model&)> setup;
    std::string provider;
  } cases[] = {
      {"groq-60x20", 60, 20, [](Model&) {}, "groq"},
      {"ollama-field-80x24", 80, 24,
       [](Model& m) {
         // "Not installed" is given directly, so the screen does not depend on the host.
         m.Update(ollamaStatusMsg{false, false, std::nullopt});
         m.Update(Key("tab"));
         m.Update(tui::PasteMsg{"llama3.1:8b"});
       },
       "ollama"},
      {"openai-saved-120x30", 120, 30,
       [](Model& m) { m.Update(ConfigSavedMsg{nullptr, std::nullopt}); }, "openai"},
      {"openai-discard-80x24", 80, 24,
       [](Model& m) {
         m.Update(Key("down"));
         m.Update(Key("esc"));
       },
       "openai"},
      {"mock-save-error-80x24", 80, 24,
       [](Model& m) {
         m.Update(ConfigSavedMsg{nullptr, base::Error("failed to save config: rename x: busy")});
       },
       "mock"},
  };
  // Set for all cases so the "openai" screens show the key as set. Its value must not appear.
  ScopedEnv key("OPENAI_API_KEY", "sk-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Model> m = open(c.provider, "", c.width, c.height);
    c.setup(*m);
    std::string view = m->View();
    testkit::ExpectGolden(std::string(TAVIK_SOURCE_DIR) + "/workbench/code/internal/views/settings/testdata/" +
                              c.name + ".txt",
                          view);

    std::vector<std::vector<std::string>> rows;
    for (std::string_view line : tui::SplitLines(view)) rows.push_back(cells(line));
    // The screen must fill the terminal height exactly, each line being one row.
    EXPECT_EQ(rows.size(), static_cast<size_t>(c.height));
    // Width is checked only from 80 columns: at 60 the boxes need 20 + 2 + 2 + 36 + 2 = 62
    // columns.
    if (c.width >= 80) {
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_LE(rows[i].size(), static_cast<size_t>(c.width)) << "row " << i;
      }
    }
    Layout l = layoutFor(c.width, c.height);
    size_t top = 0;
    while (top < rows.size() && (rows[top].empty() || rows[top][0] != "╭")) ++top;
    // The left border is at column 0, so its right border is at leftBox + 1. At 80×24 that is 27,
    // and the right box spans columns 30 to 30 + 48 + 1 = 79.
    size_t leftEnd = static_cast<size_t>(l.leftBox) + 1;
    expectWholeBox(rows, top, 0, leftEnd);
    expectWholeBox(rows, top, leftEnd + 3, leftEnd + 3 + static_cast<size_t>(l.rightBox) + 1);
  }
}

}  // namespace
}  // namespace workbench::views::settings
