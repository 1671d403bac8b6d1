// Per-entity analysis states: syncs, lookups, aggregates, gates and the
// analyze-all permissions.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "internal/views/project/model.h"

namespace workbench::views::project {

namespace {

template <class T>
bool has(const byID<T>& table, std::string_view id) {
  return table.find(id) != table.end();
}

bool flagged(const byID<bool>& table, std::string_view id) {
  auto it = table.find(id);
  return it != table.end() && it->second;
}

// A state a transition set that a sync keeps.
bool survivesSync(const byID<project::sceneProcessState>& states, const std::string& id) {
  auto it = states.find(id);
  return it != states.end() && (it->second == kStateAnalyzing || it->second == kStateFailed);
}

// Removes every entry of `table` whose ID is not in `keep`.
template <class T>
void pruneExcept(byID<T>& table, const std::set<std::string, std::less<>>& keep) {
  std::erase_if(table, [&](const auto& entry) { return !keep.contains(entry.first); });
}

// The tables of one kind, for the code the three kinds share.
template <class Analysis>
struct kindTables {
  const byID<Analysis>& analyses;
  const byID<bool>& indexed;
  const byID<project::sceneProcessState>& states;
};

// The lookup of a character or location. The gate decides only whether a
// run can start: an entity whose analysis is stored (loaded, or named by
// the index) shows it whatever the gate, as the sync does; one without is
// "blocked" while the gate is closed. A stored "blocked" left from before
// is recomputed.
template <class Analysis>
project::sceneProcessState gatedLookup(const kindTables<Analysis>& t, bool gateClosed,
                                       std::string_view id) {
  const bool stored = has(t.analyses, id) || flagged(t.indexed, id);
  if (gateClosed && !stored) return std::string(kStateBlocked);
  if (auto it = t.states.find(id); it != t.states.end() && it->second != kStateBlocked) {
    return it->second;
  }
  if (stored) return std::string(kStateAnalyzed);
  return std::string(kStatePending);
}

// Every ID of `states` that is not in `keep`.
std::vector<std::string> unlisted(const byID<project::sceneProcessState>& states,
                                  const std::set<std::string, std::less<>>& keep) {
  std::vector<std::string> out;
  for (const auto& [id, state] : states) {
    if (!keep.contains(id)) out.push_back(id);
  }
  return out;
}

// The sync of characters or locations.
template <class Item, class Analysis>
void syncGatedKind(Model& m, entityKind kind, const std::vector<Item>& items, bool gateClosed,
                   byID<Analysis>& analyses, const byID<bool>& indexed, byID<std::string>& errs,
                   byID<int64_t>& retries, byID<base::Time>& lastErrors, byID<int64_t>& progress) {
  const byID<project::sceneProcessState>& states = m.stateTable(kind);
  std::set<std::string, std::less<>> listed;
  for (const Item& item : items) {
    listed.insert(item.ID);
    if (survivesSync(states, item.ID)) continue;
    if (has(analyses, item.ID) || flagged(indexed, item.ID)) {
      m.setState(kind, item.ID, kStateAnalyzed);
    } else {
      m.setState(kind, item.ID, gateClosed ? kStateBlocked : kStatePending);
    }
  }
  for (const std::string& id : unlisted(states, listed)) m.eraseState(kind, id);
  pruneExcept(errs, listed);
  pruneExcept(analyses, listed);
  pruneExcept(retries, listed);
  pruneExcept(lastErrors, listed);
  pruneExcept(progress, listed);
}

// allAnalyzed, when given, holds (or is given) whether every scene is
// analyzed, so two gates asked together pass over the scenes once.
std::string gateReason(const Model& m, std::string_view kind,
                       std::optional<bool>* allAnalyzed = nullptr) {
  const std::string k(kind);
  if (!m.ingestedComplete) return "Ingest project before running " + k + " analysis.";
  if (m.scenesLoading) return "Loading scenes before " + k + " analysis.";
  if (m.scenesErr) return "Resolve scene loading errors before " + k + " analysis.";
  if (m.scenes.empty()) return "No scenes available for " + k + " analysis.";
  std::optional<bool> own;
  if (allAnalyzed == nullptr) allAnalyzed = &own;
  if (!allAnalyzed->has_value()) *allAnalyzed = m.allScenesAnalyzedFromState();
  if (!**allAnalyzed) return "Analyze all scenes before running " + k + " analysis.";
  return "";
}


project::sceneProcessState characterState(const Model& m, std::string_view id, bool gateClosed) {
  kindTables<domain::CharacterAnalysis> t{m.characterAnalysisByID, m.characterIndexedByID,
                                          m.characterStateByID};
  return gatedLookup(t, gateClosed, id);
}

project::sceneProcessState locationState(const Model& m, std::string_view id, bool gateClosed) {
  kindTables<domain::LocationAnalysis> t{m.locationAnalysisByID, m.locationIndexedByID,
                                         m.locationStateByID};
  return gatedLookup(t, gateClosed, id);
}

bool noAnalyzeAllRunning(const Model& m) {
  return !m.analyzingAll && !m.analyzingAllCharacters && !m.analyzingAllLocations;
}

}  // namespace

void Model::rebuildSceneAnalysisIndex() {
  if (!ingestedComplete) {
    sceneAnalysisByID.clear();
    return;
  }
  std::set<std::string, std::less<>> listed;
  for (const domain::SceneSummary& s : scenes) listed.insert(s.ID);
  pruneExcept(sceneAnalysisByID, listed);
}

byID<project::sceneProcessState>& Model::stateTable(entityKind kind) {
  switch (kind) {
    case entityKind::character:
      return characterStateByID;
    case entityKind::location:
      return locationStateByID;
    case entityKind::scene:
      break;
  }
  return sceneStateByID;
}

void Model::setState(entityKind kind, const std::string& id, std::string_view state) {
  dropStateTallies();
  byID<project::sceneProcessState>& table = stateTable(kind);
  if (auto it = table.find(id); it != table.end()) {
    it->second = std::string(state);
  } else {
    table.emplace(id, std::string(state));
  }
}

void Model::eraseState(entityKind kind, std::string_view id) {
  dropStateTallies();
  byID<project::sceneProcessState>& table = stateTable(kind);
  if (auto it = table.find(id); it != table.end()) table.erase(it);
}

void Model::settleGates() {
  const gateReasons now = bothGateReasons();
  // The first call only takes note: what came before it was derived by the
  // syncs of the loads themselves.
  const bool characters = settledGates_ && settledGates_->character != now.character;
  const bool locations = settledGates_ && settledGates_->location != now.location;
  settledGates_ = now;
  // The syncs would compute the same reasons again: hand them these.
  std::optional<gateReasons> outer = std::exchange(gateCache_, now);
  if (characters) syncCharacterProcessStates();
  if (locations) syncLocationProcessStates();
  gateCache_ = std::move(outer);
}

void Model::syncSceneProcessStates() {
  if (!ingestedComplete) {
    for (const domain::SceneSummary& s : scenes) {
      setState(entityKind::scene, s.ID, kStateBlocked);
      sceneErrByID.erase(s.ID);
    }
    return;
  }
  std::set<std::string, std::less<>> listed;
  for (const domain::SceneSummary& s : scenes) {
    listed.insert(s.ID);
    if (survivesSync(sceneStateByID, s.ID)) continue;
    const bool stored = has(sceneAnalysisByID, s.ID) || flagged(sceneIndexedByID, s.ID);
    setState(entityKind::scene, s.ID, stored ? kStateAnalyzed : kStatePending);
  }
  for (const std::string& id : unlisted(sceneStateByID, listed)) eraseState(entityKind::scene, id);
  pruneExcept(sceneErrByID, listed);
  pruneExcept(sceneRetryCountByID, listed);
  pruneExcept(sceneLastErrorByID, listed);
  pruneExcept(sceneProgressByID, listed);
}

void Model::syncCharacterProcessStates() {
  const bool closed = !characterAnalysisGateReason().empty();
  syncGatedKind(*this, entityKind::character, characters, closed, characterAnalysisByID,
                characterIndexedByID, characterErrByID, characterRetryCountByID,
                characterLastErrorByID, characterProgressByID);
}

void Model::syncLocationProcessStates() {
  const bool closed = !locationAnalysisGateReason().empty();
  syncGatedKind(*this, entityKind::location, locations, closed, locationAnalysisByID,
                locationIndexedByID, locationErrByID, locationRetryCountByID, locationLastErrorByID,
                locationProgressByID);
}

project::sceneProcessState Model::sceneProcessState(std::string_view id) const {
  if (!ingestedComplete) return std::string(kStateBlocked);
  // Once ingested nothing blocks a scene: a stored "blocked" from before
  // the ingest is recomputed.
  if (auto it = sceneStateByID.find(id);
      it != sceneStateByID.end() && it->second != kStateBlocked) {
    return it->second;
  }
  if (has(sceneAnalysisByID, id) || flagged(sceneIndexedByID, id)) {
    return std::string(kStateAnalyzed);
  }
  return std::string(kStatePending);
}

project::sceneProcessState Model::characterProcessState(std::string_view id) const {
  return characterState(*this, id, !characterAnalysisGateReason().empty());
}

project::sceneProcessState Model::locationProcessState(std::string_view id) const {
  return locationState(*this, id, !locationAnalysisGateReason().empty());
}

bool Model::allScenesAnalyzedFromState() const {
  if (scenes.empty()) return false;
  if (const stateCounts* t = stateTally(entityKind::scene)) return t->allAnalyzed();
  // Counts a frame took of the model as it still is answer as well.
  if (sceneCounts_ && countsKept()) return sceneCounts_->allAnalyzed();
  // The gates ask this after every message. The scan begins at the scene
  // that stopped the last one: during a run that scene is mostly still
  // unfinished, and the answer comes at once instead of after a pass over
  // every scene before it. Any order gives the same answer.
  const size_t n = scenes.size();
  const size_t start = sceneGateScanStart_ < n ? sceneGateScanStart_ : 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t at = (start + i) % n;
    const std::string& id = scenes[at].ID;
    if (base::text::TrimSpace(id).empty() || sceneProcessState(id) != kStateAnalyzed) {
      sceneGateScanStart_ = at;
      return false;
    }
  }
  return true;
}

