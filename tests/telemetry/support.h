// Helpers shared by the telemetry tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "ingest/access_event.h"
#include "ingest/waf_event.h"
#include "telemetry/count_map.h"
#include "telemetry/state.h"

namespace qv::testing {

// Settings with fixed paths and GeoIP pointed at the test databases.
inline Config testConfig(int64_t maxEvents = 1000) {
  Config c = DefaultConfig();
  c.ConfigPath = "/etc/quorvantil/test.yaml";
  c.MaxEvents = maxEvents;
  c.AccessLogPath = "/var/log/test/access.jsonl";
  c.AuditLogPath = "/var/log/test/audit.log";
  c.GeneratedDir = "/var/lib/test/generated";
  c.SnapshotsDir = "/var/lib/test/snapshots";
  c.StateDir = "/var/lib/test/state";
  c.GeoIPDatabasePath = std::string(QV_FIXTURES_DIR) + "/geo/test-city.mmdb";
  c.GeoIPASNDatabasePath = std::string(QV_FIXTURES_DIR) + "/geo/test-asn.mmdb";
  c.GeoIPLookupBinary = "/usr/bin/mmdblookup";
  return c;
}

// A store without a resolver: every event gets the unknown geo record.
inline std::unique_ptr<State> bareState(int64_t maxEvents = 1000) {
  return std::make_unique<State>(testConfig(maxEvents), nullptr);
}

// Records each event into `reused` through `recordReused(slot, event)`, which
// reuses one event slot, and checks that the newest entry of `newest(store)`
// equals the one a fresh store makes of the same event through
// `recordFresh(store, event)`.
template <typename Event, typename RecordReused, typename RecordFresh, typename Newest>
void expectNewestAsFresh(const std::vector<Event>& events, State& reused, RecordReused recordReused,
                         RecordFresh recordFresh, Newest newest) {
  Event slot;
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    slot = events[i];
    recordReused(slot, events[i]);
    auto fresh = bareState(2);
    recordFresh(*fresh, events[i]);
    auto got = newest(reused);
    auto want = newest(*fresh);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(want.size(), 1u);
    EXPECT_EQ(got[0], want[0]);
  }
}

// An access event with every label present.
inline AccessEvent fullEvent() {
  AccessEvent e;
  e.Schema = "palvex.quorvantil.access.v2";
  e.TS = "2026-12-15T11:03:43+00:00";
  e.RequestID = "6b496a2f424f960e447e8c84c9aa6dc4";
  e.ServerName = "shop.example.test";
  e.Host = "Shop.Example.Test:8443";
  e.RemoteAddr = "127.0.0.1";
  e.Method = "get";
  e.Scheme = "https";
  e.Protocol = "HTTP/2.0";
  e.URI = "/cart";
  e.RequestURI = "/cart?id=1";
  e.Args = "id=1";
  e.Status = 200;
  e.RequestLength = 600;
  e.BytesSent = 2000;
  e.BodyBytesSent = 1500;
  e.RequestTime = 0.3;
  e.UpstreamAddr = "10.0.0.5:8080";
  e.UpstreamStatus = "200";
  e.UpstreamResponseTime = "0.2";
  e.UpstreamCacheStatus = "HIT";
  e.UserAgent = "curl/8.0";
  e.SSLProtocol = "TLSv1.3";
  e.SSLCipher = "TLS_AES_256_GCM_SHA384";
  e.SSLSessionReused = "r";
  e.ServerPort = "8443";
  e.LocationName = "cart";
  e.PolicyName = "strict";
  e.UpstreamName = "shop_pool";
  e.SiteName = "shop";
  e.RouteName = "cart_route";
  return e;
}

// An access event with only a status (everything else falls back).
inline AccessEvent bareEvent(int64_t status) {
  AccessEvent e;
  e.Status = status;
  return e;
}

// A count map as an ordinary sorted map, for whole-map comparisons.
inline std::map<std::string, uint64_t> sorted(const CountMap& m) {
  return std::map<std::string, uint64_t>(m.begin(), m.end());
}

}  // namespace qv::testing
