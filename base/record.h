// Records declared once: a record lists its JSON members a single time, and
// both the writer and the decoder walk that list with Go's rules (base/json.h).
//
//   struct Scope {
//     std::string Kind;
//     std::optional<std::vector<std::string>> Targets;  // absent: null; empty: []
//     std::string Note;                                  // left out when empty
//
//     static constexpr auto JSONRecord() {
//       using base::json::Member;
//       return base::json::Record<Scope>("signal.Scope",  // type name in errors
//                                        Member("kind", &Scope::Kind),
//                                        Member("targets", &Scope::Targets),
//                                        Member("note", &Scope::Note, base::json::kOmitEmpty));
//     }
//   };
//
//   base::json::Writer w;
//   base::json::WriteJSON(w, Scope{"scene", {}, ""});  // {"kind":"scene","targets":null}
//   Scope s;
//   base::Status st = base::json::DecodeJSON(value, s);
//
// Writing: members in declared order; a member marked kOmitEmpty is left out
// when empty as Go's omitempty judges it ("" / 0 / false / an empty list or
// map / an absent optional); std::optional is null when absent; std::map
// objects have their keys in byte order (empty: {}); base::Time is RFC 3339
// with nanoseconds.
//
// Decoding: a JSON null leaves the record (or member) as it was; another JSON
// type than the record's object fails with "json: cannot unmarshal <type> into
// Go value of type <name>"; unknown keys are ignored; a key matching only
// without regard to case fills the member (see Find); integer members reject
// 1.0; lists and map elements are decoded into fresh values; a nested record
// or a present optional record is filled in place. The first failure fails the
// whole read.
//
// Member types: std::string, bool, integers, double, base::Time,
// nlohmann::json (free-form), other records, std::vector, std::optional and
// std::map<std::string, ...> of those, and any type with its own
// WriteJSON(Writer&, const T&) and DecodeJSON(const nlohmann::json&, T&)
// found next to it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/json.h"
#include "base/time.h"

namespace base::json {

enum OmitRule { kAlways, kOmitEmpty };

// MemberDesc: one member of record T: its key, where it lives, when it is left
// out, and (rarely needed) the Go type name its errors use when the derived
// one would differ.
template <class T, class M>
struct MemberDesc {
  using Type = M;
  std::string_view key;
  M T::*member;
  OmitRule omit = kAlways;
  std::string_view goType = {};
};

template <class T, class M>
constexpr MemberDesc<T, M> Member(std::string_view key, M T::*member, OmitRule omit = kAlways,
                                  std::string_view goType = {}) {
  return MemberDesc<T, M>{key, member, omit, goType};
}

// RecordDesc: the type name errors use and the members in encoding order.
template <class T, class... Members>
struct RecordDesc {
  std::string_view goType;
  std::tuple<Members...> members;
};

template <class T, class... M>
constexpr RecordDesc<T, MemberDesc<T, M>...> Record(std::string_view goType,
                                                    MemberDesc<T, M>... members) {
  return {goType, std::tuple<MemberDesc<T, M>...>(members...)};
}

// IsRecord: T declares its members with a static JSONRecord().
template <class T>
concept IsRecord = requires { T::JSONRecord(); };

template <IsRecord T>
void WriteJSON(Writer& w, const T& record);
template <IsRecord T>
Status DecodeJSON(const nlohmann::json& v, T& record);

// WriteValue / DecodeValue: one value of any member type (a record, a list of
// records, an optional list of text...) with the same rules, for values that
// are not members of a record. `goType` names the type in a mismatch error
// when the derived name would not do.
template <class T>
void WriteValue(Writer& w, const T& v);
template <class T>
Status DecodeValue(const nlohmann::json& v, T& out, std::string_view goType = {});

// Encode: the compact encoding of one record.
template <IsRecord T>
std::string Encode(const T& record) {
  Writer w;
  WriteJSON(w, record);
  return w.Take();
}

// ---- implementation ----------------------------------------------------------

namespace record_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// GoTypeName: how Go's errors name the type a member decodes into.
template <class T>
std::string GoTypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "time.Time";
  } else if constexpr (IsRecord<T>) {
    return std::string(T::JSONRecord().goType);
  } else if constexpr (IsOptional<T>::value) {
    return GoTypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + GoTypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + GoTypeName<typename T::mapped_type>();
  } else {
    return "interface {}";
  }
}

