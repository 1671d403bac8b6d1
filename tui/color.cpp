/*
 * Holds a terminal colour as a palette index or 24-bit RGB and renders it as SGR parameters for a
 * colour profile, reducing it to the 256- or 16-colour palette by nearest squared RGB distance
 * when the profile is smaller. The profile and the dark-background flag are process-wide atomics
 * read and written with relaxed ordering by the four accessors. DetectColorProfile,
 * ParseBackgroundReply and ParseColorFgBg only compute values; storing them is left to the
 * setters.
 */
#include "tui/color.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace tui {
namespace {

// Defaults: no colour until a profile is set, and a dark background.
std::atomic<Profile> gProfile{Profile::kNone};
std::atomic<bool> gDark{true};

struct RgbValue {
  int r, g, b;
};

// The xterm default palette for the 16 basic colours.
constexpr RgbValue kBasic[16] = {
    {0x00, 0x00, 0x00}, {0xcd, 0x00, 0x00}, {0x00, 0xcd, 0x00}, {0xcd, 0xcd, 0x00},
    {0x00, 0x00, 0xee}, {0xcd, 0x00, 0xcd}, {0x00, 0xcd, 0xcd}, {0xe5, 0xe5, 0xe5},
    {0x7f, 0x7f, 0x7f}, {0xff, 0x00, 0x00}, {0x00, 0xff, 0x00}, {0xff, 0xff, 0x00},
    {0x5c, 0x5c, 0xff}, {0xff, 0x00, 0xff}, {0x00, 0xff, 0xff}, {0xff, 0xff, 0xff},
};
constexpr int kCubeLevels[6] = {0, 95, 135, 175, 215, 255};

// Indices 16-231 form a 6x6x6 cube with red as the most significant digit, and 232-255 a gray ramp
// in steps of 10 from 8. Example: index 196 gives i 180, so red level 5 (255) with green and blue
// 0; index 240 gives gray 88.
RgbValue PaletteRgb(int index) {
  if (index < 16) return kBasic[index];
  if (index < 232) {
    int i = index - 16;
    return {kCubeLevels[i / 36], kCubeLevels[(i / 6) % 6], kCubeLevels[i % 6]};
  }
  int v = 8 + (index - 232) * 10;
  return {v, v, v};
}

int Distance(RgbValue a, RgbValue b) {
  int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

// Maps a channel to its nearest cube level: 48 and 115 lie midway between 0, 95 and 135, and the
// higher levels are 40 apart. Example: 200 gives (200 - 35) / 40 = 4, level 215.
int CubeIndex(int v) {
  if (v < 48) return 0;
  if (v < 115) return 1;
  return (v - 35) / 40;
}

// Picks the closer of the nearest cube colour and the nearest gray step; ties go to the cube.
// Example: (128,128,128) has cube colour (135,135,135) at distance 147 and gray index 12, value
// 128, at distance 0, so it becomes 244.
int To256(RgbValue c) {
  int ri = CubeIndex(c.r), gi = CubeIndex(c.g), bi = CubeIndex(c.b);
  RgbValue cube{kCubeLevels[ri], kCubeLevels[gi], kCubeLevels[bi]};
  int average = (c.r + c.g + c.b) / 3;
  int grayIndex = average > 238 ? 23 : (average - 3) / 10;
  if (grayIndex < 0) grayIndex = 0;
  int gv = 8 + grayIndex * 10;
  RgbValue gray{gv, gv, gv};
  if (Distance(c, gray) < Distance(c, cube)) return 232 + grayIndex;
  return 16 + 36 * ri + 6 * gi + bi;
}

// On a tie the lower index wins, since only a strictly smaller distance replaces the best.
int To16(RgbValue c) {
  int best = 0;
  int bestDistance = std::numeric_limits<int>::max();
  for (int i = 0; i < 16; ++i) {
    int d = Distance(c, kBasic[i]);
    if (d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return best;
}

// Weighted by the BT.709 luma coefficients; below half of 255 counts as dark.
bool IsDark(RgbValue c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b < 127.5; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One component of an X11 colour ("f", "ff", "fff", "ffff") scaled to 0-255.
std::optional<int> XComponent(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  int value = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + d;
  }
  // A component of n hex digits has maximum 16^n - 1 and is scaled proportionally: "ff" gives 255,
  // "8000" gives 32768 * 255 / 65535 = 127.
  int max = (1 << (4 * s.size())) - 1;
  return value * 255 / max;
}

}  // namespace

// Accepts "#rrggbb", "#rgb" (each digit times 17, so "#f80" is 255,136,0) or a decimal palette
// index 0-255; anything else returns early and leaves the colour default-constructed.
Color::Color(std::string_view text) {
  if (text.size() == 7 && text[0] == '#') {
    int v[6];
    for (int i = 0; i < 6; ++i) {
      v[i] = HexDigit(text[1 + i]);
      if (v[i] < 0) return;
    }
    *this = Rgb(static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
                static_cast<uint8_t>(v[4] * 16 + v[5]));
    return;
  }
  if (text.size() == 4 && text[0] == '#') {
    int v[3];
    for (int i = 0; i < 3; ++i) {
      v[i] = HexDigit(text[1 + i]);
      if (v[i] < 0) return;
    }
    *this = Rgb(static_cast<uint8_t>(v[0] * 17), static_cast<uint8_t>(v[1] * 17),
                static_cast<uint8_t>(v[2] * 17));
    return;
  }
  int index = 0;
  // from_chars must consume the whole text, so "12a" is rejected; empty text is checked
  // separately.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && index >= 0 &&
      index <= 255) {
    *this = Ansi(index);
  }
}

Color Color::Ansi(int index) {
  Color c;
  if (index < 0 || index > 255) return c;
  c.kind_ = Kind::kAnsi;
  c.index_ = static_cast<uint8_t>(index);
  return c;
}

Color Color::Rgb(uint8_t r, uint8_t g, uint8_t b) {
  Color c;
  c.kind_ = Kind::kRgb;
  c.r_ = r;
  c.g_ = g;
  c.b_ = b;
  return c;
}

// Returns only the parameters, without ESC [ and m. Palette colours 0-15 use the short codes 30-37
// and 90-97 (40-47 and 100-107 for background) in every profile, e.g. foreground index 9 gives
// "91"; RGB is sent as 38;2 only under true colour and is otherwise reduced through To256 or To16.
std::string Color::Sgr(Profile profile, bool background) const {
  if (kind_ == Kind::kNone || profile == Profile::kNone) return "";
  std::string prefix = background ? "48" : "38";
  RgbValue rgb = kind_ == Kind::kRgb ? RgbValue{r_, g_, b_} : PaletteRgb(index_);
  auto basic = [&](int i) {
    int base = background ? 40 : 30;
    if (i >= 8) return std::to_string(base + 60 + i - 8);
    return std::to_string(base + i);
  };
  switch (profile) {
    case Profile::kTrueColor:
      if (kind_ == Kind::kAnsi) {
        if (index_ < 16) return basic(index_);
        return prefix + ";5;" + std::to_string(index_);
      }
      return prefix + ";2;" + std::to_string(r_) + ";" + std::to_string(g_) + ";" +
             std::to_string(b_);
    case Profile::kAnsi256:
      if (kind_ == Kind::kAnsi) {
        if (index_ < 16) return basic(index_);
        return prefix + ";5;" + std::to_string(index_);
      }
      return prefix + ";5;" + std::to_string(To256(rgb));
    case Profile::kAnsi16:
      if (kind_ == Kind::kAnsi && index_ < 16) return basic(index_);
      return basic(To16(rgb));
    case Profile::kNone:
      break;
  }
  return "";
}

Profile ColorProfile() { return gProfile.load(std::memory_order_relaxed); }
void SetColorProfile(Profile profile) { gProfile.store(profile, std::memory_order_relaxed); }
bool HasDarkBackground() { return gDark.load(std::memory_order_relaxed); }
void SetHasDarkBackground(bool dark) { gDark.store(dark, std::memory_order_relaxed); }

Profile DetectColorProfile(const char* (*getenv)(const char*)) {
  if (getenv == nullptr) getenv = [](const char* name) -> const char* { return std::getenv(name); };
  auto value = [&](const char* name) -> std::string_view {
    const char* v = getenv(name);
    return v == nullptr ? std::string_view() : std::string_view(v);
  };
  // Order matters: a non-empty NO_COLOR wins, then a missing or "dumb" TERM, then COLORTERM for
  // 24-bit, then a TERM containing "256color"; anything else gets 16 colours. Example:
  // TERM=xterm-256color with COLORTERM=truecolor yields true colour.
  if (!value("NO_COLOR").empty()) return Profile::kNone;
  std::string_view term = value("TERM");
  if (term.empty() || term == "dumb") return Profile::kNone;
  std::string_view colorterm = value("COLORTERM");
  if (colorterm == "truecolor" || colorterm == "24bit") return Profile::kTrueColor;
  if (term.find("256color") != std::string_view::npos) return Profile::kAnsi256;
  return Profile::kAnsi16;
}

// Finds an OSC 11 reply anywhere in the input, cuts it at BEL or ESC, and reads three
// slash-separated components after "rgb:" or "rgba:"; a fourth, alpha component is never read.
// Example: "\x1b]11;rgb:0000/0000/0000\x1b\\" is dark.
std::optional<bool> ParseBackgroundReply(std::string_view reply) {
  size_t start = reply.find("]11;");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view body = reply.substr(start + 4);
  size_t end = body.find_first_of("\x07\x1b");
  if (end != std::string_view::npos) body = body.substr(0, end);
  if (body.starts_with("rgba:")) {
    body.remove_prefix(5);
  } else if (body.starts_with("rgb:")) {
    body.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t slash = body.find('/');
    std::string_view part = body.substr(0, slash);
    auto v = XComponent(part);
    if (!v) return std::nullopt;
    parts[i] = *v;
    if (i < 2) {
      if (slash == std::string_view::npos) return std::nullopt;
      body.remove_prefix(slash + 1);
    }
  }
  return IsDark({parts[0], parts[1], parts[2]});
}

// Reads the last ';'-separated field as a basic palette index 0-15 and judges that palette
// colour's luminance. Example: "15;0" gives index 0, black, so dark.
std::optional<bool> ParseColorFgBg(std::string_view value) {
  size_t semi = value.rfind(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view bg = value.substr(semi + 1);
  int index = 0;
  auto [end, ec] = std::from_chars(bg.data(), bg.data() + bg.size(), index);
  if (bg.empty() || ec != std::errc() || end != bg.data() + bg.size() || index < 0 || index > 15) {
    return std::nullopt;
  }
  return IsDark(kBasic[index]);
}

}  // namespace tui
