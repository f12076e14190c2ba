// Replays and tailers wired to the telemetry state, over the real sample logs.
#include <gtest/gtest.h>

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "config/config.h"
#include "ingest/access_event.h"
#include "ingest/waf_event.h"
#include "pipeline/access_batcher.h"
#include "pipeline/log_files.h"
#include "pipeline/replay.h"
#include "pipeline/tailer.h"
#include "telemetry/state.h"

namespace qv {
namespace {

using qv::testing::appendFile;
using qv::testing::readFile;
using qv::testing::TempDir;
using qv::testing::writeFile;

const std::string kAccessFixture = std::string(QV_FIXTURES_DIR) + "/real-access.jsonl";
const std::string kAuditFixture = std::string(QV_FIXTURES_DIR) + "/real-audit.jsonl";

Config testConfig(const TempDir& dir) {
  Config cfg = DefaultConfig();
  cfg.AccessLogPath = dir.str("access.jsonl");
  cfg.AuditLogPath = dir.str("audit.log");
  cfg.StateDir = dir.str("state");
  cfg.GeoIPEnabled = false;
  return cfg;
}

std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// Events and rejections the parsers give for a file's non-blank lines.
struct Expected {
  uint64_t lines = 0, events = 0, errors = 0;
};
Expected expectAccess(const std::string& path) {
  Expected e;
  for (const auto& l : fileLines(path)) {
    auto t = trimSpace(l);
    if (t.empty()) continue;
    e.lines++;
    if (!ParseAccessLine(t, kAccessLogSchemaV2).error.ok())
      e.errors++;
    else
      e.events++;
  }
  return e;
}
Expected expectAudit(const std::string& path) {
  Expected e;
  for (const auto& l : fileLines(path)) {
    auto t = trimSpace(l);
    if (t.empty()) continue;
    e.lines++;
    if (!ParseWAFAuditLine(t).error.ok())
      e.errors++;
    else
      e.events++;
  }
  return e;
}

LogStatus logStatus(State& st, const Config& cfg, const std::string& name) {
  return st.Snapshot("0.0.0", "test", cfg).Logs[name];
}

TEST(ReplayLogs, BothLogsMissing) {
  TempDir dir;
  Config cfg = testConfig(dir);
  auto st = NewState(cfg);
  auto r = ReplayLogs(*st, true, cfg);
  EXPECT_EQ(r.AccessPath, cfg.AccessLogPath);
  EXPECT_EQ(r.AuditPath, cfg.AuditLogPath);
  EXPECT_EQ(r.AccessLines + r.AccessEvents + r.AuditLines + r.AuditEvents, 0u);
  EXPECT_EQ(r.AccessErrors, 1u);
  EXPECT_EQ(r.AuditErrors, 1u);
  auto access = logStatus(*st, cfg, "access");
  auto audit = logStatus(*st, cfg, "modsecurity_audit");
  EXPECT_EQ(access.ParseErrors, 1u);
  EXPECT_EQ(access.LastError, "open " + cfg.AccessLogPath + ": no such file or directory");
  EXPECT_EQ(audit.ParseErrors, 1u);
  EXPECT_EQ(audit.LastError, "open " + cfg.AuditLogPath + ": no such file or directory");
}

TEST(ReplayLogs, RealSampleLogs) {
  TempDir dir;
  Config cfg = testConfig(dir);
  cfg.AccessLogPath = kAccessFixture;
  cfg.AuditLogPath = kAuditFixture;
  auto wantAccess = expectAccess(kAccessFixture);
  auto wantAudit = expectAudit(kAuditFixture);
  ASSERT_GT(wantAccess.events, 0u);
  ASSERT_GT(wantAudit.events, 0u);
  auto st = NewState(cfg);
  auto r = ReplayLogs(*st, true, cfg);
  EXPECT_EQ(r.AccessLines, wantAccess.lines);
  EXPECT_EQ(r.AccessEvents, wantAccess.events);
  EXPECT_EQ(r.AccessErrors, wantAccess.errors);
  EXPECT_EQ(r.AuditLines, wantAudit.lines);
  EXPECT_EQ(r.AuditEvents, wantAudit.events);
  EXPECT_EQ(r.AuditErrors, wantAudit.errors);
  EXPECT_EQ(r.AccessEndOffset, static_cast<int64_t>(std::filesystem::file_size(kAccessFixture)));
  EXPECT_EQ(r.AuditEndOffset, static_cast<int64_t>(std::filesystem::file_size(kAuditFixture)));
  auto snap = st->Snapshot("0.0.0", "test", cfg);
  EXPECT_EQ(snap.Logs["access"].Events, wantAccess.events);
  EXPECT_EQ(snap.Logs["modsecurity_audit"].Events, wantAudit.events);
  EXPECT_EQ(snap.HTTP.TotalEvents, wantAccess.events);
  EXPECT_LE(r.StartedAt, r.FinishedAt);
}

// Settings and an access log for comparing a batched pass with recording
// the lines one by one: the real lines repeated with varying server names
// (several batches, many series) and rejected lines among them, the last
// line rejected; GeoIP on with a cache small enough to evict, so even the
// resolver's counters, which depend on the order of lookups, must agree.
Config writeOrderSensitiveLog(const TempDir& dir) {
  Config cfg = testConfig(dir);
  cfg.GeoIPEnabled = true;
  cfg.GeoIPReader = "library";
  cfg.GeoIPDatabasePath = std::string(QV_FIXTURES_DIR) + "/geo/test-city.mmdb";
  cfg.GeoIPASNDatabasePath = std::string(QV_FIXTURES_DIR) + "/geo/test-asn.mmdb";
  cfg.GeoIPCacheSize = 3;
  cfg.MaxEvents = 700;
  std::string log;
  const auto lines = fileLines(kAccessFixture);
  for (int r = 0; r < 25; ++r) {
    for (const auto& l : lines) {
      std::string line = l;
      const std::string from = "\"server_name\":\"";
      if (auto at = line.find(from); at != std::string::npos) line.insert(at + from.size(), "s" + std::to_string(r % 9));
      log += line + "\n";
    }
    if (r % 4 == 1) log += "not json\n";
  }
  log += "{\"last\": \"line rejected\"}\n";  // the last error stays the log's last error
  writeFile(cfg.AccessLogPath, log);
  cfg.AuditLogPath = dir.str("none.log");
  return cfg;
}

// A store that recorded the access log's lines one by one.
std::shared_ptr<State> recordLineByLine(const Config& cfg) {
  auto byLine = NewState(cfg);
  for (const auto& l : fileLines(cfg.AccessLogPath)) {
    auto [ev, err] = ParseAccessLine(l, cfg.AccessLogSchema);
    if (!err.ok())
      byLine->RecordAccessParseError(err);
    else
      byLine->RecordAccess(std::move(ev));
  }
  return byLine;
}

// Expects `got` to hold what `want`, which recorded the same access lines
// one by one, holds (apart from times and unordered series).
void expectSameAccessStore(State& got, State& want, const Config& cfg) {
  auto comparable = [](State& st) {
    MetricsSnapshot m = st.Metrics();
    m.Started = {};
    m.HTTP.LastEventAt = {};
    m.AuditParseErrors = 0;
    m.Logs.clear();  // compared below, apart from the reading figures only a tailer has
    auto byKey = [](const HTTPSeries& a, const HTTPSeries& b) {
      return std::tie(a.ServerName, a.Method, a.StatusClass) < std::tie(b.ServerName, b.Method, b.StatusClass);
    };
    std::sort(m.LocationSeries.begin(), m.LocationSeries.end(), byKey);
    std::sort(m.PolicySeries.begin(), m.PolicySeries.end(), byKey);
    // Series of one address and status class but different upstream
    // statuses have no defined order among themselves.
    std::stable_sort(m.UpstreamSeries.begin(), m.UpstreamSeries.end(), [](const auto& a, const auto& b) {
      return std::tie(a.UpstreamAddr, a.StatusClass, a.UpstreamStatus) <
             std::tie(b.UpstreamAddr, b.StatusClass, b.UpstreamStatus);
    });
    return m;
  };
  const MetricsSnapshot w = comparable(want);
  const MetricsSnapshot g = comparable(got);
  ASSERT_GT(w.HTTPSeries.size(), 20u);
  ASSERT_GT(w.Geo.CacheMisses, 0u);
  // The parts most likely to differ first, for a readable failure, then the whole.
  EXPECT_EQ(g.Geo, w.Geo);
  EXPECT_EQ(g.HTTPSeries, w.HTTPSeries);
  EXPECT_TRUE(g == w);
  EXPECT_EQ(got.AccessEvents(1000, "", "", ""), want.AccessEvents(1000, "", "", ""));
  const LogStatus gotLog = logStatus(got, cfg, "access");
  const LogStatus wantLog = logStatus(want, cfg, "access");
  EXPECT_EQ(gotLog.Events, wantLog.Events);
  EXPECT_EQ(gotLog.ParseErrors, wantLog.ParseErrors);
  EXPECT_EQ(gotLog.ParseErrors, 7u);
  EXPECT_FALSE(wantLog.LastError.empty());
  EXPECT_EQ(gotLog.LastError, wantLog.LastError);
}

// The replay decodes on two threads, records in batches and fetches ahead
// of each event: none of that may change what the store ends up with.
TEST(ReplayLogs, SameStoreAsRecordingLineByLine) {
  TempDir dir;
  const Config cfg = writeOrderSensitiveLog(dir);
  auto replayed = NewState(cfg);
  ReplayLogs(*replayed, true, cfg);
  expectSameAccessStore(*replayed, *recordLineByLine(cfg), cfg);
}

// The access tailer records a poll's lines in batches: by the poll's end the
// store is the same as after recording them one by one.
TEST(AccessTailer, PollRecordsTheSameAsLineByLine) {
  TempDir dir;
  const Config cfg = writeOrderSensitiveLog(dir);
  auto tailed = NewState(cfg);
  AccessTailHandlers h = accessTailHandlers(*tailed, cfg.AccessLogSchema);
  Tailer tailer(cfg.AccessLogPath, dir.str("access.offset"), true, h.onLine, h.onError);
  tailer.onPollEnd(h.onPollEnd);
  tailer.poll();
  EXPECT_EQ(h.batcher->pending(), 0u);
  expectSameAccessStore(*tailed, *recordLineByLine(cfg), cfg);
}

TEST(ReplayLogs, MixedLinesAndOneUnreadableLog) {
  TempDir dir;
  Config cfg = testConfig(dir);
  std::string valid = fileLines(kAccessFixture).at(0);
  writeFile(cfg.AccessLogPath, "\n" + valid + "\r\n{\"schema\":\"x\n   \t\n");
  std::filesystem::create_directory(cfg.AuditLogPath);  // not a regular file
  auto st = NewState(cfg);
  auto r = ReplayLogs(*st, true, cfg);
  EXPECT_EQ(r.AccessLines, 2u);
  EXPECT_EQ(r.AccessEvents, 1u);
  EXPECT_EQ(r.AccessErrors, 1u);
  EXPECT_EQ(r.AuditLines, 0u);
  EXPECT_EQ(r.AuditErrors, 1u);
  auto audit = logStatus(*st, cfg, "modsecurity_audit");
  EXPECT_EQ(audit.LastError, "open " + cfg.AuditLogPath + ": not a regular file (directory)");
  auto access = logStatus(*st, cfg, "access");
  EXPECT_EQ(access.Events, 1u);
  EXPECT_EQ(access.ParseErrors, 1u);
}

// Lines over the 16 MiB limit between good ones: the access line is one
// error, the audit line an event from its first bytes cut between whole
// rule messages; every good line is counted, and a half-written last line
// is left for the tailer, the pass ending where it begins.
TEST(ReplayLogs, OverlongLinesAndAHalfWrittenLastLine) {
  TempDir dir;
  Config cfg = testConfig(dir);
  const std::vector<std::string> access = fileLines(kAccessFixture);
  const std::vector<std::string> audit = fileLines(kAuditFixture);
  const std::string accessLong = R"({"schema":"x","request":")" + std::string(kMaxLineBytes + 1000, 'r') + R"("})";
  const std::string accessHalf = access.at(2).substr(0, 40);
  const std::string accessData = access.at(0) + "\n" + access.at(1) + "\n" + accessLong + "\n" + accessHalf;
  std::string auditLong = R"({"transaction":{"client_ip":"203.0.113.7","unique_id":"long-one","request":{"method":"POST",)"
                          R"("uri":"/form","headers":{"Host":"shop.example.test"}},"response":{"http_code":403},"messages":[)";
  size_t messages = 0, kept = 0;
  while (auditLong.size() < kMaxLineBytes + 2 * 1024 * 1024) {
    if (messages++) auditLong += ",";
    auditLong += R"({"message":"SQL Injection Attack","details":{"ruleId":"942100","severity":"2","data":")" +
                 std::string(1000, 'd') + R"("}})";
    if (auditLong.size() <= kMaxLineBytes) kept = messages;
  }
  auditLong += "]}}";
  const std::string auditHalf = audit.at(2).substr(0, 100);
  const std::string auditData = audit.at(0) + "\n" + auditLong + "\n" + audit.at(1) + "\n" + auditHalf;
  writeFile(cfg.AccessLogPath, accessData);
  writeFile(cfg.AuditLogPath, auditData);

  auto st = NewState(cfg);
  auto r = ReplayLogs(*st, true, cfg);
  EXPECT_EQ(r.AccessLines, 3u);
  EXPECT_EQ(r.AccessEvents, 2u);
  EXPECT_EQ(r.AccessErrors, 1u);
  EXPECT_EQ(r.AccessEndOffset, static_cast<int64_t>(accessData.size() - accessHalf.size()));
  EXPECT_EQ(r.AuditLines, 3u);
  EXPECT_EQ(r.AuditEvents, 3u);
  EXPECT_EQ(r.AuditErrors, 0u);
  EXPECT_EQ(r.AuditLinesCut, 1u);
  EXPECT_EQ(r.AuditEndOffset, static_cast<int64_t>(auditData.size() - auditHalf.size()));
  auto accessStatus = logStatus(*st, cfg, "access");
  EXPECT_EQ(accessStatus.Events, 2u);
  EXPECT_EQ(accessStatus.ParseErrors, 1u);
  EXPECT_EQ(accessStatus.LastError, lineTooLongError(kMaxLineBytes).message());
  auto auditStatus = logStatus(*st, cfg, "modsecurity_audit");
  EXPECT_EQ(auditStatus.Events, 3u);
  EXPECT_EQ(auditStatus.ParseErrors, 0u);

  // The cut line decodes, from what the pass keeps of it, into the messages that fit.
  uint64_t omitted = 0;
  std::string text = auditLong.substr(0, kMaxLineBytes);
  ASSERT_TRUE(cutLongAuditLine(text, 0, [&](const LinePieceSink& sink) { sink(std::string_view(auditLong).substr(kMaxLineBytes)); },
                               omitted)
                  .ok());
  auto ev = ParseWAFAuditLine(text);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev.value.ID, "long-one");
  EXPECT_EQ(ev.value.Messages.size(), kept);
  EXPECT_EQ(omitted, messages - kept);
}

