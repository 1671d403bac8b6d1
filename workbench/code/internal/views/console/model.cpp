#include "internal/views/console/model.h"

#include <algorithm>
#include <vector>
#include <string>

#include "internal/messages/messages.h"
#include "internal/styles/styles.h"
#include "internal/views/console/keys.h"
#include "tui/ansi.h"
#include "tui/help.h"
#include "tui/style.h"

namespace workbench::views::console {
namespace {

constexpr const char* kEmptyText = "No activity yet.";
const std::vector<std::string> kHelp = {"j/k scroll", "pgup/pgdown page", "r refresh",
                                        "c clear",    "b/esc back",       "q quit"};

// help: the help line wrapped between entries at the terminal's width.
std::string help(int width) { return tui::HelpLines(kHelp, width); }

}  // namespace

Model::Model(AppModel& appModel, base::Clock& clock)
    : appModel_(&appModel), clock_(&clock), viewport_(80, 20) {}

std::unique_ptr<Model> New(AppModel& appModel, base::Clock& clock) {
  return std::make_unique<Model>(appModel, clock);
}

tui::Cmd Model::Init() {
  reload(false);
  return refreshTick();
}

tui::Cmd Model::refreshTick() const {
  return tui::Tick(
      kRefreshInterval, [](base::Time) { return tui::Msg(refreshTickMsg{}); }, *clock_);
}

void Model::reload(bool forceBottom) {
  std::vector<std::string> lines = appModel_->GetActivityHistory();
  // History lines carry outside text (titles, paths, tool output). Lines
  // wider than the pane are wrapped onto the next rows rather than cut, so
  // an error's cause at a line's end can be read.
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\n";
    text += tui::StripControls(lines[i]);
  }
  if (lines.empty()) text = kEmptyText;
  if (viewport_.Width() > 0) text = tui::Wrap(text, viewport_.Width());
  bool wasAtBottom = viewport_.AtBottom();
  lastCount_ = static_cast<int>(lines.size());
  lastLine_ = lines.empty() ? "" : lines.back();
  viewport_.SetContent(text);
  if (forceBottom || wasAtBottom) viewport_.GotoBottom();
}

tui::Cmd Model::Update(const tui::Msg& msg) {
  if (auto* size = msg.As<tui::WindowSizeMsg>()) {
    width_ = size->Width;
    height_ = size->Height;
    ready_ = true;
    // Whether the pane shows the newest lines is read before the resize:
    // a smaller pane would otherwise lose the bottom it was at.
    bool atBottom = viewport_.AtBottom();
    // Besides the pane: the title, subtitle and box rows, and the help's
    // margin and lines.
    viewport_.SetSize(std::max(20, width_ - 4),
                      std::max(6, height_ - 6 - tui::Height(help(width_))));
    reload(atBottom);
    return {};
  }
  if (msg.As<refreshTickMsg>()) {
    std::vector<std::string> lines = appModel_->GetActivityHistory();
    std::string last = lines.empty() ? "" : lines.back();
    if (static_cast<int>(lines.size()) != lastCount_ || last != lastLine_) reload(true);
    return refreshTick();
  }
  if (auto* key = msg.As<tui::KeyMsg>()) {
    const std::string& k = key->Key;
    if (k == keys::kBack || k == keys::kEscape) {
      return [] { return tui::Msg(messages::ConsoleBackMsg{}); };
    }
    if (k == keys::kClear) {
      appModel_->ClearActivityHistory();
      reload(true);
      return {};
    }
    if (k == keys::kRefresh) {
      reload(false);
      return {};
    }
  }
  return viewport_.Update(msg);
}

std::string Model::View() {
  if (!ready_) return "";
  int boxWidth = viewport_.Width() + 2;
  std::string body = tui::JoinVertical(
      tui::kLeft, {styles::TitleStyle.Render("Activity Console"),
                   styles::MutedStyle.Render("Session activity and command history"),
                   styles::BoxStyle.Width(boxWidth).Render(viewport_.View()),
                   styles::HelpStyle.Render(help(width_))});
  return tui::Place(width_, height_, tui::kLeft, tui::kTop, body);
}

}  // namespace workbench::views::console
