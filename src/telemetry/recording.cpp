// The store's recording of WAF events: what needs no lock first (the geo
// lookup, the labels), then the WAF part's fold under the store's lock.
#include "telemetry/state.h"

namespace qv {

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
