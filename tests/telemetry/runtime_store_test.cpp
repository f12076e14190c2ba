/*
 * Checks the records that other parts of the program leave in the store: log files, config
 * actions, nginx, exporter, host and upstream status, and read position errors. Each is written
 * through its setter and read back through its getter or through Snapshot, which gathers them into
 * one status document and derives the health from them. Resetting the telemetry empties events and
 * counts but leaves these records alone, apart from the log paths, which follow the new settings.
 * Values given out are copies, so a caller can change them without touching the store.
 */
#include <gtest/gtest.h>

#include "support.h"
#include "telemetry/state.h"

namespace qv {
namespace {

using testing::bareEvent;
using testing::bareState;
using testing::testConfig;

TEST(RuntimeStore, SetLogRuntimeKeepsOneRecordPerName) {
  auto st = bareState();
  LogFileRuntime a;
  a.Path = "/a1";
  st->SetLogRuntime("access", a);
  a.Path = "/a2";
  a.Size = 42;
  // A second call under the same name replaces the whole record and does not add another. Records
  // under other names stay as they were.
  st->SetLogRuntime("access", a);
  LogFilesMap m = st->LogFiles();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("access").Path, "/a2");
  EXPECT_EQ(m.at("access").Size, 42);
  LogFileRuntime b;
  b.Path = "/b";
  st->SetLogRuntime("modsecurity_audit", b);
  m = st->LogFiles();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("access").Path, "/a2");
  EXPECT_EQ(m.at("modsecurity_audit").Path, "/b");
}

TEST(RuntimeStore, LogLastEventAtByName) {
  auto st = bareState();
  st->RecordAccess(bareEvent(200));
  Time accessAt = st->LogLastEventAt("access");
  EXPECT_FALSE(accessAt.isZero());
  // With no audit event recorded yet, these names all give the zero time. Names are
  // case-sensitive, so "Access" does not find the access log.
  for (const char* name : {"error", "modsecurity_audit", "", "Access"}) {
    EXPECT_TRUE(st->LogLastEventAt(name).isZero()) << name;
  }
  st->RecordWAFEvent(WAFEvent{});
  // The audit event gives "error" a time as well, although nothing was recorded under that name.
  // The access time must not move.
  EXPECT_FALSE(st->LogLastEventAt("error").isZero());
  EXPECT_EQ(st->LogLastEventAt("access"), accessAt);
}

TEST(RuntimeStore, ConfigActionCounters) {
  struct Step {
    // A pointer to member lets one table drive three methods that share the same signature.
    void (State::*op)(bool);
    bool ok;
  };
  auto st = bareState();
  for (const auto& s : std::vector<Step>{{&State::RecordConfigTest, false},
                                         {&State::RecordConfigTest, true},
                                         {&State::RecordReload, true},
                                         {&State::RecordReload, false},
                                         {&State::RecordReload, false},
                                         {&State::RecordRollback, true},
                                         {&State::RecordRollback, true},
                                         {&State::RecordRollback, true},
                                         {&State::RecordRollback, false}}) {
    ((*st).*(s.op))(s.ok);
  }
  RuntimeCounters r = st->Snapshot("v", "b", testConfig()).Runtime;
  // The order is config tests, reloads that worked, reloads that failed, rollbacks that worked,
  // rollbacks that failed. The steps hold 2 tests, 1 good and 2 bad reloads, 3 good and 1 bad
  // rollback. A config test counts once whatever its result, as the fresh store below shows with a
  // single failed one.
  EXPECT_EQ(r, (RuntimeCounters{2, 1, 2, 3, 1}));
  auto fresh = bareState();
  fresh->RecordConfigTest(false);
  EXPECT_EQ(fresh->Snapshot("v", "b", testConfig()).Runtime, (RuntimeCounters{1, 0, 0, 0, 0}));
}

