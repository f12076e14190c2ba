// Ratios between benchmarks of one run: the console report as usual, then one
// line per configured pair, "ratio <a> / <b> = <x>", from the rate counter
// each pair names, as measured in this same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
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

// The library's own display reporter (so --benchmark_format and
// --benchmark_color still apply), keeping every run's counters for the ratios.
// The ratio lines follow a console report on standard output; after a JSON or
// CSV report they go to standard error, so the report stays parseable.
class RatioReporter : public benchmark::BenchmarkReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios)
      : display_(benchmark::CreateDefaultDisplayReporter()), ratios_(std::move(ratios)) {}

  bool ReportContext(const Context& context) override { return display_->ReportContext(context); }

  void ReportRuns(const std::vector<Run>& runs) override {
    display_->ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      auto& kept = counters_[name];
      for (const auto& [k, c] : r.counters) kept.emplace(k, c.value);
    }
  }

  void Finalize() override {
    display_->Finalize();
    const bool console = dynamic_cast<benchmark::ConsoleReporter*>(display_.get()) != nullptr;
    std::ostream& out = console ? std::cout : std::cerr;
    for (const Ratio& q : ratios_) {
      out << "ratio " << q.numerator << " / " << q.denominator << " = ";
      const double* a = find(q.numerator, q.counter);
      const double* b = find(q.denominator, q.counter);
      if (a == nullptr || b == nullptr || *b == 0) {
        out << "n/a (" << q.counter << " not measured)\n";
      } else {
        char value[32];
        std::snprintf(value, sizeof value, "%.3f", *a / *b);
        out << value << " (" << q.counter << ")\n";
      }
    }
    out.flush();
  }

 private:
  const double* find(const std::string& name, const std::string& counter) const {
    auto it = counters_.find(name);
    if (it == counters_.end()) return nullptr;
    auto c = it->second.find(counter);
    return c == it->second.end() ? nullptr : &c->second;
  }

  std::unique_ptr<benchmark::BenchmarkReporter> display_;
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
