/*
 * Converts between instants held as Unix seconds, nanoseconds and a display offset, and Go-style
 * text: RFC 3339 strings and duration strings such as "1h2m3.5s". Formatting applies the offset,
 * splits the seconds into days with floor division and turns days into a civil date through
 * CivilFromDays. Parsing reads fields left to right with GetNum and the literal helpers, maps the
 * date back through DaysFromCivil and subtracts the offset. Every failure is an Error whose
 * quoting comes from TimeQuote, shared by the duration and time paths. Each method that builds a
 * new Time ends in FromUnix, which keeps nanoseconds in [0, 1e9).
 */
#include "base/time.h"

#include <time.h>

#include <cstdint>
#include <limits>
#include <string>

namespace base {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;
// Seconds from 0001-01-01 to 1970-01-01 (Go's zero time as Unix seconds).
constexpr int64_t kZeroTimeUnix = -62135596800;

// Go's reference layout; here it is used only as the quoted layout in parse error texts, never to
// drive parsing.
constexpr const char* kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Floor division and modulo for negative instants.
int64_t FloorDiv(int64_t a, int64_t b) {
  // C++ division truncates toward zero, so when there is a remainder and the signs differ one is
  // subtracted to round toward negative infinity: FloorDiv(-1, 86400) is -1, not 0, so one second
  // before the epoch lands on the previous day.
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
// The result takes the sign of b, so with a positive b it lies in [0, b): FloorMod(-1, 86400) is
// 86399.
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (year may be any value).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March so the leap day falls at the end of a year, and January and
  // February belong to the previous year. Check for 1970-01-01: y 1969, era 4, yoe 369, doy 306,
  // doe 135080, and 4*146097 + 135080 is 719468, so the return line yields day 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                   // [0, 399]
  // (153*mp+2)/5 is the first day of month index mp in a year starting with March as index 0.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  // 146097 days make one 400-year cycle: 400*365 plus 97 leap days.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

Civil CivilFromDays(int64_t z) {
  // Inverse of DaysFromCivil: moves day 0 back to the March-based origin, splits into 400-year
  // cycles, then finds year of era and day of year.
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  // Subtracting the leap-day counts turns day of era into a plain 365-days-per-year count so one
  // division gives the year; the last term matters only for doe 146096, keeping yoe at 399 instead
  // of 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                       // [0, 11]
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted in the previous March-based year, so their year is moved
  // forward by one.
  return {y + (m <= 2 ? 1 : 0), m, d};
}

// Gregorian rule: 1900 is not a leap year, 2000 and 2024 are.
bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Expects month in 1..12; ParseRFC3339 calls it only after its month range check.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// The time package's own quoting for its error texts: ASCII kept (with \" and
// \\ escaped), control characters and every byte of a non-ASCII character
// written as \xNN. Go: time.quote (differs from strconv.Quote on purpose).
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    // Each byte at or above 0x80 or below space is escaped on its own, so a two-byte UTF-8
    // character becomes two \xNN groups and a tab becomes \x09.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Pads after the sign, so -5 with width 4 becomes -0005; digits longer than width are written in
// full.
void AppendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

std::string Format(int64_t sec, int32_t nsec, int32_t offset, bool withFraction) {
  // The offset is applied before the split into days so date and clock are those of the shown
  // zone; with floor division sec -1 gives day -1 and second 86399, that is 1969-12-31T23:59:59.
  const int64_t local = sec + offset;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secOfDay = FloorMod(local, kSecondsPerDay);
  const Civil c = CivilFromDays(days);
  std::string out;
  out.reserve(36);
  AppendPadded(out, c.year, 4);
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
  out += 'T';
  AppendPadded(out, secOfDay / 3600, 2);
  out += ':';
  AppendPadded(out, secOfDay / 60 % 60, 2);
  out += ':';
  AppendPadded(out, secOfDay % 60, 2);
  // Only the Nano form writes a fraction, and only when nonzero; to_string drops leading zeros, so
  // they are restored to nine digits before trailing zeros are cut: 120000000 gives "12", 1 gives
  // "000000001".
  if (withFraction && nsec != 0) {
    std::string frac = std::to_string(nsec);
    frac.insert(0, 9 - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // Only an offset of exactly zero becomes Z; offset -1 truncates to 0 minutes with a plus sign
  // and is written +00:00, and -75 becomes -00:01.
  if (offset == 0) {
    out += 'Z';
  } else {
    // Hours and minutes only; seconds of an odd historical offset are cut
    // toward zero, and the sign is that of the minutes, as Go writes it.
    int32_t minutes = offset / 60;
    out += minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    AppendPadded(out, minutes / 60, 2);
    out += ':';
    AppendPadded(out, minutes % 60, 2);
  }
  return out;
}

int32_t LocalOffsetAt(int64_t sec) {
  // Instants outside time_t, and any localtime_r failure, fall back to offset 0.
  if (sec < std::numeric_limits<time_t>::min() || sec > std::numeric_limits<time_t>::max()) {
    return 0;
  }
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  // tm_gmtoff is the offset of the zone rule in force at that instant, so daylight saving is
  // judged per instant, not from the current time.
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// --- RFC 3339 parsing -------------------------------------------------------
//
// The accepted form is checked strictly; when it does not match, the error
// text is the one Go's general time.Parse gives for the RFC3339 layout, so
// users see familiar messages ("cannot parse \" 03:04:05Z\" as \"T\"").

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The layout element comes before the value element in the parameters, while the message names the
// value first.
Error ParseError(std::string_view value, std::string_view layoutElem, std::string_view valueElem) {
  return Error("parsing time " + TimeQuote(value) + " as " + TimeQuote(kRFC3339Layout) +
               ": cannot parse " + TimeQuote(valueElem) + " as " + TimeQuote(layoutElem));
}

Error RangeError(std::string_view value, std::string_view what) {
  return Error("parsing time " + TimeQuote(value) + ": " + std::string(what) + " out of range");
}

// Reads two digits (or one when !fixed, as Go's getnum does).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // s is advanced only on success, so on failure the caller's view still points at the bad text.
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

}  // namespace

std::string Duration::String() const {
  // Built right to left, as Go does.
  char buf[32];
  int w = sizeof buf;
  // Negating in unsigned arithmetic gives the magnitude even for the most negative value, whose
  // magnitude 2^63 does not fit in int64.
  uint64_t u = static_cast<uint64_t>(ns_);
  const bool neg = ns_ < 0;
  if (neg) u = ~u + 1;

  // Writes the low prec digits of u as a fraction with trailing zeros skipped and leaves u holding
  // the integer part; all-zero digits write no point. For 1100 ns with prec 3 it writes "1" then
  // "." and leaves u at 1, giving "1.1µs".
  auto fmtFrac = [&](int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const int digit = static_cast<int>(u % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      u /= 10;
    }
    if (print) buf[--w] = '.';
  };
  auto fmtInt = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  // Below one second a single unit is chosen by size, and prec is the number of digits that unit's
  // fraction needs: 0 for ns, 3 for µs, 6 for ms.
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN, UTF-8 C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    fmtFrac(prec);
    fmtInt(u);
  } else {
    // From one second up, nanoseconds always become a seconds fraction, seconds are always written
    // even when zero ("2m0s"), and minutes and hours appear only while larger units remain.
    buf[--w] = 's';
    fmtFrac(9);
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  // The longest output, the 25 bytes of the most negative value, fits in buf.
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Error("time: invalid duration " + TimeQuote(orig)); };
  // The limit is 2^63 rather than INT64_MAX so the magnitude of the most negative duration can be
  // accumulated; positive totals are checked against 2^63 - 1 at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;

  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", also after a sign, is the only form allowed without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  uint64_t d = 0;
  while (!s.empty()) {
    // Each component must start with a digit or a point, so a leading space or a lone unit such as
    // "s" is invalid.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();

    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checking before the multiply keeps v*10+9 inside uint64; the check after it rejects values
      // past 2^63.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond what fits are ignored, not an error.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        // Once f would pass 2^63 the remaining digits are consumed but ignored, and scale stops
        // growing with f so their ratio stays right: "0.100000000000000000000h" keeps 19 digits, f
        // 10^18 over scale 10^19, giving 6 minutes.
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A point with no digits on either side, as in ".s" or "-.", is invalid.
    if (!pre && !post) return invalid();

    // Unit: everything up to the next number.
    size_t k = 0;
    for (; k < s.size(); ++k) {
      const char c = s[k];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    // The unit runs to the next digit or point; an empty unit, as for the trailing "2" of "1s2",
    // gives the missing-unit error quoting the whole input.
    if (k == 0) return Error("time: missing unit in duration " + TimeQuote(orig));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = kNanosPerSecond;
    } else if (u == "m") {
      unit = 60 * kNanosPerSecond;
    } else if (u == "h") {
      unit = 3600 * kNanosPerSecond;
    } else {
      return Error("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig));
    }
    // Dividing the limit instead of multiplying avoids overflow: 9223372036854776us fails because
    // v exceeds 2^63/1000.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double is exact enough here: f*unit/scale is at most 3.6e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Two's complement of d makes a total of exactly 2^63 the most negative int64.
  if (neg) return Duration(static_cast<int64_t>(~d + 1));
  // A positive total of exactly 2^63, such as 9223372036854ms775us808ns, passes every loop check
  // and is rejected only here.
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offsetSeconds) {
  Time t;
  int64_t ns = nsec;
  // Normalizes nsec into [0, 1e9) with floor division, carrying into seconds: (10, -1) becomes (9,
  // 999999999).
  if (ns < 0 || ns >= kNanosPerSecond) {
    sec += FloorDiv(ns, kNanosPerSecond);
    ns = FloorMod(ns, kNanosPerSecond);
  }
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(ns);
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::NowUTC() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), 0);
}

Time Time::NowLocal() { return NowUTC().Local(); }

// Only the instant is compared, so the zero time shown at any offset still counts as zero.
bool Time::IsZero() const { return sec_ == kZeroTimeUnix && nsec_ == 0; }

// The multiply runs in uint64 so the wrap is defined rather than signed overflow.
int64_t Time::UnixNanos() const {
  // Outside about 1678..2262 the value does not fit; like Go, it wraps.
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * static_cast<uint64_t>(kNanosPerSecond) +
                              static_cast<uint64_t>(nsec_));
}

Time Time::UTC() const { return FromUnix(sec_, nsec_, 0); }

// The offset is looked up for this instant, not for now, so a summer instant gets the
// daylight-saving offset.
Time Time::Local() const { return FromUnix(sec_, nsec_, LocalOffsetAt(sec_)); }

// Keeps the offset; since nanoseconds are never negative, dropping them moves toward the past,
// before 1970 too.
Time Time::TruncateToSecond() const { return FromUnix(sec_, 0, offset_); }

Time Time::Add(Duration d) const {
  const int64_t ns = d.Count();
  // Truncating / and % leave a nanosecond sum within (-1e9, 2e9), so one carry step suffices:
  // 100.9 s minus 950 ms gives nsec -50000000, corrected to 99 s and 950000000.
  int64_t sec = sec_ + ns / kNanosPerSecond;
  int64_t nsec = nsec_ + ns % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++sec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --sec;
    nsec += kNanosPerSecond;
  }
  return FromUnix(sec, static_cast<int32_t>(nsec), offset_);
}

Duration Time::Sub(const Time& earlier) const {
  // Saturates at the extremes, as Go does.
  const __int128 diff = (static_cast<__int128>(sec_) - earlier.sec_) * kNanosPerSecond +
                        (static_cast<__int128>(nsec_) - earlier.nsec_);
  // The difference is computed in 128 bits so it cannot overflow before being clamped to the int64
  // range.
  if (diff > std::numeric_limits<int64_t>::max()) {
    return Duration(std::numeric_limits<int64_t>::max());
  }
  if (diff < std::numeric_limits<int64_t>::min()) {
    return Duration(std::numeric_limits<int64_t>::min());
  }
  return Duration(static_cast<int64_t>(diff));
}

std::string Time::FormatRFC3339Nano() const { return Format(sec_, nsec_, offset_, true); }

std::string Time::FormatRFC3339() const { return Format(sec_, nsec_, offset_, false); }

Result<Time> ParseRFC3339(std::string_view value) {
  std::string_view s = value;
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
  int32_t nsec = 0;

  // Year: four digits.
  if (s.size() < 4 || !IsDigit(s, 0)) return ParseError(value, "2006", s);
  for (size_t i = 0; i < 4; ++i) {
    if (!IsDigit(s, i)) return ParseError(value, "2006", s);
    year = year * 10 + (s[i] - '0');
  }
  s.remove_prefix(4);

  auto literal = [&](char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };
  // Literal failures quote the unread rest of the input, e.g. " 03:04:05Z" as "T".
  auto literalError = [&](const char* elem) { return ParseError(value, elem, s); };

  if (!literal('-')) return literalError("-");
  {
    std::string_view hold = s;
    if (!GetNum(s, true, month)) return ParseError(value, "01", hold);
    // Month is range-checked as soon as it is read; day is checked only at the end, after the zone
    // and extra text, so a bad day followed by junk reports the extra text.
    if (month < 1 || month > 12) return RangeError(value, "month");
  }
  if (!literal('-')) return literalError("-");
  {
    std::string_view hold = s;
    if (!GetNum(s, true, day)) return ParseError(value, "02", hold);
  }
  if (!literal('T')) return literalError("T");
  {
    std::string_view hold = s;
    // A one-digit hour is read so the range check runs first; then, for "T3:04", the error quotes
    // just "3", while "T30" fails as hour out of range.
    if (!GetNum(s, false, hour)) return ParseError(value, "15", hold);
    if (hour >= 24) return RangeError(value, "hour");
    // Go's general parser takes a one-digit hour; RFC 3339 does not.
    if (hold.size() < 2 || !IsDigit(hold, 1)) return ParseError(value, "15", hold.substr(0, 1));
  }
  if (!literal(':')) return literalError(":");
  {
    std::string_view hold = s;
    if (!GetNum(s, true, min)) return ParseError(value, "04", hold);
    if (min >= 60) return RangeError(value, "minute");
  }
  if (!literal(':')) return literalError(":");
  {
    std::string_view hold = s;
    if (!GetNum(s, true, sec)) return ParseError(value, "05", hold);
    if (sec >= 60) return RangeError(value, "second");
  }
  // Optional fraction of any length; digits past the ninth are dropped.
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigit(s, 1)) {
    if (s[0] == ',') return ParseError(value, ".", ",");
    size_t n = 1;
    int digits = 0;
    for (; n < s.size() && IsDigit(s, n); ++n) {
      if (digits < 9) {
        nsec = nsec * 10 + (s[n] - '0');
        ++digits;
      }
    }
    // Pads to nine digits so the value is in nanoseconds: ".25" gives 25, then 250000000.
    for (; digits < 9; ++digits) nsec *= 10;
    s.remove_prefix(n);
  }

