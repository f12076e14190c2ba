/*
 * Feeds access and WAF events with chosen times into a timeline, a ring of fixed-width time steps,
 * and checks the points read back from it. Most cases drive a Timeline directly, so both the
 * recording time and the reading time are exact. The last one goes through State, whose recording
 * calls take no time, and so it checks sums over the points instead of single steps.
 */
#include "telemetry/timeline.h"

#include <gtest/gtest.h>

#include <string>

#include "telemetry/state.h"

namespace qv {
namespace {

constexpr int64_t kStep = Timeline::kStepSeconds;
constexpr int64_t kBase = 1'800'000'000;  // a step boundary (divisible by 10)

// Counted from kBase, so offsets 0, 10 and 20 fall on step edges and negative ones lie before it.
Time at(int64_t sec, int64_t nsec = 0) { return Time::fromUnix(kBase + sec, nsec); }

AccessEvent access(int64_t status, double requestTime, int64_t bytes = 100, std::string upstreamAddr = "",
                   std::string upstreamStatus = "") {
  AccessEvent e;
  e.Status = status;
  e.RequestTime = requestTime;
  e.BytesSent = bytes;
  e.UpstreamAddr = upstreamAddr;
  e.UpstreamStatus = upstreamStatus;
  return e;
}

TEST(Timeline, PointsCoverTheLastHourOldestFirst) {
  Timeline tl;
  // Asked at 5 s, the newest point is the step still running, which starts at 0; the oldest starts
  // kPoints - 1 steps before that.
  const auto pts = tl.points(at(5));
  ASSERT_EQ(pts.size(), Timeline::kPoints);
  EXPECT_EQ(pts.back().Start, at(0));
  EXPECT_EQ(pts.front().Start, at(-kStep * static_cast<int64_t>(Timeline::kPoints - 1)));
  for (const TimelinePoint& p : pts) EXPECT_EQ(p.Requests, 0u);
}

TEST(Timeline, CountsEachEventInTheStepOfItsTime) {
  Timeline tl;
  // Step edges: 9.999 s is in the first step, 10 s opens the next.
  tl.noteAccess(access(200, 0.004, 1000), at(0));
  tl.noteAccess(access(404, 0.020, 10), at(9, 999'999'999));
  tl.noteAccess(access(503, 0.3, 0, "10.0.0.1:80", "503"), at(10));
  // The status lists one entry per upstream attempt: 502 first, then the 200 that the client got.
  tl.noteAccess(access(200, 0.01, 0, "10.0.0.1:80", "502, 200"), at(11));
  tl.noteAccess(access(200, 0.01, 0, "-", "-"), at(12));
  tl.noteAccess(access(99, 0.01), at(13));
  tl.noteWAF(true, at(3));
  tl.noteWAF(false, at(14));
  tl.noteWAF(false, at(15));
  const auto pts = tl.points(at(19));
  const TimelinePoint& first = pts[pts.size() - 2];
  const TimelinePoint& second = pts.back();
  EXPECT_EQ(first.Start, at(0));
  EXPECT_EQ(first.Requests, 2u);
  EXPECT_EQ(first.Status, (StatusClassCounts{0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(first.BytesSent, 1010u);
  EXPECT_EQ(first.RequestTime.Count, 2u);
  // The percentiles come out as 0.005 and 0.025, bounds above the recorded 0.004 and 0.020, not
  // the samples themselves.
  EXPECT_DOUBLE_EQ(first.RequestTime.P50, 0.005);
  EXPECT_DOUBLE_EQ(first.RequestTime.P99, 0.025);
  EXPECT_EQ(first.UpstreamFailures, 0u);
  EXPECT_EQ(first.WAFBlocked, 1u);
  EXPECT_EQ(first.WAFDetected, 0u);

  EXPECT_EQ(second.Start, at(10));
  EXPECT_EQ(second.Requests, 4u);
  // Status 99 belongs to none of the five classes and lands in the last count.
  EXPECT_EQ(second.Status, (StatusClassCounts{0, 2, 0, 0, 1, 1}));
  // A failed exchange (503; a failed attempt before a 200) counts; no upstream does not.
  EXPECT_EQ(second.UpstreamFailures, 2u);
  EXPECT_EQ(second.WAFBlocked, 0u);
  EXPECT_EQ(second.WAFDetected, 2u);
}

TEST(Timeline, ARingSlotReusedAfterAnHourStartsEmpty) {
  Timeline tl;
  const int64_t hour = kStep * static_cast<int64_t>(Timeline::kPoints);
  tl.noteAccess(access(200, 0.01), at(0));
  tl.noteAccess(access(500, 0.01), at(hour));  // the same slot, an hour on
  const auto pts = tl.points(at(hour));
  // The window now begins one step after 0, so the old event could show up here only if its slot
  // were not cleared: the count would be 2.
  EXPECT_EQ(pts.back().Requests, 1u);
  EXPECT_EQ(pts.back().Status.C5xx, 1u);
  for (size_t i = 0; i + 1 < pts.size(); ++i) EXPECT_EQ(pts[i].Requests, 0u) << i;
  // The hour before the point asked about shows nothing newer than it.
  const auto earlier = tl.points(at(hour - kStep));
  // The front point starts at 0, but its slot now holds the step an hour later; it must read as
  // empty, not lend that step's count.
  EXPECT_EQ(earlier.front().Requests, 0u);
  EXPECT_EQ(earlier.back().Requests, 0u);
}

TEST(Timeline, SinceGivesThePointsStartingThenOrLater) {
  Timeline tl;
  tl.noteAccess(access(200, 0.01), at(20));
  tl.noteAccess(access(500, 0.02), at(35));
  const auto all = tl.points(at(45));
  struct Case {
    Time since;
    size_t points;  // the newest this many of all
  };
  const int64_t hour = kStep * static_cast<int64_t>(Timeline::kPoints);
  // The newest three points start at 20, 30 and 40. A start equal to `since` is included, and one
  // nanosecond more drops it: 20 gives three points, 20.000000001 gives two.
  for (const Case& c : {Case{Time{}, Timeline::kPoints}, Case{at(-hour), Timeline::kPoints},
                        Case{at(20), 3}, Case{at(19, 999'999'999), 3}, Case{at(20, 1), 2}, Case{at(40), 1},
                        Case{at(40, 1), 0}, Case{at(50), 0}}) {
    const auto got = tl.points(at(45), c.since);
    ASSERT_EQ(got.size(), c.points) << formatRFC3339Nano(c.since);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], all[all.size() - got.size() + i]) << i;
  }
}

TEST(Timeline, TheStoreRecordsIntoItAndAResetEmptiesIt) {
  State st(DefaultConfig(), nullptr);
  st.RecordAccess(access(200, 0.01));
  WAFEvent w;
  w.Action = "blocked";
  st.RecordWAFEvent(w);
  auto pts = st.TimelinePoints();
  uint64_t requests = 0, blocked = 0;
  for (const auto& p : pts) requests += p.Requests, blocked += p.WAFBlocked;
  // A step may have ended between the recording and the reading: sum them.
  EXPECT_EQ(requests, 1u);
  EXPECT_EQ(blocked, 1u);
  st.ResetTelemetry(DefaultConfig());
  requests = 0;
  for (const auto& p : st.TimelinePoints()) requests += p.Requests;
  EXPECT_EQ(requests, 0u);
}

}  // namespace
}  // namespace qv