TEST(ReplayLogs, ResetDecidesWhetherCountersAccumulate) {
  TempDir dir;
  Config cfg = testConfig(dir);
  cfg.AccessLogPath = kAccessFixture;
  cfg.AuditLogPath = kAuditFixture;
  auto st = NewState(cfg);
  auto first = ReplayLogs(*st, true, cfg);
  auto once = st->Snapshot("v", "b", cfg);
  ReplayLogs(*st, false, cfg);
  auto twice = st->Snapshot("v", "b", cfg);
  EXPECT_EQ(twice.HTTP.TotalEvents, 2 * once.HTTP.TotalEvents);
  EXPECT_EQ(twice.Logs["access"].Events, 2 * first.AccessEvents);
  EXPECT_EQ(twice.Logs["modsecurity_audit"].Events, 2 * first.AuditEvents);
  auto again = ReplayLogs(*st, true, cfg);
  auto reset = st->Snapshot("v", "b", cfg);
  EXPECT_EQ(again.AccessEvents, first.AccessEvents);
  EXPECT_EQ(reset.HTTP.TotalEvents, once.HTTP.TotalEvents);
  EXPECT_EQ(reset.Logs["modsecurity_audit"].Events, first.AuditEvents);
}

TEST(ReplayLogs, JSONForm) {
  ReplayReport r;
  r.AccessPath = "/a<b>&";
  r.AuditPath = "/x";
  r.AccessLines = 3;
  r.AccessEvents = 2;
  r.AccessErrors = 1;
  r.StartedAt = Time::fromUnix(1765795844, 5000);
  r.FinishedAt = Time::fromUnix(1765795845, 0);
  r.AccessEndOffset = 999;
  EXPECT_EQ(json::encodeCompact(r),
            "{\"access_path\":\"/a\\u003cb\\u003e\\u0026\",\"audit_path\":\"/x\",\"access_lines\":3,"
            "\"access_events\":2,\"access_errors\":1,\"audit_lines\":0,\"audit_events\":0,\"audit_errors\":0,"
            "\"started_at\":\"2025-12-15T10:50:44.000005Z\",\"finished_at\":\"2025-12-15T10:50:45Z\"}");
}

