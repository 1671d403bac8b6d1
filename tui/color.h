// Colours, colour profiles and the terminal's background.
//
// The profile (how many colours the terminal shows) and whether its
// background is dark are process-wide and set once, by the program at start
// (DetectColorProfile, DetectDarkBackground) before any view renders. Until
// then the profile is Profile::kNone, so styles render as plain text: that is
// what tests compare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tui {

enum class Profile {
  kNone,       // no escape codes at all (tests, dumb terminals, NO_COLOR)
  kAnsi16,     // the 16 basic colours
  kAnsi256,    // the xterm 256-colour palette
  kTrueColor,  // 24-bit colour
};

// Color: no colour, an ANSI palette index (0-255) or an RGB value.
class Color {
 public:
  Color() = default;  // no colour
  // From text: "#RRGGBB" (or "#RGB") or a decimal palette index "0".."255".
  // Anything else is no colour.
  Color(std::string_view text);  // NOLINT: implicit, so "#5A4FCF" reads as a colour
  Color(const char* text) : Color(std::string_view(text)) {}  // NOLINT
  static Color Ansi(int index);
  static Color Rgb(uint8_t r, uint8_t g, uint8_t b);

  bool IsNone() const { return kind_ == Kind::kNone; }
  // The SGR parameters that select this colour in the profile ("38;5;99",
  // "1;34"...): empty for no colour or Profile::kNone.
  std::string Sgr(Profile profile, bool background) const;

  friend bool operator==(const Color&, const Color&) = default;

 private:
  enum class Kind { kNone, kAnsi, kRgb };
  Kind kind_ = Kind::kNone;
  uint8_t index_ = 0;
  uint8_t r_ = 0, g_ = 0, b_ = 0;
};

// AdaptiveColor: one colour for light backgrounds, one for dark ones; the
// background detected at start decides which is drawn.
struct AdaptiveColor {
  Color Light;
  Color Dark;
  friend bool operator==(const AdaptiveColor&, const AdaptiveColor&) = default;
};

// Process-wide rendering settings. Thread-safe; meant to be set once at start.
Profile ColorProfile();
void SetColorProfile(Profile profile);
bool HasDarkBackground();
void SetHasDarkBackground(bool dark);

// DetectColorProfile: the profile the environment asks for: NO_COLOR set (not
// empty) or TERM "dumb" or unset gives kNone; COLORTERM "truecolor"/"24bit"
// gives kTrueColor; a TERM naming "256color" kAnsi256; any other TERM kAnsi16.
// `getenv` is injectable for tests.
Profile DetectColorProfile(const char* (*getenv)(const char*) = nullptr);

// ParseBackgroundReply: from a terminal's answer to the background colour
// query (OSC 11, "\x1b]11;rgb:RRRR/GGGG/BBBB" ended by BEL or ST), whether the
// background is dark; nullopt when the text is no such answer.
std::optional<bool> ParseBackgroundReply(std::string_view reply);
// ParseColorFgBg: from the COLORFGBG variable ("15;0", "0;default;15"),
// whether the background is dark; nullopt when it names none.
std::optional<bool> ParseColorFgBg(std::string_view value);

}  // namespace tui