TEST(RuntimeStore, ObserverRecordsAreStoredWholeAndCopied) {
  auto st = bareState();
  NginxStubStatus n;
  n.Active = 3;
  n.Up = true;
  n.UpdatedAt = Time::fromUnix(1797332623);
  st->SetNginxStatus(n);
  EXPECT_EQ(st->NginxStatus(), n);
  ExporterStatus x;
  x.Enabled = false;
  x.LastError = "disabled";
  st->SetExporterStatus(x);
  EXPECT_EQ(st->Snapshot("v", "b", testConfig()).Exporter, x);
  GeneratedConfigSummary g;
  g.Files = 4;
  g.SHA256 = std::string(64, 'a');
  st->SetGeneratedConfig(g);
  EXPECT_EQ(st->GeneratedConfig(), g);
  HostSummary h;
  h.Hostname = "web-1";
  h.OSRelease = {{"ID", "debian"}};
  st->SetHostSummary(h);
  HostSummary got = st->Host();
  EXPECT_EQ(got, h);
  // Changes the map inside the returned copy, which would reach the store if the two shared it.
  got.OSRelease["ID"] = "changed";
  EXPECT_EQ(st->Host().OSRelease.at("ID"), "debian");
}

TEST(RuntimeStore, UpstreamListsDoNotAliasTheStore) {
  auto st = bareState();
  UpstreamInventory inv;
  inv.Name = "api";
  inv.HealthPath = "/healthz";
  UpstreamPeerHealth p;
  p.Peer = "10.0.0.1:80";
  inv.Peers = {p};
  std::vector<UpstreamInventory> list = {inv, UpstreamInventory{}};
  st->SetUpstreams(list);
  // Both directions are tried: the caller's list changes after it was handed in, and later the
  // returned list loses its peers. The nested peers matter most, since a shallow copy of the
  // inventories would still share them.
  list[0].Peers[0].Peer = "mutated";
  list.push_back(inv);
  auto got = st->Upstreams();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Peers[0].Peer, "10.0.0.1:80");
  got[0].Peers.clear();
  EXPECT_EQ(st->Upstreams()[0].Peers.size(), 1u);
  EXPECT_EQ(st->Snapshot("v", "b", testConfig()).Upstreams[0].Peers[0].Peer, "10.0.0.1:80");
  // An inventory without peers is written with peers as null.
  EXPECT_NE(json::encodeCompact(st->Upstreams()[1]).find("\"peers\":null"), std::string::npos);
}

