/*
 * Walks terminal text one segment at a time: EscapeLength recognises a whole escape sequence, in
 * its ESC or its two-byte C1 spelling, and NextSegment returns either that sequence with width 0
 * or one grapheme cluster with its display width. The measuring, cutting and stripping routines
 * loop over NextSegment or EscapeLength and drop the consumed prefix each round, so they agree on
 * where a sequence ends. StringEnd and CsiEnd find where string-type and CSI bodies end; an
 * unterminated body runs to the end of input. No state is kept between calls.
 */
#include "tui/ansi.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/text.h"
#include "base/width.h"

namespace tui {
namespace {

constexpr char kEsc = '\x1b';

// Length of a control string body (OSC, DCS, ...) starting at s[from]: up to
// and including BEL (OSC only) or ST (ESC \ or C1 0x9c).
size_t StringEnd(std::string_view s, size_t from, bool bellEnds) {
  // Scans from `from` for the first terminator; BEL counts only when bellEnds is set. ST in its
  // UTF-8 C1 form is the two bytes 0xc2 0x9c, so both are checked. Example: in "\x1b]0;t\x07b"
  // with from 2, BEL sits at index 5 and 6 is returned.
  for (size_t i = from; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (bellEnds && c == 0x07) return i + 1;
    if (c == kEsc && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9c) return i + 2;
  }
  return s.size();
}

// A CSI body is parameter and intermediate bytes ended by one final byte in 0x40-0x7e, whose index
// plus one is returned. Example: "\x1b[31m" from 2 passes '3' and '1', meets 'm' at 4 and returns
// 5.
size_t CsiEnd(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x40 && c <= 0x7e) return i + 1;
    if (c < 0x20 || c > 0x7e) return i;  // broken sequence: stop before the stray byte
    ++i;
  }
  return s.size();
}

// Introducer kinds shared by the ESC and C1 spellings.
size_t AfterIntroducer(std::string_view s, size_t from, char kind) {
  // The result is never 0 for an introducer, because `from` is 2 and s holds at least two bytes,
  // so EscapeLength can read 0 as "not an introducer" and fall back to the short ESC form.
  switch (kind) {
    case '[':
      return CsiEnd(s, from);
    case ']':
      return StringEnd(s, from, true);
    case 'P':
    case 'X':
    case '^':
    case '_':
      return StringEnd(s, from, false);
    default:
      return 0;
  }
}

}  // namespace

size_t EscapeLength(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == kEsc) {
    // A lone ESC at the end of input is consumed as a one-byte sequence.
    if (s.size() == 1) return 1;
    char kind = s[1];
    if (size_t end = AfterIntroducer(s, 2, kind)) return end;
    // ESC, intermediates (0x20-0x2f), one final byte (0x30-0x7e).
    size_t i = 1;
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2f) ++i;
    // Example: "\x1b(B" skips the intermediate '(' to index 2 and takes the final 'B', returning
    // 3; "\x1bc" has no intermediate and returns 2. Without a valid final byte, only the ESC and
    // its intermediates are returned.
    if (i < s.size() && s[i] >= 0x30 && s[i] <= 0x7e) return i + 1;
    return i;
  }
  // The C1 introducers arrive UTF-8 encoded as 0xc2 and a second byte; each is mapped to its
  // ESC-form letter so both spellings share AfterIntroducer. Other C1 codes, such as NEL (0xc2
  // 0x85), give 0 here and are left to StripControls.
  if (c == 0xc2 && s.size() >= 2) {
    unsigned char c1 = static_cast<unsigned char>(s[1]);
    char kind = 0;
    switch (c1) {
      case 0x9b:
        kind = '[';
        break;
      case 0x9d:
        kind = ']';
        break;
      case 0x90:
        kind = 'P';
        break;
      case 0x98:
        kind = 'X';
        break;
      case 0x9e:
        kind = '^';
        break;
      case 0x9f:
        kind = '_';
        break;
      default:
        return 0;
    }
    return AfterIntroducer(s, 2, kind);
  }
  return 0;
}

Segment NextSegment(std::string_view s) {
  if (s.empty()) return {};
  // Escape sequences are tried first, so an ESC at the start is never read as part of a grapheme.
  if (size_t n = EscapeLength(s)) return {s.substr(0, n), 0, true};
  base::text::Grapheme g = base::text::NextGrapheme(s);
  // A cluster never swallows the start of a following escape sequence.
  std::string_view text = g.text;
  // Starting at 1 keeps the first byte of the cluster.
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == kEsc) {
      text = text.substr(0, i);
      break;
    }
  }
  return {text, g.width, false};
}

std::string StripAnsi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Segment seg = NextSegment(s);
    if (!seg.escape) out.append(seg.text);
    s.remove_prefix(seg.text.size());
  }
  return out;
}