bool Model::allAnalysisCompleteFromState() const {
  if (!ingestedComplete) return false;
  if (scenesLoading || charactersLoading || locationsLoading) return false;
  if (scenesErr || charactersErr || locationsErr) return false;
  if (scenes.empty()) return false;
  if (const stateCounts* t = stateTally(entityKind::scene)) {
    return t->of(kStateAnalyzed) == t->listed &&
           stateTally(entityKind::character)->of(kStateAnalyzed) ==
               stateTally(entityKind::character)->listed &&
           stateTally(entityKind::location)->of(kStateAnalyzed) ==
               stateTally(entityKind::location)->listed;
  }
  for (const domain::SceneSummary& s : scenes) {
    if (sceneProcessState(s.ID) != kStateAnalyzed) return false;
  }
  // The gates read every scene: ask them once, not once per entity.
  const bool charactersClosed = !characterAnalysisGateReason().empty();
  for (const domain::CharacterSummary& c : characters) {
    if (characterState(*this, c.ID, charactersClosed) != kStateAnalyzed) return false;
  }
  const bool locationsClosed = !locationAnalysisGateReason().empty();
  for (const domain::LocationSummary& l : locations) {
    if (locationState(*this, l.ID, locationsClosed) != kStateAnalyzed) return false;
  }
  return true;
}