TEST(ReplayLogs, CommandDocument) {
  TempDir dir;
  Config cfg = testConfig(dir);
  cfg.AccessLogPath = kAccessFixture;
  for (bool reset : {true, false}) {
    std::string doc = replayLogsDocument(cfg, reset, "0.7.0", "1.palvexd13");
    ASSERT_FALSE(doc.empty());
    EXPECT_EQ(doc.rfind("{\n  \"replay\": {\n    \"access_path\": ", 0), 0u);
    EXPECT_EQ(doc.back(), '\n');
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(doc).get(root), simdjson::SUCCESS);
    simdjson::dom::object obj;
    ASSERT_EQ(root.get_object().get(obj), simdjson::SUCCESS);
    std::vector<std::string> keys;
    for (auto field : obj) keys.emplace_back(field.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"replay", "status"}));
    // A fresh state each time: the counts never accumulate across commands.
    uint64_t events = 0, auditErrors = 0;
    ASSERT_EQ(root["replay"]["access_events"].get_uint64().get(events), simdjson::SUCCESS);
    ASSERT_EQ(root["replay"]["audit_errors"].get_uint64().get(auditErrors), simdjson::SUCCESS);
    EXPECT_EQ(events, expectAccess(kAccessFixture).events);
    EXPECT_EQ(auditErrors, 1u);
    std::string_view started;
    ASSERT_EQ(root["replay"]["started_at"].get_string().get(started), simdjson::SUCCESS);
    EXPECT_EQ(started.back(), 'Z');
    std::string_view version;
    ASSERT_EQ(root["status"]["version"].get_string().get(version), simdjson::SUCCESS);
    EXPECT_EQ(version, "0.7.0");
  }
}

