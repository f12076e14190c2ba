// The store's part the observers and the API's configuration actions write:
// the latest stub_status, exporter, generated-configuration, log-file, host
// and upstream records, and the configuration-action counters. A plain data
// class: it takes no lock, the caller holds the store's lock.
#pragma once

#include <string_view>
#include <vector>

#include "telemetry/runtime_records.h"

namespace qv {

class RuntimeStore {
 public:
  // Empty records; the exporter's marked enabled or not as the settings say.
  explicit RuntimeStore(bool exporterEnabled);

  // ---- records (each replaced whole) -------------------------------------
  void setNginx(const NginxStubStatus& s) { nginx_ = s; }
  void setExporter(const ExporterStatus& s) { exporter_ = s; }
  void setGenerated(const GeneratedConfigSummary& s) { generated_ = s; }
  // Replaces the record of one log name; other names keep theirs.
  void setLogFile(std::string_view name, const LogFileRuntime& r);
  void setHost(const HostSummary& h) { host_ = h; }
  // Takes the entries of `u` and leaves the replaced ones in it, so that the
  // caller can release them later.
  void swapUpstreams(std::vector<UpstreamInventory>& u) { upstreams_.swap(u); }

  // ---- counters -----------------------------------------------------------
  // Counts a configuration test whatever its outcome.
  void countConfigTest() { counters_.ConfigTests += 1; }
  // Counts a safe reload as success or failure.
  void countReload(bool ok);
  // Counts a rollback as success or failure.
  void countRollback(bool ok);

  // ---- reads ----------------------------------------------------------------
  const NginxStubStatus& nginx() const { return nginx_; }
  const ExporterStatus& exporter() const { return exporter_; }
  const RuntimeCounters& counters() const { return counters_; }
  const GeneratedConfigSummary& generated() const { return generated_; }
  const LogFilesMap& logFiles() const { return logFiles_; }
  const std::vector<UpstreamInventory>& upstreams() const { return upstreams_; }
  const HostSummary& host() const { return host_; }

 private:
  NginxStubStatus nginx_;
  ExporterStatus exporter_;
  RuntimeCounters counters_;
  GeneratedConfigSummary generated_;
  LogFilesMap logFiles_;
  std::vector<UpstreamInventory> upstreams_;
  HostSummary host_;
};

}  // namespace qv
