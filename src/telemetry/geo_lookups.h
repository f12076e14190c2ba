// The store's geo lookups: the resolver it was built with (or none, and then
// every address gets the unknown record), the two halves of an access
// event's lookup, a WAF event's whole lookup and the geo summary. Takes none
// of the store's locks; safe for concurrent use, as the resolver is.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "geo/geo_resolver.h"
#include "telemetry/prepared_access.h"
#include "telemetry/records.h"

namespace qv {

class GeoLookups {
 public:
  // Looks up through `resolver`, which may be null.
  explicit GeoLookups(std::unique_ptr<GeoResolver> resolver);

  // The resolver (null when absent).
  GeoResolver* resolver() const { return resolver_.get(); }
  // The whole lookup of one address into `out`.
  void lookupInto(std::string_view address, GeoInfo& out) const;
  // The first half of an access event's lookup, and its four geo labels when
  // the address text alone decides them.
  void prepare(std::string_view clientAddr, PreparedAccess& p) const;
  // The second half for the events of `lines` whose lookups are not finished
  // yet, in their order (one hold of the resolver's lock), and their geo
  // labels where still missing. A finished lookup is not repeated.
  void finish(std::span<const AccessBatchLine> lines) const;
  // The resolver's summary with the geo counts of both summaries merged
  // (empty without a resolver); the caller holds the store's lock.
  GeoSummary summary(const AccessSummary& access, const WAFSummary& waf) const;

 private:
  std::unique_ptr<GeoResolver> resolver_;
};

}  // namespace qv
