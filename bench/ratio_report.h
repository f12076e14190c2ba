// Ratios between benchmarks of one run: the console report as usual, then one
// line per configured pair, "ratio <a> / <b> = <x>", from the rate counter
// each pair names, as measured in this same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::bench {

// One ratio: the counter `counter` of benchmark `numerator` divided by the
// same counter of `denominator`. Benchmarks are named by function and
// arguments ("BM_RecordAccess/reuse:1"). With repetitions each side is the
// median of its runs; run with --benchmark_enable_random_interleaving=true
// as well, so that a noisy stretch of the machine does not fall on one side.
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
      if (r.error_occurred) continue;
      // Single runs are kept; of the aggregates only the library's median,
      // which is all there is with --benchmark_report_aggregates_only.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      auto& kept = (median ? medians_ : counters_)[name];
      for (const auto& [k, c] : r.counters) kept[k].push_back(c.value);
    }
  }

  void Finalize() override {
    display_->Finalize();
    const bool console = dynamic_cast<benchmark::ConsoleReporter*>(display_.get()) != nullptr;
    std::ostream& out = console ? std::cout : std::cerr;
    for (const Ratio& q : ratios_) {
      out << "ratio " << q.numerator << " / " << q.denominator << " = ";
      const auto a = median(q.numerator, q.counter);
      const auto b = median(q.denominator, q.counter);
      if (!a || !b || *b == 0) {
        out << "n/a (" << q.counter << " not measured)\n";
      } else {
        char value[32];
        std::snprintf(value, sizeof value, "%.3f", *a / *b);
        out << value << " (" << q.counter;
        if (repeated(q.numerator, q.counter)) out << ", medians of repeated runs";
        out << ")\n";
      }
    }
    out.flush();
  }

 private:
  // The median of a counter over the runs of one benchmark (the mean of
  // the middle two for an even count); none when it was not measured.
  std::optional<double> median(const std::string& name, const std::string& counter) const {
    if (auto m = medians_.find(name); m != medians_.end()) {
      if (auto c = m->second.find(counter); c != m->second.end() && !c->second.empty()) return c->second.front();
    }
    auto it = counters_.find(name);
    if (it == counters_.end()) return std::nullopt;
    auto c = it->second.find(counter);
    if (c == it->second.end() || c->second.empty()) return std::nullopt;
    std::vector<double> v = c->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  std::unique_ptr<benchmark::BenchmarkReporter> display_;
  std::vector<Ratio> ratios_;
  // True when a benchmark ran more than once.
  bool repeated(const std::string& name, const std::string& counter) const {
    if (medians_.count(name) != 0) return true;
    auto it = counters_.find(name);
    return it != counters_.end() && it->second.count(counter) != 0 && it->second.at(counter).size() > 1;
  }

  std::map<std::string, std::map<std::string, std::vector<double>>> counters_;
  std::map<std::string, std::map<std::string, std::vector<double>>> medians_;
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
