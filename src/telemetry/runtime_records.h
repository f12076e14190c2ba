// Records the runtime observers fill and the store keeps: configuration-action
// counters, stub_status, exporter, generated configuration, log files, host and
// upstream inventories with their peer health.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace qv {

// Counters of configuration tests, reloads and rollbacks run through the API.
struct RuntimeCounters {
  uint64_t ConfigTests = 0;
  uint64_t Reloads = 0;
  uint64_t ReloadFailures = 0;
  uint64_t Rollbacks = 0;
  uint64_t RollbackFailures = 0;

  friend bool operator==(const RuntimeCounters&, const RuntimeCounters&) = default;
};

// Last nginx stub_status poll.
struct NginxStubStatus {
  uint64_t Active = 0;
  uint64_t Accepts = 0;
  uint64_t Handled = 0;
  uint64_t Requests = 0;
  uint64_t Reading = 0;
  uint64_t Writing = 0;
  uint64_t Waiting = 0;
  bool Up = false;
  std::string LastError;
  Time UpdatedAt;

  friend bool operator==(const NginxStubStatus&, const NginxStubStatus&) = default;
};

// Last known state of the supervised exporter process.
struct ExporterStatus {
  bool Enabled = false;
  bool Running = false;
  int64_t PID = 0;
  uint64_t Restarts = 0;
  std::string LastError;
  std::string LastExit;
  Time UpdatedAt;

  friend bool operator==(const ExporterStatus&, const ExporterStatus&) = default;
};

// Last scan of the generated configuration directory.
struct GeneratedConfigSummary {
  uint64_t Files = 0;
  uint64_t Bytes = 0;
  Time LastModified;
  std::string SHA256;
  Time UpdatedAt;
  std::string LastError;

  friend bool operator==(const GeneratedConfigSummary&, const GeneratedConfigSummary&) = default;
};

// Names of the two logs in the status document.
inline constexpr std::string_view kAccessLogName = "access";
inline constexpr std::string_view kAuditLogName = "modsecurity_audit";

// Last file-system view of one log file.
struct LogFileRuntime {
  std::string Path;
  bool Exists = false;
  int64_t Size = 0;
  Time ModifiedAt;
  double LastEventAge = 0;
  Time UpdatedAt;
  std::string LastError;

  friend bool operator==(const LogFileRuntime&, const LogFileRuntime&) = default;
};

// Last host scan.
struct HostSummary {
  std::string Hostname;
  std::map<std::string, std::string> OSRelease;
  std::string NginxVersion;
  int64_t WorkerCount = 0;
  int64_t MasterPID = 0;
  Time UpdatedAt;
  std::string LastError;

  friend bool operator==(const HostSummary&, const HostSummary&) = default;
};

// Health of one upstream peer.
struct UpstreamPeerHealth {
  std::string Upstream;
  std::string Peer;
  std::string URL;
  bool Up = false;
  int64_t Status = 0;
  double Latency = 0;
  Time CheckedAt;
  uint64_t ConsecutiveOK = 0;
  uint64_t ConsecutiveFail = 0;
  std::string LastError;

  friend bool operator==(const UpstreamPeerHealth&, const UpstreamPeerHealth&) = default;
};

// One upstream definition file with the health of its peers.
struct UpstreamInventory {
  std::string Name;
  std::string Path;
  bool HealthEnabled = false;
  std::string HealthPath;
  std::vector<UpstreamPeerHealth> Peers;  // null in JSON when empty

  friend bool operator==(const UpstreamInventory&, const UpstreamInventory&) = default;
};

// Map from log name ("access", "modsecurity_audit") to its file view.
using LogFilesMap = std::map<std::string, LogFileRuntime>;

// ---- JSON forms -------------------------------------------------------------

constexpr auto jsonMembers(const RuntimeCounters*) {
  using R = RuntimeCounters;
  return std::tuple{json::member("config_tests", &R::ConfigTests), json::member("reloads", &R::Reloads),
                    json::member("reload_failures", &R::ReloadFailures), json::member("rollbacks", &R::Rollbacks),
                    json::member("rollback_failures", &R::RollbackFailures)};
}

