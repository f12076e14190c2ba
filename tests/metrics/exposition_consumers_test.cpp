// The populated exposition as real consumers read it: promtool and the Python
// Prometheus client parser; plus every catalogued family present.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "metrics/catalog.h"
#include "metrics/exposition.h"
#include "metrics/prom_writer.h"
#include "populated_state.h"

namespace qv {
namespace {

struct CommandOutput {
  // Stays -1 when the command could not be started or did not exit normally, which keeps both
  // apart from real exit codes.
  int status = -1;
  std::string text;
};

// The command goes through a shell, so callers may use redirection but must quote paths
// themselves. Error output is merged into the text so that failure messages can show it. A command
// the shell cannot find still gives an ordinary exit status, 127, and not -1.
CommandOutput runCommand(const std::string& cmd) {
  CommandOutput r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.text.append(buf, n);
  // pclose waits for the child and returns a wait status, not an exit code. WEXITSTATUS is
  // meaningful only after a normal exit, so death by a signal is reported as -1.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Renders the snapshot once for the whole suite and keeps it in three forms: the snapshot for
// expected values, the text for checks made here, and a file for the external programs. The tests
// only read the first two.
class PopulatedExposition : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    snap_ = new MetricsSnapshot(testing::populatedSnapshot());
    text_ = new std::string();
    WritePrometheus(*text_, "0.7.0", "1.palvexd13", *snap_);
    // The process id in the directory name keeps test processes running at the same time from
    // overwriting or removing each other's files.
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("qv-metrics-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test starts a program that reads it.
    std::ofstream(*dir_ / "metrics.prom") << *text_;
  }
  static void TearDownTestSuite() {
    // Must come before dir_ is deleted, since it still reads the path.
    std::filesystem::remove_all(*dir_);
    delete snap_;
    delete text_;
    delete dir_;
  }
  // Takes the text between the 7-character prefix and the last space: in `# TYPE ab gauge` that
  // space is at index 9, so 9 - 7 = 2 characters give `ab`. Histograms therefore show up here as
  // their separately typed parts.
  static std::set<std::string> typedNames() {
    std::set<std::string> names;
    std::istringstream in(*text_);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("# TYPE ", 0) != 0) continue;
      names.insert(line.substr(7, line.rfind(' ') - 7));
    }
    return names;
  }
  // Valid only between SetUpTestSuite and TearDownTestSuite, which allocate and free all three.
  static MetricsSnapshot* snap_;
  static std::string* text_;
  static std::filesystem::path* dir_;
};
MetricsSnapshot* PopulatedExposition::snap_ = nullptr;
std::string* PopulatedExposition::text_ = nullptr;
std::filesystem::path* PopulatedExposition::dir_ = nullptr;

TEST_F(PopulatedExposition, FixtureStoreRecordedEvents) {
  // Guards the premise of the other checks: the fixtures went through the store.
  ASSERT_GT(snap_->HTTP.TotalEvents, 0u);
  ASSERT_GT(snap_->WAF.TotalEvents, 0u);
  // The value checks below take the front element of this list, which requires it to be non-empty.
  ASSERT_FALSE(snap_->HTTPSeries.empty());
  ASSERT_FALSE(snap_->UpstreamSeries.empty());
}

TEST_F(PopulatedExposition, PromtoolFindsNoParseError) {
  auto r = runCommand("promtool check metrics < '" + (*dir_ / "metrics.prom").string() + "'");
  ASSERT_NE(r.status, -1) << "promtool did not run";
  // Exit status 3 and plain lines are lint opinions (naming style); parse
  // failures exit 1 and say "error".
  EXPECT_TRUE(r.status == 0 || r.status == 3) << r.text;
  EXPECT_EQ(r.text.find("error"), std::string::npos) << r.text;
}

TEST_F(PopulatedExposition, NoSeriesWrittenTwiceAndEveryNameAnnouncedBeforeItsSamples) {
  std::set<std::string> series, announced;
  std::istringstream in(*text_);
  int lineNo = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineNo;
    if (line.rfind("# HELP ", 0) == 0) {
      std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(announced.insert(name).second) << "second HELP for " << name << " at line " << lineNo;
      continue;
    }
    // Skips TYPE and other comment lines. An empty line is not skipped: it would give an empty
    // name and fail the announcement check.
    if (line.rfind("#", 0) == 0) continue;
    // Cutting at the last space drops the value but keeps spaces inside labels: `a{b="x y"} 3`
    // becomes `a{b="x y"}`. This relies on the value being the last field, with no timestamp after
    // it.
    std::string key = line.substr(0, line.rfind(' '));
    EXPECT_TRUE(series.insert(key).second) << "duplicate series " << key;
    std::string name = key.substr(0, key.find('{'));
    // The set is filled in reading order, so finding the name here proves that its HELP line came
    // earlier.
    EXPECT_TRUE(announced.count(name)) << "sample before HELP: " << line;
  }
}

TEST_F(PopulatedExposition, EveryCatalogFamilyPresentAndNothingElse) {
  auto names = typedNames();
  std::set<std::string> expected;
  // The catalog gives only base names and the text types the parts as counters, so neither reveals
  // which families are histograms. A new histogram has to be added here, or its base name is
  // reported missing and its parts unexpected.
  const std::set<std::string> histograms = {
      "quorvantil_http_request_duration_seconds", "quorvantil_upstream_response_duration_seconds",
      "quorvantil_http_request_length_bytes",     "quorvantil_http_bytes_sent",
      "quorvantil_http_body_bytes_sent",          "quorvantil_waf_anomaly_score"};
  for (const auto& [group, list] : MetricCatalog())
    for (const auto& n : list) {
      if (histograms.count(n)) {
        for (const char* suffix : {"_bucket", "_sum", "_count"}) expected.insert(n + suffix);
      } else {
        expected.insert(n);
      }
    }
  // Written but deliberately not catalogued.
  for (const char* n : {"quorvantil_http_waf_block_status_total", "quorvantil_http_bytes_sent_total",
                        "quorvantil_http_body_bytes_sent_total", "quorvantil_http_request_length_bytes_total"}) {
    // Fails if one of these names is later catalogued, so the exception list cannot silently go
    // stale.
    EXPECT_EQ(expected.count(n), 0u) << n;
    expected.insert(n);
  }
  for (const auto& n : expected) EXPECT_TRUE(names.count(n)) << "missing family " << n;
  for (const auto& n : names) EXPECT_TRUE(expected.count(n)) << "unexpected family " << n;
}