// A trailing "\n" yields a final empty line, so "a\n" gives {"a", ""}, which matches Height's
// count of newlines plus one.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

int Width(std::string_view s) {
  int widest = 0;
  int current = 0;
  while (!s.empty()) {
    // Newlines are handled before NextSegment so a line break closes the current line's count; the
    // widest line wins.
    if (s[0] == '\n') {
      widest = std::max(widest, current);
      current = 0;
      s.remove_prefix(1);
      continue;
    }
    Segment seg = NextSegment(s);
    current += seg.width;
    s.remove_prefix(seg.text.size());
  }
  return std::max(widest, current);
}

int Height(std::string_view s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n')) + 1;
}

std::string TruncateLine(std::string_view line, int width) {
  std::string out;
  int used = 0;
  bool styled = false;
  bool cut = false;
  // Once one cluster does not fit, cut stays set: all later clusters and escapes are dropped, so a
  // narrower cluster after a wide one cannot slip in. Example: "日本語" at width 3 keeps 日 (2
  // columns) and cuts at 本, since 2 + 2 > 3.
  while (!line.empty()) {
    Segment seg = NextSegment(line);
    line.remove_prefix(seg.text.size());
    if (seg.escape) {
      if (!cut) {
        out.append(seg.text);
        styled = true;
      }
      continue;
    }
    if (cut || used + seg.width > width) {
      cut = true;
      continue;
    }
    used += seg.width;
    out.append(seg.text);
  }
  // The reset is added only when text was cut and an escape was kept; a line that fits keeps its
  // own closing sequence unchanged.
  if (cut && styled) out.append("\x1b[0m");
  return out;
}

std::string TruncateMiddle(std::string_view line, int width) {
  if (Width(line) <= width) return std::string(line);
  if (width <= 0) return "";
  std::vector<Segment> segs;
  for (std::string_view rest = line; !rest.empty();) {
    Segment seg = NextSegment(rest);
    rest.remove_prefix(seg.text.size());
    if (!seg.escape) segs.push_back(seg);
  }
  // One column goes to the "…"; the tail gets the rounded-down half of the rest and the head the
  // remainder. Example: width 6 gives tailCols 2 and headCols 3, so "abcdefghij" becomes "abc…ij".
  const int tailCols = (width - 1) / 2;
  const int headCols = width - 1 - tailCols;
  size_t head = 0;
  // Each side takes whole clusters while they fit, and the tail stops at head so the two sides
  // never share a cluster. Example: "日本語日本語" at width 6: the head takes 日 and refuses 本 (4 > 3),
  // the tail takes 語 and refuses 日.
  for (int used = 0; head < segs.size() && used + segs[head].width <= headCols; ++head) {
    used += segs[head].width;
  }
  size_t tail = segs.size();
  for (int used = 0; tail > head && used + segs[tail - 1].width <= tailCols; --tail) {
    used += segs[tail - 1].width;
  }
  std::string out;
  for (size_t i = 0; i < head; ++i) out.append(segs[i].text);
  out += "…";
  for (size_t i = tail; i < segs.size(); ++i) out.append(segs[i].text);
  return out;
}

std::string StripControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    if (size_t n = EscapeLength(s)) {
      s.remove_prefix(n);
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[0]);
    // Printable ASCII, "\n" and "\t" pass; other C0 controls and DEL are dropped, so "\r\n" keeps
    // only the newline.
    if (c < 0x80) {
      if ((c >= 0x20 && c != 0x7f) || c == '\n' || c == '\t') out.push_back(static_cast<char>(c));
      s.remove_prefix(1);
      continue;
    }
    utf8proc_int32_t cp = -1;
    // utf8proc_iterate decodes one code point from at most four bytes, the longest UTF-8 sequence,
    // and returns its byte length, or a non-positive value for invalid input.
    utf8proc_ssize_t n =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                         static_cast<utf8proc_ssize_t>(std::min<size_t>(s.size(), 4)), &cp);
    // Only the one bad byte is skipped before decoding resumes; "bad\xff" becomes "bad" followed
    // by U+FFFD.
    if (n <= 0) {
      out.append("\xef\xbf\xbd");  // U+FFFD
      s.remove_prefix(1);
      continue;
    }
    // C1 controls, and the bidirectional embeddings, overrides and isolates:
    // a terminal that applies those reorders the rest of the line, so text
    // after the title (a box's right border) lands in another column.
    if (cp <= 0x9f || base::text::IsBidiControl(static_cast<char32_t>(cp))) {
      // ASCII was handled above, so cp <= 0x9f here means the C1 range 0x80-0x9f; the whole code
      // point is dropped.
      s.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    out.append(s.substr(0, static_cast<size_t>(n)));
    s.remove_prefix(static_cast<size_t>(n));
  }
  return out;
}

}  // namespace tui
