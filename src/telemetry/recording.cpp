// The store's recording: what needs no lock first (labels, geo lookups, the
// recent-list entry), then the part's fold under the store's lock.
#include "telemetry/state.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "ingest/labels.h"

namespace qv {

namespace {

// The maps of `o` that reached their bound since the last call (the caller holds the store's lock).
std::vector<std::string_view> takeNewlyFull(LabelOverflows& o) {
  if (!o.hasNew()) [[likely]] return {};
  return o.takeNew();
}

// One warning line per map of log `log` that reached its bound.
void warnFull(std::string_view log, const std::vector<std::string_view>& full) {
  for (std::string_view name : full) {
    std::fprintf(stderr,
                 "%.*s log: %.*s reached its label bound; events with a label it does not hold count under %.*s\n",
                 static_cast<int>(log.size()), log.data(), static_cast<int>(name.size()), name.data(),
                 static_cast<int>(kOverflowLabel.size()), kOverflowLabel.data());
  }
}

}  // namespace

// ---- access events --------------------------------------------------------

void State::RecordAccess(AccessEvent ev) { RecordAccessFrom(ev); }

void State::RecordAccessFrom(const AccessEvent& ev) {
  thread_local PreparedAccess p;
  PrepareAccess(ev, p);
  RecordPrepared(ev, p);
}

void State::PrepareAccess(const AccessEvent& ev, PreparedAccess& p) const {
  p.prepare(ev);
  geo.prepare(firstNonEmpty({ev.RealIP, ev.RemoteAddr}), p);
}

void State::noteAccessLines(std::span<const AccessBatchLine> lines, Time t) {
  using P = PreparedAccess;
  for (const AccessBatchLine& l : lines) {
    if (!l.event) continue;
    timeline.noteAccess(*l.event, t);
    const P& p = *l.prepared;
    triage.noteAccess(l.event->RequestID,
                      {p.view(P::kServer), p.view(P::kSite), p.view(P::kLocation), p.view(P::kRoute),
                       zoneHash(p.hash(P::kServer), p.hash(P::kSite), p.hash(P::kLocation), p.hash(P::kRoute)),
                       l.event->Status, l.event->RequestTime},
                      t);
  }
}

void State::RecordPrepared(const AccessEvent& ev, PreparedAccess& p) {
  // The resolver's cache is consulted here, in recording order, so that its
  // counters do not depend on how decoding was spread over threads.
  const AccessBatchLine line{&ev, &p, nullptr};
  geo.finish({&line, 1});
  std::vector<std::string_view> full;
  {
    std::unique_lock lock(mu);
    const Time t = now();
    access.fold(ev, p, t);
    noteAccessLines({&line, 1}, t);
    full = takeNewlyFull(access.overflows());
  }
  warnFull(kAccessLogName, full);
}

void State::RecordAccessBatch(std::span<const AccessBatchLine> lines) {
  geo.finish(lines);
  std::vector<std::string_view> full;
  {
    std::unique_lock lock(mu);
    // The whole batch is recorded in this one hold of the lock, at this time.
    const Time t = now();
    access.foldBatch(lines, t);
    noteAccessLines(lines, t);
    full = takeNewlyFull(access.overflows());
  }
  warnFull(kAccessLogName, full);
}

bool State::TryRecordAccessBatch(std::span<const AccessBatchLine> lines) {
  geo.finish(lines);
  std::vector<std::string_view> full;
  {
    std::unique_lock lock(mu, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    const Time t = now();
    access.foldBatch(lines, t);
    noteAccessLines(lines, t);
    full = takeNewlyFull(access.overflows());
  }
  warnFull(kAccessLogName, full);
  return true;
}

void State::RecordAccessParseError(const Error& err) {
  std::unique_lock lock(mu);
  access.countParseError(err);
}

// ---- WAF events -------------------------------------------------------------

void State::RecordWAFEvent(WAFEvent ev) { RecordWAFEventFrom(ev); }

void State::RecordWAFEventFrom(WAFEvent& ev) {
  geo.lookupInto(ev.ClientIP, ev.Geo);
  thread_local WAFLabels wafLabels;
  wafLabels.derive(ev);
  thread_local TriageEvent triageEvent;
  triageEvent.derive(ev);
  std::vector<std::string_view> full;
  {
    std::unique_lock lock(mu);
    const Time t = now();
    // Before the fold, which may leave messages out of the kept copy.
    triage.noteWAF(triageEvent, t);
    timeline.noteWAF(ev.Action == "blocked", t);
    waf.fold(ev, wafLabels, t);
    full = takeNewlyFull(waf.overflows());
  }
  warnFull(kAuditLogName, full);
}

void State::RecordAuditParseError(const Error& err) {
  std::unique_lock lock(mu);
  waf.countParseError(err);
}

}  // namespace qv
