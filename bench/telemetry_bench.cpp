// Telemetry store throughput: RecordAccess (line by line, and in batches as
// the access tailer records) and RecordWAFEvent (alone, and joined with the
// access lines of the same requests) with the resolver answering
// from its cache, the Metrics() copy of a large store (an upper bound of its
// shared-lock hold), and access recording while another thread takes
// metrics snapshots in a loop, of the same store or of another one (what the
// other core's work alone costs on this machine).
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "gen_logs.h"
#include "ingest/access_event.h"
#include "ingest/waf_event.h"
#include "pipeline/access_batcher.h"
#include "ratio_report.h"
#include "telemetry/state.h"

namespace {

constexpr size_t kPool = 4096;

qv::Config benchConfig() {
  qv::Config cfg = qv::DefaultConfig();
  cfg.GeoIPDatabasePath = std::string(QV_FIXTURES_DIR) + "/geo/test-city.mmdb";
  cfg.GeoIPASNDatabasePath = std::string(QV_FIXTURES_DIR) + "/geo/test-asn.mmdb";
  cfg.GeoIPReader = "library";  // in-process reads warm the cache quickly
  cfg.GeoIPCacheSize = 4 * kPool;  // every client of both pools stays cached
  return cfg;
}

const std::vector<qv::AccessEvent>& accessPool() {
  static const std::vector<qv::AccessEvent> pool = [] {
    std::vector<qv::AccessEvent> out;
    for (const auto& line : qv::bench::generateAccessLines(kPool, 7)) {
      auto [ev, err] = qv::ParseAccessLine(line, "");
      if (err.ok()) out.push_back(std::move(ev));
    }
    return out;
  }();
  return pool;
}

const std::vector<qv::WAFEvent>& wafPool() {
  static const std::vector<qv::WAFEvent> pool = [] {
    std::vector<qv::WAFEvent> out;
    for (const auto& line : qv::bench::generateAuditLines(kPool, 11)) {
      auto [ev, err] = qv::ParseWAFAuditLine(line);
      if (err.ok()) out.push_back(std::move(ev));
    }
    return out;
  }();
  return pool;
}

// A store whose resolver has already seen every client address of the pools.
std::shared_ptr<qv::State> warmState() {
  auto st = qv::NewState(benchConfig());
  for (const auto& e : accessPool()) st->RecordAccess(e);
  for (const auto& e : wafPool()) st->RecordWAFEvent(e);
  return st;
}

// How the benchmarks hand events to the store: RecordAccess by value,
// RecordAccessFrom with a reused event, or an AccessBatcher as the access
// tailer does (each event prepared as it is added, a batch recorded under
// one hold of the lock and grown instead of waiting while another thread
// holds it, the rest flushed at the end of each round as at a poll's end).
enum class Way { ByValue, Reused, Batched };

// Records batches of `chunk` fresh copies, taken from the pool in turn;
// copying the events is not timed, the tailer hands over the event the
// parser built. With a small chunk the copies are still in the processor's
// caches when recorded, as a just-parsed event is; with the whole pool (4096
// events, about 6 MB) they have left them.
void recordAccessBatches(benchmark::State& bs, qv::State& st, Way way = Way::ByValue, size_t chunk = kPool) {
  const auto& pool = accessPool();
  chunk = std::min(chunk, pool.size());
  qv::AccessBatcher batcher(st);
  std::vector<qv::AccessEvent> batch;
  size_t from = 0;
  for (auto _ : bs) {
    bs.PauseTiming();
    if (from + chunk > pool.size()) from = 0;
    batch.assign(pool.begin() + static_cast<std::ptrdiff_t>(from), pool.begin() + static_cast<std::ptrdiff_t>(from + chunk));
    from += chunk;
    bs.ResumeTiming();
    switch (way) {
      case Way::ByValue:
        for (auto& e : batch) st.RecordAccess(std::move(e));
        break;
      case Way::Reused:
        for (auto& e : batch) st.RecordAccessFrom(e);
        break;
      case Way::Batched:
        for (const auto& e : batch) batcher.addEvent(e);
        batcher.flush();
        break;
    }
  }
  bs.SetItemsProcessed(static_cast<int64_t>(bs.iterations() * chunk));
}

void BM_RecordAccess(benchmark::State& bs) {
  auto st = warmState();
  const qv::GeoSummary before = st->Geo()->Summary();
  recordAccessBatches(bs, *st, bs.range(0) != 0 ? Way::Reused : Way::ByValue, static_cast<size_t>(bs.range(1)));
  const qv::GeoSummary after = st->Geo()->Summary();
  const double lookups = static_cast<double>(after.Lookups - before.Lookups);
  bs.counters["geo_hit_ratio"] = lookups > 0 ? static_cast<double>(after.CacheHits - before.CacheHits) / lookups : 0;
}
BENCHMARK(BM_RecordAccess)
    ->ArgNames({"reuse", "chunk"})
    ->Args({0, kPool})
    ->Args({1, kPool})
    ->Args({0, 256})
    ->Args({1, 256})
    ->Unit(benchmark::kMillisecond);

// The same events the access tailer's way.
void BM_RecordAccessBatched(benchmark::State& bs) {
  auto st = warmState();
  recordAccessBatches(bs, *st, Way::Batched, static_cast<size_t>(bs.range(0)));
}
BENCHMARK(BM_RecordAccessBatched)->ArgName("chunk")->Arg(kPool)->Arg(256)->Unit(benchmark::kMillisecond);

// The same without a resolver: the cost of the store alone.
void BM_RecordAccessNoResolver(benchmark::State& bs) {
  qv::State st(benchConfig(), nullptr);
  for (const auto& e : accessPool()) st.RecordAccess(e);
  recordAccessBatches(bs, st);
}
BENCHMARK(BM_RecordAccessNoResolver)->Unit(benchmark::kMillisecond);

// Records the WAF events of the pool in chunks of `chunk` fresh copies,
// taken in turn (copying is not timed, as for the access events); with
// `joined`, the access lines of each chunk's events are recorded first (not
// timed), under fresh ids shared by each line and its event, so that every
// event is joined with its line and its rule matches counted in the triage
// table.
void recordWAFBatches(benchmark::State& bs, bool joined) {
  auto st = warmState();
  const auto& pool = wafPool();
  const size_t chunk = std::min(static_cast<size_t>(bs.range(0)), pool.size());
  std::vector<qv::WAFEvent> batch;
  std::vector<qv::AccessEvent> lines(accessPool().begin(), accessPool().begin() + static_cast<std::ptrdiff_t>(chunk));
  size_t from = 0;
  uint64_t round = 0;
  for (auto _ : bs) {
    bs.PauseTiming();
    if (from + chunk > pool.size()) from = 0;
    batch.assign(pool.begin() + static_cast<std::ptrdiff_t>(from), pool.begin() + static_cast<std::ptrdiff_t>(from + chunk));
    from += chunk;
    if (joined) {
      for (size_t i = 0; i < batch.size(); ++i) {
        const std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
        batch[i].ID = id;
        lines[i].RequestID = id;
        st->RecordAccessFrom(lines[i]);
      }
    }
    ++round;
    bs.ResumeTiming();
    for (auto& e : batch) st->RecordWAFEvent(std::move(e));
  }
  bs.SetItemsProcessed(static_cast<int64_t>(bs.iterations() * chunk));
  const qv::TriageCounts c = st->ReadTriage([](const qv::WAFTriage& t) { return t.counts(); });
  bs.counters["triage_rows"] = static_cast<double>(c.Rows);
  bs.counters["rows_replaced"] = static_cast<double>(c.RowsReplaced);
  bs.counters["joined"] = static_cast<double>(c.Joined);
  bs.counters["unjoined"] = static_cast<double>(c.Unjoined);
}

void BM_RecordWAFEvent(benchmark::State& bs) { recordWAFBatches(bs, false); }
BENCHMARK(BM_RecordWAFEvent)->ArgName("chunk")->Arg(kPool)->Arg(256)->Unit(benchmark::kMillisecond);

// RecordWAFEvent of WAF events whose access lines were recorded just before,
// as the two tailers deliver them.
void BM_RecordWAFEventJoined(benchmark::State& bs) { recordWAFBatches(bs, true); }
BENCHMARK(BM_RecordWAFEventJoined)->ArgName("chunk")->Arg(kPool)->Arg(256)->Unit(benchmark::kMillisecond);

// 10,000 HTTP series (2,500 servers x 4 status classes) and 1,000 upstream series.
std::shared_ptr<qv::State> largeState() {
  qv::Config cfg = qv::DefaultConfig();
  auto st = std::make_shared<qv::State>(cfg, nullptr);
  for (int i = 0; i < 10000; ++i) {
    qv::AccessEvent e;
    e.ServerName = "server-" + std::to_string(i / 4) + ".example.test";
    e.Method = "GET";
    e.Status = 200 + (i % 4) * 100;
    e.RequestTime = 0.01 * (i % 50);
    e.LocationName = "loc";
    e.PolicyName = "pol";
    if (i < 1000) {
      e.UpstreamAddr = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":8080";
      e.UpstreamStatus = "200";
      e.UpstreamResponseTime = "0.004";
    }
    st->RecordAccess(std::move(e));
  }
  return st;
}

void BM_MetricsLargeStore(benchmark::State& bs) {
  auto st = largeState();
  size_t series = 0;
  for (auto _ : bs) {
    qv::MetricsSnapshot m = st->Metrics();
    series = m.HTTPSeries.size() + m.UpstreamSeries.size();
    benchmark::DoNotOptimize(m);
  }
  bs.counters["series"] = static_cast<double>(series);
}
BENCHMARK(BM_MetricsLargeStore)->Unit(benchmark::kMillisecond);

// The series copy alone, under the shared lock, as Metrics() takes it (no
// sorting): into new vectors (reuse:0), or over the entries of the previous
// copy as the /metrics render does with the snapshot it keeps (reuse:1).
void BM_MetricsLockHoldLargeStore(benchmark::State& bs) {
  auto st = largeState();
  const bool reuse = bs.range(0) != 0;
  std::vector<qv::HTTPSeries> h;
  std::vector<qv::UpstreamSeries> u;
  for (auto _ : bs) {
    if (!reuse) {
      h = {};
      u = {};
    }
    st->Read([&](const qv::StateView& v) {
      h.resize(v.httpSeries.size());
      size_t i = 0;
      for (const auto& [k, s] : v.httpSeries) h[i++] = s;
      u.resize(v.upstreamSeries.size());
      i = 0;
      for (const auto& [k, s] : v.upstreamSeries) u[i++] = s;
    });
    benchmark::DoNotOptimize(h);
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_MetricsLockHoldLargeStore)->ArgName("reuse")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// RecordAccess (batched:0) or batched recording (batched:1) while another
// thread takes metrics snapshots in a loop, of the same store (shared:1) or
// of a copy of it built the same way (shared:0: the same work on the other
// core, with no lock or memory in common).
void BM_RecordAccessWhileMetricsLoop(benchmark::State& bs) {
  auto st = warmState();
  auto other = bs.range(0) != 0 ? st : warmState();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> snapshots{0};
  std::thread reader([&] {
    qv::MetricsSnapshot m;
    while (!stop.load(std::memory_order_relaxed)) {
      other->MetricsInto(m);
      benchmark::DoNotOptimize(m);
      snapshots.fetch_add(1, std::memory_order_relaxed);
    }
  });
  recordAccessBatches(bs, *st, bs.range(1) != 0 ? Way::Batched : Way::ByValue);
  stop = true;
  reader.join();
  bs.counters["snapshots"] = static_cast<double>(snapshots.load());
}
BENCHMARK(BM_RecordAccessWhileMetricsLoop)
    ->ArgNames({"shared", "batched"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The machine's own share: the same rate while another thread only spins on
// its own data (no lock, no shared memory).
void BM_RecordAccessWhileSpinning(benchmark::State& bs) {
  auto st = warmState();
  std::atomic<bool> stop{false};
  std::thread other([&] {
    uint64_t x = 1;
    while (!stop.load(std::memory_order_relaxed)) {
      for (int i = 0; i < 1000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      benchmark::DoNotOptimize(x);
    }
  });
  recordAccessBatches(bs, *st);
  stop = true;
  other.join();
}
BENCHMARK(BM_RecordAccessWhileSpinning)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qv::bench::runWithRatios(argc, argv,
                                  {{"BM_RecordAccessWhileMetricsLoop/shared:1/batched:0", "BM_RecordAccess/reuse:0/chunk:4096"},
                                   {"BM_RecordAccessWhileMetricsLoop/shared:0/batched:0", "BM_RecordAccess/reuse:0/chunk:4096"},
                                   {"BM_RecordAccessWhileMetricsLoop/shared:1/batched:0", "BM_RecordAccessWhileMetricsLoop/shared:0/batched:0"},
                                   {"BM_RecordAccessBatched/chunk:4096", "BM_RecordAccess/reuse:0/chunk:4096"},
                                   {"BM_RecordAccessWhileMetricsLoop/shared:1/batched:1", "BM_RecordAccessBatched/chunk:4096"},
                                   {"BM_RecordAccessWhileMetricsLoop/shared:0/batched:1", "BM_RecordAccessBatched/chunk:4096"},
                                   {"BM_RecordAccessWhileSpinning", "BM_RecordAccess/reuse:0/chunk:4096"}});
}
