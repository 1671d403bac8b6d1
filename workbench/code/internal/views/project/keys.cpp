// The view's key operations.
#include <functional>
#include <optional>
#include <vector>

#include "internal/views/project/commands.h"
#include "internal/views/project/model.h"

namespace workbench::views::project {

namespace {

// listSlot: one section's list with its load markers and its load command.
struct listSlot {
  bool& loading;
  std::optional<base::Error>& err;
  bool empty;
  std::function<void()> clear;
  tui::Cmd (Model::*load)();
};

template <class Item>
listSlot slotOf(std::vector<Item>& items, bool& loading, std::optional<base::Error>& err,
                tui::Cmd (Model::*load)()) {
  return {loading, err, items.empty(), [&items] { items.clear(); }, load};
}

// currentSlot: the list of the current section; nullopt for another section.
std::optional<listSlot> currentSlot(Model& m) {
  if (m.currentSection == kSectionScenes) {
    return slotOf(m.scenes, m.scenesLoading, m.scenesErr, &Model::loadScenesCmd);
  }
  if (m.currentSection == kSectionCharacters) {
    return slotOf(m.characters, m.charactersLoading, m.charactersErr, &Model::loadCharactersCmd);
  }
  if (m.currentSection == kSectionLocations) {
    return slotOf(m.locations, m.locationsLoading, m.locationsErr, &Model::loadLocationsCmd);
  }
  return std::nullopt;
}

}  // namespace

tui::Cmd Model::ensureSectionLoadedCmd() {
  std::optional<listSlot> slot = currentSlot(*this);
  // A failed list is not retried here; "r" reloads it.
  if (!slot || slot->loading || slot->err || !slot->empty) return {};
  slot->loading = true;
  return (this->*slot->load)();
}

tui::Cmd Model::refreshCurrentSectionCmd() {
  std::optional<listSlot> slot = currentSlot(*this);
  if (!slot) return {};
  slot->loading = true;
  slot->err.reset();
  slot->clear();
  resetSelection();
  return (this->*slot->load)();
}

}  // namespace workbench::views::project
