// The access-log and audit-log tailers: the generic tailer bound to the
// parsers and the telemetry state.
#include <memory>

#include "config/config.h"
#include "ingest/access_event.h"
#include "ingest/tailer.h"
#include "ingest/waf_event.h"
#include "telemetry/state.h"

namespace qv {

// Puts exactly one slash between the parts unless `dir` already ends in one: "/var" or "/var/"
// with "x" gives "/var/x". A slash at the start of `name` is kept.
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty `dir` must leave before back(), which is undefined on an empty string; the result
  // then stays relative.
  if (out.empty()) return std::string(name);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The handler owns a copy of `schema` but only points at `state`, which must outlive it. Copies of
// the handler share one event, reused from line to line, so they must not run at the same time.
LineHandler accessLineHandler(State& state, const std::string& schema) {
  return [st = &state, schema, ev = std::make_shared<AccessEvent>()](std::string_view line) {
    // A rejected line leaves here, so whatever the shared event then holds is not recorded.
    if (Error err = ParseAccessLineInto(line, schema, *ev)) {
      st->RecordAccessParseError(err);
      return;
    }
    st->RecordAccessFrom(*ev);
  };
}

LineHandler auditLineHandler(State& state) {
  return [st = &state, ev = std::make_shared<WAFEvent>()](std::string_view line) {
    if (Error err = ParseWAFAuditLineInto(line, *ev)) {
      st->RecordAuditParseError(err);
      return;
    }
    st->RecordWAFEventFrom(*ev);
  };
}

void startAccessTailer(const std::stop_token& stop, std::shared_ptr<State> state, Config cfg,
                       std::optional<int64_t> startAt) {
  // The callbacks hold this raw pointer; the by-value `state` keeps the object alive until this
  // function returns.
  State* st = state.get();
  tailJSONL(stop, cfg.AccessLogPath, joinPath(cfg.StateDir, kAccessOffsetFile), cfg.ReplayLogsOnStart,
            accessLineHandler(*st, cfg.AccessLogSchema), [st](const Error& err) { st->RecordAccessParseError(err); },
            startAt);
}

void startAuditTailer(const std::stop_token& stop, std::shared_ptr<State> state, Config cfg,
                      std::optional<int64_t> startAt) {
  State* st = state.get();
  // Errors the tailer itself reports go to the same recorder as rejected audit lines.
  tailJSONL(stop, cfg.AuditLogPath, joinPath(cfg.StateDir, kAuditOffsetFile), cfg.ReplayLogsOnStart,
            auditLineHandler(*st), [st](const Error& err) { st->RecordAuditParseError(err); }, startAt);
}

}  // namespace qv