// Pins the exact text of the compact JSON, field order included. Times that were not set appear as
// year 1 and are not left out, while an empty last error is omitted, as the exporter case shows
// against the log file case.
TEST(RuntimeStore, RuntimeRecordJSONForms) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  ExporterStatus x;
  x.Enabled = true;
  x.Running = true;
  x.PID = 4242;
  x.Restarts = 2;
  x.LastExit = "exited";
  HostSummary h;
  h.Hostname = "web-1";
  // Given out of order on purpose: the expected text has "ID" before "VERSION_ID".
  h.OSRelease = {{"VERSION_ID", "12"}, {"ID", "debian"}};
  h.NginxVersion = "nginx version: nginx/1.22.1";
  h.WorkerCount = 2;
  h.MasterPID = 10;
  UpstreamPeerHealth p;
  p.Upstream = "api";
  p.Peer = "a:1";
  p.URL = "http://a:1/healthz";
  p.Up = true;
  p.Status = 204;
  p.Latency = 0.25;
  p.ConsecutiveOK = 3;
  LogFileRuntime l;
  l.Path = "/x";
  l.Exists = true;
  l.Size = 10;
  l.LastEventAge = 1.5;
  l.LastError = "stat failed";
  for (const auto& c : std::vector<Case>{
           {"exporter", json::encodeCompact(x),
            R"({"enabled":true,"running":true,"pid":4242,"restarts":2,"last_exit":"exited","updated_at":"0001-01-01T00:00:00Z"})"},
           {"host", json::encodeCompact(h),
            R"({"hostname":"web-1","os_release":{"ID":"debian","VERSION_ID":"12"},"nginx_version":"nginx version: nginx/1.22.1","worker_count":2,"master_pid":10,"updated_at":"0001-01-01T00:00:00Z"})"},
           {"peer", json::encodeCompact(p),
            R"({"upstream":"api","peer":"a:1","url":"http://a:1/healthz","up":true,"status":204,"latency_seconds":0.25,"checked_at":"0001-01-01T00:00:00Z","consecutive_ok":3,"consecutive_fail":0})"},
           {"log file", json::encodeCompact(l),
            R"({"path":"/x","exists":true,"size":10,"modified_at":"0001-01-01T00:00:00Z","last_event_age_seconds":1.5,"updated_at":"0001-01-01T00:00:00Z","last_error":"stat failed"})"},
       }) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(RuntimeStore, ResetEmptiesEventsAndKeepsObserverRecords) {
  Config cfg = testConfig(5);
  auto st = NewState(cfg);
  NginxStubStatus n;
  n.Up = true;
  n.Requests = 77;
  st->SetNginxStatus(n);
  HostSummary h;
  h.Hostname = "web-1";
  st->SetHostSummary(h);
  st->RecordReload(true);
  st->RecordConfigTest(false);
  LogFileRuntime lf;
  lf.Path = "/p";
  st->SetLogRuntime("access", lf);
  st->SetUpstreams({UpstreamInventory{"api", "/u.yaml", true, "/healthz", {}}});
  AccessEvent e = testing::fullEvent();
  e.RealIP = "203.0.113.7";
  st->RecordAccess(e);
  // Two access events and one audit event make three lookups, all for the same address.
  st->RecordAccess(e);
  WAFEvent w;
  w.ClientIP = "203.0.113.7";
  w.Action = "blocked";
  w.AnomalyScore = 5;
  st->RecordWAFEvent(w);
  st->RecordAccessParseError(Error::make("bad line"));
  st->RecordAuditParseError(Error::make("bad audit"));
  Time started = st->Started();
  StatusResponse before = st->Snapshot("v", "b", cfg);
  EXPECT_EQ(before.Health, "degraded");
  ASSERT_EQ(before.Geo.Lookups, 3u);

  Config other = cfg;
  other.AccessLogPath = "/new/access";
  other.AuditLogPath = "/new/audit";
  // This capacity must be ignored by the reset; the store keeps the 5 it was built with.
  other.MaxEvents = 1;
  other.ExporterEnabled = false;
  // What the tailers report of their reading is theirs, not the telemetry's.
  st->SetLogReading("access", LogReading{1000, 20, 3, 1, 2});
  st->SetOffsetError("modsecurity_audit", Error::make("read position not saved: disk full"));
  st->ResetTelemetry(other);

  StatusResponse r = st->Snapshot("v", "b", other);
  LogStatus wantAccess;
  wantAccess.Path = "/new/access";
  // Apart from the new path, the expected status holds just the reading figures. Event counts,
  // parse errors and last event times are back at their defaults.
  applyReading(wantAccess, LogReading{1000, 20, 3, 1, 2});
  LogStatus wantAudit;
  wantAudit.Path = "/new/audit";
  wantAudit.OffsetError = "read position not saved: disk full";
  EXPECT_EQ(r.Logs.at("access"), wantAccess);
  EXPECT_EQ(r.Logs.at("modsecurity_audit"), wantAudit);
  EXPECT_EQ(r.HTTP, newAccessSummary());
  EXPECT_EQ(r.WAF, newWAFSummary());
  EXPECT_TRUE(st->AccessEvents(100, "", "", "").empty());
  EXPECT_TRUE(st->WAFEvents(100, "", "", "").empty());
  MetricsSnapshot m = st->Metrics();
  EXPECT_TRUE(m.HTTPSeries.empty());
  EXPECT_TRUE(m.LocationSeries.empty());
  EXPECT_TRUE(m.PolicySeries.empty());
  EXPECT_TRUE(m.UpstreamSeries.empty());
  // Survivors.
  EXPECT_EQ(st->Started(), started);
  EXPECT_EQ(st->MaxEvents(), 5);
  EXPECT_EQ(r.Nginx, n);
  EXPECT_EQ(r.Host.Hostname, "web-1");
  // One config test and one good reload, both from before the reset.
  EXPECT_EQ(r.Runtime, (RuntimeCounters{1, 1, 0, 0, 0}));
  EXPECT_EQ(r.LogFiles.at("access").Path, "/p");
  ASSERT_EQ(r.Upstreams.size(), 1u);
  EXPECT_TRUE(r.Exporter.Enabled);  // the record survives; only NewState reads the setting
  // The resolver's own lookup and cache counters carry on, but the maps by country and ASN are
  // built from events and start empty again.
  EXPECT_EQ(r.Geo.Lookups, before.Geo.Lookups);
  EXPECT_EQ(r.Geo.CacheHits, before.Geo.CacheHits);
  EXPECT_EQ(r.Geo.CacheMisses, before.Geo.CacheMisses);
  EXPECT_TRUE(r.Geo.ByCountry.empty());
  EXPECT_TRUE(r.Geo.ByASN.empty());
  // Parse errors are gone, so nginx up and the exporter off make it healthy
  // once the kept offset error clears.
  EXPECT_EQ(r.Health, "degraded");
  st->SetOffsetError("modsecurity_audit", Error());
  EXPECT_EQ(st->Snapshot("v", "b", other).Health, "healthy");
  // The capacity is kept: six events leave five samples.
  for (int i = 0; i < 6; ++i) st->RecordAccess(bareEvent(200));
  // A limit of 0 does not give an empty list; it returns all five samples held.
  EXPECT_EQ(st->AccessEvents(0, "", "", "").size(), 5u);
  EXPECT_EQ(st->HTTPSummary().TotalEvents, 6u);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A read position that cannot be saved is the log's error while it lasts:
// its last error, and the health degraded; a save that works again clears
// it (a parse error already recorded stays, as before).
TEST(RuntimeStore, OffsetErrorDegradesHealthWhileItLasts) {
  Config cfg = testConfig(5);
  // With the exporter off and nginx up, nothing else degrades the health, so a change below comes
  // from the offset error alone.
  cfg.ExporterEnabled = false;
  auto st = NewState(cfg);
  NginxStubStatus n;
  n.Up = true;
  st->SetNginxStatus(n);
  ASSERT_EQ(st->Snapshot("v", "b", cfg).Health, "healthy");

  const Error failing = Error::make("read position of /l not saved: open /s/access.offset: permission denied");
  for (std::string_view log : {kAccessLogName, kAuditLogName}) {
    st->SetOffsetError(log, failing);
    StatusResponse r = st->Snapshot("v", "b", cfg);
    EXPECT_EQ(r.Health, "degraded") << log;
    EXPECT_EQ(r.Logs.at(std::string(log)).OffsetError, failing.message());
    EXPECT_EQ(r.Logs.at(std::string(log)).LastError, failing.message());
    // An empty Error withdraws the failure. It has to be cleared before the next log is tried, or
    // the health could not return to healthy there.
    st->SetOffsetError(log, Error());
    r = st->Snapshot("v", "b", cfg);
    EXPECT_EQ(r.Health, "healthy") << log;
    EXPECT_EQ(r.Logs.at(std::string(log)).OffsetError, "");
  }
  st->SetOffsetError("other", failing);  // no such log: nothing changes
  EXPECT_EQ(st->Snapshot("v", "b", cfg).Health, "healthy");
}

// Rule messages left out of cut audit lines add up in the audit log's status.
TEST(RuntimeStore, OmittedMessagesAddUpInTheAuditStatus) {
  auto st = NewState(testConfig(5));
  WAFEvent w;
  w.ClientIP = "203.0.113.7";
  w.MessagesOmitted = 7;
  st->RecordWAFEvent(w);
  // An event with nothing omitted must leave the running total alone: 7 + 0 + 5 = 12.
  w.MessagesOmitted = 0;
  st->RecordWAFEvent(w);
  w.MessagesOmitted = 5;
  st->RecordWAFEvent(w);
  const LogStatus s = st->Snapshot("v", "b", testConfig(5)).Logs.at("modsecurity_audit");
  EXPECT_EQ(s.Events, 3u);
  EXPECT_EQ(s.MessagesOmitted, 12u);
  EXPECT_EQ(json::encode(s).find("\"messages_omitted\": 12") != std::string::npos, true) << json::encode(s);
}

}  // namespace
}  // namespace qv
