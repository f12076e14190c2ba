#include "metrics/exposition.h"

#include "metrics/families.h"
#include "metrics/prom_writer.h"

namespace qv {

namespace {

void counter(std::string& out, SeenNames& seen, std::string_view name, std::string_view help, double v) {
  writeMetric(out, seen, name, help, "counter", v, nullptr);
}

void gauge(std::string& out, SeenNames& seen, std::string_view name, std::string_view help, double v) {
  writeMetric(out, seen, name, help, "gauge", v, nullptr);
}

double num(uint64_t v) { return static_cast<double>(v); }
double num(int64_t v) { return static_cast<double>(v); }

void emitAgentAndConfig(std::string& out, SeenNames& seen, std::string_view version, std::string_view build,
                        const MetricsSnapshot& s, Time at) {
  PromLabels info{{"build", std::string(build)}, {"version", std::string(version)}};
  writeMetric(out, seen, "quorvantil_agent_build_info", "Agent build information", "gauge", 1, &info);
  gauge(out, seen, "quorvantil_agent_uptime_seconds", "Agent uptime in seconds",
        static_cast<double>(nanosBetween(s.Started, at)) / 1e9);
  counter(out, seen, "quorvantil_config_tests_total", "Nginx configuration tests executed by Quorvantil",
          num(s.Runtime.ConfigTests));
  counter(out, seen, "quorvantil_config_reloads_total", "Successful safe nginx reloads executed by Quorvantil",
          num(s.Runtime.Reloads));
  counter(out, seen, "quorvantil_config_reload_failures_total", "Failed safe nginx reloads",
          num(s.Runtime.ReloadFailures));
  counter(out, seen, "quorvantil_config_rollbacks_total", "Successful generated-config rollbacks",
          num(s.Runtime.Rollbacks));
  counter(out, seen, "quorvantil_config_rollback_failures_total", "Failed generated-config rollbacks",
          num(s.Runtime.RollbackFailures));
  gauge(out, seen, "quorvantil_generated_config_files", "Generated nginx configuration files managed by Quorvantil",
        num(s.Generated.Files));
  gauge(out, seen, "quorvantil_generated_config_bytes", "Generated nginx configuration bytes managed by Quorvantil",
        num(s.Generated.Bytes));
  if (!s.Generated.LastModified.isZero())
    gauge(out, seen, "quorvantil_generated_config_last_modified_timestamp_seconds",
          "Last generated config modification time", num(s.Generated.LastModified.unixSec));
}

void emitLogFiles(std::string& out, SeenNames& seen, const MetricsSnapshot& s) {
  PromLabels labels;
  auto& log = labels["log"];
  for (const auto& [name, f] : s.LogFiles) {
    log = name;
    writeMetric(out, seen, "quorvantil_log_file_exists", "Whether an Quorvantil log file exists", "gauge",
                boolFloat(f.Exists), &labels);
    writeMetric(out, seen, "quorvantil_log_file_size_bytes", "Quorvantil log file size", "gauge", num(f.Size),
                &labels);
    writeMetric(out, seen, "quorvantil_log_last_event_age_seconds", "Age of the last parsed event for this log",
                "gauge", f.LastEventAge, &labels);
  }
}

void emitHostAndGeo(std::string& out, SeenNames& seen, const MetricsSnapshot& s) {
  gauge(out, seen, "quorvantil_host_nginx_workers", "Detected nginx worker processes", num(s.Host.WorkerCount));
  gauge(out, seen, "quorvantil_geo_enabled", "Whether GeoIP enrichment is enabled", boolFloat(s.Geo.Enabled));
  counter(out, seen, "quorvantil_geo_lookups_total", "GeoIP lookups performed by Quorvantil", num(s.Geo.Lookups));
  counter(out, seen, "quorvantil_geo_cache_hits_total", "GeoIP lookup cache hits", num(s.Geo.CacheHits));
  counter(out, seen, "quorvantil_geo_cache_misses_total", "GeoIP lookup cache misses", num(s.Geo.CacheMisses));
  counter(out, seen, "quorvantil_geo_lookup_errors_total", "GeoIP lookup errors", num(s.Geo.Errors));
  writeBreakdown(out, seen, "quorvantil_geo_events_total", "All enriched events by country", "country",
                 s.Geo.ByCountry);
  writeBreakdown(out, seen, "quorvantil_geo_network_events_total", "All enriched events by network type", "network",
                 s.Geo.ByNetwork);
}

void emitNginxAndExporter(std::string& out, SeenNames& seen, const MetricsSnapshot& s) {
  const auto& n = s.Nginx;
  gauge(out, seen, "quorvantil_nginx_up", "Status of the last nginx stub_status scrape", boolFloat(n.Up));
  gauge(out, seen, "quorvantil_nginx_connections_active", "Active nginx client connections", num(n.Active));
  gauge(out, seen, "quorvantil_nginx_connections_reading", "Nginx reading connections", num(n.Reading));
  gauge(out, seen, "quorvantil_nginx_connections_writing", "Nginx writing connections", num(n.Writing));
  gauge(out, seen, "quorvantil_nginx_connections_waiting", "Nginx waiting connections", num(n.Waiting));
  counter(out, seen, "quorvantil_nginx_connections_accepted_total", "Accepted nginx client connections",
          num(n.Accepts));
  counter(out, seen, "quorvantil_nginx_connections_handled_total", "Handled nginx client connections",
          num(n.Handled));
  counter(out, seen, "quorvantil_nginx_http_requests_total", "Nginx HTTP requests from stub_status", num(n.Requests));
  gauge(out, seen, "quorvantil_exporter_running", "Whether nginx-prometheus-exporter child process is running",
        boolFloat(s.Exporter.Running));
  counter(out, seen, "quorvantil_exporter_restarts_total", "nginx-prometheus-exporter restarts",
          num(s.Exporter.Restarts));
}

void emitUpstreamHealth(std::string& out, SeenNames& seen, const MetricsSnapshot& s) {
  PromLabels inv;
  auto& name = inv["upstream"];
  PromLabels peer;
  auto& peerName = peer["peer"];
  auto& peerUpstream = peer["upstream"];
  for (const auto& u : s.Upstreams) {
    name = u.Name;
    writeMetric(out, seen, "quorvantil_upstream_inventory_peers", "Configured upstream peers discovered by Quorvantil",
                "gauge", num(static_cast<uint64_t>(u.Peers.size())), &inv);
    for (const auto& p : u.Peers) {
      peerName = p.Peer;
      peerUpstream = p.Upstream;
      writeMetric(out, seen, "quorvantil_upstream_health_up", "Active Quorvantil upstream health state", "gauge",
                  boolFloat(p.Up), &peer);
      writeMetric(out, seen, "quorvantil_upstream_health_status", "Active Quorvantil upstream health HTTP status",
                  "gauge", num(p.Status), &peer);
      writeMetric(out, seen, "quorvantil_upstream_health_latency_seconds", "Active Quorvantil upstream health latency",
                  "gauge", p.Latency, &peer);
      writeMetric(out, seen, "quorvantil_upstream_health_consecutive_failures", "Consecutive upstream health failures",
                  "gauge", num(p.ConsecutiveFail), &peer);
    }
  }
}

}  // namespace

void WritePrometheusAt(std::string& out, std::string_view version, std::string_view build,
                       const MetricsSnapshot& snap, Time at) {
  // Room for the fixed families plus about two kilobytes per series (a
  // request counter and a thirteen-bucket histogram).
  out.reserve(out.size() + 64 * 1024 +
              (snap.HTTPSeries.size() + snap.UpstreamSeries.size()) * 2200);
  SeenNames seen;
  emitAgentAndConfig(out, seen, version, build, snap, at);
  emitLogFiles(out, seen, snap);
  emitHostAndGeo(out, seen, snap);
  emitAccessPrometheus(out, seen, snap);
  emitWAFPrometheus(out, seen, snap);
  emitAdvancedPrometheus(out, seen, snap);
  emitNginxAndExporter(out, seen, snap);
  emitUpstreamHealth(out, seen, snap);
}

void WritePrometheus(std::string& out, std::string_view version, std::string_view build,
                     const MetricsSnapshot& snap) {
  WritePrometheusAt(out, version, build, snap, now());
}

}  // namespace qv