  // Zone: "Z" or ±hh:mm.
  int32_t offset = 0;
  {
    std::string_view hold = s;
    if (!s.empty() && s[0] == 'Z') {
      s.remove_prefix(1);
    } else {
      // A six-character ±hh:mm with the colon in place is required before digits and sign are
      // checked, so "+0530" and "+5:30" fail quoting the whole zone text.
      if (s.size() < 6 || s[3] != ':') return ParseError(value, "Z07:00", hold);
      std::string_view hh = s.substr(1, 2), mm = s.substr(4, 2);
      int hr = 0, mi = 0;
      if (!GetNum(hh, true, hr) || !GetNum(mm, true, mi) || (s[0] != '+' && s[0] != '-')) {
        return ParseError(value, "Z07:00", hold);
      }
      if (hr >= 24) return RangeError(value, "timezone hour");
      if (mi >= 60) return RangeError(value, "timezone minute");
      offset = (hr * 60 + mi) * 60;
      // "-00:00" gives offset 0, the same as Z.
      if (s[0] == '-') offset = -offset;
      s.remove_prefix(6);
    }
  }
  // Anything after the zone, such as a seconds part ":00", is reported as extra text.
  if (!s.empty()) {
    return Error("parsing time " + TimeQuote(value) + ": extra text: " + TimeQuote(s));
  }
  // DaysIn uses the parsed year, so 1900-02-29 fails and 2000-02-29 passes.
  if (day < 1 || day > DaysIn(month, year)) return RangeError(value, "day");

  const int64_t days = DaysFromCivil(year, month, day);
  const int64_t local = days * kSecondsPerDay + hour * 3600 + min * 60 + sec;
  // Wall-clock seconds minus the offset give the instant: 08:34:05 at +05:30 is 03:04:05 UTC,
  // 1767323045.
  return Time::FromUnix(local - offset, nsec, offset);
}

}  // namespace base
