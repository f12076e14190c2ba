/*
 * Checks how times built from Unix seconds and nanoseconds are written as UTC text and read back,
 * and how durations counted in nanoseconds are worded. The tests share no state.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Time, ZeroTime) {
  // A default Time is the first instant of year 1, not the Unix epoch, which fromUnix(0, 0) gives.
  Time t;
  EXPECT_TRUE(t.isZero());
  EXPECT_EQ(formatRFC3339Nano(t), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339(t), "0001-01-01T00:00:00Z");
}

TEST(Time, FractionDigitsTrimmed) {
  struct Case {
    int64_t sec;
    // Counts forward from sec even before 1970: second -1 plus 500 ns is 23:59:59.0000005, the
    // nine digits 000000500 without their trailing zeros.
    int32_t nsec;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1765795844, 1, "2025-12-15T10:50:44.000000001Z"},
      {1765795844, 120000000, "2025-12-15T10:50:44.12Z"},
      {1765795844, 999999999, "2025-12-15T10:50:44.999999999Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {-1, 500, "1969-12-31T23:59:59.0000005Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339Nano(Time::fromUnix(c.sec, c.nsec)), c.want);
  // The forms without a fraction cut it off and do not round: .999999999 stays at second 44.
  EXPECT_EQ(formatRFC3339(Time::fromUnix(1765795844, 999999999)), "2025-12-15T10:50:44Z");
  EXPECT_EQ(formatCompactStamp(Time::fromUnix(1765795844)), "20251215T105044Z");
}

TEST(Time, ParseRoundTrip) {
  for (const char* s : {"2026-12-15T10:50:44Z", "2026-12-15T10:50:44.123456789Z", "0001-01-01T00:00:00Z"}) {
    auto t = parseRFC3339(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(formatRFC3339Nano(*t), s);
  }
  // The offset is applied and not kept: 12:50:44 at +02:00 is written as 10:50:44Z.
  auto off = parseRFC3339("2026-12-15T12:50:44+02:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(formatRFC3339Nano(*off), "2026-12-15T10:50:44Z");
  EXPECT_FALSE(parseRFC3339("2026-13-15T10:50:44Z"));
  EXPECT_FALSE(parseRFC3339("yesterday"));
}

// Hours are the largest unit, so 49 hours do not become days, and zero minutes and seconds are
// still written after an hour.
TEST(Time, DurationText) {
  const int64_t s = 1'000'000'000;
  EXPECT_EQ(formatDuration(0), "0s");
  EXPECT_EQ(formatDuration(187 * s), "3m7s");
  EXPECT_EQ(formatDuration((49 * 3600 + 5 * 60 + 12) * s), "49h5m12s");
  EXPECT_EQ(formatDuration(1500 * 1'000'000), "1.5s");
  EXPECT_EQ(formatDuration(250 * 1'000'000), "250ms");
  EXPECT_EQ(formatDuration(3600 * s), "1h0m0s");
  EXPECT_EQ(formatDuration(-2 * s), "-2s");
}

}  // namespace
}  // namespace qv
