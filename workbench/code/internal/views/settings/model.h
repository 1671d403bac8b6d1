// The settings view: the AI provider and, optionally, the model for the
// analyses the workbench requests. It lists the six known providers, holds a
// one-line field for the model, and shows the model that will take effect,
// whether the provider's API key is in the environment and, for the local
// provider "ollama", whether the `ollama` program is installed and holds a
// "qwen3" model.
//
// The application model builds a new settings view on every visit, so each
// one starts from the saved configuration. A save hands a changed copy of the
// configuration to the application model, which writes and adopts it; the
// view only shows the outcome.
//
// A change after the last save (or since the view opened) is shown as
// unsaved, in place of "Configuration saved."; leaving with unsaved changes
// takes a second "esc" (or "b"), the first one saying what it would discard.
//
// Keys: "esc" goes back to the welcome view, "tab" and "shift+tab" move the
// focus between the list and the field, "enter" on the list moves to the
// field and in the field saves, "ctrl+s" saves. With the focus on the list
// "b" goes back and "s" saves too; in the field every key that types is
// typed ("b", "s" and "q" included). Everything else goes to the focused
// element: the list's cursor keys pick the provider, the field takes
// editing keys and pastes.
//
// Thread safety: UI thread only. The save and the `ollama` check run as
// commands that own what they use and touch nothing of the view.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors.h"
#include "internal/views/settings/app_model.h"
#include "tui/list.h"
#include "tui/runtime.h"
#include "tui/textinput.h"

namespace workbench::views::settings {

// providerItem: one entry of the provider list; `id` is also what the
// list's filter would match.
struct providerItem {
  std::string id;
  std::string title;
  std::string description;
};

// providerItems: the six providers, always in this order: ollama, openai,
// mistralai, anthropic, groq, mock.
const std::vector<providerItem>& providerItems();

// focusArea: what takes the keys that the view does not take itself.
enum focusArea { kFocusProviders = 0, kFocusModel = 1 };

// ollamaStatusMsg: the result of one `ollama` check.
struct ollamaStatusMsg {
  bool installed = false;
  bool modelOK = false;
  std::optional<base::Error> err;
};

// kOllamaDownload: where the "not installed" line sends the user.
inline constexpr const char* kOllamaDownload = "https://ollama.com/download";

// checkOllamaStatusCmd: looks `ollama` up on $PATH and runs `ollama list`
// with its output captured (never shown), answered by ollamaStatusMsg:
// not found → nothing set; failing to start or exiting unsuccessfully →
// installed, error "failed to run `ollama list`"; otherwise installed, and
// modelOK when the output holds "qwen3" in any letter case. A stop on `stop`
// kills a run still going (its answer then goes nowhere).
tui::Cmd checkOllamaStatusCmd(std::stop_token stop = {});

// Layout: the sizes of the screen's parts for a terminal of width × height.
// The two boxes tile the terminal exactly from 63 columns on (each box is
// its Width plus two border columns, with two blanks between them); the list
// and the field fill their box's content.
struct Layout {
  int leftBox = 0;     // inner width of the provider box, width / 3
  int rightBox = 0;    // inner width of the details box, width − width / 3 − 6, at least 36
  int listWidth = 0;   // leftBox less its padding
  int listHeight = 0;  // height − 10, at least 8
  int fieldWidth = 0;  // what the details line leaves for the model text, at least 1
};
Layout layoutFor(int width, int height);

class Model : public tui::Model {
 public:
  // New: the view with the provider and model of the configuration in use
  // (provider "ollama" and no model without one), the list focused.
  static std::unique_ptr<Model> New(AppModel& appModel);
  explicit Model(AppModel& appModel);
  ~Model() override;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Init: the `ollama` check when the provider is "ollama", else nothing.
  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() override;
  // EditingText: the model field has the focus.
  bool EditingText() const override { return focus_ == kFocusModel; }

  // providerKeyInfo: the line on the provider's API key, or on the `ollama`
  // program for "ollama". Only whether a key variable holds a non-blank value
  // is looked at; the value is never kept or shown.
  std::string providerKeyInfo() const;
  // saveCmd: the save of a copy of the configuration in use with the chosen
  // provider and model, answered by ConfigSavedMsg; "config not available"
  // without a configuration.
  tui::Cmd saveCmd() const;
  // checkOllamaStatusCmd: the check, stopped when the view goes.
  tui::Cmd checkOllamaStatusCmd() const;

  // Unsaved: the provider or model differs from the configuration in use
  // (the one the view opened with, or the last one saved).
  bool Unsaved() const { return provider_ != savedProvider_ || model_ != savedModel_; }

  // Read access for tests.
  const std::string& Provider() const { return provider_; }
  const std::string& ModelName() const { return model_; }
  focusArea Focus() const { return focus_; }
  const tui::List& ProviderList() const { return providerList_; }
  const tui::TextInput& ModelInput() const { return modelInput_; }

 private:
  void loadFromConfig();
  void refreshProviderItems();
  void syncProviderFromList();
  // handleKey: the view's own keys; false when the key is not one of them.
  bool handleKey(const tui::KeyMsg& key, tui::Cmd& cmd);
  // updateChoices: a key or other input for the view or its focused element.
  tui::Cmd updateChoices(const tui::Msg& msg);
  std::string effectiveModel() const;

  AppModel* appModel_;
  tui::List providerList_;
  tui::TextInput modelInput_;
  focusArea focus_ = kFocusProviders;
  std::string provider_;
  std::string model_;
  int width_ = 0;
  int height_ = 0;
  bool ready_ = false;
  std::optional<base::Error> saveErr_;
  std::string saveStatus_;
  // The provider and model of the configuration in use, as the view holds
  // them: what Unsaved compares with.
  std::string savedProvider_;
  std::string savedModel_;
  // The last key was a back key refused because of unsaved changes: the
  // next one leaves.
  bool discardAsked_ = false;
  bool ollamaChecked_ = false;
  bool ollamaInstalled_ = false;
  bool ollamaModelOK_ = false;
  std::optional<base::Error> ollamaErr_;
  std::stop_source stop_;  // ends a running `ollama list` when the view goes
};

}  // namespace workbench::views::settings