TEST_F(PopulatedExposition, PythonClientParsesValues) {
  // Prints one `name|labels|value` line per sample. Sorting the labels makes the lookup keys
  // independent of the order written, and repr keeps enough digits for the double to be read back
  // exactly.
  const char* script = R"PY(
import sys
from prometheus_client.parser import text_string_to_metric_families
text = open(sys.argv[1]).read()
for fam in text_string_to_metric_families(text):
    for s in fam.samples:
        labels = ",".join(k + "=" + v for k, v in sorted(s.labels.items()))
        print(s.name + "|" + labels + "|" + repr(float(s.value)))
)PY";
  std::ofstream(*dir_ / "parse.py") << script;
  // The Debian interpreter carries the packaged client library.
  std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  auto r = runCommand(python + " '" + (*dir_ / "parse.py").string() + "' '" + (*dir_ / "metrics.prom").string() + "'");
  ASSERT_EQ(r.status, 0) << r.text;
  std::map<std::string, double> values;
  std::istringstream in(r.text);
  size_t samples = 0;
  for (std::string line; std::getline(in, line);) {
    // The first two fields together form the key, so a sample without labels is stored as `name|`.
    // Splitting at the last bar still isolates the value if a label contains a bar.
    auto a = line.find('|'), b = line.rfind('|');
    values[line.substr(0, b)] = std::stod(line.substr(b + 1));
    (void)a;
    // Counted apart from the map, where samples with equal keys would collapse into one entry.
    ++samples;
  }
  size_t written = 0;
  std::istringstream text(*text_);
  for (std::string line; std::getline(text, line);)
    if (!line.empty() && line[0] != '#') ++written;
  EXPECT_EQ(samples, written) << "the parser saw a different number of samples";

  // The client names counter samples with a "_total" suffix, adding it where
  // the written name lacks one (histogram _bucket/_sum/_count counters).
  auto value = [&](const std::string& key) {
    auto it = values.find(key);
    if (it != values.end()) return it->second;
    // The suffix belongs before the bar, so `x_count|` is retried as `x_count_total|`.
    auto bar = key.find('|');
    it = values.find(key.substr(0, bar) + "_total" + key.substr(bar));
    // A missing key gives -1, which none of the expected values below equals, so an absent sample
    // fails its check.
    return it != values.end() ? it->second : -1.0;
  };
  const auto& s = *snap_;
  EXPECT_EQ(value("quorvantil_agent_build_info|build=1.palvexd13,version=0.7.0"), 1);
  EXPECT_EQ(value("quorvantil_access_events_total|"), static_cast<double>(s.HTTP.TotalEvents));
  EXPECT_EQ(value("quorvantil_waf_events_total|"), static_cast<double>(s.WAF.TotalEvents));
  // The literal numbers here and below have to match what populatedSnapshot() puts in.
  EXPECT_EQ(value("quorvantil_nginx_http_requests_total|"), 2500001);
  EXPECT_EQ(value("quorvantil_nginx_connections_accepted_total|"), 1200000);
  EXPECT_EQ(value("quorvantil_upstream_health_latency_seconds|peer=127.0.0.1:8080,upstream=app"), 0.042);
  EXPECT_EQ(value("quorvantil_upstream_health_status|peer=127.0.0.1:8080,upstream=app"), 503);
  EXPECT_EQ(value("quorvantil_upstream_inventory_peers|upstream=empty"), 0);
  EXPECT_EQ(value("quorvantil_http_request_duration_seconds_count|"), static_cast<double>(s.HTTP.RequestTime.Count));
  // Buckets are cumulative, so the `+Inf` bucket must equal the total count.
  EXPECT_EQ(value("quorvantil_http_request_duration_seconds_bucket|le=+Inf"),
            static_cast<double>(s.HTTP.RequestTime.Count));
  EXPECT_DOUBLE_EQ(value("quorvantil_http_request_duration_seconds_sum|"), s.HTTP.RequestTime.Sum);
  EXPECT_EQ(value("quorvantil_http_error_ratio|"),
            static_cast<double>(s.HTTP.ErrorEvents) / static_cast<double>(s.HTTP.TotalEvents));
  EXPECT_EQ(value("quorvantil_generated_config_last_modified_timestamp_seconds|"), 1781520644);
  // Keys list labels alphabetically, as the script prints them: method, server, status_class.
  const auto& first = s.HTTPSeries.front();
  EXPECT_EQ(value("quorvantil_http_requests_total|method=" + first.Method + ",server=" + first.ServerName +
                   ",status_class=" + first.StatusClass),
            static_cast<double>(first.Requests));
  int coverage = 0;
  // The bar in the prefix keeps out longer names that merely begin the same way. Only series with
  // value 1 count, so one written as 0 lowers the total.
  for (const auto& [k, v] : values)
    if (k.rfind("quorvantil_metric_coverage|", 0) == 0 && v == 1) ++coverage;
  EXPECT_EQ(coverage, 12);
}

}  // namespace
}  // namespace qv
