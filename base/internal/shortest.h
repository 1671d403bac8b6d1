// Shortest round-trip decimal digits of a double, and the two layouts Go's
// formatters build from them. Shared by the JSON encoder and fmt-style %v.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

namespace base::internal {

struct Decimal {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros (except "0" itself)
  int exponent = 0;    // value = d.ddd x 10^exponent
};

// ShortestDecimal: v must be finite.
inline Decimal ShortestDecimal(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  Decimal d;
  if (!sci.empty() && sci[0] == '-') {
    d.negative = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  std::string_view es = sci.substr(e + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), d.exponent);
  return d;
}

// FixedForm: 'f' layout with exactly the digits of d (123.45, 0.001, 12000).
inline std::string FixedForm(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  int dp = d.exponent + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += d.digits;
  } else if (static_cast<size_t>(dp) >= d.digits.size()) {
    out += d.digits;
    out.append(static_cast<size_t>(dp) - d.digits.size(), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(dp));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(dp));
  }
  return out;
}

// ExponentForm: 'e' layout with a sign and at least two exponent digits
// (1e+06, 1.5e-07).
inline std::string ExponentForm(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out.push_back(d.exponent < 0 ? '-' : '+');
  int a = d.exponent < 0 ? -d.exponent : d.exponent;
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
  return out;
}

}  // namespace base::internal
