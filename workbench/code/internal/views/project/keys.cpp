// The view's keys: the pane's scroll keys, the key table, and the
// operations the keys call.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "internal/messages/messages.h"

#include "internal/views/project/commands.h"
#include "internal/views/project/model.h"

namespace workbench::views::project {

namespace {

// listSlot: one section's list with its load markers and its load command.
struct listSlot {
  // These are references into the Model, so setting loading or resetting err through the slot
  // changes the section's own fields.
  bool& loading;
  std::optional<base::Error>& err;
  // Taken when the slot is built; it does not follow later changes to the list.
  bool empty;
  // Clears the very list the slot was built from, through the reference the lambda holds.
  std::function<void()> clear;
  // Called on the Model with ->*, for example &Model::loadScenesCmd for scenes.
  tui::Cmd (Model::*load)();
};

template <class Item>
listSlot slotOf(std::vector<Item>& items, bool& loading, std::optional<base::Error>& err,
                tui::Cmd (Model::*load)()) {
  // The slot refers to items and to the markers, so it must not outlive the Model it was built
  // from.
  return {loading, err, items.empty(), [&items] { items.clear(); }, load};
}

// currentSlot: the list of the current section; nullopt for another section.
std::optional<listSlot> currentSlot(Model& m) {
  // Sections are matched by name. Any other section yields nullopt, and both callers then return
  // no command.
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
  // Marked as loading before the command is made, so a second call before the load ends returns no
  // command instead of loading twice.
  slot->loading = true;
  return (this->*slot->load)();
}

tui::Cmd Model::refreshCurrentSectionCmd() {
  std::optional<listSlot> slot = currentSlot(*this);
  if (!slot) return {};
  // Unlike ensureSectionLoadedCmd, this loads whatever the state: an earlier error is dropped and
  // the list emptied, so stale rows are not shown while it reloads.
  slot->loading = true;
  slot->err.reset();
  slot->clear();
  // The selection is reset because the rows it pointed at were just cleared.
  resetSelection();
  return (this->*slot->load)();
}

}  // namespace workbench::views::project

namespace workbench::views::project {

// Ingest can start only when none is running and none has completed.
bool Model::canIngest() const { return !ingestedComplete && !ingesting; }

tui::Cmd Model::activateNavItem() {
  static constexpr std::string_view kSections[] = {kSectionScenes, kSectionCharacters,
                                                   kSectionLocations};
  // navCursor indexes kSections: 0 is scenes, 1 characters, 2 locations. Outside that range the
  // section stays as it is, but the pane and selection are still reset.
  if (navCursor >= 0 && navCursor < 3) {
    applyUI(reduceUI(uiSnapshot(), uiSetSectionAction{std::string(kSections[navCursor])}));
  }
  clearDetail();
  resetSelection();
  return ensureSectionLoadedCmd();
}

namespace {

// The start of one character or location analysis, or its refusal by the
// kind's gate. `refreshPane` redraws the pane when it is the pane's item.
template <class Start>
tui::Cmd startGated(Model& m, const std::string& id, const std::string& gate, bool& analyzing,
                    std::optional<base::Error>& submitErr, entityKind kind, bool refreshPane,
                    Start start) {
  // A non-empty gate is the refusal reason. It becomes the submit error and the item is marked
  // blocked, with no run begun.
  if (!gate.empty()) {
    submitErr = base::Error(gate);
    m.setState(kind, id, kStateBlocked);
    if (refreshPane) m.refreshDetailContent();
    return {};
  }
  // The flag is set before beginRun, so the caller's analyzing check refuses a second start while
  // this one runs.
  analyzing = true;
  submitErr.reset();
  const int64_t run = m.beginRun(kind, false, {id});
  if (refreshPane) m.refreshDetailContent();
  return start(id, run);
}

}  // namespace

tui::Cmd Model::analyzeSelectedCmd() {
  std::string id;
  section kind;
  // kind is set on both branches below before it is read.
  if (detailOpen) {
    // The pane's item, by its ID as stored.
    id = detailID;
    kind = detailType;
  } else {
    kind = currentSection;
    // Gives the trimmed row ID at the cursor. An out-of-range cursor, for example -1, or 3 in a
    // list of size 3, gives an empty ID.
    auto rowID = [&](const auto& list) -> std::string {
      if (cursor < 0 || cursor >= static_cast<int64_t>(list.size())) return "";
      return std::string(base::text::TrimSpace(list[static_cast<size_t>(cursor)].ID));
    };
    if (kind == kSectionScenes) id = rowID(scenes);
    if (kind == kSectionCharacters) id = rowID(characters);
    if (kind == kSectionLocations) id = rowID(locations);
  }
  // With no item, no run starts and no flag is set.
  if (id.empty()) return {};
  if (kind == kSectionScenes) {
    // Scenes need a completed ingest and have no gate, and only one scene analysis runs at a time.
    if (!ingestedComplete || analyzingScene) return {};
    analyzingScene = true;
    analyzeErr.reset();
    const int64_t run = beginRun(entityKind::scene, false, {id});
    if (detailOpen) refreshDetailContent();
    return analyzeSceneCmd(id, run);
  }
  if (kind == kSectionCharacters) {
    // Refused silently while one is running, whereas a gate refusal records its reason and marks
    // the item blocked.
    if (analyzingCharacter) return {};
    return startGated(
        *this, id, characterAnalysisGateReason(), analyzingCharacter, characterAnalyzeErr,
        entityKind::character, detailOpen,
        [this](const std::string& i, int64_t run) { return analyzeCharacterCmd(i, run); });
  }
  if (kind == kSectionLocations) {
    if (analyzingLocation) return {};
    return startGated(
        *this, id, locationAnalysisGateReason(), analyzingLocation, locationAnalyzeErr,
        entityKind::location, detailOpen,
        [this](const std::string& i, int64_t run) { return analyzeLocationCmd(i, run); });
  }
  return {};
}

tui::Cmd Model::leave() {
  // The ping, event stream, watcher and package guard are stopped before the view is marked left.
  stopDaemonPing();
  stopVESKEventStream();
  stopProjectWatcher();
  stopPackageGuard();
  left = true;
  // The switch to the welcome view is sent as a message when the returned command runs.
  return [] { return tui::Msg(messages::ViewChangeMsg{"welcome", std::monostate{}}); };
}

tui::Cmd Model::refreshAll() {
  refreshPipelineStatus();
  std::vector<tui::Cmd> cmds;
  cmds.push_back(reloadSummaryCmd());
  cmds.push_back(refreshCurrentSectionCmd());
  cmds.push_back(loadAnalysisIndexCmd());
  // The graph summary is loaded only after a completed ingest; before that, any old summary is
  // cleared instead.
  if (ingestedComplete) {
    graphSummaryLoading = true;
    cmds.push_back(loadGraphSummaryCmd());
  } else {
    clearGraphSummary();
  }
  // What the panes kept is read again: the open one now, the others when
  // they open.
  sceneRecordByID.clear();
  characterRelatedByID.clear();
  locationRelatedByID.clear();
  // Runs after the clears above, so the open pane cannot be served from the dropped records.
  cmds.push_back(startDetailLoads(true));
  return tui::Batch(std::move(cmds));
}

namespace {

template <class Item>
std::vector<std::string> listedIDs(const std::vector<Item>& items) {
  // Collects the IDs as stored, untrimmed and in list order, to give each bulk run its items.
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const Item& item : items) ids.push_back(item.ID);
  return ids;
}

}  // namespace

tui::Cmd Model::handleKey(const tui::KeyMsg& key) {
  const std::string& k = key.Key;
  // A notice is read by the time the next key comes.
  notice.clear();
  // With the pane open, its scroll keys are taken first, so up/k and down/j never reach list
  // movement then.
  if (detailOpen) {
    // The pane's own scroll keys; its viewport's key map (where "b" pages
    // up) is not used.
    if (k == "up" || k == "k") {
      detailViewport.LineUp();
      return {};
    }
    if (k == "down" || k == "j") {
      detailViewport.LineDown();
      return {};
    }
    if (k == "pgup") {
      detailViewport.PageUp();
      return {};
    }
    if (k == "pgdown") {
      detailViewport.PageDown();
      return {};
    }
    if (k == "ctrl+u") {
      detailViewport.HalfPageUp();
      return {};
    }
    if (k == "ctrl+d") {
      detailViewport.HalfPageDown();
      return {};
    }
  }
  // esc and b close the pane when it is open; otherwise they leave the view.
  if (k == "esc" || k == "b") {
    if (!detailOpen) return leave();
    clearDetail();
    return {};
  }
  if (k == "s" || k == "c" || k == "l") {
    // s, c and l map to nav entries 0, 1 and 2, the same order as kSections in activateNavItem.
    const int64_t entry = k == "s" ? 0 : k == "c" ? 1 : 2;
    const std::string_view name = entry == 0   ? kSectionScenes
                                  : entry == 1 ? kSectionCharacters
                                               : kSectionLocations;
    applyUI(reduceUI(uiSnapshot(), uiSetSectionAction{std::string(name)}));
    // Each action is reduced from a fresh snapshot, so the nav-cursor step sees the section just
    // set.
    applyUI(reduceUI(uiSnapshot(), uiSetNavCursorAction{entry}));
    clearDetail();
    resetSelection();
    return ensureSectionLoadedCmd();
  }
  if (k == "r") {
    // Without its daemon the view has nothing to follow: "r" starts one too.
    if (lacksDaemon()) return tui::Batch({refreshAll(), startDaemonNow()});
    return refreshAll();
  }
  if (k == "i") {
    // ingesting is set here, so a second "i" is refused by canIngest until the ingest ends.
    if (!canIngest()) return {};
    ingesting = true;
    ingestErr.reset();
    return ingestGraphCmd();
  }
  if (k == "a") return analyzeSelectedCmd();
  if (k == "A") {
    if (!canAnalyzeAllScenes()) return {};
    analyzingAll = true;
    analyzeAllErr.reset();
    // Each bulk run covers the IDs listed when the key is pressed, not rows loaded later.
    return analyzeAllScenesCmd(beginRun(entityKind::scene, true, listedIDs(scenes)));
  }
  if (k == "C") {
    if (!canAnalyzeAllCharacters()) return {};
    analyzingAllCharacters = true;
    analyzeAllCharactersErr.reset();
    return analyzeAllCharactersCmd(beginRun(entityKind::character, true, listedIDs(characters)));
  }
  if (k == "L") {
    if (!canAnalyzeAllLocations()) return {};
    analyzingAllLocations = true;
    analyzeAllLocationsErr.reset();
    return analyzeAllLocationsCmd(beginRun(entityKind::location, true, listedIDs(locations)));
  }
  if (k == "tab" || k == "right") {
    applyUI(reduceUI(uiSnapshot(), uiSetFocusAction{kFocusContent}));
    return {};
  }
  if (k == "left" || k == "shift+tab") {
    applyUI(reduceUI(uiSnapshot(), uiSetFocusAction{kFocusSidebar}));
    return {};
  }
  // Reached with the pane open only for keys other than its scroll keys. Here up, k, down and j
  // move the nav entry or the row, depending on focus.
  if (k == "up" || k == "k" || k == "down" || k == "j") {
    const int64_t delta = (k == "up" || k == "k") ? -1 : 1;
    if (focus == kFocusSidebar) {
      moveNav(delta);
    } else {
      moveSelection(delta);
    }
    return {};
  }
  // enter activates the nav item when the sidebar has focus; otherwise it opens the selected row's
  // detail.
  if (k == "enter") return focus == kFocusSidebar ? activateNavItem() : openSelectedDetail();
  return {};
}

}  // namespace workbench::views::project
