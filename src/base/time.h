// Wall-clock time in UTC with nanosecond precision and a zero value (year 1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// A point in time, always UTC. The default value is the zero time
// 0001-01-01T00:00:00Z, which stands for "unset".
struct Time {
  // Seconds from 1970-01-01T00:00:00Z to 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  int64_t unixSec = kZeroUnix;
  int32_t nsec = 0;  // 0 .. 999'999'999

  // True for the zero time.
  bool isZero() const { return unixSec == kZeroUnix && nsec == 0; }

  // Nanoseconds since the Unix epoch (saturating outside the int64 range).
  int64_t unixNano() const;

  // The time `unixSec` seconds and `nsec` nanoseconds after the Unix epoch.
  static Time fromUnix(int64_t sec, int64_t nsec = 0);
  static Time fromUnixNano(int64_t ns);

  friend auto operator<=>(const Time&, const Time&) = default;
};

// The current wall-clock time in UTC.
Time now();

// Nanoseconds from `a` to `b` (b - a), saturating.
int64_t nanosBetween(Time a, Time b);

// Adds a number of nanoseconds.
Time addNanos(Time t, int64_t ns);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped:
// "2026-12-15T10:50:44.5Z", "0001-01-01T00:00:00Z".
std::string formatRFC3339Nano(Time t);

// RFC 3339 in whole seconds: "2026-12-15T10:50:44Z".
std::string formatRFC3339(Time t);

// Compact UTC stamp "20261215T105044Z".
std::string formatCompactStamp(Time t);

// Parses RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00"); nullopt on a misfit.
std::optional<Time> parseRFC3339(std::string_view s);

// A duration as Go-style text: "3m7s", "49h5m12s", "1.5s", "250ms", "0s".
std::string formatDuration(int64_t nanos);

}  // namespace qv
