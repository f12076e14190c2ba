// The access-log and audit-log tailers: the generic tailer bound to the
// parsers and the telemetry state.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "config/config.h"
#include "base/line_reader.h"
#include "ingest/access_event.h"
#include "ingest/audit_cut.h"
#include "ingest/waf_event.h"
#include "pipeline/access_batcher.h"
#include "pipeline/tailer.h"
#include "telemetry/state.h"

namespace qv {

// Turns raw log lines into events or parse errors in State. Access lines are parsed into slots of
// one batcher that the line, error and poll-end handlers share, and it is flushed when a poll
// ends. Audit lines are recorded one at a time; over-long ones are fed in pieces to a cutter, and
// the shortened text is then parsed like any other. The start functions join these handlers with
// status hooks and pass them to tailJSONL. The audit handlers and the hooks keep bare pointers or
// references to State, so it must outlive them.
AccessTailHandlers accessTailHandlers(State& state, const std::string& schema) {
  AccessTailHandlers h;
  h.batcher = std::make_shared<AccessBatcher>(state);
  h.onLine = [b = h.batcher, schema](std::string_view line) {
    // Parsing fills the batcher's next slot in place, so next() comes first and exactly one of
    // addError() or addEvent() follows it.
    if (Error err = ParseAccessLineInto(line, schema, b->next()); !err.ok()) {
      b->addError(std::move(err));
    } else {
      b->addEvent();
    }
  };
  h.onError = [b = h.batcher](const Error& err) { b->addError(err); };
  h.onPollEnd = [b = h.batcher] { b->flush(); };
  return h;
}

LineHandler auditLineHandler(State& state) {
  // Copies of this handler share one event, reused from line to line, so they must not run at the
  // same time.
  return [st = &state, ev = std::make_shared<WAFEvent>()](std::string_view line) {
    if (Error err = ParseWAFAuditLineInto(line, *ev); !err.ok()) {
      st->RecordAuditParseError(err);
      return;
    }
    st->RecordWAFEventFrom(*ev);
  };
}

namespace {

// Calls must come as begin, any number of more, then end: more and end dereference cut_, which is
// empty until begin fills it.
class AuditLongLine final : public LongLine {
 public:
  explicit AuditLongLine(State& state) : state_(state) {}
  void begin(std::string_view first) override {
    cut_.emplace(first);
    limit_ = first.size();
  }
  void more(std::string_view piece) override { cut_->feed(piece); }
  void end(std::string& first) override {
    auto [c, err] = cut_->finish();
    if (!err.ok()) {
      state_.RecordAuditParseError(err.wrap(lineTooLongError(limit_).message() + ": "));
      return;
    }
    // The offset is 0 because `first` holds this line alone, not a batch of lines.
    c.applyTo(first, 0);
    WAFEvent ev;
    if (Error bad = ParseWAFAuditLineInto(std::string_view(first), ev); !bad.ok()) {
      state_.RecordAuditParseError(bad);
      return;
    }
    // Set only once the parse has succeeded, so the recorded event carries the count of what the
    // cut left out.
    ev.MessagesOmitted = c.omitted;
    state_.RecordWAFEventFrom(ev);
  }

 private:
  State& state_;
  std::optional<AuditLineCut> cut_;
  size_t limit_ = 0;
};

// The hooks that show a tailer's reading in the status of log `log`: its
// figures after every poll, and a read position that cannot be saved (one
// line in the agent's log when saving fails and when it works again).
TailHooks statusHooks(State& state, std::string_view log) {
  TailHooks hooks;
  // `log` is captured as a view, so its characters must outlive the hooks.
  hooks.onFigures = [st = &state, log](const TailFigures& f) {
    st->SetLogReading(log, LogReading{f.bytesRead, f.lagBytes, f.rotations, f.truncations, f.linesCut});
  };
  hooks.onSaveStatus = [st = &state, log](const Error& err) {
    if (err.ok()) {
      std::fprintf(stderr, "%.*s log: read position saved again\n", static_cast<int>(log.size()), log.data());
    } else {
      std::fprintf(stderr, "%.*s log: %s\n", static_cast<int>(log.size()), log.data(), err.message().c_str());
    }
    // Reached on success too, so the state also receives the ok value after a failure.
    st->SetOffsetError(log, err);
  };
  return hooks;
}

}  // namespace

LongLineFactory auditLongLines(State& state) {
  return [st = &state] { return std::make_unique<AuditLongLine>(*st); };
}

void startAccessTailer(const std::stop_token& stop, std::shared_ptr<State> state, Config cfg, TailerStart how) {
  AccessTailHandlers h = accessTailHandlers(*state, cfg.AccessLogSchema);
  TailHooks hooks = statusHooks(*state, kAccessLogName);
  // Without this move the batcher's flush would not be among the hooks given to tailJSONL.
  hooks.onPollEnd = std::move(h.onPollEnd);
  hooks.gate = std::move(how.gate);
  tailJSONL(stop, cfg.AccessLogPath, joinPath(cfg.StateDir, kAccessOffsetFile), cfg.ReplayLogsOnStart,
            std::move(h.onLine), std::move(h.onError), how.startAt, std::move(hooks));
}

void startAuditTailer(const std::stop_token& stop, std::shared_ptr<State> state, Config cfg, TailerStart how) {
  State* st = state.get();
  TailHooks hooks = statusHooks(*st, kAuditLogName);
  hooks.gate = std::move(how.gate);
  hooks.onLongLine = auditLongLines(*st);
  tailJSONL(stop, cfg.AuditLogPath, joinPath(cfg.StateDir, kAuditOffsetFile), cfg.ReplayLogsOnStart,
            auditLineHandler(*st), [st](const Error& err) { st->RecordAuditParseError(err); }, how.startAt,
            std::move(hooks));
}

}  // namespace qv
