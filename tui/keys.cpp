/*
 * Turns raw terminal input bytes into KeyMsg and PasteMsg values, one Feed call at a time, keeping
 * in buffer_ whatever bytes do not yet form a whole key. Feed walks buffer_ with DecodeOne, which
 * handles plain characters, control bytes, CSI and SS3 sequences, terminal answers and Alt
 * combinations. When the paste-start marker is seen, inPaste_ is set and Feed hands the rest of
 * the buffer to DecodePaste, which collects text in paste_ until the end marker arrives. Flush
 * settles whatever is still pending once input goes quiet.
 */
#include "tui/keys.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>

#include "tui/ansi.h"

namespace tui {
namespace {

// Everything between these two markers becomes one PasteMsg. The end marker is six bytes, so
// DecodePaste holds back up to five trailing bytes that might begin it.
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

// Named keys carry empty Text; only characters typed as themselves report text.
KeyMsg Named(std::string name) { return KeyMsg{std::move(name), ""}; }

// Name of a single control byte or DEL; empty for other bytes.
std::string ControlName(unsigned char c) {
  // Tab and enter are checked before the 0x01–0x1a range, so 0x09 and 0x0d never come out as
  // ctrl+i or ctrl+m. 0x08 still gives ctrl+h.
  switch (c) {
    case 0x00:
      return "ctrl+@";
    case 0x09:
      return "tab";
    case 0x0d:
      return "enter";
    case 0x1b:
      return "esc";
    case 0x1c:
      return "ctrl+\\";
    case 0x1d:
      return "ctrl+]";
    case 0x1e:
      return "ctrl+^";
    case 0x1f:
      return "ctrl+_";
    case 0x7f:
      return "backspace";
    default:
      break;
  }
  // For example, 0x03 gives 'a' + 2, so "ctrl+c".
  if (c >= 0x01 && c <= 0x1a) return std::string("ctrl+") + static_cast<char>('a' + c - 1);
  return "";
}

// Modifier prefix from the xterm parameter (1 + shift 1, alt 2, ctrl 4).
std::string ModifierPrefix(int mod) {
  // A missing parameter arrives here as -1 and is treated like 1, which means no modifier. For
  // example, 5 gives bits 4, so "ctrl+"; 4 gives bits 3, so "alt+shift+".
  if (mod <= 1) return "";
  int bits = mod - 1;
  std::string p;
  if (bits & 4) p += "ctrl+";
  if (bits & 2) p += "alt+";
  if (bits & 1) p += "shift+";
  return p;
}

// Splits on ';' and always returns at least one element; an empty input gives {-1}. CsiKey relies
// on this when it reads p[0].
std::vector<int> Params(std::string_view s) {
  std::vector<int> out;
  size_t start = 0;
  for (;;) {
    size_t semi = s.find(';', start);
    std::string_view part =
        s.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    int v = 0;
    auto res = std::from_chars(part.data(), part.data() + part.size(), v);
    // Empty parts and numbers too large for int become -1; CsiKey has already rejected anything
    // other than digits and ';'.
    if (part.empty() || res.ec != std::errc() || res.ptr != part.data() + part.size()) v = -1;
    out.push_back(v);
    if (semi == std::string_view::npos) return out;
    start = semi + 1;
  }
}

// Final bytes shared by the CSI form ("ESC [A") and the SS3 form ("ESC OA"). An empty result means
// the sequence is swallowed.
std::string LetterKey(char final) {
  switch (final) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
    case 'P':
      return "f1";
    case 'Q':
      return "f2";
    case 'R':
      return "f3";
    case 'S':
      return "f4";
    default:
      return "";
  }
}

// Numeric codes of "ESC [n~" keys. Unknown codes such as 99 give "", so the sequence types
// nothing.
std::string TildeKey(int code) {
  switch (code) {
    case 1:
    case 7:
      return "home";
    case 2:
      return "insert";
    case 3:
      return "delete";
    case 4:
    case 8:
      return "end";
    case 5:
      return "pgup";
    case 6:
      return "pgdown";
    case 11:
      return "f1";
    case 12:
      return "f2";
    case 13:
      return "f3";
    case 14:
      return "f4";
    case 15:
      return "f5";
    case 17:
      return "f6";
    case 18:
      return "f7";
    case 19:
      return "f8";
    case 20:
      return "f9";
    case 21:
      return "f10";
    case 23:
      return "f11";
    case 24:
      return "f12";
    default:
      return "";
  }
}

// Key of a complete CSI sequence (without "ESC ["), or "" for sequences that
// are not keys (reports, mouse, unknown).
std::string CsiKey(std::string_view body) {
  // body still ends with the final byte, which is split off next.
  if (body.empty()) return "";
  char final = body.back();
  std::string_view params = body.substr(0, body.size() - 1);
  // Private parameter prefixes mark reports (mouse "<", DA "?", ">").
  if (!params.empty() &&
      (params[0] == '<' || params[0] == '?' || params[0] == '>' || params[0] == '='))
    return "";
  // Past this check only digits and ';' remain, so Params yields -1 only for empty parts.
  for (char c : params) {
    if (!((c >= '0' && c <= '9') || c == ';')) return "";
  }
  std::vector<int> p = Params(params);
  // 'Z' counts only when bare; with parameters it falls through to LetterKey, which does not know
  // it.
  if (final == 'Z' && params.empty()) return "shift+tab";
  if (final == '~') {
    std::string name = TildeKey(p[0]);
    if (name.empty()) return "";
    // For example, "5;5~" gives p = {5, 5}, so "ctrl+" + "pgup".
    return ModifierPrefix(p.size() > 1 ? p[1] : 1) + name;
  }
  // Letter forms: bare ("A") or with modifiers ("1;5A"). A cursor position
  // report ("12;40R") has a first parameter other than 1 and is no key.
  std::string name = LetterKey(final);
  if (name.empty()) return "";
  if (params.empty()) return name;
  // "12;40R" finds "f3" for 'R', but p[0] is 12, so nothing is reported.
  if (p.size() == 2 && p[0] == 1) return ModifierPrefix(p[1]) + name;
  return "";
}

// Length of one UTF-8 character at s[0] when complete and valid; 0 when cut
// short; -1 when invalid.
int Utf8Length(std::string_view s) {
  // Requires a non-empty s. The lead byte alone decides how many bytes the character needs.
  unsigned char c = static_cast<unsigned char>(s[0]);
  int need = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : -1;
  if (need < 0) return -1;
  // A cut character is waited for only while every byte after the lead is a continuation byte.
  // Otherwise -1 lets the decoder drop the byte instead of waiting forever.
  if (static_cast<int>(s.size()) < need) {
    for (size_t i = 1; i < s.size(); ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return -1;
    }
    return 0;
  }
  utf8proc_int32_t cp = -1;
  // Any count other than need means utf8proc rejected the sequence.
  if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), need, &cp) != need)
    return -1;
  return need;
}

