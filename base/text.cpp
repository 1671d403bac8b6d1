/*
 * Implements UTF-8 decoding and encoding and the Unicode text helpers built on them. Decoding one
 * code point from the front (DecodeRune) or the back (DecodeLastRune) drives trimming, counting,
 * validation, case mapping, case-insensitive comparison, quoting and terminal escaping. Each of
 * them reads an invalid byte as U+FFFD of size 1, so a scan over bad input moves forward one byte
 * at a time. Case mapping and the printable test come from utf8proc. JSON values are written
 * recursively in fmt's %v style, with every number passed through FormatFloatV.
 */
#include "base/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/internal/shortest.h"

namespace base::text {

namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char kLowerHex[] = "0123456789abcdef";

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point that ends s and its size; (U+FFFD, 1) when s does not end in
// a valid sequence.
Rune DecodeLastRune(std::string_view s) {
  // Size 0 on empty input; TrimSpace calls this only on a non-empty view.
  if (s.empty()) return {kRuneError, 0};
  unsigned char last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return {last, 1};
  size_t start = s.size() - 1;
  // A sequence is at most 4 bytes, so the scan back stops after 3 continuation bytes. For a size
  // of 10, lim is 6 and the candidate is s[6..9].
  size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  Rune r = DecodeRune(s.substr(start));
  // The sequence found must end exactly at the end of s. For "\xC3\xA9\xA9", start goes back to 0
  // and decodes 2 bytes, and 2 != 3. The result is (U+FFFD, 1), so only the stray last byte is
  // dropped.
  if (start + r.size != s.size()) return {kRuneError, 1};
  return r;
}

char32_t MapUpper(char32_t r) {
  // utf8proc upper-cases ß to ẞ; the one-to-one mapping leaves it alone.
  if (r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}
char32_t MapLower(char32_t r) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

// Case mapping applied rune by rune; invalid bytes come out as U+FFFD.
template <class Fn>
std::string MapRunes(std::string_view s, Fn fn) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // The simple mappings of ASCII letters stay inside ASCII, so one byte is written without
      // encoding.
      out.push_back(static_cast<char>(fn(b)));
      ++i;
      continue;
    }
    // An invalid byte decodes as (U+FFFD, 1) and is written as the 3 bytes EF BF BD, so the output
    // can outgrow the reserved size.
    Rune r = DecodeRune(s.substr(i));
    AppendRune(out, fn(r.r));
    i += r.size;
  }
  return out;
}

// A representative of r's simple case-folding class. Upper-casing first and
// then lower-casing joins the members of the larger classes (k, K and the
// Kelvin sign; s, S and long s; the Greek sigmas and thetas). The dotted
// capital I and the dotless small i fold only to themselves: mapping them
// would make "İ" equal "i", which simple folding does not.
char32_t FoldKey(char32_t r) {
  if (r == 0x130 || r == 0x131) return r;
  return MapLower(MapUpper(r));
}

