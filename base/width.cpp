/*
 * Splits UTF-8 text into grapheme clusters using utf8proc and gives each cluster a width in
 * columns. NextGrapheme is the one place that decides cluster bounds and widths; DisplayWidth,
 * Truncate and PadRight walk the text through it.
 */
#include "base/width.h"

#include <utf8proc.h>

#include <algorithm>

namespace base::text {
namespace {

// Decodes one code point; an invalid or cut sequence yields -1 and length 1.
utf8proc_int32_t Decode(std::string_view s, size_t* len) {
  utf8proc_int32_t cp = -1;
  utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                       static_cast<utf8proc_ssize_t>(std::min<size_t>(s.size(), 4)), &cp);
  if (n <= 0) {
    *len = 1;
    return -1;
  }
  *len = static_cast<size_t>(n);
  return cp;
}

bool IsRegionalIndicator(utf8proc_int32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

}  // namespace

Grapheme NextGrapheme(std::string_view s) {
  if (s.empty()) return {};
  size_t len = 0;
  utf8proc_int32_t first = Decode(s, &len);
  if (first < 0) return {s.substr(0, 1), 1};
  // utf8proc_charwidth results below 0 are clamped to 0.
  int width = std::max(0, utf8proc_charwidth(first));
  int regional = IsRegionalIndicator(first) ? 1 : 0;
  bool emojiStyle = false;
  utf8proc_int32_t prev = first;
  // This state carries across calls, so break rules that need earlier code points, such as ZWJ
  // sequences, are applied.
  utf8proc_int32_t state = 0;
  size_t pos = len;
  while (pos < s.size()) {
    size_t n = 0;
    utf8proc_int32_t cp = Decode(s.substr(pos), &n);
    // An invalid byte ends the cluster here and starts a cluster of its own on the next call.
    if (cp < 0) break;
    if (utf8proc_grapheme_break_stateful(prev, cp, &state)) break;
    width = std::max(width, utf8proc_charwidth(cp));
    if (cp == 0xFE0F) emojiStyle = true;
    if (IsRegionalIndicator(cp)) ++regional;
    prev = cp;
    pos += n;
  }
  // A pair of regional indicators is a flag, and VS16 asks for the emoji
  // (two-column) presentation of a symbol that is otherwise narrow.
  if (regional >= 2 || (emojiStyle && width > 0)) width = 2;
  return {s.substr(0, pos), width};
}

int DisplayWidth(std::string_view s) {
  int total = 0;
  while (!s.empty()) {
    Grapheme g = NextGrapheme(s);
    total += g.width;
    s.remove_prefix(g.text.size());
  }
  return total;
}

std::string_view Truncate(std::string_view s, int width) {
  size_t end = 0;
  int used = 0;
  std::string_view rest = s;
  while (!rest.empty()) {
    Grapheme g = NextGrapheme(rest);
    // For example, "日本a" with width 3: 日 uses 2 columns, 本 would bring the total to 4, so the
    // result is "日".
    if (used + g.width > width) break;
    used += g.width;
    end += g.text.size();
    rest.remove_prefix(g.text.size());
  }
  return s.substr(0, end);
}

std::string PadRight(std::string_view s, int width) {
  std::string out(s);
  int w = DisplayWidth(s);
  if (w < width) out.append(static_cast<size_t>(width - w), ' ');
  return out;
}

}  // namespace base::text