bool Model::hasAnyAnalysisFromState() const {
  if (stateTally(entityKind::scene) != nullptr) {
    for (entityKind kind : {entityKind::scene, entityKind::character, entityKind::location}) {
      if (stateTally(kind)->of(kStateAnalyzed) > 0) return true;
    }
    return false;
  }
  for (const domain::SceneSummary& s : scenes) {
    if (sceneProcessState(s.ID) == kStateAnalyzed) return true;
  }
  if (!characters.empty()) {
    const bool closed = !characterAnalysisGateReason().empty();
    for (const domain::CharacterSummary& c : characters) {
      if (characterState(*this, c.ID, closed) == kStateAnalyzed) return true;
    }
  }
  if (!locations.empty()) {
    const bool closed = !locationAnalysisGateReason().empty();
    for (const domain::LocationSummary& l : locations) {
      if (locationState(*this, l.ID, closed) == kStateAnalyzed) return true;
    }
  }
  return false;
}

// The gates are asked after every message, and once every scene is analyzed
// (the whole tail of a run of "A") each pass goes over every scene.
Model::gateReasons Model::bothGateReasons() const {
  std::optional<bool> allAnalyzed;
  std::string character = gateReason(*this, "character", &allAnalyzed);
  return gateReasons{std::move(character), gateReason(*this, "location", &allAnalyzed)};
}

std::string Model::characterAnalysisGateReason() const {
  if (gateCache_) return gateCache_->character;
  return gateReason(*this, "character");
}

