// The Prometheus exposition of one scrape of GET /metrics.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"
#include "telemetry/records.h"

namespace qv {

// Content-Type of the exposition.
inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends the whole exposition for one metrics snapshot to `out`.
void WritePrometheus(std::string& out, std::string_view version, std::string_view build,
                     const MetricsSnapshot& snap);

// As WritePrometheus, with the uptime measured up to `at` instead of now.
void WritePrometheusAt(std::string& out, std::string_view version, std::string_view build,
                       const MetricsSnapshot& snap, Time at);

}  // namespace qv
