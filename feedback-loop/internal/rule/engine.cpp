/*
 * Implements the engine's rule selection and the dispatch of the five rules, plus two of them: the
 * structural checks and the character consistency rule. It also holds the ASCII-only toLower used
 * to compare names and traits. AnalyzeStory runs the enabled graph rules. AnalyzeStoryWithDialogue
 * parses the screenplay once and passes it to AnalyzeStoryWithScreenplay, which appends the
 * enabled screenplay rules after the graph findings. Every finding comes from makeSignal, which
 * draws a fresh id from the engine's generator, and grouped findings follow first appearance so
 * repeated runs list them identically.
 */
#include "internal/rule/engine.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "internal/rule/scope.h"

namespace vesk::rule {

namespace {

// Severity strings stored verbatim in each signal.
constexpr std::string_view kHigh = "high";
constexpr std::string_view kMedium = "medium";
constexpr std::string_view kLow = "low";

// Opposites of the traits a character should not hold together.
constexpr std::pair<std::string_view, std::string_view> kTraitOpposites[] = {
    {"brave", "cowardly"},   {"cowardly", "brave"},   {"honest", "deceitful"},
    {"deceitful", "honest"}, {"kind", "cruel"},       {"cruel", "kind"},
    {"loyal", "treacherous"}, {"treacherous", "loyal"}, {"calm", "aggressive"},
    {"aggressive", "calm"},  {"wise", "foolish"},     {"foolish", "wise"},
};

// Linear search of kTraitOpposites; the argument must already be lowered, since entries are
// lowercase. An unlisted trait gives an empty view, which the caller reads as "no opposite".
std::string_view traitOpposite(std::string_view lowered) {
  for (const auto& [trait, opposite] : kTraitOpposites) {
    if (trait == lowered) return opposite;
  }
  return {};
}

// Relation words that are naturally answered by a different word.
bool isAsymmetricRelation(std::string_view word) {
  // Consulted only for A's own word in step 6. If A says "parent" and B says "friend", A's side is
  // skipped, but B's side still reports the pair because "friend" is not exempt.
  return word == "parent" || word == "child" || word == "mentor" || word == "student" ||
         word == "boss" || word == "employee";
}

}  // namespace

const std::vector<std::string>& builtinRuleIDs() {
  // Built once on first call; this order is the order GetExecutedRules reports.
  static const std::vector<std::string> ids = {
      std::string(kStructuralChecks), std::string(kCharacterConsistency),
      std::string(kDialogueBalance), std::string(kScenePurpose),
      std::string(kPacingAndDensity)};
  return ids;
}

// ASCII bytes take the fast path and only A-Z change. Other bytes are decoded as UTF-8: a valid
// sequence is copied unchanged, so "ÉMILE" becomes "Émile". A byte that decodes to U+FFFD with
// size 1 (invalid) is written as an encoded U+FFFD.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      s.remove_prefix(1);
      continue;
    }
    base::text::Rune r = base::text::DecodeRune(s);
    // A genuine encoded U+FFFD decodes with size 3 and falls to the copy branch unchanged.
    if (r.r == U'\uFFFD' && r.size == 1) {
      base::text::AppendRune(out, U'\uFFFD');
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

// Exclusion is tested first, so an id listed in both Included and Excluded does not run. An empty
// Included list allows every id that is not excluded.
bool Engine::shouldRunRule(std::string_view ruleID) const {
  if (!config_) return true;
  const auto& excluded = config_->Excluded;
  if (std::find(excluded.begin(), excluded.end(), ruleID) != excluded.end()) return false;
  const auto& included = config_->Included;
  if (included.empty()) return true;
  return std::find(included.begin(), included.end(), ruleID) != included.end();
}

// nullopt also results when Included names only unknown ids, for example {"foo"}, since only the
// five builtin ids are tested.
std::optional<std::vector<std::string>> Engine::GetExecutedRules() const {
  std::vector<std::string> enabled;
  for (const std::string& id : builtinRuleIDs()) {
    if (shouldRunRule(id)) enabled.push_back(id);
  }
  if (enabled.empty()) return std::nullopt;
  return enabled;
}

std::vector<signal::Signal> Engine::AnalyzeStory(const story::StoryGraph& graph,
                                                 const std::optional<story::Scope>& scope) const {
  std::vector<signal::Signal> out;
  // Moves each rule's signals onto the end, keeping the rule order structural, then character.
  auto append = [&out](std::vector<signal::Signal> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  };
  if (shouldRunRule(kStructuralChecks)) append(CheckStructure(graph, scope));
  if (shouldRunRule(kCharacterConsistency)) append(CheckCharacterConsistency(graph, scope));
  return out;
}

std::vector<signal::Signal> Engine::AnalyzeStoryWithDialogue(
    const story::StoryGraph& graph, const std::optional<story::Scope>& scope,
    const std::string& screenplayPath) const {
  // An empty path still runs the graph rules, via the nullptr branch.
  if (screenplayPath.empty()) return AnalyzeStoryWithScreenplay(graph, scope, nullptr);
  auto screenplay = story::FountainParser().Parse(screenplayPath);
  // A parse failure is dropped silently: the screenplay rules are skipped and only graph findings
  // come back.
  return AnalyzeStoryWithScreenplay(graph, scope, screenplay.ok() ? &*screenplay : nullptr);
}

std::vector<signal::Signal> Engine::AnalyzeStoryWithScreenplay(
    const story::StoryGraph& graph, const std::optional<story::Scope>& scope,
    const story::Screenplay* screenplay) const {
  // Graph findings always come first, then the screenplay rules in the fixed order.
  std::vector<signal::Signal> out = AnalyzeStory(graph, scope);
  if (screenplay == nullptr) return out;
  auto append = [&out](std::vector<signal::Signal> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  };
  if (shouldRunRule(kDialogueBalance)) append(CheckDialogueBalance(graph, scope, *screenplay));
  if (shouldRunRule(kScenePurpose)) append(CheckScenePurpose(graph, scope, *screenplay));
  if (shouldRunRule(kPacingAndDensity)) {
    append(CheckPacingAndDensity(graph, scope, *screenplay));
  }
  return out;
}

// Each call takes a new id from generator_, so even identical findings carry different SignalIDs;
// fields not set here keep their defaults.
signal::Signal Engine::makeSignal(std::string_view severity, std::string_view domain,
                                  std::string_view scopeKind, std::vector<std::string> targets,
                                  std::string message) const {
  signal::Signal s;
  s.SignalID = generator_.GenerateSignalID();
  s.Severity = std::string(severity);
  s.Domain = std::string(domain);
  s.Scope.Kind = std::string(scopeKind);
  s.Scope.Targets = std::move(targets);
  s.Message = std::move(message);
  return s;
}

std::vector<signal::Signal> Engine::CheckStructure(const story::StoryGraph& graph,
                                                   const std::optional<story::Scope>& scope) const {
  std::vector<signal::Signal> out;
  // A static empty list gives the reference something to bind to when the story has no scene list,
  // without copying the real one.
  static const std::vector<story::Scene> kNoScenes;
  const std::vector<story::Scene>& scenes =
      graph.Story.Scenes ? *graph.Story.Scenes : kNoScenes;

  constexpr std::string_view kDomain = "structure";
  // The scene index is unused; only scenes inside the scope are checked.
  forEachScopedScene(scenes, scope, [&](size_t, const story::Scene& scene) {
    if (scene.ID.empty()) {
      // A scene without an ID is still reported, with a single empty string as its target.
      out.push_back(makeSignal(kHigh, kDomain, "scene", {scene.ID},
                               "Scene is missing required ID field"));
    }
    if (scene.Title.empty()) {
      out.push_back(makeSignal(kMedium, kDomain, "scene", {scene.ID}, "Scene is missing title"));
    }
    if (scene.Type.empty()) {
      out.push_back(
          makeSignal(kMedium, kDomain, "scene", {scene.ID}, "Scene is missing type field"));
    } else if (scene.Type != "scene" && scene.Type != "act" && scene.Type != "sequence") {
      out.push_back(makeSignal(kLow, kDomain, "scene", {scene.ID},
                               "Scene has invalid type: " + scene.Type));
    }
  });

  // The story-level check always looks at the whole story.
  if (scenes.size() > 5) {
    bool hasAct = std::any_of(scenes.begin(), scenes.end(),
                              [](const story::Scene& s) { return s.Type == "act"; });
    if (!hasAct) {
      out.push_back(makeSignal(kLow, kDomain, "story", {},
                               "Story has many scenes but no act breaks - consider organizing "
                               "into acts"));
    }
  }
  return out;
}

std::vector<signal::Signal> Engine::CheckCharacterConsistency(
    const story::StoryGraph& graph, const std::optional<story::Scope>& scope) const {
  std::vector<signal::Signal> out;
  // Pointers into the graph's characters; the graph must outlive every string_view taken from them
  // below.
  const std::vector<const story::Character*> chars = scopedCharacters(graph, scope);
  constexpr std::string_view kDomain = "character";
  constexpr std::string_view kKind = "character";

  // 1. Missing fields.
  for (const story::Character* c : chars) {
    if (c->ID.empty()) {
      out.push_back(makeSignal(kHigh, kDomain, kKind, {c->ID},
                               "Character is missing required ID field"));
    }
    if (c->Name.empty()) {
      out.push_back(makeSignal(kMedium, kDomain, kKind, {c->ID}, "Character is missing name"));
    }
  }

  // 2. Duplicate ids, in the order each id first appears.
  {
    // Keys view the characters' own ID strings. The post-increment returns 0 only on an id's first
    // sighting, which records its order; ids "a","b","a" give one finding, for "a".
    std::unordered_map<std::string_view, size_t> count;
    std::vector<std::string_view> order;
    for (const story::Character* c : chars) {
      if (c->ID.empty()) continue;
      if (count[c->ID]++ == 0) order.push_back(c->ID);
    }
    for (std::string_view id : order) {
      if (count[id] > 1) {
        out.push_back(makeSignal(kHigh, kDomain, kKind, {std::string(id)},
                                 "Duplicate character ID found: " + std::string(id)));
      }
    }
  }

  // 3. Shared names, in the order each name first appears.
  {
    // Names are grouped by exact bytes, and empty IDs are kept in the target list. "Ann"(x1),
    // "Bo"(x2), "Ann"(x3) gives one finding for Ann with targets {x1, x3}.
    std::unordered_map<std::string_view, size_t> groupOf;
    std::vector<std::pair<std::string_view, std::vector<std::string>>> groups;
    for (const story::Character* c : chars) {
      if (c->Name.empty()) continue;
      auto [it, inserted] = groupOf.try_emplace(c->Name, groups.size());
      if (inserted) groups.emplace_back(c->Name, std::vector<std::string>{});
      groups[it->second].second.push_back(c->ID);
    }
    for (auto& [name, ids] : groups) {
      if (ids.size() < 2) continue;
      out.push_back(makeSignal(kMedium, kDomain, kKind, std::move(ids),
                               "Multiple characters share the same name '" + std::string(name) +
                                   "' - verify these are intended duplicates or rename for "
                                   "clarity"));
    }
  }

  // 4. Names that differ only in ASCII capitalisation, grouped by the lowered
  // name, in the order each group first appears.
  {
    struct Group {
      std::string_view firstName;
      bool differs = false;
      std::vector<std::string> ids;
    };
    // Groups are keyed by the lowered name. A group is flagged once any member's name differs
    // byte-wise from its first: "Mary","MARY","Mary" gives one low finding naming all three ids,
    // while "Mary","Mary" alone gives none here, only step 3's.
    std::unordered_map<std::string, size_t> groupOf;
    std::vector<Group> groups;
    for (const story::Character* c : chars) {
      if (c->Name.empty()) continue;
      auto [it, inserted] = groupOf.try_emplace(toLower(c->Name), groups.size());
      if (inserted) groups.push_back(Group{c->Name, false, {}});
      Group& g = groups[it->second];
      if (g.firstName != c->Name) g.differs = true;
      g.ids.push_back(c->ID);
    }
    for (Group& g : groups) {
      if (!g.differs) continue;
      out.push_back(makeSignal(kLow, kDomain, kKind, std::move(g.ids),
                               "Character name has inconsistent capitalization variations - "
                               "verify these refer to the same character"));
    }
  }

  // 5. Contradictory traits: at most one finding per character.
  for (const story::Character* c : chars) {
    // Characters without an ID or without traits are skipped.
    if (c->ID.empty() || !c->Traits || c->Traits->empty()) continue;
    std::unordered_set<std::string> lowered;
    // Lowered so "Brave" and "COWARDLY" still clash. The message quotes the trait as written and
    // the opposite in lowercase.
    for (const std::string& t : *c->Traits) lowered.insert(toLower(t));
    for (const std::string& t : *c->Traits) {
      std::string_view opposite = traitOpposite(toLower(t));
      if (opposite.empty() || !lowered.count(std::string(opposite))) continue;
      out.push_back(makeSignal(kMedium, kDomain, kKind, {c->ID},
                               "Character has contradictory traits: '" + t + "' and '" +
                                   std::string(opposite) + "'"));
      // Stops after the first clash, so a character with several opposing pairs gets one finding.
      break;
    }
  }

  // 6. Relationships that the other side describes differently. A is taken in
  // the order of the character list, B in byte order of A's keys, and each
  // pair is reported once, from the first side that qualifies, so a pair is
  // always named the same way.
  {
    // Only characters with an ID and at least one relationship take part. A duplicate id keeps its
    // first position in order but uses the last character's map.
    std::unordered_map<std::string_view, const std::map<std::string, std::string>*> maps;
    std::vector<std::string_view> order;
    for (const story::Character* c : chars) {
      if (c->ID.empty() || c->Relationships.empty()) continue;
      auto [it, inserted] = maps.try_emplace(c->ID, &c->Relationships);
      if (inserted) {
        order.push_back(c->ID);
      } else {
        it->second = &c->Relationships;  // a later character with the same id wins
      }
    }
    std::set<std::pair<std::string_view, std::string_view>> reported;
    for (std::string_view a : order) {
      // std::map iteration walks B in byte order of A's keys.
      for (const auto& [b, wordAB] : *maps[a]) {
        auto other = maps.find(b);
        // B must itself be a participating character, in scope with relationships, or the pair is
        // skipped.
        if (other == maps.end()) continue;
        auto back = other->second->find(std::string(a));
        if (back == other->second->end()) continue;
        const std::string& wordBA = back->second;
        // The smaller id goes first, so A→B and B→A share one key in reported.
        std::pair<std::string_view, std::string_view> key =
            a < std::string_view(b) ? std::make_pair(a, std::string_view(b))
                                    : std::make_pair(std::string_view(b), a);
        // An exempt or matching word skips without recording the pair, so the other side can still
        // report it. A{B:"friend"} with B{A:"rival"} gives one finding from A's side, with targets
        // {A, B}.
        if (reported.count(key)) continue;
        if (isAsymmetricRelation(wordAB)) continue;
        if (wordAB == wordBA) continue;
        std::string as(a);
        out.push_back(makeSignal(kMedium, "relationships", kKind, {as, b},
                                 "Relationship inconsistency: " + as + " has '" + wordAB +
                                     "' relationship with " + b + ", but " + b + " has '" +
                                     wordBA + "' relationship with " + as));
        reported.insert(key);
      }
    }
  }
  return out;
}

}  // namespace vesk::rule
