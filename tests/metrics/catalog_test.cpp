// The catalog and the exposition against each other: every family written is
// declared once with the type and help it is written with, and catalogued under
// its group unless declared unlisted; every catalogued family is written.
#include "metrics/catalog.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "metrics/exposition.h"
#include "metrics/family_table.h"
#include "populated_state.h"

namespace qv {
namespace {

// One name as the exposition announces it, with its sample count.
struct Announced {
  // An entry can be created by any line that mentions the name, so a sample with no HELP or TYPE
  // line leaves these two empty.
  std::string help, type;
  size_t samples = 0;
};

// Both header prefixes are 7 characters long, so the name starts at index 7 and runs to the next
// space, and the rest is the help or the type. Indexing the map merges HELP, TYPE and sample lines
// of one name, in whatever order they come.
std::map<std::string, Announced> announcedNames(const std::string& text) {
  std::map<std::string, Announced> names;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool help = line.rfind("# HELP ", 0) == 0;
    if (help || line.rfind("# TYPE ", 0) == 0) {
      size_t end = line.find(' ', 7);
      (help ? names[line.substr(7, end - 7)].help : names[line.substr(7, end - 7)].type) = line.substr(end + 1);
    } else if (!line.empty() && line[0] != '#') {
      // The name ends at a brace or a space, whichever comes first, so `x{a="1"} 3` and `x 3` both
      // count towards `x`.
      ++names[line.substr(0, line.find_first_of("{ "))].samples;
    }
  }
  return names;
}

// The names a declared family is announced under, each with its help and type.
std::map<std::string, Announced> expectedNames(const MetricFamily& f) {
  std::string name(f.name), help(f.help);
  switch (f.type) {
    case MetricType::Counter:
      return {{name, {help, "counter"}}};
    case MetricType::Gauge:
      return {{name, {help, "gauge"}}};
    case MetricType::Histogram:
      // A histogram has no entry under its own name. The exposition announces its three parts as
      // separate counters, each with a word added to the help text.
      return {{name + "_bucket", {help + " bucket", "counter"}},
              {name + "_sum", {help + " sum", "counter"}},
              {name + "_count", {help + " count", "counter"}}};
  }
  // Reached only for a type value that no case handles; such a family then contributes no expected
  // names.
  return {};
}

// Announced name -> the declared family it belongs to, with the expected help and type.
struct Declared {
  // Borrowed from metricFamilies(), not owned, so the family must outlive the map that holds this
  // entry.
  const MetricFamily* family;
  Announced expected;
};

// Histograms are expanded before insertion, so a histogram `x` also collides with a plain counter
// named `x_sum`. On a collision emplace keeps the first family, and the test goes on with a
// recorded failure.
std::map<std::string, Declared> declaredNames() {
  std::map<std::string, Declared> names;
  for (const MetricFamily* f : metricFamilies())
    for (auto& [name, expected] : expectedNames(*f))
      EXPECT_TRUE(names.emplace(name, Declared{f, expected}).second) << "declared twice: " << name;
  return names;
}

// The time is a constant, so the call passes no wall-clock value to the writer.
std::string render(const MetricsSnapshot& s) {
  std::string out;
  WritePrometheusAt(out, "0.7.0", "1.palvexd13", s, Time::fromUnix(1900000000));
  return out;
}

// Built on the first call and then shared by the tests in this program; callers get a const
// reference.
const MetricsSnapshot& populated() {
  static const MetricsSnapshot s = testing::populatedSnapshot();
  return s;
}

MetricsSnapshot emptySnapshot() {
  MetricsSnapshot s;
  s.HTTP = newAccessSummary();
  s.WAF = newWAFSummary();
  return s;
}

TEST(metricFamilies, ExpositionWritesOnlyDeclaredFamiliesWithTheirTypeAndHelp) {
  const auto declared = declaredNames();
  struct Case {
    const char* state;
    MetricsSnapshot snap;
    // The reverse check, declared but not written, runs only where this is true; the other checks
    // run for both states.
    bool everyFamilyHasSamples;
  } cases[] = {{"populated", populated(), true}, {"empty", emptySnapshot(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const auto announced = announcedNames(render(c.snap));
    for (const auto& [name, a] : announced) {
      auto it = declared.find(name);
      if (it == declared.end()) {
        ADD_FAILURE() << "written but not declared: " << name;
        // The iterator is the end of the map here, so the comparisons below must not be reached.
        continue;
      }
      EXPECT_EQ(a.help, it->second.expected.help) << name;
      EXPECT_EQ(a.type, it->second.expected.type) << name;
      // A family is announced only together with its samples.
      EXPECT_GT(a.samples, 0u) << name;
    }
    if (!c.everyFamilyHasSamples) continue;
    for (const auto& [name, d] : declared) EXPECT_TRUE(announced.count(name)) << "declared but not written: " << name;
  }
}

TEST(MetricCatalog, ListsEveryWrittenFamilyUnderItsGroupAndOnlyThose) {
  std::map<std::string, std::string> groupOf;
  for (const auto& [group, names] : MetricCatalog())
    for (const auto& n : names) EXPECT_TRUE(groupOf.emplace(n, group).second) << "catalogued twice: " << n;

  const auto declared = declaredNames();
  const auto announced = announcedNames(render(populated()));
  std::set<std::string> written;  // family names, histograms by their base name
  for (const auto& [name, a] : announced) {
    auto it = declared.find(name);
    // Fatal, unlike the other checks in this loop, because the next line dereferences the
    // iterator.
    ASSERT_NE(it, declared.end()) << name;
    const MetricFamily& f = *it->second.family;
    // The three parts of a histogram lead back to one family, so the set keeps a single base name,
    // which is the form the catalog lists.
    written.emplace(f.name);
    auto listed = groupOf.find(std::string(f.name));
    // An empty group marks a family as unlisted: it must be absent from the catalog even though it
    // is written.
    if (f.group.empty())
      EXPECT_EQ(listed, groupOf.end()) << "declared unlisted but catalogued: " << f.name;
    else if (listed == groupOf.end())
      ADD_FAILURE() << "written but not catalogued: " << f.name;
    else
      EXPECT_EQ(listed->second, f.group) << f.name;
  }
  for (const auto& [name, group] : groupOf) EXPECT_TRUE(written.count(name)) << "catalogued but not written: " << name;
}

TEST(MetricCatalog, GroupsAndNames) {
  auto cat = MetricCatalog();
  std::set<std::string> groups;
  for (const auto& [g, names] : cat) groups.insert(g);
  // Compares the whole set, so adding, removing or renaming a group means changing this list as
  // well.
  ASSERT_EQ(groups, (std::set<std::string>{"agent", "nginx_stub_status", "http_access_log", "tls",
                                           "http_zone_emulation", "upstream_from_access_log", "cache",
                                           "waf_modsecurity_audit", "logs", "config_runtime", "active_health",
                                           "security_insights", "metric_coverage", "geoip", "processes"}));
  // Names are unique across groups and all carry the agent prefix.
  std::set<std::string> all;
  for (const auto& [g, names] : cat)
    for (const auto& n : names) {
      EXPECT_TRUE(n.rfind("quorvantil_", 0) == 0) << n;
      EXPECT_TRUE(all.insert(n).second) << "duplicate " << n;
    }
  // Histograms are listed by base name only.
  for (const auto& n : all) {
    EXPECT_FALSE(n.ends_with("_bucket")) << n;
    EXPECT_FALSE(n.ends_with("_count")) << n;
  }
  EXPECT_EQ(cat.at("agent"),
            (std::vector<std::string>{"quorvantil_agent_build_info", "quorvantil_agent_uptime_seconds"}));
  EXPECT_EQ(cat.at("processes").back(), "quorvantil_host_nginx_workers");
  // Index 13 is the fourteenth name, so the check depends on order: a name inserted earlier in
  // this group shifts it.
  EXPECT_EQ(cat.at("waf_modsecurity_audit")[13], "quorvantil_waf_anomaly_score");
}

TEST(MetricCatalog, FreshMapPerCall) {
  auto a = MetricCatalog();
  auto b = MetricCatalog();
  EXPECT_EQ(a, b);
  // One change inside a group and one to the map itself; if either reached shared state, the later
  // call would differ from `b`.
  a["agent"].push_back("changed");
  a.erase("tls");
  auto c = MetricCatalog();
  EXPECT_EQ(c, b);
}

}  // namespace
}  // namespace qv