// Waits (bounded) until `pred` holds.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 100; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

TEST(AccessTailer, StartsWhereTheStartUpReplayStopped) {
  TempDir dir;
  Config cfg = testConfig(dir);
  cfg.ReplayLogsOnStart = true;
  auto lines = fileLines(kAccessFixture);
  std::string firstPart;
  for (size_t i = 0; i < 40; ++i) firstPart += lines[i] + "\n";
  writeFile(cfg.AccessLogPath, firstPart);
  auto st = NewState(cfg);
  auto report = ReplayLogs(*st, true, cfg);
  const uint64_t replayed = report.AccessEvents;
  ASSERT_EQ(replayed, expectAccess(cfg.AccessLogPath).events);

  std::stop_source stop;
  std::thread t([&] { startAccessTailer(stop.get_token(), st, cfg, {report.AccessReached(), nullptr}); });
  std::string rest;
  for (size_t i = 40; i < lines.size(); ++i) rest += lines[i] + "\n";
  appendFile(cfg.AccessLogPath, rest);
  const uint64_t want = expectAccess(cfg.AccessLogPath).events;
  EXPECT_TRUE(eventually([&] { return logStatus(*st, cfg, "access").Events >= want; }));
  stop.request_stop();
  t.join();
  auto access = logStatus(*st, cfg, "access");
  EXPECT_EQ(access.Events, want);  // nothing of the replayed part counted again
  EXPECT_EQ(loadOffset(cfg.StateDir + "/access.offset"),
            static_cast<int64_t>(std::filesystem::file_size(cfg.AccessLogPath)));
}

