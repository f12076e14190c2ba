/*
 * Sorts requests and WAF events into a ring of time slots and reads them back as an ordered
 * series. Writing and reading share one mapping: time to step, then step modulo the ring size.
 * Each slot remembers its step, so a write empties a slot left from another lap and a read shows
 * it as zero, with no periodic clearing.
 */
#include "telemetry/timeline.h"

#include <algorithm>

namespace qv {

namespace {

void countStatus(StatusClassCounts& c, int64_t status) {
  switch (status / 100) {
    case 1: c.C1xx += 1; break;
    case 2: c.C2xx += 1; break;
    case 3: c.C3xx += 1; break;
    case 4: c.C4xx += 1; break;
    case 5: c.C5xx += 1; break;
    default: c.Other += 1; break;
  }
}

}  // namespace

// Plain division would put second -1 in step 0; here (-1 - 9) / 10 gives -1.
int64_t Timeline::stepOf(Time t) {
  // Rounded down, before 1970 too.
  return t.unixSec >= 0 ? t.unixSec / kStepSeconds : (t.unixSec - kStepSeconds + 1) / kStepSeconds;
}

Timeline::Slot* Timeline::slotAt(Time t) {
  const int64_t step = stepOf(t);
  // A negative step would give a negative index, and -1 marks unused slots.
  if (step < 0) return nullptr;
  Slot& s = slots_[static_cast<size_t>(step % static_cast<int64_t>(kPoints))];
  if (s.step != step) {
    s = Slot{};
    s.step = step;
    s.point.Start = Time::fromUnix(step * kStepSeconds);
  }
  return &s;
}

void Timeline::noteAccess(const AccessEvent& ev, Time t) {
  Slot* s = slotAt(t);
  if (!s) return;
  TimelinePoint& p = s->point;
  p.Requests += 1;
  countStatus(p.Status, ev.Status);
  if (ev.BytesSent > 0) p.BytesSent += static_cast<uint64_t>(ev.BytesSent);
  observe(s->requestTime, ev.RequestTime);
  if (passedUpstream(ev.UpstreamAddr) &&
      (upstreamStatusIsFailure(ev.UpstreamStatus) || (ev.Status >= 500 && ev.Status <= 599))) {
    p.UpstreamFailures += 1;
  }
}

void Timeline::noteWAF(bool blocked, Time t) {
  Slot* s = slotAt(t);
  if (!s) return;
  (blocked ? s->point.WAFBlocked : s->point.WAFDetected) += 1;
}

std::vector<TimelinePoint> Timeline::points(Time now, Time since) const {
  const int64_t last = stepOf(now);
  // The first step starting at `since` or later.
  const int64_t sinceStep = stepOf(since) + (Time::fromUnix(stepOf(since) * kStepSeconds) < since ? 1 : 0);
  // If last is 1000, the hour begins at step 641; a `since` of 6425 s lies inside step 642, so it
  // moves the start to 643.
  const int64_t first = std::max(last - static_cast<int64_t>(kPoints) + 1, sinceStep);
  std::vector<TimelinePoint> out;
  if (first > last) return out;
  out.reserve(static_cast<size_t>(last - first + 1));
  for (int64_t step = first; step <= last; ++step) {
    const Slot* s = step >= 0 ? &slots_[static_cast<size_t>(step % static_cast<int64_t>(kPoints))] : nullptr;
    if (s && s->step == step) {
      out.push_back(s->point);
      // Quantiles are worked out on the copy, so recording only feeds the histogram.
      out.back().RequestTime = quantilesFromHistogram(s->requestTime);
    } else {
      TimelinePoint empty;
      empty.Start = Time::fromUnix(step * kStepSeconds);
      out.push_back(empty);
    }
  }
  return out;
}

}  // namespace qv
