// Ratios between benchmarks of one run: the console report as usual, then one
// line per configured pair, "ratio <a> / <b> = <x>", from the rate counter
// each pair names, as measured in this same run.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qv::bench {

// One ratio: the counter `counter` of benchmark `numerator` divided by the
// same counter of `denominator`. Benchmarks are named by function and
// arguments ("BM_RecordAccess/reuse:1"); the first run of each name counts.
struct Ratio {
  std::string numerator;
  std::string denominator;
  std::string counter = "items_per_second";
};

// The console reporter, keeping every run's counters for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, as the library's own reporter does by default.
  explicit RatioReporter(std::vector<Ratio> ratios)
      : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None), ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      auto& kept = counters_[name];
      for (const auto& [k, c] : r.counters) kept.emplace(k, c.value);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Ratio& q : ratios_) {
      const double* a = find(q.numerator, q.counter);
      const double* b = find(q.denominator, q.counter);
      if (a == nullptr || b == nullptr || *b == 0) {
        std::printf("ratio %s / %s = n/a (%s not measured)\n", q.numerator.c_str(), q.denominator.c_str(),
                    q.counter.c_str());
      } else {
        std::printf("ratio %s / %s = %.3f (%s)\n", q.numerator.c_str(), q.denominator.c_str(), *a / *b,
                    q.counter.c_str());
      }
    }
    std::fflush(stdout);
  }

 private:
  const double* find(const std::string& name, const std::string& counter) const {
    auto it = counters_.find(name);
    if (it == counters_.end()) return nullptr;
    auto c = it->second.find(counter);
    return c == it->second.end() ? nullptr : &c->second;
  }

  std::vector<Ratio> ratios_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

// The benchmark main: runs what the command line selects and prints the ratios.
inline int runWithRatios(int argc, char** argv, std::vector<Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace qv::bench
