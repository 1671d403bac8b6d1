// Timestamps and durations with Go's rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace base {

// Duration: signed nanoseconds. Go: time.Duration.
class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  static constexpr Duration Nanoseconds(int64_t n) { return Duration(n); }
  static constexpr Duration Microseconds(int64_t n) { return Duration(n * 1000); }
  static constexpr Duration Milliseconds(int64_t n) { return Duration(n * 1000000); }
  static constexpr Duration Seconds(int64_t n) { return Duration(n * 1000000000); }
  static constexpr Duration Minutes(int64_t n) { return Seconds(n * 60); }
  static constexpr Duration Hours(int64_t n) { return Seconds(n * 3600); }

  constexpr int64_t Count() const { return ns_; }  // nanoseconds
  double SecondsF() const { return static_cast<double>(ns_) / 1e9; }
  int64_t Milliseconds() const { return ns_ / 1000000; }

  // Go's Duration.String: "0s", "950µs", "12.345678ms", "2m0s", "1h0m0s",
  // "1h2m3.5s", "-1.5s".
  std::string String() const;

  friend constexpr auto operator<=>(Duration, Duration) = default;
  friend constexpr Duration operator+(Duration a, Duration b) { return Duration(a.ns_ + b.ns_); }
  friend constexpr Duration operator-(Duration a, Duration b) { return Duration(a.ns_ - b.ns_); }

 private:
  int64_t ns_ = 0;
};

// ParseDuration: Go's time.ParseDuration ("300ms", "-1.5h", "2h45m", units ns us
// µs (U+00B5) μs (U+03BC) ms s m h; "0" alone allowed). Error texts are Go's:
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "x" in duration "1x"`.
Result<Duration> ParseDuration(std::string_view s);

// Time: an instant with nanoseconds and the UTC offset it is shown in.
// The default value is Go's zero time, 0001-01-01T00:00:00Z.
class Time {
 public:
  Time() = default;
  // From Unix seconds + nanoseconds, shown at UTC offset `offsetSeconds`.
  static Time FromUnix(int64_t sec, int32_t nsec, int32_t offsetSeconds = 0);

  // Now in UTC / in the local zone (offset from localtime_r).
  static Time NowUTC();
  static Time NowLocal();

  bool IsZero() const;
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int64_t UnixNanos() const;
  int32_t OffsetSeconds() const { return offset_; }

  Time UTC() const;     // same instant, offset 0
  Time Local() const;   // same instant, local offset (localtime_r at that instant)
  Time TruncateToSecond() const;
  Time Add(Duration d) const;
  Duration Sub(const Time& earlier) const;

  // RFC 3339 with nanoseconds, trailing zeros dropped (Go's RFC3339Nano):
  // "2026-01-02T03:04:05.5Z", "2026-01-02T08:34:05+05:30".
  std::string FormatRFC3339Nano() const;
  // Whole seconds (Go's RFC3339): "2026-01-02T03:04:05Z".
  std::string FormatRFC3339() const;

  // Instants compare by instant, not by offset.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (a.sec_ != b.sec_) return a.sec_ <=> b.sec_;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  int64_t sec_ = -62135596800;  // 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// ParseRFC3339: strict RFC 3339 (Go's time.Parse(time.RFC3339Nano, s) also
// accepts no fraction): "YYYY-MM-DDTHH:MM:SS[.frac](Z|±hh:mm)". The error text
// follows Go's `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse ...`.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace base
