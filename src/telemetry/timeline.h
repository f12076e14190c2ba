// The short history a chart draws: one point per 10 seconds of recording
// time for the last hour, in a fixed ring of points (no memory grows with
// traffic). Each point counts the requests by status class, their bytes and
// request times, the upstream failures and the WAF events of its 10 seconds.
// Takes no lock: the caller holds the store's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "ingest/access_event.h"
#include "telemetry/histogram.h"

namespace qv {

// Requests of one point by status class.
struct StatusClassCounts {
  uint64_t C1xx = 0, C2xx = 0, C3xx = 0, C4xx = 0, C5xx = 0;
  uint64_t Other = 0;  // a status outside 100 to 599

  friend bool operator==(const StatusClassCounts&, const StatusClassCounts&) = default;
};

constexpr auto jsonMembers(const StatusClassCounts*) {
  using S = StatusClassCounts;
  using json::member;
  return std::tuple{member("1xx", &S::C1xx), member("2xx", &S::C2xx), member("3xx", &S::C3xx),
                    member("4xx", &S::C4xx), member("5xx", &S::C5xx), member("other", &S::Other)};
}

// One point of the timeline: what was recorded in [Start, Start + 10 s).
struct TimelinePoint {
  Time Start;
  uint64_t Requests = 0;
  StatusClassCounts Status;
  uint64_t BytesSent = 0;
  QuantileSummary RequestTime;     // of the requests' request_time, in seconds
  uint64_t UpstreamFailures = 0;   // requests passed upstream whose exchange failed
  uint64_t WAFBlocked = 0;
  uint64_t WAFDetected = 0;

  friend bool operator==(const TimelinePoint&, const TimelinePoint&) = default;
};

constexpr auto jsonMembers(const TimelinePoint*) {
  using P = TimelinePoint;
  using json::member;
  return std::tuple{member("start", &P::Start),
                    member("requests", &P::Requests),
                    member("status", &P::Status),
                    member("bytes_sent", &P::BytesSent),
                    member("request_time", &P::RequestTime),
                    member("upstream_failures", &P::UpstreamFailures),
                    member("waf_blocked", &P::WAFBlocked),
                    member("waf_detected", &P::WAFDetected)};
}

class Timeline {
 public:
  static constexpr int64_t kStepSeconds = 10;
  static constexpr size_t kPoints = 360;  // one hour

  // Counts the access line `ev` in the point of time `t`.
  void noteAccess(const AccessEvent& ev, Time t);
  // Counts a WAF event, blocked or only detected, in the point of time `t`.
  void noteWAF(bool blocked, Time t);
  // The kPoints points up to the one holding `now`, oldest first: one per
  // step, zero where nothing was recorded (or only before the hour); only
  // those starting at `since` or later when given.
  std::vector<TimelinePoint> points(Time now, Time since = Time{}) const;

 private:
  struct Slot {
    int64_t step = -1;  // the slot's step (unix seconds / kStepSeconds); -1: never used
    TimelinePoint point;  // its counts; RequestTime is read off requestTime
    Histogram requestTime = newHistogram();
  };
  static int64_t stepOf(Time t);
  // The slot of time `t`, emptied first when it held another step; null
  // for a time before 1970.
  Slot* slotAt(Time t);

  std::array<Slot, kPoints> slots_;
};

}  // namespace qv
