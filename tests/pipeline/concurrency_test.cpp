// Writers, observers, resets and readers on several threads at once; the
// invariants below must hold in every document read and at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pipeline/access_batcher.h"
#include "telemetry/state.h"
#include "telemetry/support.h"

namespace qv {
namespace {

void checkHistogram(const Histogram& h, const char* name) {
  EXPECT_EQ(h.Buckets.get("+Inf"), h.Count) << name;
  uint64_t prev = 0;
  for (const auto& [label, count] : h.Buckets) {
    if (label == "+Inf") continue;
    EXPECT_GE(count, prev) << name << " " << label;  // bound order: never decreasing
    prev = count;
  }
}

void checkSummaries(const AccessSummary& a, const WAFSummary& w) {
  EXPECT_EQ(w.BlockedEvents + w.DetectedEvents, w.TotalEvents);
  checkHistogram(a.RequestTime, "request time");
  checkHistogram(a.UpstreamTime, "upstream time");
  checkHistogram(a.RequestLengthHist, "request length");
  checkHistogram(a.BytesSentHist, "bytes sent");
  checkHistogram(a.BodyBytesHist, "body bytes");
  checkHistogram(w.AnomalyScoreHist, "anomaly score");
  uint64_t byStatus = 0;
  for (const auto& [k, v] : a.ByStatus) byStatus += v;
  EXPECT_EQ(byStatus, a.TotalEvents);  // every event counted exactly once, atomically
  EXPECT_EQ(a.RequestTime.Count, a.TotalEvents);
}

TEST(Concurrency, WritersObserversResetAndReaders) {
  constexpr int64_t kMax = 50;
  Config cfg = testing::testConfig(kMax);
  auto st = NewState(cfg);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  // Two tailer-like access writers, line by line and in batches (small
  // ones, so that batches often find the lock taken), and one audit writer.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      AccessBatcher batcher(*st, 8, 32);
      for (int i = 0; i < 3000; ++i) {
        AccessEvent e = testing::fullEvent();
        e.Status = 200 + (i % 4) * 100;
        e.RequestTime = (i % 7) * 0.1;
        e.ServerName = "s" + std::to_string((i + t) % 5);
        e.RealIP = (i % 3 == 0) ? "10.0.0.1" : "127.0.0.1";
        if (t == 0) {
          st->RecordAccess(std::move(e));
          if (i % 500 == 0) st->RecordAccessParseError(Error::make("bad"));
        } else {
          batcher.next() = std::move(e);
          batcher.addEvent();
          if (i % 500 == 0) batcher.addError(Error::make("bad"));
        }
      }
      batcher.flush();
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) {
      WAFEvent w;
      w.ClientIP = "10.0.0.2";
      w.Interrupted = i % 3 == 0;
      w.Action = i % 2 == 0 ? "blocked" : "detected";
      w.AnomalyScore = i % 11;
      w.Categories = {"sqli"};
      w.RuleIDs = {"942100"};
      st->RecordWAFEvent(std::move(w));
    }
  });
  // Observers.
  threads.emplace_back([&] {
    for (uint64_t i = 0; !stop; ++i) {
      NginxStubStatus n;
      n.Requests = i;
      n.Up = true;
      st->SetNginxStatus(n);
      LogFileRuntime l;
      l.Size = static_cast<int64_t>(i);
      st->SetLogRuntime(i % 2 ? "access" : "modsecurity_audit", l);
      st->SetUpstreams({UpstreamInventory{"u", "/p", true, "/healthz", {UpstreamPeerHealth{}}}});
      st->RecordReload(i % 2 == 0);
      std::this_thread::yield();
    }
  });
  // Resets now and then (as a replay with a clean store would).
  threads.emplace_back([&] {
    for (int i = 0; i < 20 && !stop; ++i) {
      st->ResetTelemetry(cfg);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Readers.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        StatusResponse s = st->Snapshot("v", "b", cfg);
        checkSummaries(s.HTTP, s.WAF);
        EXPECT_FALSE(json::encode(s).empty());
        MetricsSnapshot m = st->Metrics();
        checkSummaries(m.HTTP, m.WAF);
        uint64_t seriesRequests = 0;
        for (const auto& hs : m.HTTPSeries) seriesRequests += hs.Requests;
        EXPECT_EQ(seriesRequests, m.HTTP.TotalEvents);
        EXPECT_LE(st->AccessEvents(0, "", "", "").size(), static_cast<size_t>(kMax));
        EXPECT_LE(st->WAFEvents(kMax, "", "", "").size(), static_cast<size_t>(kMax));
        auto top = st->TopHTTP("server", 3);
        EXPECT_LE(top.size(), 3u);
        st->RiskSummary();
        st->Upstreams();
      }
    });
  }

  // Join the writers (the first three threads), then stop the rest.
  for (int i = 0; i < 3; ++i) threads[i].join();
  stop = true;
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();

  StatusResponse s = st->Snapshot("v", "b", cfg);
  checkSummaries(s.HTTP, s.WAF);
  EXPECT_LE(s.HTTP.TotalEvents, 6000u);
  EXPECT_EQ(s.Logs.at("access").Events, s.HTTP.TotalEvents);
  EXPECT_EQ(s.Logs.at("modsecurity_audit").Events, s.WAF.TotalEvents);
  auto samples = st->Read([](const StateView& v) { return v.accessEvents.size(); });
  EXPECT_EQ(samples, std::min<uint64_t>(s.HTTP.TotalEvents, kMax));
  // The geo lookups of every event survive the resets.
  EXPECT_EQ(s.Geo.Lookups, 8000u);
}

}  // namespace
}  // namespace qv