// CRLF and lone CR both become LF before StripControls runs. For example, "a\r\nb\rc" becomes
// "a\nb\nc".
std::string CleanPaste(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text.push_back(raw[i]);
    }
  }
  return StripControls(text);
}

}  // namespace

// pos counts bytes consumed from buffer_, and the consumed prefix is erased only at the end. The
// paste branch erases early because DecodePaste always reads from the start of buffer_.
std::vector<Msg> KeyDecoder::Feed(std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<Msg> out;
  size_t pos = 0;
  while (pos < buffer_.size()) {
    if (inPaste_) {
      buffer_.erase(0, pos);
      pos = 0;
      DecodePaste(out);
      // Still inside the paste means buffer_ now holds only a possible start of the end marker, so
      // there is nothing more to decode.
      if (inPaste_) return out;
      continue;
    }
    size_t n = DecodeOne(pos, out);
    // 0 means the bytes at pos are an unfinished sequence; they stay in buffer_ for the next Feed
    // or for Flush.
    if (n == 0) break;
    pos += n;
  }
  buffer_.erase(0, pos);
  return out;
}

void KeyDecoder::DecodePaste(std::vector<Msg>& out) {
  // If "second\x1b[20" arrives without the end marker, the first five bytes go to paste_ and
  // "d\x1b[20" is kept. The next "1~z" then finds the marker at 1, "d" is appended, and "z" is
  // left for ordinary decoding.
  size_t end = buffer_.find(kPasteEnd);
  if (end == std::string::npos) {
    // Keep a tail that could be the start of the end marker.
    size_t keep = std::min(buffer_.size(), kPasteEnd.size() - 1);
    paste_.append(buffer_, 0, buffer_.size() - keep);
    buffer_.erase(0, buffer_.size() - keep);
    return;
  }
  paste_.append(buffer_, 0, end);
  buffer_.erase(0, end + kPasteEnd.size());
  out.push_back(PasteMsg{CleanPaste(paste_)});
  paste_.clear();
  inPaste_ = false;
}

