// The store's construction, its view, the observer records, counters and reset.
#include "telemetry/state.h"

#include <memory>
#include <utility>

#include "base/strings.h"

namespace qv {

namespace {
// Anything below 1 becomes 1000, so the later cast to size_t never sees zero or a negative: 0 and
// -5 both give 1000, while 1 stays 1.
int64_t capacityOf(const Config& cfg) { return cfg.MaxEvents < 1 ? 1000 : cfg.MaxEvents; }
// The settings' budget per recent WAF event; an invalid one (which Validate
// refuses) gives the default.
size_t wafEventBytesOf(const Config& cfg) {
  // The sign is tested before the cast, since a negative value would wrap to a huge size. Zero is
  // kept as given, unlike in the triage rows below.
  return static_cast<size_t>(cfg.WAFMaxEventBytes < 0 ? Config{}.WAFMaxEventBytes : cfg.WAFMaxEventBytes);
}

// The settings' triage rows; an invalid count keeps the default.
size_t triageRowsOf(const Config& cfg) {
  return static_cast<size_t>(cfg.WAFTriageRows > 0 ? cfg.WAFTriageRows : Config{}.WAFTriageRows);
}

// The settings' label bounds; a negative one (which Validate refuses) keeps the default.
LabelLimits limitsOf(const Config& cfg) {
  const Config d;
  // Only negatives fall back; zero passes through as a bound of its own.
  auto bound = [](int64_t v, int64_t fallback) { return static_cast<size_t>(v < 0 ? fallback : v); };
  return {bound(cfg.MaxLabelValues, d.MaxLabelValues), bound(cfg.MaxSeriesValues, d.MaxSeriesValues)};
}
}  // namespace

// Members are initialized in the order the class declares them, not in the order listed here:
// maxEvents and limits must stay declared before access and waf, which read them.
State::State(const Config& cfg, std::unique_ptr<GeoResolver> resolver)
    : started(now()),
      maxEvents(capacityOf(cfg)),
      limits(limitsOf(cfg)),
      access(cfg.AccessLogPath, static_cast<size_t>(maxEvents), limits),
      waf(cfg.AuditLogPath, static_cast<size_t>(maxEvents), wafEventBytesOf(cfg), limits.labels),
      triage(triageRowsOf(cfg)),
      records(cfg.ExporterEnabled),
      geo(std::move(resolver)) {}

std::shared_ptr<State> NewState(const Config& cfg) { return std::make_shared<State>(cfg, NewGeoResolver(cfg)); }

// Binds references to the parts themselves and copies nothing. The initializers follow StateView's
// member order, and several neighbours share a type (two log statuses, three HTTP series maps), so
// swapping them would still compile but mix up the data.
StateView State::viewLocked() const {
  return StateView{access.status(),
                   waf.status(),
                   access.summary(),
                   access.httpSeries(),
                   access.locationSeries(),
                   access.policySeries(),
                   access.upstreamSeries(),
                   waf.summary(),
                   access.events(),
                   waf.events(),
                   records.nginx(),
                   records.exporter(),
                   records.counters(),
                   records.generated(),
                   records.logFiles(),
                   records.upstreams(),
                   records.host(),
                   started};
}

// ---- observer records and counters -------------------------------------------

void State::SetNginxStatus(const NginxStubStatus& s) {
  std::unique_lock lock(mu);
  records.setNginx(s);
}

void State::SetExporterStatus(const ExporterStatus& s) {
  std::unique_lock lock(mu);
  records.setExporter(s);
}

void State::SetGeneratedConfig(const GeneratedConfigSummary& s) {
  std::unique_lock lock(mu);
  records.setGenerated(s);
}

void State::SetLogRuntime(std::string_view name, const LogFileRuntime& r) {
  std::unique_lock lock(mu);
  records.setLogFile(name, r);
}

void State::SetHostSummary(const HostSummary& h) {
  std::unique_lock lock(mu);
  records.setHost(h);
}

void State::SetUpstreams(const std::vector<UpstreamInventory>& u) {
  // Copied before the lock; the replaced entries are released after it.
  std::vector<UpstreamInventory> copy = u;
  // Declared after `copy`, so destroyed before it: the mutex is already free when the swapped-out
  // entries are deallocated.
  std::unique_lock lock(mu);
  records.swapUpstreams(copy);
}

void State::RecordConfigTest(bool) {
  std::unique_lock lock(mu);
  records.countConfigTest();
}

void State::RecordReload(bool ok) {
  std::unique_lock lock(mu);
  records.countReload(ok);
}

void State::RecordRollback(bool ok) {
  std::unique_lock lock(mu);
  records.countRollback(ok);
}

Time State::LogLastEventAt(std::string_view name) const {
  std::shared_lock lock(mu);
  // Every name but the access log's reads the WAF part's status, whereas logStatusLocked gives
  // null for unknown names.
  return name == kAccessLogName ? access.status().LastEventAt : waf.status().LastEventAt;
}

std::vector<TimelinePoint> State::TimelinePoints(Time since) const {
  // The clock is read before the lock, so waiting for a writer does not shift the end of the
  // range.
  const Time t = now();
  std::shared_lock lock(mu);
  return timeline.points(t, since);
}

// Returns by value: the copy is made from the store's reference before the lock's destructor runs,
// so the caller's record no longer depends on the store. The getters below work the same way.
NginxStubStatus State::NginxStatus() const {
  std::shared_lock lock(mu);
  return records.nginx();
}

GeneratedConfigSummary State::GeneratedConfig() const {
  std::shared_lock lock(mu);
  return records.generated();
}

LogFilesMap State::LogFiles() const {
  std::shared_lock lock(mu);
  return records.logFiles();
}

std::vector<UpstreamInventory> State::Upstreams() const {
  std::shared_lock lock(mu);
  return records.upstreams();
}

HostSummary State::Host() const {
  std::shared_lock lock(mu);
  return records.host();
}

// ---- reset -----------------------------------------------------------------------

void State::ResetTelemetry(const Config& cfg) {
  // Fresh parts are built before the lock; the old ones are released after it.
  AccessStore freshAccess(cfg.AccessLogPath, static_cast<size_t>(maxEvents), limits);
  // Paths, event budget and triage rows come from the `cfg` passed in, but capacity and label
  // bounds are those fixed at construction, so a changed setting for these has no effect here.
  WAFStore freshWAF(cfg.AuditLogPath, static_cast<size_t>(maxEvents), wafEventBytesOf(cfg), limits.labels);
  WAFTriage freshTriage(triageRowsOf(cfg));
  auto freshTimeline = std::make_unique<Timeline>();
  {
    // The inner block ends the hold before the fresh objects, by then holding the old data, are
    // destroyed at the end of the function.
    std::unique_lock lock(mu);
    // The reading figures must be carried over before the swaps; afterwards `access` and `waf`
    // would already be the fresh parts and the old figures would be the target.
    keepReading(access.status(), freshAccess.status());
    keepReading(waf.status(), freshWAF.status());
    std::swap(access, freshAccess);
    std::swap(waf, freshWAF);
    std::swap(triage, freshTriage);
    std::swap(timeline, *freshTimeline);
  }
}

// The pointer leads into a part of the store, so it may be used only during the caller's hold; a
// reset replaces what it points at.
LogStatus* State::logStatusLocked(std::string_view log) {
  if (log == kAccessLogName) return &access.status();
  if (log == kAuditLogName) return &waf.status();
  return nullptr;
}

void State::SetLogReading(std::string_view log, const LogReading& r) {
  std::unique_lock lock(mu);
  // A name that matches neither log is ignored without an error.
  if (LogStatus* s = logStatusLocked(log)) applyReading(*s, r);
}

void State::SetOffsetError(std::string_view log, const Error& err) {
  std::unique_lock lock(mu);
  LogStatus* s = logStatusLocked(log);
  if (!s) return;
  s->OffsetError = err.message();
  // OffsetError is rewritten on each call, but LastError only by a real error, so a successful
  // save does not wipe an earlier failure.
  if (!err.ok()) s->LastError = err.message();
}

}  // namespace qv
