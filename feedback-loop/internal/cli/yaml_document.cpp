#include "internal/cli/yaml_document.h"

#include <array>
#include <exception>
#include <string>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/json.h"

namespace vesk::cli {

namespace {

// decodeNext: the code point at text[i], advancing i; -1 for a byte that does
// not start a valid UTF-8 sequence (it advances by one byte).
int32_t decodeNext(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  int32_t cp = 0;
  int32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  if (i + len > text.size()) {
    ++i;
    return -1;
  }
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

// What a text holds, as far as the choice of style is concerned.
struct TextFacts {
  bool lineBreak = false;      // "\n"
  bool asciiEscape = false;    // other controls, tab, DEL: only double quotes hold them
  bool unicodeEscape = false;  // C1 controls, U+2028/9, BOM, non-characters, bad bytes
};

TextFacts examine(std::string_view text) {
  TextFacts f;
  for (size_t i = 0; i < text.size();) {
    int32_t cp = decodeNext(text, i);
    if (cp == '\n') {
      f.lineBreak = true;
    } else if (cp >= 0 && (cp < 0x20 || cp == 0x7F)) {
      f.asciiEscape = true;
    } else if (cp < 0 || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
      f.unicodeEscape = true;
    }
  }
  return f;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allOf(std::string_view s, std::string_view allowed) {
  if (s.empty()) return false;
  for (char c : s) {
    if (allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// numberLike: integers and floats of YAML 1.1 and 1.2 (decimal with '_'
// separators, base prefixes, sexagesimal, exponents, infinities, NaN), loosely:
// anything of that alphabet that starts like a number.
bool numberLike(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") {
    return true;
  }
  if (s.size() > 2 && s[0] == '0') {
    std::string_view digits = s.substr(2);
    switch (s[1]) {
      case 'x':
        return allOf(digits, "0123456789abcdefABCDEF_");
      case 'o':
        return allOf(digits, "01234567_");
      case 'b':
        return allOf(digits, "01_");
      default:
        break;
    }
  }
  std::string_view mantissa = s;
  size_t e = s.find_first_of("eE");
  if (e != std::string_view::npos) {
    mantissa = s.substr(0, e);
    std::string_view exponent = s.substr(e + 1);
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.remove_prefix(1);
    if (!allOf(exponent, "0123456789")) return false;
  }
  if (!allOf(mantissa, "0123456789_.:")) return false;
  if (!isDigit(mantissa[0]) && mantissa[0] != '.') return false;
  return mantissa.find_first_of("0123456789") != std::string_view::npos;
}

// timestampLike: a date "YYYY-M-D" (one or two digits for month and day),
// alone or followed by a time part.
bool timestampLike(std::string_view s) {
  size_t i = 0;
  auto digits = [&](size_t min, size_t max) {
    size_t n = 0;
    while (i < s.size() && n < max && isDigit(s[i])) ++i, ++n;
    return n >= min;
  };
  if (!digits(4, 4) || i >= s.size() || s[i++] != '-') return false;
  if (!digits(1, 2) || i >= s.size() || s[i++] != '-') return false;
  if (!digits(1, 2)) return false;
  if (i == s.size()) return true;
  char sep = s[i];
  return sep == 'T' || sep == 't' || sep == ' ' || sep == '\t';
}

// plainSafe: whether a one-line text can be written plain in block context and
// read back unchanged.
bool plainSafe(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) {
    // "-x" is plain; "-", "- x" and "---" are not.
    if (s.front() != '-' || s.size() < 2 || s[1] == ' ' || s.starts_with("---")) return false;
  }
  if (s.starts_with("...")) return false;
  return s.find(": ") == std::string_view::npos && s.find(" #") == std::string_view::npos;
}

// literalSafe: whether a literal block without indentation indicator carries
// the text exactly.
bool literalSafe(std::string_view text) {
  size_t firstContent = text.find_first_not_of('\n');
  if (firstContent == std::string_view::npos || text[firstContent] == ' ') return false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.find_first_not_of(' ') == std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

// The marker standing in for a literal block while yaml-cpp lays out the
// document. It holds control characters, which every other scalar writes
// escaped, so it cannot occur anywhere else in the output.
std::string literalMarker(size_t n) { return fmt::format("\x01L{}\x01", n); }

// literalBlock: the indicator line and the content lines of `text`, each
// content line at `indent`; without a line break after the last line.
std::string literalBlock(std::string_view text, std::string_view indent) {
  size_t body = text.find_last_not_of('\n') + 1;
  size_t trailing = text.size() - body;
  std::string out = trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
  size_t start = 0;
  std::string_view content = text.substr(0, body);
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    out += '\n';
    if (!line.empty()) {
      out += indent;
      out += line;
    }
    start = end + 1;
  }
  for (size_t k = 1; k < trailing; ++k) out += '\n';
  return out;
}

}  // namespace

bool ReadsAsOtherType(std::string_view s) {
  static constexpr std::array<std::string_view, 28> kWords = {
      "~",   "null", "Null", "NULL", "y",    "Y",    "yes",   "Yes",   "YES",   "n",
      "N",   "no",   "No",   "NO",   "true", "True", "TRUE",  "false", "False", "FALSE",
      "on",  "On",   "ON",   "off",  "Off",  "OFF",  "<<",    "="};
  if (s.empty()) return true;
  for (std::string_view w : kWords) {
    if (s == w) return true;
  }
  return numberLike(s) || timestampLike(s);
}

ScalarStyle ChooseScalarStyle(std::string_view text) {
  TextFacts f = examine(text);
  if (f.asciiEscape || f.unicodeEscape) return ScalarStyle::kDoubleQuoted;
  if (f.lineBreak) return literalSafe(text) ? ScalarStyle::kLiteral : ScalarStyle::kDoubleQuoted;
  if (ReadsAsOtherType(text)) return ScalarStyle::kDoubleQuoted;
  return plainSafe(text) ? ScalarStyle::kPlain : ScalarStyle::kSingleQuoted;
}

struct YamlDocument::Impl {
  YAML::Emitter emitter;
  std::vector<std::string> literals;  // texts of the literal blocks, by marker number
  std::string error;

  // scalar: `text` in its style; literal blocks only where `allowLiteral`.
  void scalar(std::string_view text, bool allowLiteral) {
    std::string s(text);
    TextFacts f = examine(text);
    switch (ChooseScalarStyle(text)) {
      case ScalarStyle::kPlain:
        emitter << s;
        return;
      case ScalarStyle::kSingleQuoted:
        emitter << YAML::SingleQuoted << s;
        return;
      case ScalarStyle::kLiteral:
        if (allowLiteral) {
          emitter << YAML::Literal << literalMarker(literals.size());
          literals.push_back(std::move(s));
          return;
        }
        break;
      case ScalarStyle::kDoubleQuoted:
        break;
    }
    // yaml-cpp escapes ASCII controls itself; characters beyond ASCII are only
    // escaped with the output set to ASCII, which we do for this one scalar.
    if (f.unicodeEscape) emitter << YAML::EscapeNonAscii;
    emitter << YAML::DoubleQuoted << s;
    if (f.unicodeEscape) emitter << YAML::EmitNonAscii;
  }
};

YamlDocument::YamlDocument() : impl_(std::make_unique<Impl>()) {
  impl_->emitter.SetIndent(4);
  impl_->emitter.SetNullFormat(YAML::LowerNull);
  impl_->emitter.SetBoolFormat(YAML::TrueFalseBool);
  impl_->emitter.SetBoolFormat(YAML::LowerCase);
}

YamlDocument::~YamlDocument() = default;

void YamlDocument::BeginMap() { impl_->emitter << YAML::Block << YAML::BeginMap; }
void YamlDocument::EndMap() { impl_->emitter << YAML::EndMap; }
void YamlDocument::BeginSeq() { impl_->emitter << YAML::Block << YAML::BeginSeq; }
void YamlDocument::EndSeq() { impl_->emitter << YAML::EndSeq; }
void YamlDocument::EmptyMap() { impl_->emitter << YAML::Flow << YAML::BeginMap << YAML::EndMap; }
void YamlDocument::EmptySeq() { impl_->emitter << YAML::Flow << YAML::BeginSeq << YAML::EndSeq; }

void YamlDocument::Key(std::string_view key) {
  impl_->emitter << YAML::Key;
  impl_->scalar(key, false);
  impl_->emitter << YAML::Value;
}

void YamlDocument::Text(std::string_view text) { impl_->scalar(text, true); }

void YamlDocument::Time(std::string_view rfc3339) { impl_->emitter << std::string(rfc3339); }

void YamlDocument::Int(int64_t v) { impl_->emitter << v; }

void YamlDocument::Number(double v) {
  // The emitter would print doubles with its own precision; write Go's
  // shortest round-trip form as a plain scalar instead.
  impl_->emitter << base::json::FormatFloat(v);
}

void YamlDocument::Bool(bool v) { impl_->emitter << v; }

void YamlDocument::Null() { impl_->emitter << YAML::Null; }

void YamlDocument::Value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      if (v.empty()) {
        EmptyMap();
        return;
      }
      BeginMap();
      for (const auto& [key, member] : v.items()) {
        Key(key);
        Value(member);
      }
      EndMap();
      return;
    case nlohmann::json::value_t::array:
      if (v.empty()) {
        EmptySeq();
        return;
      }
      BeginSeq();
      for (const auto& member : v) Value(member);
      EndSeq();
      return;
    case nlohmann::json::value_t::string:
      Text(v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      Bool(v.get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      Number(v.get<double>());
      return;
    default:
      Null();
      return;
  }
}

base::Result<std::string> YamlDocument::Finish() {
  YAML::Emitter& e = impl_->emitter;
  if (!e.good()) return base::Error(e.GetLastError());
  std::string out;
  try {
    out = e.c_str();
  } catch (const std::exception& ex) {
    return base::Error(ex.what());
  }
  for (size_t n = 0; n < impl_->literals.size(); ++n) {
    // yaml-cpp writes the marker as "|\n<indent><marker>".
    std::string marker = literalMarker(n);
    size_t at = out.find(marker);
    size_t lineStart = at == std::string::npos ? std::string::npos : out.rfind('\n', at);
    if (lineStart == std::string::npos || lineStart < 1 || out[lineStart - 1] != '|') {
      return base::Error("literal block out of place");
    }
    std::string indent = out.substr(lineStart + 1, at - lineStart - 1);
    out.replace(lineStart - 1, at + marker.size() - (lineStart - 1),
                literalBlock(impl_->literals[n], indent));
  }
  out += '\n';
  return out;
}

}  // namespace vesk::cli
