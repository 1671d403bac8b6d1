// One-level copies of generic JSON objects and of lists of them, as the
// daemon hands progress records between its tasks.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::daemon {

// cloneMap: a new object with the same keys and values; an absent object
// (null) stays absent. Nested values are never changed once built, so a
// value copy serves where sharing them would.
nlohmann::json cloneMap(const nlohmann::json& m);

// cloneSliceMap: a new list of the same length, each element copied by
// cloneMap; an empty list gives an empty, present list.
std::vector<nlohmann::json> cloneSliceMap(const std::vector<nlohmann::json>& list);

// mapsEqual: whether two objects hold the same keys with deeply equal values;
// numbers compare as the double-precision values a decoder holds them as. An
// absent object equals an empty one.
bool mapsEqual(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace vesk::daemon
