#include "telemetry/timeline.h"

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

// An upstream address nginx writes when it passed the request on.
bool passedUpstream(std::string_view addr) { return !addr.empty() && addr != "-"; }

}  // namespace

int64_t Timeline::stepOf(Time t) {
  const int64_t ns = t.unixNano();
  const int64_t sec = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
  return sec >= 0 ? sec / kStepSeconds : (sec - kStepSeconds + 1) / kStepSeconds;
}

Timeline::Slot* Timeline::slotAt(Time t) {
  const int64_t step = stepOf(t);
  if (step < 0) return nullptr;
  Slot& s = slots_[static_cast<size_t>(step % static_cast<int64_t>(kPoints))];
  if (s.step != step) {
    s = Slot{};
    s.step = step;
  }
  return &s;
}

void Timeline::noteAccess(const AccessEvent& ev, Time t) {
  Slot* s = slotAt(t);
  if (!s) return;
  s->requests += 1;
  countStatus(s->status, ev.Status);
  if (ev.BytesSent > 0) s->bytesSent += static_cast<uint64_t>(ev.BytesSent);
  observe(s->requestTime, ev.RequestTime);
  if (passedUpstream(ev.UpstreamAddr) &&
      (upstreamStatusIsFailure(ev.UpstreamStatus) || (ev.Status >= 500 && ev.Status <= 599))) {
    s->upstreamFailures += 1;
  }
}

void Timeline::noteWAF(bool blocked, Time t) {
  Slot* s = slotAt(t);
  if (!s) return;
  (blocked ? s->wafBlocked : s->wafDetected) += 1;
}

std::vector<TimelinePoint> Timeline::points(Time now) const {
  const int64_t last = stepOf(now);
  std::vector<TimelinePoint> out;
  out.reserve(kPoints);
  for (int64_t step = last - static_cast<int64_t>(kPoints) + 1; step <= last; ++step) {
    TimelinePoint p;
    p.Start = Time::fromUnix(step * kStepSeconds);
    if (step >= 0) {
      const Slot& s = slots_[static_cast<size_t>(step % static_cast<int64_t>(kPoints))];
      if (s.step == step) {
        p.Requests = s.requests;
        p.Status = s.status;
        p.BytesSent = s.bytesSent;
        p.RequestTime = quantilesFromHistogram(s.requestTime);
        p.UpstreamFailures = s.upstreamFailures;
        p.WAFBlocked = s.wafBlocked;
        p.WAFDetected = s.wafDetected;
      }
    }
    out.push_back(p);
  }
  return out;
}

}  // namespace qv
