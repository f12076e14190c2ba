// The store's access part: the access log's ingestion status, the access
// summary, the recent access samples and the per-key series, with the fold
// of a prepared event, the parse-error count and the queries. Takes no
// lock: the caller holds the store's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text_map.h"
#include "base/time.h"
#include "ingest/access_event.h"
#include "telemetry/label_bound.h"
#include "telemetry/packed_sample.h"
#include "telemetry/prepared_access.h"
#include "telemetry/records.h"
#include "telemetry/ring_buffer.h"

namespace qv {

// Series maps keyed by the key parts joined with kSeriesKeySep.
using HTTPSeriesMap = InlineKeyMap<HTTPSeries>;
using UpstreamSeriesMap = InlineKeyMap<UpstreamSeries>;

// Negative values become 0.
inline int64_t nonNeg64(int64_t v) { return v < 0 ? 0 : v; }

class AccessStore {
 public:
  // An empty part for the access log at `logPath`, keeping up to `capacity`
  // recent samples and as many labels per map as `limits` allow.
  AccessStore(std::string_view logPath, size_t capacity, LabelLimits limits);

  // Folds one prepared event, whose geo lookup is finished, in at recording
  // time `t`; `p` gets back the storage of the recent-list entry it replaced.
  void fold(const AccessEvent& ev, PreparedAccess& p, Time t);
  // Folds a batch's lines in order at recording time `t` (every lookup
  // finished), readying each event's table entries ahead of its fold.
  void foldBatch(std::span<const AccessBatchLine> lines, Time t);
  // Counts an unparsable access-log line; a present error becomes the last error.
  void countParseError(const Error& err);

  // Newest-first copies of up to `n` recent samples passing the filters
  // (empty filter = any; `method` normalized, as the samples hold it).
  std::vector<AccessSample> recent(size_t n, std::string_view method, std::string_view statusClass,
                                   std::string_view status) const;
  // Top `n` labels of one breakdown (unknown field: status class).
  std::vector<TopItem> top(std::string_view field, int64_t n) const;

  const LogStatus& status() const { return status_; }
  // The log's status, for what the tailer reports of its reading.
  LogStatus& status() { return status_; }
  const AccessSummary& summary() const { return summary_; }
  const RingBuffer<PackedAccessSample>& events() const { return events_; }  // oldest first
  const HTTPSeriesMap& httpSeries() const { return httpSeries_.series; }
  const HTTPSeriesMap& locationSeries() const { return locationSeries_.series; }
  const HTTPSeriesMap& policySeries() const { return policySeries_.series; }
  const UpstreamSeriesMap& upstreamSeries() const { return upstreamSeries_.series; }
  // The maps that reached their bound, with the events they counted past it.
  const LabelOverflows& overflows() const { return overflows_; }
  LabelOverflows& overflows() { return overflows_; }

 private:
  // Calls f(table, slot) for each table that grows with the sites served
  // (the counts by server, host, location and route, and the series) and
  // that the fold of `p` writes, `slot` naming the prepared label or key of
  // its entry; for an HTTP series table, f(table, key, first key part).
  template <typename F>
  void forEachGrowingTable(const PreparedAccess& p, F&& f);
  // Readies the entries of those tables for the fold of `next`, the next
  // event to be folded in, and their lookups for the fold of `afterNext`,
  // the one after (either may be null).
  void prefetchFold(const PreparedAccess* next, const PreparedAccess* afterNext);
  // The fold of one event (fold and foldBatch ready its table entries first).
  void foldEvent(const AccessEvent& ev, PreparedAccess& p, Time t);
  // Counts one prepared label in a breakdown map, within the bound.
  void count(CountMap& m, const PreparedAccess& p, PreparedAccess::Slot label);
  // Records an event that the full map or family counted under kOverflowLabel.
  void overflowed(const CountMap& m);
  template <typename V>
  void overflowed(const SeriesFamily<V>& f);

  LogStatus status_;
  AccessSummary summary_;
  RingBuffer<PackedAccessSample> events_;
  size_t labelLimit_;
  SeriesFamily<HTTPSeries> httpSeries_;
  SeriesFamily<HTTPSeries> locationSeries_;
  SeriesFamily<HTTPSeries> policySeries_;
  SeriesFamily<UpstreamSeries> upstreamSeries_;
  LabelOverflows overflows_;
};

}  // namespace qv
