// The access-log and audit-log tailers: the generic tailer bound to the
// parsers and the telemetry state.
#include <memory>

#include "config/config.h"
#include "ingest/access_event.h"
#include "ingest/tailer.h"
#include "ingest/waf_event.h"
#include "telemetry/state.h"

namespace qv {

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty()) return std::string(name);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

void startAccessTailer(const std::stop_token& stop, std::shared_ptr<State> state, Config cfg,
                       std::optional<int64_t> startAt) {
  State* st = state.get();
  tailJSONL(
      stop, cfg.AccessLogPath, joinPath(cfg.StateDir, kAccessOffsetFile), cfg.ReplayLogsOnStart,
      // One event is reused from line to line.
      [st, schema = cfg.AccessLogSchema, ev = std::make_shared<AccessEvent>()](std::string_view line) {
        if (Error err = ParseAccessLineInto(line, schema, *ev)) {
          st->RecordAccessParseError(err);
          return;
        }
        st->RecordAccessFrom(*ev);
      },
      [st](const Error& err) { st->RecordAccessParseError(err); }, startAt);
}

void startAuditTailer(const std::stop_token& stop, std::shared_ptr<State> state, Config cfg,
                      std::optional<int64_t> startAt) {
  State* st = state.get();
  tailJSONL(
      stop, cfg.AuditLogPath, joinPath(cfg.StateDir, kAuditOffsetFile), cfg.ReplayLogsOnStart,
      // One event is reused from line to line.
      [st, ev = std::make_shared<WAFEvent>()](std::string_view line) {
        if (Error err = ParseWAFAuditLineInto(line, *ev)) {
          st->RecordAuditParseError(err);
          return;
        }
        st->RecordWAFEventFrom(*ev);
      },
      [st](const Error& err) { st->RecordAuditParseError(err); }, startAt);
}

}  // namespace qv
