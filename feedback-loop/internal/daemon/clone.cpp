#include "internal/daemon/clone.h"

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

nlohmann::json cloneMap(const nlohmann::json& m) { return m; }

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
