#include "internal/daemon/clone.h"

#include <utility>
#include <vector>

namespace vesk::daemon {

namespace {

bool deepEqual(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::array:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!deepEqual(a[i], b[i])) return false;
      }
      return true;
    case nlohmann::json::value_t::object:
      return mapsEqual(a, b);
    default:
      return a == b;
  }
}

}  // namespace

nlohmann::json cloneMap(const nlohmann::json& m) {
  // Copied with a stack of its own rather than by nlohmann's recursive copy:
  // a request's params may nest as deeply as the request reader allows, and
  // the reader's thread may have a small stack.
  if (!m.is_structured()) return m;
  nlohmann::json out = m.is_object() ? nlohmann::json::object() : nlohmann::json::array();
  std::vector<std::pair<const nlohmann::json*, nlohmann::json*>> todo{{&m, &out}};
  auto place = [&todo](const nlohmann::json& from, nlohmann::json& to) {
    if (from.is_object()) {
      to = nlohmann::json::object();
      todo.emplace_back(&from, &to);
    } else if (from.is_array()) {
      to = nlohmann::json::array();
      todo.emplace_back(&from, &to);
    } else {
      to = from;
    }
  };
  while (!todo.empty()) {
    auto [from, to] = todo.back();
    todo.pop_back();
    if (from->is_object()) {
      // Members of an object stay where they are as others are added.
      for (auto it = from->begin(); it != from->end(); ++it) place(it.value(), (*to)[it.key()]);
    } else {
      // An array is given its full size first, so its elements stay put.
      auto& items = to->get_ref<nlohmann::json::array_t&>();
      items.resize(from->size());
      for (size_t i = 0; i < items.size(); ++i) place((*from)[i], items[i]);
    }
  }
  return out;
}

std::vector<nlohmann::json> cloneSliceMap(const std::vector<nlohmann::json>& list) {
  std::vector<nlohmann::json> out;
  out.reserve(list.size());
  for (const nlohmann::json& m : list) out.push_back(cloneMap(m));
  return out;
}

bool mapsEqual(const nlohmann::json& a, const nlohmann::json& b) {
  size_t na = a.is_object() ? a.size() : 0;
  size_t nb = b.is_object() ? b.size() : 0;
  if (na != nb) return false;
  if (na == 0) return true;
  for (auto it = a.begin(); it != a.end(); ++it) {
    auto other = b.find(it.key());
    if (other == b.end() || !deepEqual(it.value(), *other)) return false;
  }
  return true;
}

}  // namespace vesk::daemon
