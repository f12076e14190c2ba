// The agent's one telemetry store: ingestion status of the two logs, access
// and WAF summaries, per-key series, bounded recent-event lists and the latest
// observer records, all behind one reader/writer lock. Its parts (the access
// part, the WAF part, the runtime records) take no lock of their own; the
// store holds its lock around every call into them, and derives what needs
// no lock (labels, geo lookups) before taking it. Recording waits for no
// reader that arrives after it, so reads cannot hold off the tailers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/shared_mutex.h"
#include "base/time.h"
#include "config/config.h"
#include "geo/geo_resolver.h"
#include "ingest/access_event.h"
#include "ingest/labels.h"
#include "ingest/waf_event.h"
#include "telemetry/access_store.h"
#include "telemetry/count_map.h"
#include "telemetry/geo_labels.h"
#include "telemetry/geo_lookups.h"
#include "telemetry/prepared_access.h"
#include "telemetry/records.h"
#include "telemetry/ring_buffer.h"
#include "telemetry/runtime_records.h"
#include "telemetry/runtime_store.h"
#include "telemetry/timeline.h"
#include "telemetry/waf_store.h"
#include "telemetry/waf_triage.h"

namespace qv {

// Read-only view of the event-derived part of the store, handed to a Read
// callback while the shared lock is held. References are valid only inside
// the callback.
struct StateView {
  const LogStatus& access;
  const LogStatus& audit;
  const AccessSummary& accessSummary;
  const HTTPSeriesMap& httpSeries;
  const HTTPSeriesMap& locationSeries;
  const HTTPSeriesMap& policySeries;
  const UpstreamSeriesMap& upstreamSeries;
  const WAFSummary& wafSummary;
  const RingBuffer<PackedAccessSample>& accessEvents;  // oldest first
  const RingBuffer<WAFEvent>& wafEvents;               // oldest first
  const NginxStubStatus& nginx;
  const ExporterStatus& exporter;
  const RuntimeCounters& runtime;
  const GeneratedConfigSummary& generated;
  const LogFilesMap& logFiles;
  const std::vector<UpstreamInventory>& upstreams;
  const HostSummary& host;
  Time started;
};

class State final : public RuntimeRecords {
 public:
  // Builds the store from the settings; `geo` may be null (every event then
  // gets the unknown geo record). NewState is the usual way to build one.
  State(const Config& cfg, std::unique_ptr<GeoResolver> geo);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Wall-clock time at which the store was built.
  Time Started() const { return started; }
  // Capacity of each recent-event list.
  int64_t MaxEvents() const { return maxEvents; }
  // The store's resolver (null when absent); safe for concurrent use.
  GeoResolver* Geo() const { return geo.resolver(); }

  // ---- access and WAF events -------------------------------------------
  // Folds one access event into the store (geo lookup before the lock).
  void RecordAccess(AccessEvent ev);
  // RecordAccess of an event the caller keeps (and reuses for its next line):
  // the event is only read, never copied.
  void RecordAccessFrom(const AccessEvent& ev);
  // The first half of recording, which needs no lock: every label, series
  // key and hash code that depends on the event alone, what the client
  // address's text alone decides of its geo lookup, and the recent-list
  // entry, into which the event's free texts are copied. Safe to run on any
  // thread, concurrently with anything.
  void PrepareAccess(const AccessEvent& ev, PreparedAccess& p) const;
  // The second half, with the same event: the geo lookup's consultation of
  // the resolver's cache (and the geo labels the text did not decide), then
  // the fold-in under the lock. Calls in the events' order keep the
  // resolver's cache counters the same as a one-thread pass.
  void RecordPrepared(const AccessEvent& ev, PreparedAccess& p);
  // One line of a batch for RecordAccessBatch.
  using AccessBatchLine = qv::AccessBatchLine;
  // Records the lines in order, with the result of RecordPrepared and
  // RecordAccessParseError called one by one, for passes over many lines:
  // every geo lookup is finished first (one hold of the resolver's lock),
  // then every line is folded in under one hold of the store's lock, whose
  // readers wait for the whole batch; its events are all recorded at the
  // time that hold began.
  void RecordAccessBatch(std::span<const AccessBatchLine> lines);
  // RecordAccessBatch unless another thread holds the store's lock: then it
  // records nothing and returns false. The lines' geo lookups are finished
  // either way, so a later call with the same lines does not repeat them.
  bool TryRecordAccessBatch(std::span<const AccessBatchLine> lines);
  // Counts an unparsable access-log line; a present error becomes the last error.
  void RecordAccessParseError(const Error& err);
  // Folds one WAF event into the store; its geo record is replaced by a lookup of ClientIP.
  void RecordWAFEvent(WAFEvent ev);
  // RecordWAFEvent of an event the caller reuses: `ev` comes back holding the
  // storage of the recent-list entry it replaced (contents unspecified).
  void RecordWAFEventFrom(WAFEvent& ev);
  // Counts an unparsable audit-log line; a present error becomes the last error.
  void RecordAuditParseError(const Error& err);

