// Observer records, configuration-action counters and the telemetry reset.
#include "telemetry/state.h"

namespace qv {

void State::SetNginxStatus(const NginxStubStatus& s) {
  std::unique_lock lock(mu);
  nginx = s;
}

void State::SetExporterStatus(const ExporterStatus& s) {
  std::unique_lock lock(mu);
  exporter = s;
}

void State::SetGeneratedConfig(const GeneratedConfigSummary& s) {
  std::unique_lock lock(mu);
  generated = s;
}

void State::SetLogRuntime(std::string_view name, const LogFileRuntime& r) {
  std::unique_lock lock(mu);
  logFiles[std::string(name)] = r;
}

void State::SetHostSummary(const HostSummary& h) {
  std::unique_lock lock(mu);
  host = h;
}

void State::SetUpstreams(const std::vector<UpstreamInventory>& u) {
  std::vector<UpstreamInventory> copy = u;  // copied before the lock
  std::unique_lock lock(mu);
  upstreams.swap(copy);
}

void State::RecordConfigTest(bool) {
  std::unique_lock lock(mu);
  runtime.ConfigTests += 1;
}

void State::RecordReload(bool ok) {
  std::unique_lock lock(mu);
  if (ok) {
    runtime.Reloads += 1;
  } else {
    runtime.ReloadFailures += 1;
  }
}

void State::RecordRollback(bool ok) {
  std::unique_lock lock(mu);
  if (ok) {
    runtime.Rollbacks += 1;
  } else {
    runtime.RollbackFailures += 1;
  }
}

void State::ResetTelemetry(const Config& cfg) {
  // Fresh records are built before the lock; the old ones are released after it.
  LogStatus newAccess;
  newAccess.Path = cfg.AccessLogPath;
  LogStatus newAudit;
  newAudit.Path = cfg.AuditLogPath;
  AccessSummary newAccessSum = newAccessSummary();
  qv::WAFSummary newWafSum = newWAFSummary();
  HTTPSeriesMap h, l, p;
  UpstreamSeriesMap u;
  RingBuffer<PackedAccessSample> ae(static_cast<size_t>(maxEvents));
  RingBuffer<WAFEvent> we(static_cast<size_t>(maxEvents));
  {
    std::unique_lock lock(mu);
    std::swap(access, newAccess);
    std::swap(audit, newAudit);
    std::swap(accessSummary, newAccessSum);
    std::swap(accessEvents, ae);
    std::swap(httpSeries, h);
    std::swap(locationSeries, l);
    std::swap(policySeries, p);
    std::swap(upstreamSeries, u);
    std::swap(wafSummary, newWafSum);
    std::swap(wafEvents, we);
  }
}

Time State::LogLastEventAt(std::string_view name) const {
  std::shared_lock lock(mu);
  return name == "access" ? access.LastEventAt : audit.LastEventAt;
}

GeneratedConfigSummary State::GeneratedConfig() const {
  std::shared_lock lock(mu);
  return generated;
}

LogFilesMap State::LogFiles() const {
  std::shared_lock lock(mu);
  return logFiles;
}

std::vector<UpstreamInventory> State::Upstreams() const {
  std::shared_lock lock(mu);
  return upstreams;
}

HostSummary State::Host() const {
  std::shared_lock lock(mu);
  return host;
}

}  // namespace qv
