// JSON the way Go's encoding/json writes and reads it.
//
// Output we promise (files, hash inputs, command output, protocol lines) is
// written with Writer, never with nlohmann's dump(): record fields in declared
// order, keys of maps in byte order, "<" ">" "&" as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, invalid UTF-8 as \ufffd, \b \f \n \r \t short and other
// controls as \u00xx, floats in Go's shortest form.
//
// Reading: Parse() turns invalid UTF-8 into U+FFFD, rejects trailing text and
// nesting deeper than 10,000, and keeps numbers as nlohmann does (integers as
// int64/uint64, others as double). The Get* helpers then fill record fields
// with Go's struct rules (see below).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/time.h"

namespace base::json {

// ---- Encoding --------------------------------------------------------------

// Quote: s as a JSON string literal with Go's escaping (HTML-safe).
// Go: json.Marshal(string), identical output.
std::string Quote(std::string_view s);

// FormatFloat: a float64 as Go's encoder writes it: shortest round-trip digits,
// 'f' form unless |v| < 1e-6 or |v| >= 1e21, where the exponent form is used
// with a sign and no padding of a negative exponent ("1e-7", "1.5e-10",
// "1e+21"). 25.0 -> "25", -0.0 -> "-0". Go: encoding/json's float64 encoder,
// identical. NaN and infinities are not representable; callers must not pass
// them (Writer::Float writes null for them).
std::string FormatFloat(double v);

// Writer builds compact JSON. Commas and colons are inserted automatically.
//   Writer w; w.BeginObject().Key("a").Int(1).Key("b").Null().EndObject();
//   w.str() == R"({"a":1,"b":null})"
class Writer {
 public:
  Writer() = default;
  // Counting: a writer that keeps nothing and only counts the bytes it
  // would write (Size), so an encoding can be sized, and refused or given
  // room, before it is built.
  static Writer Counting() {
    Writer w;
    w.counting_ = true;
    return w;
  }
  // Size: the bytes written so far (counted, for a counting writer).
  size_t Size() const { return counting_ ? counted_ : out_.size(); }
  // Reserve: room for `bytes` of output at once, so a text of known size is
  // built without the copies of a buffer that grows.
  void Reserve(size_t bytes) {
    if (!counting_) out_.reserve(bytes);
  }

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Float(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // A free-form value as Go encodes interface{}: objects with keys in byte order
  // (Go's map[string]interface{}), numbers as float64 (so 3.0 -> 3, 1e21 -> 1e+21),
  // strings with Go's escaping.
  Writer& Value(const nlohmann::json& v);
  // Same, but keeps the object key order of an ordered_json.
  Writer& Value(const nlohmann::ordered_json& v);
  // Already-encoded compact JSON, inserted as is.
  Writer& Raw(std::string_view json);
  // Optional list: absent -> null, present -> [..] via fn(writer, element).
  template <class T, class Fn>
  Writer& List(const std::optional<std::vector<T>>& list, Fn fn) {
    if (!list) return Null();
    BeginArray();
    for (const auto& e : *list) fn(*this, e);
    return EndArray();
  }
  Writer& StringList(const std::optional<std::vector<std::string>>& list) {
    return List(list, [](Writer& w, const std::string& s) { w.String(s); });
  }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  void Put(char c);
  void Put(std::string_view s);
  void PutQuoted(std::string_view s);
  std::string out_;
  bool counting_ = false;
  size_t counted_ = 0;
  // One entry per open container: true once it has a member.
  std::vector<bool> hasMember_;
  bool afterKey_ = false;
};

// Indent: re-lays compact JSON like Go's json.Indent / MarshalIndent: one member
// per line, `indent` per level, empty objects/arrays as {} and [], no final
// line feed.
std::string Indent(std::string_view compact, std::string_view prefix = "",
                   std::string_view indent = "  ");

// Encode: compact Go encoding of a free-form value (see Writer::Value).
std::string Encode(const nlohmann::json& v);
std::string Encode(const nlohmann::ordered_json& v);

// ---- Decoding --------------------------------------------------------------

// SanitizeUTF8: each byte that does not start a valid UTF-8 sequence becomes
// U+FFFD, as Go's decoder reads strings. Valid input is returned unchanged.
std::string SanitizeUTF8(std::string_view bytes);

// Parse: one JSON document (leading/trailing white space allowed, any other
// trailing text fails). Invalid UTF-8 is read as U+FFFD; nesting deeper than
// 10,000 fails. Errors read like Go's: "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", ...; a number too
// large for a double fails as the decoder's float64 read does. Unpaired
// surrogate escapes (\ud800) read as U+FFFD. Known difference: the integer
// literal -0 reads as 0, so it re-encodes as 0 where Go writes -0.
Result<nlohmann::json> Parse(std::string_view text);
// kMaxDepth: the nesting Parse allows, as Go's decoder does.
inline constexpr size_t kMaxDepth = 10000;
// Same, allowing at most `maxDepth` levels of nesting (arrays and objects;
// a scalar alone is depth 0), for readers with a tighter bound of their own.
Result<nlohmann::json> Parse(std::string_view text, size_t maxDepth);
// Same, abandoned once `stop` is requested: the syntax pass and the building
// of the value look at the token every few thousand values, so a stop during
// the parse of a very large text ends it at once with kErrCanceled instead of
// waiting seconds for a value nobody will use. What was built is freed.
Result<nlohmann::json> Parse(std::string_view text, std::stop_token stop);
// The stop-aware Parse, calling `atCheck` each time it looks at the token,
// before it looks: tests request the stop from there to stop a parse
// known to be under way.
Result<nlohmann::json> ParseStoppable(std::string_view text, const std::stop_token& stop,
                                      const std::function<void()>& atCheck);
// Same, keeping object key order. Each key of an object is looked up among
// the members before it, so an object of n members costs n^2/2 comparisons:
// fine for files we write ourselves, slow for thousands of keys.
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text);
// Valid: whether Parse would succeed, without building the value (a syntax
// pass only, several times faster than Parse).
bool Valid(std::string_view text);

// RawMember: one member of a top-level object as the syntax pass saw it.
struct RawMember {
  std::string_view Key;     // between its quotes, escapes as written
  bool KeyEscaped = false;  // Key holds a backslash escape
  // First byte of the value: '{', '[', '"', 't', 'f', 'n', or that of a number.
  char Kind = 0;
  std::string_view Value;  // the value's text
};
using MemberFn = std::function<void(const RawMember&)>;

// ScanMembers: the syntax pass of Valid, which also reports each member of
// the top-level value when that is an object, in the order written (nothing
// for another value; duplicates reported each time). It fails exactly when
// Parse fails, with Parse's error, possibly after reporting some members.
// For readers that need only some members of a large record and must still
// refuse what Parse refuses, without building the value:
//
//   Status st = ScanMembers(line, [&](const RawMember& m) { if (m.Key == "op") ... });
Status ScanMembers(std::string_view text, const MemberFn& fn);

// Find: the member of object `obj` for a record field named `name` with Go's
// rules: an exact key match wins, else the first key equal under Unicode case
// folding. Returns nullptr when obj is not an object or no key matches.
const nlohmann::json* Find(const nlohmann::json& obj, std::string_view name);

// Get*: fill `out` from `v` with Go's rules. A JSON null leaves `out` as it was
// and succeeds; a value of the wrong JSON type fails with a Go-like message
// ("json: cannot unmarshal number into Go value of type string"). Integer
// targets reject numbers with a fraction or exponent form such as 1.0.
Status GetString(const nlohmann::json& v, std::string& out);
Status GetBool(const nlohmann::json& v, bool& out);
Status GetInt(const nlohmann::json& v, int64_t& out);
Status GetInt(const nlohmann::json& v, int& out);
Status GetFloat(const nlohmann::json& v, double& out);
// List of strings: null -> out stays (absent), [] -> present and empty.
Status GetStringList(const nlohmann::json& v, std::optional<std::vector<std::string>>& out);
// Map of strings (object of string values).
Status GetStringMap(const nlohmann::json& v, std::map<std::string, std::string>& out);

// Field: looks up `name` in `obj` (see Find) and applies `get` when present.
//   Status s = Field(obj, "title", title, GetString);
template <class T, class Getter>
Status Field(const nlohmann::json& obj, std::string_view name, T& out, Getter get) {
  const nlohmann::json* v = Find(obj, name);
  if (v == nullptr) return Status::Ok();
  return get(*v, out);
}

// TypeMismatch: the error for a value of the wrong JSON type for a record
// type: "json: cannot unmarshal <json type> into Go value of type <goType>".
Error TypeMismatch(const nlohmann::json& v, std::string_view goType);

// GetTime: a JSON string holding an RFC 3339 time (null leaves `out`; another
// JSON type fails as time.Time; a malformed time fails with the parser's error).
Status GetTime(const nlohmann::json& v, Time& out);

// TypeName: the JSON type as Go's errors name it ("string", "number", "bool",
// "array", "object", "null").
std::string TypeName(const nlohmann::json& v);

}  // namespace base::json
