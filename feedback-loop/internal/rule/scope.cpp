/*
 * Applies an analysis scope to the scene and character lists. Each entry point builds a target set
 * only for a scope of its own kind that has targets, then walks the list in order and skips
 * entries whose id is not in the set.
 */
#include "internal/rule/scope.h"

#include <string_view>
#include <unordered_set>

namespace vesk::rule {

namespace {

// narrowingTargets: the target set when the scope has this exact kind and at
// least one target; nullopt when the scope does not narrow.
std::optional<std::unordered_set<std::string_view>> narrowingTargets(
    const std::optional<story::Scope>& scope, std::string_view kind) {
  if (!scope || scope->Kind != kind || !scope->Targets || scope->Targets->empty()) {
    return std::nullopt;
  }
  // The views point into the scope's own strings, which outlive the set because the set is used
  // only within the calling function.
  return std::unordered_set<std::string_view>(scope->Targets->begin(), scope->Targets->end());
}

}  // namespace

void forEachScopedScene(const std::vector<story::Scene>& scenes,
                        const std::optional<story::Scope>& scope,
                        const std::function<void(size_t, const story::Scene&)>& fn) {
  auto targets = narrowingTargets(scope, "scene");
  for (size_t i = 0; i < scenes.size(); ++i) {
    if (targets && !targets->count(scenes[i].ID)) continue;
    fn(i, scenes[i]);
  }
}

std::vector<const story::Character*> scopedCharacters(const story::StoryGraph& graph,
                                                      const std::optional<story::Scope>& scope) {
  std::vector<const story::Character*> out;
  if (!graph.Story.Characters) return out;
  auto targets = narrowingTargets(scope, "character");
  for (const story::Character& c : *graph.Story.Characters) {
    if (targets && !targets->count(c.ID)) continue;
    out.push_back(&c);
  }
  return out;
}

}  // namespace vesk::rule
