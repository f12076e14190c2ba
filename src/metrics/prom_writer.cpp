/*
 * Renders metrics as Prometheus text appended to a caller-owned string. A sample goes out as
 * optional HELP and TYPE lines, then name, labels and value; histograms reuse the same helpers for
 * their bucket, sum and count series. The SeenNames passed through the calls decides whether the
 * header lines are written, so it must accompany one output from start to end: sharing it with a
 * second output would leave that one without headers for names already seen.
 */
#include "metrics/prom_writer.h"

#include <charconv>
#include <cmath>

namespace qv {

bool SeenNames::insert(std::string_view name) {
  // Shortcut for runs of samples of one metric, which skips the set lookup. The empty check
  // matters because last_ may be empty before any insert, and a first empty name would otherwise
  // pass for a repeat.
  if (name == last_ && !last_.empty()) return false;
  last_.assign(name);
  if (names_.find(name) != names_.end()) return false;
  names_.emplace(name);
  return true;
}

bool SeenNames::contains(std::string_view name) const { return names_.find(name) != names_.end(); }

namespace {

// Decimal exponent of the shortest scientific form ("1.5e+07" -> 7).
int exponentOf(const char* first, const char* last) {
  const char* e = first;
  while (e < last && *e != 'e') ++e;
  int exp = 0;
  // from_chars rejects a leading plus but accepts a minus, so only the plus is skipped: "1e-05" is
  // parsed from "-05" and gives -5.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), last, exp);
  return exp;
}

void appendAnnouncement(std::string& out, SeenNames& seen, std::string_view name, std::string_view help,
                        std::string_view type) {
  if (!seen.insert(name)) return;
  out.append("# HELP ").append(name).push_back(' ');
  out.append(help).push_back('\n');
  out.append("# TYPE ").append(name).push_back(' ');
  out.append(type).push_back('\n');
}

void appendEscaped(std::string& out, std::string_view v) {
  size_t start = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c != '\\' && c != '"' && c != '\n') continue;
    // Copies the pending run of plain characters in one go, then writes the escape; start moves
    // past the character just replaced.
    out.append(v.data() + start, i - start);
    out.push_back('\\');
    out.push_back(c == '\n' ? 'n' : c);
    start = i + 1;
  }
  out.append(v.data() + start, v.size() - start);
}

void appendPair(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append("=\"");
  appendEscaped(out, value);
  out.push_back('"');
}

void appendSampleEnd(std::string& out, double value) {
  out.push_back(' ');
  appendPromValue(out, value);
  out.push_back('\n');
}

}  // namespace

void appendPromValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  // Whole numbers below one million (most counters) are their integer digits.
  if (v > -1e6 && v < 1e6 && v == static_cast<double>(static_cast<int64_t>(v)) && !(v == 0 && std::signbit(v))) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    out.append(buf, r.ptr);
    return;
  }
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  int exp = exponentOf(buf, sci.ptr);
  // Exponents from -4 to 5 use plain decimals: 0.0001 stays "0.0001", while 0.00001 becomes
  // "1e-05" and 1000000 becomes "1e+06". The exponent has to be read first, as the fixed form
  // overwrites buf.
  if (v == 0 || (exp >= -4 && exp < 6)) {
    auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, fixed.ptr);
    return;
  }
  out.append(buf, sci.ptr);
}

std::string formatPromValue(double v) {
  std::string s;
  appendPromValue(s, v);
  return s;
}

std::string promEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  appendEscaped(out, value);
  return out;
}

void writeMetric(std::string& out, SeenNames& seen, std::string_view name, std::string_view help,
                 std::string_view type, double value, const PromLabels* labels) {
  appendAnnouncement(out, seen, name, help, type);
  out.append(name);
  if (labels != nullptr && !labels->empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : *labels) {
      if (!first) out.push_back(',');
      first = false;
      appendPair(out, k, v);
    }
    out.push_back('}');
  }
  appendSampleEnd(out, value);
}

// Null yields an empty set, so the result can be extended without a null check.
PromLabels copyLabels(const PromLabels* labels) {
  if (labels == nullptr) return {};
  return *labels;
}

// The strings are written verbatim as `le` values when used as a bucketList. "+Inf" is absent
// because emitHistogramValues adds it.
std::vector<std::string> bucketLabels() {
  return {"0.001", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10"};
}

std::vector<std::string> sizeBucketLabels() {
  return {"128", "512", "1024", "4096", "16384", "65536", "262144", "1048576", "4194304", "16777216"};
}

std::vector<std::string> scoreBucketLabels() {
  return {"1", "2", "3", "4", "5", "10", "20", "30", "50", "100"};
}

// Counts must already be cumulative, in bucketList order, with one extra entry at the end for
// "+Inf"; nothing is summed here, and missing entries are written as 0.
void emitHistogramValues(std::string& out, SeenNames& seen, std::string_view name, std::string_view help,
                         const PromLabels* labels, const std::vector<std::string>& bucketList,
                         const std::vector<uint64_t>& cumulative, double sum, uint64_t count) {
  // Every bucket sample carries the caller's labels with `le` set in its sorted
  // place; the pairs before and after it are rendered once for all buckets.
  std::string before, after;
  if (labels != nullptr) {
    for (const auto& [k, v] : *labels) {
      // A caller's own `le` would duplicate the one set for each bucket.
      if (k == "le") continue;
      std::string& part = std::string_view(k) < std::string_view("le") ? before : after;
      appendPair(part, k, v);
      // With labels a="1" and z="2", before is `a="1",` and after is `z="2"`, giving
      // `{a="1",le="0.5",z="2"}`.
      part.push_back(',');
    }
  }
  if (!after.empty()) after.pop_back();  // no comma after the last pair

  std::string metric(name);
  const size_t base = metric.size();
  metric.append("_bucket");
  std::string helpText(help);
  const size_t helpBase = helpText.size();
  helpText.append(" bucket");
  appendAnnouncement(out, seen, metric, helpText, "counter");
  // Runs one step past the list to write the "+Inf" bucket.
  for (size_t i = 0; i <= bucketList.size(); ++i) {
    std::string_view le = i < bucketList.size() ? std::string_view(bucketList[i]) : std::string_view("+Inf");
    out.append(metric).push_back('{');
    out.append(before);
    appendPair(out, "le", le);
    if (!after.empty()) out.append(",").append(after);
    out.push_back('}');
    appendSampleEnd(out, i < cumulative.size() ? static_cast<double>(cumulative[i]) : 0.0);
  }

  // Cutting back to the base length drops the old suffix and reuses the buffer.
  metric.resize(base);
  metric.append("_sum");
  helpText.resize(helpBase);
  helpText.append(" sum");
  writeMetric(out, seen, metric, helpText, "counter", sum, labels);

  metric.resize(base);
  metric.append("_count");
  helpText.resize(helpBase);
  helpText.append(" count");
  writeMetric(out, seen, metric, helpText, "counter", static_cast<double>(count), labels);
}

}  // namespace qv
