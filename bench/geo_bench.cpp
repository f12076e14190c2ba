// Slow GeoIP lookups (cache misses) per second through each reader: the
// lookup program run six times per address, and in-process database reads.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "geo/geo_resolver.h"
#include "ratio_report.h"

namespace {

const std::string kFixtures = QV_FIXTURES_DIR;

// 1024 distinct public addresses over the networks of the test databases
// (found in both, in one only, and in neither).
std::vector<std::string> addresses() {
  std::vector<std::string> out;
  for (const char* prefix : {"203.0.113.", "198.51.100.", "1.1.1.", "8.8.8."}) {
    for (int i = 0; i < 256; ++i) out.push_back(prefix + std::to_string(i));
  }
  return out;
}

void slowLookups(benchmark::State& state, qv::GeoReader reader) {
  qv::GeoResolverOptions opt;
  opt.database = kFixtures + "/geo/test-city.mmdb";
  opt.asnDatabase = kFixtures + "/geo/test-asn.mmdb";
  opt.lookupBinary = "/usr/bin/mmdblookup";
  // A cache of one entry and a rotation of distinct addresses: every lookup misses.
  opt.cacheSize = 1;
  opt.reader = reader;
  qv::GeoResolver resolver(opt);
  auto list = addresses();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(resolver.Lookup(list[i]));
    i = (i + 1) % list.size();
  }
  auto s = resolver.Summary();
  if (s.CacheHits != 0) state.SkipWithError("a lookup was answered from the cache");
  state.SetItemsProcessed(state.iterations());
}

void BM_GeoSlowLookupProgram(benchmark::State& state) { slowLookups(state, qv::GeoReader::Program); }
void BM_GeoSlowLookupLibrary(benchmark::State& state) { slowLookups(state, qv::GeoReader::Library); }

BENCHMARK(BM_GeoSlowLookupProgram)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GeoSlowLookupLibrary)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qv::bench::runWithRatios(argc, argv, {{"BM_GeoSlowLookupLibrary", "BM_GeoSlowLookupProgram"}});
}