// IsEmpty: Go's omitempty test.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    // An absent list or a present empty one: a Go slice of length 0.
    if constexpr (IsVector<typename T::value_type>::value) return !v || v->empty();
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_null();
  } else {
    return false;  // records and times are never empty for omitempty
  }
}

template <class T>
Error Mismatch(const nlohmann::json& v, std::string_view goType) {
  return TypeMismatch(v, goType.empty() ? GoTypeName<T>() : std::string(goType));
}

}  // namespace record_detail

template <class T>
void WriteValue(Writer& w, const T& v) {
  using namespace record_detail;
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (kIsInteger<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Float(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    w.String(v.FormatRFC3339Nano());
  } else if constexpr (std::is_same_v<T, nlohmann::json> ||
                       std::is_same_v<T, nlohmann::ordered_json>) {
    w.Value(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      w.Null();
    } else {
      WriteValue(w, *v);
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, e);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [key, e] : v) {
      w.Key(key);
      WriteValue(w, e);
    }
    w.EndObject();
  } else {
    WriteJSON(w, v);  // a record, or a type with its own writer
  }
}

template <class T>
Status DecodeValue(const nlohmann::json& v, T& out, std::string_view goType) {
  using namespace record_detail;
  if (v.is_null()) return Status::Ok();
  if constexpr (std::is_same_v<T, std::string>) {
    return GetString(v, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return GetBool(v, out);
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int>) {
    return GetInt(v, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return GetFloat(v, out);
  } else if constexpr (std::is_same_v<T, Time>) {
    return GetTime(v, out);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = v;
    return Status::Ok();
  } else if constexpr (IsOptional<T>::value) {
    // Filled in place when present, as Go fills what a pointer points at;
    // assigned only once the whole value decoded.
    typename T::value_type value = out.value_or(typename T::value_type{});
    BASE_RETURN_IF_ERROR(DecodeValue(v, value, goType));
    out = std::move(value);
    return Status::Ok();
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return Mismatch<T>(v, goType);
    T list;
    list.reserve(v.size());
    for (const auto& e : v) {
      typename T::value_type item{};
      BASE_RETURN_IF_ERROR(DecodeValue(e, item));
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return Status::Ok();
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_object()) return Mismatch<T>(v, goType);
    // Members are added to what the map holds, once every one decoded.
    T read;
    for (const auto& [key, e] : v.items()) {
      typename T::mapped_type item{};
      BASE_RETURN_IF_ERROR(DecodeValue(e, item));
      read[key] = std::move(item);
    }
    for (auto& [key, item] : read) out[key] = std::move(item);
    return Status::Ok();
  } else {
    return DecodeJSON(v, out);  // a record, or a type with its own decoder
  }
}

template <IsRecord T>
void WriteJSON(Writer& w, const T& record) {
  static constexpr auto kDesc = T::JSONRecord();
  w.BeginObject();
  std::apply(
      [&](const auto&... m) {
        auto one = [&](const auto& member) {
          const auto& value = record.*(member.member);
          if (member.omit == kOmitEmpty && record_detail::IsEmpty(value)) return;
          w.Key(member.key);
          WriteValue(w, value);
        };
        (one(m), ...);
      },
      kDesc.members);
  w.EndObject();
}

template <IsRecord T>
Status DecodeJSON(const nlohmann::json& v, T& record) {
  static constexpr auto kDesc = T::JSONRecord();
  if (v.is_null()) return Status::Ok();
  if (!v.is_object()) return TypeMismatch(v, kDesc.goType);
  Status status = Status::Ok();
  std::apply(
      [&](const auto&... m) {
        auto one = [&](const auto& member) {
          if (!status.ok()) return;
          const nlohmann::json* found = Find(v, member.key);
          if (found == nullptr) return;
          status = DecodeValue(*found, record.*(member.member), member.goType);
        };
        (one(m), ...);
      },
      kDesc.members);
  return status;
}

}  // namespace base::json
