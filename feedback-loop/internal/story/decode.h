// Record decoding helpers shared by the story readers (not part of the API).
//
// They follow the standard record rules on top of base::json: an object fills
// the record field by field, null leaves a record as it was and resets a list
// or map to absent, any other JSON type fails the whole read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/json.h"

namespace vesk::story::detail {

// WrongType: see base::json::TypeMismatch.
inline base::Error WrongType(const nlohmann::json& v, std::string_view typeName) {
  return base::json::TypeMismatch(v, typeName);
}

// DecodeRecord: fields(obj) for an object, nothing for null, an error else.
template <class Fn>
base::Status DecodeRecord(const nlohmann::json& v, std::string_view typeName, Fn fields) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return WrongType(v, typeName);
  return fields(v);
}

// DecodeList: a JSON array into a present list (each element through
// decodeElem, starting from a default value); null makes the list absent.
template <class T, class Fn>
base::Status DecodeList(const nlohmann::json& v, std::string_view typeName,
                        std::optional<std::vector<T>>& out, Fn decodeElem) {
  if (v.is_null()) {
    out.reset();
    return base::Status::Ok();
  }
  if (!v.is_array()) return WrongType(v, typeName);
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    T item{};
    if (base::Status s = decodeElem(e, item); !s.ok()) return s;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return base::Status::Ok();
}

// TakeFreeObject: moves a free-form JSON object out of v; null makes it
// absent (a JSON null value), any other type fails.
inline base::Status TakeFreeObject(nlohmann::json& v, nlohmann::json& out) {
  if (v.is_null()) {
    out = nullptr;
    return base::Status::Ok();
  }
  if (!v.is_object()) return WrongType(v, "map[string]interface {}");
  out = std::move(v);
  return base::Status::Ok();
}

// WriteString: list element writer for lists of text.
inline void WriteString(base::json::Writer& w, const std::string& s) { w.String(s); }

}  // namespace vesk::story::detail
