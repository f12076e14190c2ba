// JSON objects the API assembles around the store's records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "ingest/waf_event.h"
#include "nginx/config_manager.h"
#include "nginx/waf_exclusions.h"
#include "pipeline/replay.h"
#include "telemetry/records.h"
#include "telemetry/timeline.h"
#include "telemetry/triage_table.h"
#include "telemetry/waf_triage.h"

namespace qv {

// Recent access events: how many were returned, newest first.
struct HTTPEventsDocument {
  int64_t Count = 0;
  std::vector<AccessSample> Events;
};
constexpr auto jsonMembers(const HTTPEventsDocument*) {
  return std::tuple{json::member("count", &HTTPEventsDocument::Count),
                    json::member("events", &HTTPEventsDocument::Events, json::Empty::Array)};
}

// Recent WAF events: how many were returned, newest first.
struct WAFEventsDocument {
  int64_t Count = 0;
  std::vector<WAFEvent> Events;
};
constexpr auto jsonMembers(const WAFEventsDocument*) {
  return std::tuple{json::member("count", &WAFEventsDocument::Count),
                    json::member("events", &WAFEventsDocument::Events, json::Empty::Array)};
}

// The timeline: its step and its points of the last hour, oldest first.
struct TimelineDocument {
  int64_t IntervalSeconds = Timeline::kStepSeconds;
  std::vector<TimelinePoint> Points;
};
constexpr auto jsonMembers(const TimelineDocument*) {
  return std::tuple{json::member("interval_seconds", &TimelineDocument::IntervalSeconds),
                    json::member("points", &TimelineDocument::Points, json::Empty::Array)};
}

// A top list with the breakdown the client asked for, echoed as sent.
struct TopDocument {
  std::string Field;
  std::vector<TopItem> Items;
};
constexpr auto jsonMembers(const TopDocument*) {
  return std::tuple{json::member("field", &TopDocument::Field),
                    json::member("items", &TopDocument::Items, json::Empty::Array)};
}

// The metric catalog: group name to family names.
struct CatalogDocument {
  std::map<std::string, std::vector<std::string>> Families;
};
constexpr auto jsonMembers(const CatalogDocument*) {
  return std::tuple{json::member("families", &CatalogDocument::Families)};
}

// Upstream inventories and their number.
struct UpstreamsDocument {
  int64_t Count = 0;
  std::vector<UpstreamInventory> Upstreams;
};
constexpr auto jsonMembers(const UpstreamsDocument*) {
  return std::tuple{json::member("count", &UpstreamsDocument::Count),
                    json::member("upstreams", &UpstreamsDocument::Upstreams, json::Empty::Array)};
}

// The telemetry part of the status document.
struct TelemetrySummaryDocument {
  ExporterStatus Exporter;
  GeneratedConfigSummary Generated;
  GeoSummary Geo;
  HostSummary Host;
  AccessSummary HTTP;
  LogFilesMap LogFiles;
  std::map<std::string, LogStatus> Logs;
  NginxStubStatus Nginx;
  std::vector<UpstreamInventory> Upstreams;
  WAFSummary WAF;
};
constexpr auto jsonMembers(const TelemetrySummaryDocument*) {
  using D = TelemetrySummaryDocument;
  return std::tuple{json::member("exporter", &D::Exporter),
                    json::member("generated", &D::Generated),
                    json::member("geo", &D::Geo),
                    json::member("host", &D::Host),
                    json::member("http", &D::HTTP),
                    json::member("log_files", &D::LogFiles),
                    json::member("logs", &D::Logs),
                    json::member("nginx", &D::Nginx),
                    json::member("upstreams", &D::Upstreams, json::Empty::Array),
                    json::member("waf", &D::WAF)};
}

// Version, build, the whole settings record and the status document.
struct DiagnosticsDocument {
  std::string Build;
  Config Settings;
  StatusResponse Status;
  std::string Version;
};
constexpr auto jsonMembers(const DiagnosticsDocument*) {
  return std::tuple{json::member("build", &DiagnosticsDocument::Build),
                    json::member("config", &DiagnosticsDocument::Settings),
                    json::member("status", &DiagnosticsDocument::Status),
                    json::member("version", &DiagnosticsDocument::Version)};
}

// Stored configuration snapshots, oldest first (null when none).
struct SnapshotsDocument {
  int64_t Count = 0;
  std::vector<SnapshotInfo> Snapshots;
};
constexpr auto jsonMembers(const SnapshotsDocument*) {
  return std::tuple{json::member("count", &SnapshotsDocument::Count),
                    json::member("snapshots", &SnapshotsDocument::Snapshots, json::Empty::Null)};
}

// A replay's report and the status document after it.
struct ReplayDocument {
  ReplayReport Replay;
  StatusResponse Status;
};
constexpr auto jsonMembers(const ReplayDocument*) {
  return std::tuple{json::member("replay", &ReplayDocument::Replay),
                    json::member("status", &ReplayDocument::Status)};
}

// The exclusion a triage row suggests, and its rule as it would be written.
struct TriageSuggestion {
  WAFExclusion Exclusion;  // the id is the one applying it now would give
  std::string Rule;
};
constexpr auto jsonMembers(const TriageSuggestion*) {
  return std::tuple{json::member("exclusion", &TriageSuggestion::Exclusion),
                    json::member("rule", &TriageSuggestion::Rule)};
}

// One triage row with its suggestion, or why it has none.
struct TriageEntry {
  TriageRow Row;
  std::optional<TriageSuggestion> Suggestion;
  std::string Refused;
};
constexpr auto jsonMembers(const TriageEntry*) {
  return std::tuple{json::member("row", &TriageEntry::Row), json::member("suggestion", &TriageEntry::Suggestion),
                    json::member("refused", &TriageEntry::Refused, json::Empty::Omit)};
}

// The triage table: the join's figures and the rows passing the filters, most counted first.
struct TriageDocument {
  TriageCounts Correlation;
  std::string ExclusionFile;
  int64_t Count = 0;
  std::vector<TriageEntry> Rows;
};
constexpr auto jsonMembers(const TriageDocument*) {
  return std::tuple{json::member("correlation", &TriageDocument::Correlation),
                    json::member("exclusion_file", &TriageDocument::ExclusionFile),
                    json::member("count", &TriageDocument::Count),
                    json::member("rows", &TriageDocument::Rows, json::Empty::Array)};
}

// The exclusions in the agent's file.
struct ExclusionsDocument {
  std::string File;
  int64_t Count = 0;
  std::vector<WAFExclusion> Exclusions;
};
constexpr auto jsonMembers(const ExclusionsDocument*) {
  return std::tuple{json::member("file", &ExclusionsDocument::File), json::member("count", &ExclusionsDocument::Count),
                    json::member("exclusions", &ExclusionsDocument::Exclusions, json::Empty::Array)};
}

// The outcome of applying or removing an exclusion, and the exclusion concerned.
struct ExclusionChangeDocument {
  CommandResult Result;
  std::optional<WAFExclusion> Exclusion;
};
constexpr auto jsonMembers(const ExclusionChangeDocument*) {
  return std::tuple{json::member("result", &ExclusionChangeDocument::Result),
                    json::member("exclusion", &ExclusionChangeDocument::Exclusion)};
}

}  // namespace qv
