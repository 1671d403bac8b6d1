/*
 * Checks the duration and RFC 3339 code against expected Go outputs and error texts, byte for
 * byte. Table tests cover Duration::String and ParseDuration, including both ends of int64, then
 * round trips that feed String or FormatRFC3339Nano back into the parser. Time tests cover
 * formatting, parsing, rejection messages, local offsets and arithmetic. The two local-offset
 * tests change the process time zone through ScopedTZ, whose lifetime must span the calls so
 * localtime_r sees the test zone and later tests see the earlier one.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace base {
namespace {

// Extremes of Duration; the minimum has no positive counterpart, so it exercises unsigned negation
// in String and the 2^63 limit in ParseDuration.
constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinNs = std::numeric_limits<int64_t>::min();

// The maximum prints as 2562047h47m16.854775807s because 9223372036 whole seconds are 2562047
// hours, 47 minutes and 16 seconds, leaving 854775807 ns as fraction; the minimum ends in 808
// because its magnitude is one larger.
TEST(DurationTest, StringMatchesGo) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1100, "1.1\u00b5s"},
      {950000, "950\u00b5s"},
      {2200000, "2.2ms"},
      {12345678, "12.345678ms"},
      {3300000000, "3.3s"},
      {-1500000000, "-1.5s"},
      {Duration::Minutes(2).Count(), "2m0s"},
      {Duration::Hours(1).Count(), "1h0m0s"},
      {(Duration::Hours(1) + Duration::Minutes(2) + Duration::Milliseconds(3500)).Count(),
       "1h2m3.5s"},
      {(Duration::Minutes(4) + Duration::Milliseconds(5001)).Count(), "4m5.001s"},
      {(Duration::Minutes(8) + Duration(1)).Count(), "8m0.000000001s"},
      {-1, "-1ns"},
      {kMaxNs, "2562047h47m16.854775807s"},
      {kMinNs, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Duration(c.ns).String(), c.want) << c.ns;
}

// Covers signs, fractions with and without integer digits, each unit spelling, multi-unit sums in
// any order and the exact int64 limits; the last case checks that fraction digits past the 19th
// are ignored rather than rejected.
TEST(DurationTest, ParseAcceptsGoForms) {
  // Nanoseconds per second, for writing expected values.
  const int64_t s = 1000000000;
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * s},
      {"+5s", 5 * s},
      {"-5s", -5 * s},
      {"5.0s", 5 * s},
      {"5.6s", 5 * s + 600000000},
      {"5.s", 5 * s},
      {".5s", s / 2},
      {"1.004s", s + 4000000},
      {"100.00100s", 100 * s + 1000000},
      {"10ns", 10},
      {"11us", 11000},
      {"12\u00b5s", 12000},  // micro sign
      {"12\u03bcs", 12000},  // Greek mu
      {"13ms", 13000000},
      {"15m", 15 * 60 * s},
      {"16h", 16 * 3600 * s},
      {"1.5h", 5400 * s},
      {"3h30m", (3 * 3600 + 30 * 60) * s},
      {"10.5s4m", 4 * 60 * s + 10 * s + s / 2},
      {"-2m3.4s", -(123 * s + 400000000)},
      {"1h2m3s4ms5us6ns", 3723 * s + 4005006},
      {"0.3333333333333333333h", 20 * 60 * s},
      {"9223372036854775807ns", kMaxNs},
      {"9223372036854775.807us", kMaxNs},
      {"9223372036s854ms775us807ns", kMaxNs},
      {"-9223372036854775808ns", kMinNs},
      {"0.100000000000000000000h", 6 * 60 * s},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().Text();
    EXPECT_EQ(d->Count(), c.want) << c.in;
  }
}

// Error texts quote the original input including its sign, and a bad unit is also quoted on its
// own; quoting is byte by byte, so U+FFFD appears as three \xNN groups.
TEST(DurationTest, ParseErrorsUseGoTexts) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"x\"y", R"(time: invalid duration "x\"y")"},
      // Non-ASCII and control bytes are written byte by byte.
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\t", R"(time: unknown unit "\x09" in duration "1\x09")"},
      // Overflow.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
  };
  // In the overflow cases 3000000h is 1.08e19 ns, past 2^63, while 9223372036854775.808us and
  // 9223372036854ms775us808ns sum to exactly 2^63, which only a negative duration may reach.
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().Text(), c.want);
  }
}

// String output, including the µs unit and the int64 extremes, must parse back to the same count;
// -3723004005006 goes through hours, minutes and a seconds fraction.
TEST(DurationTest, StringParsesBack) {
  for (int64_t ns :
       {int64_t{1}, int64_t{1100}, int64_t{12345678}, int64_t{-3723004005006}, kMaxNs, kMinNs}) {
    auto d = ParseDuration(Duration(ns).String());
    ASSERT_TRUE(d.ok()) << ns;
    EXPECT_EQ(d->Count(), ns);
  }
}

// The default Time is the zero time; IsZero compares the instant only, so the same instant written
// at +05:30 also counts, while the Unix epoch and one nanosecond after zero do not.
TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  EXPECT_FALSE(zero.Add(Duration(1)).IsZero());
  // The same instant shown elsewhere is still the zero time.
  auto shifted = ParseRFC3339("0001-01-01T05:30:00+05:30");
  ASSERT_TRUE(shifted.ok());
  EXPECT_TRUE(shifted->IsZero());
}

// The offsets 60, -1, -75 and 1172 check that the offset is applied before the date split and that
// sub-minute seconds are truncated toward zero, giving +00:01, +00:00, -00:01 and +00:19.
TEST(TimeTest, Format) {
  struct Case {
    int64_t sec;
    int32_t nsec;
    int32_t offset;
    const char* nano;
    const char* whole;
  } cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {1767323045, 500000000, 0, "2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05Z"},
      {1767323045, 123456789, 0, "2026-01-02T03:04:05.123456789Z", "2026-01-02T03:04:05Z"},
      {1767323045, 1, 0, "2026-01-02T03:04:05.000000001Z", "2026-01-02T03:04:05Z"},
      {1767323045, 120000000, 0, "2026-01-02T03:04:05.12Z", "2026-01-02T03:04:05Z"},
      {1767323045, 0, 19800, "2026-01-02T08:34:05+05:30", "2026-01-02T08:34:05+05:30"},
      {1767323045, 250000000, -8 * 3600, "2026-01-01T19:04:05.25-08:00",
       "2026-01-01T19:04:05-08:00"},
      {1709251199, 0, 0, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {1709251199, 0, 60, "2024-03-01T00:00:59+00:01", "2024-03-01T00:00:59+00:01"},
      {-1, 999999999, 0, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {951868800, 0, -1, "2000-02-29T23:59:59+00:00", "2000-02-29T23:59:59+00:00"},
      {951868800, 0, -75, "2000-02-29T23:58:45-00:01", "2000-02-29T23:58:45-00:01"},
      {951868800, 0, 1172, "2000-03-01T00:19:32+00:19", "2000-03-01T00:19:32+00:19"},
      {253402300799, 999999999, 0, "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    Time t = Time::FromUnix(c.sec, c.nsec, c.offset);
    EXPECT_EQ(t.FormatRFC3339Nano(), c.nano) << c.sec;
    EXPECT_EQ(t.FormatRFC3339(), c.whole) << c.sec;
  }
}

// Each input is checked by seconds, nanoseconds and offset, then formatted again; the last column
// shows what is not kept, such as trailing fraction zeros and +00:00 or -00:00 rewritten as Z.
TEST(TimeTest, ParseValid) {
  struct Case {
    const char* in;
    int64_t sec;
    int32_t nsec;
    int32_t offset;
    const char* formatted;  // FormatRFC3339Nano of the result
  } cases[] = {
      {"2026-01-02T03:04:05Z", 1767323045, 0, 0, "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.5Z", 1767323045, 500000000, 0, "2026-01-02T03:04:05.5Z"},
      {"2026-01-02T03:04:05.000000001Z", 1767323045, 1, 0, "2026-01-02T03:04:05.000000001Z"},
      {"2026-01-02T03:04:05.120Z", 1767323045, 120000000, 0, "2026-01-02T03:04:05.12Z"},
      // Digits past the ninth are dropped, not rounded.
      {"2026-01-02T03:04:05.1234567899Z", 1767323045, 123456789, 0,
       "2026-01-02T03:04:05.123456789Z"},
      {"2026-01-02T08:34:05+05:30", 1767323045, 0, 19800, "2026-01-02T08:34:05+05:30"},
      {"2026-01-01T19:04:05.25-08:00", 1767323045, 250000000, -28800,
       "2026-01-01T19:04:05.25-08:00"},
      // Any zero offset is written as Z.
      {"2026-01-02T03:04:05+00:00", 1767323045, 0, 0, "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05-00:00", 1767323045, 0, 0, "2026-01-02T03:04:05Z"},
      {"2024-02-29T23:59:59Z", 1709251199, 0, 0, "2024-02-29T23:59:59Z"},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0, "2000-02-29T00:00:00Z"},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999, 0, "1969-12-31T23:59:59.999999999Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
      {"2026-01-02T23:59:59+23:59", 1767312059, 0, 86340, "2026-01-02T23:59:59+23:59"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().Text();
    EXPECT_EQ(t->UnixSeconds(), c.sec) << c.in;
    EXPECT_EQ(t->Nanos(), c.nsec) << c.in;
    EXPECT_EQ(t->OffsetSeconds(), c.offset) << c.in;
    EXPECT_EQ(t->FormatRFC3339Nano(), c.formatted) << c.in;
  }
}

// The cannot helper takes the value element before the layout element, in message order, while
// ParseError takes them the other way round.
TEST(TimeTest, ParseRejectsWithGoTexts) {
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  auto cannot = [&](const std::string& in, const std::string& valueElem,
                    const std::string& layoutElem) {
    return "parsing time \"" + in + "\"" + layout + "\"" + valueElem + "\" as \"" + layoutElem +
           "\"";
  };
  auto range = [](const std::string& in, const std::string& what) {
    return "parsing time \"" + in + "\": " + what + " out of range";
  };
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", cannot("", "", "2006")},
      {"2026", cannot("2026", "", "-")},
      {"26-01-02T03:04:05Z", cannot("26-01-02T03:04:05Z", "26-01-02T03:04:05Z", "2006")},
      {"2026-1-02T03:04:05Z", cannot("2026-1-02T03:04:05Z", "1-02T03:04:05Z", "01")},
      {"2026-01-02 03:04:05Z", cannot("2026-01-02 03:04:05Z", " 03:04:05Z", "T")},
      {"2026-01-02t03:04:05Z", cannot("2026-01-02t03:04:05Z", "t03:04:05Z", "T")},
      {"2026-01-02T3:04:05Z", cannot("2026-01-02T3:04:05Z", "3", "15")},
      {"2026-01-02T03:04", cannot("2026-01-02T03:04", "", ":")},
      {"2026-01-02T03:04:05", cannot("2026-01-02T03:04:05", "", "Z07:00")},
      {"2026-01-02T03:04:05z", cannot("2026-01-02T03:04:05z", "z", "Z07:00")},
      {"2026-01-02T03:04:05.Z", cannot("2026-01-02T03:04:05.Z", ".Z", "Z07:00")},
      {"2026-01-02T03:04:05,5Z", cannot("2026-01-02T03:04:05,5Z", ",", ".")},
      {"2026-01-02T03:04:05+0530", cannot("2026-01-02T03:04:05+0530", "+0530", "Z07:00")},
      {"2026-01-02T03:04:05 05:30", cannot("2026-01-02T03:04:05 05:30", " 05:30", "Z07:00")},
      {"2026-01-02T03:04:05+5:30", cannot("2026-01-02T03:04:05+5:30", "+5:30", "Z07:00")},
      {"2026-13-02T03:04:05Z", range("2026-13-02T03:04:05Z", "month")},
      {"2026-00-02T03:04:05Z", range("2026-00-02T03:04:05Z", "month")},
      {"2026-02-30T03:04:05Z", range("2026-02-30T03:04:05Z", "day")},
      {"2023-02-29T03:04:05Z", range("2023-02-29T03:04:05Z", "day")},
      {"1900-02-29T03:04:05Z", range("1900-02-29T03:04:05Z", "day")},
      {"2026-01-00T03:04:05Z", range("2026-01-00T03:04:05Z", "day")},
      {"2026-04-31T03:04:05Z", range("2026-04-31T03:04:05Z", "day")},
      {"2026-01-02T24:00:00Z", range("2026-01-02T24:00:00Z", "hour")},
      {"2026-01-02T03:60:05Z", range("2026-01-02T03:60:05Z", "minute")},
      {"2026-01-02T03:04:60Z", range("2026-01-02T03:04:60Z", "second")},
      {"2026-01-02T03:04:05+24:00", range("2026-01-02T03:04:05+24:00", "timezone hour")},
      {"2026-01-02T03:04:05+05:60", range("2026-01-02T03:04:05+05:60", "timezone minute")},
      {"2026-01-02T03:04:05Zjunk",
       R"(parsing time "2026-01-02T03:04:05Zjunk": extra text: "junk")"},
      {"2026-01-02T03:04:05+05:30:00",
       R"(parsing time "2026-01-02T03:04:05+05:30:00": extra text: ":00")"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.ok()) << c.in;
    EXPECT_EQ(t.error().Text(), c.want);
  }
}

// Round trip over the zero time, 1969, the epoch, a 2026 instant and one in year 9999, each at
// UTC, +05:30 and -09:30; equality compares instants only, so the offset is checked separately.
TEST(TimeTest, FormatParsesBack) {
  for (int64_t sec : {int64_t{-62135596800}, int64_t{-1}, int64_t{0}, int64_t{1767323045},
                      int64_t{253402200000}}) {
    for (int32_t offset : {0, 19800, -34200}) {
      Time t = Time::FromUnix(sec, 987654321, offset);
      auto back = ParseRFC3339(t.FormatRFC3339Nano());
      ASSERT_TRUE(back.ok()) << t.FormatRFC3339Nano();
      EXPECT_EQ(*back, t);
      EXPECT_EQ(back->OffsetSeconds(), offset);
    }
  }
}

// Sets TZ for one test and restores it (ctest runs everything with TZ=UTC0).
class ScopedTZ {
 public:
  // Saves any existing TZ before overwriting it; tzset makes the C library reread TZ so
  // localtime_r uses the new zone.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Restores the earlier TZ, or removes TZ when there was none, and calls tzset again so later
  // tests see the old zone.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset before the test.
  std::optional<std::string> old_;
};

TEST(TimeTest, LocalUsesZoneOffsetOfThatInstant) {
  // POSIX rule: UTC-5 as standard time and UTC-4 in daylight time from the second Sunday of March
  // to the first Sunday of November, so the January and July instants get different offsets.
  ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  Time winter = Time::FromUnix(1767323045, 0).Local();
  EXPECT_EQ(winter.OffsetSeconds(), -5 * 3600);
  EXPECT_EQ(winter.FormatRFC3339(), "2026-01-01T22:04:05-05:00");
  Time summer = Time::FromUnix(1783000000, 0).Local();  // July 2026
  EXPECT_EQ(summer.OffsetSeconds(), -4 * 3600);
  // Local changes only the offset, so the value still equals the UTC one, and UTC() sets the
  // offset back to 0.
  EXPECT_EQ(summer, Time::FromUnix(1783000000, 0));
  EXPECT_EQ(summer.UTC().OffsetSeconds(), 0);
}

TEST(TimeTest, NowLocalCarriesHalfHourOffset) {
  // POSIX TZ signs are inverted, so IST-5:30 is five and a half hours east of UTC, offset 19800.
  ScopedTZ tz("IST-5:30");
  Time now = Time::NowLocal();
  EXPECT_EQ(now.OffsetSeconds(), 19800);
  const std::string s = now.FormatRFC3339Nano();
  // Only the zone suffix is checked, since the clock time differs per run.
  EXPECT_EQ(s.substr(s.size() - 6), "+05:30") << s;
  EXPECT_EQ(Time::NowUTC().OffsetSeconds(), 0);
}

TEST(TimeTest, Arithmetic) {
  // Starting at 100.9 s with offset 3600: adding 200 ms carries into the seconds, 101.1 s, and
  // adding -950 ms borrows, 99.95 s; both keep the offset.
  Time t = Time::FromUnix(100, 900000000, 3600);
  Time later = t.Add(Duration::Milliseconds(200));
  EXPECT_EQ(later.UnixSeconds(), 101);
  EXPECT_EQ(later.Nanos(), 100000000);
  EXPECT_EQ(later.OffsetSeconds(), 3600);
  Time earlier = t.Add(Duration::Milliseconds(-950));
  EXPECT_EQ(earlier.UnixSeconds(), 99);
  EXPECT_EQ(earlier.Nanos(), 950000000);
  // The two results are 1.15 s apart; subtracting the other way gives the negative.
  EXPECT_EQ(later.Sub(earlier), Duration::Milliseconds(1150));
  EXPECT_EQ(earlier.Sub(later), Duration::Milliseconds(-1150));
  EXPECT_EQ(t.TruncateToSecond().Nanos(), 0);
  EXPECT_EQ(t.TruncateToSecond().OffsetSeconds(), 3600);
  EXPECT_EQ(t.UnixNanos(), 100900000000);
  // Too far apart for a Duration: saturates instead of wrapping.
  EXPECT_EQ(Time::FromUnix(253402300799, 0).Sub(Time()), Duration(kMaxNs));
  EXPECT_EQ(Time().Sub(Time::FromUnix(253402300799, 0)), Duration(kMinNs));
  // Out-of-range nanoseconds are carried into seconds.
  Time carried = Time::FromUnix(10, -1);
  EXPECT_EQ(carried.UnixSeconds(), 9);
  EXPECT_EQ(carried.Nanos(), 999999999);
}

// Values parsed at different offsets compare equal when the instant matches; one nanosecond later
// compares greater.
TEST(TimeTest, InstantsCompareRegardlessOfOffset) {
  auto a = ParseRFC3339("2026-01-02T08:34:05+05:30");
  auto b = ParseRFC3339("2026-01-02T03:04:05Z");
  auto c = ParseRFC3339("2026-01-02T03:04:05.000000001Z");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_LT(*b, *c);
  EXPECT_GT(*c, *a);
}

}  // namespace
}  // namespace base