std::string Model::locationAnalysisGateReason() const {
  if (gateCache_) return gateCache_->location;
  return gateReason(*this, "location");
}

Model::gateScope::gateScope(const Model& m, bool frame)
    : m_(m), owner_(!m.gateCache_), frame_(frame) {
  if (!owner_) return;
  // The gates read the scenes' counts, which read no gate; the characters'
  // and locations' counts are taken once the reasons are held.
  m.countsScoped_ = true;
  if (!m.countsKept()) m.dropStateTallies();
  m.gateCache_ = m.bothGateReasons();
  if (m.countedGates_ != *m.gateCache_) {
    m.characterCounts_.reset();
    m.locationCounts_.reset();
    m.countedGates_ = *m.gateCache_;
  }
}

Model::gateScope::~gateScope() {
  if (!owner_) return;
  m_.gateCache_.reset();
  m_.countsScoped_ = false;
  if (frame_ && m_.changing_ == 0) {
    m_.framed_ = true;
    m_.countedShape_ = m_.currentShape();
  } else if (!m_.framed_) {
    // What this scope counted for itself goes with it; what a frame kept,
    // and this scope added to, stays.
    m_.dropStateTallies();
  }
}

Model::changeScope::changeScope(Model& m) : m_(m) { ++m_.changing_; }

Model::changeScope::~changeScope() {
  --m_.changing_;
  m_.dropStateTallies();
}

Model::tableShape Model::currentShape() const {
  auto at = [](const auto& items) { return reinterpret_cast<uintptr_t>(items.data()); };
  return {scenes.size(),
          at(scenes),
          characters.size(),
          at(characters),
          locations.size(),
          at(locations),
          sceneAnalysisByID.size(),
          characterAnalysisByID.size(),
          locationAnalysisByID.size(),
          sceneIndexedByID.size(),
          characterIndexedByID.size(),
          locationIndexedByID.size(),
          sceneStateByID.size(),
          characterStateByID.size(),
          locationStateByID.size(),
          ingestedComplete ? 1u : 0u};
}

bool Model::countsKept() const {
  return framed_ && changing_ == 0 && countedShape_ == currentShape();
}

void Model::dropStateTallies() const {
  framed_ = false;
  sceneCounts_.reset();
  characterCounts_.reset();
  locationCounts_.reset();
  activeCounts_.reset();
  indexedCounts_.reset();
}

const Model::stateCounts* Model::stateTally(entityKind kind) const {
  if (!countsScoped_) return nullptr;
  auto tally = [](const auto& items, auto stateOf, bool checkBlank) {
    stateCounts c;
    for (const auto& item : items) {
      ++c.byState[stateOf(item.ID)];
      if (checkBlank && base::text::TrimSpace(item.ID).empty()) c.blankID = true;
    }
    c.listed = static_cast<int64_t>(items.size());
    return c;
  };
  switch (kind) {
    case entityKind::scene:
      if (!sceneCounts_) {
        sceneCounts_ = tally(
            scenes, [this](const std::string& id) { return sceneProcessState(id); }, true);
      }
      return &*sceneCounts_;
    case entityKind::character:
      if (!characterCounts_) {
        const bool closed = !characterAnalysisGateReason().empty();
        characterCounts_ = tally(
            characters, [&](const std::string& id) { return characterState(*this, id, closed); },
            false);
      }
      return &*characterCounts_;
    case entityKind::location:
      if (!locationCounts_) {
        const bool closed = !locationAnalysisGateReason().empty();
        locationCounts_ = tally(
            locations, [&](const std::string& id) { return locationState(*this, id, closed); },
            false);
      }
      return &*locationCounts_;
  }
  return nullptr;
}

bool Model::canAnalyzeAllScenes() const {
  return !detailOpen && currentSection == kSectionScenes && ingestedComplete &&
         noAnalyzeAllRunning(*this) && !scenesLoading && !scenesErr && !scenes.empty();
}

bool Model::canAnalyzeAllCharacters() const {
  return !detailOpen && currentSection == kSectionCharacters &&
         characterAnalysisGateReason().empty() && noAnalyzeAllRunning(*this) &&
         !charactersLoading && !charactersErr && !characters.empty();
}

bool Model::canAnalyzeAllLocations() const {
  return !detailOpen && currentSection == kSectionLocations &&
         locationAnalysisGateReason().empty() && noAnalyzeAllRunning(*this) && !locationsLoading &&
         !locationsErr && !locations.empty();
}

}  // namespace workbench::views::project
