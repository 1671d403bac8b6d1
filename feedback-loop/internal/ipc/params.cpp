#include "internal/ipc/params.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace vesk::ipc {
namespace {

// trimLeft: s without its leading white space (Go's Unicode set).
std::string_view trimLeft(std::string_view s) {
  std::string_view t = base::text::TrimSpace(s);
  if (t.empty()) return {};
  return s.substr(static_cast<size_t>(t.data() - s.data()));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// leadingInt: an optional sign and the digits that follow at the start of s.
// `used` is how many bytes were read (0 when s starts with no integer);
// nothing when the digits do not fit in 64 bits.
std::optional<int64_t> leadingInt(std::string_view s, size_t& used) {
  used = 0;
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const size_t digitsStart = i;
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t acc = 0;
  bool overflow = false;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    const int d = s[i] - '0';
    if (acc < (std::numeric_limits<int64_t>::min() + d) / 10) overflow = true;
    if (!overflow) acc = acc * 10 - d;
  }
  if (i == digitsStart) return std::nullopt;
  used = i;
  if (overflow) return std::nullopt;
  if (!negative) {
    if (acc == std::numeric_limits<int64_t>::min()) return std::nullopt;
    acc = -acc;
  }
  return acc;
}

int64_t saturate(double d) {
  // Converting a double outside the int64 range is undefined; clamp first.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // truncates toward zero
}

// decimalPrefix: the length of the longest decimal number at the start of s:
// [+-] digits [. digits] or [+-] . digits, then an exponent [eE][+-]digits
// only when it is complete. 0 when s starts with no number.
size_t decimalPrefix(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    size_t frac = 0;
    while (j < s.size() && isDigit(s[j])) ++j, ++frac;
    if (digits + frac > 0) {
      i = j;
      digits += frac;
    }
  }
  if (digits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const size_t expStart = j;
    while (j < s.size() && isDigit(s[j])) ++j;
    if (j > expStart) i = j;
  }
  return i;
}

}  // namespace

const nlohmann::json* paramValue(const nlohmann::json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  if (it == params.end()) return nullptr;
  return &*it;
}

bool boolParam(const nlohmann::json& params, std::string_view key, bool def) {
  const nlohmann::json* v = paramValue(params, key);
  if (v == nullptr || !v->is_boolean()) return def;
  return v->get<bool>();
}

std::string stringParam(const nlohmann::json& params, std::string_view key, std::string_view def) {
  const nlohmann::json* v = paramValue(params, key);
  if (v == nullptr || !v->is_string()) return std::string(def);
  std::string_view t = base::text::TrimSpace(v->get_ref<const std::string&>());
  if (t.empty()) return std::string(def);
  return std::string(t);
}

std::optional<int64_t> intReading(const nlohmann::json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::numeric_limits<int64_t>::max();
    }
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) return saturate(v.get<double>());
  if (v.is_string()) {
    size_t used = 0;
    return leadingInt(trimLeft(v.get_ref<const std::string&>()), used);
  }
  return std::nullopt;
}

int64_t intParam(const nlohmann::json& params, std::string_view key, int64_t def) {
  const nlohmann::json* v = paramValue(params, key);
  if (v == nullptr) return def;
  return intReading(*v).value_or(def);
}

double floatParam(const nlohmann::json& params, std::string_view key, double def) {
  const nlohmann::json* v = paramValue(params, key);
  if (v == nullptr) return def;
  if (v->is_number()) return v->get<double>();
  if (!v->is_string()) return def;
  std::string_view s = trimLeft(v->get_ref<const std::string&>());
  const size_t n = decimalPrefix(s);
  if (n == 0) return 0;
  std::string_view num = s.substr(0, n);
  if (num[0] == '+') num.remove_prefix(1);  // from_chars takes no plus sign
  double out = 0;
  auto [ptr, ec] =
      std::from_chars(num.data(), num.data() + num.size(), out, std::chars_format::general);
  if (ec != std::errc() || ptr != num.data() + num.size()) return 0;
  return out;
}

std::vector<std::string> parseTopicParams(const nlohmann::json& params) {
  std::vector<std::string> out;
  const nlohmann::json* v = paramValue(params, "topics");
  if (v == nullptr) return out;
  if (v->is_string()) {
    out.push_back(v->get<std::string>());
  } else if (v->is_array()) {
    for (const nlohmann::json& item : *v) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  }
  return out;
}

std::optional<int64_t> parseDecimalInt(std::string_view s) {
  std::string_view t = base::text::TrimSpace(s);
  size_t used = 0;
  std::optional<int64_t> v = leadingInt(t, used);
  if (!v || used != t.size()) return std::nullopt;
  return v;
}

}  // namespace vesk::ipc