constexpr auto jsonMembers(const NginxStubStatus*) {
  using R = NginxStubStatus;
  return std::tuple{json::member("active", &R::Active),
                    json::member("accepts", &R::Accepts),
                    json::member("handled", &R::Handled),
                    json::member("requests", &R::Requests),
                    json::member("reading", &R::Reading),
                    json::member("writing", &R::Writing),
                    json::member("waiting", &R::Waiting),
                    json::member("up", &R::Up),
                    json::member("last_error", &R::LastError, json::Empty::Omit),
                    json::member("updated_at", &R::UpdatedAt)};
}

constexpr auto jsonMembers(const ExporterStatus*) {
  using R = ExporterStatus;
  return std::tuple{json::member("enabled", &R::Enabled),
                    json::member("running", &R::Running),
                    json::member("pid", &R::PID, json::Empty::Omit),
                    json::member("restarts", &R::Restarts),
                    json::member("last_error", &R::LastError, json::Empty::Omit),
                    json::member("last_exit", &R::LastExit, json::Empty::Omit),
                    json::member("updated_at", &R::UpdatedAt)};
}

constexpr auto jsonMembers(const GeneratedConfigSummary*) {
  using R = GeneratedConfigSummary;
  return std::tuple{json::member("files", &R::Files),
                    json::member("bytes", &R::Bytes),
                    json::member("last_modified", &R::LastModified),
                    json::member("sha256", &R::SHA256),
                    json::member("updated_at", &R::UpdatedAt),
                    json::member("last_error", &R::LastError, json::Empty::Omit)};
}

constexpr auto jsonMembers(const LogFileRuntime*) {
  using R = LogFileRuntime;
  return std::tuple{json::member("path", &R::Path),
                    json::member("exists", &R::Exists),
                    json::member("size", &R::Size),
                    json::member("modified_at", &R::ModifiedAt),
                    json::member("last_event_age_seconds", &R::LastEventAge),
                    json::member("updated_at", &R::UpdatedAt),
                    json::member("last_error", &R::LastError, json::Empty::Omit)};
}

constexpr auto jsonMembers(const HostSummary*) {
  using R = HostSummary;
  return std::tuple{json::member("hostname", &R::Hostname),
                    json::member("os_release", &R::OSRelease, json::Empty::Omit),
                    json::member("nginx_version", &R::NginxVersion, json::Empty::Omit),
                    json::member("worker_count", &R::WorkerCount),
                    json::member("master_pid", &R::MasterPID, json::Empty::Omit),
                    json::member("updated_at", &R::UpdatedAt),
                    json::member("last_error", &R::LastError, json::Empty::Omit)};
}

constexpr auto jsonMembers(const UpstreamPeerHealth*) {
  using R = UpstreamPeerHealth;
  return std::tuple{json::member("upstream", &R::Upstream),
                    json::member("peer", &R::Peer),
                    json::member("url", &R::URL),
                    json::member("up", &R::Up),
                    json::member("status", &R::Status),
                    json::member("latency_seconds", &R::Latency),
                    json::member("checked_at", &R::CheckedAt),
                    json::member("consecutive_ok", &R::ConsecutiveOK),
                    json::member("consecutive_fail", &R::ConsecutiveFail),
                    json::member("last_error", &R::LastError, json::Empty::Omit)};
}

constexpr auto jsonMembers(const UpstreamInventory*) {
  using R = UpstreamInventory;
  return std::tuple{json::member("name", &R::Name), json::member("path", &R::Path),
                    json::member("health_enabled", &R::HealthEnabled), json::member("health_path", &R::HealthPath),
                    json::member("peers", &R::Peers, json::Empty::Null)};
}

// Where the observers and the nginx poller keep their latest records, and
// the one thing they read back. The store is one; they see only this part.
class RuntimeRecords {
 public:
  virtual void SetNginxStatus(const NginxStubStatus& s) = 0;
  virtual void SetExporterStatus(const ExporterStatus& s) = 0;
  virtual void SetGeneratedConfig(const GeneratedConfigSummary& s) = 0;
  // Replaces the record of one log name; other names keep theirs.
  virtual void SetLogRuntime(std::string_view name, const LogFileRuntime& r) = 0;
  virtual void SetHostSummary(const HostSummary& h) = 0;
  virtual void SetUpstreams(const std::vector<UpstreamInventory>& u) = 0;
  // Last event time of the access log for "access", of the audit log for any other name.
  virtual Time LogLastEventAt(std::string_view name) const = 0;

 protected:
  ~RuntimeRecords() = default;
};

}  // namespace qv
