/*
 * Pins down the text format at the level of single samples. Values pass through formatPromValue,
 * label values through promEscape, and writeMetric joins them under a HELP and TYPE announcement;
 * emitHistogram and emitHistogramCustom spread one histogram over bucket, sum and count samples. A
 * SeenNames object carries the announced names from call to call, so one such object belongs to
 * one output text. Expected texts are written out in full where order and spacing matter.
 */
#include "metrics/prom_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "telemetry/histogram.h"

namespace qv {
namespace {

// Prints the fewest digits that still read back as the same double, hence 17 digits for 0.1 + 0.2.
// The table marks where the notation changes: 999999 and 0.0001 are plain, 1e6 and 0.00001 take an
// exponent of at least two digits. The literal 9007199254740993 is 2^53 + 1, which no double can
// hold, so it prints as its neighbour ending in 992.
TEST(PromValue, ShortestDigitsPlainOrExponentForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {12, "12"},
      {-3, "-3"},
      {0.5, "0.5"},
      {0.25, "0.25"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {2.5e9, "2.5e+09"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {48.5, "48.5"},
      {0.042, "0.042"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Comparing text covers NaN and negative zero, which a comparison of doubles could not tell
  // apart from failure or from 0.
  for (const auto& c : cases) EXPECT_EQ(formatPromValue(c.v), c.want) << c.want;
}

TEST(PromEscape, EscapesBackslashQuoteAndLineFeedOnly) {
  // Three characters become six. If the escaping were done in separate passes, the backslash would
  // have to go first, or the backslashes added for quote and line feed would be doubled.
  EXPECT_EQ(promEscape("\"\\\n"), "\\\"\\\\\\n");
  EXPECT_EQ(promEscape("a\\nb"), "a\\\\nb");  // a literal backslash-n is not a line feed
  // Tabs, carriage returns, UTF-8 and even a byte that is not valid UTF-8 pass through unchanged.
  EXPECT_EQ(promEscape("tab\tcr\r\xc3\xa9\xff"), "tab\tcr\r\xc3\xa9\xff");
  EXPECT_EQ(promEscape(""), "");
}

// A null label pointer and an empty label map give the same result, a bare name without "{}".
TEST(WriteMetric, NoBracesWithoutLabels) {
  std::string out;
  SeenNames seen;
  PromLabels empty;
  writeMetric(out, seen, "quorvantil_nginx_up", "Status", "gauge", 1, nullptr);
  writeMetric(out, seen, "quorvantil_nginx_other", "Other", "gauge", 2, &empty);
  EXPECT_EQ(out,
            "# HELP quorvantil_nginx_up Status\n# TYPE quorvantil_nginx_up gauge\nquorvantil_nginx_up 1\n"
            "# HELP quorvantil_nginx_other Other\n# TYPE quorvantil_nginx_other gauge\nquorvantil_nginx_other 2\n");
}

// Label names are sorted by byte, so "Zed" comes before the lower-case names, and a label with an
// empty value is still written. The help text is copied as it stands, without the escaping that
// label values get.
TEST(WriteMetric, SortsLabelNamesAndEscapesValues) {
  std::string out;
  SeenNames seen;
  PromLabels labels{{"server", "a"}, {"status_class", "2xx"}, {"method", "GET"}, {"empty", ""},
                    {"Zed", "q\"\\\n"}};
  writeMetric(out, seen, "m", "help with \"quotes\" \\ kept", "counter", 3, &labels);
  EXPECT_EQ(out,
            "# HELP m help with \"quotes\" \\ kept\n# TYPE m counter\n"
            "m{Zed=\"q\\\"\\\\\\n\",empty=\"\",method=\"GET\",server=\"a\",status_class=\"2xx\"} 3\n");
  // The caller's labels are untouched.
  EXPECT_EQ(labels.size(), 5u);
  EXPECT_EQ(labels.at("Zed"), "q\"\\\n");
}

// The third call comes with another help text and type, but "first" is already in seen, so just
// its sample is written. The first announcement of a name therefore decides its type for the whole
// text.
TEST(WriteMetric, AnnouncesEachNameOnceEvenWhenInterleaved) {
  std::string out;
  SeenNames seen;
  PromLabels a{{"x", "1"}}, b{{"x", "2"}};
  writeMetric(out, seen, "first", "F", "counter", 1, &a);
  writeMetric(out, seen, "second", "S", "gauge", 2, nullptr);
  writeMetric(out, seen, "first", "F changed", "gauge", 3, &b);
  EXPECT_EQ(out,
            "# HELP first F\n# TYPE first counter\nfirst{x=\"1\"} 1\n"
            "# HELP second S\n# TYPE second gauge\nsecond 2\n"
            "first{x=\"2\"} 3\n");
  EXPECT_TRUE(seen.contains("first"));
  EXPECT_TRUE(seen.contains("second"));
  EXPECT_FALSE(seen.contains("third"));
}

// Changing the copy must leave the source alone, and a null source gives an empty map instead of a
// failure.
TEST(CopyLabels, IndependentCopy) {
  PromLabels src{{"a", "1"}};
  PromLabels copy = copyLabels(&src);
  copy["b"] = "2";
  copy["a"] = "changed";
  EXPECT_EQ(src, (PromLabels{{"a", "1"}}));
  EXPECT_TRUE(copyLabels(nullptr).empty());
}

// Keys are compared as unsigned bytes: "10" and "25" come before "5", "B" before "b", and the
// two-byte letter starting with 0xC3 comes last. The source map has no order of its own, so stable
// output depends on this sort.
TEST(SortedStringMap, ByteOrderNotNumericOrCaseFolded) {
  std::unordered_map<std::string, uint64_t> m{{"5", 1}, {"10", 1}, {"25", 1}, {"b", 1}, {"B", 1}, {"\xc3\xa9", 1}};
  EXPECT_EQ(sortedStringMap(m), (std::vector<std::string>{"10", "25", "5", "B", "b", "\xc3\xa9"}));
}

TEST(BucketLists, LabelsMatchHistogramBounds) {
  auto expectMatches = [](const std::vector<std::string>& labels, const Histogram& h) {
    // The histogram has one bucket more than the label list, which ends at the last finite bound;
    // +Inf is written separately. ASSERT leaves just this lambda, so the other two pairs are still
    // checked.
    ASSERT_EQ(labels.size() + 1, h.Buckets.size());
    for (const auto& l : labels) EXPECT_TRUE(h.Buckets.contains(l)) << l;
  };
  expectMatches(bucketLabels(), newHistogram());
  expectMatches(sizeBucketLabels(), newSizeHistogram());
  expectMatches(scoreBucketLabels(), newScoreHistogram());
  EXPECT_EQ(bucketLabels().front(), "0.001");
  EXPECT_EQ(sizeBucketLabels().back(), "16777216");
  EXPECT_EQ(scoreBucketLabels()[5], "10");
}

TEST(EmitHistogram, FirstUnlabelledHistogramAnnouncesThreeFamilies) {
  Histogram h = newHistogram();
  observe(h, 0.3);
  observe(h, 0.002);
  observe(h, 12);
  std::string out;
  SeenNames seen;
  emitHistogram(out, seen, "quorvantil_http_request_duration_seconds", "HTTP request duration from nginx access log",
                nullptr, h);
  const std::string n = "quorvantil_http_request_duration_seconds";
  std::string want = "# HELP " + n + "_bucket HTTP request duration from nginx access log bucket\n# TYPE " + n +
                     "_bucket counter\n";
  const char* les[] = {"0.001", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                       "0.5",   "1",     "2.5",  "5",     "10",   "+Inf"};
  // Cumulative counts for 0.3, 0.002 and 12: the 0.002 shows from 0.005 on, the 0.3 from 0.5 on,
  // and 12 is above the last bound of 10, so it appears in +Inf alone.
  const int counts[] = {0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3};
  for (int i = 0; i < 13; ++i) want += n + "_bucket{le=\"" + les[i] + "\"} " + std::to_string(counts[i]) + "\n";
  want += "# HELP " + n + "_sum HTTP request duration from nginx access log sum\n# TYPE " + n + "_sum counter\n";
  // Added in the order of the observe calls, because another order could change the last digit of
  // a double sum.
  want += n + "_sum " + formatPromValue(0.3 + 0.002 + 12) + "\n";
  want += "# HELP " + n + "_count HTTP request duration from nginx access log count\n# TYPE " + n +
          "_count counter\n";
  want += n + "_count 3\n";
  EXPECT_EQ(out, want);
}

TEST(EmitHistogram, LabelledHistogramPlacesLeInSortedOrderAndSkipsRepeatAnnouncements) {
  Histogram h = newHistogram();
  std::string out;
  SeenNames seen;
  emitHistogram(out, seen, "d", "D", nullptr, h);
  // The text is dropped but seen is kept, which is why the next call must produce samples without
  // a single comment line.
  out.clear();
  PromLabels labels{{"status_class", "2xx"}, {"server", "a"}, {"method", "GET"}, {"a", "first"}};
  // A value equal to a bound counts in that bucket, so le="0.5" stays 0 while the buckets from
  // le="1" up hold 1.
  observe(h, 1);
  emitHistogram(out, seen, "d", "D", &labels, h);
  EXPECT_EQ(out.find("# "), std::string::npos) << out;
  EXPECT_NE(out.find("d_bucket{a=\"first\",le=\"0.5\",method=\"GET\",server=\"a\",status_class=\"2xx\"} 0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("d_bucket{a=\"first\",le=\"+Inf\",method=\"GET\",server=\"a\",status_class=\"2xx\"} 1\n"),
            std::string::npos);
  EXPECT_NE(out.find("d_sum{a=\"first\",method=\"GET\",server=\"a\",status_class=\"2xx\"} 1\n"), std::string::npos);
  EXPECT_NE(out.find("d_count{a=\"first\",method=\"GET\",server=\"a\",status_class=\"2xx\"} 1\n"), std::string::npos);
  // The bucket label must not leak into the caller's map, since the same labels are used again for
  // other samples.
  EXPECT_EQ(labels.count("le"), 0u);

  // Labels that all sort before or all after "le".
  out.clear();
  // The two ends of the merge: "le" goes after the last label in one case and before the first in
  // the other.
  PromLabels onlyBefore{{"a", "1"}}, onlyAfter{{"z", "2"}};
  emitHistogram(out, seen, "d", "D", &onlyBefore, h);
  emitHistogram(out, seen, "d", "D", &onlyAfter, h);
  EXPECT_NE(out.find("d_bucket{a=\"1\",le=\"10\"} 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("d_bucket{le=\"10\",z=\"2\"} 1\n"), std::string::npos) << out;
}

// In bucket samples the bound wins over a caller's "le", as a label name may appear once per
// sample.
TEST(EmitHistogram, CallerLeLabelIsReplacedByBucketLabel) {
  Histogram h = newScoreHistogram();
  std::string out;
  SeenNames seen;
  PromLabels labels{{"le", "bogus"}, {"x", "y"}};
  emitHistogramCustom(out, seen, "s", "S", &labels, h, scoreBucketLabels());
  EXPECT_NE(out.find("s_bucket{le=\"100\",x=\"y\"} 0\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("s_bucket{le=\"bogus\""), std::string::npos);
  // _sum and _count keep the caller's labels unchanged.
  EXPECT_NE(out.find("s_sum{le=\"bogus\",x=\"y\"} 0\n"), std::string::npos);
}

// The stored counts are taken as already cumulative and written as they are. So 512 prints 0
// between 128 with 2 and 1024 with 4: a missing bucket is neither filled from its neighbour nor an
// error, and the output follows the label list, not the map.
TEST(EmitHistogram, MissingBucketsAreZeroAndCountsAreNotAccumulated) {
  // A histogram whose bucket map lacks some labels and lists others out of order.
  struct SparseHist {
    // A type of its own shows that the emitter needs no more than Count, Sum and Buckets from the
    // histogram it is given.
    uint64_t Count = 7;
    double Sum = 2.5;
    std::map<std::string, uint64_t> Buckets{{"+Inf", 7}, {"1024", 4}, {"128", 2}};
  } h;
  std::string out;
  SeenNames seen;
  emitHistogramCustom(out, seen, "z", "Z", nullptr, h, sizeBucketLabels());
  std::string want =
      "# HELP z_bucket Z bucket\n# TYPE z_bucket counter\n"
      "z_bucket{le=\"128\"} 2\nz_bucket{le=\"512\"} 0\nz_bucket{le=\"1024\"} 4\nz_bucket{le=\"4096\"} 0\n"
      "z_bucket{le=\"16384\"} 0\nz_bucket{le=\"65536\"} 0\nz_bucket{le=\"262144\"} 0\n"
      "z_bucket{le=\"1048576\"} 0\nz_bucket{le=\"4194304\"} 0\nz_bucket{le=\"16777216\"} 0\n"
      "z_bucket{le=\"+Inf\"} 7\n"
      "# HELP z_sum Z sum\n# TYPE z_sum counter\nz_sum 2.5\n"
      "# HELP z_count Z count\n# TYPE z_count counter\nz_count 7\n";
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace qv
