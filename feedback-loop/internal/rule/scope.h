// How an analysis scope narrows the rules: a scene scope narrows the rules
// that walk scenes, a character scope the character rule. Any other scope
// (another kind, no targets, none at all) leaves the whole story.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "internal/story/event.h"
#include "internal/story/graph.h"

namespace vesk::rule {

// forEachScopedScene: calls fn(position, scene) for each scene the scope
// selects, in list order; position counts in the whole list from 0. Each
// scene is visited once however often its id is listed.
void forEachScopedScene(const std::vector<story::Scene>& scenes,
                        const std::optional<story::Scope>& scope,
                        const std::function<void(size_t, const story::Scene&)>& fn);

// scopedCharacters: the graph's characters the scope selects, in graph order.
// The pointers point into `graph`.
std::vector<const story::Character*> scopedCharacters(const story::StoryGraph& graph,
                                                      const std::optional<story::Scope>& scope);

}  // namespace vesk::rule
