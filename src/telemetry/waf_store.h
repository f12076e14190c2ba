// The store's WAF part: the audit log's ingestion status, the WAF summary
// and the recent WAF events, with their fold, parse-error count and queries.
// Takes no lock: the caller holds the store's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "ingest/waf_event.h"
#include "telemetry/geo_labels.h"
#include "telemetry/label_bound.h"
#include "telemetry/records.h"
#include "telemetry/ring_buffer.h"

namespace qv {

// The labels a WAF event gives that need no lock: its geo labels and the
// rule files, tags and paranoia levels of its messages. Meant to be kept per
// thread, so that its storage serves event after event.
class WAFLabels {
 public:
  // Derives the labels of `ev`, whose geo record is already looked up.
  void derive(const WAFEvent& ev);

 private:
  friend class WAFStore;

  struct Ref {
    uint32_t off, len;
  };
  void add(std::vector<Ref>& list, std::string_view v);
  std::string_view view(Ref r) const { return std::string_view(arena).substr(r.off, r.len); }

  labels::GeoLabels geo;
  std::string arena;  // every message label, back to back
  std::vector<Ref> ruleFiles, tags, levels;
  std::string folded;  // a tag folded for matching
};

class WAFStore {
 public:
  // An empty part for the audit log at `logPath`, keeping up to `capacity`
  // recent events of at most `eventBytes` bytes each (fitWAFEvent) and up
  // to `maxLabels` labels per map (0: no bound).
  WAFStore(std::string_view logPath, size_t capacity, size_t eventBytes, size_t maxLabels);

  // Folds one event, with its labels, in at recording time `t`: counted
  // whole, kept fitted to the budget; `ev` comes back holding the storage of
  // the recent-list entry it replaced.
  void fold(WAFEvent& ev, const WAFLabels& l, Time t);
  // Counts an unparsable audit-log line; a present error becomes the last error.
  void countParseError(const Error& err);

  // Newest-first copies of up to `n` recent events passing the filters
  // (empty filter = any).
  std::vector<WAFEvent> recent(size_t n, std::string_view action, std::string_view category,
                               std::string_view ruleID) const;
  // Top `n` labels of one breakdown (unknown field: rule id).
  std::vector<TopItem> top(std::string_view field, int64_t n) const;

  const LogStatus& status() const { return status_; }
  // The log's status, for what the tailer reports of its reading.
  LogStatus& status() { return status_; }
  const WAFSummary& summary() const { return summary_; }
  const RingBuffer<WAFEvent>& events() const { return events_; }  // oldest first
  // The maps that reached their bound, with the events they counted past it.
  const LabelOverflows& overflows() const { return overflows_; }
  LabelOverflows& overflows() { return overflows_; }

 private:
  // Counts one under `label` in a breakdown map, within the bound.
  void count(CountMap& m, std::string_view label);

  LogStatus status_;
  WAFSummary summary_;
  RingBuffer<WAFEvent> events_;
  size_t eventBytes_;
  size_t labelLimit_;
  LabelOverflows overflows_;
};

}  // namespace qv