TEST(AuditTailer, FirstStartSkipsOldDataAndRecordsNewTransactions) {
  TempDir dir;
  Config cfg = testConfig(dir);
  auto lines = fileLines(kAuditFixture);
  writeFile(cfg.AuditLogPath, lines[0] + "\n" + lines[1] + "\n");
  auto st = NewState(cfg);
  std::stop_source stop;
  std::thread t([&] { startAuditTailer(stop.get_token(), st, cfg); });
  // The first start stores the log's size; only what comes after counts.
  const std::string offsetPath = cfg.StateDir + "/audit.offset";
  EXPECT_TRUE(eventually([&] { return loadOffset(offsetPath) > 0; }));
  EXPECT_EQ(loadOffset(offsetPath), static_cast<int64_t>(std::filesystem::file_size(cfg.AuditLogPath)));
  const bool valid = ParseWAFAuditLine(lines[2]).error.ok();
  appendFile(cfg.AuditLogPath, lines[2] + "\nnot json at all\n");
  EXPECT_TRUE(eventually([&] { return logStatus(*st, cfg, "modsecurity_audit").ParseErrors >= 1; }));
  stop.request_stop();
  t.join();
  auto audit = logStatus(*st, cfg, "modsecurity_audit");
  EXPECT_EQ(audit.Events, valid ? 1u : 0u);
  EXPECT_EQ(audit.ParseErrors, valid ? 1u : 2u);
  EXPECT_FALSE(audit.LastError.empty());
  EXPECT_EQ(readFile(cfg.StateDir + "/audit.offset"),
            std::to_string(std::filesystem::file_size(cfg.AuditLogPath)) + "\n");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// An audit transaction of `n` rule messages with `size` bytes of matched data each.
std::string auditLine(const std::string& id, size_t n, size_t size) {
  std::string text = R"({"transaction":{"client_ip":"203.0.113.7","unique_id":")" + id +
                     R"(","request":{"method":"POST","uri":"/form","headers":{"Host":"shop.example.test"}},)"
                     R"("response":{"http_code":403},"messages":[)";
  for (size_t i = 0; i < n; ++i) {
    if (i) text += ",";
    text += R"({"message":"SQL Injection Attack","details":{"ruleId":"9421)" + std::to_string(10 + i % 80) +
            R"(","severity":"2","data":"Matched Data: \")" + std::string(size, 'd') + R"(\""}})";
  }
  return text + "]}}";
}

