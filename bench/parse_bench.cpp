// Throughput of the log-line parsers against a bare simdjson ondemand pass
// over the same access-log lines (the floor: every member read, nothing copied).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>
#include <vector>

#include "gen_logs.h"
#include "simdjson_floor.h"
#include "base/line_reader.h"
#include "ingest/access_event.h"
#include "ingest/audit_cut.h"
#include "ingest/waf_event.h"
#include "ratio_report.h"

namespace {

constexpr size_t kLines = 4096;

const std::vector<std::string>& accessLines() {
  static const std::vector<std::string> lines = qv::bench::generateAccessLines(kLines, 7);
  return lines;
}

const std::vector<std::string>& auditLines() {
  static const std::vector<std::string> lines = qv::bench::generateAuditLines(kLines, 11);
  return lines;
}

size_t totalBytes(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const auto& l : lines) n += l.size();
  return n;
}

// Lines and bytes handled by all iterations, for the per-second rates.
void reportLines(benchmark::State& state, const std::vector<std::string>& lines) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes(lines)));
}

void BM_AccessFloorSimdjson(benchmark::State& state) {
  std::vector<simdjson::padded_string> padded;
  for (const auto& l : accessLines()) padded.emplace_back(l);
  simdjson::ondemand::parser parser;
  size_t sink = 0;
  for (auto _ : state) {
    for (auto& p : padded)
      if (!qv::bench::walkEveryMember(parser, p, sink)) state.SkipWithError("not a JSON object");
    benchmark::DoNotOptimize(sink);
  }
  reportLines(state, accessLines());
}
BENCHMARK(BM_AccessFloorSimdjson);

void BM_ParseAccessLine(benchmark::State& state) {
  const auto& lines = accessLines();
  size_t errors = 0;
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto r = qv::ParseAccessLine(l, qv::kAccessLogSchemaV2);
      errors += !r.error.ok() ? 1 : 0;
      benchmark::DoNotOptimize(r);
    }
  }
  if (errors) state.SkipWithError("a generated line failed to parse");
  reportLines(state, lines);
}
BENCHMARK(BM_ParseAccessLine);

// The same lines decoded into one reused event, as a reader loop does.
void BM_ParseAccessLineInto(benchmark::State& state) {
  const auto& lines = accessLines();
  size_t errors = 0;
  qv::AccessEvent ev;
  for (auto _ : state) {
    for (const auto& l : lines) {
      qv::Error err = qv::ParseAccessLineInto(l, qv::kAccessLogSchemaV2, ev);
      errors += !err.ok() ? 1 : 0;
      benchmark::DoNotOptimize(ev);
    }
  }
  if (errors) state.SkipWithError("a generated line failed to parse");
  reportLines(state, lines);
}
BENCHMARK(BM_ParseAccessLineInto);

// The same lines laid out one after another in one padded text, as a replay
// batch holds them, and decoded where they lie into one reused event (the
// floor's lines are padded too).
void BM_ParseAccessLinePadded(benchmark::State& state) {
  const auto& lines = accessLines();
  std::string text;
  std::vector<size_t> ends;
  for (const auto& l : lines) {
    text += l;
    ends.push_back(text.size());
  }
  text.append(qv::kLinePadding, ' ');
  size_t errors = 0;
  qv::AccessEvent ev;
  for (auto _ : state) {
    size_t begin = 0;
    for (size_t end : ends) {
      const qv::PaddedLine line{std::string_view(text).substr(begin, end - begin)};
      qv::Error err = qv::ParseAccessLineInto(line, qv::kAccessLogSchemaV2, ev);
      errors += !err.ok() ? 1 : 0;
      benchmark::DoNotOptimize(ev);
      begin = end;
    }
  }
  if (errors) state.SkipWithError("a generated line failed to parse");
  reportLines(state, lines);
}
BENCHMARK(BM_ParseAccessLinePadded);

void BM_ParseAccessLineReference(benchmark::State& state) {
  const auto& lines = accessLines();
  for (auto _ : state) {
    for (const auto& l : lines) benchmark::DoNotOptimize(qv::decodeAccessEventReference(l));
  }
  reportLines(state, lines);
}
BENCHMARK(BM_ParseAccessLineReference);

void BM_ParseWAFAuditLine(benchmark::State& state) {
  const auto& lines = auditLines();
  size_t errors = 0;
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto r = qv::ParseWAFAuditLine(l);
      errors += !r.error.ok() ? 1 : 0;
      benchmark::DoNotOptimize(r);
    }
  }
  if (errors) state.SkipWithError("a generated line failed to parse");
  reportLines(state, lines);
}
BENCHMARK(BM_ParseWAFAuditLine);

// A CRS transaction for a 71 KB form POST whose every rule message repeats
// the matched data: about 35 MB on one line.
const std::string& overlongAuditLine() {
  static const std::string line = [] {
    std::string data;
    while (data.size() < 71 * 1024) data += R"(comment=1%27+or+\"1\"=\"1\"+union+select+\\x\u0026page=)";
    std::string l = R"({"transaction":{"client_ip":"203.0.113.7","unique_id":"long","request":{"method":"POST",)"
                    R"("uri":"/form","headers":{"Host":"shop.example.test","Content-Length":"72704"}},)"
                    R"("response":{"http_code":403},"messages":[)";
    for (int i = 0; l.size() < 35 * 1000 * 1000; ++i) {
      if (i) l += ",";
      l += R"J({"message":"SQL Injection Attack","details":{"match":"Matched \"Operator `Rx' against ARGS:comment (Value: `)J" +
           data + R"J(' )","ruleId":"9421)J" + std::to_string(10 + i % 80) +
           R"(","severity":"2","data":"Matched Data: )" + data + R"("}})";
    }
    return l + "]}}";
  }();
  return line;
}

// Cutting the line: its first kMaxLineBytes bytes, then the rest fed in
// pieces of 1 MiB as a reader hands them on.
void BM_CutOverlongAuditLine(benchmark::State& state) {
  const std::string_view line = overlongAuditLine();
  const std::string_view prefix = line.substr(0, qv::kMaxLineBytes), rest = line.substr(qv::kMaxLineBytes);
  for (auto _ : state) {
    qv::AuditLineCut cut(prefix);
    for (size_t i = 0; i < rest.size(); i += 1 << 20) cut.feed(rest.substr(i, 1 << 20));
    auto r = cut.finish();
    if (!r.ok() || r.value.omitted == 0) state.SkipWithError("the line was not cut");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_CutOverlongAuditLine)->Unit(benchmark::kMillisecond);

// The cut line's text decoded into an event, as the replay does after cutting.
void BM_DecodeCutAuditLine(benchmark::State& state) {
  const std::string_view prefix = std::string_view(overlongAuditLine()).substr(0, qv::kMaxLineBytes);
  const std::string text = qv::cutAuditLine(prefix, std::string_view(overlongAuditLine()).substr(prefix.size())).value.text(prefix);
  qv::WAFEvent ev;
  for (auto _ : state) {
    if (!qv::ParseWAFAuditLineInto(text, ev).ok()) state.SkipWithError("the cut text did not decode");
    benchmark::DoNotOptimize(ev);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeCutAuditLine)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qv::bench::runWithRatios(argc, argv,
                                  {{"BM_ParseAccessLine", "BM_AccessFloorSimdjson"},
                                   {"BM_ParseAccessLineInto", "BM_AccessFloorSimdjson"},
                                   {"BM_ParseAccessLinePadded", "BM_AccessFloorSimdjson"}});
}
