// Value: one JSON value as the protocol writes it — handler results and event
// payloads. Objects built from maps write their keys in byte order; records
// keep their declared field order (and print as {v1 v2 ...} in message
// lines). Copies are cheap: containers are shared and never changed once
// built, so one payload can go to many connections from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"

namespace vesk::ipc {

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;
  using Record = std::vector<std::pair<std::string, Value>>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(int64_t i) : v_(i) {}
  // Beyond the int64 range it is held as a double, as a decoder would.
  Value(uint64_t u);
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  // A free-form JSON value (a request's params, a relayed log line): objects
  // are maps, numbers are written as the decoder holds them.
  Value(nlohmann::json j) : v_(std::make_shared<const nlohmann::json>(std::move(j))) {}

  static Value MakeList(List items) {
    return Value(std::make_shared<const List>(std::move(items)));
  }
  static Value MakeMap(Map entries) {
    return Value(std::make_shared<const Map>(std::move(entries)));
  }
  static Value MakeRecord(Record fields) {
    return Value(std::make_shared<const Record>(std::move(fields)));
  }
  // StringList: an absent list is null, a present one a list of texts.
  static Value StringList(const std::optional<std::vector<std::string>>& list);

  bool IsNull() const;

  // Write: the value with Go's JSON rules (base::json::Writer).
  void Write(base::json::Writer& w) const;
  // Encode: the value as compact JSON.
  std::string Encode() const;
  // FormatV: the value as the daemon's message lines print it: a map as
  // map[k:v k2:v2] (keys in byte order), a list as [a b], a record as {a b},
  // texts bare, whole numbers in decimal, other numbers shortest with the
  // exponent form (1e-05, 1e+21) below 0.0001 and from 1e21, null as <nil>.
  std::string FormatV() const;

 private:
  using JSONPtr = std::shared_ptr<const nlohmann::json>;
  using ListPtr = std::shared_ptr<const List>;
  using MapPtr = std::shared_ptr<const Map>;
  using RecordPtr = std::shared_ptr<const Record>;
  template <class T>
  explicit Value(std::shared_ptr<const T> p) : v_(std::move(p)) {}

  std::variant<std::monostate, bool, int64_t, double, std::string, JSONPtr, ListPtr, MapPtr,
               RecordPtr>
      v_;
};

}  // namespace vesk::ipc