bool IsPrint(char32_t r) {
  // Space counts as printable here, but the Unicode separators (Zs, Zl, Zp) are missing from the
  // list below, so U+00A0 is not printable and Quote escapes it.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Values above U+10FFFF are rejected before they reach utf8proc.
  if (r > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Writes exactly `digits` lower-case digits, most significant first, and drops higher bits. For v
// = 0x1b and digits = 2, shift takes the values 4 and 0, which gives "1b".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

void FormatValueTo(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "<nil>";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::number_integer:
      // Integers go through double so that they print as float64 does: 1000000 gives "1e+06".
      out += FormatFloatV(static_cast<double>(v.get<int64_t>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += FormatFloatV(static_cast<double>(v.get<uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      out += FormatFloatV(v.get<double>());
      return;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(' ');
        first = false;
        FormatValueTo(out, e);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann's object keeps its keys in byte order, which is the order fmt
      // prints map keys in.
      out += "map[";
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out.push_back(' ');
        first = false;
        out += key;
        out.push_back(':');
        FormatValueTo(out, value);
      }
      out.push_back(']');
      return;
    }
    // Any other JSON type prints as <nil>, the same as null.
    default:
      out += "<nil>";
      return;
  }
}

}  // namespace

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are spaces; U+200B (zero width space) falls outside and is not.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // The front is stripped before the back, one whole rune at a time. An invalid byte reads as
  // U+FFFD, which is not space, so " \xFF x \xFF " stops at both \xFF bytes.
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!IsSpace(r.r)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    Rune r = DecodeLastRune(s);
    if (!IsSpace(r.r)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

std::string ToUpper(std::string_view s) { return MapRunes(s, MapUpper); }
std::string ToLower(std::string_view s) { return MapRunes(s, MapLower); }

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    unsigned char ca = static_cast<unsigned char>(a[0]);
    unsigned char cb = static_cast<unsigned char>(b[0]);
    // Only A to Z are folded on this path. When just one side is ASCII, both sides take the
    // decoding path below, where "k" and the Kelvin sign meet through FoldKey.
    if (ca < 0x80 && cb < 0x80) {  // the common case: field names
      if (ca != cb) {
        if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
        if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
        if (ca != cb) return false;
      }
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    Rune ra = DecodeRune(a);
    Rune rb = DecodeRune(b);
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
    // Two invalid bytes both read as U+FFFD and so compare equal: "\xFF" matches "\xFE".
    if (ra.r == rb.r) continue;
    if (FoldKey(ra.r) != FoldKey(rb.r)) return false;
  }
  // A leftover tail on either side means unequal, so "abc" against "abcd" is false.
  return a.empty() && b.empty();
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // n counts loop turns. An invalid byte advances one, so "\xE2\x82" counts 2.
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += DecodeRune(s.substr(i)).size;
    }
  }
  return n;
}

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  // Allowed range of the second byte: it rules out overlong forms, surrogates
  // and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 leads are left out, since they could only start overlong 2-byte forms; F5 and above
  // would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    // E0 needs a second byte of at least A0, or the value would be below U+0800 (overlong); ED
    // caps it at 9F to keep out surrogates U+D800 to U+DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    // F0 needs at least 90 (below that is overlong, under U+10000); F4 caps at 8F, which is
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // A truncated sequence gives size 1, so the caller restarts at the next byte.
  if (s.size() < need) return {kRuneError, 1};
  if (p[1] < lo || p[1] > hi) return {kRuneError, 1};
  r = (r << 6) | (p[1] & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    if (!IsContinuation(p[i])) return {kRuneError, 1};
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they are written as U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    if (r.size == 1) return false;  // every valid multi-byte sequence is longer
    i += r.size;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    // Size 1 with U+FFFD marks an invalid byte. A real encoded U+FFFD has size 3, is printable and
    // is kept as is.
    if (r.size == 1 && r.r == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    i += r.size;
    char32_t c = r.r;
    // Checked before IsPrint, since both characters are printable and would otherwise go out
    // unescaped.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (IsPrint(c)) {
      AppendRune(out, c);
      continue;
    }
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < ' ' || c == 0x7F) {
          out += "\\x";
          AppendHex(out, c, 2);
        } else if (c < 0x10000) {
          out += "\\u";
          AppendHex(out, c, 4);
        } else {
          out += "\\U";
          AppendHex(out, c, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatValue(const nlohmann::json& v) {
  std::string out;
  FormatValueTo(out, v);
  return out;
}

bool IsBidiControl(char32_t r) {
  // Embeddings and overrides are U+202A to U+202E; isolates are U+2066 to U+2069.
  return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

namespace {

std::string terminalSafe(std::string_view s, bool keepLineFeeds) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Runs of printable ASCII and tab (and line feed, where kept) are copied
    // whole.
    size_t run = i;
    // Scans forward to the first byte that needs attention: a non-ASCII byte, DEL, or a control
    // other than tab and, when kept, line feed.
    while (run < s.size()) {
      unsigned char b = static_cast<unsigned char>(s[run]);
      if (b >= 0x80 || b == 0x7F || (b < 0x20 && b != '\t' && !(keepLineFeeds && b == '\n'))) {
        break;
      }
      ++run;
    }
    out.append(s, i, run - i);
    i = run;
    if (i == s.size()) break;
    unsigned char b = static_cast<unsigned char>(s[i]);
    // Any ASCII byte that stops the run is a control or DEL: ESC gives "\x1b", and a line feed
    // that is not kept gives "\x0a".
    if (b < 0x80) {
      out += "\\x";
      AppendHex(out, b, 2);
      ++i;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    // Each invalid byte becomes its own U+FFFD, so "\xE2\x80" gives two of them.
    if (r.r == kRuneError && r.size == 1) {
      AppendRune(out, kRuneError);
    } else if (r.r < 0xA0 || IsBidiControl(r.r)) {
      out += "\\u";
      AppendHex(out, r.r, 4);
    } else {
      // Valid runes are copied as their source bytes rather than re-encoded.
      out.append(s, i, r.size);
    }
    i += r.size;
  }
  return out;
}

}  // namespace

std::string TerminalSafe(std::string_view s) { return terminalSafe(s, false); }

std::string TerminalSafeMultiline(std::string_view s) { return terminalSafe(s, true); }

std::string FormatFloatV(double v) {
  // NaN and the infinities are spelled as %v prints them.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // %v is %g with the shortest digits, and strconv then picks the exponent
  // form as if the precision were 6.
  internal::Decimal d = internal::ShortestDecimal(v);
  // As the tests show, 123456 stays fixed, while 1e6 and 0.00001 take the exponent form ("1e+06",
  // "1e-05").
  if (d.exponent < -4 || d.exponent >= 6) return internal::ExponentForm(d);
  return internal::FixedForm(d);
}

}  // namespace base::text
