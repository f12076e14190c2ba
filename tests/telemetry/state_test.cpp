/*
 * Checks how a store is set up and how its recent lists are bounded, then compares the JSON status
 * of a new store with a golden file. Tests look at the lists in two ways: Read gives a callback a
 * view of the store's contents, oldest first, while AccessEvents and WAFEvents return copies,
 * newest first.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <cstdlib>
#include <sstream>

#include "support.h"
#include "telemetry/state.h"

namespace qv {
namespace {

using testing::bareEvent;
using testing::bareState;
using testing::testConfig;

std::vector<std::string> ids(const std::vector<AccessSample>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.RequestID);
  return out;
}

TEST(State, CapacityFromSettings) {
  struct Case {
    int64_t maxEvents;
    int64_t want;
  };
  // Zero and negative settings fall back to 1000; positive ones are taken as they are, even above
  // that.
  for (const auto& c : std::vector<Case>{{0, 1000}, {-5, 1000}, {1, 1}, {3, 3}, {1000, 1000}, {5000, 5000}}) {
    SCOPED_TRACE(c.maxEvents);
    State st(testConfig(c.maxEvents), nullptr);
    EXPECT_EQ(st.MaxEvents(), c.want);
  }
  // A store with capacity 1000 (from 0) keeps 1000 samples, not 0.
  auto st = bareState(0);
  for (int i = 0; i < 1005; ++i) st->RecordAccess(bareEvent(200));
  size_t kept = st->Read([](const StateView& v) { return v.accessEvents.size(); });
  EXPECT_EQ(kept, 1000u);
}

TEST(State, RecentListKeepsNewestInArrivalOrder) {
  auto st = bareState(3);
  for (int i = 1; i <= 5; ++i) {
    AccessEvent e = bareEvent(200);
    e.RequestID = std::to_string(i);
    st->RecordAccess(e);
  }
  auto oldestFirst = st->Read([](const StateView& v) {
    std::vector<std::string> out;
    // Copies the text into strings of its own, so the result does not depend on the view once Read
    // has returned.
    for (size_t i = 0; i < v.accessEvents.size(); ++i) out.emplace_back(v.accessEvents.at(i).texts[PackedAccessSample::kRequestID]);
    return out;
  });
  EXPECT_EQ(oldestFirst, (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(ids(st->AccessEvents(3, "", "", "")), (std::vector<std::string>{"5", "4", "3"}));
}

TEST(State, ListsAreBoundedIndependently) {
  auto st = bareState(1000);
  WAFEvent w;
  w.ID = "waf-1";
  st->RecordWAFEvent(w);
  for (int i = 0; i < 2000; ++i) st->RecordAccess(bareEvent(200));
  // Both sizes are taken in one Read. The 2000 access events overflow their own list and must not
  // push out the single audit event.
  auto sizes = st->Read([](const StateView& v) { return std::pair(v.accessEvents.size(), v.wafEvents.size()); });
  EXPECT_EQ(sizes.first, 1000u);
  EXPECT_EQ(sizes.second, 1u);
  EXPECT_EQ(st->WAFEvents(10, "", "", "")[0].ID, "waf-1");
}

TEST(State, NewStateRecords) {
  Config cfg = testConfig();
  cfg.ExporterEnabled = false;
  Time before = now();
  auto st = NewState(cfg);
  // The start time must lie between two clock readings taken around the construction.
  EXPECT_GE(st->Started(), before);
  EXPECT_LE(st->Started(), now());
  ASSERT_NE(st->Geo(), nullptr);
  EXPECT_FALSE(st->Snapshot("v", "b", cfg).Exporter.Enabled);
  cfg.ExporterEnabled = true;
  EXPECT_TRUE(NewState(cfg)->Snapshot("v", "b", cfg).Exporter.Enabled);
  // Enrichment switched off still gets a resolver.
  cfg.GeoIPEnabled = false;
  auto off = NewState(cfg);
  ASSERT_NE(off->Geo(), nullptr);
  AccessEvent e = bareEvent(200);
  e.RemoteAddr = "8.8.8.8";
  off->RecordAccess(e);
  // With enrichment off, even a public address is counted under "disabled" and not under a
  // country.
  EXPECT_EQ(countOf(off->HTTPSummary().ByCountry, "disabled"), 1u);
}

TEST(State, FreshStoreDocument) {
  auto st = bareState();
  std::string doc = json::encode(st->Snapshot("v", "b", testConfig()));
  // Every last_event_at is the zero time; every histogram lists its labels at 0.
  size_t zeros = 0;
  for (size_t p = doc.find("\"last_event_at\": \"0001-01-01T00:00:00Z\""); p != std::string::npos;
       p = doc.find("\"last_event_at\": \"0001-01-01T00:00:00Z\"", p + 1))
    ++zeros;
  EXPECT_EQ(zeros, 4u);
  EXPECT_NE(doc.find("\"by_status\": {}"), std::string::npos);
  EXPECT_NE(doc.find("\"16777216\": 0"), std::string::npos);
  EXPECT_EQ(doc.find("\"last_error\""), std::string::npos);
}

// The status document of a new store built from the default settings, with
// the start time masked, matches the reviewed golden document.
TEST(State, GoldenStatusDocument) {
  Config cfg = DefaultConfig();
  auto st = NewState(cfg);
  std::string doc = json::encode(st->Snapshot("0.7.0", "1.palvexd13", cfg));
  std::string started = formatRFC3339Nano(st->Started());
  size_t at = doc.find("\"started\": \"" + started + "\"");
  ASSERT_NE(at, std::string::npos);
  // The 13 extra characters are the 12 of the key, colon, space and opening quote, plus the
  // closing quote. Without the mask the document would differ on each run.
  doc.replace(at, started.size() + 13, "\"started\": \"<started>\"");
  const std::string path = std::string(QV_SOURCE_DIR) + "/tests/telemetry/golden/status_new_store.json";
  // With the variable set, the file is written from the current output and then read back, so the
  // comparison below passes and proves nothing in that run.
  if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << doc;  // rewrite, then review by hand
  std::ifstream in(path);
  ASSERT_TRUE(in.good());
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(doc, want.str());
}

}  // namespace
}  // namespace qv
