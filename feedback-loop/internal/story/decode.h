// Decoding helpers of the event reader (not part of the API), for the one
// record that moves its free-form members out of the parsed line instead of
// copying them; every other record is declared with base/record.h.
//
// An object fills the record field by field, null leaves it as it was, any
// other JSON type fails the whole read.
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

}  // namespace vesk::story::detail