// The audit tailer takes a line over the limit as the replay does: cut
// between whole rule messages and recorded with the count left out, even
// when it arrives over several polls; a line with no transaction in its
// first bytes is one parse error; the lines around them are untouched.
TEST(AuditTailer, CutsAnOverlongLineAsTheReplayDoes) {
  TempDir dir;
  Config cfg = testConfig(dir);
  const size_t n = kMaxLineBytes / 1000 + 500;
  const std::string big = auditLine("big", n, 1000);
  ASSERT_GT(big.size() + 1, kMaxLineBytes);
  const std::string noTx = R"({"other":")" + std::string(kMaxLineBytes, 'o') + R"(","transaction":{}})";
  const std::string whole = auditLine("good1", 2, 10) + "\n" + big + "\n" + noTx + "\n" + auditLine("good2", 3, 10) + "\n";
  writeFile(cfg.AuditLogPath, "");

  auto tailed = NewState(cfg);
  Tailer tailer(cfg.AuditLogPath, dir.str("audit.offset"), true, auditLineHandler(*tailed),
                [&](const Error& err) { tailed->RecordAuditParseError(err); });
  tailer.onLongLine(auditLongLines(*tailed));
  // Written in three parts: the first ends inside the long line's first
  // bytes, the second past its limit.
  const size_t cuts[] = {0, whole.find("big") + 1000, whole.find("big") + kMaxLineBytes + 5000, whole.size()};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    appendFile(cfg.AuditLogPath, whole.substr(cuts[i], cuts[i + 1] - cuts[i]));
    tailer.poll();
  }
  EXPECT_EQ(tailer.figures().linesCut, 2u);

  auto replayed = NewState(cfg);
  ReplayLogs(*replayed, true, cfg);
  for (State* st : {tailed.get(), replayed.get()}) {
    auto events = st->WAFEvents(10, "", "", "");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].ID, "good1");
    EXPECT_EQ(events[1].ID, "big");
    EXPECT_GT(events[1].Messages.size(), 0u);
    EXPECT_EQ(events[1].Messages.size() + events[1].MessagesOmitted, n);
    EXPECT_EQ(events[0].ID, "good2");
    EXPECT_EQ(events[0].MessagesOmitted, 0u);
    const StatusResponse s = st->Snapshot("v", "b", cfg);
    EXPECT_EQ(s.Logs.at("modsecurity_audit").Events, 3u);
    EXPECT_EQ(s.Logs.at("modsecurity_audit").ParseErrors, 1u);
  }
  EXPECT_EQ(tailed->WAFEvents(10, "", "", "")[1], replayed->WAFEvents(10, "", "", "")[1]);
}

}  // namespace
}  // namespace qv
