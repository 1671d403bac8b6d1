/*
 * Renders a Value either as JSON, through Write and Encode on base::json::Writer, or as the plain
 * text that FormatV builds for message lines. Both dispatch with std::visit over v_ and recurse
 * into shared lists, maps and records element by element. A free-form nlohmann::json payload goes
 * to the writer whole, or to formatJSON, which applies FormatV's text rules to that tree.
 * formatNumber decides all floating-point text for both paths, so a double prints the same either
 * way.
 */
#include "internal/ipc/value.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace vesk::ipc {
namespace {

// Combines several lambdas into one callable whose overloaded operator() lets a single std::visit
// pick a branch by alternative type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Whole numbers under 1e21 in magnitude print with no fraction, so 3.0 gives "3". Other values use
// std::to_chars' shortest round-trip digits: fixed form between 1e-4 and 1e21 (0.5 gives "0.5"),
// scientific outside that range (0.00001 gives "1e-05", 1e21 gives "1e+21").
std::string formatNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  const double a = std::fabs(d);
  if (a < 1e21 && d == std::trunc(d)) return fmt::format("{:.0f}", d);
  char buf[64];
  const bool exponent = a < 1e-4 || a >= 1e21;
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Applies FormatV's text rules to a raw JSON tree. Signed and unsigned integers print exactly via
// to_string, and only floats go through formatNumber, so 7 prints "7" and 5.5 prints "5.5".
void formatJSON(std::string& out, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      out += "<nil>";
      return;
    case nlohmann::json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::string:
      out += j.get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(j.get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(j.get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += formatNumber(j.get<double>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ' ';
        first = false;
        formatJSON(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += "map[";
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {  // std::map: byte order
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        formatJSON(out, it.value());
      }
      out += ']';
      return;
    }
    default:
      out += "<nil>";
      return;
  }
}

}  // namespace

// Values up to INT64_MAX stay exact integers. Anything larger, such as 2^63 = 9223372036854775808,
// becomes a double and then prints through formatNumber.
Value::Value(uint64_t u) {
  if (u <= static_cast<uint64_t>(INT64_MAX)) {
    v_ = static_cast<int64_t>(u);
  } else {
    v_ = static_cast<double>(u);
  }
}

// A nullopt list becomes null, while a present but empty vector becomes an empty list, so the two
// encode differently.
Value Value::StringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return Value();
  List items;
  items.reserve(list->size());
  for (const std::string& s : *list) items.emplace_back(s);
  return MakeList(std::move(items));
}

// A JSON payload holding null also counts as null; an empty list, map or string does not.
bool Value::IsNull() const {
  if (std::holds_alternative<std::monostate>(v_)) return true;
  if (const JSONPtr* j = std::get_if<JSONPtr>(&v_)) return (*j)->is_null();
  return false;
}

// Scalars map to one writer call each, and JSON payloads are passed whole. Maps emit keys in
// std::map order, which is byte order under std::less<>, while records emit fields in their stored
// order.
void Value::Write(base::json::Writer& w) const {
  std::visit(Overloaded{
                 [&](std::monostate) { w.Null(); },
                 [&](bool b) { w.Bool(b); },
                 [&](int64_t i) { w.Int(i); },
                 [&](double d) { w.Float(d); },
                 [&](const std::string& s) { w.String(s); },
                 [&](const JSONPtr& j) { w.Value(*j); },
                 [&](const ListPtr& l) {
                   w.BeginArray();
                   for (const Value& e : *l) e.Write(w);
                   w.EndArray();
                 },
                 [&](const MapPtr& m) {
                   w.BeginObject();
                   for (const auto& [k, e] : *m) {
                     w.Key(k);
                     e.Write(w);
                   }
                   w.EndObject();
                 },
                 [&](const RecordPtr& r) {
                   w.BeginObject();
                   for (const auto& [k, e] : *r) {
                     w.Key(k);
                     e.Write(w);
                   }
                   w.EndObject();
                 },
             },
             v_);
}

std::string Value::Encode() const {
  base::json::Writer w;
  Write(w);
  return w.Take();
}

// Nested Values recurse through FormatV, and elements are joined by single spaces, so an empty
// list prints []. A record prints only its values, in field order: fields a=1 and b="x" give {1
// x}, where a map with the same entries gives map[a:1 b:x].
std::string Value::FormatV() const {
  std::string out;
  std::visit(Overloaded{
                 [&](std::monostate) { out += "<nil>"; },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](int64_t i) { out += std::to_string(i); },
                 [&](double d) { out += formatNumber(d); },
                 [&](const std::string& s) { out += s; },
                 [&](const JSONPtr& j) { formatJSON(out, *j); },
                 [&](const ListPtr& l) {
                   out += '[';
                   for (size_t i = 0; i < l->size(); ++i) {
                     if (i > 0) out += ' ';
                     out += (*l)[i].FormatV();
                   }
                   out += ']';
                 },
                 [&](const MapPtr& m) {
                   out += "map[";
                   bool first = true;
                   for (const auto& [k, e] : *m) {
                     if (!first) out += ' ';
                     first = false;
                     out += k;
                     out += ':';
                     out += e.FormatV();
                   }
                   out += ']';
                 },
                 [&](const RecordPtr& r) {
                   out += '{';
                   for (size_t i = 0; i < r->size(); ++i) {
                     if (i > 0) out += ' ';
                     out += (*r)[i].second.FormatV();
                   }
                   out += '}';
                 },
             },
             v_);
  return out;
}

}  // namespace vesk::ipc
