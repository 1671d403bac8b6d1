// The view's key operations.
#include "internal/views/project/commands.h"
#include "internal/views/project/model.h"

namespace workbench::views::project {

tui::Cmd Model::ensureSectionLoadedCmd() {
  if (currentSection == kSectionScenes) {
    if (scenesLoading || scenesErr || !scenes.empty()) return {};
    scenesLoading = true;
    return loadScenesCmd();
  }
  if (currentSection == kSectionCharacters) {
    if (charactersLoading || charactersErr || !characters.empty()) return {};
    charactersLoading = true;
    return loadCharactersCmd();
  }
  if (currentSection == kSectionLocations) {
    if (locationsLoading || locationsErr || !locations.empty()) return {};
    locationsLoading = true;
    return loadLocationsCmd();
  }
  return {};
}

tui::Cmd Model::refreshCurrentSectionCmd() {
  if (currentSection == kSectionScenes) {
    scenesLoading = true;
    scenesErr.reset();
    scenes.clear();
    resetSelection();
    return loadScenesCmd();
  }
  if (currentSection == kSectionCharacters) {
    charactersLoading = true;
    charactersErr.reset();
    characters.clear();
    resetSelection();
    return loadCharactersCmd();
  }
  if (currentSection == kSectionLocations) {
    locationsLoading = true;
    locationsErr.reset();
    locations.clear();
    resetSelection();
    return loadLocationsCmd();
  }
  return {};
}

}  // namespace workbench::views::project
