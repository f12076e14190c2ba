/*
 * Converts between seconds since the Unix epoch, calendar fields and text, using integer
 * arithmetic alone and no time zone data. Formatting goes through split, which separates whole
 * days from the time of day and turns the days into a date; parsing runs the reverse way through
 * daysFromCivil. Times are built by fromUnix, which brings the nanoseconds into 0 .. 999'999'999,
 * also for times before 1970. Durations are plain nanosecond counts with a formatter of their own.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <chrono>
#include <climits>
#include <cstdlib>

namespace qv {

namespace {

// Days since 1970-01-01 for a proleptic Gregorian civil date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of a year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4, yoe 369 and doy 306, so doe is 135080; 4 * 146097 + 135080 -
  // 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

// The inverse of daysFromCivil. Day 0 becomes 719468, which is era 4 and doe 135080; that yields
// yoe 369, doy 306 and mp 10, hence day 1 of month 1. The year moves from 1969 to 1970 because
// January closes a year counted from March.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Rounds towards minus infinity, where C++ division rounds towards zero. Second -1 thus falls on
// day -1 with 86399 seconds left, 23:59:59 on 1969-12-31, instead of giving a negative time of
// day.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Fields {
  Civil date;
  int hh, mm, ss;
};

Fields split(Time t) {
  int64_t days = floorDiv(t.unixSec, 86400);
  int64_t rem = t.unixSec - days * 86400;
  return {civilFromDays(days), static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
          static_cast<int>(rem % 60)};
}

}  // namespace

int64_t Time::unixNano() const {
  // The limits stop a whole second short of the int64 range, so that adding nsec below cannot
  // overflow.
  if (unixSec > INT64_MAX / 1'000'000'000 - 1) return INT64_MAX;
  if (unixSec < INT64_MIN / 1'000'000'000 + 1) return INT64_MIN;
  return unixSec * 1'000'000'000 + nsec;
}

// Carries whole seconds out of `ns`, which may be negative or exceed a second: (0, -1) becomes
// second -1 with 999'999'999 nanoseconds.
Time Time::fromUnix(int64_t sec, int64_t ns) {
  sec += floorDiv(ns, 1'000'000'000);
  ns -= floorDiv(ns, 1'000'000'000) * 1'000'000'000;
  Time t;
  t.unixSec = sec;
  t.nsec = static_cast<int32_t>(ns);
  return t;
}

Time Time::fromUnixNano(int64_t ns) { return fromUnix(0, ns); }

Time now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::fromUnix(ts.tv_sec, ts.tv_nsec);
}

int64_t nanosBetween(Time a, Time b) {
  // The difference in seconds times a billion can exceed 64 bits, so it is formed in 128 and
  // clamped afterwards.
  __int128 d = (static_cast<__int128>(b.unixSec) - a.unixSec) * 1'000'000'000 + (b.nsec - a.nsec);
  if (d > INT64_MAX) return INT64_MAX;
  if (d < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(d);
}

Time addNanos(Time t, int64_t ns) { return Time::fromUnix(t.unixSec, static_cast<int64_t>(t.nsec) + ns); }

std::string formatRFC3339(Time t) {
  auto f = split(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", f.date.y, f.date.m, f.date.d, f.hh, f.mm, f.ss);
}

std::string formatRFC3339Nano(Time t) {
  auto f = split(t);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", f.date.y, f.date.m, f.date.d, f.hh, f.mm, f.ss);
  if (t.nsec != 0) {
    // Padding to nine digits keeps the leading zeros: 5'000'000 ns is "005000000" and ends up as
    // ".005".
    std::string frac = fmt::format("{:09d}", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string formatCompactStamp(Time t) {
  auto f = split(t);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", f.date.y, f.date.m, f.date.d, f.hh, f.mm, f.ss);
}

std::optional<Time> parseRFC3339(std::string_view s) {
  auto num = [&](size_t pos, size_t len) -> int {
    if (pos + len > s.size()) return -1;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // The shortest valid text, whole seconds and a Z, has 20 characters; past this check the fixed
  // positions up to 16 can be indexed directly.
  if (s.size() < 20) return std::nullopt;
  int y = num(0, 4), mo = num(5, 2), d = num(8, 2), hh = num(11, 2), mi = num(14, 2), ss = num(17, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || hh < 0 || hh > 23 || mi < 0 || mi > 59 || ss < 0 ||
      ss > 59 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped, so a finer fraction is truncated, not
      // rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" goes from 5 to 500'000'000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = num(i + 1, 2), om = num(i + 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
    // The offset is later subtracted to reach UTC: 12:00:00+02:00 has an offset of 7200 and
    // becomes 10:00:00Z.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t sec = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + hh * 3600 +
                mi * 60 + ss - offset;
  return Time::fromUnix(sec, nanos);
}

namespace {

// Writes v/10^prec with the fraction's trailing zeros removed.
std::string fracText(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  // Pads so that at least one digit is left before the point: 500'000'000 with prec 9 gets one
  // zero in front and reads "0.5".
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, prec - digits.size() + 1, '0');
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string formatDuration(int64_t nanos) {
  if (nanos == 0) return "0s";
  bool neg = nanos < 0;
  // Negated as unsigned, because the magnitude of INT64_MIN does not fit in an int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL)
      out = std::to_string(u) + "ns";
    else if (u < 1'000'000ULL)
      out = fracText(u, 3) + "\xC2\xB5s";
    else
      out = fracText(u, 6) + "ms";
  } else {
    uint64_t secNanos = u % 60'000'000'000ULL;
    uint64_t mins = u / 60'000'000'000ULL;
    // Smaller units stay once a larger one appears, even at zero: 3600 seconds give "1h0m0s".
    out = fracText(secNanos, 9) + "s";
    if (mins > 0) {
      uint64_t h = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace qv
