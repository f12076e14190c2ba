// The real access log recorded end to end through the parser and the store.
#include <gtest/gtest.h>

#include <fstream>

#include "support.h"
#include "telemetry/state.h"

namespace qv {
namespace {

// Counts the figures twice, once here from each parsed event and once through the store, and
// requires both to agree. The 58 pins the number of non-empty lines, so a fixture with more or
// fewer lines needs a new number.
TEST(Fixtures, RealAccessLogCountersAgree) {
  std::ifstream in(std::string(QV_FIXTURES_DIR) + "/real-access.jsonl");
  ASSERT_TRUE(in.good());
  Config cfg = testing::testConfig();
  auto st = NewState(cfg);
  std::string line;
  uint64_t lines = 0, errors = 0, blocked = 0, withUpstream = 0;
  uint64_t bytes = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto [ev, err] = ParseAccessLine(line, cfg.AccessLogSchema);
    ASSERT_TRUE(err.ok()) << err.message();
    ++lines;
    if (ev.Status >= 400) ++errors;
    // A 403 raises both counters, since it is also 400 or more.
    if (ev.Status == 403) ++blocked;
    // A dash counts as no upstream, like an empty field.
    if (!ev.UpstreamAddr.empty() && ev.UpstreamAddr != "-") ++withUpstream;
    // A negative byte count adds 0 instead of wrapping to a huge unsigned number.
    bytes += static_cast<uint64_t>(nonNeg64(ev.BytesSent));
    // The event is moved away here, so its fields have to be read above.
    st->RecordAccess(std::move(ev));
  }
  ASSERT_EQ(lines, 58u);
  MetricsSnapshot m = st->Metrics();
  const AccessSummary& s = m.HTTP;
  EXPECT_EQ(s.TotalEvents, lines);
  EXPECT_EQ(s.ErrorEvents, errors);
  EXPECT_EQ(s.BlockedByWAF, blocked);
  EXPECT_EQ(s.BytesSent, bytes);
  // An event adds one label to each of these maps, so the counts of each map sum to the number of
  // lines.
  for (const CountMap* map : {&s.ByStatus, &s.ByStatusClass, &s.ByMethod, &s.ByServer, &s.ByHost, &s.ByScheme,
                              &s.ByProtocol, &s.ByTLSProtocol, &s.ByTLSCipher, &s.ByTLSReused, &s.ByServerPort,
                              &s.ByLocation, &s.ByPolicy, &s.ByUpstreamName, &s.BySite, &s.ByRoute, &s.ByCountry,
                              &s.ByNetwork}) {
    uint64_t sum = 0;
    for (const auto& [k, v] : *map) sum += v;
    EXPECT_EQ(sum, lines);
  }
  uint64_t upstreamRequests = 0;
  for (const auto& u : m.UpstreamSeries) upstreamRequests += u.Requests;
  EXPECT_EQ(upstreamRequests, withUpstream);
  for (const auto* list : {&m.HTTPSeries, &m.LocationSeries, &m.PolicySeries}) {
    uint64_t n = 0;
    for (const auto& hs : *list) n += hs.Requests;
    EXPECT_EQ(n, lines);
  }
  // The fixture mixes HTTP/1.0, 1.1 and 2.0 and documentation addresses in
  // three countries plus loopback and private clients.
  EXPECT_GE(s.ByProtocol.size(), 3u);
  EXPECT_GT(countOf(s.ByCountry, "us"), 0u);
  EXPECT_GT(countOf(s.ByNetwork, "public"), 0u);
  EXPECT_FALSE(json::encode(st->Snapshot("v", "b", cfg)).empty());
}

}  // namespace
}  // namespace qv