  // ---- queries (shared lock, deep copies) -------------------------------
  // The status document.
  StatusResponse Snapshot(std::string_view version, std::string_view build, const Config& cfg) const;
  // Copy of the access summary.
  AccessSummary HTTPSummary() const;
  // Copy of the WAF summary.
  qv::WAFSummary WAFSummary() const;
  // Copy of the last stub_status record.
  NginxStubStatus NginxStatus() const;
  // Newest-first recent access samples passing the filters (empty filter = any).
  std::vector<AccessSample> AccessEvents(int64_t limit, std::string_view method, std::string_view statusClass,
                                         std::string_view status) const;
  // Newest-first recent WAF events passing the filters (empty filter = any).
  std::vector<WAFEvent> WAFEvents(int64_t limit, std::string_view action, std::string_view category,
                                  std::string_view ruleID) const;
  // Top labels of one access breakdown (unknown field: status class).
  std::vector<TopItem> TopHTTP(std::string_view field, int64_t limit) const;
  // Top labels of one WAF breakdown (unknown field: rule id).
  std::vector<TopItem> TopWAF(std::string_view field, int64_t limit) const;
  // Risk score and ratios from the access and WAF counters.
  qv::RiskSummary RiskSummary() const;
  // The timeline's points of the last hour up to now, oldest first; only
  // those starting at `since` or later when given.
  std::vector<TimelinePoint> TimelinePoints(Time since = Time{}) const;
  // Runs `f(const WAFTriage&)` under the shared lock, after the WAF events
  // that waited past the join's window are counted unjoined; returns its
  // result. `f` must copy what it keeps and must not call back into this State.
  template <typename F>
  decltype(auto) ReadTriage(F&& f) {
    {
      std::unique_lock lock(mu);
      triage.expire(now());
    }
    std::shared_lock lock(mu);
    return f(std::as_const(triage));
  }

  // ---- observer records and counters -------------------------------------
  void SetNginxStatus(const NginxStubStatus& s) override;
  void SetExporterStatus(const ExporterStatus& s) override;
  void SetGeneratedConfig(const GeneratedConfigSummary& s) override;
  void SetLogRuntime(std::string_view name, const LogFileRuntime& r) override;
  void SetHostSummary(const HostSummary& h) override;
  void SetUpstreams(const std::vector<UpstreamInventory>& u) override;
  // Counts a configuration test whatever its outcome.
  void RecordConfigTest(bool ok);
  // Counts a safe reload as success or failure.
  void RecordReload(bool ok);
  // Counts a rollback as success or failure.
  void RecordRollback(bool ok);
  // Empties the event-derived part, the record of maps past their label
  // bound with it; observer records, counters, started, capacity, the label
  // bounds, the resolver, the tailers' figures and offset errors survive.
  void ResetTelemetry(const Config& cfg);
  // Shows what the tailer of log `log` ("access" or "modsecurity_audit")
  // counted so far in that log's status.
  void SetLogReading(std::string_view log, const LogReading& r);
  // Marks the read position of log `log` as not saved for `err` (its last
  // error too; the health is degraded while it lasts), or, with no error,
  // as saved again.
  void SetOffsetError(std::string_view log, const Error& err);

  Time LogLastEventAt(std::string_view name) const override;
  GeneratedConfigSummary GeneratedConfig() const;
  LogFilesMap LogFiles() const;
  std::vector<UpstreamInventory> Upstreams() const;
  HostSummary Host() const;

  // ---- metrics ----------------------------------------------------------------
  // Self-contained copy for the Prometheus exposition, with sorted series.
  MetricsSnapshot Metrics() const;
  // The same into `m`, reusing the storage of what it already holds (a
  // caller that renders again and again keeps one snapshot for it).
  void MetricsInto(MetricsSnapshot& m) const;

  // Runs `f(const StateView&)` under the shared lock and returns its result.
  // `f` must copy what it keeps and must not call back into this State.
  template <typename F>
  decltype(auto) Read(F&& f) const {
    std::shared_lock lock(mu);
    return f(viewLocked());
  }

 private:
  // The parts as a StateView (the caller holds `mu`).
  StateView viewLocked() const;
  // Notes the batch's access lines on the triage's side of the join and in
  // the timeline (the caller holds `mu`).
  void noteAccessLines(std::span<const AccessBatchLine> lines, Time t);
  // The status of log `log`, or null for another name (the caller holds `mu`).
  LogStatus* logStatusLocked(std::string_view log);

  mutable SharedMutex mu;  // guards the parts below it up to records
  Time started;
  int64_t maxEvents;
  LabelLimits limits;  // the settings' label bounds, kept across resets
  AccessStore access;
  WAFStore waf;
  WAFTriage triage;
  Timeline timeline;
  RuntimeStore records;
  GeoLookups geo;  // takes no lock of the store's
};

// Builds the shared store with a resolver made from the same settings.
std::shared_ptr<State> NewState(const Config& cfg);

}  // namespace qv
