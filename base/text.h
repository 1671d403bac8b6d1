// Text helpers with Go's Unicode rules (never the C locale).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base::text {

// TrimSpace: s without leading and trailing Unicode white space (tab, LF, VT,
// FF, CR, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Go: strings.TrimSpace, identical.
std::string_view TrimSpace(std::string_view s);
// IsSpace: Go's unicode.IsSpace for one code point.
bool IsSpace(char32_t r);

// ToUpper / ToLower: simple (one-to-one) case mapping per code point; an invalid
// byte becomes U+FFFD. Go: strings.ToUpper / ToLower.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
// EqualFold: equal under simple Unicode case folding. Go: strings.EqualFold.
bool EqualFold(std::string_view a, std::string_view b);

// RuneCount: number of code points, an invalid byte counting as one.
// Go: utf8.RuneCountInString.
size_t RuneCount(std::string_view s);

// DecodeRune: the code point at s[0..] and its length in bytes; an invalid or
// truncated sequence gives (U+FFFD, 1). Empty input gives (U+FFFD, 0).
// Go: utf8.DecodeRuneInString.
struct Rune {
  char32_t r;
  size_t size;
};
Rune DecodeRune(std::string_view s);
// AppendRune: UTF-8 encoding of r appended to out.
void AppendRune(std::string& out, char32_t r);
// ValidUTF8: Go: utf8.ValidString.
bool ValidUTF8(std::string_view s);

// Quote: Go's strconv.Quote / fmt's %q: double-quoted, \a \b \f \n \r \t \v \\ \"
// escaped, other non-printable runes as \xNN, \uNNNN or \UNNNNNNNN, printable
// Unicode kept as is, invalid bytes as \xNN.
std::string Quote(std::string_view s);

// IsBidiControl: whether r is a bidirectional embedding, override or isolate
// character (U+202A-U+202E, U+2066-U+2069), which a terminal that applies it
// lets reorder the rest of the line.
bool IsBidiControl(char32_t r);

// TerminalSafe: s made safe to print on a terminal, for text that comes from
// a project or package (titles, messages, notes, ids, paths) shown in a field
// of one line, and that could otherwise retitle the terminal, write the
// clipboard, clear the screen, reorder what the reader sees or start a line
// that reads as the program's own. C0 controls other than tab (the line feed
// and the carriage return included), and DEL, become "\xNN"; C1 controls
// (U+0080-U+009F) and the bidirectional embedding, override and isolate
// characters (U+202A-U+202E, U+2066-U+2069) become "\uNNNN" (lower-case
// hex); each byte that is not valid UTF-8 becomes U+FFFD. Everything else, a
// backslash included, is kept byte for byte, so text without those
// characters comes out unchanged.
// Example: TerminalSafe("a\x1b]0;x\x07\xe2\x80\xaeb") == "a\\x1b]0;x\\x07\\u202eb".
//          TerminalSafe("id\nStatus: ok") == "id\\x0aStatus: ok".
// JSON output and files keep their bytes: this is for text meant to be read
// on a terminal only.
std::string TerminalSafe(std::string_view s);

// TerminalSafeMultiline: TerminalSafe for text printed as lines of its own
// (a whole report or message composed by the program, Markdown, a tool's
// standard error): the same, except that line feeds are kept. Package text
// inside such a text passes TerminalSafe first, so that its line feeds stay
// escaped.
std::string TerminalSafeMultiline(std::string_view s);

// FormatValue: fmt's %v of a value decoded from JSON into interface{}:
// strings bare, numbers as float64 in %v form (shortest digits, exponent form
// when the decimal exponent is below -4 or at least 6: 1e+06, 123456, 1e-05,
// 0.0001, 1.5e+07),
// true/false, <nil> for null, [a b c] for lists, map[k:v k2:v2] for objects
// (keys sorted).
std::string FormatValue(const nlohmann::json& v);
// FormatFloatV: a float64 as %v prints it.
std::string FormatFloatV(double v);

}  // namespace base::text
