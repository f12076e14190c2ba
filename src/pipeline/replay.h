// Full replays of the access and audit logs into the telemetry state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/time.h"
#include "pipeline/file_identity.h"
#include "pipeline/tail_gate.h"

namespace qv {

class State;
struct Config;

// Counts and times of one replay of both logs.
struct ReplayReport {
  std::string AccessPath;
  std::string AuditPath;
  uint64_t AccessLines = 0;   // non-blank access-log lines read
  uint64_t AccessEvents = 0;  // access lines parsed and recorded
  uint64_t AccessErrors = 0;  // rejected access lines plus an open or read failure
  uint64_t AuditLines = 0;
  uint64_t AuditEvents = 0;
  uint64_t AuditErrors = 0;
  Time StartedAt;
  Time FinishedAt;

  // Where each pass stopped (not part of the JSON form): the file it read
  // and the byte after the last line it took. A tailer of the same process
  // continues there, so it never counts a line the replay already counted.
  int64_t AccessEndOffset = 0;
  int64_t AuditEndOffset = 0;
  FileID AccessFile;
  FileID AuditFile;

  // The two positions, as a tailer takes them.
  TailPosition AccessReached() const { return {AccessFile, AccessEndOffset}; }
  TailPosition AuditReached() const { return {AuditFile, AuditEndOffset}; }
  // Over-long audit lines recorded as events from their cut text (not part
  // of the JSON form).
  uint64_t AuditLinesCut = 0;
};

constexpr auto jsonMembers(const ReplayReport*) {
  return std::tuple{
      json::member("access_path", &ReplayReport::AccessPath),
      json::member("audit_path", &ReplayReport::AuditPath),
      json::member("access_lines", &ReplayReport::AccessLines),
      json::member("access_events", &ReplayReport::AccessEvents),
      json::member("access_errors", &ReplayReport::AccessErrors),
      json::member("audit_lines", &ReplayReport::AuditLines),
      json::member("audit_events", &ReplayReport::AuditEvents),
      json::member("audit_errors", &ReplayReport::AuditErrors),
      json::member("started_at", &ReplayReport::StartedAt),
      json::member("finished_at", &ReplayReport::FinishedAt),
  };
}

// Replays both logs from their first byte into `state`, after ResetTelemetry
// when `reset` is set. Every problem is counted in the report and recorded in
// the state; nothing is returned as an error.
ReplayReport ReplayLogs(State& state, bool reset, const Config& cfg);

// The access-log pass of a replay; adds to `report`.
void replayAccess(State& state, ReplayReport& report, const Config& cfg);

// The audit pass's PassHandlers::cutLong: the over-long line is cut
// (AuditLineCut) and decoded like any other line, or rejected as too long,
// with the reason, when nothing of it can be kept.
Error cutLongAuditLine(std::string& text, size_t from, const LineRest& rest, uint64_t& omitted);

// The audit-log pass of a replay; adds to `report`.
void replayAudit(State& state, ReplayReport& report, const Config& cfg);

// The replay-logs document: replays both logs into a fresh state (reset first
// when `reset`) and returns {"replay": report, "status": status document},
// indented, with a final newline.
std::string replayLogsDocument(const Config& cfg, bool reset, std::string_view version, std::string_view build);

// The replay-logs sub-command: writes replayLogsDocument to standard output and
// returns exit status 0 whatever the report counts.
int replayLogsCommand(const Config& cfg, bool reset, std::string_view version, std::string_view build);

}  // namespace qv
