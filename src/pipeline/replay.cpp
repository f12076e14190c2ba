#include "pipeline/replay.h"

#include <cstdio>

#include "base/line_reader.h"
#include "config/config.h"
#include "ingest/access_event.h"
#include "ingest/audit_cut.h"
#include "ingest/waf_event.h"
#include "pipeline/access_batcher.h"
#include "pipeline/log_pass.h"
#include "telemetry/state.h"

namespace qv {

void replayAccess(State& state, ReplayReport& report, const Config& cfg) {
  // Decoding and everything recording can do without the store's lock run on
  // the reading thread; the recording thread only folds in. A decoded event
  // borrows its texts from the batch's text, which stays put until the
  // batch is recorded.
  PassHandlers<AccessSlot> h;
  h.parse = [&state, schema = cfg.AccessLogSchema](PaddedLine line, AccessSlot& s) -> Error {
    if (Error err = ParseAccessLineInto(line, schema, s.event); !err.ok()) return err;
    state.PrepareAccess(s.event, s.prepared);
    return {};
  };
  // A batch is recorded under one hold of the store's lock. The two workers
  // record in turn, never at once, so they share one batcher.
  AccessBatcher batcher(state, detail::Batch<AccessSlot>::kLines, detail::Batch<AccessSlot>::kLines);
  h.recordBatch = [&batcher](std::span<AccessSlot> slots, std::span<const Error> errors) {
    for (size_t i = 0; i < slots.size(); ++i) {
      if (!errors[i].ok()) {
        batcher.addError(errors[i]);
      } else {
        batcher.addPrepared(slots[i].event, slots[i].prepared);
      }
    }
    batcher.flush();
  };
  h.recordError = [&state](const Error& err) { state.RecordAccessParseError(err); };
  auto c = replayLines(cfg.AccessLogPath, h);
  report.AccessLines += c.lines;
  report.AccessEvents += c.events;
  report.AccessErrors += c.errors;
  report.AccessEndOffset = c.endOffset;
  report.AccessFile = c.file;
}

Error cutLongAuditLine(std::string& text, size_t from, const LineRest& rest, uint64_t& omitted) {
  const size_t limit = text.size() - from;
  AuditLineCut cut(std::string_view(text).substr(from));
  rest([&cut](std::string_view piece) { cut.feed(piece); });
  auto [c, err] = cut.finish();
  if (!err.ok()) return err.wrap(lineTooLongError(limit).message() + ": ");
  c.applyTo(text, from);
  omitted = c.omitted;
  return {};
}

void replayAudit(State& state, ReplayReport& report, const Config& cfg) {
  PassHandlers<WAFEvent> h;
  h.parse = [](PaddedLine line, WAFEvent& ev) -> Error { return ParseWAFAuditLineInto(line, ev); };
  h.cutLong = cutLongAuditLine;
  h.setOmitted = [](WAFEvent& ev, uint64_t omitted) { ev.MessagesOmitted = omitted; };
  h.record = [&state](WAFEvent& ev) { state.RecordWAFEventFrom(ev); };
  h.recordError = [&state](const Error& err) { state.RecordAuditParseError(err); };
  auto c = replayLines(cfg.AuditLogPath, h);
  report.AuditLines += c.lines;
  report.AuditEvents += c.events;
  report.AuditErrors += c.errors;
  report.AuditLinesCut += c.cut;
  report.AuditEndOffset = c.endOffset;
  report.AuditFile = c.file;
}

ReplayReport ReplayLogs(State& state, bool reset, const Config& cfg) {
  ReplayReport report;
  report.StartedAt = now();
  report.AccessPath = cfg.AccessLogPath;
  report.AuditPath = cfg.AuditLogPath;
  if (reset) state.ResetTelemetry(cfg);
  replayAccess(state, report, cfg);
  replayAudit(state, report, cfg);
  report.FinishedAt = now();
  return report;
}

namespace {

struct ReplayDocument {
  ReplayReport Replay;
  StatusResponse Status;
};

constexpr auto jsonMembers(const ReplayDocument*) {
  return std::tuple{json::member("replay", &ReplayDocument::Replay),
                    json::member("status", &ReplayDocument::Status)};
}

}  // namespace

std::string replayLogsDocument(const Config& cfg, bool reset, std::string_view version, std::string_view build) {
  auto state = NewState(cfg);
  ReplayDocument doc;
  doc.Replay = ReplayLogs(*state, reset, cfg);
  doc.Status = state->Snapshot(version, build, cfg);
  return json::encode(doc);
}

int replayLogsCommand(const Config& cfg, bool reset, std::string_view version, std::string_view build) {
  std::string out = replayLogsDocument(cfg, reset, version, build);
  // A failed write changes nothing about the outcome.
  (void)std::fwrite(out.data(), 1, out.size(), stdout);
  (void)std::fflush(stdout);
  return 0;
}

}  // namespace qv
