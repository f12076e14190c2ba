// The store's recording: what needs no lock first (labels, geo lookups, the
// recent-list entry), then the part's fold under the store's lock.
#include "telemetry/state.h"

#include "ingest/labels.h"

namespace qv {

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

void State::RecordPrepared(const AccessEvent& ev, PreparedAccess& p) {
  // The resolver's cache is consulted here, in recording order, so that its
  // counters do not depend on how decoding was spread over threads.
  const AccessBatchLine line{&ev, &p, nullptr};
  geo.finish({&line, 1});
  std::unique_lock lock(mu);
  access.fold(ev, p, now());
}

void State::RecordAccessBatch(std::span<const AccessBatchLine> lines) {
  geo.finish(lines);
  std::unique_lock lock(mu);
  // The whole batch is recorded in this one hold of the lock, at this time.
  access.foldBatch(lines, now());
}

bool State::TryRecordAccessBatch(std::span<const AccessBatchLine> lines) {
  geo.finish(lines);
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  access.foldBatch(lines, now());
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
  std::unique_lock lock(mu);
  waf.fold(ev, wafLabels, now());
}

void State::RecordAuditParseError(const Error& err) {
  std::unique_lock lock(mu);
  waf.countParseError(err);
}

}  // namespace qv