// s is never empty here, because Feed calls this only while pos < buffer_.size().
size_t KeyDecoder::DecodeOne(size_t pos, std::vector<Msg>& out) {
  std::string_view s = std::string_view(buffer_).substr(pos);
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c != 0x1b) {
    if (c < 0x20 || c == 0x7f) {
      out.push_back(Named(ControlName(c)));
      return 1;
    }
    int len = Utf8Length(s);
    if (len == 0) return 0;
    // The invalid byte is skipped and decoding resumes at the next byte.
    if (len < 0) return 1;  // an invalid byte types nothing
    std::string ch(s.substr(0, static_cast<size_t>(len)));
    if (len > 1) {
      utf8proc_int32_t cp = -1;
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(ch.data()), len, &cp);
      // Code points U+0080–U+009F, sent as two UTF-8 bytes, are dropped like other controls.
      if (cp >= 0x80 && cp <= 0x9f) return static_cast<size_t>(len);  // C1 controls type nothing
    }
    out.push_back(KeyMsg{ch, ch});
    return static_cast<size_t>(len);
  }

  // ESC: alone (so far), a sequence, or Alt with a key.
  if (s.size() == 1) return 0;
  char kind = s[1];
  if (kind == '[') {
    if (s.size() == 2) return 0;
    size_t i = 2;
    while (i < s.size()) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      // A byte in 0x40–0x7e is the final byte that ends a CSI sequence.
      if (b >= 0x40 && b <= 0x7e) break;
      if (b < 0x20 || b > 0x7e) {
        // Broken sequence: drop what we have; the stray byte starts anew.
        return i;
      }
      ++i;
    }
    // No final byte yet, so wait for the rest.
    if (i == s.size()) return 0;
    std::string_view body = s.substr(2, i - 1);
    // The paste start marker is itself a valid CSI sequence, so it is recognised here before
    // CsiKey would swallow it.
    if (s.substr(0, i + 1) == kPasteStart) {
      inPaste_ = true;
      paste_.clear();
      return i + 1;
    }
    if (std::string key = CsiKey(body); !key.empty()) out.push_back(Named(key));
    return i + 1;
  }
  if (kind == 'O') {
    if (s.size() == 2) return 0;
    if (std::string key = LetterKey(s[2]); !key.empty()) out.push_back(Named(key));
    // SS3 is always three bytes; an unknown third byte is consumed silently.
    return 3;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    // Terminal answers (OSC colour replies, DCS): swallowed whole.
    size_t n = EscapeLength(s);
    // An answer counts as finished when it ends in BEL, ESC \, or the two-byte UTF-8 form of ST.
    bool terminated = s[n - 1] == '\x07' || (n >= 2 && s[n - 2] == '\x1b' && s[n - 1] == '\\') ||
                      (n >= 2 && static_cast<unsigned char>(s[n - 2]) == 0xc2 &&
                       static_cast<unsigned char>(s[n - 1]) == 0x9c);
    // If it is not finished, return 0 and wait, so the rest of the answer is not typed as keys
    // later.
    if (n > 2 && terminated) return n;
    return 0;
  }
  // Returning 1 leaves the second ESC to start the next event, so "\x1b\x1b[A" gives esc, then up.
  if (kind == '\x1b') {
    // ESC ESC: the first is a key of its own; the second starts afresh.
    out.push_back(Named("esc"));
    return 1;
  }
  unsigned char k = static_cast<unsigned char>(kind);
  if (k < 0x20 || k == 0x7f) {
    // For example, ESC followed by \r gives "alt+enter", and ESC followed by 0x7f gives
    // "alt+backspace".
    out.push_back(Named("alt+" + ControlName(k)));
    return 2;
  }
  int len = Utf8Length(s.substr(1));
  if (len == 0) return 0;
  // ESC before an invalid byte is reported as esc; the invalid byte is then dropped on the next
  // pass.
  if (len < 0) {
    out.push_back(Named("esc"));
    return 1;
  }
  out.push_back(Named("alt+" + std::string(s.substr(1, static_cast<size_t>(len)))));
  return 1 + static_cast<size_t>(len);
}

// An open paste wins over everything else: all remaining bytes join it as text, even a partial end
// marker.
std::vector<Msg> KeyDecoder::Flush() {
  std::vector<Msg> out;
  if (inPaste_) {
    paste_.append(buffer_);
    buffer_.clear();
    out.push_back(PasteMsg{CleanPaste(paste_)});
    paste_.clear();
    inPaste_ = false;
    return out;
  }
  if (buffer_.empty()) return out;
  // Two-byte buffers are left over when ESC is followed by '[', 'O' or the start of a cut
  // character, and they become the alt form of their second byte.
  if (buffer_ == "\x1b") {
    out.push_back(Named("esc"));
  } else if (buffer_.size() == 2 && buffer_[0] == '\x1b') {
    // ESC followed by a sequence introducer that nothing completed.
    out.push_back(Named(std::string("alt+") + buffer_[1]));
  }
  buffer_.clear();
  return out;
}

}  // namespace tui
