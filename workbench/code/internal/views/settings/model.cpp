/*
 * Holds the settings view's state: the provider and model being edited, the values last saved, and
 * the result of a background Ollama check. loadFromConfig fills both the edited and the saved
 * values from the application model's configuration, and Unsaved compares the two pairs. Update
 * handles window sizes, save answers and Ollama check results itself. It passes every other
 * message to updateChoices, which lets handleKey act first and then gives the message to whichever
 * of the provider list or the model field has the focus. A save copies the current configuration
 * with the two choices replaced and hands it to AppModel::SaveConfig; its ConfigSavedMsg comes
 * back through Update.
 */
#include "internal/views/settings/model.h"

#include <algorithm>
#include <utility>

#include "base/env.h"
#include "base/process.h"
#include "base/text.h"
#include "base/tool_limits.h"
#include "internal/config/config.h"
#include "internal/messages/messages.h"
#include "internal/styles/styles.h"
#include "internal/views/settings/keys.h"
#include "tui/ansi.h"
#include "tui/help.h"
#include "tui/style.h"

namespace workbench::views::settings {
namespace {

// layoutFor subtracts this label's display width from the right box, so changing the text also
// changes the model field's width.
constexpr const char* kModelLabel = "Model (optional override): ";
const std::vector<std::string> kHelpParts = {"↑↓ pick provider", "tab switch", "enter save",
                                             "s save",           "ctrl+l console", "b/esc back",
                                             "q quit"};
// While the model field is edited its letters are typed, "q" included, so
// only the named and control keys act.
const std::vector<std::string> kFieldHelpParts = {
    "enter save", "ctrl+s save", "tab switch", "ctrl+l console", "esc back", "ctrl+c quit"};

// keyVariable: the environment variable holding the provider's API key, or
// nullptr when the provider needs none.
const char* keyVariable(const std::string& provider) {
  // Ollama, mock and any unknown id get nullptr here, so providerKeyInfo falls through to its
  // Ollama text or to "not required".
  if (provider == "openai") return "OPENAI_API_KEY";
  if (provider == "mistralai") return "MISTRALAI_API_KEY";
  if (provider == "anthropic") return "ANTHROPIC_API_KEY";
  if (provider == "groq") return "GROQ_API_KEY";
  return nullptr;
}

}  // namespace

// Built once and returned by reference. refreshProviderItems uses this order as the list order and
// selects by id. The first entry, "ollama", is also the provider loadFromConfig falls back to.
const std::vector<providerItem>& providerItems() {
  static const std::vector<providerItem> items = {
      {"ollama", "ollama", "Local models via Ollama"},
      {"openai", "openai", "OpenAI API (requires API key)"},
      {"mistralai", "mistralai", "Mistral AI API (requires API key)"},
      {"anthropic", "anthropic", "Anthropic API (requires API key)"},
      {"groq", "groq", "Groq API (requires API key)"},
      {"mock", "mock", "Mock provider for testing"},
  };
  return items;
}

// Example for 120 by 40: leftBox 40, rightBox max(36, 74) = 74, listWidth 38, listHeight 30, and
// fieldWidth 74 - 2 - 27 (the label) - 2 - 1 = 42. At width 30 the right box still gets 36
// columns, more than the 14 the screen leaves, and the list never drops below 8 rows.
Layout layoutFor(int width, int height) {
  Layout l;
  l.leftBox = width / 3;
  l.rightBox = std::max(36, width - width / 3 - 6);
  const int padding = 2;  // BoxStyle's blank column inside each side
  l.listWidth = std::max(1, l.leftBox - padding);
  l.listHeight = std::max(8, height - 10);
  const int prompt = 2;  // "> "
  const int cursor = 1;
  l.fieldWidth = std::max(
      1, l.rightBox - padding - tui::Width(kModelLabel) - prompt - cursor);
  return l;
}

// The command reports through an ollamaStatusMsg. It returns the default-built message when
// `ollama` is not found on the PATH. It returns installed with an error when `ollama list` cannot
// run or exits with a failure. Otherwise it returns installed, with modelOK telling whether the
// output names qwen3.
tui::Cmd checkOllamaStatusCmd(std::stop_token stop) {
  return [stop = std::move(stop)]() -> tui::Msg {
    base::Result<std::string> path = base::process::LookPath("ollama");
    // A blank path from LookPath counts the same as not found.
    if (!path || base::text::TrimSpace(*path).empty()) return ollamaStatusMsg{};
    // What `ollama list` prints is never shown: only its exit status and
    // whether it names a qwen3 model count.
    // Read up to the bound every tool's output has: past it the run fails.
    const base::process::Command cmd(*path, {"list"}, stop);
    base::answer::Lease lease;
    base::Result<base::process::CombinedResult> run =
        base::process::CombinedOutput(cmd, base::tool::ReadLimits(cmd, lease));
    if (!run || !run->Status.Success()) {
      return ollamaStatusMsg{true, false, base::Error("failed to run `ollama list`")};
    }
    // The match ignores case and needs only a substring, so any listed model whose name contains
    // qwen3 counts as available.
    bool modelOK = base::text::ToLower(run->Output).find("qwen3") != std::string::npos;
    return ollamaStatusMsg{true, modelOK, std::nullopt};
  };
}

std::unique_ptr<Model> Model::New(AppModel& appModel) { return std::make_unique<Model>(appModel); }

// The list starts at 28 by 10 until the first WindowSizeMsg sets its real size. The focus starts
// on the providers, with the field blurred, before loadFromConfig fills in both.
Model::Model(AppModel& appModel) : appModel_(&appModel) {
  tui::ListDelegate delegate;
  delegate.Styles = styles::ListItemLook();
  providerList_ = tui::List({}, delegate, 28, 10);
  providerList_.SetTitle("Providers");
  providerList_.SetShowStatusBar(false);
  providerList_.SetShowHelp(false);
  providerList_.SetFilteringEnabled(false);

  modelInput_.Prompt = "> ";
  modelInput_.Placeholder = "Optional model override";
  modelInput_.Blur();
  focus_ = kFocusProviders;
  loadFromConfig();
}

// Asks any Ollama check still running to stop, through the token every such check was given.
Model::~Model() { stop_.request_stop(); }

// A missing configuration or a blank provider falls back to "ollama". The saved pair is set equal
// to the edited one, so a freshly built view reports no unsaved changes.
void Model::loadFromConfig() {
  std::shared_ptr<const domain::Config> cfg = appModel_->GetConfig();
  if (cfg == nullptr) {
    provider_ = "ollama";
    model_.clear();
  } else {
    provider_ = std::string(base::text::TrimSpace(cfg->AIProvider));
    if (provider_.empty()) provider_ = "ollama";
    model_ = std::string(base::text::TrimSpace(cfg->AIModel));
  }
  savedProvider_ = provider_;
  savedModel_ = model_;
  modelInput_.SetValue(model_);
  refreshProviderItems();
}

// The first item whose id equals provider_ is selected. An unknown provider selects item 0, while
// provider_ keeps its value until syncProviderFromList reads the list.
void Model::refreshProviderItems() {
  std::vector<tui::ListItem> items;
  int selected = -1;
  for (const providerItem& p : providerItems()) {
    if (selected < 0 && p.id == provider_) selected = static_cast<int>(items.size());
    tui::ListItem item;
    item.Title = p.title;
    item.Description = p.description;
    item.Filter = p.id;
    item.Value = p;
    items.push_back(std::move(item));
  }
  providerList_.SetItems(std::move(items));
  providerList_.Select(std::max(0, selected));
}

// Leaves provider_ as it is when nothing is selected or when the item's Value does not hold a
// providerItem.
void Model::syncProviderFromList() {
  const tui::ListItem* item = providerList_.SelectedItem();
  if (item == nullptr) return;
  if (const auto* p = std::any_cast<providerItem>(&item->Value)) provider_ = p->id;
}

// The Ollama check only starts here when the view opens on Ollama. Otherwise updateChoices starts
// it when the list moves onto Ollama.
tui::Cmd Model::Init() {
  if (provider_ == "ollama") return checkOllamaStatusCmd();
  return {};
}

tui::Cmd Model::checkOllamaStatusCmd() const {
  return settings::checkOllamaStatusCmd(stop_.get_token());
}

// A missing configuration gives a command that answers with an error and no config. Otherwise only
// the trimmed provider and model replace their fields in a copy of the configuration in use, and
// every other field of the copy stays as read.
tui::Cmd Model::saveCmd() const {
  std::shared_ptr<const domain::Config> cfg = appModel_->GetConfig();
  if (cfg == nullptr) {
    return [] {
      return tui::Msg(ConfigSavedMsg{nullptr, base::Error("config not available")});
    };
  }
  domain::Config copy = *cfg;
  copy.AIProvider = std::string(base::text::TrimSpace(provider_));
  copy.AIModel = std::string(base::text::TrimSpace(model_));
  return appModel_->SaveConfig(std::move(copy));
}

// Returns true when the key was consumed, with any command left in cmd. discardAsked_ is cleared
// before anything else, so the discard warning covers only the very next key.
bool Model::handleKey(const tui::KeyMsg& key, tui::Cmd& cmd) {
  const bool asked = discardAsked_;
  discardAsked_ = false;
  // Every key that types belongs to the model field while it has the focus.
  if (EditingText() && !key.Text.empty()) return false;
  const std::string& k = key.Key;
  // "b" only gets this far when a key does not type into the field. Inside the field it is text,
  // so there only esc goes back.
  if (k == keys::kBack || k == keys::kEscape) {
    // Changes are never dropped without a word: the first back key says
    // what leaving would discard, the second leaves.
    if (Unsaved() && !asked) {
      discardAsked_ = true;
      return true;
    }
    cmd = [] { return tui::Msg(messages::ViewChangeMsg{"welcome", std::monostate{}}); };
    return true;
  }
  // There are two focuses, so tab and shift+tab both simply toggle between them.
  if (k == keys::kTab || k == keys::kShiftTab) {
    if (focus_ == kFocusProviders) {
      focus_ = kFocusModel;
      (void)modelInput_.Focus();
    } else {
      focus_ = kFocusProviders;
      modelInput_.Blur();
    }
    return true;
  }
  // On the list, enter commits the highlighted provider and moves into the field without saving.
  // In the field, enter saves.
  if (k == keys::kEnter) {
    if (focus_ == kFocusProviders) {
      syncProviderFromList();
      focus_ = kFocusModel;
      (void)modelInput_.Focus();
      return true;
    }
    model_ = std::string(base::text::TrimSpace(modelInput_.Value()));
    cmd = saveCmd();
    return true;
  }
  // Because typed "s" returns earlier while the field is being edited, only ctrl+s saves from
  // there. The list is synced first, so the highlighted provider is the one saved.
  if (k == keys::kSave || k == keys::kCtrlSave) {
    syncProviderFromList();
    model_ = std::string(base::text::TrimSpace(modelInput_.Value()));
    cmd = saveCmd();
    return true;
  }
  return false;
}

tui::Cmd Model::Update(const tui::Msg& msg) {
  if (auto* size = msg.As<tui::WindowSizeMsg>()) {
    width_ = size->Width;
    height_ = size->Height;
    ready_ = true;
    Layout l = layoutFor(width_, height_);
    providerList_.SetSize(l.listWidth, l.listHeight);
    modelInput_.Width = l.fieldWidth;
    return {};
  }
  // A failed save keeps the old saved pair, so the changes still show as unsaved. A successful one
  // takes the normalised values from Config when given, else the current choices.
  if (auto* saved = msg.As<ConfigSavedMsg>()) {
    if (saved->Err) {
      saveErr_ = saved->Err;
      saveStatus_.clear();
    } else {
      saveErr_.reset();
      saveStatus_ = "Configuration saved.";
      if (saved->Config != nullptr) {
        savedProvider_ = std::string(base::text::TrimSpace(saved->Config->AIProvider));
        savedModel_ = std::string(base::text::TrimSpace(saved->Config->AIModel));
      } else {
        savedProvider_ = provider_;
        savedModel_ = model_;
      }
    }
    return {};
  }
  if (auto* status = msg.As<ollamaStatusMsg>()) {
    ollamaChecked_ = true;
    ollamaInstalled_ = status->installed;
    ollamaModelOK_ = status->modelOK;
    ollamaErr_ = status->err;
    return {};
  }
  // A paste does not pass through handleKey, so the discard warning is cleared here instead.
  if (msg.As<tui::PasteMsg>() != nullptr) discardAsked_ = false;
  tui::Cmd cmd = updateChoices(msg);
  // "Configuration saved." is about the choices saved: once they change it
  // would hide that the screen no longer shows what is in use.
  if (Unsaved()) saveStatus_.clear();
  return cmd;
}

// A key that handleKey did not consume goes on to the focused element. Only a move onto "ollama"
// restarts the check, clearing the old result first; moving away leaves it as it was.
tui::Cmd Model::updateChoices(const tui::Msg& msg) {
  if (auto* key = msg.As<tui::KeyMsg>()) {
    tui::Cmd cmd;
    if (handleKey(*key, cmd)) return cmd;
  }
  if (focus_ == kFocusProviders) {
    std::string before = provider_;
    std::vector<tui::Cmd> cmds{providerList_.Update(msg)};
    syncProviderFromList();
    if (provider_ != before && provider_ == "ollama") {
      ollamaChecked_ = false;
      ollamaErr_.reset();
      cmds.push_back(checkOllamaStatusCmd());
    }
    return tui::Batch(std::move(cmds));
  }
  tui::Cmd cmd = modelInput_.Update(msg);
  // model_ follows the field after every message it sees, trimmed, which is what Unsaved and
  // effectiveModel read.
  model_ = std::string(base::text::TrimSpace(modelInput_.Value()));
  return cmd;
}

std::string Model::providerKeyInfo() const {
  if (const char* variable = keyVariable(provider_)) {
    std::string name(variable);
    // Only whether the key is there counts: its value is dropped at once.
    bool set = !base::text::TrimSpace(base::env::Get(variable)).empty();
    if (set) return "API key status: " + name + " is set.";
    return "API key status: missing " + name + ". Set it: export " + name + "=...";
  }
  if (provider_ == "ollama") {
    if (!ollamaChecked_) return "Ollama status: checking installation and qwen3 model...";
    std::string installed = ollamaInstalled_
                                ? std::string("Ollama installed: yes.")
                                : std::string("Ollama installed: no. Install from ") + kOllamaDownload;
    std::string model = ollamaErr_ ? "qwen3 model check: " + ollamaErr_->Text()
                        : ollamaModelOK_ ? std::string("qwen3 model: available.")
                                         : std::string("qwen3 model: missing. Run: ollama pull qwen3");
    return installed + "  " + model;
  }
  return "API key status: not required.";
}

// An explicit model wins. Otherwise the provider's default from config is used, and "(provider
// default)" is shown only when config has none for it.
std::string Model::effectiveModel() const {
  if (!model_.empty()) return model_;
  std::string fallback = config::DefaultModelForProvider(provider_);
  return fallback.empty() ? "(provider default)" : fallback;
}

// Draws nothing until the first WindowSizeMsg has set the size. Provider, model and error texts
// come from the configuration or from a command, so their control characters are stripped before
// they are drawn.
std::string Model::View() {
  if (!ready_) return "";
  Layout l = layoutFor(width_, height_);
  std::string details = "Selected Provider: " + tui::StripControls(provider_) + "\n" +
                        kModelLabel + modelInput_.View() + "\n" +
                        "Effective Model: " + tui::StripControls(effectiveModel()) + "\n" +
                        providerKeyInfo() + "\n" +
                        styles::MutedStyle.Render(focus_ == kFocusModel ? "Focus: model"
                                                                        : "Focus: providers");
  if (saveErr_) {
    details += "\n" + styles::ErrorStyle.Render("Save error: " + tui::StripControls(saveErr_->Text()));
  }
  // Only one status line shows: the discard warning first, then the unsaved notice, then the save
  // confirmation.
  if (discardAsked_) {
    details += "\n" + styles::ErrorStyle.Render("Unsaved changes: esc again discards them.");
  } else if (Unsaved()) {
    details += "\n" + styles::HighlightStyle.Render("Unsaved changes (ctrl+s saves).");
  } else if (!saveStatus_.empty()) {
    details += "\n" + styles::SuccessStyle.Render(saveStatus_);
  }

  std::string boxes = tui::JoinHorizontal(
      tui::kTop, {styles::BoxStyle.Width(l.leftBox).Render(providerList_.View()), "  ",
                  styles::BoxStyle.Width(l.rightBox).Render(details)});
  std::string block = tui::JoinVertical(
      tui::kLeft,
      {styles::TitleStyle.Render("Settings"),
       styles::MutedStyle.Render("Provider/model configuration for analysis commands."), boxes,
       styles::HelpStyle.Render(
           tui::HelpLines(focus_ == kFocusModel ? kFieldHelpParts : kHelpParts, width_))});
  return tui::Place(width_, height_, tui::kLeft, tui::kTop, block);
}

}  // namespace workbench::views::settings
