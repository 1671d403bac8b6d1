// Readers of one request parameter. They never fail: a missing key or a value
// of the wrong kind gives the caller's default. A params value that is not an
// object (absent, null) reads like an empty object.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::ipc {

// boolParam: the value when it is true or false, else `def`.
bool boolParam(const nlohmann::json& params, std::string_view key, bool def);

// stringParam: the value trimmed of white space when it is a text that is not
// empty after trimming, else `def`.
std::string stringParam(const nlohmann::json& params, std::string_view key, std::string_view def);

// intParam: a JSON number truncated toward zero (2.9 -> 2, -2.9 -> -2), a
// number beyond the 64-bit range saturating (1e300 -> INT64_MAX); a text read
// as a decimal integer from its start (leading white space skipped, an
// optional sign, digits, the rest ignored: "12abc" -> 12); `def` for an absent
// key, a text without leading digits or whose integer does not fit 64 bits,
// and any other value.
int64_t intParam(const nlohmann::json& params, std::string_view key, int64_t def);

// intReading: the integer reading intParam applies to one value; nothing where
// intParam would fall back to its default. Also the reading of an envelope's "v".
std::optional<int64_t> intReading(const nlohmann::json& v);

// floatParam: a JSON number as a double; a text read as a decimal number from
// its start (leading white space skipped; sign, digits, fraction, exponent;
// the rest ignored; no hex, "inf" or "nan"), 0 when nothing is readable or the
// number is out of the double range; `def` for an absent key and any other
// value.
double floatParam(const nlohmann::json& params, std::string_view key, double def);

// parseTopicParams: "topics" as a list of texts: a JSON list gives its text
// items in order (other items dropped, texts not trimmed), a single text gives
// itself, anything else (absent included) an empty list.
std::vector<std::string> parseTopicParams(const nlohmann::json& params);

// parseDecimalInt: s trimmed of white space, then strictly a base-10 integer
// with an optional sign that fits in 64 bits ("+4", " 7 ", "-12"); nothing
// for "", "1e3", "7x", "0x10".
std::optional<int64_t> parseDecimalInt(std::string_view s);

// paramValue: the member `key` of an object, or nullptr (also for a params
// value that is not an object).
const nlohmann::json* paramValue(const nlohmann::json& params, std::string_view key);

}  // namespace vesk::ipc
